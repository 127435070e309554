/*
 * Reads ICC profiles from disk and turns pairs of them into LittleCMS transforms.
 * IterateInstalledProfiles walks the folders through ScanFolder, which loads each candidate with
 * ReadProfileFile, lets DescribeProfile fill in the details and hands the result to the callback.
 * CTransform::Create works from profile bytes in memory and does not depend on a scan. Both paths
 * pass CheckProfileHeader before LittleCMS parses anything. One sScan serves all folders of a
 * call, so the file limit and the record of visited folders hold for the whole call.
 */
#include "platform/colorsync/ColorSync.h"

#include "core/foundation/DebugManager.h"

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include <sys/stat.h>

namespace colorsync {
namespace {

// The bytes 00 00 02 0C give 524. Each byte is widened before its shift, because a promoted int
// could overflow at 24 bits. The caller makes sure that four bytes are there.
uint32_t ReadBigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool HasProfileExtension(const std::filesystem::path& path)
{
    // The comparison ignores case, so "Screen.ICC" passes. tolower is undefined for negative
    // values, hence the unsigned char.
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".icc" || ext == ".icm";
}

// Zero stands for a colour space that is not handled here. Create tests for it before it builds a
// format.
uint32_t ChannelsOf(cmsColorSpaceSignature space)
{
    switch (space) {
    case cmsSigGrayData: return 1;
    case cmsSigRgbData:
    case cmsSigLabData:
    case cmsSigXYZData: return 3;
    case cmsSigCmykData: return 4;
    default: return 0;
    }
}

cmsUInt32Number FormatOf(cmsColorSpaceSignature space)
{
    // RGB gives three channels of two bytes, so six bytes a pixel with no extra channel.
    uint32_t channels = ChannelsOf(space);
    return COLORSPACE_SH(_cmsLCMScolorSpace(space)) | CHANNELS_SH(channels) | BYTES_SH(2);
}

struct sScan {
    const std::function<void(const sInstalledProfile&)>& callback;
    // Device and inode numbers, which identify a folder whatever path leads to it.
    std::set<std::pair<uintmax_t, uintmax_t>> visited;
    // Counts files by extension, including those that later prove invalid.
    size_t files = 0;
};

void ScanFolder(const std::filesystem::path& folder, int depth, sScan& scan)
{
    std::error_code ec;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // A folder reached again through a link, or listed twice by the caller, ends here. This also
    // breaks cycles of links.
    if (!scan.visited.insert({uintmax_t(st.st_dev), uintmax_t(st.st_ino)}).second)
        return;
    if (depth > kMaxFolderDepth) {
        DebugLog("colorsync: folder %s is nested too deep, not scanned", folder.c_str());
        return;
    }
    std::vector<std::filesystem::path> entries;
    // The error_code forms do not throw: an unreadable folder gives no entries, and a failure
    // midway keeps those read so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    // The file system returns entries in no fixed order; sorting makes the callback order
    // repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        // The count is shared by the recursion, so the outer folders stop at their next entry too.
        if (scan.files >= kMaxScannedFiles) {
            DebugLog("colorsync: profile scan stopped after %zu files", scan.files);
            return;
        }
        if (std::filesystem::is_directory(entry, ec)) {
            ScanFolder(entry, depth + 1, scan);
            continue;
        }
        if (!HasProfileExtension(entry) || !std::filesystem::is_regular_file(entry, ec))
            continue;
        ++scan.files;
        std::vector<uint8_t> bytes = ReadProfileFile(entry.string());
        sInstalledProfile info;
        if (bytes.empty() || !DescribeProfile(bytes, info))
            continue;
        info.path = entry.string();
        info.fileName = entry.filename().string();
        scan.callback(info);
    }
}

}  // namespace

bool CheckProfileHeader(const uint8_t* data, size_t size, std::string* why)
{
    auto refuse = [why](const char* reason) {
        if (why)
            *why = reason;
        return false;
    };
    // An empty vector arrives here with size 0. This test comes first because the later ones read
    // up to byte 39.
    if (data == nullptr || size < 128)
        return refuse("shorter than the 128-byte header");
    uint32_t declared = ReadBigEndian32(data);
    if (declared < 128 || declared > size)
        return refuse("size field outside 128 and the file size");
    if (std::memcmp(data + 36, "acsp", 4) != 0)
        return refuse("no 'acsp' signature");
    return true;
}

