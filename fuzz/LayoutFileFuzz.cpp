// Layout files come from users and from imports: import whatever the bytes are, as a file,
// then use the layout as the shell would (copy, compare, merge, write it out again), and load
// the same file as one of the user's layouts folder. Everything runs in a private folder.
#include "app/Layout.h"
#include "app/LayoutHandler.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoderMac.h"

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

bool MakeFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lg-layout-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return false;
    gFolder = pattern;
    std::atexit(RemoveFolder);
    std::error_code ec;
    std::filesystem::create_directories(gFolder + "/user", ec);
    std::filesystem::create_directories(gFolder + "/bundle", ec);
    return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = MakeFolder();
    if (!ready)
        return 0;
    const std::string file = gFolder + "/user/Input.layp";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    CLayoutHandler handler(gFolder + "/user", gFolder + "/bundle");
    CLayout layout;
    CFileSpec spec(file.c_str(), CFileSpec::kReadOnly);
    if (handler.ImportLayout(layout, spec)) {
        CLayout copy(layout);
        (void)layout.Compare(copy, true, false);
        (void)layout.Compare(copy, false, true);
        CLayout merged;
        merged.MergeFrom(layout);
        CKeyCoderMac written;
        layout.WriteKeys(written);
        CLayout again(0, written);
    }
    handler.LoadAll();
    for (int32_t id : handler.GetLayoutIds()) {
        CLayout read;
        handler.ReadLayout(id, read);
    }
    return 0;
}
