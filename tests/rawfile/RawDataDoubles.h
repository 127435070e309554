/*
 * Puts test doubles in place of the calibration, capture correction and preview decimator services
 * for one scope: a service object registers its makers when built and clears them when destroyed.
 * The doubles do arithmetic simple enough to predict (add one, double, take the mean) and record
 * what they were handed in fields of the service object, so that object must outlive whatever its
 * makers returned. The last type writes a capture to a temporary folder and opens it again, so
 * that a test reads a real file whose samples it knows.
 */
#pragma once
// Stand-ins for the services of later subsystems that the raw reads and previews call, each
// registered for one test and removed again, and written captures to read.

#include "core/foundation/DebugManager.h"
#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawfile/RawTiffHeader.h"
#include "rawfile/CaptureFixture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace RawDataTest {

/// Sets a debug key for the scope.
struct sDebugKey {
    // The name is kept for the destructor, which removes the key by it. No earlier value is saved,
    // so a key that was already set is not put back when the scope ends.
    sDebugKey(const char* name, double value) : name_(name) { gDebugManager->SetValue(name, false, value); }
    ~sDebugKey() { gDebugManager->RemoveKey(name_, false); }
    std::string name_;
};

/// What the calibration stand-in saw.
struct sCalibrationLog {
    uint32_t byteCount = 0;
    std::vector<uint8_t> sourceHead;  // the first bytes of its source
    uint64_t flags = 0;
    int32_t blackLevel = 0;
    CXPoint topBlackSize;
    std::vector<uint8_t> imprint;
    uint64_t blackSamples = 0;
    int stored = 0;
};

/// Adds 1 to every image sample; counts the black samples it is shown.
class CAddOneCalibration : public CQubrixQFCalibration {
public:
    // The log is held by reference, so its owner has to live longer than the calibration.
    explicit CAddOneCalibration(sCalibrationLog& log) : log_(log) {}
    void SetTopBlackSize(CXPoint size) override { log_.topBlackSize = size; }
    void SetColorGains(const uint8_t imprint[64]) override { log_.imprint.assign(imprint, imprint + 64); }
    bool CorrectImage(const uint16_t* source, uint64_t count, bool blackData, uint16_t* destination,
                      uint64_t destinationCount, int32_t mode) override
    {
        // Black and image calls alike have to come with mode 7.
        EXPECT_EQ(mode, 7);
        // Black samples are counted across calls and the call returns before the destination is
        // looked at, so none is needed for them.
        if (blackData) {
            log_.blackSamples += count;
            return true;
        }
        // Refused before the first write, so a destination that is too small stays as it was.
        if (count > destinationCount)
            return false;
        // A sample is read before its own slot is written, so source and destination may be the
        // same buffer. The cast wraps 65535 to 0.
        for (uint64_t i = 0; i < count; ++i)
            destination[i] = uint16_t(source[i] + 1);
        return true;
    }

private:
    sCalibrationLog& log_;
};

/// Registers the calibration stand-in and the calibration-file store for the scope.
struct sCalibrationService {
    sCalibrationService()
    {
        // The registered function holds this object's address, so the object must stay in place
        // until its destructor clears the maker.
        SetQFCalibrationMaker([this](CStream& source, uint32_t byteCount, uint64_t flags, int32_t blackLevel) {
            log.byteCount = byteCount;
            log.flags = flags;
            log.blackLevel = blackLevel;
            // Keeps at most 16 bytes: a record of 48 leaves 16, one of 10 leaves 10.
            log.sourceHead.resize(std::min<uint32_t>(byteCount, 16));
            source.ReadBytes(log.sourceHead.data(), log.sourceHead.size());
            return std::make_unique<CAddOneCalibration>(log);
        });
        SetCcdCalibrationStore([this](CStream&) {
            ++log.stored;
            return true;
        });
    }
    ~sCalibrationService()
    {
        SetQFCalibrationMaker(nullptr);
        SetCcdCalibrationStore(nullptr);
    }
    sCalibrationLog log;
};

/// Capture data whose correction doubles every image sample.
class CDoublingCameraData : public CCameraData {
public:
    CDoublingCameraData(CRawTiffHeader& header, uint64_t* wanted) : header_(header), wanted_(wanted) {}
    void SetCalibration(std::unique_ptr<CQubrixQFCalibration> calibration) override { calibration_ = std::move(calibration); }
    void SetRawData(const uint16_t* samples, uint32_t topBlackCount, uint64_t byteSize) override
    {
        // The black samples lie in front of the image and are stepped over. byteSize has to cover
        // the image alone: 1536 bytes give the 768 samples of a 32 x 24 capture.
        samples_ = samples + topBlackCount;
        count_ = byteSize / 2;
    }
    ResultCode Reprocess(std::unique_ptr<uint16_t[]>& out, uint64_t wanted) override
    {
        // SetCalibration and SetRawData have to come first; otherwise the result is an error and
        // neither out nor the wanted flags are touched.
        if (calibration_ == nullptr || samples_ == nullptr)
            return kVarERROR;
        CXPoint size;
        CRawImageFileData::GetRawSize(&header_, &size);
        // Sized from the header, while the loop below runs to the count from SetRawData, so that
        // count must not exceed width times height.
        out = std::make_unique<uint16_t[]>(size_t(size.x) * size_t(size.y));
        for (uint64_t i = 0; i < count_; ++i)
            out[i] = uint16_t(samples_[i] * 2);
        *wanted_ = wanted;
        return kVarOK;
    }

private:
    CRawTiffHeader& header_;
    uint64_t* wanted_;
    std::unique_ptr<CQubrixQFCalibration> calibration_;
    const uint16_t* samples_ = nullptr;
    uint64_t count_ = 0;
};

