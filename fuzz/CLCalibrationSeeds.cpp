// Writes the seed corpus of the closed-loop calibration fuzz target with the record's own
// Save: lg_cl_calibration_seeds <corpus folder>  ->  <folder>/CLCalibrationFuzz/<seed>
// A full record in both of its forms (numbers, and enciphered blocks), a reference, and a
// plain record whose standard table is one pair short.
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/GenImage.h"
#include "processing/color/CLCalibration.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

CCLCalibration Record()
{
    CCLCalibration r;
    r.SetUniqueName("seed");
    r.SetUserName("user");
    r.SetTargetName("24 patches");
    r.SetDateTimeNow();
    r.SetGrid(-3, 3, -2, 2, 16);
    std::vector<double> table(size_t(2 * r.GetTableSize()));
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = double(i % 7) - 3.5;
    r.SetLutTableStd(table.data());
    std::vector<uint16_t> curve(256);
    for (size_t i = 0; i < curve.size(); ++i)
        curve[i] = uint16_t(i * 256);
    r.SetCurveR(curve);
    r.SetCurveG(curve);
    r.SetCurveB(curve);
    CGenImage chart(3, 2, 3, 6, CGenImage::kZeroed, nullptr);
    reinterpret_cast<double*>(chart.GetRow(1))[4] = 42.5;
    r.SetRefValues(chart);
    r.SetCCValues(chart);
    return r;
}

bool Save(CCLCalibration& record, const std::filesystem::path& file)
{
    record.SetFileSpec(CFileSpec(file.string().c_str(), CFileSpec::kReadWrite));
    return record.Save() == kVarOK;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "CLCalibrationFuzz";
    std::filesystem::create_directories(folder);
    InitStreamFactory();
    CCLCalibration record = Record();
    bool ok = Save(record, folder / "enciphered.clc");
    CCLCalibration reference = Record();
    reference.SetReferenceOnly(true);
    ok = Save(reference, folder / "reference.clc") && ok;
    gDebugManager->SetValue("notEncryptCLCalib", false, 1);
    ok = Save(record, folder / "plain.clc") && ok;
    // A damaged one: written through a coder whose standard table loses a pair.
    CKeyCoderMac coder;
    record.WriteKeys(coder);
    std::vector<double> table = record.GetLutTableStd();
    table.resize(table.size() - 2);
    coder.SetDoubleArray("LUTTableStd", table.data(), table.size());
    CStreamDirectMemory stream(nullptr, 4096);
    ok = coder.WriteToStream(stream, false) == 0 && ok;
    std::ofstream(folder / "short_table.clc", std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.GetData()), static_cast<std::streamsize>(stream.GetPosition()));
    gDebugManager->RemoveKey("notEncryptCLCalib", false);
    return ok ? 0 : 1;
}
