#include "camera/control/CalibrationEngine.h"

#include "camera/control/CameraServices.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Geometry.h"
#include "core/foundation/Stream.h"
#include "processing/rawcorrection/CmosDarkModel.h"
#include "processing/rawcorrection/CorrectionStream.h"
#include "processing/rawcorrection/LineCorrection.h"
#include "processing/rawcorrection/LineFilters.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"

#include <algorithm>
#include <memory>
#include <span>

namespace CameraControl {

namespace {

// Disable mask of a calibration the camera applies itself: the header and the small
// sections only, without the pixel data (dark lines, offsets, column offsets, gains).
constexpr uint64_t kCameraCorrectedDisable = 0xF0;

using Engine = RawCorrection::CQubrixQFCalibration;

// The engine behind the camera data's view of it. The camera data reads the header record
// at its stored byte offsets; the engine's record has that layout in the host's order.
// Every line operation checks the geometry it is given against the calibration's and
// leaves the line as the base does when they differ.
class CEngineCalibration : public CQubrixQFCalibration {
public:
    explicit CEngineCalibration(std::unique_ptr<Engine> engine, bool pixelData)
        : engine_(std::move(engine)), stream_(*engine_, "CEngineCalibration", true), pixelData_(pixelData)
    {
    }

    const uint8_t* GetHeaderConst() const override
    {
        return reinterpret_cast<const uint8_t*>(engine_->GetHeader());
    }

    // Bit 0: the header is usable; bit 1: it describes an image; bit 2: the pixel data that
    // a correction run here needs were loaded.
    uint32_t GetReadinessFlags() const override
    {
        const sQFCalibrationHeader* h = engine_->GetHeader();
        if (h == nullptr)
            return 0;
        uint32_t flags = 1;
        if (h->fRawWidth > 0 && h->fRawHeight > 0)
            flags |= 2;
        if (pixelData_ && (!engine_->GetOffsetArray().empty() || !engine_->GetGainArray().empty() ||
                           !engine_->GetOffsetCodes().empty() || !engine_->GetGainCodes().empty()))
            flags |= 4;
        return flags;
    }

    // The engine keeps the bad-column list split at the header's split row.
    bool GetDefectTables(std::vector<sDefectEntry>& first, std::vector<sDefectEntry>& second) const override
    {
        if (engine_->GetHeader() == nullptr)
            return false;
        const sQFBadColumns& columns = engine_->GetBadColumns();
        auto copy = [](const std::vector<sQFBadColumn>& from, std::vector<sDefectEntry>& to) {
            to.clear();
            for (const sQFBadColumn& c : from)
                to.push_back({c.column, c.value, c.firstLine});
        };
        copy(columns.first, first);
        copy(columns.second, second);
        return true;
    }

    bool GetBlemishList(std::vector<int16_t>& list) const override
    {
        list.clear();
        if (engine_->GetHeader() == nullptr)
            return false;
        const std::vector<uint16_t>& data = engine_->GetBlemishData();
        list.reserve(data.size());
        for (uint16_t value : data)
            list.push_back(int16_t(value));
        return true;
    }

    double GetSensitivityGain() const override { return engine_->GetSensitivityGain(); }

    bool GetAnalogBalance(double balance[3]) const override
    {
        CVector3 multipliers;
        engine_->GetColorMultipliers(multipliers);
        if (multipliers.x == 1 && multipliers.y == 1 && multipliers.z == 1)
            return false;
        balance[0] = multipliers.x;
        balance[1] = multipliers.y;
        balance[2] = multipliers.z;
        return true;
    }

    uint64_t GetCorrectionWord() const override { return engine_->GetActiveCorrections(); }

    // The engine's black-value list of a multi-shot black frame.
    void ClearMultiShotBlack() override { engine_->ClearBlackValues(); }

    void ConfigureCorrection(uint64_t flags) override
    {
        if (!engine_->ConfigureCorrection(flags))
            DebugLog("Warning! CEngineCalibration::ConfigureCorrection(0x%llx) refused; the switches stay 0x%llx",
                     (unsigned long long)flags, (unsigned long long)engine_->GetCorrections());
    }

