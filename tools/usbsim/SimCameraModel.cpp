/*
 * Gives a SimCamera the behaviour of a working camera with parameters, captures, a card and live
 * view. SimCamera passes each complete message to Handle, which records it, has Answer work out
 * the reply from the stored state, sends it through Respond and then runs any follow-up such as an
 * event or an unplug. The setters change that state from the test's side, and mLock guards it.
 * Locks are taken in the order script lock of the camera, mLock, bus lock, so code holding mLock
 * must not set the camera's handlers.
 */
#include "SimCameraModel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbsim {
namespace {

// Message kinds as the camera knows them.
constexpr uint8_t kAction = 1;
// The kind is byte 2 of a message. Respond sets the top bit in replies, so a read of kind 2 is
// answered with 0x82, while the event kinds 0x40 and 0x42 go out as they are.
constexpr uint8_t kReadParameter = 2;
constexpr uint8_t kWriteParameter = 3;
constexpr uint8_t kCanDoAction = 4;
constexpr uint8_t kListParameters = 5;
constexpr uint8_t kControlParameter = 6;
constexpr uint8_t kDataSendRequest = 7;
constexpr uint8_t kImageAppeared = 0x40;
constexpr uint8_t kParameterChanged = 0x42;

// Camera results.
constexpr uint32_t kSuccess = 0;
// Sent as four bytes, low byte first; zero is success.
constexpr uint32_t kNoSuchImage = 8;
constexpr uint32_t kActionUnknown = 9;
constexpr uint32_t kCheckFailed = 12;
constexpr uint32_t kParameterUnsupported = 13;
constexpr uint32_t kGeneralError = 22;

// The first field of a data request holds one of these and selects the source of the bytes in
// Answer.
constexpr uint32_t kCaptureMemory = 4;
constexpr uint32_t kCalibration = 2;
constexpr uint32_t kListing = 9;
constexpr uint32_t kNamedFile = 13;
// 22 bytes before the name plus room for a name of 255.
constexpr size_t kEntryBytes = 277;
constexpr uint16_t kLiveVideoNumber = 53;
constexpr uint16_t kCurrentImagesNumber = 45;

// 65536 is a multiple of both transfer units, so the capture can be queued whole without a copy.
// The i >> 8 term makes the 256-byte blocks differ: without it each would repeat the first, with
// it block 3 starts with 3.
std::shared_ptr<const std::vector<uint8_t>> DefaultCapture()
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(65536);
    for (size_t i = 0; i < bytes->size(); ++i)
        (*bytes)[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    return bytes;
}

}  // namespace

void SimCameraModel::Put16(std::vector<uint8_t>& bytes, uint16_t value)
{
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// Low half first, so 0x12345678 becomes 78 56 34 12.
void SimCameraModel::Put32(std::vector<uint8_t>& bytes, uint32_t value)
{
    Put16(bytes, static_cast<uint16_t>(value & 0xFFFF));
    Put16(bytes, static_cast<uint16_t>(value >> 16));
}

void SimCameraModel::Put64(std::vector<uint8_t>& bytes, uint64_t value)
{
    Put32(bytes, static_cast<uint32_t>(value & 0xFFFFFFFF));
    Put32(bytes, static_cast<uint32_t>(value >> 32));
}

uint16_t SimCameraModel::Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] + 256 * p[1]);
}

uint32_t SimCameraModel::Get32(const uint8_t* p)
{
    // The unsigned factor keeps a high half of 0x8000 or more from overflowing an int.
    return Get16(p) + 65536u * Get16(p + 2);
}

uint64_t SimCameraModel::Get64(const uint8_t* p)
{
    // The cast comes before the shift, since a 32-bit value cannot be shifted by 32.
    return Get32(p) + (uint64_t(Get32(p + 4)) << 32);
}

