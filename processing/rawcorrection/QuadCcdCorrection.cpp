/*
 * Turns a camera back's calibration block into tables and planes, keeps a copy of it on disk per
 * serial, and converts samples to and from the 16-bit working form. A calibration built from a
 * stream holds that block's sections; LoadCcdCalibration then swaps most of them for those of the
 * serial's ".CCD" file, which the store functions write. The planes, lists and noise table sit
 * behind one shared pointer, so after a load the object and the cache entry see the same data.
 * Optional sections that are absent or do not fit leave their tables empty.
 */
#include "processing/rawcorrection/QuadCcdCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

// Two to the power 20, so a random value masked with 0xFFFFF indexes the whole inverse table and
// nothing past it.
constexpr uint32_t kInverseTableLength = 1048576;

// Little-endian reads inside a block; a read past its end reports false.
class CBlockReader {
public:
    explicit CBlockReader(std::span<const uint8_t> block) : block_(block) {}
    bool Has(uint64_t offset, uint64_t bytes) const
    {
        // Subtracting from the size rather than adding offset and bytes keeps a huge offset from
        // wrapping round and passing the test.
        return offset <= block_.size() && bytes <= block_.size() - offset;
    }
    // The readers do no range check of their own, so a caller must first have asked Has for the
    // bytes.
    uint16_t U16(uint64_t at) const { return uint16_t(block_[at] | (block_[at + 1] << 8)); }
    uint32_t U32(uint64_t at) const { return uint32_t(U16(at)) | (uint32_t(U16(at + 2)) << 16); }
    uint8_t U8(uint64_t at) const { return block_[at]; }
    uint64_t Size() const { return block_.size(); }

private:
    std::span<const uint8_t> block_;
};

bool IsQuadSensor(int16_t type) { return type == 12 || type == 14 || type == 16; }

