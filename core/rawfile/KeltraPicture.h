#pragma once
// CKeltraPicture: the reader of the TIFF-based capture that the digital back built for the
// Keltra camera body delivers, and of files in the same form. It turns the tags of the
// capture into one flat picture header (sPictureHeader), loads the blocks the camera code
// needs (preview pixels, the extra dark rows of the preview, the header bytes) and positions
// the stream at the raw data.
//
// The capture is outside input: every count and offset is checked against the stream's size
// before anything is read or allocated.

#include "core/rawfile/PictureHeader.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CStream;
class CRawTiffIfd;
class CImageFileDirectory;
class CTag;

class CKeltraPicture {
public:
    /// Bytes of the capture header when nothing says otherwise.
    static constexpr uint32_t kDefaultHeaderSize = 8192;
    /// The values of one tag as ReadTagValue delivers them.
    static constexpr size_t kTagValueBufferSize = 80;
    using tTagValueBuffer = std::array<uint8_t, kTagValueBufferSize>;
    /// Values of this many bytes or more are not read: ReadTagValue gives their offset.
    static constexpr uint64_t kTagValueOffsetOnly = 257;

    /// Over a stream the caller keeps open while the picture is used (not owned). The
    /// picture header starts with its defaults.
    explicit CKeltraPicture(CStream* stream);
    ~CKeltraPicture();
    CKeltraPicture(const CKeltraPicture&) = delete;
    CKeltraPicture& operator=(const CKeltraPicture&) = delete;

    /// Gives a picture header its defaults: a cleared record, then sharpness, saturation and
    /// contrast codes 2, sensor type 7, back type 13, body code 132, ISO 100, compression
    /// byte 1, 1/8 s, f/5.6, 200 mm, light code 0xA003 at 5700 K, unit gains, identity
    /// matrix, white scale 1, shot mode 3 and resolution byte 12, image id all ones,
    /// approval level 255.
    static void ResetHeader(sPictureHeader& header);

    /// Reads the TIFF of the stream into the picture header. With checkGeometry the image
    /// size must fit the sensor type and a second sub-IFD may hold the preview. False when
    /// the file is not such a capture; the members filled so far stay.
    bool ReadTiffHeader(bool checkGeometry);
    /// Loads the preview pixels, the extra dark rows of the preview and the header bytes into
    /// buffers the picture owns; a block that is not there (or does not lie in the stream)
    /// is left unloaded.
    void AddHeader();
    /// For raw data (not RGB, 16 bits, uncompressed, a plausible size) positions the stream
    /// at the raw data; false otherwise or when that place lies beyond the stream.
    bool SeekToRaw();
    /// An 8-bit RGB copy of an uncompressed preview of at most 999 x 999 pixels; empty when
    /// there is none or it does not lie in the stream.
    std::vector<uint8_t> ReadPreviewRGB();

    /// The length bytes at offset of the stream as a text (NUL-terminated by the string);
    /// the stream's position is kept. None without a stream or when the bytes do not all
    /// lie in it.
    std::optional<std::string> ReadStringAt(uint64_t offset, uint64_t length);
    /// The values of a tag of type 1 to 10 in buffer, in host order (rationals as numerator
    /// and denominator), with the element size of the type (8 for rationals):
    /// - values in the entry: its field as one 32-bit value (4-byte types), one or two
    ///   16-bit values (2-byte types, two when count > 1) or one byte; count stays as the
    ///   caller set it;
    /// - values of kTagValueOffsetOnly bytes or more: count becomes that byte total and the
    ///   buffer's first 32 bits hold the data offset;
    /// - other values at an offset: as many as fit in the buffer are read from the stream,
    ///   and count becomes their number.
    /// False for other types, without a stream, or when the values to read are not all in
    /// the stream.
    bool ReadTagValue(uint64_t& count, uint32_t& elementSize, tTagValueBuffer& buffer, const CTag& tag);
    /// ReadTagValue of tag tagId in the first Exif or maker-note sub-directory of
    /// directory; for tagId 37500 (MakerNote), of tag makerNoteEntry one such level
    /// further down. False when a directory or the tag is missing.
    bool FindTagValue(uint64_t& count, uint32_t& elementSize, tTagValueBuffer& buffer,
                      const CImageFileDirectory& directory, uint32_t tagId, uint32_t makerNoteEntry);
    /// Copies the GPS tags 0 to 29 of gpsDirectory into a new GPS directory of the picture
    /// (slot 4 form): values of up to 4 bytes from the entry, longer ASCII, SHORT, SSHORT,
    /// LONG, SLONG, RATIONAL and SRATIONAL values from the stream. Tags of other types, and
    /// values that do not all lie in the stream, are left out.
    void ReadGpsTags(const CImageFileDirectory& gpsDirectory);

    const sPictureHeader& GetHeader() const { return header_; }
    sPictureHeader& GetHeader() { return header_; }
    const std::string& GetDescription() const { return description_; }
    const std::string& GetMake() const { return make_; }
    const std::string& GetModel() const { return model_; }
    const std::string& GetSoftware() const { return software_; }
    /// The GPS directory of the capture (slot 4 form), or null.
    const CRawTiffIfd* GetGpsIfd() const { return gpsIfd_.get(); }

    /// The blocks AddHeader loaded; empty when not loaded. The preview holds width x height
    /// x 3 samples: 16-bit values in host order, or bytes at the start for 8-bit previews.
    const std::vector<uint16_t>& GetPreviewBuffer() const { return preview_; }
    const std::vector<uint16_t>& GetPreviewDarkBuffer() const { return previewDark_; }
    const std::vector<uint8_t>& GetHeaderBuffer() const { return headerBytes_; }

private:
    struct sDirectories;
    bool FillHeader(const sDirectories& d, bool checkGeometry);
    void FillWhiteBalanceFromLightCode();

    CStream* stream_ = nullptr;
    sPictureHeader header_;
    std::string description_, make_, model_, software_;
    std::vector<uint16_t> preview_;
    std::vector<uint16_t> previewDark_;
    std::vector<uint8_t> headerBytes_;
    std::unique_ptr<CRawTiffIfd> gpsIfd_;
    // Of the preview directory, for ReadPreviewRGB.
    uint32_t previewBits_ = 0;
    uint32_t previewCompression_ = 1;
};
