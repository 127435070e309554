#pragma once
// Helpers of the capture record tests: stored layouts written by hand as tables of fields,
// a raw buffer and a raw file that record what the records give and take, and a seam
// correction with a simple recipe form of its own.

#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/image/RawImageBuffer.h"
#include "core/rawfile/RawFileValues.h"
#include "core/rawfile/ShutterTimeCodes.h"
#include "core/rawfile/StitchRecipe.h"
#include "core/records/RecordServices.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace RecordTest {

/// One field of a stored layout: its byte count (1, 2, 4, or 0 for the bytes of text) and
/// its value.
struct sField {
    int bytes;
    uint64_t value;
    std::vector<uint8_t> raw;
};

inline sField U8(uint64_t v) { return {1, v, {}}; }
inline sField U16(uint64_t v) { return {2, v, {}}; }
inline sField U32(uint64_t v) { return {4, v, {}}; }
inline sField F32(float f) { return {4, std::bit_cast<uint32_t>(f), {}}; }
inline sField Raw(std::vector<uint8_t> bytes) { return {0, 0, std::move(bytes)}; }
inline sField Text(const std::string& text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return Raw(bytes);
}

/// The fields in order, each in the byte order asked for.
inline std::vector<uint8_t> Bytes(const std::vector<sField>& fields, bool bigEndian = true)
{
    std::vector<uint8_t> out;
    for (const sField& f : fields) {
        if (f.bytes == 0) {
            out.insert(out.end(), f.raw.begin(), f.raw.end());
            continue;
        }
        for (int i = 0; i < f.bytes; ++i) {
            int shift = 8 * (bigEndian ? f.bytes - 1 - i : i);
            out.push_back(uint8_t(f.value >> shift));
        }
    }
    return out;
}

inline void Append(std::vector<sField>& fields, const std::vector<sField>& more)
{
    fields.insert(fields.end(), more.begin(), more.end());
}

/// The fields of a length-prefixed record: its u32 length, then its bytes.
inline std::vector<sField> WithLength(const std::vector<uint8_t>& body)
{
    return {U32(body.size()), Raw(body)};
}

/// A memory stream over bytes the caller keeps, in the given byte order.
inline std::unique_ptr<CStreamDirectMemory> Over(std::vector<uint8_t>& bytes, bool bigEndian = true)
{
    auto stream = std::make_unique<CStreamDirectMemory>(bytes.data(), bytes.size());
    stream->SetSwap(bigEndian);
    return stream;
}

/// The bytes a writer puts into a growing memory stream.
template <typename Write>
std::vector<uint8_t> Written(Write write, bool bigEndian = true)
{
    CStreamDirectMemory stream(nullptr, 4096);
    stream.SetSwap(bigEndian);
    write(stream);
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetPosition());
}

/// The stored fields of a raw buffer info, as a test writes them by hand.
struct sBufferFields {
    uint32_t version = 6;
    std::array<int32_t, 6> dims = {4096, 5456, 8, 14, 8, 8};  // width, height, left, right, top, bottom
    int16_t shots = 4, selector = 1;
    std::array<int32_t, 3> levels = {10, 20, 30};
    std::vector<uint8_t> packed = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> reserved = std::vector<uint8_t>(14, 0);
    uint16_t deviation = 17;
    std::array<float, 3> rgbi = {1.5f, 2.0f, 2.5f};
    std::array<float, 3> wb = {2.125f, 1.0f, 1.75f};
    uint16_t aux = 20;
    std::vector<uint8_t> flags = {0, 0};
    std::array<float, 3> floats = {0, 0, 0};
};

/// Its fields: with the version byte and the reserved tail (the record), or in the old layout
/// (no version byte, one discarded u16 after the auxiliary word).
inline std::vector<sField> BufferInfoBody(const sBufferFields& f, bool oldLayout = false)
{
    std::vector<sField> fields;
    if (!oldLayout)
        fields.push_back(U8(1));
    fields.push_back(U32(f.version));
    for (int32_t d : f.dims)
        fields.push_back(U32(uint32_t(d)));
    Append(fields, {U16(uint16_t(f.shots)), U16(uint16_t(f.selector))});
    for (int32_t l : f.levels)
        fields.push_back(U32(uint32_t(l)));
    Append(fields, {Raw(f.packed), Raw(f.reserved), U16(f.deviation)});
    for (float g : f.rgbi)
        fields.push_back(F32(g));
    for (float g : f.wb)
        fields.push_back(F32(g));
    fields.push_back(U16(f.aux));
    if (oldLayout) {
        fields.push_back(U16(0xBEEF));
        return fields;
    }
    fields.push_back(Raw(f.flags));
    for (float g : f.floats)
        fields.push_back(F32(g));
    return fields;
}

/// What the capture records copied into a raw buffer.
struct sBufferFieldsCopied {
    explicit sBufferFieldsCopied(const CRawImageBuffer& buffer)
    {
        width = buffer.GetWidth();
        height = buffer.GetHeight();
        buffer.GetActiveArea(&top, &left, &bottom, &right);
        right = width - right;
        bottom = height - bottom;
        shots = buffer.GetShotCount();
        selector = buffer.GetReferenceShot();
        for (int c = 0; c < 3; ++c)
            levels[c] = buffer.GetShotLevel(selector, c);
        rgbiSet = buffer.GetRGBiGain(rgbi);
        buffer.GetChannelGains(channels);
        aux = buffer.GetAuxBlackWord();
        deviation = buffer.GetBlackStandardDeviation();
        blackLevel = buffer.GetBlackLevel();
    }
    int32_t width, height, left, right, top, bottom, shots, selector;
    int32_t levels[3];
    double rgbi[3], channels[3];
    int32_t aux, deviation, blackLevel;
    bool rgbiSet;
};