// The bus is a plain pointer that must stay valid while the model uses it. It may be null, and
// then an armed unplug does not happen.
SimCameraModel::SimCameraModel(std::shared_ptr<SimCamera> camera, SimBus* bus)
    : mCamera(std::move(camera)), mBus(bus), mCaptureTemplate(DefaultCapture())
{
    // A plausible camera: a body, a sensor, block sizes, a card with one volume.
    SetInt(23, 130);      // BodyType
    SetInt(40, 130);      // RealBodyType
    SetInt(10, 100);      // Iso
    SetInt(14, 5);        // SensorType
    SetInt(41, 0x100000); // MaxBlockSize
    SetInt(43, 4096);     // CalibrationBlockSize
    SetInt(45, 1);        // CurrentImages
    SetInt(53, 0);        // LiveVideo
    SetInt(78, 0);        // Device0Status
    SetInt(79, 0);        // Device1Status
    SetChars(39, "SIM0001");
    SetChars(49, "/SD1:x");
    // Registered after the table is filled, so the first request already sees it. The handler
    // captures this, which is why the destructor has to remove it.
    mCamera->SetMessageHandler([this](SimCamera&, const std::vector<uint8_t>& message) { Handle(message); });
}

SimCameraModel::~SimCameraModel()
{
    // This waits for a running Handle, as the camera holds its script lock during the call.
    // Afterwards no request can reach the model or start the repeat again. For the same reason the
    // model must not be destroyed from inside its own handler.
    mCamera->SetMessageHandler(nullptr);
    mCamera->SetRepeat(mCamera->Config().dataIn, nullptr);
}

// --- parameters --------------------------------------------------------------------------

void SimCameraModel::SetParameter(uint16_t number, Parameter parameter)
{
    std::lock_guard<std::mutex> lock(mLock);
    // Replaces the whole entry with its access flags and range, whereas SetValue keeps those.
    mParameters[number] = std::move(parameter);
}

// Creates the parameter if it is missing. The host is not told; a test that wants an event calls
// SendParameterChanged as well.
void SimCameraModel::SetValue(uint16_t number, std::string text)
{
    std::lock_guard<std::mutex> lock(mLock);
    mParameters[number].value = std::move(text);
}

void SimCameraModel::SetInt(uint16_t number, int32_t value)
{
    char text[16];
    // The longest text, i-2147483648, takes 13 bytes with its terminator.
    std::snprintf(text, sizeof text, "i%d", value);
    SetValue(number, text);
}

// A single character is written without a count, other lengths with one: "SIM0001" becomes
// S7,SIM0001 and an empty string S0,.
void SimCameraModel::SetChars(uint16_t number, const std::string& chars)
{
    if (chars.size() == 1)
        SetValue(number, "s" + chars);
    else
        SetValue(number, "S" + std::to_string(chars.size()) + "," + chars);
}

// A missing parameter is created with an empty value.
void SimCameraModel::SetControl(uint16_t number, bool canRead, bool canWrite, std::string range)
{
    std::lock_guard<std::mutex> lock(mLock);
    Parameter& parameter = mParameters[number];
    parameter.canRead = canRead;
    parameter.canWrite = canWrite;
    parameter.range = std::move(range);
}

void SimCameraModel::RemoveParameter(uint16_t number)
{
    std::lock_guard<std::mutex> lock(mLock);
    mParameters.erase(number);
}

void SimCameraModel::SetListed(std::vector<uint16_t> numbers)
{
    std::lock_guard<std::mutex> lock(mLock);
    mListed = std::move(numbers);
    // A flag of its own, so that an empty list can be set on purpose and differs from no list at
    // all.
    mListedSet = true;
}

// A missing parameter and one with an empty value both give an empty string.
std::string SimCameraModel::Value(uint16_t number)
{
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mParameters.find(number);
    return it == mParameters.end() ? std::string() : it->second.value;
}

// Includes writes the camera refused, since Answer records them before checking.
std::vector<std::pair<uint16_t, std::string>> SimCameraModel::Writes()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mWrites;
}

// --- actions and data --------------------------------------------------------------------

void SimCameraModel::SetActionResult(uint16_t action, uint32_t result)
{
    std::lock_guard<std::mutex> lock(mLock);
    // A code other than success also keeps the action from having any effect.
    mActionResults[action] = result;
}