// Registers the doubling correction for the scope. The objects it makes write the flags they were
// asked for into wanted through a pointer.
struct sCameraDataService {
    sCameraDataService()
    {
        SetCameraDataMaker([this](CRawTiffHeader& header) { return std::make_unique<CDoublingCameraData>(header, &wanted); });
    }
    ~sCameraDataService() { SetCameraDataMaker(nullptr); }
    uint64_t wanted = 0;
};

/// What the decimator stand-in was given.
struct sDecimatorLog {
    int32_t rawWidth = 0, rawHeight = 0, left = 0, top = 0, previewWidth = 0, previewHeight = 0, factor = 0;
    // Starts at -1 because 0 is a valid orientation and black level.
    int32_t orientation = -1, blackLevel = -1;
    bool final = false;
    double gain = 0;
    double offsets[3] = {0, 0, 0};
    uint64_t fedSamples = 0;
    uint64_t fedSum = 0;
    int blocks = 0, lines = 0;
};

// Takes the setup values into the log and turns fed samples into a flat preview.
class CTestDecimator : public IRawPreviewDecimator {
public:
    explicit CTestDecimator(sDecimatorLog& log) : log_(log) {}
    bool Setup(int32_t rawWidth, int32_t rawHeight, int32_t left, int32_t top, int32_t previewWidth,
               int32_t previewHeight, int32_t factor, uint16_t* destination, int32_t orientation, int32_t blackLevel,
               bool final) override
    {
        // Replaces the whole log, so the gain, offsets, sums and call counts start afresh with
        // each preview. A gain set before Setup would be lost.
        log_ = sDecimatorLog{rawWidth, rawHeight, left, top, previewWidth, previewHeight, factor, orientation,
                             blackLevel, final};
        destination_ = destination;
        return true;
    }
    void SetGain(double gain) override { log_.gain = gain; }
    void SetBlackOffsets(const double offsets[3]) override
    {
        for (int i = 0; i < 3; ++i)
            log_.offsets[i] = offsets[i];
    }
    // Fills the preview with the mean sample, so a test sees what arrived.
    void Feed(const uint16_t* samples, uint64_t count)
    {
        log_.fedSamples += count;
        for (uint64_t i = 0; i < count; ++i)
            log_.fedSum += samples[i];
        // The mean runs over everything fed since Setup, in whole numbers. An empty feed writes 0
        // and avoids a division by zero.
        uint16_t mean = uint16_t(count > 0 ? log_.fedSum / count : 0);
        for (uint64_t i = 0; i < uint64_t(log_.previewWidth) * log_.previewHeight * 3; ++i)
            destination_[i] = mean;
    }

private:
    sDecimatorLog& log_;
    uint16_t* destination_ = nullptr;
};

// Registers the decimator and, unless withFeeders is false, the two functions that feed it.
// Without them a preview gets as far as a decimator that nothing can fill.
struct sDecimatorService {
    explicit sDecimatorService(bool withFeeders = true)
    {
        SetPreviewDecimatorMaker([this] { return std::make_unique<CTestDecimator>(log); });
        if (!withFeeders)
            return;
        SetMakePreviewBlock([this](IRawPreviewDecimator& d, const uint16_t* samples, uint64_t count) {
            ++log.blocks;
            // The cast holds because the maker registered above creates this type.
            static_cast<CTestDecimator&>(d).Feed(samples, count);
            return true;
        });
        SetPreviewDecimatorAddLines([this](IRawPreviewDecimator& d, const uint16_t* samples, uint64_t count) {
            ++log.lines;
            static_cast<CTestDecimator&>(d).Feed(samples, count);
            return true;
        });
    }
    ~sDecimatorService()
    {
        SetPreviewDecimatorMaker(nullptr);
        SetMakePreviewBlock(nullptr);
        SetPreviewDecimatorAddLines(nullptr);
    }
    sDecimatorLog log;
};

/// A capture written by the raw file writer and opened again: its header, stream and the
/// samples written.
struct sWrittenCapture {
    // Declared first and so destroyed last, after the stream into the folder is gone.
    lgtest::TempFolder folder;
    std::string path;
    std::vector<uint16_t> raw;
    std::unique_ptr<CStreamUnixFileBased> stream;
    std::unique_ptr<CRawTiffHeader> header;

    /// edit changes the header before it is written.
    bool Write(const CaptureTest::sCapture& capture, bool bigEndian,
               const std::function<void(CRawTiffHeader&)>& edit = nullptr)
    {
        raw = CaptureTest::BayerImage(capture.width, capture.height, capture.seed);
        auto h = CaptureTest::MakeCapture(capture, raw);
        if (edit)
            edit(*h);
        path = folder / "capture.3FR";
        {
            // The inner block ends the output stream's life before Reopen reads the same path.
            auto out = CaptureTest::NewFile(path, bigEndian);
            if (!CaptureTest::WriteCapture(*h, *out, true))
                return false;
        }
        return Reopen();
    }

    // Replaces stream and header with fresh ones from the file, which drops changes made to the
    // header in memory.
    bool Reopen()
    {
        stream = CaptureTest::OpenForReading(path);
        header = std::make_unique<CRawTiffHeader>();
        if (!header->ReadHeader(*stream, false, false))
            return false;
        header->SetFileSize(int32_t(stream->GetSize()));
        return true;
    }
};

}  // namespace RawDataTest