/// A raw file whose values are plain fields.
struct sFakeRawFile : CRawFileValues {
    CRawTiffHeader* header = nullptr;
    CXPoint rawSize{6000, 4000};
    CXRect crop{8, 10, 5990, 3980};
    int32_t shots = 1, components = 1, orientation = 0, blackLevel = 256, body = 140, back = 67, ccd = 18;
    int32_t irFilter = 2, iso = 200, colorTemperature = 5200, filmCurve = 4, captureSource = 3;
    int32_t shutter = int32_t(1u << 16 | 125), fNumber = int32_t(56u << 16 | 10), focal = int32_t(80u << 16 | 1);
    double isoGain = 2.0, sensitivityGain = 1.25, whiteBalance[3] = {1.5, 1.0, 2.25};
    std::vector<double> storedDeviations = {12.75};
    bool computedDeviation = true;
    double deviation = 30.5;
    uint64_t id = 0x0000012300000456ull, rawCorrection = 0x30001;
    std::vector<std::pair<uint32_t, int32_t>> correctionInfo = {{1u << 3, 30}, {1u << 31, -2}};
    bool hasRecipe = true;
    sStitchRecipe recipe{1, 0, {1.5, -2.5, 3.0, 0.25}};

    CRawTiffHeader* GetRawTiffHeader() const override { return header; }
    bool GetRawSize(CXPoint& size) override
    {
        size = rawSize;
        return true;
    }
    bool GetRawCrop(CXRect& rect) override
    {
        rect = crop;
        return true;
    }
    int32_t GetShotCount() override { return shots; }
    int32_t GetComponentCount() override { return components; }
    int32_t GetOrientation() override { return orientation; }
    double GetIsoGain() override { return isoGain; }
    void GetWhiteBalanceGains(double gains[3]) override { std::memcpy(gains, whiteBalance, sizeof whiteBalance); }
    bool GetStoredBlackStandardDeviations(std::vector<double>& values) override
    {
        values = storedDeviations;
        return !values.empty();
    }
    bool GetBlackStandardDeviation(double& value) override
    {
        value = deviation;
        return computedDeviation;
    }
    int32_t GetBlackLevel() override { return blackLevel; }
    int32_t GetCameraBody() override { return body; }
    int32_t GetShutterRational() override { return shutter; }
    int32_t GetFNumberRational() override { return fNumber; }
    int32_t GetFocalLengthRational() override { return focal; }
    uint64_t GetImageUniqueID() override { return id; }
    int32_t GetBackModel() override { return back; }
    int32_t GetCCDType() override { return ccd; }
    int32_t GetIRFilter() override { return irFilter; }
    int32_t GetISOValue() override { return iso; }
    double GetColorTemperature() override { return colorTemperature; }
    uint64_t GetRawCorrection() override { return rawCorrection; }
    int32_t GetFilmCurve() override { return filmCurve; }
    double GetSensitivityGain() override { return sensitivityGain; }
    int32_t GetCaptureSource() override { return captureSource; }
    bool GetCorrectionInfo(uint32_t key, int32_t& value) override
    {
        for (auto [k, v] : correctionInfo)
            if (k == key) {
                value = v;
                return true;
            }
        return false;
    }
    bool GetStitchRecipe(sStitchRecipe& out) override
    {
        if (hasRecipe)
            out = recipe;
        return hasRecipe;
    }
    std::string baseName;
    CDateTime captureDate;
    const char* GetBaseName() override { return baseName.c_str(); }
    CDateTime GetCaptureDate() const override { return captureDate; }
};

/// A seam correction with a form of its own: the strategy and order bytes and the four
/// values as u32 hundredths, 18 bytes; nothing before record version 14.
struct sTestSeams : CStitchCorrectionService {
    static constexpr uint32_t kBytes = 18;
    int reads = 0, writes = 0;

    bool SaveCorrection(CStream& stream, int32_t, const sStitchRecipe& recipe) override
    {
        ++writes;
        stream.WriteUChar(recipe.stitchStrategy);
        stream.WriteUChar(recipe.polyOrder);
        for (double v : recipe.values)
            stream.WriteULong(uint32_t(int32_t(v * 100)));
        return true;
    }
    bool ReadCorrection(int32_t version, int32_t, CStream& stream, sStitchRecipe& recipe, bool) override
    {
        ++reads;
        recipe = sStitchRecipe();
        recipe.polyOrder = 0;
        if (version <= 13)
            return true;
        recipe.stitchStrategy = stream.ReadUChar();
        recipe.polyOrder = stream.ReadUChar();
        for (double& v : recipe.values)
            v = int32_t(stream.ReadULong()) / 100.0;
        return true;
    }
};

/// Registers the test seam correction for the life of the object.
struct sSeamsInstalled {
    std::shared_ptr<sTestSeams> seams = std::make_shared<sTestSeams>();
    sSeamsInstalled() { SetStitchCorrectionService(seams); }
    ~sSeamsInstalled() { SetStitchCorrectionService(nullptr); }
};

}  // namespace RecordTest
