// Setup files lie in folders anyone may write to. The bytes are put in the user setup folder
// of a private support folder, the list is scanned (which reads every setup file), and each
// setup that reads is read as a setting, applied and copied part by part; the same file is
// also imported and loaded as a part setup.
#include "core/foundation/StreamFactory.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/SetupHandler.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string gFolder;

void RemoveFolder()
{
    std::error_code ec;
    if (!gFolder.empty())
        std::filesystem::remove_all(gFolder, ec);
}

// A folder of this run's own, so parallel runs never read each other's files.
const std::string& Folder()
{
    if (gFolder.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "setupfuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            gFolder = pattern;
            std::atexit(RemoveFolder);
        }
    }
    return gFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    InitStreamFactory();
    if (Folder().empty())
        return 0;
    const std::string user = Folder() + "/sup/Settings/User defined";
    std::filesystem::create_directories(user);
    const std::string path = user + "/fuzz.xml";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
    CSetupHandler handler(nullptr, CFileSpec((Folder() + "/res").c_str(), false),
                          CFileSpec((Folder() + "/sup").c_str(), false));
    handler.Scan(false);
    CSetupItem item;
    item.File = CFileSpec(path.c_str(), true);
    handler.ReadSetupItem(item);
    for (const CSetupItem* entry : handler.GetEntries()) {
        CImageSetting setting;
        if (handler.ReadSetting(entry->Id, setting) == 0)
            setting.GetDisplayName(true, false);
        CImageCorrection correction;
        CImageDescription description;
        handler.ApplySetting(entry->Id, correction, description);
        for (int part = 0; part < CSetupHandlerPart::kPartCount; ++part)
            handler.CopyPart(entry->Id, part, correction);
        handler.GetMenuEntries(CSetupListHandler::kAllGroups, 3);
    }
    CImageSetting imported;
    handler.LoadImportedSetup(CFileSpec(path.c_str(), true), imported);
    CImageCorrection partCorrection;
    for (int part : {7, 11})
        handler.GetPartHandler(part)->LoadPartFromFileSpec(CFileSpec(path.c_str(), true), part, partCorrection);
    return 0;
}
