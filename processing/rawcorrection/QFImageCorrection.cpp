// The streaming correction of a capture: every block is taken in as it arrives, each
// complete line is corrected pixel by pixel, and the stages that need neighbouring lines
// follow at fixed distances behind the newest line. The middle stages (spike clamp,
// noise-spot filter, diffusion) can run on the "Raw Correction" worker while the calling
// thread takes in the next line.
//
// Threads: the caller takes lines in (per-pixel correction and intake) and hands the lines
// it has taken in over to the worker, which runs pass 2 on them and the final pass behind
// it; the lines the worker holds wait while it is busy and go over together once it is
// idle. The caller waits only when too many lines wait, when the image drains, or before
// anything that must not run beside the worker (a restart, a new worker, the end of an
// image); an item may stay with the worker across calls, the caller's later blocks only
// fill lines below the ones the worker touches. Pass 2 alone reads and writes the line
// ring, and while an item is out the worker alone runs the final pass.

#include "processing/rawcorrection/QubrixQFCalibration.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Task.h"
#include "core/foundation/ThreadMessage.h"
#include "processing/rawcorrection/LineCorrection.h"
#include "processing/rawcorrection/LineFilters.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kCroppingSwitches = 0xBE;
// The switches a source split into blocks of its own will take; blocks are copied into one
// buffer for now, so nothing reads it yet.
[[maybe_unused]] constexpr uint64_t kSplitBlockSwitches = 0x1EBE;
constexpr uint64_t kWorkerSwitches = 0xB800;
// Switches under which the intake cannot read its lines from the caller's blocks.
constexpr uint64_t kSplitSourceBlockers = 0x1EBE;
// The noise-spot filter writes ring slot L - 8 while the diffusion reads L - 14 .. L - 12;
// a ring of fewer than fifteen lines would overwrite a line before it is read.
constexpr int32_t kLeastRingLines = 16;
// More lines than the stages' delays add up to never need draining.
constexpr int32_t kDrainLimit = 64;
// At most so many lines wait for the worker; then the caller waits for it. Enough to ride
// out the worker being kept off the processor for a while; the defect ring must hold the
// lines waiting and the item's lines besides the stages' delays.
constexpr int32_t kMostWaitingLines = 256;

// The mean of the running medians of three over every step-th pixel from first to end.
uint16_t DarkLevel(const uint16_t* line, int32_t first, int32_t end, int32_t step)
{
    int64_t sum = 0;
    int32_t count = 0;
    for (int32_t i = first + 2 * step; i < end; i += step) {
        const uint16_t a = line[i - 2 * step], b = line[i - step], c = line[i];
        sum += std::max(std::min(a, b), std::min(std::max(a, b), c));
        ++count;
    }
    return count > 0 ? uint16_t(sum / count) : uint16_t(0);
}

uint16_t RampedBlack(uint16_t start, uint16_t end, int32_t line, int32_t height)
{
    const int64_t b = start, e = end;
    if (e > b)
        return uint16_t(b + (e - b + 1) * line / height);
    if (e < b)
        return uint16_t(b + (e - b - 1) * line / height);
    return start;
}

}  // namespace

