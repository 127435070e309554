#pragma once
// The stand of the capture tests: a camera proxy that writes each capture as a real 3FR
// through the raw capture writer, a browser that answers the flow's questions, and a flow
// on the platform side with image data, preferences and a capture folder of the test's own.

#include "capture/CaptureFlowMacNG.h"

#include "camera_control/FakeCameraProxy.h"
#include "core/foundation/StreamFactory.h"
#include "core/metadata/GPSHelper.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/Preferences.h"
#include "processing/core/ImageData.h"
#include "rawfile/CaptureFixture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lgtest {


// A camera that writes each capture as a real 3FR through the raw capture writer, under the
// name the flow gives it.
class CWritingProxy : public lgtest::CBaseProxy {
public:
    ResultCode result = kVarOK;
    bool writeGarbage = false;
    /// Changes the capture's header before it is written (a camera of another kind).
    std::function<void(CRawTiffHeader&)> editHeader;
    std::vector<uint32_t> types;
    int deletes = 0;

    /// What the camera reports with each capture.
    sCaptureReport report;
    ResultCode Capture(uint32_t type, const CFileSpec& folder, const std::string& name, CProgress*, uint32_t,
                       int32_t& captureId, sCaptureReport& told) override
    {
        types.push_back(type);
        captureId = int32_t(types.size());
        told = report;
        // The writer answers for the previous capture before this one is taken.
        FinishWrite();
        if (result != kVarOK)
            return result;
        const std::string path = folder.GetFullPath() + "/" + name;
        lastFile = CFileSpec(path.c_str(), false);
        if (writeGarbage) {
            std::ofstream(path) << "not a raw file";
            return kVarOK;
        }
        CaptureTest::sCapture c;
        c.width = 96;
        c.height = 64;
        c.gps = false;
        std::vector<uint16_t> raw = CaptureTest::BayerImage(c.width, c.height, 3);
        std::unique_ptr<CRawTiffHeader> header = CaptureTest::MakeCapture(c, raw);
        header->SetStringTag(kMainIfd, 306, "2025:11:12 13:14:15");
        if (editHeader)
            editHeader(*header);
        auto out = CaptureTest::NewFile(path, true);
        return CaptureTest::WriteCapture(*header, *out, false) ? kVarOK : ResultCode(-23);
    }
    /// How the camera's writer reports a file: checked at once (Write3F answers kVarTrue),
    /// through the flow's write sink while Write3F waits for the writer, or through the sink
    /// while the next capture is taken (the writer still held the raw data).
    enum eWriterReport { kCheckedAtOnce, kReportedInWrite, kReportedInNextCapture };
    eWriterReport writerReport = kCheckedAtOnce;
    CameraControl::ICaptureFlowWriteSink* writeSink = nullptr;
    /// The file the writer still holds (kReportedInNextCapture).
    CFileSpec withWriter;
    ResultCode Write3F(sRawWriteJob*, int32_t) override
    {
        if (writerReport == kCheckedAtOnce)
            return kVarTrue;
        const CFileSpec written = lastFile;
        if (writerReport == kReportedInWrite)
            writeSink->RawFileWritten(written);
        else
            withWriter = written;
        return kVarFalse;
    }
    /// The writer reports the file it still holds.
    void FinishWrite()
    {
        if (!withWriter.GetFullPath().empty())
            writeSink->RawFileWritten(withWriter);
        withWriter = CFileSpec();
    }
    CFileSpec lastFile;
    /// With useStack, the camera reports the fixes of `stack`.
    bool useStack = false;
    CGPSStack stack;
    bool HasGPSStack() override { return useStack; }
    CGPSStack* GetGPSStack() override { return useStack ? &stack : nullptr; }
    void DeleteRemoteExposures() override { ++deletes; }
    int32_t GetRealBodyType() override { return 4; }
    void GetActiveAreaSize(uint32_t& width, uint32_t& height) override
    {
        width = 96;
        height = 64;
    }
};