// Reads the plane block and the planes; true when every row of every plane was read.
bool ReadPlanes(const CBlockReader& r, const sQFCalibrationHeader& h, sQuadCcdPlaneBlock& p, sQuadCcdData& data)
{
    const uint64_t at = h.fPixelArrayOffset;
    // Offset 0 means the block has no planes. The 28 bytes are the seven words that a two-plane
    // block holds.
    if (at == 0 || !r.Has(at, 28))
        return false;
    p.planeCount = r.U32(at);
    p.shift0 = r.U32(at + 4);
    p.shift1 = r.U32(at + 8);
    p.stride0 = r.U32(at + 12);
    p.stride1 = r.U32(at + 16);
    p.start0 = r.U32(at + 20);
    p.start1 = r.U32(at + 24);
    // Only a block with a third plane has four more words; its stride comes last, after two words
    // that are kept but not used here.
    if (p.planeCount > 2) {
        if (!r.Has(at + 28, 16))
            return false;
        p.start2 = r.U32(at + 28);
        p.unused[0] = r.U32(at + 32);
        p.unused[1] = r.U32(at + 36);
        p.stride2 = r.U32(at + 40);
    }
    const uint32_t w = h.fRawWidth, rows = h.fRawHeight;
    // The limit of 16384 a side bounds the plane allocations before the sizes from the file are
    // used, and keeps rows - 1 below from wrapping at 0.
    if (w == 0 || rows == 0 || w > 16384 || rows > 16384 || (p.planeCount != 2 && p.planeCount != 3)) {
        DebugLog("Warning! CQuadCcdCorrection planes dropped: %u planes of %u x %u", p.planeCount, w, rows);
        return false;
    }
    // A row holds width / 2 groups of three bytes, each two signed values of shift bits.
    auto packed = [&](uint32_t start, uint32_t stride, uint32_t shift, auto store) {
        // Every row must lie inside the block before the plane is allocated.
        if (shift == 0 || shift > 16 || uint64_t(w / 2) * 3 > stride || stride == 0 ||
            !r.Has(uint64_t(start) + uint64_t(stride) * (rows - 1), stride))
            return false;
        for (uint32_t y = 0; y < rows; ++y) {
            const uint64_t row = uint64_t(start) + uint64_t(stride) * y;
            if (!r.Has(row, stride))
                return false;
            for (uint32_t g = 0; g < w / 2; ++g) {
                const uint64_t b = row + 3 * uint64_t(g);
                // The three bytes go to the top of the word so that the arithmetic right shift
                // extends the sign of each value. With a shift of 12, bytes FF F0 01 make
                // 0xFFF00100: the top 12 bits give -1, and after moving left by 12 the next ones
                // give 1.
                const uint32_t word = (uint32_t(r.U8(b)) << 24) | (uint32_t(r.U8(b + 1)) << 16) | (uint32_t(r.U8(b + 2)) << 8);
                store(size_t(y) * w + 2 * g, int32_t(word) >> (32 - shift));
                store(size_t(y) * w + 2 * g + 1, int32_t(word << shift) >> (32 - shift));
            }
        }
        return true;
    };
    const size_t pixels = size_t(w) * rows;
    // A plane is allocated only when all its rows lie inside the block.
    auto rowsFit = [&](uint32_t start, uint32_t stride) {
        return stride != 0 && r.Has(uint64_t(start) + uint64_t(stride) * (rows - 1), stride);
    };
    if (!rowsFit(p.start0, p.stride0))
        return false;
    data.gainPlane.assign(pixels, 0);
    // The stored value is scaled and offset by the header's gain terms, then reduced to 16
    // unsigned bits. On failure the plane is emptied, so a filled plane was read to its last row.
    if (!packed(p.start0, p.stride0, p.shift0, [&](size_t i, int32_t v) {
            data.gainPlane[i] = uint16_t(v * int32_t(h.fGainScale) + int32_t(h.fGainOffset));
        })) {
        data.gainPlane.clear();
        return false;
    }
    // Sensor types 12, 14 and 16 store dark current in steps of 16, so a stored 3 becomes 48;
    // other types keep the value as it is.
    const int32_t darkScale = IsQuadSensor(h.fSensorType) ? 16 : 1;
    if (!rowsFit(p.start1, p.stride1))
        return false;
    data.darkCurrentPlane.assign(pixels, 0);
    if (!packed(p.start1, p.stride1, p.shift1, [&](size_t i, int32_t v) { data.darkCurrentPlane[i] = int16_t(v * darkScale); })) {
        data.darkCurrentPlane.clear();
        return false;
    }
    // A failure from here on returns false but leaves the gain and dark-current planes filled, so
    // a caller that ignores the result may hold those two alone.
    if (p.planeCount == 3) {
        // Offset rows are one signed byte per pixel and begin stride2 - 1 bytes after start2. With
        // start2 1000 and stride2 64, row 0 begins at byte 1063 and row 1 at 1127. Only the last
        // row is tested here, since it reaches furthest.
        if (p.stride2 < w || p.stride2 == 0 ||
            !r.Has(uint64_t(p.start2) + p.stride2 - 1 + uint64_t(p.stride2) * (rows - 1), w))
            return false;
        data.offsetPlane.assign(pixels, 0);
        for (uint32_t y = 0; y < rows; ++y) {
            const uint64_t row = uint64_t(p.start2) + p.stride2 - 1 + uint64_t(p.stride2) * y;
            if (!r.Has(row, w)) {
                data.offsetPlane.clear();
                return false;
            }
            for (uint32_t x = 0; x < w; ++x)
                data.offsetPlane[size_t(y) * w + x] = int8_t(r.U8(row + x));
        }
    }
    return true;
}

std::vector<int16_t> ReadWords(const CBlockReader& r, uint64_t at, uint64_t count)
{
    std::vector<int16_t> words;
    if (!r.Has(at, 0))
        return words;
    // A count past the end of the block is cut to the whole words that remain, so the result can
    // be shorter than asked; callers that need the full count test it with Has first.
    count = std::min<uint64_t>(count, (r.Size() - at) / 2);
    words.resize(size_t(count));
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = int16_t(r.U16(at + 2 * i));
    return words;
}

