#pragma once
// The stream form of a seam recipe inside a capture info record, the last item but one of
// the record (only the IR filter byte follows it). The form is fixed by the files: a
// strategy byte, then by strategy nothing (0), four doubles (1, the channel offsets), an
// order byte and three doubles (2 and 3, the polynomial), or four zero doubles (25, not
// detected; every strategy the form cannot hold is written so). Doubles take the stream's
// own two-word form (WriteDouble / ReadDoubleSwappedWords). Sensors without a seam
// (all but types 8, 9, 11 and 13) write the single byte 0.
//
// The record uses this form unless the seam correction registers its own service.

#include <cstdint>

class CStream;
struct sStitchRecipe;

/// Writes the recipe at the stream's position. A sensor without a seam stores strategy 0 in
/// the recipe. False (and the not-detected form written) for a recipe the form cannot hold.
bool WriteStitchRecipe(CStream& stream, int32_t ccdType, sStitchRecipe& recipe);

/// Sets the recipe to "not detected" with zero values, then, from record version 14 on,
/// reads what WriteStitchRecipe wrote. False for a recipe that must be detected again; a
/// not-detected recipe gives true only while the debug key "NoAutoStitchDetect" is set.
bool ReadStitchRecipe(int32_t recordVersion, int32_t ccdType, CStream& stream, sStitchRecipe& recipe,
                      bool verbose);