class CBrowser : public CThumbnailHandler {
public:
    CFileSpec announced;
    uint64_t space = 20000000;
    /// With keepFiles the browser holds one file object per file, as its lists do.
    bool keepFiles = false;
    std::map<std::string, std::shared_ptr<CRawImageFile>> files;
    std::shared_ptr<CRawImageFile> GetRawImageFile(const CFileSpec& spec, bool) override
    {
        if (!keepFiles || !std::filesystem::exists(spec.GetFullPath()))
            return nullptr;
        std::shared_ptr<CRawImageFile>& file = files[spec.GetFullPath()];
        if (!file)
            file = std::make_shared<CRawImageFile>(spec, false);
        return file;
    }
    bool FileTimeInfo(const CFileSpec&, CDateTime&, CDateTime&) override { return false; }
    bool IsFileInTransfer(const CFileSpec&) override { return false; }
    bool IsBeingWritten(const CFileSpec&) override { return false; }
    std::shared_ptr<CRawImageFile> CreateRawImageFile(const CFileSpec&, bool) override { return nullptr; }
    void ClearFoundMarks() override {}
    void FolderScanFinished(CTaskContextImageFileReader&) override {}
    void InvalidatePlatformCache(const CFileSpec&, int32_t) override {}
    /// The files whose thumbnails were made again, in order.
    std::vector<std::string> thumbnails;
    void UpdateThumbnail(const CFileSpec& file, bool, bool, int32_t) override
    {
        thumbnails.push_back(file.GetFullPath());
    }
    ResultCode LoadPlatformPreview(const CFileSpec&) override { return kVarERROR; }
    CCaptureFlowRawData* GetCaptureFlow() override { return nullptr; }
    CFileSpec GetNewestAnnounced() override { return announced; }
    uint64_t GetCaptureFolderSpace() override { return space; }
};

// The browser's tile cache as the flow uses it: tiles by a key of the file's frame key, '_'
// and the render's rectangle, kept in a map the test owns.
class CTileCache : public CProcessedTileController {
public:
    struct sTile {
        uint32_t width = 0, height = 0;
        std::vector<uint16_t> pixels;
    };
    std::map<std::string, sTile>& tiles;
    explicit CTileCache(std::map<std::string, sTile>& store) : tiles(store) {}
    std::vector<uint32_t> sequences;
    static std::string Key(const std::string& fileKey, const CXRect& r)
    {
        return fileKey + "_" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
               "," + std::to_string(r.bottom);
    }
    std::string BuildTileCacheID(const CFileSpec& file, const sProcessParams& params) override
    {
        sequences.push_back(params.fTaskSequence);
        return Key(file.GetFrameKey(params.fFrameIndex), params.fCrop);
    }
    bool GetTileSize(const std::string& key, uint32_t& width, uint32_t& height) override
    {
        auto it = tiles.find(key);
        if (it == tiles.end())
            return false;
        width = it->second.width;
        height = it->second.height;
        return true;
    }
    bool GetTile(const std::string& key, std::vector<uint16_t>& pixels, uint32_t& width, uint32_t& height) override
    {
        if (!GetTileSize(key, width, height))
            return false;
        pixels = tiles[key].pixels;
        return true;
    }
    void PutTile(const std::string& key, const uint16_t* pixels, uint32_t width, uint32_t height) override
    {
        tiles[key] = sTile{width, height, std::vector<uint16_t>(pixels, pixels + size_t(width) * height * 3)};
    }
    static bool Owns(const std::string& tileKey, const std::string& fileKey)
    {
        return !fileKey.empty() && tileKey.size() > fileKey.size() &&
               tileKey.compare(0, fileKey.size(), fileKey) == 0 && tileKey[fileKey.size()] == '_';
    }
    bool RenameTiles(const std::string& fileKey, const std::string& newFileKey) override
    {
        std::map<std::string, sTile> moved;
        for (auto it = tiles.begin(); it != tiles.end();)
            if (Owns(it->first, fileKey)) {
                moved[newFileKey + it->first.substr(fileKey.size())] = std::move(it->second);
                it = tiles.erase(it);
            } else {
                ++it;
            }
        for (auto& [key, tile] : moved)
            tiles[key] = std::move(tile);
        return !moved.empty();
    }
    bool RemoveTiles(const std::string& fileKey) override
    {
        return std::erase_if(tiles, [&](const auto& entry) { return Owns(entry.first, fileKey); }) != 0;
    }
    void KeepFileTiles(const std::string& fileKey, const std::string& otherFileKey) override
    {
        std::erase_if(tiles, [&](const auto& entry) {
            return !Owns(entry.first, fileKey) && !Owns(entry.first, otherFileKey);
        });
    }
    void ClearTiles() override { tiles.clear(); }
};