// Affects just the question whether an action is possible; the action itself looks at
// SetActionResult.
void SimCameraModel::SetCanDoResult(uint16_t action, uint32_t result)
{
    std::lock_guard<std::mutex> lock(mLock);
    mCanDoResults[action] = result;
}

void SimCameraModel::SetCaptureTemplate(std::shared_ptr<const std::vector<uint8_t>> bytes)
{
    std::lock_guard<std::mutex> lock(mLock);
    mCaptureTemplate = std::move(bytes);
}

// The maker runs inside Answer with mLock held, so it must not call back into the model. If it
// returns null, the template is used.
void SimCameraModel::SetCaptureMaker(CaptureMaker maker)
{
    std::lock_guard<std::mutex> lock(mLock);
    mCaptureMaker = std::move(maker);
}

// While on, reads of parameter 45 give the number of stored captures in place of the table's
// value, and captures and deletions report the new count.
void SimCameraModel::SetCountCurrentImages(bool on)
{
    std::lock_guard<std::mutex> lock(mLock);
    mCountCurrentImages = on;
}

// Stores the capture without an event. Indices come from the same counter as those of triggered
// captures, so the two do not collide. The bytes must not be null.
uint32_t SimCameraModel::AddCapture(std::shared_ptr<const std::vector<uint8_t>> bytes)
{
    std::lock_guard<std::mutex> lock(mLock);
    const uint32_t index = mNextCapture++;
    mCaptures[index] = std::move(bytes);
    return index;
}

bool SimCameraModel::HasCapture(uint32_t index)
{
    std::lock_guard<std::mutex> lock(mLock);
    return mCaptures.count(index) != 0;
}

void SimCameraModel::SetCalibration(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(mLock);
    mCalibration = std::move(bytes);
}

void SimCameraModel::AddCardFile(uint32_t volume, CardFile file)
{
    // A size given by the caller is kept, so a listing can state another size than the bytes have.
    // A file without bytes is listed but cannot be read.
    if (file.size == 0 && file.bytes)
        file.size = file.bytes->size();
    std::lock_guard<std::mutex> lock(mLock);
    mCard[volume].push_back(std::move(file));
}

size_t SimCameraModel::CardFileCount(uint32_t volume)
{
    std::lock_guard<std::mutex> lock(mLock);
    return mCard[volume].size();
}

// Taken up when live view is next started; a running repeat keeps the frame it was given.
void SimCameraModel::SetLiveFrame(std::vector<uint8_t> frame)
{
    std::lock_guard<std::mutex> lock(mLock);
    mLiveFrame = std::move(frame);
}

bool SimCameraModel::LiveRunning()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mLiveRunning;
}

// --- events ------------------------------------------------------------------------------

std::vector<uint8_t> SimCameraModel::ImageRecord(int8_t kind, uint32_t index, uint32_t size, int8_t state,
                                                 const std::string& tag)
{
    std::vector<uint8_t> body;
    body.push_back(static_cast<uint8_t>(kind));
    Put32(body, index);
    Put32(body, size);
    body.push_back(static_cast<uint8_t>(state));
    // The tag is cut or zero-filled to four bytes, so the record is always 14 bytes long.
    for (size_t i = 0; i < 4; ++i)
        body.push_back(i < tag.size() ? static_cast<uint8_t>(tag[i]) : 0);
    return body;
}

void SimCameraModel::SendEvent(uint8_t kind, const std::vector<uint8_t>& body)
{
    // Events carry an id of the camera's own; the host does not look at it.
    std::vector<uint8_t> message;
    Put16(message, 0xE000);
    message.push_back(kind);
    message.insert(message.end(), body.begin(), body.end());
    mCamera->SendMessage(message);
}

// Sends the event alone. The stored value stays as it was, so a test that wants reads to agree
// also sets it.
void SimCameraModel::SendParameterChanged(uint8_t number, const std::string& text)
{
    std::vector<uint8_t> body(1 + text.size());
    body[0] = number;
    std::copy(text.begin(), text.end(), body.begin() + 1);
    SendEvent(kParameterChanged, body);
}