void ReadDescriptor(const CBlockReader& r, const sQFCalibrationHeader& h, sQuadCcdDescriptor& d, sQuadCcdData& data)
{
    const uint64_t at = h.fSections228[0];
    // Without a descriptor the defaults stay, and kind 0 then tells users that there is no
    // pixel-correction list.
    if (at == 0 || !r.Has(at, 48))
        return;
    d.kind = r.U16(at);
    d.unused = r.U16(at + 2);
    d.dataOffset = r.U32(at + 4);
    d.dataBytes = r.U32(at + 8);
    for (int i = 0; i < 9; ++i)
        d.reserved[i] = r.U32(at + 12 + 4 * i);
    // Only kind 2 has its list loaded. The size is in bytes, hence the halving, and a list that
    // runs past the block is left out whole.
    if (d.kind == 2 && r.Has(d.dataOffset, d.dataBytes))
        data.pixelCorrectionList = ReadWords(r, d.dataOffset, d.dataBytes / 2);
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool ParseHeader(std::span<const uint8_t> bytes, sQFCalibrationHeader& h)
{
    if (bytes.size() < kQFCalibrationHeaderBytes)
        return false;
    std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + kQFCalibrationHeaderBytes);
    CStreamDirectMemory stream(copy.data(), copy.size());
    return SetHeaderFromStream(h, stream);
}

}  // namespace

std::string CcdCalibrationPath(uint32_t serial)
{
    char name[32];
    // The serial is printed as a signed number, so one above 2147483647 gives a name with a minus
    // sign. Storing and loading both build the path here and so agree on it.
    std::snprintf(name, sizeof(name), "%d.CCD", int(serial));
    return Paths::ApplicationSupportFolder() + "/" + name;
}

CQuadCcdCorrection::CQuadCcdCorrection(CStream& stream)
{
    fStreamBase = stream.GetPosition();
    stream.SetSwap(false);
    SetHeaderFromStream(fHeader, stream);
    const uint64_t size = stream.GetSize();
    // The block may be shorter than the length in its header; the read is cut to what the stream
    // still holds, and the section readers check their ranges against that size.
    const uint64_t available = size > fStreamBase ? size - fStreamBase : 0;
    std::vector<uint8_t> block(size_t(std::min<uint64_t>(fHeader.fLength, available)));
    // Reading the header moved the stream, and section offsets count from the start of the block,
    // so the block is read again from its base.
    stream.SetPosition(fStreamBase);
    stream.ReadBytes(block.data(), block.size());
    // Planes are looked for only when the calibration begins at position 0 of its stream and more
    // than 131072 bytes follow the plane block's offset; a block embedded further in gets none.
    const bool planes = fStreamBase == 0 && uint64_t(fHeader.fPixelArrayOffset) + 131072 < size;
    ReadSections(block, planes);
}

CQuadCcdCorrection::~CQuadCcdCorrection() = default;