class CWrittenDelegate : public CCaptureFlowDelegate {
public:
    std::vector<std::string> written;
    void rawFileWritten(const std::string& path) override { written.push_back(path); }
};

inline std::string ExifTool(const std::string& args, const std::string& path)
{
    std::string out = lgtest::RunCommand("exiftool -s3 " + args + " '" + path + "'").output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

struct CaptureFixture : ::testing::Test {
    lgtest::TempFolder folder;
    CPreferences preferences;
    CWritingProxy proxy;
    CBrowser browser;
    CImageCorrection correction;
    CImageDescription description;
    std::unique_ptr<CImageDataMacNG> imageData;
    std::shared_ptr<CWrittenDelegate> delegate = std::make_shared<CWrittenDelegate>();
    std::unique_ptr<CCaptureFlowMacNG> flow;

    void SetUp() override
    {
        InitStreamFactory();
        std::filesystem::create_directories(folder / "captures");
        preferences.AddListFolder(CPreferences::kRecentGroup,
                                  std::make_unique<CFileSpecPersistentMac>(
                                      CFileSpec((folder / "captures").c_str(), false)),
                                  CPreferences::kCaptureList);
        preferences.SetLastRecent(CPreferences::kCaptureList, 0);
        preferences.SetShowCaptures(true);
        preferences.SetDefaultApprovalLevel(3);
        imageData = std::make_unique<CImageDataMacNG>();
        imageData->SetCurrentCorrection(&correction);
        imageData->SetCurrentDescription(&description);
        MakeFlow(&browser);
    }

    void MakeFlow(CThumbnailHandler* handler)
    {
        flow = std::make_unique<CCaptureFlowMacNG>(delegate, delegate, delegate, delegate, nullptr, imageData.get(),
                                                   nullptr, &proxy, handler, nullptr, nullptr, nullptr, nullptr);
        flow->SetPreferences(&preferences);
    }

    std::string captured;
    /// A copy under the name, in the test's folder, of one capture the first call takes.
    CFileSpec CopyOfCapture(const std::string& name)
    {
        if (captured.empty()) {
            bool shown = false;
            EXPECT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
            captured = flow->GetCurrentFile().GetFullPath();
        }
        const std::string path = folder / name;
        std::filesystem::copy_file(captured, path);
        return CFileSpec(path.c_str(), false);
    }

    std::vector<std::string> CaptureFiles()
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder / "captures"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The stand with a tile cache of the test's own given to the flow as its tile controller.
struct TileCacheFixture : CaptureFixture {
    std::map<std::string, CTileCache::sTile> tiles;
    CTileCache* Cache() { return static_cast<CTileCache*>(flow->GetTileController()); }
    void SetUp() override
    {
        SetTileControllerFactory([this](CCaptureFlow&) { return std::make_unique<CTileCache>(tiles); });
        CaptureFixture::SetUp();
    }
    void TearDown() override { SetTileControllerFactory(nullptr); }
};

}  // namespace lgtest
