#pragma once
// CGainMap: the lens gain maps that correct the colour shading some lenses give in the image
// corners on some backs ("blue corners"). Each map is a custom white stored as a keyed
// property-list file in the resources' "GMaps" folder, with two grids: one for focus segment
// 0 and one for segment 14, blended by the capture's focus segment.
//
// The maps are data supplied with the application; none ship with the program itself.

#include "core/foundation/FileReference.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CCustomWhite;
class CImageCorrection;
class CRawCaptureInfo;
class CRawImageFile;
class CStreamable;
struct sCatalogueData;

class CGainMap {
public:
    /// The lens key (the lens's index in the catalogue's coded lens table) and focus segment
    /// of a capture, both -1 when unknown; false without a key. Fills the table first. The
    /// focal-length codes go through the registered lens service (no key without one, logged);
    /// the lens rows are the shipped catalogue's, or the given ones.
    bool GetLensGainMapKey(CRawImageFile* file, int32_t& lensKey, int32_t& focusSegment);
    bool GetLensGainMapKey(const CRawCaptureInfo* info, int32_t& lensKey, int32_t& focusSegment);
    bool GetLensGainMapKey(const CRawCaptureInfo* info, const sCatalogueData& catalogue, int32_t& lensKey,
                           int32_t& focusSegment);
    /// The map of the lens blended for the focus segment, or null when the lens has none or
    /// its file cannot be read.
    std::unique_ptr<CCustomWhite> GetCustomWhite(int32_t lensKey, int32_t focusSegment);
    /// A custom white read from a gain-map file, its keys at top level or under
    /// "CustomWhite"; null when the file cannot be opened or read.
    static std::unique_ptr<CCustomWhite> LoadGainMap(const CFileSpec& spec);
    /// Whether blue-corner correction applies to a back model code: under "BlueCornerGui"
    /// the correction's switch decides, otherwise the backs 'A', 'B' and 'D'.
    static bool IsBlueCornerApplicable(char backModel, CImageCorrection* correction);
    /// The file of `name` in "GMaps" of the resources folder, or of the application support
    /// folder with useSupportFolder.
    static CFileSpec GainMapFilePath(const std::string& name, bool useSupportFolder);
    /// Writes an object's keyed form as an XML property list, whole or not at all.
    static bool WriteKeysToFile(CStreamable& object, const CFileSpec& spec);

    /// The base name of a lens's map ("" for none), after filling the table.
    std::string GetFileBaseName(int32_t lensKey);

private:
    void FillTable();

    std::map<int32_t, std::string> fTable;
};