void CQuadCcdCorrection::ReadSections(std::span<const uint8_t> block, bool planes)
{
    const CBlockReader r(block);
    const sQFCalibrationHeader& h = fHeader;
    // The defect list has no length of its own: it runs up to the curve section and must exceed
    // two words per row. With offset 1000, 100 rows and the curve at 1600, 1400 is below 1600 and
    // 300 words are read.
    if (h.fBlemishOffset != 0 && uint64_t(h.fBlemishOffset) + 4ull * h.fRawHeight < h.fCurveOffset)
        fData->rowDefectList = ReadWords(r, h.fBlemishOffset, (uint64_t(h.fCurveOffset) - h.fBlemishOffset) / 2);
    // Two words per column, each moved up by 32758 and wrapped to 16 bits, so a stored -32758
    // becomes 0.
    if (h.fColumnOffsetsOffset != 0) {
        fColumnTable = ReadWords(r, h.fColumnOffsetsOffset, 2ull * h.fRawWidth);
        for (int16_t& v : fColumnTable)
            v = int16_t(v + 32758);
    }
    // A curve section with a point count of 0 holds the linearisation table instead: three words
    // for form, shift and segments, then the values. With 64 segments required, the limit of 512
    // values allows at most eight readout channels.
    if (h.fCurveOffset != 0 && h.fCurvePointCount == 0 && r.Has(h.fCurveOffset, 6)) {
        const int16_t form = int16_t(r.U16(h.fCurveOffset)), shift = int16_t(r.U16(h.fCurveOffset + 2));
        const int16_t segments = int16_t(r.U16(h.fCurveOffset + 4));
        const uint64_t count = uint64_t(segments > 0 ? segments : 0) * h.fReadoutChannels;
        if (form == 1 && shift >= 1 && shift <= 15 && segments == 64 && count <= 512 &&
            r.Has(h.fCurveOffset + 6, count * 2)) {
            fLinearisationTable = ReadWords(r, h.fCurveOffset + 6, count);
            fLinearisationShift = shift;
        }
    }
    if (h.fVersion >= 30 && h.fDiffusionTableOffset != 0 && r.Has(h.fDiffusionTableOffset, 24)) {
        for (size_t i = 0; i < 6; ++i)
            fDiffusionBlock[i] = r.U32(h.fDiffusionTableOffset + 4 * i);
        // The fifth word of the block gives the entries per readout channel; the total is capped
        // at 20, and the loop also stops where the block ends.
        const uint64_t count = std::min<uint64_t>(uint64_t(h.fReadoutChannels) * fDiffusionBlock[4], 20);
        for (uint64_t i = 0; i < count && r.Has(h.fDiffusionTableOffset + 24 + 4 * i, 4); ++i)
            fDiffusionTable.push_back(r.U32(h.fDiffusionTableOffset + 24 + 4 * i));
    }
    // The result is ignored because the planes are optional here; they can still come from the
    // ".CCD" file.
    if (planes && h.fVersion >= 30)
        ReadPlanes(r, h, fPlanes, *fData);
}

bool CQuadCcdCorrection::LoadCcdCalibration(uint32_t serial, tQuadCcdCache* cache)
{
    if (cache == nullptr)
        return false;
    // Takes over the entry's values and shares its data pointer, so a moving noise position
    // advances for each object that took the same entry. Noise levels, column table and
    // linearisation table are not touched.
    auto take = [&](const sQuadCcdCacheEntry& entry) {
        fHeader = entry.header;
        fPlanes = entry.planes;
        fDiffusionBlock = entry.diffusionBlock;
        fDiffusionTable = entry.diffusionTable;
        fDescriptor = entry.descriptor;
        fData = entry.data;
        fOwnsBuffers = false;
    };
    if (*cache != nullptr && (*cache)->header.fSerialNumber == serial) {
        take(**cache);
        return true;
    }
    const std::string path = CcdCalibrationPath(serial);
    const std::vector<uint8_t> file = ReadFile(path);
    if (file.empty())
        return false;
    // The new entry is filled on the side, so a file that fails a check leaves both the object and
    // the cached entry as they were.
    auto entry = std::make_unique<sQuadCcdCacheEntry>();
    entry->data = std::make_shared<sQuadCcdData>();
    const CBlockReader r(file);
    sQFCalibrationHeader& h = entry->header;
    // A file is taken only when it is the whole calibration of this back.
    if (!ParseHeader(file, h) || h.fLength != file.size() || h.fSerialNumber != serial ||
        !ReadPlanes(r, h, entry->planes, *entry->data)) {
        DebugLog("Error! CQuadCcdCorrection::LoadCcdCalibration() %s is not a usable calibration", path.c_str());
        return false;
    }
    if (h.fBlemishOffset != 0 && uint64_t(h.fBlemishOffset) + 4ull * h.fRawHeight < h.fCurveOffset)
        entry->data->rowDefectList = ReadWords(r, h.fBlemishOffset, (uint64_t(h.fCurveOffset) - h.fBlemishOffset) / 2);
    ReadDescriptor(r, h, entry->descriptor, *entry->data);
    // The object keeps its own column table, linearisation table and diffusion block.
    entry->diffusionBlock = fDiffusionBlock;
    entry->diffusionTable = fDiffusionTable;
    // BuildNoiseTable works on fData, so the new entry's data is lent to it for the call and
    // swapped back; take then installs it for good.
    if (fData->noiseTable.empty()) {
        std::swap(fData, entry->data);
        BuildNoiseTable();
        std::swap(fData, entry->data);
    } else {
        // An existing table is copied rather than rebuilt, which saves four million draws; the new
        // entry's position starts at 0.
        entry->data->noiseTable = fData->noiseTable;
        entry->data->noiseSigma = fData->noiseSigma;
    }
    *cache = std::move(entry);
    take(**cache);
    return true;
}

