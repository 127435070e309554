// The previews a camera back delivers besides the raw data: fast 8-bit and 16-bit RGB
// previews, and the 16-bit "hardware" preview that still carries the sensor's black
// reference row and, for sensors read out in two halves, the two halves interleaved. Each
// becomes a 16-bit RGB preview in display orientation that goes to the preview callback.
//
// The packet comes from the camera: its sizes are checked against the bytes it carries
// before anything is read, and the header is decoded from a copy (the packet stays as it
// was handed over).

#include "core/image/RawImageBuffer.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/TextOverlay.h"
#include "core/image/GenImage.h"
#include "core/image/ImageServices.h"
#include "core/image/PreviewSeams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// One 16-bit entry per level and channel, interleaved: level v of channel c is at 3 * v + c, 1536
// bytes in all.
constexpr size_t kTableEntries = 256 * 3;

// The middle value without sorting: for 5, 9, 7 the inner terms are 5 and min(9, 7) = 7, and the
// larger, 7, is the median.
template <typename T>
T Median3(T a, T b, T c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The inverse of a 3 x 3 matrix; false for a singular one.
bool SafeInverse(const double m[9], double out[9])
{
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    // A NaN determinant would pass the magnitude test, as every comparison with NaN is false, so
    // finiteness is tested first.
    if (!std::isfinite(det) || std::fabs(det) < 1e-12)
        return false;
    const double k = 1.0 / det;
    const double r[9] = {(e * i - f * h) * k, (c * h - b * i) * k, (b * f - c * e) * k,
                         (f * g - d * i) * k, (a * i - c * g) * k, (c * d - a * f) * k,
                         (d * h - e * g) * k, (b * g - a * h) * k, (a * e - b * d) * k};
    for (int n = 0; n < 9; ++n)
        if (!std::isfinite(r[n]))
            return false;
    // The result is written only once all nine values are finite; on failure the caller's array is
    // untouched.
    std::copy(r, r + 9, out);
    return true;
}

bool IsIdentity(const double mi[9])
{
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) {
            const double expected = j == k ? 1.0 : 0.0;
            if (std::fabs(expected - mi[j * 3 + k]) >= 0.0001)
                return false;
        }
    return true;
}

// Source walk of the orientation table: first pixel, step per output pixel, per output row.
void SourceWalk(int32_t orientation, int32_t w, int32_t h, int64_t* first, int64_t* pixelStep, int64_t* rowStep)
{
    // For 90 with w 4 and h 3 the walk starts at pixel 8 and steps by -4: the first output row is
    // 8, 4, 0, the left column read upwards, and the next row starts at 9.
    switch (orientation) {
    case 90: *first = int64_t(h - 1) * w; *pixelStep = -w; *rowStep = 1; break;
    case 180: *first = int64_t(w) * h - 1; *pixelStep = -1; *rowStep = -w; break;
    case 270: *first = w - 1; *pixelStep = w; *rowStep = -1; break;
    default: *first = 0; *pixelStep = 1; *rowStep = w; break;
    }
}

// Any other angle, 360 and -90 included, counts as upright, so the code that depends on the result
// handles just four cases.
int16_t QuarterTurn(int32_t orientation)
{
    switch (orientation) {
    case 90: case 180: case 270: return int16_t(orientation);
    default: return 0;
    }
}

// The name is fixed and the mode truncates, so each dump replaces the last. The caller closes the
// file; null means no folder or a failed open.
FILE* OpenPreviewDump()
{
    const std::string folder = CGenImage::GetDumpFolder();
    if (folder.empty())
        return nullptr;
    return std::fopen((folder + "HWPreview.raw").c_str(), "wb");
}

bool DumpWanted()
{
    const std::optional<sRawBufferPreferences> preferences = GetRawBufferPreferences();
    return preferences && preferences->dumpPreview;
}

inline uint16_t Clip16(double value)
{
    // Written as a negation so that NaN also gives 0; converting NaN or an out-of-range double to
    // an integer is undefined.
    if (!(value > 0))
        return 0;
    return value >= 65535.0 ? uint16_t(65535) : uint16_t(value);
}

}  // namespace

