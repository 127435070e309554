/*
 * Turns uncompressed TIFFs into a Photoshop document, channel by channel. AddImage parses each
 * TIFF with CSimpleTIFFReader; the first becomes fReference, which fixes the header and the layer
 * records before any pixels are written. Later images append their channels in record order, and
 * the one that fills the layer count closes the layer section and adds the merged image, read
 * again from the first stream. Layer names, XMP and EXIF must therefore be set before the first
 * AddImage. Lengths unknown in advance are written as zero and patched, so the output must be able
 * to seek back.
 */
#include "capture/PSDWriter.h"

#include "core/foundation/Progress.h"
#include "core/foundation/Stream.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "processing/core/ColorManager.h"
#include "processing/core/ImageData.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint16_t kTagWidth = 256;
constexpr uint16_t kTagHeight = 257;
constexpr uint16_t kTagBits = 258;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagPhotometric = 262;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagSamples = 277;
constexpr uint16_t kTagStripCounts = 279;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
// PSD holds at most 56 channels.
constexpr uint32_t kMaxChannels = 56;

uint32_t BytesPerSample(uint32_t bits)
{
    return bits == 16 ? 2 : 1;
}

}  // namespace

// ---- source TIFFs ----------------------------------------------------------------------------

uint16_t CSimpleTIFFReader::Get16(const uint8_t* p) const
{
    return fLittleEndian ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}

