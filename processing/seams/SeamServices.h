#pragma once
// The services the seam corrections and the flat field register with the layers below them,
// once at start-up.

/// Registers the seam corrections' services: the stream form of the stitch recipe that
/// capture info records carry (through CStitchInterface's SaveCorrection and ReadCorrection),
/// and the custom white as the image correction's "CustomWhite" object.
void RegisterSeamServices();