bool CQuadCcdCorrection::GetNoiseLevels(double levels[4]) const
{
    // The levels are copied out even when the result is false, so the caller must test it before
    // dividing by them.
    std::copy(fNoiseLevels, fNoiseLevels + 4, levels);
    return std::all_of(fNoiseLevels, fNoiseLevels + 4, [](double v) { return v > 0; });
}

void CQuadCcdCorrection::SetNoiseLevels(const std::array<double, 4>& levels)
{
    std::copy(levels.begin(), levels.end(), fNoiseLevels);
}

void CQuadCcdCorrection::BuildNoiseTable()
{
    // A first call sets sigma and position; a refill keeps both.
    if (fData->noiseTable.empty()) {
        fData->noiseTable.resize(kQuadCcdNoiseTableLength);
        fData->noiseSigma = 16;
        fData->noisePosition = 0;
    }
    const double sigma = fData->noiseSigma;
    double w[129];
    for (int k = 0; k <= 128; ++k)
        w[k] = std::exp(-0.5 * ((k + 0.5) / sigma) * ((k + 0.5) / sigma));
    // Values 1 to 127 occur with both signs and count twice. 0 counts once, and so does 128,
    // because an int8_t holds -128 but not +128.
    double total = w[0] + w[128];
    for (int k = 1; k <= 127; ++k)
        total += 2 * w[k];
    std::vector<int8_t> inverse(kInverseTableLength, 0);
    size_t filled = 0;
    double s = 0;
    // Extends the inverse table with one value up to the running sum, so each value gets a share
    // of slots in proportion to its weight. Rounding the sum rather than each step keeps the error
    // from building up.
    auto fill = [&](int value, double upTo) {
        const size_t end = std::min<size_t>(size_t(std::llround(upTo)), kInverseTableLength);
        for (; filled < end; ++filled)
            inverse[filled] = int8_t(value);
    };
    for (int k = 0; k <= 128; ++k) {
        const double step = 1048575.0 / total * w[k];
        s += step;
        // The slots are filled in the order 0, -1, 1, -2, 2 and on to -128. The steps add up to
        // 1048575, so the last slot keeps its initial 0.
        fill(k == 0 ? 0 : -k, s);
        if (k >= 1 && k <= 127) {
            s += step;
            fill(k, s);
        }
    }
    // The fixed seed makes the table the same on every run for a given sigma, so noise drawn from
    // it is repeatable.
    std::mt19937 random(0x5EED);
    for (int8_t& v : fData->noiseTable)
        v = inverse[random() & 0xFFFFF];
}

bool StoreCcdCalibrationFile(std::span<const uint8_t> calibration)
{
    sQFCalibrationHeader h{};
    if (!ParseHeader(calibration, h))
        return false;
    // Bytes past the header's length are allowed and not stored, which gives the file exactly the
    // size LoadCcdCalibration insists on.
    if (h.fLength < kQFCalibrationHeaderBytes || h.fLength > calibration.size()) {
        DebugLog("Error! StoreCcdCalibrationFile() length %u for %zu bytes given", h.fLength, calibration.size());
        return false;
    }
    const std::span<const uint8_t> block = calibration.first(h.fLength);
    const std::string path = CcdCalibrationPath(h.fSerialNumber);
    const std::vector<uint8_t> existing = ReadFile(path);
    // False here means nothing had to be written, not that something failed; callers cannot tell
    // the two apart by the result.
    if (existing.size() == block.size() && std::equal(block.begin(), block.end(), existing.begin()))
        return false;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The process id in the name keeps two processes from writing into the same temporary file.
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            DebugLog("Error! StoreCcdCalibrationFile() cannot create %s", temporary.c_str());
            return false;
        }
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
        // Flushing before the test brings out errors such as a full disk while the old file is
        // still in place.
        out.flush();
        if (!out) {
            out.close();
            std::filesystem::remove(temporary, ec);
            DebugLog("Error! StoreCcdCalibrationFile() cannot write %s", temporary.c_str());
            return false;
        }
    }
    // The temporary file lies in the same folder, so the rename replaces the old calibration in
    // one step and a reader does not meet a half-written one.
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

