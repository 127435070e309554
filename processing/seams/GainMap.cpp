/*
 * Finds the gain map that belongs to a capture's lens and turns it into a custom white ready for
 * use. GetLensGainMapKey decodes the inline exposure record into a lens key and a focus segment,
 * which the caller hands to GetCustomWhite. That method turns the key into a file name through
 * fTable, finds the file, has LoadGainMap read it and blends its grids for the segment.
 * WriteKeysToFile goes the other way and stores an object's keys as a file.
 */
#include "processing/seams/GainMap.h"

#include "camera/catalogues/LensCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileOperationsPrivate.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/ImageCorrection.h"
#include "core/records/RawCaptureInfo.h"
#include "platform/paths/Paths.h"
#include "processing/seams/CustomWhite.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <strings.h>

namespace {

constexpr const char* kGainMapFolder = "GMaps";
// A gain-map file is a few grids of a few thousand points; anything far larger is not one.
constexpr uint64_t kMaxGainMapFileBytes = 64ull << 20;

// A focal length that is not finite becomes -1, because rounding it to an integer would give no
// defined value. 79.6 gives 80.
int32_t RoundedFocal(double mm)
{
    return std::isfinite(mm) ? int32_t(std::lround(mm)) : -1;
}

}  // namespace

// Rebuilds the same four entries on each call, so calling it again is harmless. Lookups depend on
// it because nothing else fills fTable. The keys are lens indices and must agree with what
// FindLensIndex returns.
void CGainMap::FillTable()
{
    fTable.clear();
    fTable[19] = "GMapQLN21";
    fTable[17] = "GMapQLN30";
    fTable[15] = "GMapQLN45";
    fTable[23] = "gmapqln80";
}

std::string CGainMap::GetFileBaseName(int32_t lensKey)
{
    FillTable();
    auto it = fTable.find(lensKey);
    return it == fTable.end() ? std::string() : it->second;
}

// A null file or one without capture info ends up as a null info, which the last overload answers
// with false and both outputs -1.
bool CGainMap::GetLensGainMapKey(CRawImageFile* file, int32_t& lensKey, int32_t& focusSegment)
{
    std::shared_ptr<CRawCaptureInfo> info = file != nullptr ? file->GetRawCaptureInfo() : nullptr;
    return GetLensGainMapKey(info.get(), lensKey, focusSegment);
}

bool CGainMap::GetLensGainMapKey(const CRawCaptureInfo* info, int32_t& lensKey, int32_t& focusSegment)
{
    return GetLensGainMapKey(info, GetCatalogueData(), lensKey, focusSegment);
}

bool CGainMap::GetLensGainMapKey(const CRawCaptureInfo* info, const sCatalogueData& catalogue, int32_t& lensKey,
                                 int32_t& focusSegment)
{
    FillTable();
    lensKey = focusSegment = -1;
    uint8_t record[kInlineExposureRecordSize] = {};
    if (info == nullptr || !info->GetInlineExposureInfo(record))
        return false;
    if (GetLensCorrectionService() == nullptr) {
        DebugTrace("Warning! CGainMap::GetLensGainMapKey() no lens service to convert focal-length codes: lens key -1");
        return false;
    }
    // The offset is a signed byte taken off all three focal codes: a stored 254 reads as -2, so
    // code 40 becomes 42.
    const int32_t offset = int8_t(record[19]);
    const double shortEnd = FocalLengthFromCode(int32_t(record[17]) - offset);
    const double longEnd = FocalLengthFromCode(int32_t(record[18]) - offset);
    const double current = FocalLengthFromCode(int32_t(record[13]) - offset);
    // These records yield no key, and both outputs keep their -1.
    if (record[20] != 0 || (record[13] == 0 && record[22] == 0))
        return false;
    lensKey =
        FindLensIndex(catalogue, RoundedFocal(shortEnd), RoundedFocal(longEnd), RoundedFocal(current), record[22]);
    // Set even when no lens row was found, so a false result can still come with a real segment.
    // Callers must go by the return value or the lens key.
    focusSegment = record[21];
    if (lensKey < 0)
        DebugTrace("CGainMap::GetLensGainMapKey() no lens row for %d-%d mm at %d mm, variant %d: lens key -1",
                   RoundedFocal(shortEnd), RoundedFocal(longEnd), RoundedFocal(current), int(record[22]));
    return lensKey >= 0;
}

CFileSpec CGainMap::GainMapFilePath(const std::string& name, bool useSupportFolder)
{
    CFileSpec spec = useSupportFolder ? GetApplicationSupportSpec()
                                      : CFileSpec(Paths::ResourcesFolder().c_str(), CFileSpec::kReadOnly);
    spec.AppendName(kGainMapFolder);
    spec.AppendName(name.c_str());
    return spec;
}