// Goes past Respond, so a fault that is set neither changes this message nor is used up by it.
void SimCameraModel::SendRaw(const std::vector<uint8_t>& message)
{
    mCamera->SendMessage(message);
}

// --- faults ------------------------------------------------------------------------------

void SimCameraModel::SetFault(Fault fault, int count)
{
    std::lock_guard<std::mutex> lock(mLock);
    // Applies to the next count replies and replaces whatever remained of an earlier fault.
    mFault = fault;
    mFaultCount = count;
}

void SimCameraModel::ReleaseLate()
{
    std::vector<uint8_t> late;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Taken out under the lock and sent after it, so a second call finds nothing and sends
        // nothing. One reply is held at a time; a newer late one replaces it.
        late.swap(mLate);
    }
    if (!late.empty())
        mCamera->SendMessage(late);
}

// Works once. The number of bytes limits how much of the capture is queued before the camera
// leaves.
void SimCameraModel::UnplugDuringNextCaptureRead(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mLock);
    mUnplugAfter = bytes;
    mUnplugArmed = true;
}

// --- what the host sent ------------------------------------------------------------------

std::vector<SimCameraModel::Request> SimCameraModel::Requests()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mRequests;
}

std::vector<SimCameraModel::DataRequest> SimCameraModel::DataRequests()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mDataRequests;
}

size_t SimCameraModel::RequestCount()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mRequests.size();
}

// Requests count on arrival, before they are answered, so true does not mean that a reply is out.
bool SimCameraModel::WaitForRequests(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mLock);
    return mWake.wait_for(lock, timeout, [&] { return mRequests.size() >= count; });
}

// --- answering ---------------------------------------------------------------------------

void SimCameraModel::Handle(const std::vector<uint8_t>& message)
{
    // Too short to hold the two-byte id and the kind, so there is nothing to reply to; such a
    // message is not recorded either.
    if (message.size() < 3)
        return;
    Request request;
    request.id = Get16(message.data());
    request.kind = message[2];
    request.body.assign(message.begin() + 3, message.end());
    {
        std::lock_guard<std::mutex> lock(mLock);
        mRequests.push_back(request);
        mWake.notify_all();
    }
    std::vector<uint8_t> body;
    std::function<void()> after;
    // Answer holds mLock and only prepares the follow-up. Respond takes that lock itself, so it
    // has to wait until Answer returns. Running the follow-up last puts the reply on the control
    // endpoint ahead of the events it causes.
    if (Answer(request, body, after))
        Respond(request, std::move(body));
    if (after)
        after();
}

void SimCameraModel::Respond(const Request& request, std::vector<uint8_t> body)
{
    std::vector<uint8_t> message;
    Fault fault = Fault::None;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Every reply uses up one of the count, also when the fault withholds it.
        if (mFaultCount > 0) {
            fault = mFault;
            --mFaultCount;
        }
    }
    uint16_t id = request.id;
    if (fault == Fault::WrongId)
        id = static_cast<uint16_t>(id + 1);
    // Leaves id and kind intact and shortens the body, while TwoBytes further down leaves nothing
    // but the id.
    if (fault == Fault::ShortResponse)
        body.resize(std::min<size_t>(body.size(), 2));
    Put16(message, id);
    message.push_back(static_cast<uint8_t>(request.kind | 0x80));
    message.insert(message.end(), body.begin(), body.end());
    switch (fault) {
    case Fault::Silent: return;
    case Fault::Late: {
        std::lock_guard<std::mutex> lock(mLock);
        // Kept with its original id until ReleaseLate sends it.
        mLate = std::move(message);
        return;
    }
    case Fault::TwoBytes: message.resize(2); break;
    default: break;
    }
    mCamera->SendMessage(message);
}

