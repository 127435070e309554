/*
 * Connects callers in the raw file layer to implementations that are registered at run time. Each
 * service has one slot, picked by the type of its function: a setter moves the implementation in,
 * and the matching call takes it out into a local, tests it and forwards its arguments and result
 * unchanged. An empty slot is logged and gives null or false, except that the preview block
 * builder falls back to the line feeder.
 */
#include "core/rawfile/RawDataServices.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"

namespace {

// One slot exists per type T, so two services with the same function signature would overwrite
// each other unless each is wrapped in a struct of its own.
template <typename T>
CServiceSlot<T>& Slot()
{
    // Built on the first call, so a registration made while other static objects are being
    // initialised still finds a constructed slot.
    static CServiceSlot<T> slot;
    return slot;
}

// Distinct slot types for the two feeders, which share a signature.
struct sBlockFeeder {
    tPreviewLineFeeder feed;
};
struct sLineFeeder {
    tPreviewLineFeeder feed;
};

}  // namespace

void SetQFCalibrationMaker(tQFCalibrationMaker maker)
{
    Slot<tQFCalibrationMaker>().Set(std::move(maker));
}

std::unique_ptr<CQubrixQFCalibration> NewQubrixQFCalibration(CStream& source, uint32_t byteCount, uint64_t flags,
                                                             int32_t blackLevel)
{
    // The call runs on this local function object, which stays valid until the maker returns.
    tQFCalibrationMaker maker = Slot<tQFCalibrationMaker>().Get();
    if (!maker) {
        DebugLog("Error! NewQubrixQFCalibration() no raw correction is registered; %u bytes of calibration unused",
                 byteCount);
        return nullptr;
    }
    // The maker may also return null, for unusable data, and nothing is logged here then; callers
    // have to test the result even when a maker is registered.
    return maker(source, byteCount, flags, blackLevel);
}

void SetCcdCalibrationStore(tCcdCalibrationStore store)
{
    Slot<tCcdCalibrationStore>().Set(std::move(store));
}

bool StoreCcdCalibrationFile(CStream& stream)
{
    // Without a store the stream is not touched, so its position stays as the caller left it.
    tCcdCalibrationStore store = Slot<tCcdCalibrationStore>().Get();
    if (!store) {
        DebugLog("Error! StoreCcdCalibrationFile() no raw correction is registered; calibration file not kept");
        return false;
    }
    return store(stream);
}

void SetBayerExtractor(tBayerExtractor extractor)
{
    Slot<tBayerExtractor>().Set(std::move(extractor));
}

std::unique_ptr<uint16_t[]> ExtractBayerImage(const uint16_t* buffer, int32_t width, int32_t height,
                                              int32_t components, int32_t shot)
{
    tBayerExtractor extractor = Slot<tBayerExtractor>().Get();
    if (!extractor) {
        DebugLog("Error! ExtractBayerImage() no multi-shot extraction is registered; %d components unused",
                 components);
        return nullptr;
    }
    // The plane belongs to the caller; it is null, with no log line from here, when the extractor
    // finds none for this layout.
    return extractor(buffer, width, height, components, shot);
}

void SetCameraDataMaker(tCameraDataMaker maker)
{
    Slot<tCameraDataMaker>().Set(std::move(maker));
}

std::unique_ptr<CCameraData> NewCameraData(CRawTiffHeader& header)
{
    tCameraDataMaker maker = Slot<tCameraDataMaker>().Get();
    if (!maker) {
        DebugLog("Error! NewCameraData() no capture control is registered; the raw correction cannot run");
        return nullptr;
    }
    return maker(header);
}

void SetPreviewDecimatorMaker(tPreviewDecimatorMaker maker)
{
    Slot<tPreviewDecimatorMaker>().Set(std::move(maker));
}

std::unique_ptr<IRawPreviewDecimator> NewPreviewDecimator()
{
    tPreviewDecimatorMaker maker = Slot<tPreviewDecimatorMaker>().Get();
    if (!maker) {
        DebugLog("Error! NewPreviewDecimator() no preview decimator is registered");
        return nullptr;
    }
    return maker();
}

void SetMakePreviewBlock(tPreviewLineFeeder feeder)
{
    // The braces wrap the function in the struct that selects the block builder's slot.
    Slot<sBlockFeeder>().Set({std::move(feeder)});
}

bool MakePreviewBlock(IRawPreviewDecimator& decimator, const uint16_t* samples, uint64_t count)
{
    sBlockFeeder feeder = Slot<sBlockFeeder>().Get();
    if (!feeder.feed) {
        // The line step gives the same preview at black 0; it serves where it is registered.
        DebugLog("Warning! MakePreviewBlock() no preview block builder is registered (%llu samples); the lines go "
                 "to the line feeder",
                 (unsigned long long)count);
        // Only a missing builder leads here: when a registered one returns false, the lines are
        // not fed a second time. With neither feeder registered, the warning is followed by the
        // line feeder's error and the result is false.
        return PreviewDecimatorAddLines(decimator, samples, count);
    }
    return feeder.feed(decimator, samples, count);
}

void SetPreviewDecimatorAddLines(tPreviewLineFeeder feeder)
{
    Slot<sLineFeeder>().Set({std::move(feeder)});
}

bool PreviewDecimatorAddLines(IRawPreviewDecimator& decimator, const uint16_t* samples, uint64_t count)
{
    sLineFeeder feeder = Slot<sLineFeeder>().Get();
    // The struct itself cannot be tested for emptiness, so the function inside it is. There is no
    // further fallback from here.
    if (!feeder.feed) {
        DebugLog("Error! PreviewDecimatorAddLines() no preview line feeder is registered (%llu samples)",
                 (unsigned long long)count);
        return false;
    }
    return feeder.feed(decimator, samples, count);
}
