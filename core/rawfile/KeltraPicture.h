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

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CStream;
class CRawTiffIfd;
class CImageFileDirectory;

class CKeltraPicture {
public:
    /// Bytes of the capture header when nothing says otherwise.
    static constexpr uint32_t kDefaultHeaderSize = 8192;

    /// Over a stream the caller keeps open while the picture is used (not owned). The
    /// picture header starts with its defaults.
    explicit CKeltraPicture(CStream* stream);
    ~CKeltraPicture();
    CKeltraPicture(const CKeltraPicture&) = delete;
    CKeltraPicture& operator=(const CKeltraPicture&) = delete;

    /// Gives a picture header its defaults: a cleared record, then sensor type 7, back type
    /// 13, body code 132, ISO 100, 1/8 s, f/5.6, 200 mm, light code 0xA003 at 5700 K, unit
    /// gains, identity matrix, shot mode 3, image id all ones.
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
    void CopyGpsTags(const CImageFileDirectory& gps);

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