std::vector<uint8_t> SimCameraModel::ListingBlock(uint32_t volume, uint64_t offset, uint32_t length)
{
    // Called with mLock held. A block holds as many whole entries as the asked length takes.
    const size_t perBlock = length >= 4 ? (length - 4) / kEntryBytes : 0;
    // The block starts with the entry count. For a length of 4096, (4096 - 4) / 277 gives 14
    // entries.
    std::vector<uint8_t> block;
    const std::vector<CardFile>& files = mCard[volume];
    // Offsets advance by the asked length, not by the bytes of the entries: offset 8192 with
    // length 4096 is block 2 and starts at file 28. When no entry fits, starting at the end gives
    // a count of zero and avoids a division by a zero length.
    const size_t first = perBlock == 0 ? files.size() : size_t(offset / length) * perBlock;
    const size_t count = first >= files.size() ? 0 : std::min(perBlock, files.size() - first);
    Put32(block, static_cast<uint32_t>(count));
    for (size_t i = first; i < first + count; ++i) {
        const CardFile& file = files[i];
        std::vector<uint8_t> entry(kEntryBytes, 0);
        entry[0] = file.type;
        // The size fills bytes 1 to 8, low byte first; the length of the name is at 21 and the
        // name follows from 22.
        for (int b = 0; b < 8; ++b)
            entry[1 + b] = static_cast<uint8_t>(file.size >> (8 * b));
        // Cutting at 255 keeps the length within its byte and the name within the entry.
        const size_t n = std::min<size_t>(file.name.size(), 255);
        entry[21] = static_cast<uint8_t>(n);
        std::memcpy(entry.data() + 22, file.name.data(), n);
        block.insert(block.end(), entry.begin(), entry.end());
    }
    return block;
}

