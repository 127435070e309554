// Sidecar archives over hostile bytes, read by the raw file object as the XMP record of a
// platform image: the property list, the "XMPData" text and the XMP packet in it. The input is
// the sidecar of a file in a folder of the process's own.
#include "core/foundation/StreamFactory.h"
#include "core/metadata/XMPData.h"
#include "core/rawimage/RawImageFile.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string gFolder;

void RemoveFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(gFolder, ec);
}

std::string Folder()
{
    InitStreamFactory();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/lg-sidecar-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return std::string();
    gFolder = pattern;
    std::atexit(RemoveFolder);
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string folder = Folder();
    if (folder.empty())
        return 0;
    const std::string path = folder + "/image.jpg";
    std::ofstream(path + ".lgrd", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), true, CRawImageFile::kKindPlatformImage);
    file.ReadXMP();
    if (CXMPData* xmp = file.GetXMPData())
        xmp->GetPacket();
    file.MatchesText("harbour");
    return 0;
}
