#pragma once
// The direct path of a save's TIFF rows: the render's samples turned into the file's samples
// (the 14-bit scale taken to 16 bits, the stream's byte order, or the cut to 8 bits) and
// written one run after the header, without the line handler.

#include <cstddef>
#include <cstdint>

class CStream;

namespace DirectRows {

/// What a render sample becomes in the file.
struct sFormat {
    bool shift = false;    // 14-bit samples scaled to 16 bits; above 0x3FFF saturates to full white
    bool sixteen = false;  // 16-bit samples, else the high byte of the 16-bit value
    bool swap = false;     // 16-bit samples byte-swapped from the processor's order
};

/// Bytes a sample takes in the file: 2 or 1.
inline size_t BytesPerSample(const sFormat& format) { return format.sixteen ? 2 : 1; }

/// The reference conversion of count samples into out (count * BytesPerSample bytes, at an
/// even address for 16-bit samples); the vector loops give the same bytes.
void ConvertPlain(const uint16_t* samples, size_t count, const sFormat& format, uint8_t* out);

/// The widest conversion loop the processor runs: 512 (AVX-512 F, BW, DQ and VL), 256 (AVX2)
/// or 0, whatever the switches say.
int ProcessorWidth();

/// The width the writes use: ProcessorWidth(), or 0 when vector code is switched off
/// (GetSimdEnabled(), the "nosimd" debug key).
int ChosenWidth();

/// ConvertPlain with the loop of the given width (512, 256; anything else: the plain loop).
/// Call only with a width ProcessorWidth() allows.
void Convert(const uint16_t* samples, size_t count, const sFormat& format, uint8_t* out, int width);

/// Samples converted and written at a time (8 MiB of 16-bit output). Each piece hands the
/// turn to write from one thread to the other, and a thread that waits for its turn sleeps:
/// its wake-up takes tens of microseconds, which with small pieces (a few hundred kilobytes)
/// added up to as much as the writes themselves.
constexpr size_t kPieceSamples = 4194304;

struct sWriteOptions {
    uint32_t threads = 0;                 // 0: two, or fewer when GetParallelWidth() says so
    size_t pieceSamples = kPieceSamples;  // 0 counts as 1
    int width = -1;                       // conversion loop; -1: ChosenWidth()
};

/// Writes count samples in the format at the stream's position, in order. The threads take
/// the pieces in turn: each converts its piece while another one's piece is being written,
/// and the writes follow one another in the order of the pieces. Returns 0, or the first
/// failing WriteBytes result (nothing is written after it); an exception from WriteBytes is
/// thrown again on the calling thread once every thread has ended. The samples are not owned.
int32_t Write(const uint16_t* samples, size_t count, const sFormat& format, CStream* stream,
              const sWriteOptions& options = {});

}  // namespace DirectRows