bool StoreCcdCalibrationFileFromStream(CStream& stream)
{
    const uint64_t start = stream.GetPosition();
    const uint64_t size = stream.GetSize();
    if (size <= start)
        return false;
    std::vector<uint8_t> head(kQFCalibrationHeaderBytes, 0);
    stream.ReadBytes(head.data(), size_t(std::min<uint64_t>(head.size(), size - start)));
    // Back to the start both for the full read below and so that the position is kept if the
    // header is refused.
    stream.SetPosition(start);
    sQFCalibrationHeader h{};
    if (!ParseHeader(head, h))
        return false;
    // If the stream ends early the block is shorter than its header's length, and
    // StoreCcdCalibrationFile then refuses it.
    std::vector<uint8_t> block(size_t(std::min<uint64_t>(h.fLength, size - start)));
    stream.ReadBytes(block.data(), block.size());
    stream.SetPosition(start);
    return StoreCcdCalibrationFile(block);
}

bool ReadCcdCalibrationHeader(uint8_t buffer[kQuadCcdKeyBytes], uint32_t serial)
{
    // Clearing first leaves zeros after the end of a file shorter than 512 bytes, which still
    // returns true.
    std::memset(buffer, 0, kQuadCcdKeyBytes);
    std::ifstream in(CcdCalibrationPath(serial), std::ios::binary);
    if (!in)
        return false;
    in.read(reinterpret_cast<char*>(buffer), kQuadCcdKeyBytes);
    return true;
}

void RawToWorking(const uint16_t* raw, int16_t* working, size_t count)
{
    // Raw values from 0xFFFC up become the saturation marker. The rest are halved to fit a signed
    // sample: 1001 becomes 500, and the largest, 0xFFFB, becomes 32765.
    for (size_t i = 0; i < count; ++i)
        working[i] = raw[i] >= 0xFFFC ? int16_t(0x8001) : int16_t(raw[i] >> 1);
}

void CompandedToWorking(int16_t* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const int32_t c = uint16_t(samples[i]) & 0x1FFF;
        int32_t v;
        if (c == 8191) {
            samples[i] = int16_t(0x8001);
            continue;
        }
        // Three straight pieces with slopes 1, 2 and 4 that meet at 4096 and 8192. Code 5000 gives
        // 5904 and is stored as 11808; the highest code, 8190, gives 16376 and is stored as 32752,
        // which still fits 16 bits.
        if (c < 4096)
            v = c;
        else if (c < 6144)
            v = 2 * c - 4096;
        else
            v = 4 * c - 16384;
        samples[i] = int16_t(2 * v);
    }
}

void WorkingToOutput(const int16_t* working, uint16_t* output, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const int32_t v = working[i];
        uint16_t out;
        if (v < -16384) {
            const uint16_t marker = uint16_t(v);
            // The order of tests matters: bit 13 wins over the others, so 0xA001 is written as 0
            // and not as saturated.
            if (marker & 0x2000)
                out = 0;
            else if (marker & 1)
                out = 0xFFFF;
            else if (marker & 6)
                out = 0xFFFE;
            else
                out = marker;
        } else if (v > 32511) {
            // 32511 is the last signal that fits, giving 65534; higher ones are held there, so
            // 0xFFFF is left to saturated samples. At the low end -256 gives exactly 0.
            out = 0xFFFE;
        } else if (v < -256) {
            out = 0;
        } else {
            out = uint16_t(2 * v + 512);
        }
        output[i] = out;
    }
}

void WorkingToDump(const int16_t* working, uint16_t* dump, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const int32_t v = working[i];
        // Unlike the output form, every marker becomes 0xFFFF, whatever its bits; signals above
        // 32511 are clamped to the same value.
        dump[i] = v < -16384 ? 0xFFFF : uint16_t(std::clamp(2 * v + 512, 0, 65535));
    }
}