namespace RawCorrection {

void sQFLineTracker::See(int32_t line)
{
    if (lowest < 0 || line < lowest)
        lowest = line;
    highest = std::max(highest, line);
}

void sQFLineTracker::Merge(const sQFLineTracker& other)
{
    if (other.lowest >= 0)
        See(other.lowest);
    if (other.highest >= 0)
        See(other.highest);
}

void sQFLineTrackers::Merge(const sQFLineTrackers& other)
{
    intake.Merge(other.intake);
    diffusion.Merge(other.diffusion);
    defects.Merge(other.defects);
}

void CQubrixQFCalibration::SetWorkerTask(void* context, CTask* const* tasks, int32_t count)
{
    // The old worker gives back the lines it holds first.
    if (fWorkItem.pending && !TakeBackWorkItem()) {
        // A worker that does not answer is given up with the lines it holds.
        DebugLog("Error! CQubrixQFCalibration::SetWorkerTask() the Raw Correction worker still holds lines; it is "
                 "given up");
        fWorkItem.pending = false;
    }
    fWorkerContext = context;
    fWorkerCount = count > 0 ? 1 : 0;
    std::fill(std::begin(fWorkers), std::end(fWorkers), nullptr);
    if (count > 0 && tasks != nullptr)
        fWorkers[0] = tasks[0];
}

void CQubrixQFCalibration::LogEvent(int32_t entry)
{
    // Bounded at three entries a line: the drain adds a few beyond the image's lines.
    if (fLineEventLog.empty())
        fLineEventLog.assign(size_t(fHeader.fRawHeight) * 3, 0);
    if (fLineEventCount < fLineEventLog.size())
        fLineEventLog[fLineEventCount++] = entry;
}

int32_t CQubrixQFCalibration::EndImage(const char* why)
{
    DebugLog("Error! CQubrixQFCalibration::CorrectImage() %s; the image is ended", why);
    // The caller may let go of its buffer once the image has ended: the worker gives its
    // lines back first, unless it has just failed to answer.
    if (fWorkItem.pending && !fWorkerSilent)
        TakeBackWorkItem();
    fImageFailed = true;
    fBlock = nullptr;
    return kImageError;
}

bool CQubrixQFCalibration::StartLineRings()
{
    const int32_t W = fHeader.fRawWidth;
    const int32_t ringLines = std::max<int32_t>(int32_t(fLineRingLines), kLeastRingLines);
    if (fRawCorrection.GetLine(0) == nullptr || fRawCorrection.GetLineStride() < W ||
        fRawCorrection.GetLineCount() < ringLines)
        fRawCorrection.AllocateLineBuffer(W, ringLines);
    if (fRawCorrection.GetDefectLine(0) == nullptr || fRawCorrection.GetDefectWordsPerLine() < (W + 31) / 32)
        fRawCorrection.AllocateDefectBits(W, int32_t(fDefectRingLines));
    return fRawCorrection.GetLine(0) != nullptr && fRawCorrection.GetDefectLine(0) != nullptr;
}

void CQubrixQFCalibration::CorrectIncomingLine(const uint16_t* buffer, int32_t n, uint16_t* destination)
{
    const sQFCalibrationHeader& h = fHeader;
    const int32_t W = h.fRawWidth, y = n - fFirstImageLine;
    // Where the corrected line overlaps its source in the buffer (the first lines), the
    // source line is copied first.
    const uint16_t* incoming = buffer + int64_t(n) * fLineWidth;
    if (destination < incoming + fLineWidth && incoming < destination + W) {
        fIncomingLine.assign(incoming, incoming + fLineWidth);
        incoming = fIncomingLine.data();
    }
    const uint16_t* source = incoming + fFirstImageColumn;
    uint32_t* defects = fRawCorrection.GetDefectLine(y);
    std::fill(defects, defects + fRawCorrection.GetDefectWordsPerLine(), 0u);

    uint32_t switches = uint32_t(fActive);
    const size_t pixels = size_t(W) * h.fRawHeight;
    const size_t row = size_t(y) * W;
    const void* dark = nullptr;
    const void* gains = nullptr;
    if (h.fGainOffset == 0) {
        if (fOffsetArray.size() >= pixels)
            dark = fOffsetArray.data() + (fOffsetArray.size() - pixels) + row;
        if (fGainArray.size() >= pixels)
            gains = fGainArray.data() + row;
    } else {
        if (fOffsetCodes.size() >= pixels)
            dark = fOffsetCodes.data() + row;
        if (fGainCodes.size() >= pixels)
            gains = fGainCodes.data() + row;
    }
    // A switch without its data is left out of the line.
    if (dark == nullptr)
        switches &= ~uint32_t(kQFPixelOffsets);
    if (gains == nullptr)
        switches &= ~uint32_t(kQFGainArray);

    if (h.fReadoutChannels < 2) {
        const uint16_t black = DarkLevel(incoming, fFirstDark, fLineWidth, 1);
        const uint16_t* table = fCurveTables[0].empty() ? nullptr : fCurveTables[0].data();
        CorrectCcdLine(y, destination, source, W, black, switches, 2 * fDarkScale, fStartBlack[0],
                       fColumnOffsetLine.data(), defects, dark, gains, table, h);
        return;
    }
    const uint16_t blacks[2] = {DarkLevel(incoming, fFirstDark, fLineWidth, 2),
                                DarkLevel(incoming, fFirstDark + 1, fLineWidth, 2)};
    const uint16_t starts[2] = {RampedBlack(fStartBlack[0], fStartBlack[2], y, h.fRawHeight),
                                RampedBlack(fStartBlack[1], fStartBlack[3], y, h.fRawHeight)};
    const uint16_t* tables[2] = {fCurveTables[0].empty() ? nullptr : fCurveTables[0].data(),
                                 fCurveTables[1].empty() ? nullptr : fCurveTables[1].data()};
    if (tables[0] == nullptr || tables[1] == nullptr)
        switches &= ~uint32_t(kQFResponseCurve);
    CorrectCcdLineDual(y, destination, source, W, blacks, switches, 2 * fDarkScale, starts, fColumnOffsetLine.data(),
                       defects, dark, gains, tables, h);
}

bool CQubrixQFCalibration::Pump(bool wait)
{
    if (fWorkItem.pending) {
        CThreadMessageQueue* replies = fWorkers[0] != nullptr ? fWorkers[0]->GetRoot()->GetReplyQueue() : nullptr;
        CThreadMessage reply;
        const uint64_t t0 = Tick();
        const bool answered = replies != nullptr && (wait ? replies->GetWithTimeout(reply, fWorkerTimeoutMs)
                                                          : replies->Get(reply, false));
        fTimeSums[3] += Tick() - t0;
        if (!answered) {
            if (!wait)
                return true;
            fWorkerSilent = true;
            DebugLog("Error! CQubrixQFCalibration::CorrectImage() the Raw Correction worker did not answer within "
                     "%u ms",
                     fWorkerTimeoutMs);
            // The item stays pending: the worker may still be on it, so nothing is handed
            // over again and the image ends.
            return false;
        }
        fWorkItem.pending = false;
        fWorkerSilent = false;
        fTrackers.Merge(fWorkItem.trackers);
        fWorkItem.trackers = sQFLineTrackers{};
        fLastLine = int32_t(int64_t(reply.GetValue()));
        if (fWorkItem.finalMask != 0)
            fFinishedLine = fWorkItem.finalLine;
    }
    if (fBacklogFirst != kNoBacklog) {
        fWorkItem.calibration = this;
        fWorkItem.buffer = fWorkBuffer;
        fWorkItem.mask = fPass2;
        fWorkItem.base = fDifferenceBase;
        fWorkItem.line = fBacklogFirst;
        fWorkItem.lastLine = fBacklogLast;
        fWorkItem.finalMask = fFinalPass;
        fWorkItem.pending = true;
        fBacklogFirst = kNoBacklog;
        CThreadMessage command(CThreadMessage::kWork);
        command.object = reinterpret_cast<uint64_t>(&fWorkItem);
        fWorkers[0]->PostCommand(command);
    }
    return true;
}

bool CQubrixQFCalibration::HandOver(uint16_t* buffer, int32_t line)
{
    // Lines wait while the worker is busy and go over together once it is idle; the worker
    // only touches lines below the newest one the caller takes in.
    fWorkBuffer = buffer;
    if (fBacklogFirst == kNoBacklog)
        fBacklogFirst = line;
    fBacklogLast = line;
    const int32_t most =
        std::clamp((fRawCorrection.GetDefectLineCount() - kDrainLimit) / 2, int32_t(1), kMostWaitingLines);
    const bool full = fBacklogLast - fBacklogFirst + 1 >= most;
    return Pump(full && fWorkItem.pending);
}

bool CQubrixQFCalibration::TakeBackWorkItem()
{
    const int32_t backlog = fBacklogFirst;
    fBacklogFirst = kNoBacklog;
    const bool answered = Pump(true);
    fBacklogFirst = backlog;
    return answered;
}

bool CQubrixQFCalibration::ReleaseBuffer()
{
    return !fWorkItem.pending || TakeBackWorkItem();
}

bool CQubrixQFCalibration::WaitForWorker()
{
    while (fWorkItem.pending || fBacklogFirst != kNoBacklog) {
        if (!Pump(true))
            return false;
    }
    return true;
}

int32_t CQubrixQFCalibration::CorrectWorkItem(sQFWorkItem& item)
{
    int32_t line = item.line;
    for (int32_t next = item.line; next <= item.lastLine; ++next) {
        line = next;
        CorrectLine(item.buffer, item.mask, item.base, line, &item.trackers);
        if (item.finalMask != 0 && line < fHeader.fRawHeight)
            item.finalLine = FinalPass(item.buffer, line, item.trackers);
    }
    return line;
}

int32_t CQubrixQFCalibration::FinalPass(uint16_t* buffer, int32_t finished, sQFLineTrackers& trackers)
{
    const int32_t H = fHeader.fRawHeight;
    if (fFinalPassLine == -100 && finished >= 0)
        fFinalPassLine = 0;
    if (fFinalPassLine >= 0) {
        // Only lines that pass 2 has finished: the worker touches none of them any more.
        // Once pass 2 has drained, the final pass drains after it.
        while ((fFinalPassLine <= finished || finished >= H) && fFinalResult < H &&
               fFinalPassLine < H + kDrainLimit) {
            int32_t line = fFinalPassLine;
            CorrectLine(buffer, fFinalPass, fDifferenceBase, line, &trackers);
            fFinalResult = line;
            ++fFinalPassLine;
        }
    }
    return fFinalResult;
}

int32_t CQubrixQFCalibration::CorrectImage(const uint16_t* source, uint64_t count, int32_t lineWidth,
                                           int32_t firstDark, bool restart, uint16_t* buffer, uint64_t capacity,
                                           bool allowSplitSource)
{
    const sQFCalibrationHeader& h = fHeader;
    const int32_t W = h.fRawWidth, H = h.fRawHeight;
    if (!restart) {
        if (fImageFailed || fLineWidth == 0)
            return kImageError;
        if (fFillPosition < 0)
            return -fFillPosition;
    }
    const uint64_t callStart = Tick();
    fMarkBlackValues = IsDebugKeySet("markBlackValues");
    fBlackValuesEnabled = !IsDebugKeySet("noBlackValues");
    fTrackers = sQFLineTrackers{};

    if (restart) {
        // An image left unfinished may still have lines with the worker.
        if (fWorkItem.pending && !TakeBackWorkItem())
            return EndImage("the worker did not answer");
        fImageFailed = false;
        fLineWidth = 0;
        if (!fValid || W <= 0 || H <= 0)
            return EndImage("no calibrated geometry");
        if (buffer == nullptr || capacity < uint64_t(W) * uint64_t(H))
            return EndImage("the buffer does not hold the raw image");
        const uint64_t o = GetActiveCorrections();
        const bool cropping = (o & kCroppingSwitches) != 0;
        if (!cropping)
            lineWidth = W;
        else if (h.fSensorType == 15 && (o & kQFGainArray) && lineWidth == 0)
            lineWidth = 8448;
        if (lineWidth == 0)
            lineWidth = W;
        fFirstImageLine = cropping ? int32_t(h.fImageTop) - int32_t(h.fReadoutTop) : 0;
        fFirstImageColumn = cropping ? 2 * (int32_t(h.fImageLeft) - int32_t(h.fReadoutLeft)) : 0;
        if (lineWidth < 0 || fFirstImageLine < 0 || fFirstImageColumn < 0 ||
            int64_t(fFirstImageColumn) + W > lineWidth || (cropping && (firstDark < 0 || firstDark > lineWidth))) {
            DebugLog("Error! CQubrixQFCalibration::CorrectImage() line width %d, first dark column %d, image at "
                     "line %d column %d of %d x %d",
                     lineWidth, firstDark, fFirstImageLine, fFirstImageColumn, W, H);
            return EndImage("the line geometry does not fit the calibration");
        }
        fActive = o;
        // Without the corrections that crop or filter across lines at intake, the intake
        // reads each line from the caller's block: only the part of a line that a block
        // leaves unfinished is copied into the buffer.
        fSplitSource = allowSplitSource && (o & kSplitSourceBlockers) == 0 &&
                       (o & (uint64_t(kQFDiffusion) | uint64_t(kQFPassIntake))) != 0;
        fLineWidth = lineWidth;
        fFirstDark = firstDark;
        fCapacity = capacity;

        const uint64_t all = o | kQFPassIntake | kQFPassDefects | kQFPassColumnFixes;
        const bool worker = fWorkerContext != nullptr && fWorkers[0] != nullptr && fImageCopy.empty();
        const uint64_t blackValues = fBlackValues.empty() ? uint64_t(0) : uint64_t(kQFPixelOffsets);
        if (!worker) {
            fPass1 = all | blackValues;
            fPass2 = 0;
            fFinalPass = 0;
        } else {
            fPass1 = kQFPassIntake | blackValues;
            fPass2 = o & GetRawCorrectionWord() & kWorkerSwitches;
            // The black values belong to the intake alone.
            fFinalPass = all & ~(fPass2 | kQFPassIntake | kQFPixelOffsets);
        }

        StartDiffusionExcess();

        fLineCounter = 0;
        fFillPosition = 0;
        fFinalPassLine = -100;
        fLastLine = -100;
        fFinalResult = -100;
        fFinishedLine = -100;
        fWorkItem.finalLine = -100;
        fBacklogFirst = kNoBacklog;
        fCopyFill = 0;
        fCentreLevels[0] = 0;
        fLineEventCount = 0;
        fBlackCursor = 0;
        fBlackCursorLine = 0;
        fRawCorrection.ReadColumnCorrectionSwitch();
        const int32_t consumed = fRawCorrection.StartImage(source, h, !cropping, (o & kQFOverscanStart) != 0);
        const uint64_t drop = std::min<uint64_t>(uint64_t(std::max(consumed, 0)), count);
        source += drop;
        count -= drop;
    }
    if (count > 0 && source == nullptr)
        return EndImage("a block without pixels");
    LogEvent(fLineCounter);

    if (!fImageCopy.empty() && fCopyFill < W * H) {
        const uint64_t n = std::min<uint64_t>(count, uint64_t(W) * H - uint64_t(fCopyFill));
        std::copy(source, source + n, fImageCopy.begin() + fCopyFill);
        fCopyFill += int32_t(n);
    }
    if (count > fCapacity || uint64_t(fFillPosition) > fCapacity - count) {
        DebugLog("Error! CQubrixQFCalibration::CorrectImage() %llu pixels at %d pass the buffer of %llu",
                 static_cast<unsigned long long>(count), fFillPosition, static_cast<unsigned long long>(fCapacity));
        return EndImage("a block beyond the buffer");
    }
    const int32_t blockStart = fFillPosition;
    if (fSplitSource)
        fBlock = source;
    else
        std::copy(source, source + count, buffer + fFillPosition);
    fBlockStart = blockStart;
    fFillPosition += int32_t(count);

    const int32_t C = fFirstImageLine;
    const int32_t K = fFillPosition / fLineWidth;
    const bool allIn = K - C >= H;
    const bool cropping = (fActive & kCroppingSwitches) != 0;
    int32_t r = fLastLine;
    while (fLineCounter < K || (allIn && r < H && fLineCounter - C < H + kDrainLimit)) {
        const int32_t n = fLineCounter;
        if (n == C) {
            StartLineRings();
            if (cropping) {
                if (IsSensorType12Or14Or16(h.fSensorType) && fCcdCalibration != nullptr) {
                    fRawCorrection.SetNoiseFromCalibration(*fCcdCalibration);
                } else {
                    fColumnOffsetLine = fColumnOffsets;
                    fColumnOffsetLine.resize(size_t(W), 0);
                    const size_t darkSamples = size_t(W) * h.fDarkLineCount;
                    const uint16_t* darkMap = (fCorrections & kQFSecondBlack) && fOffsetArray.size() >= darkSamples
                                                  ? reinterpret_cast<const uint16_t*>(fOffsetArray.data())
                                                  : nullptr;
                    const uint16_t* tables[2] = {fCurveTables[0].empty() ? nullptr : fCurveTables[0].data(),
                                                 fCurveTables[1].empty() ? nullptr : fCurveTables[1].data()};
                    fRawCorrection.MeasureBlackLines(buffer, fDarkScale, reinterpret_cast<int16_t*>(fStartBlack),
                                                     fColumnOffsetLine.data(), darkMap, tables, h, fFirstDark,
                                                     fLineWidth);
                }
            }
        }
        const uint64_t t1 = Tick();
        if (cropping && n >= C && n < C + H && h.fSensorType != 15)
            CorrectIncomingLine(buffer, n, buffer + int64_t(n - C) * W);
        const uint64_t t2 = Tick();
        fTimeSums[1] += t2 - t1;

        r = n - C;
        LogEvent(r | int32_t(fPass1 & 0x7F000000));
        CorrectLine(buffer, fPass1, fDifferenceBase, r, &fTrackers);
        if (fPass2 != 0) {
            if (!HandOver(buffer, r))
                return EndImage("the worker did not answer");
            r = fLastLine;
        } else {
            fLastLine = r;
        }
        fTimeSums[2] += Tick() - t2;
        if (!fImageCopy.empty() && r > int32_t(0.8 * H) && fCentreLevels[0] == 0) {
            MeasureCentreLevels(buffer, W);
            if (!fFullRawCorrection) {
                // A stored gain of 0 stands for 1.0.
                const int32_t shift = h.fPrecisionShift & 15;
                const int64_t gain = h.fSensitivityGain != 0 ? h.fSensitivityGain : int64_t(1) << shift;
                for (uint16_t& level : fCentreLevels)
                    level = uint16_t(std::min<int64_t>((int64_t(level) * gain) >> shift, 65535));
            }
        }
        fLineCounter += 1;
        // Draining with a worker needs its answer before the next line can tell the end.
        if (allIn && fPass2 != 0 && fLineCounter >= K) {
            if (!WaitForWorker())
                return EndImage("the worker did not answer");
            r = fLastLine;
        }
    }
    if (fSplitSource) {
        // The unfinished line waits in the buffer for the rest of it; the block is the
        // caller's again.
        const int64_t tail = std::max<int64_t>(blockStart, int64_t(K) * fLineWidth);
        if (!allIn && tail < fFillPosition)
            std::copy(source + (tail - blockStart), source + count, buffer + tail);
        fBlock = nullptr;
    }
    // Before the image is in, the worker keeps what it holds and takes the waiting lines
    // if it is idle; the next call goes on from there.
    if (fPass2 != 0 && !allIn)
        Pump(false);
    else if (!WaitForWorker())
        return EndImage("the worker did not answer");
    r = fLastLine;

    if (fWorkItem.pending)
        r = fFinishedLine;
    else if (fFinalPass != 0)
        r = FinalPass(buffer, r, fTrackers);
    if (allIn && r >= H)
        fFillPosition = -r;
    fTimeSums[0] += Tick() - callStart;
    return r;
}

const uint16_t* CQubrixQFCalibration::IncomingLine(uint16_t* buffer, int32_t L)
{
    const int32_t W = fHeader.fRawWidth;
    uint16_t* line = buffer + int64_t(L) * W;
    if (!fSplitSource || fBlock == nullptr)
        return line;
    // Without cropping incoming and image lines are the same lines of fRawWidth pixels.
    const int64_t start = int64_t(L) * W;
    if (start >= fBlockStart)
        return fBlock + (start - fBlockStart);
    // The line began in an earlier block: its head waits in the buffer.
    std::copy(fBlock, fBlock + (start + W - fBlockStart), buffer + fBlockStart);
    return line;
}

void CQubrixQFCalibration::IntakeLine(const uint16_t* source, uint16_t* buffer, int32_t base, int32_t L)
{
    const sQFCalibrationHeader& h = fHeader;
    const int32_t W = h.fRawWidth;
    uint16_t* line = buffer + int64_t(L) * W;
    uint32_t* defects = fRawCorrection.GetDefectLine(L);
    const int32_t gains[2] = {h.fChannelGains[L & 1], h.fChannelGains[(L & 1) + 1]};
    if (base != 0) {
        ApplySignedLineGain(line, reinterpret_cast<const int16_t*>(source), base, defects, W, 0, gains);
    } else if (h.fVersion >= 40 && fDiffusionBlackOffset != 0 && IsCmosSensor(h.fSensorType)) {
        ApplyLineGainMarked(line, source, defects, W, 0, uint16_t(fDiffusionBlackOffset), gains);
    } else {
        CopyLineMarkSaturated(line, source, defects, W, 0);
    }
}

void CQubrixQFCalibration::StartDiffusionExcess()
{
    const sQFCalibrationHeader& h = fHeader;
    std::copy(std::begin(h.fExcessCoefficients), std::end(h.fExcessCoefficients), fDiffusionExcess);
    const double unity = double(1u << (h.fPrecisionShift & 15));
    double displacement = 0;
    if (gDebugManager != nullptr && gDebugManager->LookupValue("displacement", displacement))
        fDiffusionExcess[0] = int16_t(int32_t(unity * displacement));
    else if (fDiffusionExcess[0] == 0 && IsSensorType7Or8Or12To19(h.fSensorType))
        fDiffusionExcess[0] = int16_t(int32_t(unity * 0.15));
}

bool CQubrixQFCalibration::IsUpperPart(int32_t line) const
{
    const sQFCalibrationHeader& h = fHeader;
    if (h.fVersion < 30 || h.fSplitRow == 0)
        return true;
    return line < int32_t(h.fSplitRow) + int32_t(h.fReadoutTop) - int32_t(h.fImageTop);
}

void CQubrixQFCalibration::FillBadColumns(uint16_t* line, const uint16_t* above, const uint16_t* below, int32_t y)
{
    const bool upper = IsUpperPart(y);
    const std::vector<sQFBadColumn>& list = upper ? fBadColumns.first : fBadColumns.second;
    if (!list.empty())
        FillBadColumnPixels(line, above, below, list.data(), int32_t(list.size()), fRawCorrection.GetSpotThreshold(),
                            fHeader.fRawWidth, y, upper);
}

void CQubrixQFCalibration::ColumnFixes(uint16_t* buffer, int32_t M)
{
    const sQFCalibrationHeader& h = fHeader;
    const int32_t W = h.fRawWidth, H = h.fRawHeight;
    const bool upper = IsUpperPart(M);
    const std::vector<sQFBadColumn>& list = upper ? fBadColumns.first : fBadColumns.second;
    uint16_t* line = buffer + int64_t(M) * W;
    for (size_t i = list.size(); i-- > 0;) {
        const sQFBadColumn& record = list[i];
        if (upper ? M < record.firstLine : M > record.firstLine)
            continue;
        const int32_t x = record.column;
        if (record.kind == 9) {
            // The offset needs this line and the eleven below it.
            if (M + 11 < H && x >= 2 && x <= W - 3)
                fRawCorrection.CorrectColumnOffset(x, M, line, W, record, upper);
        } else if (record.kind != 4 && record.kind != 6 && x > 5 && x < W - 5) {
            // An odd line is left to the pair of the even line above it.
            fRawCorrection.CorrectColumns(M, line, W, x, H);
            if (fFullRawCorrection && x > 11 && x < W - 12 && M >= 10 && M + 10 < H)
                FixColumnPixelLevel(line + x, W, 10);
        }
    }
}

void CQubrixQFCalibration::CorrectLine(uint16_t* buffer, uint64_t mask, int32_t base, int32_t& line,
                                       sQFLineTrackers* trackers)
{
    sQFLineTrackers& seen = trackers != nullptr ? *trackers : fTrackers;
    const sQFCalibrationHeader& h = fHeader;
    const int32_t W = h.fRawWidth, H = h.fRawHeight;
    const bool cmos = IsCmosSensor(h.fSensorType);
    const bool diffusionOn = (fActive & kQFDiffusion) != 0;
    CRawCorrection& rc = fRawCorrection;
    const bool ring = rc.GetLine(0) != nullptr;
    auto row = [&](int32_t y) { return buffer + int64_t(y) * W; };
    auto copy = [&](uint16_t* to, const uint16_t* from) { std::memcpy(to, from, size_t(W) * sizeof(uint16_t)); };
    int32_t L = line;

    const int16_t* blackValues = nullptr;
    size_t blackCount = 0;
    if ((mask & kQFPixelOffsets) && L >= 0 && L < H && fBlackValuesEnabled && !fBlackValues.empty())
        blackCount = TakeBlackValues(L, &blackValues);
    const bool intake = (mask & kQFPassIntake) && L >= 0 && L < H && ring;
    // A line still in the caller's block comes into the buffer as it is (the block is the
    // calling thread's: the worker's passes never look at it).
    if ((mask & kQFPassIntake) && !intake && fSplitSource && fBlock != nullptr && L >= 0 && L < H) {
        const uint16_t* incoming = IncomingLine(buffer, L);
        if (incoming != row(L))
            copy(row(L), incoming);
    }
    if (blackCount > 0 && !intake) {
        uint16_t* pixels = row(L);
        for (size_t i = 0; i < blackCount; ++i) {
            const int32_t x = blackValues[2 * i], level = blackValues[2 * i + 1];
            if (x < 0 || x >= W || pixels[x] == 65535)
                continue;
            pixels[x] = fMarkBlackValues ? uint16_t(65534) : uint16_t(std::clamp(int32_t(pixels[x]) - level, 0, 65534));
        }
    }
    if (intake) {
        // The black values are taken from the samples as they arrived.
        uint16_t* pixels = row(L);
        const uint16_t* incoming = IncomingLine(buffer, L);
        fBlackSources.resize(blackCount);
        for (size_t i = 0; i < blackCount; ++i) {
            const int32_t x = blackValues[2 * i];
            fBlackSources[i] = x >= 0 && x < W ? incoming[x] : uint16_t(0);
        }
        IntakeLine(incoming, buffer, base, L);
        uint32_t* defects = rc.GetDefectLine(L);
        for (size_t i = 0; i < blackCount; ++i) {
            const int32_t x = blackValues[2 * i], level = blackValues[2 * i + 1];
            if (x < 0 || x >= W)
                continue;
            if (fMarkBlackValues) {
                // Marked so that the defect pass keeps the mark.
                pixels[x] = 65535;
                defects[x >> 5] |= 0x80000000u >> (x & 31);
            } else {
                pixels[x] = uint16_t(std::clamp(int32_t(fBlackSources[i]) - level, 0, 65535));
            }
        }
        seen.intake.See(L);
    }
    if (mask & kQFSpikeClamp) {
        if (L >= 4 && L < H && !cmos)
            ClampLineSpikes(row(L - 2), row(L - 2), W, rc.GetDefectLine(L - 2), W);
        L -= 4;
    }
    if (mask & kQFNoiseSpots) {
        const int32_t E = L - 4;
        if (ring && L >= 8 && L < H && !cmos)
            FilterNoiseSpots(rc.GetLine(E), row(E), W, W, rc.GetNoiseLevel());
        else if (ring && E >= 0 && E < H)
            copy(rc.GetLine(E), row(E));
        L -= 8;
    } else if (ring && L >= 0 && L < H && diffusionOn && (mask & kQFDiffusion)) {
        copy(rc.GetLine(L), row(L));
    }
    if (mask & kQFDiffusion) {
        if (ring && L > 0 && L <= H) {
            const bool table = !fDiffusionTable.values.empty();
            if (L - 2 >= 0 && L < H && !fNoDiffusionFilter && table) {
                CorrectDiffusion(buffer, rc.GetLine(L - 2), rc.GetLine(L - 1), rc.GetLine(L), rc, L - 1,
                                 (mask & kQFGainGrid) != 0 && fHasGrid);
            } else {
                copy(row(L - 1), rc.GetLine(L - 1));
            }
            seen.diffusion.See(L - 1);
        }
        L -= 1;
    } else if (mask & kQFNoiseSpots) {
        if (ring && L > 0 && L <= H)
            copy(row(L - 1), rc.GetLine(L - 1));
        L -= 1;
    }
    if (mask & kQFBadColumns) {
        const int32_t M = L - 2;
        if (L >= 4 && L < H)
            FillBadColumns(row(M), row(M - 2), row(M + 2), M);
        L -= 2;
    }
    if (mask & kQFPassColumnFixes) {
        if (!fBadColumns.first.empty()) {
            const int32_t M = L - 12;
            if (M > 11 && L < H)
                ColumnFixes(buffer, M);
            L -= 12;
        }
    }
    // The scale belongs to the pass that ends a line.
    if ((mask & kQFPassDefects) && fFullRawCorrection && L >= 0 && L < H && h.fSensitivityGain != 0)
        ScaleLine(row(L), W, double(h.fSensitivityGain) / double(1u << (h.fPrecisionShift & 31)));
    if ((mask & kQFPassDefects) && L >= 0 && L < H && rc.GetDefectLine(0) != nullptr) {
        ApplyDefectBits(row(L), rc.GetDefectLine(L), W);
        seen.defects.See(L);
    }
    line = L;
}

void CQubrixQFCalibration::MeasureCentreLevels(const uint16_t* buffer, int32_t stride)
{
    const int32_t W = fHeader.fRawWidth, H = fHeader.fRawHeight;
    if (buffer == nullptr || W < 100 || H < 100 || stride < W)
        return;
    int64_t sums[4] = {0, 0, 0, 0};
    int64_t counts[4] = {0, 0, 0, 0};
    const int32_t top = H / 2 - 50, left = W / 2 - 50;
    for (int32_t y = top; y < top + 100; ++y) {
        const uint16_t* p = buffer + int64_t(y) * stride;
        for (int32_t x = left; x < left + 100; ++x) {
            const uint16_t a = p[x - 2], b = p[x], c = p[x + 2];
            const uint16_t median = std::max(std::min(a, b), std::min(std::max(a, b), c));
            const int k = 2 * (y & 1) + (x & 1);
            sums[k] += median;
            ++counts[k];
        }
    }
    for (int k = 0; k < 4; ++k)
        fCentreLevels[k] = uint16_t(counts[k] > 0 ? sums[k] / counts[k] : 0);
}

}  // namespace RawCorrection
