#pragma once
// Helpers of the setup list tests: a temporary resources and support folder with the settings
// folders in them, setup files written by our own keyed archive, and a capture flow with its
// image data whose history the test fills.

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/records/CaptureFlowValues.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/SetupListHandler.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace SetupTest {

/// The image data and capture flow in one: current settings, history steps, position.
struct sTestCaptureFlow : CCaptureFlowValues, CImageDataValues {
    // Capture flow.
    bool HasCurrentImage() override { return currentImage; }
    CImageDataValues* GetImageData() override { return withImageData ? this : nullptr; }
    bool GetColorTemperature(int32_t& t, int32_t& tint) override
    {
        if (!currentImage)
            return false;
        t = temperature;
        tint = this->tint;
        return true;
    }
    bool GetCompareWithoutImageSpecific() override { return withoutImageSpecific; }
    int32_t GetHistoryCount() override { return currentImage ? static_cast<int32_t>(steps.size()) : 0; }
    int32_t GetHistoryPosition() override { return currentImage ? position : -1; }
    bool HasHistoryEntry(int32_t index) override
    {
        return currentImage && index >= 0 && index < static_cast<int32_t>(steps.size());
    }
    std::string GetHistoryEntryText(int32_t index) override
    {
        return HasHistoryEntry(index) ? "Step " + std::to_string(index) : std::string();
    }
    std::shared_ptr<CHistoryEntry> CopyHistoryEntry(int32_t index) override
    {
        return HasHistoryEntry(index) ? std::make_shared<CHistoryEntry>(*steps[static_cast<size_t>(index)]) : nullptr;
    }
    int32_t DeleteHistoryEntry(int32_t index) override
    {
        deleted.push_back(index);
        if (!HasHistoryEntry(index) || refuseDelete)
            return -1;
        steps.erase(steps.begin() + index);
        return 0;
    }
    // Image data.
    CImageCorrection* GetCurrentCorrection() override { return correction.get(); }
    CImageDescription* GetCurrentDescription() override { return description.get(); }
    int32_t GetCurrentSettingId() override { return currentSettingId; }
    CCaptureFlowValues* GetCaptureFlow() override { return this; }

    /// Adds a history step whose correction the function edits.
    void AddStep(const std::function<void(CImageCorrection&)>& edit, const CDateTime& created = CDateTime())
    {
        auto c = std::make_unique<CImageCorrection>();
        if (edit)
            edit(*c);
        auto step = std::make_shared<CHistoryEntry>(0, "", "Step", std::move(c), std::make_unique<CImageDescription>());
        step->SetCreated(created);
        steps.push_back(step);
    }

    bool currentImage = true;
    bool withImageData = true;
    bool withoutImageSpecific = false;
    bool refuseDelete = false;
    int32_t position = -1;
    int32_t temperature = 5500;
    int32_t tint = 0;
    int32_t currentSettingId = -1;
    std::vector<std::shared_ptr<CHistoryEntry>> steps;
    std::vector<int32_t> deleted;
    std::unique_ptr<CImageCorrection> correction = std::make_unique<CImageCorrection>();
    std::unique_ptr<CImageDescription> description = std::make_unique<CImageDescription>();
};

/// The archive as XML property-list bytes.
inline std::string PlistBytes(CKeyCoder& coder)
{
    CStreamDirectMemory xml(nullptr, 4096);
    EXPECT_EQ(coder.WriteToStream(xml, false), 0);
    return std::string(reinterpret_cast<const char*>(xml.GetData()), xml.GetPosition());
}

/// A temporary resources folder ("res") and support folder ("sup") with the settings folders.
class SetupFolders {
public:
    SetupFolders()
    {
        InitStreamFactory();
        CreateMessageFactory();
        std::filesystem::create_directories(Factory());
    }

    CFileSpec Resources() const { return CFileSpec((folder_ / "res").c_str(), false); }
    CFileSpec Support() const { return CFileSpec((folder_ / "sup").c_str(), false); }
    /// The factory and user folders of the settings setups, with a part folder when given.
    std::string Factory(const std::string& part = "") const
    {
        return folder_ / "res/Settings/Standard" + (part.empty() ? "" : "/" + part);
    }
    std::string User(const std::string& part = "") const
    {
        return folder_ / "sup/Settings/User defined" + (part.empty() ? "" : "/" + part);
    }
    std::string Path(const std::string& name) const { return folder_ / name; }

    /// Writes a settings setup file holding the setting of the correction (default when
    /// null) under "ImageSetting", and the sort key and default mark when given.
    static void WriteSetup(const std::string& path, const std::function<void(CImageCorrection&)>& edit = nullptr,
                           const std::string& sortKey = "", int defaultMark = 0)
    {
        auto c = std::make_unique<CImageCorrection>();
        if (edit)
            edit(*c);
        CImageSetting setting(std::move(c), std::make_unique<CImageDescription>());
        CKeyCoderMac coder;
        coder.SetStreamable("ImageSetting", &setting);
        if (!sortKey.empty())
            coder.SetString("SortKey", sortKey);
        if (defaultMark != 0)
            coder.SetInt("Default", defaultMark);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        lgtest::WriteFile(path, PlistBytes(coder));
    }

    /// Runs a Python script over the file and gives what it printed.
    std::string Python(const std::string& script, const std::string& path) const
    {
        lgtest::WriteFile(folder_ / "script.py", script);
        return lgtest::RunCommand("python3 " + folder_ / "script.py" + " '" + path + "'").output;
    }
    /// The file's top-level keys as plistlib reads them, one line.
    std::string TopKeys(const std::string& path) const
    {
        return Python("import plistlib,sys\nprint(' '.join(sorted(plistlib.load(open(sys.argv[1], 'rb')).keys())))\n",
                      path);
    }

private:
    lgtest::TempFolder folder_;
};

/// The ids of the menu entries, in order.
inline std::vector<int32_t> Ids(const std::vector<sSetupMenuEntry>& entries)
{
    std::vector<int32_t> ids;
    for (const sSetupMenuEntry& e : entries)
        ids.push_back(e.id);
    return ids;
}

/// The names of the entries in list order.
inline std::vector<std::string> Names(const CSetupListHandler& handler)
{
    std::vector<std::string> names;
    for (const CSetupItem* item : handler.GetEntries())
        names.push_back(item->Name);
    return names;
}

}  // namespace SetupTest