    void DropCorrections(uint64_t bits) override { engine_->DisableCorrections(bits); }

    // The CMOS dark correction of the whole image: the model of the back's ".CCD" file (its
    // serial number in the header), measured on the image's masked border, then every line
    // with a pedestal of 256 and the blemishes two lines behind.
    bool RunDarkPass(uint16_t* pixels, int32_t width, int32_t height, double seconds, double gain) override
    {
        const sQFCalibrationHeader* h = engine_->GetHeader();
        if (h == nullptr || pixels == nullptr || width <= 0 || height <= 0)
            return false;
        sCmosDarkModel model;
        if (!LoadCmosDarkModel(model, *h, false, gain, 0.1 * seconds * gain, seconds))
            return false;
        // The model's tables describe its own size: the image must hold it.
        if (model.fWidth > width || model.fHeight > height) {
            DebugLog("Error! CEngineCalibration::RunDarkPass() a dark model of %d x %d for an image of %d x %d",
                     model.fWidth, model.fHeight, width, height);
            return false;
        }
        CMosDark(std::span<const uint16_t>(pixels, size_t(width) * size_t(height)), width, model);
        for (int32_t y = 0; y < model.fHeight; ++y) {
            uint16_t* line = pixels + int64_t(y) * width;
            CorrectCmosDarkLine(line, line, model.fWidth, 256, model, y);
            if (y >= 4)
                CorrectBlemishLine(pixels + int64_t(y - 2) * width, width, model, y - 2);
        }
        return true;
    }

    void SetTopBlackSize(CXPoint size) override
    {
        CQubrixQFCalibration::SetTopBlackSize(size);
        stream_.SetTopBlackSize(size);
    }

    // The top-black block opens the image when its size is set: it waits for the image's
    // first chunk. An image without one is corrected in the destination itself.
    int32_t CorrectImage(const uint16_t* pixels, uint64_t count, bool first, uint16_t* destination,
                         uint64_t destinationCount) override
    {
        if (first) {
            stream_.EndImage();
            const CXPoint black = GetTopBlackSize();
            if (black.x > 0 && black.y > 0)
                return stream_.HoldBlackRows(pixels, count) ? 0 : -2;
        }
        const int32_t lines = stream_.Correct(pixels, count, destination, destinationCount, false);
        return lines == Engine::kImageError ? -2 : lines;
    }

    void SetWorkerTask(void* context, CTask* const* servers, int32_t count) override
    {
        if (count > 0 && servers != nullptr && servers[0] != nullptr)
            engine_->SetWorkerTask(context, servers, count);
        else
            engine_->SetWorkerTask(nullptr, nullptr, 0);
    }

    void CalculateNoiseLevels(const uint16_t* pixels, int32_t width, const int32_t areaA[4], const int32_t areaB[4],
                              int32_t step) override
    {
        if (pixels == nullptr || width <= 0)
            return;
        // The outer area holds the inner one; the margins between them are measured.
        engine_->GetRawCorrection().CalculateNoiseLevels(pixels, width, CXRect(areaA[0], areaA[1], areaA[2], areaA[3]),
                                                         CXRect(areaB[0], areaB[1], areaB[2], areaB[3]), step);
    }

    int32_t GetNoiseLevels(double levels[4]) const override
    {
        const CRawCorrection& state = engine_->GetRawCorrection();
        if (state.GetNoiseLevelCount() == 0)
            return CQubrixQFCalibration::GetNoiseLevels(levels);
        return std::min(4, state.GetNoiseLevels(levels));
    }

    void SetNoise(int32_t value, double level) override
    {
        CQubrixQFCalibration::SetNoise(value, level);
        engine_->GetRawCorrection().SetNoiseLevel(level);
    }

    uint64_t StartOfImage(const uint16_t* pixels, uint64_t count, bool option) override
    {
        const sQFCalibrationHeader* h = engine_->GetHeader();
        CRawCorrection& state = engine_->GetRawCorrection();
        const uint64_t block = uint64_t(state.GetBlackBlockWidth()) * uint64_t(state.GetBlackBlockHeight());
        if (h == nullptr)
            return 0;
        // A new image: its diffusion weights start from the header.
        engine_->StartDiffusionExcess();
        if (pixels == nullptr || block > count)
            return 0;
        return uint64_t(std::max(0, state.StartImage(pixels, *h, true, option)));
    }

