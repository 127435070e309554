/*
 * Turns a capture that arrives in blocks into 16-bit samples: a leading run is copied unchanged,
 * and everything after it goes through reader_. BeginCapture clears the per-capture state and has
 * to precede a capture's first Decompress call. The first non-null output position then stays the
 * base for all later blocks, so the output must not move in between.
 */
#include "core/codecs/CaptureDecompressor.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kLineSize = 200;

void Append(std::string& line, const char* text)
{
    line.append(text);
    if (line.size() > kLineSize - 1)
        line.resize(kLineSize - 1);
}

}  // namespace

void CCaptureDecompressor::BeginCapture(uint32_t leadingSamples)
{
    active_ = true;
    readerReset_ = false;
    leadingSamples_ = leadingSamples;
    leadingBytes_ = 0;
    inputBytes_ = 0;
    outputSamples_ = 0;
    outputBase_ = nullptr;
    previousLine_.clear();
    leadingFailed_ = false;
}

// Returns the bytes produced since BeginCapture, not those of this call. A null block counts as
// empty, as does every block after the leading run has failed to fit.
uint32_t CCaptureDecompressor::Decompress(uint16_t* outputPosition, const uint8_t* block, uint32_t length, bool last,
                                          uint16_t* outputEnd, bool& error)
{
    error = false;
    if (block == nullptr || leadingFailed_)
        length = 0;
    char text[kLineSize];
    std::snprintf(text, sizeof text, "Decompress(%u+%u) i=%u o=%u l=%c", reader_.GetCarryLength(), length, inputBytes_,
                  outputSamples_, last ? 't' : 'f');
    std::string line = text;
    const uint32_t errorBefore = reader_.GetError();
    if (outputBase_ == nullptr)
        outputBase_ = outputPosition;

    // The leading block is copied as it stands, byte for byte (a block may end inside a
    // sample), and never past the output's end.
    const uint64_t leadingTotal = static_cast<uint64_t>(leadingSamples_) * 2;
    bool leadingOverflow = false;
    if (leadingBytes_ < leadingTotal && length > 0 && outputBase_ != nullptr) {
        uint64_t n = std::min<uint64_t>(length, leadingTotal - leadingBytes_);
        if (outputEnd != nullptr) {
            // Room is counted in bytes from the base: with space for 2 samples and 3 bytes already
            // copied, 4 - 3 leaves 1.
            uint64_t room = outputEnd > outputBase_ ? static_cast<uint64_t>(outputEnd - outputBase_) * 2 : 0;
            uint64_t fits = room > leadingBytes_ ? room - leadingBytes_ : 0;
            if (n > fits) {
                n = fits;
                leadingOverflow = true;
            }
        }
        std::memcpy(reinterpret_cast<uint8_t*>(outputBase_) + leadingBytes_, block, n);
        leadingBytes_ += n;
        inputBytes_ += static_cast<uint32_t>(n);
        outputSamples_ = static_cast<uint32_t>(leadingBytes_ / 2);
        block += n;
        length -= static_cast<uint32_t>(n);
        if (leadingOverflow) {
            leadingFailed_ = true;
            DebugLog("CCaptureDecompressor::Decompress() leading block of %u samples does not fit the output",
                     leadingSamples_);
            length = 0;
        }
    }
    // Resets the reader once per capture, before it sees the rest of this block; with no leading
    // samples that is the first call.
    if (leadingBytes_ == leadingTotal && !readerReset_) {
        reader_.Reset();
        readerReset_ = true;
    }
    if (length > 0 && readerReset_) {
        int32_t r = reader_.DecodeBuffer(outputBase_ + leadingSamples_, block, length, last, outputEnd);
        std::snprintf(text, sizeof text, " r=%d", r);
        Append(line, text);
        inputBytes_ += length;
        // r is taken as the running total of decoded samples, so it replaces the count; a negative
        // r keeps the old one.
        if (r >= 0)
            outputSamples_ = leadingSamples_ + static_cast<uint32_t>(r);
    }
    std::snprintf(text, sizeof text, " len=%d", static_cast<int>(outputSamples_ * 2));
    Append(line, text);
    // Set only in the call where the failure first appears; later calls clear the flag, so the
    // caller has to remember it.
    if ((errorBefore == 0 && reader_.GetError() != 0) || leadingOverflow) {
        DebugLog("%s", line.c_str());
        DebugLog("%s", previousLine_.c_str());
        error = true;
    }
    previousLine_ = line;
    return outputSamples_ * 2;
}
