/*
 * Encodes 16-bit samples as one lossless JPEG stream and hands it to a write callback in chunks.
 * Encode checks its arguments, builds the fixed Huffman table, writes the header segments, codes
 * the rows through EncodeRowPredictor6, then pads and ends the stream. All bytes pass through one
 * sOutput, whose status records the first callback failure and ends the row loop. The free
 * functions at the end use one encoder per thread, so the callbacks must be registered on the
 * thread that encodes.
 */
#include "core/codecs/LosslessJpegEncoder.h"

#include "core/codecs/JpegRecords.h"
#include "core/codecs/LosslessJpegPrivate.h"
#include "core/foundation/DebugManager.h"

#include <utility>

using namespace LosslessJpeg;

namespace {

constexpr uint8_t kPrecision = 16;
constexpr uint8_t kSelectionValue = 6;
constexpr uint8_t kPointTransform = 0;
constexpr uint8_t kTable = 0;

}  // namespace

// The output of one encode: a chunk buffer handed to the write callback whenever it fills
// and at the end, and the pending bits (fewer than 8 between fields). Once the callback has
// failed, nothing more goes out.
struct CLosslessJpegEncoder::sOutput {
    const tWriteCallback& write;
    std::array<uint8_t, kChunkSize> chunk{};
    uint32_t fill = 0;
    // The low `bits` bits are pending output, oldest bit highest.
    uint64_t acc = 0;
    int32_t bits = 0;
    ResultCode status = kVarOK;

    explicit sOutput(const tWriteCallback& w) : write(w) {}

    void Flush()
    {
        if (fill > 0 && status == kVarOK) {
            ResultCode r = write(chunk.data(), fill);
            if (r != kVarOK) {
                DebugLog("Error! CLosslessJpegEncoder::Encode() the write callback failed with 0x%08X",
                         static_cast<unsigned>(r));
                // A callback result that is neither kVarOK nor an error becomes kVarERROR, so the
                // caller still sees a failure.
                status = IsResultError(r) ? r : kVarERROR;
            }
        }
        // Emptied even after a failure, so that Put can go on storing without running past the
        // chunk.
        fill = 0;
    }

    void Put(uint8_t byte)
    {
        chunk[fill++] = byte;
        if (fill == kChunkSize)
            Flush();
    }

    // Markers bypass the bit packer, since a stuffed 0x00 after the prefix would turn them into
    // data. Pending bits must be padded out first.
    void PutMarker(uint8_t code)
    {
        Put(kMarkerPrefix);
        Put(code);
    }

    void PutWord16(uint32_t value)
    {
        Put(static_cast<uint8_t>(value >> 8));
        Put(static_cast<uint8_t>(value));
    }

    // The value must fit in n bits, or it would overwrite pending ones. With 3 bits pending and n
    // = 7, ten bits are held: one byte goes out and 2 bits stay.
    void PutBitsStuffed(uint32_t value, int n)
    {
        acc = (acc << n) | value;
        bits += n;
        while (bits >= 8) {
            bits -= 8;
            const uint8_t byte = static_cast<uint8_t>(acc >> bits);
            Put(byte);
            if (byte == kMarkerPrefix)
                Put(0);
        }
        acc &= (uint64_t{1} << bits) - 1;
    }
};

void CLosslessJpegEncoder::SetCallbacks(tReadCallback read, tWriteCallback write)
{
    read_ = std::move(read);
    write_ = std::move(write);
}