std::vector<uint8_t> ReadProfileFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        DebugLog("colorsync: cannot open profile %s", path.c_str());
        return {};
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    // The last read usually comes up short and ends the loop, but gcount still tells how much of
    // it to append.
    while (in) {
        in.read(reinterpret_cast<char*>(chunk), sizeof chunk);
        size_t got = size_t(in.gcount());
        // Tested before appending, so the buffer never grows past the limit.
        if (bytes.size() + got > kMaxProfileBytes) {
            DebugLog("colorsync: profile %s is larger than %zu bytes, skipped", path.c_str(), kMaxProfileBytes);
            return {};
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::string why;
    if (!CheckProfileHeader(bytes.data(), bytes.size(), &why)) {
        DebugLog("colorsync: profile %s skipped: %s", path.c_str(), why.c_str());
        return {};
    }
    // The check has shown that the field is no larger than the vector, so this can only shorten
    // it: 1000 bytes with a size field of 900 become 900.
    bytes.resize(ReadBigEndian32(bytes.data()));
    return bytes;
}

// Leaves path and fileName alone, since the bytes do not tell them; ScanFolder sets them
// afterwards. When the result is false, info is unchanged.
bool DescribeProfile(const std::vector<uint8_t>& bytes, sInstalledProfile& info)
{
    if (!CheckProfileHeader(bytes.data(), bytes.size()))
        return false;
    cmsHPROFILE profile = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
    if (profile == nullptr)
        return false;
    info.profileClass = uint32_t(cmsGetDeviceClass(profile));
    info.colorSpace = uint32_t(cmsGetColorSpace(profile));
    char text[2048] = {};
    cmsUInt32Number n = cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text, sizeof text);
    info.description = n > 0 ? std::string(text, strnlen(text, sizeof text)) : std::string();
    cmsCloseProfile(profile);
    return true;
}

void IterateInstalledProfiles(const std::vector<std::string>& folders,
                              const std::function<void(const sInstalledProfile&)>& callback)
{
    sScan scan{callback, {}, 0};
    for (const auto& folder : folders)
        if (!folder.empty())
            ScanFolder(folder, 0, scan);
}

CTransform::~CTransform()
{
    if (fHandle)
        cmsDeleteTransform(static_cast<cmsHTRANSFORM>(fHandle));
}

std::unique_ptr<CTransform> CTransform::Create(const std::vector<uint8_t>& source, int32_t sourceIntent,
                                               const std::vector<uint8_t>& destination, int32_t destinationIntent)
{
    if (!CheckProfileHeader(source.data(), source.size()) ||
        !CheckProfileHeader(destination.data(), destination.size()))
        return nullptr;
    cmsHPROFILE profiles[2] = {cmsOpenProfileFromMem(source.data(), cmsUInt32Number(source.size())),
                               cmsOpenProfileFromMem(destination.data(), cmsUInt32Number(destination.size()))};
    std::unique_ptr<CTransform> result;
    if (profiles[0] && profiles[1]) {
        cmsUInt32Number intents[2];
        int32_t asked[2] = {sourceIntent, destinationIntent};
        for (int i = 0; i < 2; ++i)
            intents[i] = asked[i] >= 0 && asked[i] <= 3 ? cmsUInt32Number(asked[i])
                                                         : cmsGetHeaderRenderingIntent(profiles[i]);
        // No black point compensation, and full chromatic adaptation, which matters for the
        // absolute colorimetric intent only.
        cmsBool bpc[2] = {FALSE, FALSE};
        cmsFloat64Number adaptation[2] = {1.0, 1.0};
        cmsColorSpaceSignature in = cmsGetColorSpace(profiles[0]);
        cmsColorSpaceSignature out = cmsGetColorSpace(profiles[1]);
        if (ChannelsOf(in) != 0 && ChannelsOf(out) != 0) {
            // NOCACHE turns off the one-pixel cache that LittleCMS would otherwise keep in the
            // transform. Threads that share the transform depend on this.
            cmsHTRANSFORM handle =
                cmsCreateExtendedTransform(nullptr, 2, profiles, bpc, intents, adaptation, nullptr, 0, FormatOf(in),
                                           FormatOf(out), cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_NOCACHE);
            if (handle) {
                // The constructor is private, so make_unique cannot reach it.
                result.reset(new CTransform());
                result->fHandle = handle;
                result->fInputChannels = ChannelsOf(in);
                result->fOutputChannels = ChannelsOf(out);
            }
        }
    }
    // The finished transform does not need the profiles any more, so they are closed on success
    // and failure alike, also when only one of them opened.
    for (cmsHPROFILE p : profiles)
        if (p)
            cmsCloseProfile(p);
    return result;
}

void CTransform::Convert(const uint16_t* source, uint16_t* destination, size_t count) const
{
    // LittleCMS takes a 32-bit pixel count; longer rows go in pieces.
    constexpr size_t kPiece = size_t(1) << 30;
    // 3,000,000,000 pixels go as two pieces of 1,073,741,824 and one of 852,516,352. The pointers
    // advance by samples, not pixels: three per pixel for RGB. A count of 0 does nothing.
    while (count > 0) {
        size_t n = std::min(count, kPiece);
        cmsDoTransform(static_cast<cmsHTRANSFORM>(fHandle), source, destination, cmsUInt32Number(n));
        source += n * fInputChannels;
        destination += n * fOutputChannels;
        count -= n;
    }
}

}  // namespace colorsync