    void CmosBlackSubtract(const uint16_t* source, uint16_t* destination, int32_t width, uint16_t parityA,
                           uint16_t parityB, int32_t inputBlack, uint32_t* mask) override
    {
        // The engine's CMOS intake: the parity gains (Q14) around the input black level.
        const int32_t gains[2] = {parityA, parityB};
        const uint16_t black = uint16_t(std::clamp(inputBlack, 0, 65535));
        if (mask != nullptr)
            ApplyLineGainMarked(destination, source, mask, width, 0, black, gains);
        else
            ApplyLineGain(destination, source, width, 0, black, gains);
    }

    void ReOffsetLine(const uint16_t* source, uint16_t* destination, int32_t width, int32_t outputBlack,
                      uint16_t gainA, uint16_t gainB, uint32_t* mask) override
    {
        // Black-free signed samples to the output black level with the parity gains (Q13).
        const int32_t gains[2] = {gainA, gainB};
        ApplySignedLineGain(destination, reinterpret_cast<const int16_t*>(source), outputBlack, mask, width, 0, gains);
    }

    void SpikeFilter(const uint16_t* above, uint16_t* line, const uint16_t* below, int32_t width) override
    {
        ClampSpikes(line, line, above, below, nullptr, width);
    }

    void NineLineFilter(const uint16_t* const lines[9], uint16_t* destination, int32_t width, int32_t noise) override
    {
        FilterNoiseSpotsLines(destination, lines, width, uint16_t(std::clamp(noise, 0, 65535)));
    }

    void DiffusionFilter(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint16_t* destination,
                         int32_t width, int64_t line, bool option) override
    {
        const sQFCalibrationHeader* h = engine_->GetHeader();
        // The engine writes line y of the image it is given: destination is that line.
        if (h == nullptr || width != h->fRawWidth || line < 0 || line >= h->fRawHeight ||
            engine_->GetDiffusionTable().values.empty()) {
            CQubrixQFCalibration::DiffusionFilter(a, b, c, destination, width, line, option);
            return;
        }
        engine_->CorrectDiffusion(destination - line * width, a, b, c, engine_->GetRawCorrection(), int32_t(line),
                                  option && engine_->GetGainGrid() != nullptr);
    }

    void CorrectColumns(uint16_t* line, const uint16_t* above, const uint16_t* below, int32_t width,
                        int64_t lineIndex) override
    {
        const sQFCalibrationHeader* h = engine_->GetHeader();
        if (h == nullptr || width != h->fRawWidth || lineIndex < 0 || lineIndex >= h->fRawHeight)
            return;
        engine_->FillBadColumns(line, above, below, int32_t(lineIndex));
    }

    void RepairDefects(uint16_t* image, int32_t width, int64_t lineIndex) override
    {
        const sQFCalibrationHeader* h = engine_->GetHeader();
        if (h == nullptr || image == nullptr || width != h->fRawWidth || lineIndex < 0 || lineIndex >= h->fRawHeight)
            return;
        engine_->ColumnFixes(image, int32_t(lineIndex));
    }

private:
    std::unique_ptr<Engine> engine_;
    RawCorrection::CCorrectionStream stream_;
    bool pixelData_;
};

}  // namespace

void RegisterCalibrationEngine()
{
    SetCalibrationBuilder([](CStream& stream, bool correctedInCamera) -> std::unique_ptr<CQubrixQFCalibration> {
        const uint64_t size = stream.GetSize(), position = stream.GetPosition();
        const uint64_t available = position <= size ? size - position : 0;
        auto engine = std::make_unique<Engine>(stream, available, correctedInCamera ? kCameraCorrectedDisable : 0,
                                               nullptr, 0);
        return std::make_unique<CEngineCalibration>(std::move(engine), !correctedInCamera);
    });
}

}  // namespace CameraControl