ResultCode CLosslessJpegEncoder::Encode(const uint16_t* samples, uint32_t width, uint32_t height,
                                        uint32_t components)
{
    if (!write_) {
        DebugLog("Error! CLosslessJpegEncoder::Encode() no write callback: the stream would be lost");
        return kVarNOTSET;
    }
    if (width > kMaxDimension || height > kMaxDimension) {
        DebugLog("Maximum image dimension for JFIF is 65535 pixels (asked for %u x %u)", width, height);
        return kVarInvalidParam;
    }
    // The coder walks width samples per row whatever the component count, so a stream that
    // named several components would not hold what its header says.
    if (samples == nullptr || width == 0 || height == 0 || components != 1) {
        DebugLog("Error! CLosslessJpegEncoder::Encode() cannot code %u x %u samples of %u components%s", width, height,
                 components, samples == nullptr ? " (no samples)" : "");
        return kVarInvalidParam;
    }

    sJpegHuffmanTable table;
    table.Build(kTable, kWriterCodeCounts, kWriterDefaultOrder);
    std::array<uint32_t, kSymbolCount> code{};
    std::array<int, kSymbolCount> length{};
    for (int s = 0; s < kSymbolCount; ++s) {
        code[static_cast<size_t>(s)] = table.bySymbol[static_cast<size_t>(s)].code;
        length[static_cast<size_t>(s)] = table.bySymbol[static_cast<size_t>(s)].length;
    }

    // The header as T.81 writes it: no fill bytes between segments.
    sOutput out(write_);
    out.PutMarker(kSOI);
    out.PutMarker(kSOF3);
    // The length counts its own two bytes: 8 + 3 = 11 for one component.
    out.PutWord16(8 + 3 * components);
    out.Put(kPrecision);
    out.PutWord16(height);
    out.PutWord16(width);
    out.Put(static_cast<uint8_t>(components));
    for (uint32_t k = 0; k < components; ++k) {
        out.Put(static_cast<uint8_t>(k));
        out.Put(0x11);  // H = V = 1
        out.Put(0);     // quantisation table selector
    }
    out.PutMarker(kDHT);
    // 19 is the length field (2), the class and id byte (1) and the sixteen counts; the 17 symbols
    // bring it to 36.
    out.PutWord16(19 + table.codeCount);
    out.Put(table.classAndId);
    for (int n = 1; n <= 16; ++n)
        out.Put(table.counts[static_cast<size_t>(n)]);
    for (int i = 0; i < table.codeCount; ++i)
        out.Put(table.codes[static_cast<size_t>(i)].symbol);
    out.PutMarker(kSOS);
    out.PutWord16(6 + 2 * components);
    out.Put(static_cast<uint8_t>(components));
    for (uint32_t k = 0; k < components; ++k) {
        out.Put(static_cast<uint8_t>(k));
        out.Put(kTable << 4);
    }
    // Must name the predictor that EncodeRowPredictor6 applies, or a reader would rebuild other
    // samples.
    out.Put(kSelectionValue);
    out.Put(0);  // Se
    out.Put(kPointTransform);

    for (uint32_t row = 0; row < height && out.status == kVarOK; ++row) {
        const uint16_t* s = samples + static_cast<uint64_t>(row) * width;
        EncodeRowPredictor6(out, code.data(), length.data(), s, row == 0 ? nullptr : s - width, width);
    }
    if (out.status != kVarOK)
        return out.status;
    // T.81 pads the last byte with 1-bits.
    if (out.bits > 0)
        out.PutBitsStuffed((1u << (8 - out.bits)) - 1u, 8 - out.bits);
    out.PutMarker(kEOI);
    // Sends the last partial chunk; a failure here shows up in the status returned next.
    out.Flush();
    return out.status;
}

namespace {

CLosslessJpegEncoder& ThreadEncoder()
{
    // The encoder keeps its callbacks between calls, so whatever they capture by reference must
    // outlive every later encode on this thread, until others are registered.
    thread_local CLosslessJpegEncoder encoder;
    return encoder;
}

}  // namespace

void SetJpegCallbacks(CLosslessJpegEncoder::tReadCallback read, CLosslessJpegEncoder::tWriteCallback write)
{
    ThreadEncoder().SetCallbacks(std::move(read), std::move(write));
}

ResultCode EncodeLosslessJpeg(const uint16_t* samples, uint32_t width, uint32_t height, uint32_t components)
{
    return ThreadEncoder().Encode(samples, width, height, components);
}