// Fills the body and, where an action has consequences, sets the follow-up. Every path returns
// true, so a malformed or unknown request is answered too. What the follow-up needs is captured by
// value, because it runs after mLock is released.
bool SimCameraModel::Answer(const Request& request, std::vector<uint8_t>& body, std::function<void()>& after)
{
    const std::vector<uint8_t>& in = request.body;
    const uint8_t dataIn = mCamera->Config().dataIn;
    std::lock_guard<std::mutex> lock(mLock);
    auto result = [&body](uint32_t code) { Put32(body, code); };
    switch (request.kind) {
    case kReadParameter: {
        // Reads have no result code: a short request, an unknown parameter and an unreadable one
        // all get an empty body.
        if (in.size() < 2)
            return true;
        const uint16_t number = Get16(in.data());
        if (number == kCurrentImagesNumber && mCountCurrentImages) {
            const std::string text = "i" + std::to_string(mCaptures.size());
            body.assign(text.begin(), text.end());
            return true;
        }
        auto it = mParameters.find(number);
        if (it != mParameters.end() && it->second.canRead)
            body.assign(it->second.value.begin(), it->second.value.end());
        return true;
    }
    case kWriteParameter: {
        if (in.size() < 2) {
            result(kGeneralError);
            return true;
        }
        const uint16_t number = Get16(in.data());
        const std::string text(in.begin() + 2, in.end());
        mWrites.emplace_back(number, text);
        auto it = mParameters.find(number);
        // Access is checked before the text, so a bad text for a read-only parameter reports
        // unsupported. Of the text just the first character is checked: "i400" is accepted, "400"
        // and an empty text are not.
        if (it == mParameters.end() || !it->second.canWrite)
            result(kParameterUnsupported);
        else if (text.empty() || std::string("rRiIfFgGsSbB").find(text[0]) == std::string::npos)
            result(kCheckFailed);
        else {
            it->second.value = text;
            result(kSuccess);
        }
        return true;
    }
    case kListParameters: {
        std::vector<uint16_t> numbers = mListed;
        // Without a list set by the test, the whole table is reported in ascending order, as the
        // map is sorted by number.
        if (!mListedSet) {
            numbers.clear();
            for (const auto& [number, parameter] : mParameters)
                numbers.push_back(number);
        }
        Put16(body, static_cast<uint16_t>(numbers.size()));
        for (uint16_t number : numbers)
            Put16(body, number);
        return true;
    }
    case kControlParameter: {
        auto it = in.size() >= 2 ? mParameters.find(Get16(in.data())) : mParameters.end();
        if (it == mParameters.end()) {
            // The same layout as for a known parameter: no read, no write and the zero that ends
            // an empty range.
            body = {0, 0, 0};
        } else {
            body.push_back(it->second.canRead ? 1 : 0);
            body.push_back(it->second.canWrite ? 1 : 0);
            body.insert(body.end(), it->second.range.begin(), it->second.range.end());
            body.push_back(0);
        }
        return true;
    }
    case kCanDoAction: {
        // A request without a number is looked up as action 0.
        const uint16_t action = in.size() >= 2 ? Get16(in.data()) : 0;
        auto it = mCanDoResults.find(action);
        result(it == mCanDoResults.end() ? kSuccess : it->second);
        return true;
    }
    case kAction: {
        if (in.size() < 2) {
            result(kActionUnknown);
            return true;
        }
        const uint16_t action = Get16(in.data());
        auto it = mActionResults.find(action);
        const uint32_t code = it == mActionResults.end() ? kSuccess : it->second;
        result(code);
        // A refused action ends here, with its code in the reply and no change of state.
        if (code != kSuccess)
            return true;
        if (action == 1) {
            const uint32_t index = mNextCapture++;
            std::shared_ptr<const std::vector<uint8_t>> capture = mCaptureMaker ? mCaptureMaker(index) : nullptr;
            // Stored before the reply is sent, so the host can read the image as soon as it hears
            // of it.
            mCaptures[index] = capture ? capture : mCaptureTemplate;
            const uint32_t size = static_cast<uint32_t>(mCaptures[index]->size());
            const std::string count = "i" + std::to_string(mCaptures.size());
            const bool counted = mCountCurrentImages;
            after = [this, index, size, count, counted] {
                // A camera that counts its images reports the new count with the image.
                if (counted)
                    SendParameterChanged(uint8_t(kCurrentImagesNumber), count);
                SendEvent(kImageAppeared, ImageRecord(4, index, size, 3, "mem"));
            };
        } else if (action == 7 && in.size() >= 3) {
            const bool on = in[2] != 0;
            mLiveRunning = on;
            std::shared_ptr<const std::vector<uint8_t>> frame;
            // Padded once here, because the repeat serves the same bytes over and over. With an
            // empty live frame the start is still reported, but no data follows.
            if (on && !mLiveFrame.empty())
                frame = std::make_shared<const std::vector<uint8_t>>(mCamera->Padded(mLiveFrame));
            // On start the change is announced before frames flow; on stop the repeat ends before
            // the change is announced.
            after = [this, on, frame, dataIn] {
                if (on) {
                    SendParameterChanged(kLiveVideoNumber, "i1");
                    if (frame)
                        mCamera->SetRepeat(dataIn, frame);
                } else {
                    mCamera->SetRepeat(dataIn, nullptr);
                    SendParameterChanged(kLiveVideoNumber, "i0");
                }
            };
        } else if (action == 9 && in.size() >= 6) {
            // An unknown index removes nothing and still succeeds, and the count is reported all
            // the same.
            mCaptures.erase(Get32(in.data() + 2));
            if (mCountCurrentImages) {
                const std::string count = "i" + std::to_string(mCaptures.size());
                after = [this, count] { SendParameterChanged(uint8_t(kCurrentImagesNumber), count); };
            }
        } else if (action == 10 && in.size() >= 3) {
            // The length byte is limited to the bytes that arrived.
            const size_t n = std::min<size_t>(in[2], in.size() - 3);
            const std::string text(in.begin() + 3, in.begin() + 3 + static_cast<long>(n));
            for (auto& [volume, files] : mCard)
                std::erase_if(files, [&](const CardFile& file) {
                    // The text must end with the file's name and be longer than it: "dir/a.jpg"
                    // removes a.jpg from every volume, while "a.jpg" alone removes nothing.
                    return text.size() > file.name.size() &&
                           text.compare(text.size() - file.name.size(), file.name.size(), file.name) == 0;
                });
        }
        return true;
    }
    case kDataSendRequest: {
        DataRequest data;
        if (in.size() >= 4)
            data.kind = Get32(in.data());
        if (data.kind == kNamedFile) {
            // Kind, name length, name, an eight-byte offset and a four-byte length. A name of five
            // bytes needs 22 in all, with the offset at 10 and the length at 18.
            if (in.size() < 5 || in.size() < size_t(5) + in[4] + 12) {
                result(kGeneralError);
                return true;
            }
            data.name.assign(in.begin() + 5, in.begin() + 5 + in[4]);
            data.offset = Get64(in.data() + 5 + in[4]);
            data.length = Get32(in.data() + 13 + in[4]);
        } else {
            // The other kinds use four fields of four bytes: kind, index, offset and length.
            if (in.size() < 16) {
                result(kGeneralError);
                return true;
            }
            data.index = Get32(in.data() + 4);
            data.offset = Get32(in.data() + 8);
            data.length = Get32(in.data() + 12);
        }
        // Requests too short to parse do not get this far; they appear in Requests alone.
        mDataRequests.push_back(data);
        std::shared_ptr<const std::vector<uint8_t>> source;
        uint64_t from = data.offset;
        uint64_t take = 0;
        if (data.kind == kCaptureMemory) {
            auto it = mCaptures.find(data.index);
            if (it == mCaptures.end()) {
                result(kNoSuchImage);
                return true;
            }
            source = it->second;
            // A capture is sent from the offset to its end, whatever length was asked for. An
            // offset at or past the end sends nothing and still succeeds.
            take = from < source->size() ? source->size() - from : 0;
            if (mUnplugArmed && mBus) {
                mUnplugArmed = false;
                // The shortened part is still padded below: with a limit of 1000 and a unit of
                // 512, the host can read 1024 bytes before the camera is gone.
                take = std::min<uint64_t>(take, mUnplugAfter);
                SimBus* bus = mBus;
                std::shared_ptr<SimCamera> camera = mCamera;
                after = [bus, camera] { bus->Unplug(camera); };
            }
        } else if (data.kind == kCalibration) {
            if (mCalibration.empty()) {
                result(kGeneralError);
                return true;
            }
            source = std::make_shared<const std::vector<uint8_t>>(mCalibration);
            // Calibration data is read from its start; the offset in the request has no effect.
            from = 0;
            take = std::min<uint64_t>(data.length, mCalibration.size());
        } else if (data.kind == kListing) {
            // For a listing the index field holds the volume.
            if (mCard.count(data.index) == 0) {
                result(kGeneralError);
                return true;
            }
            // A block fills the length asked for, whatever its count.
            std::vector<uint8_t> block = ListingBlock(data.index, data.offset, data.length);
            block.resize(std::max<size_t>(block.size(), data.length), 0);
            source = std::make_shared<const std::vector<uint8_t>>(std::move(block));
            from = 0;
            take = source->size();
        } else if (data.kind == kNamedFile) {
            // The search runs through all volumes without stopping, so of several files with the
            // same name the last one is sent.
            for (const auto& [volume, files] : mCard)
                for (const CardFile& file : files)
                    if (file.name == data.name && file.bytes)
                        source = file.bytes;
            // An offset equal to the size passes and sends no data; one beyond it is an error.
            if (!source || from > source->size()) {
                result(kNoSuchImage);
                return true;
            }
            take = std::min<uint64_t>(data.length, source->size() - from);
        } else {
            result(kGeneralError);
            return true;
        }
        // The camera sends whole transfer units.
        if (take > 0 && from == 0 && take == source->size() && take % mCamera->TransferSize() == 0) {
            // A source sent whole that already fills its units is shared with the queue instead of
            // copied. This happens under mLock, which is why the bus lock comes after it in the
            // order.
            mCamera->QueueData(dataIn, source);
        } else if (take > 0) {
            std::vector<uint8_t> chunk(source->begin() + static_cast<long>(from),
                                       source->begin() + static_cast<long>(from + take));
            mCamera->QueueData(dataIn, mCamera->Padded(std::move(chunk)));
        }
        // The data is already waiting on its endpoint when this reply goes out, so the host can
        // read it at once.
        result(kSuccess);
        return true;
    }
    default: result(kActionUnknown); return true;
    }
}

}  // namespace usbsim
