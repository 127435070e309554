#pragma once
// Tag numbers and helpers that the files of the raw file object share.

#include "core/foundation/ResultCode.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

class CFileSpec;
class CImageFileDirectory;
class CKeyCoder;
class CKeyCoderMac;
class CStream;

namespace RawImageFilePrivate {

constexpr uint32_t kTypeLongTag = TiffTags::kTypeLong;

// IFD 0 and Exif tags.
constexpr uint32_t kOrientationTag = 274;
constexpr uint32_t kSoftwareTag = 305;
constexpr uint32_t kDateTimeTag = 306;
constexpr uint32_t kFullRangeTag = 340;  // SMaxSampleValue
constexpr uint32_t kExposureTimeTag = 33434;
constexpr uint32_t kFNumberTag = 33437;
constexpr uint32_t kExposureProgramTag = 34850;
constexpr uint32_t kISOSpeedRatingsTag = 34855;
constexpr uint32_t kDateTimeOriginalTag = 36867;
constexpr uint32_t kDateTimeDigitizedTag = 36868;
constexpr uint32_t kFocalLengthTag = 37386;
constexpr uint32_t kFocalLength35mmTag = 41989;
constexpr uint32_t kDNGVersionTag = 50706;
constexpr uint32_t kColorMatrix1Tag = 50721;
constexpr uint32_t kColorMatrix2Tag = 50722;
constexpr uint32_t kAnalogBalanceTag = 50727;
constexpr uint32_t kAsShotNeutralTag = 50728;

// Private tags of IFD 0.
constexpr uint32_t kThumbNailTag = 46273;
constexpr uint32_t kRawDataHeaderTag = 46274;
constexpr uint32_t kRawDataTag = 46275;
constexpr uint32_t kTagSourceInfo = 46279;
constexpr uint32_t kThumbnailV3Tag = 50458;

// Maker-note tags the tag-name table gives no name.
constexpr uint32_t kMakerNoteDouble72 = 72;
constexpr uint32_t kMakerNoteValue74 = 74;
constexpr uint32_t kExposureModeMaker = 94;

// The preview sub-IFD's tag of the extra preview dark rows.
constexpr uint32_t kPreviewDarkTag = 301;

/// The type code of side files: four spaces.
constexpr uint32_t kSidecarType = 0x20202020;

/// Logs that the operation is not available yet and returns kVarERROR.
ResultCode NotYetSupported(const char* operation, const CFileSpec& spec);

/// The stream's size as the 32-bit size the raw header keeps.
int32_t ClampedFileSize(CStream& stream);

/// The extension of the file name (after its last '.'), as it stands; empty when none.
std::string FileExtension(const CFileSpec& spec);

/// The bytes of a tag of the directory, bounded by the file and by limit; empty when the tag
/// is missing, empty, larger than limit (logged for the operation) or outside the file.
std::vector<uint8_t> TagBytes(CImageFileDirectory& directory, uint32_t tag, uint64_t limit, const char* operation,
                              const char* path);

/// Keys of the keyed archives of files without a directory of their own (side files and
/// raw video recordings).
constexpr const char* kXMPDataKey = "XMPData";
constexpr const char* kRawVideoXMPKey = "Ifd0:XMP";
/// A side file larger than this is no archive of ours.
constexpr uint64_t kMaxSidecarBytes = uint64_t(64) << 20;

/// The archive in bytes, or none when they do not hold one (logged).
std::unique_ptr<CKeyCoderMac> ReadArchive(const uint8_t* data, uint64_t size);
/// The archive serialised; empty when it cannot be.
std::vector<uint8_t> ArchiveBytes(CKeyCoder& archive);
/// Writes bytes as the whole file at path: into a new file beside it, synced, then renamed
/// over it, so that the path names the old content or the new one, never a mix.
bool WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace RawImageFilePrivate