std::unique_ptr<CCustomWhite> CGainMap::LoadGainMap(const CFileSpec& spec)
{
    if (gStreamFactory == nullptr)
        return nullptr;
    auto white = std::make_unique<CCustomWhite>();
    CFileSpec file(spec.GetFullPath().c_str(), CFileSpec::kReadOnly);
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(file);
    if (stream == nullptr)
        return nullptr;
    // An empty or oversized file is refused before parsing. The upper bound also keeps the size
    // within the 32 bits that NewKeyCoder is given.
    const uint64_t size = stream->GetSize();
    if (size == 0 || size > kMaxGainMapFileBytes) {
        DebugTrace("Error! CGainMap::LoadGainMap() %s has %llu bytes", spec.GetFullPath().c_str(),
                   (unsigned long long)size);
        return nullptr;
    }
    stream->SetPosition(0);
    std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(stream.get(), uint32_t(size));
    stream.reset();
    if (coder == nullptr) {
        std::fprintf(stderr, "CGainMap::LoadGainMap() - Couldn't find %s\n", spec.GetFullPath().c_str());
        return nullptr;
    }
    // ReadKeys reports success as 0. Only when the top level fails are the keys looked for one
    // level down.
    bool read = white->ReadKeys(*coder) == 0;
    if (!read) {
        std::unique_ptr<CKeyCoder> nested = coder->GetCoder("CustomWhite");
        read = nested != nullptr && white->ReadKeys(*nested) == 0;
    }
    if (!read)
        return nullptr;
    // Set after reading, so these values hold whatever the file says.
    white->fAdjustColors = true;
    white->fAdjustLight = true;
    white->fStrength = 100;
    return white;
}

std::unique_ptr<CCustomWhite> CGainMap::GetCustomWhite(int32_t lensKey, int32_t focusSegment)
{
    const std::string base = GetFileBaseName(lensKey);
    if (base.empty())
        return nullptr;
    const std::string name = base + ".xml";
    CFileSpec spec = GainMapFilePath(name, false);
    // The error code keeps a missing file or folder from throwing. If the search finds nothing,
    // spec keeps its first path and LoadGainMap decides the outcome.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(spec.GetFullPath(), ec)) {
        // The table spells one name in lower case: on a file system that tells case apart,
        // a map of the same name in another case is found by looking through the folder.
        const std::filesystem::path folder = std::filesystem::path(spec.GetFullPath()).parent_path();
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (strcasecmp(it->path().filename().c_str(), name.c_str()) == 0 && it->is_regular_file(ec)) {
                spec.SetFullPath(it->path().string());
                break;
            }
        }
    }
    std::unique_ptr<CCustomWhite> white = LoadGainMap(spec);
    if (white == nullptr) {
        DebugTrace("CGainMap::GetCustomWhite() supported gain map file not found: \"%s\"", base.c_str());
        return nullptr;
    }
    // Written before the blend, so the copy holds the map as it was loaded. A failed write does
    // not affect the result.
    if (CwKeySet("CreateBlueCornerMap") && CwKeyValue("CreateBlueCornerMap", 0) == 2) {
        CFileSpec created = GainMapFilePath("GMapQLN_created.xml", true);
        Paths::MakeFolders(std::filesystem::path(created.GetFullPath()).parent_path().string());
        WriteKeysToFile(*white, created);
    }
    // The segment becomes a weight between the two grids: 0 gives 0, 7 gives 0.5 and 14 gives 1.
    // The range is not checked here.
    white->AlphaBlendCW(focusSegment / 14.0);
    return white;
}

// With the key set, a null correction means no; without it the correction is not looked at.
bool CGainMap::IsBlueCornerApplicable(char backModel, CImageCorrection* correction)
{
    if (CwKeySet("BlueCornerGui"))
        return correction != nullptr && correction->BlueCorner;
    return backModel == 'A' || backModel == 'B' || backModel == 'D';
}

bool CGainMap::WriteKeysToFile(CStreamable& object, const CFileSpec& spec)
{
    // Made without a stream, the coder starts empty and takes its content from WriteKeys.
    std::unique_ptr<CKeyCoder> coder = gStreamFactory != nullptr ? gStreamFactory->NewKeyCoder(nullptr, 0) : nullptr;
    if (coder == nullptr) {
        std::fprintf(stderr, "Could not create Key Coder\n");
        return false;
    }
    object.WriteKeys(*coder);
    // The file appears whole or not at all: written beside the target, then renamed over it.
    const std::string path = spec.GetFullPath();
    const std::string temporary = FileOperations::TemporaryNameBeside(path);
    CFileSpec file(temporary.c_str(), CFileSpec::kReadWrite);
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(file);
    if (stream == nullptr) {
        DebugTrace("Error! CGainMap::WriteKeysToFile() cannot open %s", temporary.c_str());
        return false;
    }
    // Empties the temporary file first, so no bytes of longer earlier content can remain behind
    // the new data.
    stream->SetSize(0);
    stream->SetPosition(0);
    const bool written = coder->WriteToStream(*stream, false) == 0;
    stream->Flush();
    // The stream is released before the rename, so the file is no longer held open when it takes
    // its final name.
    stream.reset();
    // On failure the temporary file is removed and an existing target stays as it was.
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        DebugTrace("Error! CGainMap::WriteKeysToFile() %s not written", path.c_str());
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}