// Each block of the packet is measured against the header's sizes and passed on as null when it is
// missing or short. The handlers below rely on that: a block that is not null holds all they read
// from it.
void CRawImageBuffer::ShowCameraPreview(const sCameraPreviewPacket& packet, bool callerFlag)
{
    if (packet.header == nullptr)
        return;
    const sCameraPreviewHeader header = *packet.header;
    const size_t w = header.width, h = header.height;
    // Types 18 and 20 report 0; otherwise a set packet flag gives 1 or 2 by callerFlag, and a
    // clear one gives 3. FastPreview8 and ShowHWPreview work the value out again, so a change here
    // belongs there too.
    const int32_t kind = header.type == 18 || header.type == 20 ? 0 : packet.flag != 0 ? int32_t(callerFlag) + 1 : 3;
    auto fits = [](const void* data, size_t length, size_t needed) { return data != nullptr && length >= needed; };
    switch (header.type) {
    case 16: {
        const void* rgb8 = fits(packet.data1, packet.data1Length, w * h * 3) ? packet.data1 : nullptr;
        // Without its 8-bit samples the table is not taken for 16-bit pixels.
        const void* table = rgb8 != nullptr && fits(packet.data2, packet.data2Length, kTableEntries * 2) ? packet.data2 : nullptr;
        FastPreview8(static_cast<const uint8_t*>(rgb8), header, packet.flag, table, table ? kTableEntries * 2 : 0,
                     packet.gains, callerFlag);
        break;
    }
    case 17:
    case 19: {
        const double unit[3] = {1.0, 1.0, 1.0};
        const void* data = fits(packet.data1, packet.data1Length, w * h * 6) ? packet.data1 : nullptr;
        // The null first argument is what tells FastPreview8 that the second block holds 16-bit
        // pixels and not a table.
        FastPreview8(nullptr, header, packet.flag, data, data ? w * h * 6 : 0, header.type == 17 ? packet.gains : unit,
                     callerFlag);
        break;
    }
    case 18:
    case 20: {
        // These types announce sizes without pixels. They bypass FinishCameraPreview, so the
        // orientation, the row count and the held image ID stay as they were.
        if (fPreview.fCallback == nullptr)
            break;
        int32_t pw = header.width, ph = header.height;
        int32_t fullWidth = fPreview.fRect[3] - fPreview.fRect[1], fullHeight = fPreview.fRect[2] - fPreview.fRect[0];
        if (header.orientation == 90 || header.orientation == 270) {
            std::swap(pw, ph);
            std::swap(fullWidth, fullHeight);
        }
        fPreview.fCallback(pw, ph, fullWidth, fullHeight, nullptr, fPreview.fUserData, &header, kind);
        break;
    }
    default: {
        const size_t darkBytes = size_t(header.darkHeight) * header.darkWidth * 6;
        const bool samplesFit = fits(packet.data1, packet.data1Length, w * h * 6) && w > 0 && h > 0;
        // The dark block holds a row for the black reference row and every image row.
        const bool darkFits = header.darkWidth > 0 && header.darkHeight >= h && fits(packet.data2, packet.data2Length, darkBytes);
        // The black reference row has no gains, so the map is one row shorter than the image:
        // three 2-byte gains per pixel for h - 1 rows.
        const bool mapFits = h >= 2 && fits(packet.gainMap, packet.gainMapLength, (h - 1) * w * 3 * 2);
        const bool crosstalkFits = fits(packet.crosstalk, packet.crosstalkLength, 6 * 2);
        // The optional blocks drop out one by one: a short gain map, for example, costs only that
        // correction and not the preview.
        ShowHWPreview(samplesFit ? static_cast<const uint16_t*>(packet.data1) : nullptr, header, packet.flag,
                      packet.gains, darkFits ? static_cast<const uint16_t*>(packet.data2) : nullptr,
                      crosstalkFits ? packet.crosstalk : nullptr, packet.gainWords, mapFits ? packet.gainMap : nullptr,
                      callerFlag);
        break;
    }
    }
}