// Bytes are widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would not fit.
uint32_t CSimpleTIFFReader::Get32(const uint8_t* p) const
{
    return fLittleEndian ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                         : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Parses in stages, each checked before the next relies on it: header, directory, tags, strip
// layout. The public fields may be partly filled when it returns -1, so they count only after a 0.
int32_t CSimpleTIFFReader::Read()
{
    if (fStream == nullptr)
        return -1;
    const uint64_t start = fStream->GetPosition();
    const uint64_t size = fStream->GetSize();
    // Written as a subtraction so that a huge offset plus length cannot wrap round and pass.
    auto inside = [&](uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; };
    if (!inside(start, 8))
        return -1;
    uint8_t header[8];
    fStream->ReadBytes(header, 8);
    if (header[0] == 'I' && header[1] == 'I' && header[2] == 42 && header[3] == 0)
        fLittleEndian = true;
    else if (header[0] == 'M' && header[1] == 'M' && header[2] == 0 && header[3] == 42)
        fLittleEndian = false;
    else
        return -1;
    // Offsets in a TIFF count from its own first byte, so start is added to each one; the TIFF may
    // begin in the middle of a stream.
    const uint64_t ifd = start + Get32(header + 4);
    if (!inside(ifd, 2))
        return -1;
    uint8_t countBytes[2];
    fStream->SetPosition(ifd);
    fStream->ReadBytes(countBytes, 2);
    const uint32_t entries = Get16(countBytes);
    // A directory entry takes 12 bytes: tag (2), type (2), count (4), then the value or its offset
    // (4).
    if (entries == 0 || !inside(ifd + 2, uint64_t(entries) * 12))
        return -1;
    std::vector<uint8_t> table(size_t(entries) * 12);
    fStream->ReadBytes(table.data(), table.size());

    struct sEntry {
        uint16_t type = 0;
        uint32_t count = 0;
        const uint8_t* value = nullptr;
    };
    // A missing tag gives an entry with count 0 and a null value, so the count must be tested
    // before the value is read. With duplicate tags the first one wins.
    auto find = [&](uint16_t tag) {
        for (uint32_t i = 0; i < entries; ++i) {
            const uint8_t* e = table.data() + size_t(i) * 12;
            if (Get16(e) == tag)
                return sEntry{Get16(e + 2), Get32(e + 4), e + 8};
        }
        return sEntry{};
    };
    // A SHORT fills only the first two value bytes. In an "MM" file a width of 100 is stored as 00
    // 64 00 00, which read as a LONG would give 6553600.
    auto scalar = [&](const sEntry& e) -> uint32_t { return e.type == kTypeShort ? Get16(e.value) : Get32(e.value); };
    // count values of a SHORT or LONG entry, inline or at its offset, checked against the stream.
    auto values = [&](const sEntry& e, std::vector<uint32_t>& out) {
        const uint32_t unit = e.type == kTypeShort ? 2 : e.type == kTypeLong ? 4 : 0;
        if (unit == 0 || e.count == 0)
            return false;
        const uint64_t bytes = uint64_t(e.count) * unit;
        std::vector<uint8_t> raw;
        // Values of up to 4 bytes sit in the entry itself: two SHORTs are inline, three (6 bytes)
        // are at an offset. The range check comes before the resize, so a corrupt count cannot ask
        // for more memory than the stream has bytes.
        if (bytes <= 4) {
            raw.assign(e.value, e.value + bytes);
        } else {
            const uint64_t at = start + Get32(e.value);
            if (!inside(at, bytes))
                return false;
            raw.resize(size_t(bytes));
            fStream->SetPosition(at);
            fStream->ReadBytes(raw.data(), raw.size());
        }
        out.resize(e.count);
        for (uint32_t i = 0; i < e.count; ++i)
            out[i] = unit == 2 ? Get16(raw.data() + size_t(i) * 2) : Get32(raw.data() + size_t(i) * 4);
        return true;
    };

    const sEntry width = find(kTagWidth), height = find(kTagHeight), bits = find(kTagBits),
                 samples = find(kTagSamples), compression = find(kTagCompression),
                 photometric = find(kTagPhotometric), offsets = find(kTagStripOffsets),
                 counts = find(kTagStripCounts);
    // These count tests keep scalar from reading through the null value of an absent tag. Strip
    // offsets and strip sizes must also pair up one to one.
    if (width.count != 1 || height.count != 1 || bits.count == 0 || samples.count == 0 || compression.count != 1 ||
        photometric.count != 1 || offsets.count == 0 || counts.count != offsets.count)
        return -1;
    if (scalar(compression) != 1)
        return -1;
    // Maps the TIFF photometric value to the document's colour mode number: 1 (black is zero) to
    // grey, 2 to RGB, 5 (separated) to CMYK. Grey with white as zero is refused, since its samples
    // would come out as a negative.
    switch (scalar(photometric)) {
    case 1: fMode = 1; break;
    case 2: fMode = 3; break;
    case 5: fMode = 4; break;
    default: return -1;
    }
    fWidth = scalar(width);
    fHeight = scalar(height);
    std::vector<uint32_t> depth;
    // Only the first depth is kept and stands for all samples. Reading at most three is enough,
    // and three is the smallest cut that still works: three SHORTs are found at the offset like a
    // longer list, while two would be taken from the inline bytes.
    if (!values(sEntry{bits.type, std::min<uint32_t>(bits.count, 3), bits.value}, depth) &&
        !values(bits, depth))
        return -1;
    fBitsPerSample = depth.front();
    fSamplesPerPixel = scalar(samples);
    // The mode number doubles as the number of colour channels it needs: 1, 3 or 4. Samples beyond
    // that are extra channels and are carried along.
    const uint32_t least = fMode == 1 ? 1 : fMode;
    if (fWidth == 0 || fHeight == 0 || fSamplesPerPixel < least || fSamplesPerPixel > kMaxChannels)
        return -1;

    std::vector<uint32_t> stripOffsets, stripCounts;
    if (!values(offsets, stripOffsets) || !values(counts, stripCounts))
        return -1;
    uint64_t total = 0;
    for (size_t i = 0; i < stripOffsets.size(); ++i) {
        // Strips must rise strictly in the file, because the pixels are later read as one forward
        // run from the first strip.
        if (i > 0 && stripOffsets[i] <= stripOffsets[i - 1])
            return -1;
        total += stripCounts[i];
    }
    // For one unbroken run, both sides give its end. Offsets 8, 108, 208 with sizes 100, 100, 50
    // give 8 + 250 = 208 + 50; a last strip at 210 would give 258 against 260 and be refused.
    if (uint64_t(stripOffsets.front()) + total != uint64_t(stripOffsets.back()) + stripCounts.back())
        return -1;
    fFirstStrip = start + stripOffsets.front();
    fDataBytes = total;
    // The strips must hold every pixel and lie inside the stream.
    const uint64_t pixelBytes =
        uint64_t(fWidth) * fHeight * fSamplesPerPixel * BytesPerSample(fBitsPerSample);
    if (fWidth > CPSDWriter::kMaxSide || fHeight > CPSDWriter::kMaxSide || total < pixelBytes ||
        !inside(fFirstStrip, total))
        return -1;
    fStream->SetPosition(fFirstStrip);
    return 0;
}

// ---- the writer ------------------------------------------------------------------------------

CPSDWriter::CPSDWriter(CStream* output, CImageData* imageData, const std::vector<CFileSpec>& sources)
    : fOutput(output), fImageData(imageData), fLayerCount(int32_t(sources.size())), fSources(sources)
{
}

// A negative count makes no name entries but stays in fLayerCount, so AddImage answers kNoLayers.
CPSDWriter::CPSDWriter(CStream* output, CImageData* imageData, int32_t layers)
    : fOutput(output), fImageData(imageData), fLayerCount(layers), fNamedLayers(true)
{
    fLayerNames.resize(size_t(std::max(0, layers)), std::array<char, 32>{});
}

CPSDWriter::~CPSDWriter() = default;

// Has an effect only before the first AddImage, which writes all the layer records. The last byte
// of the entry stays zero, so LayerName can read it as a C string.
void CPSDWriter::SetLayerName(int32_t index, const std::string& name)
{
    if (index < 0 || size_t(index) >= fLayerNames.size())
        return;
    std::array<char, 32>& entry = fLayerNames[size_t(index)];
    entry.fill(0);
    std::memcpy(entry.data(), name.data(), std::min(name.size(), entry.size() - 1));
}

// Replaces any earlier packet, even when the new text is too short to keep. The packet goes out
// with the first AddImage.
void CPSDWriter::SetXMP(const std::string& text)
{
    fXMP.clear();
    if (text.size() > 4)
        fXMP.assign(text.begin(), text.end());
}

void CPSDWriter::SetEXIF(const uint8_t* bytes, size_t length)
{
    fEXIF.clear();
    if (bytes != nullptr && length > 0)
        fEXIF.assign(bytes, bytes + length);
}

void CPSDWriter::Put8(uint8_t v)
{
    fOutput->WriteBytes(&v, 1);
}

void CPSDWriter::Put16(uint16_t v)
{
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    fOutput->WriteBytes(b, 2);
}

// The document is big-endian, so the bytes are put out one by one, whatever the host's order.
void CPSDWriter::Put32(uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    fOutput->WriteBytes(b, 4);
}

void CPSDWriter::PutBytes(const void* bytes, size_t count)
{
    if (count > 0)
        fOutput->WriteBytes(bytes, count);
}

// Returns to the old position afterwards, so a length can be filled in without disturbing the
// writes that follow.
void CPSDWriter::Patch32(uint64_t position, uint32_t v)
{
    const uint64_t here = fOutput->GetPosition();
    fOutput->SetPosition(position);
    Put32(v);
    fOutput->SetPosition(here);
}

// Size of one channel plane in the document, taken from the first image: 100 x 50 at 16 bits gives
// 10000 bytes. Valid only once fReference is set.
uint64_t CPSDWriter::ChannelBytes() const
{
    const CSimpleTIFFReader& r = fReference->reader;
    return uint64_t(r.fWidth) * r.fHeight * BytesPerSample(r.fBitsPerSample);
}

std::string CPSDWriter::LayerName(int32_t layer) const
{
    std::string name;
    if (fNamedLayers) {
        if (size_t(layer) < fLayerNames.size())
            name = fLayerNames[size_t(layer)].data();
    } else if (size_t(layer) < fSources.size()) {
        name = fSources[size_t(layer)].ActualName(true);
    }
    // A Pascal string holds 255 bytes.
    if (name.size() > 255)
        name.resize(255);
    return name;
}

// The first call writes the header, the records and its own channels; later calls add one layer
// each. A cancel stops between channels or records and leaves what was already written in the
// output.
int32_t CPSDWriter::AddImage(CStream* tiff, CProgress* progress)
{
    if (fOutput == nullptr)
        return kNoStream;
    if (fLayerCount < 1)
        return kNoLayers;
    // The first image is not in fExtraImages, so the limit of 25 is reached at 24 extra ones.
    if (fReference != nullptr && fExtraImages >= kMaxImages - 1)
        return kTooMany;
    auto image = std::make_unique<sPSDSourceImage>(tiff);
    if (image->reader.Read() != 0)
        return kUnsupported;
    const CSimpleTIFFReader& r = image->reader;
    if (fReference == nullptr) {
        // Moved before the header is written, because the header and record code read fReference.
        // The reference r stays good, as the object itself does not move.
        fReference = std::move(image);
        if (!WriteHeaderAndRecords(progress))
            return kCancelled;
        // A single image needs no layer section; its pixels go straight into the merged image and
        // the document is finished.
        if (fLayerCount == 1) {
            if (!WriteMerged(progress, 0.25, 1.0))
                return kCancelled;
            fComplete = true;
            return kOK;
        }
        // The first image is layer 0, whose record lists no transparency channel, hence false here
        // and true for the later ones.
        if (!WriteLayerChannels(*fReference, false, progress, 0.25, 1.0))
            return kCancelled;
        return kOK;
    }
    const CSimpleTIFFReader& ref = fReference->reader;
    // The layer records were written from the first image: every later one must share its
    // size, depth, channels and mode.
    if (r.fWidth != ref.fWidth || r.fHeight != ref.fHeight || r.fBitsPerSample != ref.fBitsPerSample ||
        r.fSamplesPerPixel != ref.fSamplesPerPixel || r.fMode != ref.fMode)
        return kMismatch;
    ++fExtraImages;
    // Images after the finished document are still checked and counted, but nothing is written for
    // them.
    if (fComplete)
        return kOK;
    // The last layer shares its progress range with the merged image that follows: 0 to 0.5 for
    // its channels, 0.5 to 1 for the merge.
    const bool last = fExtraImages == fLayerCount - 1;
    if (!WriteLayerChannels(*image, true, progress, 0.0, last ? 0.5 : 1.0))
        return kCancelled;
    if (last) {
        CloseLayerSection();
        if (!WriteMerged(progress, 0.5, 1.0))
            return kCancelled;
        fComplete = true;
    }
    return kOK;
}

bool CPSDWriter::WriteHeaderAndRecords(CProgress* progress)
{
    const CSimpleTIFFReader& r = fReference->reader;
    PutBytes("8BPS", 4);
    Put16(1);
    const uint8_t zeros[6] = {};
    PutBytes(zeros, 6);
    Put16(uint16_t(r.fSamplesPerPixel));
    Put32(r.fHeight);
    Put32(r.fWidth);
    Put16(uint16_t(r.fBitsPerSample));
    Put16(r.fMode);
    // An empty colour mode data section: just its zero length.
    Put32(0);
    WriteResources();
    if (fLayerCount == 1) {
        Put32(0);
        return true;
    }
    // Remembers where the section's length and, 4 bytes on, the layer info's length stand;
    // CloseLayerSection fills in both after the last layer.
    fLayerSection = fOutput->GetPosition();
    Put32(0);
    Put32(0);
    Put16(uint16_t(fLayerCount));
    for (int32_t k = 0; k < fLayerCount; ++k) {
        if (progress != nullptr) {
            if (progress->IsCancelled())
                return false;
            // Stays below 0.25, where the pixel data takes over: three layers report 0.0625, 0.125
            // and 0.1875.
            progress->SetFraction(0.25 * double(k + 1) / double(fLayerCount + 1));
        }
        WriteLayerRecord(k);
    }
    return true;
}

void CPSDWriter::WriteResources()
{
    const uint64_t lengthAt = fOutput->GetPosition();
    Put32(0);
    auto block = [&](uint16_t id, const char* name, uint32_t length, auto&& body) {
        PutBytes("8BIM", 4);
        Put16(id);
        const size_t n = std::strlen(name);
        Put8(uint8_t(n));
        PutBytes(name, n);
        // The length byte and the name together must take an even number of bytes: "EXIF" (1 + 4)
        // gets a pad byte, "XMP" (1 + 3) does not.
        if (n % 2 == 0)
            Put8(0);
        Put32(length + (length & 1));
        body();
        if (length & 1)
            Put8(0);
    };

    int32_t ppi = 300;
    int32_t mode = 0;
    bool embed = false;
    CColorManager* manager = nullptr;
    if (fImageData != nullptr) {
        // An OutputPPI of 0 means not set, and the description's output resolution is used;
        // without a description 300 stays.
        if (const CImageDescription* d = fImageData->GetCurrentDescription())
            ppi = d->OutputPPI != 0 ? d->OutputPPI : d->GetOutputResolution();
        if (const CImageCorrection* c = fImageData->GetCurrentCorrection()) {
            embed = c->GetEmbedProfile();
            mode = int32_t(c->GetMode());
        }
        manager = fImageData->GetColorManager();
    }
    // The resolution is 16.16 fixed point: 300 becomes 19660800, or 0x012C0000.
    const uint32_t fixed = uint32_t(std::lround(double(ppi) * 65536.0));
    block(1005, "ResolutionInfo", 16, [&] {
        Put32(fixed);
        Put16(1);
        Put16(2);
        Put32(fixed);
        Put16(1);
        Put16(2);
    });
    if (!fXMP.empty())
        block(1060, "XMP", uint32_t(fXMP.size()), [&] { PutBytes(fXMP.data(), fXMP.size()); });
    if (!fEXIF.empty())
        block(1058, "EXIF", uint32_t(fEXIF.size()), [&] { PutBytes(fEXIF.data(), fEXIF.size()); });
    if (embed && manager != nullptr) {
        const uint32_t size = manager->ProfileEmbeddedSize(mode);
        if (size > 0) {
            // The block's length is what the manager says; the profile written is checked
            // against it so that the document's structure stays sound.
            block(1039, "ICC Profile", size, [&] {
                const uint64_t at = fOutput->GetPosition();
                manager->EmbedProfile(fOutput, mode);
                const uint64_t written = fOutput->GetPosition() - at;
                // A short profile is filled up with zeros; after a long one the position goes
                // back, so that the next write lands where the declared length ends.
                if (written < size) {
                    std::vector<uint8_t> fill(size_t(size - written), 0);
                    PutBytes(fill.data(), fill.size());
                } else if (written > size) {
                    fOutput->SetPosition(at + size);
                }
            });
        }
    }
    uint64_t length = fOutput->GetPosition() - lengthAt - 4;
    if (length & 1) {
        Put8(0);
        ++length;
    }
    Patch32(lengthAt, uint32_t(length));
}

void CPSDWriter::WriteLayerRecord(int32_t layer)
{
    const CSimpleTIFFReader& r = fReference->reader;
    // Each channel's data starts with a 2-byte compression field, which its length includes: a
    // plane of 10000 bytes is recorded as 10002.
    const uint32_t channelLength = uint32_t(ChannelBytes() + 2);
    Put32(0);
    Put32(0);
    Put32(r.fHeight);
    Put32(r.fWidth);
    // Must agree with the flag AddImage gives to WriteLayerChannels. Channel id -1 is the
    // transparency mask, listed first because its data is written first.
    const bool transparency = layer > 0;
    Put16(uint16_t(r.fSamplesPerPixel + (transparency ? 1 : 0)));
    if (transparency) {
        Put16(uint16_t(-1));
        Put32(channelLength);
    }
    for (uint32_t c = 0; c < r.fSamplesPerPixel; ++c) {
        Put16(uint16_t(c));
        Put32(channelLength);
    }
    PutBytes("8BIMnorm", 8);
    Put8(255);
    Put8(0);
    Put8(0);
    Put8(0);
    const uint64_t extraAt = fOutput->GetPosition();
    Put32(0);
    Put32(0);
    // The ten 4-byte values below make up these 40 bytes.
    Put32(40);
    for (int i = 0; i < 10; ++i)
        Put32(0x0000FFFF);
    const std::string name = LayerName(layer);
    Put8(uint8_t(name.size()));
    PutBytes(name.data(), name.size());
    // Length byte, name and padding fill a multiple of 4: a 5-byte name takes 6 bytes and gets 2
    // zeros.
    for (size_t n = name.size() + 1; n % 4 != 0; ++n)
        Put8(0);
    Patch32(extraAt, uint32_t(fOutput->GetPosition() - extraAt - 4));
}

// Picks one channel out of the interleaved pixels by reading the whole image again from its first
// strip, so an RGB image is passed over three times while memory stays bounded by the buffer. It
// does not look for a cancel; the callers do that between channels.
bool CPSDWriter::WriteChannelData(const sPSDSourceImage& image, uint32_t channel, CProgress* progress, double from,
                                  double to)
{
    const CSimpleTIFFReader& r = image.reader;
    const uint32_t bytesPerSample = BytesPerSample(r.fBitsPerSample);
    const uint32_t pixelBytes = bytesPerSample * r.fSamplesPerPixel;
    const uint64_t total = uint64_t(r.fWidth) * r.fHeight;
    // TIFF stores CMYK as ink amounts with 0 for none, the document the other way round, so the
    // samples are complemented. The first image's mode serves for all, since AddImage refuses a
    // different one.
    const bool invert = fReference->reader.fMode == 4;
    const bool swap = bytesPerSample == 2 && r.IsLittleEndian();
    if (fBuffer.empty())
        fBuffer.resize(kBufferSize);
    // Whole pixels only, so that no sample is split between two reads: 16-bit RGB has 6 bytes a
    // pixel, giving 87381 pixels in the 524288-byte buffer.
    const uint64_t perPiece = std::max<uint64_t>(1, kBufferSize / pixelBytes);
    std::vector<uint8_t> out(size_t(perPiece * bytesPerSample));
    CStream* source = r.GetStream();
    source->SetPosition(r.fFirstStrip);
    for (uint64_t done = 0; done < total;) {
        const uint64_t pixels = std::min(perPiece, total - done);
        source->ReadBytes(fBuffer.data(), size_t(pixels * pixelBytes));
        const uint8_t* in = fBuffer.data() + size_t(channel) * bytesPerSample;
        uint8_t* o = out.data();
        for (uint64_t i = 0; i < pixels; ++i, in += pixelBytes, o += bytesPerSample) {
            if (bytesPerSample == 2) {
                // Big-endian in the document; a little-endian source is turned round.
                o[0] = swap ? in[1] : in[0];
                o[1] = swap ? in[0] : in[1];
                if (invert) {
                    o[0] = uint8_t(~o[0]);
                    o[1] = uint8_t(~o[1]);
                }
            } else {
                o[0] = invert ? uint8_t(~in[0]) : in[0];
            }
        }
        PutBytes(out.data(), size_t(pixels * bytesPerSample));
        done += pixels;
        if (progress != nullptr)
            progress->SetFraction(from + (to - from) * double(done) / double(total));
    }
    return true;
}

// All bits set is full opacity at 8 and at 16 bits, so one fill serves both and needs no byte
// swap.
void CPSDWriter::WriteOpaqueChannel()
{
    uint64_t remaining = ChannelBytes();
    std::vector<uint8_t> ones(size_t(std::min<uint64_t>(remaining, kBufferSize)), 0xFF);
    while (remaining > 0) {
        const size_t n = size_t(std::min<uint64_t>(remaining, ones.size()));
        PutBytes(ones.data(), n);
        remaining -= n;
    }
}

bool CPSDWriter::WriteLayerChannels(const sPSDSourceImage& image, bool transparency, CProgress* progress, double from,
                                    double to)
{
    const uint32_t channels = image.reader.fSamplesPerPixel + (transparency ? 1 : 0);
    const double step = (to - from) / double(channels);
    uint32_t index = 0;
    if (transparency) {
        if (progress != nullptr && progress->IsCancelled())
            return false;
        // Compression 0, raw data. In a layer every channel carries its own field, which accounts
        // for the 2 extra bytes in the record's channel length.
        Put16(0);
        WriteOpaqueChannel();
        ++index;
    }
    for (uint32_t c = 0; c < image.reader.fSamplesPerPixel; ++c, ++index) {
        if (progress != nullptr && progress->IsCancelled())
            return false;
        Put16(0);
        const double start = from + step * index;
        if (!WriteChannelData(image, c, progress, start, start + step))
            return false;
    }
    return true;
}

// Call once, right after the last layer's channels. The zero written first is the length of an
// empty global mask. With the section at 1000 and the end at 5000, the section length is 3996 and
// the layer info length 3988, the difference being the info's own length field and the mask field.
void CPSDWriter::CloseLayerSection()
{
    Put32(0);
    const uint64_t end = fOutput->GetPosition();
    Patch32(fLayerSection, uint32_t(end - fLayerSection - 4));
    // The layer info ends where the global mask field begins.
    Patch32(fLayerSection + 4, uint32_t(end - 4 - (fLayerSection + 8)));
}

bool CPSDWriter::WriteMerged(CProgress* progress, double from, double to)
{
    // Unlike in a layer, one compression field covers all channels of the merged image, so it
    // stands before the loop.
    Put16(0);
    const uint32_t channels = fReference->reader.fSamplesPerPixel;
    const double step = (to - from) / double(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        if (progress != nullptr && progress->IsCancelled())
            return false;
        if (!WriteChannelData(*fReference, c, progress, from + step * c, from + step * (c + 1)))
            return false;
    }
    return true;
}
