// Closed-loop calibration files come from outside (calibration files, the settings stored in
// raw files): read whatever the bytes are as a record, check that what it kept obeys the
// record's rules, write it again and read that back, and correct a row with it.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/image/GenImage.h"
#include "processing/color/CLCalibration.h"
#include "processing/color/RawColorCorrection.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CStreamDirectMemory stream(const_cast<uint8_t*>(data), size);
    std::unique_ptr<CKeyCoderMac> coder;
    try {
        coder = std::make_unique<CKeyCoderMac>(stream, static_cast<uint32_t>(size));
    } catch (const std::runtime_error&) {
        return 0;  // an unparsable file is an expected outcome
    }
    CCLCalibration record;
    record.ReadKeys(*coder);
    // Whatever was read: a grid within the limits, tables of its size, a chart and its images
    // of one shape.
    const int64_t nCb = int64_t(record.GetCbEnd()) - record.GetCbStart() + 1;
    const int64_t nCr = int64_t(record.GetCrEnd()) - record.GetCrStart() + 1;
    if (nCb < 2 || nCr < 2 || nCb > CCLCalibration::kMaxGridNodes || nCr > CCLCalibration::kMaxGridNodes ||
        record.GetDivFactor() < 1 || record.GetLutTableStd().size() != size_t(2 * nCb * nCr) ||
        record.GetLutTableRepro().size() != record.GetLutTableStd().size())
        std::abort();
    for (const CGenImage* image : {record.GetRefValues(), record.GetCCValues()})
        if (image != nullptr &&
            (image->fWidth != record.GetTargetColumns() || image->fHeight != record.GetTargetRows()))
            std::abort();
    // What a record holds, it writes so that it reads back.
    CKeyCoderMac again;
    record.WriteKeys(again);
    CCLCalibration back;
    if (record.HasDate() && back.ReadKeys(again) != 0)
        std::abort();
    record.ComputeDeltaE(5);
    std::vector<double> wide;
    record.GetExtendedTable(wide, record.GetCbStart() - 3, record.GetCrStart() - 2, record.GetCbEnd() + 3,
                            record.GetCrEnd() + 2, 0);
    // The correction of a row, linearised through the record's curves.
    CRawColorCorrection correction(0, 0, 7, 1, &record, 0, record.GetColorTemp());
    correction.SetLinearizationGain(1.3);
    std::vector<uint16_t> row(3 * 16);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = uint16_t(i * 4099);
    std::vector<float> factors(16, 0.7f);
    correction.Apply(row.data(), row.data(), 16, nullptr);
    correction.Apply(row.data(), row.data(), 16, factors.data());
    return 0;
}