// The common end of both preview paths: it sets the orientation, calls the callback and records
// what was shown. The callback gets a pointer into pixels, which is emptied before the return, so
// it must copy what it wants to keep.
void CRawImageBuffer::FinishCameraPreview(std::vector<uint16_t>& pixels, int32_t previewWidth, int32_t previewHeight,
                                          int32_t fullWidth, int32_t fullHeight, const sCameraPreviewHeader& header,
                                          int32_t kind)
{
    SetOrientation(double(QuarterTurn(header.orientation)));
    // A negative width is the callers' request to have both spans filled in from the region.
    if (fullWidth < 0)
        RegionSpans(&fullWidth, &fullHeight);
    if (fPreview.fCallback != nullptr)
        fPreview.fCallback(previewWidth, previewHeight, fullWidth, fullHeight, pixels.empty() ? nullptr : pixels.data(),
                           fPreview.fUserData, &header, kind);
    fPreview.fRowsDone = previewHeight;
    // An empty preview with image ID 0 leaves the recorded ID alone.
    if (previewHeight > 0 || header.imageID != 0)
        fPreview.fPreviewImageID = header.imageID;
    pixels.clear();
    pixels.shrink_to_fit();
}

void CRawImageBuffer::FastPreview8(const uint8_t* rgb8, const sCameraPreviewHeader& given, uint8_t packetFlag,
                                   const void* second, size_t secondLength, const double gainsIn[3], bool callerFlag)
{
    // A copy, because width and height may be swapped below and the callback must see the swapped
    // values.
    sCameraPreviewHeader header = given;
    DebugLog("FastPreview8 %.3f %.3f %.3f", gainsIn[0], gainsIn[1], gainsIn[2]);
    int32_t w = header.width, h = header.height;
    // The second block is the table of 8-bit samples or else the 16-bit pixels; either is
    // taken only when it holds the bytes it needs.
    const size_t needed = rgb8 != nullptr ? kTableEntries * 2 : size_t(w) * size_t(h) * 6;
    if (secondLength < needed)
        second = nullptr;
    const uint16_t* rgb16 = rgb8 == nullptr ? static_cast<const uint16_t*>(second) : nullptr;
    const uint16_t* table = rgb8 != nullptr ? static_cast<const uint16_t*>(second) : nullptr;
    // The dump comes before the callback test, so samples are written even when nobody receives
    // the preview.
    if (rgb8 != nullptr && DumpWanted()) {
        if (FILE* dump = OpenPreviewDump()) {
            std::fwrite(rgb8, 1, size_t(w) * size_t(h) * 3, dump);
            std::fclose(dump);
        }
    }
    if (fPreview.fCallback == nullptr)
        return;
    double mi[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (!SafeInverse(header.colorMatrix, mi))
        std::fill(mi, mi + 9, 0.0), mi[0] = mi[4] = mi[8] = 1.0;  // singular: no colour conversion
    const bool identity = IsIdentity(mi);
    if (rgb8 != nullptr && table == nullptr) {
        // 8-bit samples mean nothing without their table: the held preview stays.
        if (identity)
            DebugTrace("FastPreview8() the LUT is NULL");
        else
            DebugLog("FastPreview8() no table for the colour matrix: preview dropped");
        return;
    }
    const int16_t orientation = QuarterTurn(header.orientation);
    // From here w is the source row length the walk uses. Swapping leaves w * h unchanged, so the
    // size checks already made still hold.
    if (rgb8 != nullptr && fShotCount >= 2 && (orientation == 90 || orientation == 270)) {
        std::swap(header.width, header.height);
        std::swap(w, h);
    }
    double gains[3] = {gainsIn[0], gainsIn[1], gainsIn[2]};
    const double largest = std::max({gains[0], gains[1], gains[2]});
    const double smallest = std::min({gains[0], gains[1], gains[2]});
    // When no gain exceeds 1 they are scaled until the smallest is 1: 0.5, 1.0, 0.8 become 1, 2,
    // 1.6. The ratios between channels stay the same.
    if (!(largest > 1.0) && smallest > 0)
        for (double& g : gains)
            g /= smallest;
    // A gain factor of 4 scales the table values by 0.25; factors of 1 or less change nothing. As
    // s is at most 1, a scaled table value still fits 16 bits.
    const double s = header.gainFactor > 1 ? 1.0 / header.gainFactor : 1.0;
    // Of channels 0 and 2, the one with the smaller gain; on a tie it is channel 0.
    const int lo = gains[0] > gains[2] ? 2 : 0;
    const int32_t previewWidth = orientation == 90 || orientation == 270 ? h : w;
    const int32_t previewHeight = orientation == 90 || orientation == 270 ? w : h;
    std::vector<uint16_t> out;
    if (rgb8 != nullptr || rgb16 != nullptr) {
        out.resize(size_t(w) * size_t(h) * 3);
        int64_t first, pixelStep, rowStep;
        SourceWalk(orientation, w, h, &first, &pixelStep, &rowStep);
        uint16_t* o = out.data();
        for (int32_t row = 0; row < previewHeight; ++row) {
            int64_t source = first + int64_t(row) * rowStep;
            for (int32_t column = 0; column < previewWidth; ++column, source += pixelStep, o += 3) {
                if (rgb16 != nullptr) {
                    const uint16_t* p = rgb16 + source * 3;
                    // One channel near the top turns the whole pixel white, so a clipped highlight
                    // does not take on a false colour.
                    if (p[0] > 65530 || p[1] > 65530 || p[2] > 65530)
                        o[0] = o[1] = o[2] = 65535;
                    else
                        std::copy(p, p + 3, o);
                    continue;
                }
                const uint8_t* p = rgb8 + source * 3;
                const int v[3] = {p[0], p[1], p[2]};
                if (!identity) {
                    // The matrix would spread a clipped channel's wrong level into the other two,
                    // so such a pixel becomes plain white.
                    if (v[0] == 255 || v[1] == 255 || v[2] == 255) {
                        o[0] = o[1] = o[2] = 65535;
                        continue;
                    }
                    // The table is applied per channel before the matrix mixes the channels; the
                    // product is then scaled and clipped.
                    const double lin[3] = {double(table[3 * v[0]]), double(table[3 * v[1] + 1]), double(table[3 * v[2] + 2])};
                    for (int c = 0; c < 3; ++c)
                        o[c] = Clip16((mi[3 * c] * lin[0] + mi[3 * c + 1] * lin[1] + mi[3 * c + 2] * lin[2]) * s);
                    continue;
                }
                // The branch below changes only pixels with a channel at exactly 255; for levels
                // 241 to 254 its factors stay 1 and the result equals this one.
                if (v[0] <= 240 && v[1] <= 240 && v[2] <= 240) {
                    for (int c = 0; c < 3; ++c)
                        o[c] = uint16_t(double(table[3 * v[c] + c]) * s);
                    continue;
                }
                // Highlights: channels at the top of their range are lifted towards the
                // white-balanced level of the brightest channel.
                const double t = double(v[0] + v[1] + v[2]) / 765.0;
                const double q[3] = {gains[0] * v[0], gains[1] * v[1], gains[2] * v[2]};
                double f[3] = {1, 1, 1};
                // With gains 2, 1, 1.5 and all channels at 255, q is 510, 255, 382.5 and t is 1.
                // Channel 1 gets 510 / 255 = 2 and channel 2, the lower one, 510 / 382.5 = 1.33,
                // so gain times factor is 2 in all three. A darker pixel has a smaller t, which
                // pulls the factors back towards 1.
                if (v[1] == 255)
                    f[1] = std::max({q[0], q[1], q[2]}) / v[1] * t + (1 - t);
                if (v[lo] == 255 && q[lo] > 0)
                    f[lo] = (1 - t) + t * std::max(q[0], q[2]) / q[lo];
                for (int c = 0; c < 3; ++c)
                    o[c] = uint16_t(std::min(double(table[3 * v[c] + c]) * s * f[c], 65535.0));
            }
        }
        // Both corrections work on the finished picture in display orientation. The seam
        // correction runs only when its key is set, the outlier correction unless its key is set.
        if (IsSensorType12Or14Or16(header.sensorType)) {
            if (IsDebugKeySet("DoHwSplitCorrecion"))
                CorrectPreviewSplitSeams(out.data(), previewWidth, previewHeight);
            if (!IsDebugKeySet("NoHwNoiseCorrecion"))
                CorrectPreviewColourOutliers(out.data(), previewWidth, previewHeight);
        }
        // Drawn after the corrections so that they cannot alter the digits.
        if (IsDebugKeySet("ShowHwPreviewId")) {
            CTextOverlay overlay(out.data(), previewWidth, previewHeight, 4, 0);
            overlay.SetColor16(65535, 65535, 65535, 65535);
            char id[16];
            std::snprintf(id, sizeof id, "%d", header.imageID);
            overlay.DrawTextFitted(id);
        }
    }
    const int32_t kind = header.type == 18 || header.type == 20 ? 0 : packetFlag != 0 ? int32_t(callerFlag) + 1 : 3;
    FinishCameraPreview(out, previewWidth, previewHeight, -1, -1, header, kind);
}

// Works on rows of 3 * w samples, row 0 being the black reference. Black levels come first, then
// the unmixing of split sensors, the gain map, white balance with rotation, and smoothing. From
// the gain map on, a row holds channel 0 in its first w samples and channels 1 and 2 interleaved
// in the other 2 * w. A dark block must have at least h rows.
void CRawImageBuffer::ShowHWPreview(const uint16_t* samples, const sCameraPreviewHeader& header, uint8_t packetFlag,
                                    const double gains[3], const uint16_t* darkBlock, const int16_t* crosstalk,
                                    const uint16_t gainWords[2], const int16_t* gainMap, bool callerFlag)
{
    const int32_t w = header.width, h = header.height;
    const int32_t kind = packetFlag != 0 ? int32_t(callerFlag) + 1 : 3;
    const size_t rowSamples = size_t(w) * 3;
    FILE* dump = nullptr;
    if (samples != nullptr && DumpWanted()) {
        dump = OpenPreviewDump();
        if (dump != nullptr) {
            std::fwrite(samples, 1, size_t(w) * size_t(h) * 6, dump);
            if (darkBlock != nullptr)
                std::fwrite(darkBlock, 1, size_t(header.darkHeight) * header.darkWidth * 6, dump);
        }
    }
    // Closes the dump on every return path; the file stays open until then because the finished
    // preview is appended to it.
    struct sDumpCloser {
        FILE*& file;
        ~sDumpCloser()
        {
            if (file != nullptr)
                std::fclose(file);
        }
    } closer{dump};
    if (fPreview.fCallback == nullptr)
        return;
    const bool trace = IsDebugKeySet("dumprawheader");
    if (trace)
        DebugLog("Fast preview %ld, %ld", long(w), long(h));
    std::vector<uint16_t> out;
    if (samples == nullptr) {
        const int32_t columns = fPreview.fRect[3] - fPreview.fRect[1], rows = fPreview.fRect[2] - fPreview.fRect[0];
        // The lower limit of 1 keeps the divisions below from dividing by zero.
        const int32_t f = std::max(fPreview.fFactor, 1);
        FinishCameraPreview(out, columns / f, rows / f, columns, rows, header, kind);
        if (trace)
            DebugLog("Fast preview end");
        return;
    }
    // The packet is the camera's: the work happens on a copy of its samples.
    std::vector<uint16_t> work(samples, samples + rowSamples * size_t(h));
    const bool split = IsSplitSensor(header.sensorType);
    const uint16_t* black = work.data();
    int32_t blackEven = 0, blackOdd = 0, blackAll = 0;
    if (split) {
        int64_t sum[2] = {}, count[2] = {};
        // In the first 2 * w samples the even ones belong to one half and the odd ones to the
        // other, so the median takes neighbours two apart. It drops a single stray sample. The
        // bounds keep i - 2 and i + 2 inside the block: for w 4, i runs from 2 to 5.
        for (int32_t i = 2; i <= 2 * w - 3; ++i) {
            sum[i % 2] += Median3(black[i - 2], black[i], black[i + 2]);
            ++count[i % 2];
        }
        const uint16_t* last = black + 2 * w;
        for (int32_t k = 2; k <= w - 3; ++k) {
            // In the last w samples the halves swap places: odd positions count towards the even
            // level.
            sum[1 - k % 2] += Median3(last[k - 2], last[k], last[k + 2]);
            ++count[1 - k % 2];
        }
        // A row too narrow for any median gives 0, and the cap of 4000 limits how much can be
        // subtracted.
        blackEven = std::min<int32_t>(count[0] > 0 ? int32_t(sum[0] / count[0]) : 0, 4000);
        blackOdd = std::min<int32_t>(count[1] > 0 ? int32_t(sum[1] / count[1]) : 0, 4000);
    } else if (3 * w > 2) {
        int64_t sum = 0;
        for (int32_t i = 2; i <= 3 * w - 1; ++i)
            sum += Median3(black[i - 2], black[i - 1], black[i]);
        // The windows start at samples 0 to 3 * w - 3, which makes 3 * w - 2 medians: 10 for w 4.
        blackAll = int32_t(sum / (3 * w - 2));
    }
    auto applyGain = [](uint16_t value, int16_t gain) -> uint16_t {
        const int64_t product = int64_t(value) * int64_t(gain);
        // Gains have 14 fraction bits, so 16384 is 1.0 and the limit is 65535 * 16384. A value of
        // 1000 with gain 24576 gives 1500.
        if (product >= 1073725440)
            return 65535;
        return product <= 0 ? uint16_t(0) : uint16_t(product >> 14);
    };
    if (split) {
        // The gain words carry 15 fraction bits; halving them matches the shift by 14 in mix, so
        // 32768 means 1.0. The crosstalk terms are doubled where they are used, so there 8192
        // means 1.0.
        const int64_t G0 = gainWords[0] >> 1, G1 = gainWords[1] >> 1;
        const int64_t L = crosstalk != nullptr ? crosstalk[4] : 0, M = crosstalk != nullptr ? crosstalk[5] : 0;
        const size_t w2 = header.darkWidth;
        // Averages one dark row per half, with the same parity rule as the black reference row.
        auto darkPair = [&](int32_t row, int32_t* even, int32_t* odd) {
            const uint16_t* d = darkBlock + size_t(row) * w2 * 3;
            int64_t sum[2] = {}, count[2] = {};
            for (size_t i = 0; i < 2 * w2; ++i) {
                sum[i % 2] += d[i];
                ++count[i % 2];
            }
            for (size_t k = 0; k < w2; ++k) {
                sum[1 - k % 2] += d[2 * w2 + k];
                ++count[1 - k % 2];
            }
            *even = count[0] > 0 ? int32_t(sum[0] / count[0]) : 0;
            *odd = count[1] > 0 ? int32_t(sum[1] / count[1]) : 0;
        };
        int32_t history[3][2] = {};
        if (darkBlock != nullptr) {
            darkPair(0, &history[0][0], &history[0][1]);
            // All three slots start with row 0, so the median is defined from the first image row
            // on.
            history[1][0] = history[2][0] = history[0][0];
            history[1][1] = history[2][1] = history[0][1];
        }
        std::vector<uint16_t> mixed(rowSamples, 0);
        auto mix = [](int64_t x) -> uint16_t {
            if (x < 0)
                return 0;
            return x >= (int64_t(1) << 30) ? uint16_t(65535) : uint16_t(x >> 14);
        };
        for (int32_t r = 1; r < h; ++r) {
            uint16_t* row = work.data() + size_t(r) * rowSamples;
            int32_t be = blackEven, bo = blackOdd;
            if (darkBlock != nullptr) {
                // The slots are reused in turn: rows 1, 2, 3 fill 0, 1, 2 and row 4 fills 0 again.
                // The median over three rows keeps one disturbed dark row from shifting the black
                // level.
                const int oldest = (r - 1) % 3;
                darkPair(r, &history[oldest][0], &history[oldest][1]);
                be = std::min(Median3(history[0][0], history[1][0], history[2][0]), 4000);
                bo = std::min(Median3(history[0][1], history[1][1], history[2][1]), 4000);
            }
            // With an odd width the pairs never reach the middle pixel, which therefore stays 0
            // and does not keep the previous row's value.
            std::fill(mixed.begin(), mixed.end(), uint16_t(0));
            for (int32_t j = 0; j < w / 2; ++j) {
                // The left half is stored outwards in from the left edge and the right half from
                // the right edge. For w 4 and j 1, samples 4, 6 and 11 go to pixel 1, and samples
                // 7, 5 and 10 to pixel 2.
                const int64_t l0 = int64_t(row[4 * j]) - be, l1 = int64_t(row[4 * j + 2]) - be;
                const int64_t l2 = int64_t(row[2 * w + 2 * j + 1]) - be;
                const int64_t r0 = int64_t(row[4 * j + 3]) - bo, r1 = int64_t(row[4 * j + 1]) - bo;
                const int64_t r2 = int64_t(row[2 * w + 2 * j]) - bo;
                const int32_t left = j, right = w - 1 - j;
                // Channels 0 and 2 lose a share of channel 1, and channel 1 a share of channel 2.
                // All terms read the unmixed row, which is why the results go to a separate
                // buffer.
                mixed[size_t(left)] = mix(G0 * l0 - 2 * L * l1);
                mixed[size_t(w + 2 * left)] = mix(G0 * l1 - 2 * M * l2);
                mixed[size_t(w + 2 * left + 1)] = mix(G0 * l2 - 2 * L * l1);
                mixed[size_t(right)] = mix(G1 * r0 - 2 * L * r1);
                mixed[size_t(w + 2 * right)] = mix(G1 * r1 - 2 * M * r2);
                mixed[size_t(w + 2 * right + 1)] = mix(G1 * r2 - 2 * L * r1);
            }
            std::copy(mixed.begin(), mixed.end(), row);
        }
    }
    if (gainMap != nullptr) {
        // Gains of pixel p: channel 0 at 3p, channels 1 and 2 at 3p + 1 and 3p + 2.
        for (int32_t r = 1; r < h; ++r) {
            uint16_t* row = work.data() + size_t(r) * rowSamples;
            // Image row r uses map row r - 1, since the map starts after the black reference row.
            const int16_t* gain = gainMap + size_t(r - 1) * rowSamples;
            for (int32_t p = 0; p < w; ++p) {
                row[p] = applyGain(row[p], gain[3 * p]);
                row[w + 2 * p] = applyGain(row[w + 2 * p], gain[3 * p + 1]);
                row[w + 2 * p + 1] = applyGain(row[w + 2 * p + 1], gain[3 * p + 2]);
            }
        }
    }
    // White balance in Q10, written in display orientation.
    const int64_t gq[3] = {int64_t(gains[0] * 1024 + 0.5), int64_t(gains[1] * 1024 + 0.5), int64_t(gains[2] * 1024 + 0.5)};
    const int16_t orientation = QuarterTurn(header.orientation);
    // The black reference row is not shown, so the picture has h - 1 rows and output row y reads
    // row y + 1 of the samples.
    const int32_t W = w, H = h - 1;
    const int32_t dw = orientation == 90 || orientation == 270 ? H : W;
    const int32_t dh = orientation == 90 || orientation == 270 ? W : H;
    out.assign(size_t(std::max(W, 0)) * size_t(std::max(H, 0)) * 3, 0);
    // Split rows had their black level subtracted while being unmixed; subtracting it again would
    // darken them.
    const int32_t offset = split ? 0 : blackAll;
    for (int32_t y = 0; y < H; ++y) {
        const uint16_t* row = work.data() + size_t(y + 1) * rowSamples;
        for (int32_t x = 0; x < W; ++x) {
            const int64_t v[3] = {int64_t(row[x]) - offset, int64_t(row[w + 2 * x]) - offset,
                                  int64_t(row[w + 2 * x + 1]) - offset};
            size_t index;
            switch (orientation) {
            // The same turn as SourceWalk: with W 4 and H 3, source pixel (0, 2) lands at index 0.
            case 90: index = size_t(x) * size_t(H) + size_t(H - 1 - y); break;
            case 180: index = size_t(H - 1 - y) * size_t(W) + size_t(W - 1 - x); break;
            case 270: index = size_t(W - 1 - x) * size_t(H) + size_t(y); break;
            default: index = size_t(y) * size_t(W) + size_t(x); break;
            }
            uint16_t* o = out.data() + index * 3;
            for (int c = 0; c < 3; ++c) {
                const int64_t product = v[c] * gq[c];
                // Products below 1024 would shift to 0, and values under the black level are
                // negative; both give 0 here, and the top is clipped to 65535.
                o[c] = product <= 1023 ? uint16_t(0) : (product >> 10) >= 65535 ? uint16_t(65535) : uint16_t(product >> 10);
            }
        }
    }
    if (header.gainFactor > 6.0 && dw > 2 && dh > 2) {
        // The copy keeps already smoothed neighbours out of the sums.
        const std::vector<uint16_t> before = out;
        const size_t stride = size_t(dw) * 3;
        for (int32_t y = 1; y < dh - 1; ++y)
            for (size_t i = 3; i < stride - 3; ++i) {
                const size_t at = size_t(y) * stride + i;
                // The weights 1, 1, 4, 1, 1 add up to 8, so flat areas keep their level, and a
                // lone 800 on zero becomes 400 with 100 beside it. Offsets of 3 stay within a
                // channel; the outermost pixels are left as they are.
                out[at] = uint16_t((uint32_t(before[at - stride]) + before[at - 3] + 4u * before[at] + before[at + 3] +
                                    before[at + stride]) >> 3);
            }
    }
    // This must precede FinishCameraPreview, which empties the vector.
    if (dump != nullptr)
        std::fwrite(out.data(), sizeof(uint16_t), out.size(), dump);
    FinishCameraPreview(out, dw, dh, -1, -1, header, kind);
    if (trace)
        DebugLog("Fast preview end");
}
