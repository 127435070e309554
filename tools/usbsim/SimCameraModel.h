#pragma once
// A camera model over SimCamera: it speaks the camera messages of the maker's USB cameras
// with an encoder and a parser of its own, so that a fault on the host's side cannot hide
// behind the same fault here. It keeps a parameter table (value texts, range texts, access),
// answers actions with camera results (taking a picture makes a capture appear, live video
// runs its LIVE stream, unlocking deletes a capture, deleting removes a card file), serves
// captures, calibration, card listings and named files over bulk data-in when asked, sends
// events, and breaks on demand: no answer, a late answer, a wrong id, a short answer, an
// unplug in the middle of a transfer.
//
// The model answers on the thread that sent the request (the host's control-out write), one
// message at a time.

#include "SimBus.h"
#include "SimCamera.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usbsim {

class SimCameraModel {
public:
    /// One request as the model parsed it.
    struct Request {
        uint16_t id = 0;
        uint8_t kind = 0;
        std::vector<uint8_t> body;
    };
    /// One DATA_SEND_REQUEST as the model parsed it; `name` only for named file reads.
    struct DataRequest {
        uint32_t kind = 0;
        uint32_t index = 0;
        uint64_t offset = 0;
        uint32_t length = 0;
        std::string name;
    };
    struct Parameter {
        std::string value;  ///< the value text the camera answers
        bool canRead = true;
        bool canWrite = true;
        std::string range;  ///< the range text of CONTROL_PARAMETER
    };
    struct CardFile {
        uint8_t type = 0;
        std::string name;
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        uint64_t size = 0;  ///< reported size; the bytes' size unless set
    };
    enum class Fault {
        None,
        Silent,         ///< no response at all
        Late,           ///< the response is held until ReleaseLate
        WrongId,        ///< the response carries another id
        ShortResponse,  ///< the response body is cut to 2 bytes
        TwoBytes,       ///< a message of 2 bytes instead of the response
    };

    /// Installs itself as the camera's message handler; `bus` is needed for unplugging.
    SimCameraModel(std::shared_ptr<SimCamera> camera, SimBus* bus = nullptr);
    ~SimCameraModel();
    SimCameraModel(const SimCameraModel&) = delete;
    SimCameraModel& operator=(const SimCameraModel&) = delete;

    SimCamera& Camera() { return *mCamera; }

    // --- parameters -----------------------------------------------------------------
    void SetParameter(uint16_t number, Parameter parameter);
    void SetValue(uint16_t number, std::string text);
    void SetInt(uint16_t number, int32_t value);
    /// A character value ("s" or "S<n>," and the characters).
    void SetChars(uint16_t number, const std::string& chars);
    void SetControl(uint16_t number, bool canRead, bool canWrite, std::string range);
    void RemoveParameter(uint16_t number);
    /// The numbers LIST_PARAMETERS answers; by default every number of the table.
    void SetListed(std::vector<uint16_t> numbers);
    std::string Value(uint16_t number);
    /// Every WRITE_PARAMETER: number and text.
    std::vector<std::pair<uint16_t, std::string>> Writes();

    // --- actions --------------------------------------------------------------------
    void SetActionResult(uint16_t action, uint32_t result);
    void SetCanDoResult(uint16_t action, uint32_t result);

    // --- data -----------------------------------------------------------------------
    /// What take-picture makes appear; a small pattern by default.
    void SetCaptureTemplate(std::shared_ptr<const std::vector<uint8_t>> bytes);
    /// Makes each capture take-picture makes appear from its index instead of the template
    /// (called with the model's lock held: it must not call the model).
    using CaptureMaker = std::function<std::shared_ptr<const std::vector<uint8_t>>(uint32_t index)>;
    void SetCaptureMaker(CaptureMaker maker);
    /// While set, 'CurrentImages' answers the number of captures in the capture memory (taken
    /// and not yet deleted) instead of its stored value, and every change of it is sent as a
    /// parameter change.
    void SetCountCurrentImages(bool on);
    /// Adds a capture without an event and returns its index.
    uint32_t AddCapture(std::shared_ptr<const std::vector<uint8_t>> bytes);
    bool HasCapture(uint32_t index);
    void SetCalibration(std::vector<uint8_t> bytes);
    void AddCardFile(uint32_t volume, CardFile file);
    size_t CardFileCount(uint32_t volume);
    /// The frame live video streams (padded to whole transfer units when it starts).
    void SetLiveFrame(std::vector<uint8_t> frame);
    bool LiveRunning();

    // --- events ---------------------------------------------------------------------
    static std::vector<uint8_t> ImageRecord(int8_t kind, uint32_t index, uint32_t size, int8_t state,
                                            const std::string& tag);
    void SendEvent(uint8_t kind, const std::vector<uint8_t>& body);
    void SendParameterChanged(uint8_t number, const std::string& text);
    /// Bytes as one complete message, whatever they hold.
    void SendRaw(const std::vector<uint8_t>& message);

    // --- faults ---------------------------------------------------------------------
    /// The next `count` requests meet the fault.
    void SetFault(Fault fault, int count = 1);
    /// Sends the response held back by a Late fault.
    void ReleaseLate();
    /// The next data request of kind 4 queues `bytes` of the capture, then the camera leaves.
    void UnplugDuringNextCaptureRead(size_t bytes);

    // --- what the host sent ---------------------------------------------------------
    std::vector<Request> Requests();
    std::vector<DataRequest> DataRequests();
    size_t RequestCount();
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout);

    // The model's own byte helpers.
    static void Put16(std::vector<uint8_t>& bytes, uint16_t value);
    static void Put32(std::vector<uint8_t>& bytes, uint32_t value);
    static void Put64(std::vector<uint8_t>& bytes, uint64_t value);
    static uint16_t Get16(const uint8_t* p);
    static uint32_t Get32(const uint8_t* p);
    static uint64_t Get64(const uint8_t* p);

private:
    void Handle(const std::vector<uint8_t>& message);
    /// The response body of a request; false for none.
    bool Answer(const Request& request, std::vector<uint8_t>& body, std::function<void()>& after);
    std::vector<uint8_t> ListingBlock(uint32_t volume, uint64_t offset, uint32_t length);
    void Respond(const Request& request, std::vector<uint8_t> body);

    std::shared_ptr<SimCamera> mCamera;
    SimBus* mBus;
    std::mutex mLock;  // guards everything below
    std::condition_variable mWake;
    std::map<uint16_t, Parameter> mParameters;
    std::vector<uint16_t> mListed;
    bool mListedSet = false;
    std::vector<std::pair<uint16_t, std::string>> mWrites;
    std::map<uint16_t, uint32_t> mActionResults;
    std::map<uint16_t, uint32_t> mCanDoResults;
    std::shared_ptr<const std::vector<uint8_t>> mCaptureTemplate;
    CaptureMaker mCaptureMaker;
    bool mCountCurrentImages = false;
    std::map<uint32_t, std::shared_ptr<const std::vector<uint8_t>>> mCaptures;
    uint32_t mNextCapture = 1;
    std::vector<uint8_t> mCalibration;
    std::map<uint32_t, std::vector<CardFile>> mCard;
    std::vector<uint8_t> mLiveFrame;
    bool mLiveRunning = false;
    Fault mFault = Fault::None;
    int mFaultCount = 0;
    std::vector<uint8_t> mLate;
    size_t mUnplugAfter = 0;
    bool mUnplugArmed = false;
    std::vector<Request> mRequests;
    std::vector<DataRequest> mDataRequests;
};

}  // namespace usbsim
