#pragma once
// The installed ICC profiles and colour transforms of this platform, over LittleCMS 2.
// Profiles are the *.icc / *.icm files of a list of folders, searched recursively in order;
// every file's header is checked before LittleCMS opens it, and a file that fails is
// skipped with a log line. Transforms convert interleaved 16-bit rows between two profiles.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace colorsync {

/// Four-character codes as the ICC header holds them (big-endian).
constexpr uint32_t FourCC(const char (&code)[5])
{
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

/// One installed profile as the scan found it.
struct sInstalledProfile {
    std::string description;
    std::string path;
    std::string fileName;
    uint32_t profileClass = 0;
    uint32_t colorSpace = 0;
};

/// Largest profile file the scan and the reader accept.
constexpr size_t kMaxProfileBytes = 64u << 20;
/// Most files the scan looks at, and the deepest folder it enters.
constexpr size_t kMaxScannedFiles = 10000;
constexpr int kMaxFolderDepth = 16;

/// Whether bytes hold a plausible ICC profile: at least the 128-byte header, a size field
/// from 128 up to the byte count and the 'acsp' signature. why receives the reason of a
/// refusal.
bool CheckProfileHeader(const uint8_t* data, size_t size, std::string* why = nullptr);

/// The whole file when it is a checked profile of at most kMaxProfileBytes bytes, cut to the
/// header's size field; empty (logged) otherwise.
std::vector<uint8_t> ReadProfileFile(const std::string& path);

/// Calls back for every valid profile in the folders, in folder order and, within a folder,
/// in name order. Symbolic links are followed but a folder is entered once only, and the
/// scan stops after kMaxScannedFiles files or below kMaxFolderDepth.
void IterateInstalledProfiles(const std::vector<std::string>& folders,
                              const std::function<void(const sInstalledProfile&)>& callback);

/// A profile's description, class and colour space, read from its bytes; false when
/// LittleCMS does not accept them.
bool DescribeProfile(const std::vector<uint8_t>& bytes, sInstalledProfile& info);

/// A conversion of 16-bit interleaved pixels from one profile's space to another's. The
/// transform is safe to use from several threads at once.
class CTransform {
public:
    ~CTransform();
    CTransform(const CTransform&) = delete;
    CTransform& operator=(const CTransform&) = delete;

    /// Null when either profile does not open or LittleCMS makes no transform. An intent of
    /// 0 to 3 is used as it is; any other value takes the intent of the profile's header.
    static std::unique_ptr<CTransform> Create(const std::vector<uint8_t>& source, int32_t sourceIntent,
                                              const std::vector<uint8_t>& destination, int32_t destinationIntent);

    uint32_t GetInputChannels() const { return fInputChannels; }
    uint32_t GetOutputChannels() const { return fOutputChannels; }
    /// Converts count pixels; source and destination may be the same only when both sides
    /// have the same channel count.
    void Convert(const uint16_t* source, uint16_t* destination, size_t count) const;

private:
    CTransform() = default;
    void* fHandle = nullptr;
    uint32_t fInputChannels = 0;
    uint32_t fOutputChannels = 0;
};

}  // namespace colorsync
