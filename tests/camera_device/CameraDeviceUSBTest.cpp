// The USB camera device against the simulated camera: real message bytes through the
// simulated control endpoints, bulk data through the simulated data-in endpoint.

#include "UsbTestSupport.h"

#include "camera/device/CameraActions.h"
#include "camera/device/CameraParameter.h"
#include "camera/device/ParameterNames.h"
#include "core/foundation/DebugManager.h"
#include "support/KeltraCapture.h"

#include <future>
#include <string>

using namespace CameraDevice;
using namespace usbtest;
using Model = usbsim::SimCameraModel;

namespace {

constexpr uint8_t kDataIn = 0x81;

// Builds the string from exactly four characters, so a trailing or leading NUL is kept. Expected
// tags of three letters must therefore be written as std::string("ERR\0", 4): a plain "ERR" has
// length 3 and would never compare equal.
std::string Tag(const sCameraDeviceImage& image)
{
    return std::string(image.tag.data(), 4);
}

// Byte i is seed + 31 * i + i / 512, cut to 8 bits. The 31 * i part repeats every 256 bytes, so
// the i >> 9 term is what makes distant blocks differ. With seed 3, byte 0 is 3, byte 512 is 4 and
// byte 4096 is 11, so a block read at the wrong offset shows up in a comparison.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
    return bytes;
}

class UsbDeviceTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the test framework skip the test body, so the bodies may
    // dereference r.device without a check of their own.
    void SetUp() override { ASSERT_TRUE(r.device) << "the simulated camera was not claimed"; }
    UsbRig<> r;
    // Dereferences r.device on every call, because some tests replace the device halfway. A
    // reference stored across such a replacement would dangle.
    CCameraDeviceUSBx& device() { return *r.device; }
    Model& model() { return *r.model; }
};

class UsbBaseDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(r.device) << "the simulated camera was not claimed"; }
    UsbRig<CCameraDeviceUSB> r;
};

}  // namespace

// --- request and response ----------------------------------------------------------------

TEST_F(UsbDeviceTest, ConsecutiveRequestsCarryConsecutiveIdsAndTheResponseIsMatched)
{
    // The camera knows parameters by number and the device by name: number 10 here is what
    // "Device:Iso" reads, as the request body below confirms.
    model().SetInt(10, 400);
    sCameraParameter value;
    ASSERT_EQ(device().ReadParameter("Device:Iso", value), kVarOK);
    EXPECT_EQ(value.values, (std::vector<uint64_t>{400}));
    ASSERT_EQ(device().ReadParameter("Device:Shutter", value), kDeviceValueMissing) << "the camera has no shutter";
    const auto requests = model().Requests();
    // The read that ended in kDeviceValueMissing is counted too: the device asks the camera before
    // it knows that there is no value.
    ASSERT_EQ(requests.size(), 2u);
    // The sum is cut back to 16 bits because adding 1 promotes to int: after id 65535 the next
    // expected id is 0, not 65536.
    EXPECT_EQ(uint16_t(requests[1].id), uint16_t(requests[0].id + 1));
    EXPECT_EQ(requests[0].kind, kMessageReadParameter);
    // The body is the parameter number as two bytes, low byte first.
    EXPECT_EQ(requests[0].body, (Bytes{10, 0}));
}

TEST_F(UsbDeviceTest, ResponsesThatAnswerNothingFailTheRequest)
{
    struct Case {
        Model::Fault fault;
        bool write;
        const char* what;
    };
    // Four ways of not answering, all expected to end in the same code. ShortResponse is paired
    // with a write because the missing 4-byte result belongs to a write's answer.
    const Case cases[] = {
        {Model::Fault::WrongId, false, "another id"},
        {Model::Fault::TwoBytes, false, "a 2-byte message"},
        {Model::Fault::ShortResponse, true, "a write answered without its 4-byte result"},
        {Model::Fault::Silent, false, "silence"},
    };
    model().SetInt(10, 100);
    for (const Case& c : cases) {
        // The fault is not taken back afterwards, and the write at the end of the pass must still
        // succeed. The loop thus relies on a fault spoiling one exchange and no more.
        model().SetFault(c.fault);
        sCameraParameter value;
        const ResultCode result = c.write ? WriteParameterInt(device(), "Device:Iso", 200)
                                          : device().ReadParameter("Device:Iso", value);
        EXPECT_EQ(result, kDeviceNoAnswer) << c.what;
        // The next exchange is unharmed.
        device().ClearParameterCache();
        // Writing 100 also puts the camera back to its starting value, whatever became of the 200
        // in the write case.
        EXPECT_EQ(WriteParameterInt(device(), "Device:Iso", 100), kVarOK) << "after " << c.what;
    }
}

TEST_F(UsbDeviceTest, ALateResponseIsDroppedByTheNextRequest)
{
    model().SetInt(10, 100);
    model().SetFault(Model::Fault::Late);
    sCameraParameter value;
    EXPECT_EQ(device().ReadParameter("Device:Iso", value), kDeviceNoAnswer);
    // The held response to the first request goes out now, when nobody waits for it any more.
    model().ReleaseLate();
    // Waits until the stale response has been stored by the device. If the next request started
    // earlier, the response might arrive during that request instead of before it, which is a
    // different case.
    ASSERT_TRUE(Eventually([&] { return r.device->ResponseStored(); }));
    // The value changes from 100 to 800 so that the two answers can be told apart: 100 below would
    // mean that the stale response had been taken for the new one.
    model().SetInt(10, 800);
    ASSERT_EQ(device().ReadParameter("Device:Iso", value), kVarOK);
    EXPECT_EQ(value.values, (std::vector<uint64_t>{800}));
}

TEST_F(UsbDeviceTest, EventsDuringAWaitAreHandledAndTheWaitGoesOn)
{
    Inbox<std::string> changes;
    device().SetParameterChangedCallback(
        [&](const std::string& name, const sCameraParameter&) { changes.Add(name); });
    model().SetInt(10, 100);
    // Holding the answer back keeps the reader in its wait for as long as the test needs to send
    // an event into it.
    model().SetFault(Model::Fault::Late);
    auto pending = std::async(std::launch::async, [&] {
        sCameraParameter value;
        return device().ReadParameter("Device:Iso", value);
    });
    // The request has reached the camera, so the other thread is past sending when the event goes
    // out. ReleaseLate must stay behind the wait for the event, or the read could end before the
    // event was handled.
    ASSERT_TRUE(model().WaitForRequests(1, kWait));
    model().SendParameterChanged(47, "i80");
    ASSERT_TRUE(changes.WaitFor(1));
    EXPECT_EQ(changes.Items()[0], "Device:Battery");
    model().ReleaseLate();
    EXPECT_EQ(pending.get(), kVarOK);
}

// --- parameters --------------------------------------------------------------------------

TEST_F(UsbDeviceTest, ReadsAreCachedExceptRunningAndAHalfParsedValueIsNone)
{
    model().SetInt(10, 100);
    sCameraParameter value;
    ASSERT_EQ(device().ReadParameter("Device:Iso", value), kVarOK);
    // Counting starts after the first read, which has to go to the camera. From here on the count
    // may not move.
    const size_t sent = r.Sent();
    ASSERT_EQ(device().ReadParameter("Device:Iso", value), kVarOK);
    EXPECT_EQ(r.Sent(), sent) << "a cached name sends nothing";

    model().SetValue(48, "I3,1,2");
    EXPECT_EQ(device().ReadParameter("Device:WhiteBalance", value), kDeviceValueMissing);
    EXPECT_TRUE(value.values.empty());
    EXPECT_EQ(value.type, kParameterRational);
    // Reading the same name again gives the new value 2 only because the failure left nothing in
    // the cache that could answer in the camera's place.
    model().SetValue(48, "i2");
    ASSERT_EQ(device().ReadParameter("Device:WhiteBalance", value), kVarOK) << "a failed parse is not cached";
    EXPECT_EQ(value.values, (std::vector<uint64_t>{2}));
}

TEST_F(UsbBaseDeviceTest, RunningIsAskedEveryTimeAndWritesForgetTheCachedValue)
{
    // Number 28 is "Device:Running". The two reads below must cost two requests, where a cached
    // name would cost one.
    r.model->SetInt(28, 1);
    r.model->SetInt(10, 100);
    sCameraParameter value;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(r.device->ReadParameter("Device:Running", value), kVarOK);
    EXPECT_EQ(r.Sent(), 2u);
    ASSERT_EQ(r.device->ReadParameter("Device:Iso", value), kVarOK);
    // The 100 read just before is in the cache at this point. If the write left it there, the next
    // read would return 100 instead of 200.
    ASSERT_EQ(WriteParameterInt(*r.device, "Device:Iso", 200), kVarOK);
    ASSERT_EQ(r.device->ReadParameter("Device:Iso", value), kVarOK);
    EXPECT_EQ(value.values, (std::vector<uint64_t>{200}));
    EXPECT_EQ(r.model->Writes().back(), (std::pair<uint16_t, std::string>{10, "i200"}));

    // Action 3 will end with the camera's result 12. The caller sees the general kCameraRefused
    // and not the number 12.
    r.model->SetActionResult(3, 12);
    const uint32_t focus = 5;
    EXPECT_EQ(r.device->Action(3, const_cast<uint32_t*>(&focus)), kCameraRefused);
    // The two flags are readable and writable, so Iso can now be read but not written. Such a
    // write ends in the same code as a refused action.
    r.model->SetControl(10, true, false, "");
    EXPECT_EQ(WriteParameterInt(*r.device, "Device:Iso", 400), kCameraRefused);
}

TEST_F(UsbDeviceTest, ListParametersNamesOnlyTheNumbersOfTheTable)
{
    // 10 and 53 have names in the device's table and 999 has none, so three numbers give two
    // names. The four names after them are not in the camera's list: the device adds them itself,
    // and they come last in both lists.
    model().SetListed({10, 999, 53});
    std::vector<std::string> names;
    ASSERT_EQ(device().ListParameters(names), kVarOK);
    EXPECT_EQ(names, (std::vector<std::string>{"Device:Iso", "Device:LiveVideo", "Device:TransferSpeed",
                                               "Device:PreFetchHeaders", "Device:LinkRevision",
                                               "Device:ReducedLinkSpeed"}));
    // Two numbers give one entry here, and that entry is the bare prefix "Device:". A table entry
    // may therefore have an empty name and still be listed, while the other number is left out.
    model().SetListed({59, 34});
    names.clear();
    ASSERT_EQ(device().ListParameters(names), kVarOK);
    EXPECT_EQ(names, (std::vector<std::string>{"Device:", "Device:TransferSpeed", "Device:PreFetchHeaders",
                                               "Device:LinkRevision", "Device:ReducedLinkSpeed"}));
}

TEST_F(UsbDeviceTest, BodyTypeFollowsTheRealBody)
{
    struct Case {
        int32_t body;
        int32_t real;
        int32_t expected;
    };
    // Number 23 holds the body and number 40 the real body. Of these pairs, just 143 with 125
    // yields the real body. 143 with 130 stays 143, and 130 with 125 stays 130, so neither number
    // decides alone.
    for (const Case c : {Case{143, 125, 125}, Case{143, 130, 143}, Case{130, 125, 130}}) {
        model().SetInt(23, c.body);
        model().SetInt(40, c.real);
        // The new device is built before the assignment destroys the old one, so for a moment two
        // devices share r.usb. Without the replacement, the second and third case could be
        // answered from values cached in the first.
        r.device = std::make_unique<Probe<CCameraDeviceUSBx>>(r.usb);  // a fresh value cache
        int32_t body = 0;
        ASSERT_EQ(ReadParameterInt(device(), "Device:BodyType", body), kVarOK);
        EXPECT_EQ(body, c.expected) << c.body << "/" << c.real;
    }
}

TEST_F(UsbDeviceTest, ValuesTheDeviceSuppliesAndParametersItRefuses)
{
    struct Case {
        const char* name;
        int32_t expected;
    };
    const Case cases[] = {
        {"Device:IrType", 5},        {"Device:SensorWidth", 8384}, {"Device:SensorHeight", 6304},
        {"Device:Running", 1},       {"Device:Protocol", 5},       {"Device:LinkRevision", 0x0200},
        {"Device:MinDataBlockSize", 1024}, {"Device:ReducedLinkSpeed", 0}, {"Device:PreFetchHeaders", 0},
    };
    for (const Case& c : cases) {
        // Starts at a value that no case expects. Several cases expect 0, which a read that never
        // stored its result could otherwise seem to return.
        int32_t value = -1;
        ASSERT_EQ(ReadParameterInt(device(), c.name, value), kVarOK) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
    }
    EXPECT_EQ(r.Sent(), 0u) << "none of them asks the camera";
    sCameraParameter value;
    EXPECT_EQ(device().ReadParameter("Device:ExposureTime", value), kDeviceInvalidArgument);
    EXPECT_EQ(WriteParameterInt(device(), "Device:SensorType", 3), kDeviceInvalidArgument);

    // The camera reports blocks of 4 MiB under number 41, while live view gets 2 MiB. The two
    // block sizes are separate values, even though the second depends on a camera setting.
    model().SetInt(41, 0x400000);
    int32_t live = 0;
    ASSERT_EQ(ReadParameterInt(device(), "Device:MaxBlockSizeLiveView", live), kVarOK);
    EXPECT_EQ(live, 0x200000) << "tunnel version 1";

    // The camera's number is 3. With ",1" after the name the first entry is 2, and once a host
    // value of 7 is set, the plain name gives 7 and not the camera's 3.
    model().SetInt(45, 3);
    ASSERT_EQ(device().ReadParameter("Device:CurrentImages,1", value), kVarOK);
    EXPECT_EQ(value.values, (std::vector<uint64_t>{2, 0, 0}));
    device().SetHostValue(7);
    ASSERT_EQ(device().ReadParameter("Device:CurrentImages", value), kVarOK);
    EXPECT_EQ(value.values, (std::vector<uint64_t>{7, 0, 0}));
}

// --- data reads --------------------------------------------------------------------------

TEST_F(UsbDeviceTest, ACaptureIsAskedForAtOffsetZeroOnlyAndReadOnInPieces)
{
    const Bytes capture = Pattern(8192, 3);
    const uint32_t index = model().AddCapture(std::make_shared<const Bytes>(capture));
    Bytes got(8192);
    // The length goes in by reference and can come back changed, as the calibration test shows
    // with 8192 turning into 4096. It is therefore set again before each read.
    uint32_t length = 4096;
    ASSERT_EQ(device().ReadData(MakeLocation(kImageMemoryCameraData, index), 0, got.data(), length), kVarOK);
    length = 4096;
    // The offset is not sent to the camera, so this piece is simply the next 4096 bytes on the
    // endpoint. Pieces of a capture have to be read in order, starting at offset 0.
    ASSERT_EQ(device().ReadData(MakeLocation(kImageMemoryCameraData, index), 4096, got.data() + 4096, length),
              kVarOK);
    EXPECT_EQ(got, capture);
    const auto requests = model().DataRequests();
    ASSERT_EQ(requests.size(), 1u) << "the second piece is read straight from the endpoint";
    EXPECT_EQ(requests[0].kind, 4u);
    EXPECT_EQ(requests[0].index, index);
    EXPECT_EQ(requests[0].length, 0u);

    // No capture has index 99. The camera's own reason, 8, is kept inside the returned code,
    // unlike a refused action, whose number is lost.
    length = 16;
    EXPECT_EQ(device().ReadData(MakeLocation(kImageMemoryCameraData, 99), 0, got.data(), length),
              DataRequestRefused(8));
    length = 16;
    EXPECT_EQ(device().WriteData(MakeLocation(kImageMemoryCameraData, index), 0, got.data(), length), kVarOK);
}

TEST_F(UsbDeviceTest, AStalledOrDepartedCameraCostsACode)
{
    const uint32_t index = model().AddCapture(std::make_shared<const Bytes>(Pattern(65536, 1)));
    // The camera goes away after 1000 of the 65536 bytes, in the middle of a single read.
    model().UnplugDuringNextCaptureRead(1000);
    Bytes got(65536);
    uint32_t length = 65536;
    const ResultCode result = device().ReadData(MakeLocation(kImageMemoryCameraData, index), 0, got.data(), length);
    // Both codes are right, since the read may fail before or after the connection is known to be
    // gone. The exact code can be expected only after the wait below.
    EXPECT_TRUE(result == kDeviceNoAnswer || result == kDeviceNotConnected) << std::hex << result;
    ASSERT_TRUE(Eventually([&] { return !r.usb->Connected(); }));
    sCameraParameter value;
    EXPECT_EQ(device().ReadParameter("Device:Iso", value), kDeviceNotConnected);
    EXPECT_EQ(device().Action(2, nullptr), kDeviceNotConnected);
}

// A capture of 300 × 100 16-bit samples from our writer, cut to end inside a block of 4096.
Bytes StreamedCapture()
{
    lgtest::sKeltraCapture c = lgtest::TypicalCapture();
    c.fullWidth = 300;
    c.fullHeight = 100;
    Bytes bytes = lgtest::WriteKeltraCapture(c);
    // A size that is a multiple of 4096 would end on a full block and leave the short last block
    // untested. Taking 100 bytes off fixes that: 61440 bytes, 15 full blocks, would become 61340,
    // which is 14 blocks and 3996 bytes.
    if (bytes.size() % 4096 == 0)
        bytes.resize(bytes.size() - 100);
    return bytes;
}

// Makes by hand the notice of a finished capture, so that a test can call ReadImageData without
// going through an event. The index must be the one AddCapture returned and the size the true
// length, since the streaming test compares the whole result. State 3 is also what listed card
// files carry.
sCameraDeviceImage CompleteCapture(uint32_t index, size_t size)
{
    sCameraDeviceImage image;
    image.kind = kImageMemoryCameraData;
    image.index = index;
    image.size = uint32_t(size);
    image.state = 3;
    return image;
}

TEST_F(UsbDeviceTest, ACaptureStreamsWholeInBlocksAndIsDeletedOnce)
{
    // One data request per capture; every later block comes straight from the endpoint, on
    // the read-ahead thread or the caller's; then the camera deletes the capture.
    const Bytes capture = StreamedCapture();
    model().SetInt(41, 4096);
    for (const bool readAhead : {true, false}) {
        SCOPED_TRACE(readAhead ? "with read-ahead" : "without read-ahead");
        // Read-ahead is the behaviour when the key is absent, so this pass removes the key instead
        // of setting it to 0.
        if (readAhead)
            gDebugManager->RemoveKey("ReadImageDataWithoutThread", false);
        else
            gDebugManager->SetValue("ReadImageDataWithoutThread", false, 1);
        // The camera's record of data requests grows over both passes, so each pass compares with
        // the count it started from.
        const size_t before = model().DataRequests().size();
        const uint32_t index = model().AddCapture(std::make_shared<const Bytes>(capture));
        Bytes stream;
        int lastPieces = 0;
        const ImageDataSink sink = [&](const uint8_t* data, uint32_t offset, uint32_t length, bool last) {
            // Pieces are placed by their offset and the buffer grows as needed, so the comparison
            // with the capture checks the offsets as well as the bytes.
            if (stream.size() < size_t(offset) + length)
                stream.resize(size_t(offset) + length);
            std::copy(data, data + length, stream.begin() + offset);
            // Adds 1 for a piece marked last, so a missing mark gives 0 and a repeated one 2. Both
            // fail the check below.
            lastPieces += last;
            return 0;
        };
        ASSERT_EQ(device().ReadImageData(sink, {}, CompleteCapture(index, capture.size())), kVarOK);
        EXPECT_EQ(stream, capture);
        EXPECT_EQ(lastPieces, 1);
        const auto requests = model().DataRequests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().index, index);
        EXPECT_EQ(requests.back().offset, 0u);
        EXPECT_FALSE(model().HasCapture(index)) << "deleted on the camera";
    }
    // The debug manager is global, so a key left behind would switch read-ahead off for tests that
    // run later in the same process.
    gDebugManager->RemoveKey("ReadImageDataWithoutThread", false);
}

TEST_F(UsbDeviceTest, ACameraThatLeavesDuringACaptureReadCostsACode)
{
    // The camera sends three blocks and a little more, then leaves while the next block is
    // read ahead: a code, no piece marked last, nothing beyond what arrived, no hang.
    const Bytes capture = StreamedCapture();
    model().SetInt(41, 4096);
    const uint32_t index = model().AddCapture(std::make_shared<const Bytes>(capture));
    // 3 * 4096 + 100 is 12388 bytes: blocks at offsets 0, 4096 and 8192 are complete, and the
    // fourth breaks off after 100 bytes.
    model().UnplugDuringNextCaptureRead(3 * 4096 + 100);
    uint32_t next = 0;
    bool inOrder = true;
    bool anyLast = false;
    const ImageDataSink sink = [&](const uint8_t*, uint32_t offset, uint32_t length, bool last) {
        // Each piece must start where the one before ended. A skipped or repeated block turns the
        // flag false, and it stays false.
        inOrder = inOrder && offset == next;
        next = offset + length;
        anyLast = anyLast || last;
        return 0;
    };
    const ResultCode result = device().ReadImageData(sink, {}, CompleteCapture(index, capture.size()));
    EXPECT_TRUE(result == kDeviceNoAnswer || result == kDeviceNotConnected) << std::hex << result;
    EXPECT_TRUE(inOrder);
    EXPECT_FALSE(anyLast);
    // The 100 bytes of the broken block may not be handed on, so the end is at most 12288. It is
    // an upper bound because the failure can stop the stream before all three full blocks were
    // passed to the sink.
    EXPECT_LE(next, 3u * 4096u);
    EXPECT_TRUE(Eventually([&] { return !r.usb->Connected(); }));
}

TEST_F(UsbDeviceTest, CalibrationReadsNeedTheControlQueryAndABufferThatHoldsTheBlock)
{
    const Bytes calibration = Pattern(4096, 9);
    model().SetCalibration(calibration);
    model().SetControl(43, true, false, "");
    Bytes buffer(8192);
    uint32_t length = 4096;
    EXPECT_EQ(device().ReadData(MakeLocation(kCalibrationCameraData, 0), 0, buffer.data(), length),
              kDeviceImageUnusable) << "before any control query";
    // Still no control query was made, yet the code differs from the one above: the length is
    // checked first. A length of 256 is refused for its size before the missing query matters.
    length = 256;
    EXPECT_EQ(device().ReadData(MakeLocation(kCalibrationCameraData, 0), 0, buffer.data(), length),
              kDeviceInvalidArgument);

    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange range;
    // This query is what opens calibration reads. The same kind of read that failed before it
    // succeeds after it.
    ASSERT_EQ(device().ControlParameter("Device:CalibrationBlockSize", canRead, canWrite, range), kVarOK);
    ASSERT_TRUE(canRead);
    // The caller offers more room than the block needs. The length comes back as the 4096 bytes
    // copied, and the camera is asked for the block's size, not for the buffer's.
    length = 8192;
    ASSERT_EQ(device().ReadData(MakeLocation(kCalibrationCameraData, 0), 0, buffer.data(), length), kVarOK);
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4096), calibration);
    EXPECT_EQ(model().DataRequests().back().length, 4096u) << "kind 2 asks for its length";

    model().SetInt(43, 8192);
    device().ClearParameterCache();
    // The new device has not made the control query and holds no block size from before, so it
    // must query again and learn 8192. The 4096 bytes offered next are then too few.
    r.device = std::make_unique<Probe<CCameraDeviceUSBx>>(r.usb);
    ASSERT_EQ(device().ControlParameter("Device:CalibrationBlockSize", canRead, canWrite, range), kVarOK);
    length = 4096;
    EXPECT_EQ(device().ReadData(MakeLocation(kCalibrationCameraData, 0), 0, buffer.data(), length),
              kDeviceInvalidArgument) << "a block larger than the caller's buffer is not copied";
    uint32_t written = 4;
    EXPECT_EQ(device().WriteData(MakeLocation(kCalibrationCameraData, 0), 0, buffer.data(), written),
              kDeviceInvalidArgument);
}

// --- events ------------------------------------------------------------------------------

TEST_F(UsbBaseDeviceTest, ErrorMessagesBecomeErrorImages)
{
    Inbox<sCameraDeviceImage> gone;
    // Camera errors arrive through the callback for images that are gone, not through one of their
    // own.
    r.device->SetImageCallback([&](sCameraDeviceImage image) { gone.Add(image); return true; }, kImageGoneCallback);
    struct Case {
        uint32_t code;
        std::string tag;
    };
    // Code 15 has the special tag ERR. Other codes give E and the low byte as two hex digits: 0x2A
    // becomes E2A, and 0x1FF loses its upper part and becomes EFF.
    const Case cases[] = {{15, std::string("ERR\0", 4)}, {0x2A, std::string("E2A\0", 4)},
                          {0x1FF, std::string("EFF\0", 4)}};
    size_t n = 0;
    for (const Case& c : cases) {
        Bytes body;
        Model::Put32(body, c.code);
        r.model->SendEvent(kMessageErrorMessage, body);
        // Waiting for each image before the next event is sent keeps the order, so back() is the
        // image of this case.
        ASSERT_TRUE(gone.WaitFor(++n));
        EXPECT_EQ(Tag(gone.Items().back()), c.tag) << c.code;
    }
}

TEST_F(UsbBaseDeviceTest, EventsShorterThanTheirFieldsAreDropped)
{
    Inbox<sCameraDeviceImage> appeared;
    Inbox<std::string> changes;
    Inbox<std::string> ranges;
    r.device->SetImageCallback([&](sCameraDeviceImage image) { appeared.Add(image); return true; },
                               kCompleteImageCallback);
    // Both image callbacks fill the same inbox. An image made from the cut-off error message would
    // therefore raise the count checked at the end, just as one from the cut-off image record
    // would.
    r.device->SetImageCallback([&](sCameraDeviceImage image) { appeared.Add(image); return true; },
                               kImageGoneCallback);
    r.device->SetParameterChangedCallback([&](const std::string& name, const sCameraParameter&) { changes.Add(name); });
    r.device->SetRangeChangedCallback([&](const std::string& name) { ranges.Add(name); });
    const Bytes record = Model::ImageRecord(4, 7, 100, 3, "mem");
    // Three bytes of header, then kind, index, size, state and three of the four tag characters:
    // the record is one byte short, the closest a dropped message can come to a whole one.
    r.model->SendRaw({0, 0, kMessageImageAppeared, 4, 7, 0, 0, 0, 100, 0, 0, 0, 3, 'm', 'e', 'm'});  // 16 bytes
    // The error code needs four bytes and has three here. Its first byte is 15, so reading it
    // anyway would give an ERR image.
    r.model->SendRaw({0, 0, kMessageErrorMessage, 15, 0, 0});                                      // 6 bytes
    r.model->SendRaw({0, 0, kMessageParameterChanged});
    r.model->SendRaw({0, 0, kMessageParameterRangeChanged});
    r.model->SendEvent(kMessageImageAppeared, record);
    r.model->SendEvent(kMessageParameterRangeChanged, {200});
    ASSERT_TRUE(appeared.WaitFor(1));
    ASSERT_TRUE(ranges.WaitFor(1));
    EXPECT_EQ(ranges.Items()[0], "Device:MaxTotalSizeLiveView");
    // A request after them all: its answer comes after every event was dispatched.
    sCameraParameter value;
    r.model->SetInt(10, 1);
    ASSERT_EQ(r.device->ReadParameter("Device:Iso", value), kVarOK);
    ASSERT_TRUE(Eventually([&] { return r.camera->WaitUntilDrained(0x82, std::chrono::milliseconds(0)); }));
    // One image from six events. The index 7 alone would not prove which record it came from,
    // because the cut-off record carries 7 too; the count has to be checked as well.
    EXPECT_EQ(appeared.Size(), 1u);
    EXPECT_EQ(appeared.Items()[0].index, 7u);
    EXPECT_EQ(changes.Size(), 0u);
}

TEST_F(UsbDeviceTest, MultiShotImagesAreTaggedInTurn)
{
    Inbox<sCameraDeviceImage> appeared;
    device().SetImageCallback([&](sCameraDeviceImage image) { appeared.Add(image); return true; },
                              kCompleteImageCallback);
    // The burst trace is not part of the device: it is read and changed through free functions.
    // The test sets it for four images, and the device counts it down to mode 0 itself.
    UpdateBurstTrace([](sBurstTrace& burst) { burst.mode = 4; burst.lastIndex = 0; });
    const std::string expected[] = {"M0/4", "M1/4", "M2/4", "M3/4", std::string("mem\0", 4)};
    for (uint32_t i = 0; i < 5; ++i) {
        model().SendEvent(kMessageImageAppeared, Model::ImageRecord(4, 7 + i, 100, 3, "mem"));
        // Tags follow the order in which images are handled, so each image is awaited before the
        // next is sent. Images 7 to 10 become M0/4 to M3/4, and image 11 keeps the camera's own
        // tag because the burst is over.
        ASSERT_TRUE(appeared.WaitFor(i + 1));
        EXPECT_EQ(Tag(appeared.Items()[i]), expected[i]) << "image " << 7 + i;
    }
    EXPECT_EQ(GetBurstTrace().mode, 0);
}

TEST_F(UsbDeviceTest, AnErrorReachesTheCaptureOnlyWhenItIsAnErrOrACaptureRuns)
{
    Inbox<sCameraDeviceImage> appeared;
    device().SetImageCallback([&](sCameraDeviceImage image) { appeared.Add(image); return true; },
                              kCompleteImageCallback);
    Inbox<std::string> judged;
    // The callbacks fill this test's inboxes: the device and its dispatch threads end
    // before the inboxes go, also when an assertion leaves early.
    const struct StopDeviceFirst {
        UsbRig<>& rig;
        // Locals are destroyed in reverse order, so this object has to be declared after the
        // inboxes that the callbacks fill. Moved above them, it would stop the device after they
        // were gone.
        ~StopDeviceFirst() { rig.device.reset(); }
    } stopDeviceFirst{r};
    // Every event runs on a thread of its own, so the two errors may be judged in either
    // order and long after they were sent. The device's own judge is wrapped to tell when
    // both were judged: only then does the capture start, or the E2A might be judged
    // during it.
    const ImageCallback judge = device().GetImageCallback(kImageGoneCallback);
    ASSERT_TRUE(judge);
    // The wrapper keeps judge by copy. The local variable is declared after stopDeviceFirst and so
    // is destroyed before the device stops; a reference to it could dangle while a last event is
    // handled.
    device().SetImageCallback(
        [&, judge](sCameraDeviceImage image) {
            const bool result = judge(image);
            // Recorded after the device's own callback has returned, so an entry here means that
            // the decision to forward or not has been made.
            judged.Add(Tag(image));
            return result;
        },
        kImageGoneCallback);
    Bytes e2a;
    Model::Put32(e2a, 0x2A);
    Bytes err;
    Model::Put32(err, 15);
    model().SendEvent(kMessageErrorMessage, e2a);
    model().SendEvent(kMessageErrorMessage, err);
    ASSERT_TRUE(judged.WaitFor(2));
    ASSERT_TRUE(appeared.WaitFor(1));
    EXPECT_EQ(appeared.Size(), 1u) << "the E2A outside a capture is not forwarded";
    EXPECT_EQ(Tag(appeared.Items()[0]), std::string("ERR\0", 4));

    sTakePictureArgument take;
    take.option = "Auto4";
    ASSERT_EQ(device().Action(kTakePictureAction, &take), kVarOK);
    EXPECT_EQ(device().BusyState(), 3);
    ASSERT_TRUE(appeared.WaitFor(2)) << "the capture the action made";
    model().SendEvent(kMessageErrorMessage, e2a);
    ASSERT_TRUE(appeared.WaitFor(3));
    // The event sent was E2A, but the capture receives it under the tag ERR. It is the third
    // entry, after the earlier ERR and the capture itself.
    EXPECT_EQ(Tag(appeared.Items()[2]), std::string("ERR\0", 4)) << "forwarded during a capture";
    EXPECT_EQ(model().Writes().back(), (std::pair<uint16_t, std::string>{25, "i0"}));

    model().SendEvent(kMessageImageDisappeared, Model::ImageRecord(4, 12, 0, 0, "mem"));
    // Four calls by now: the two errors before the capture, the E2A during it, and this
    // disappeared image. A disappeared image raises the highest removed index and is not
    // forwarded, so the other inbox stays at three.
    ASSERT_TRUE(judged.WaitFor(4));
    EXPECT_EQ(device().HighestRemovedIndex(), 12u);
    EXPECT_EQ(appeared.Size(), 3u);
}

// --- live video --------------------------------------------------------------------------

TEST_F(UsbDeviceTest, LiveVideoStreamsTheCamerasFramesByteForByte)
{
    const Bytes frame = usbsim::SimCamera::MakeLiveFrame(20000, 5);
    model().SetLiveFrame(frame);
    model().SetInt(14, 17);
    device().OnConnected();
    Inbox<sCameraDeviceImage> frames;
    // The callback does nothing but has to exist: when none is set, the camera's live video report
    // is ignored and the stream does not start.
    device().SetParameterChangedCallback([](const std::string&, const sCameraParameter&) {});
    device().SetImageCallback([&](sCameraDeviceImage image) { frames.Add(image); return true; }, kLiveVideoCallback);

    Bytes got(frame.size());
    uint32_t length = uint32_t(frame.size());
    EXPECT_EQ(device().ReadData(MakeLocation(kVideoMemoryCameraData, 0), 0, got.data(), length),
              kDeviceDataKindNotAccessible) << "before the stream runs";

    sLiveVideoArgument on(1);
    ASSERT_EQ(device().Action(kLiveVideoAction, on.bytes), kVarOK);
    EXPECT_EQ(device().BusyState(), 2);
    ASSERT_TRUE(frames.WaitFor(1));
    const sCameraDeviceImage notice = frames.Items()[0];
    EXPECT_EQ(notice.kind, kVideoMemoryCameraData);
    // The notice does not carry the length of the frame. Its size comes from the sensor type, so
    // the test reads with the frame's own size instead.
    EXPECT_EQ(notice.size, 27000000u) << "sensor type 17";
    EXPECT_EQ(Tag(notice), std::string("\0vid", 4));
    ASSERT_TRUE(Eventually([&] {
        // The length is set inside the retried step, because an attempt that fails may already
        // have changed it. Retrying is needed since the notice does not promise that a frame can
        // be read at once.
        length = uint32_t(frame.size());
        return device().ReadData(MakeLocation(kVideoMemoryCameraData, 0), 0, got.data(), length) == kVarOK;
    }));
    EXPECT_EQ(got, frame);
    // One frame read in pieces under one index; another index may not continue it.
    ASSERT_TRUE(Eventually([&] {
        length = 1000;
        return device().ReadData(MakeLocation(kVideoMemoryCameraData, 5), 0, got.data(), length) == kVarOK;
    }));
    length = 1000;
    ASSERT_EQ(device().ReadData(MakeLocation(kVideoMemoryCameraData, 5), 1000, got.data() + 1000, length), kVarOK);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 2000), Bytes(frame.begin(), frame.begin() + 2000));
    length = 1000;
    // Index 5 has begun a frame, and offset 1000 continues it. Index 6 has read nothing from
    // offset 0, so it has no frame to continue.
    EXPECT_EQ(device().ReadData(MakeLocation(kVideoMemoryCameraData, 6), 1000, got.data(), length), kCameraRefused);
    length = uint32_t(frame.size());
    // Offset 1000 plus a whole frame's length ends 1000 bytes behind the frame. The read is
    // refused and not shortened to what is left.
    EXPECT_EQ(device().ReadData(MakeLocation(kVideoMemoryCameraData, 5), 1000, got.data(), length),
              kDeviceNotAvailable) << "beyond the frame";

    sTakePictureArgument take;
    EXPECT_EQ(device().Action(kTakePictureAction, &take), kDeviceFailed) << "no capture while live video runs";

    sLiveVideoArgument off(0);
    ASSERT_EQ(device().Action(kLiveVideoAction, off.bytes), kVarOK);
    EXPECT_EQ(device().BusyState(), 0);
    // The busy state is 0 as soon as the action returns, but IsLiveVideoOn follows the camera's
    // report and needs a wait. IsLiveViewRunning is then checked without one.
    EXPECT_TRUE(Eventually([&] { return !device().IsLiveVideoOn(); }));
    EXPECT_FALSE(device().IsLiveViewRunning()) << "the stream's end is known before the report is";
    length = 1000;
    EXPECT_EQ(device().ReadData(MakeLocation(kVideoMemoryCameraData, 0), 0, got.data(), length),
              kDeviceDataKindNotAccessible);
}

TEST_F(UsbDeviceTest, LiveVideoIsIgnoredWithoutAParameterChangedCallback)
{
    model().SetLiveFrame(usbsim::SimCamera::MakeLiveFrame(4000, 1));
    sLiveVideoArgument on(1);
    // The action succeeds even though nothing will stream: its result speaks for the camera's
    // answer, not for the stream.
    ASSERT_EQ(device().Action(kLiveVideoAction, on.bytes), kVarOK);
    // The report came (the camera answered a request after it) but nobody listened.
    sCameraParameter value;
    ASSERT_EQ(device().ReadParameter("Device:Iso", value), kVarOK);
    EXPECT_FALSE(device().IsLiveVideoOn());
    EXPECT_EQ(r.usb->AsyncStreamStatus(), 0);
    sLiveVideoArgument off(0);
    EXPECT_EQ(device().Action(kLiveVideoAction, off.bytes), kVarOK);
}

// --- busy state --------------------------------------------------------------------------

TEST_F(UsbDeviceTest, BusyStateKeepsCapturesAndLiveVideoApart)
{
    // LockCapture returns the state from before the call: false the first time, true when the lock
    // was already held. The second call changes nothing, and the busy state is 1.
    EXPECT_FALSE(device().LockCapture(true));
    EXPECT_TRUE(device().LockCapture(true));
    EXPECT_EQ(device().BusyState(), 1);
    sLiveVideoArgument on(1);
    EXPECT_EQ(device().Action(kLiveVideoAction, on.bytes), kDeviceBusy);
    const size_t sent = r.Sent();
    sLiveVideoArgument off(0);
    // Switching live video off also frees the lock taken above, without any UnlockCapture: the
    // busy state goes from 1 to 0.
    EXPECT_EQ(device().Action(kLiveVideoAction, off.bytes), kVarOK);
    EXPECT_EQ(r.Sent(), sent + 1) << "mode 0 is sent in any state";
    EXPECT_EQ(device().BusyState(), 0);

    sTakePictureArgument take;
    take.option = "Auto4";
    ASSERT_EQ(device().Action(kTakePictureAction, &take), kVarOK);
    EXPECT_EQ(device().BusyState(), 3);
    // During a capture, state 3, live video is turned away as kDeviceBusy but a second capture as
    // kDeviceFailed. Callers that retry on busy have to know the difference.
    EXPECT_EQ(device().Action(kLiveVideoAction, on.bytes), kDeviceBusy);
    EXPECT_EQ(device().Action(kTakePictureAction, &take), kDeviceFailed);
    device().UnlockCapture(0);
    EXPECT_EQ(device().BusyState(), 3) << "only a negative unlock ends a capture";
    device().UnlockCapture(-1);
    EXPECT_EQ(device().BusyState(), 0);

    // Action 7 is the live video action. When the camera refuses it, the state must return to 0,
    // or the device would count as busy with a stream that never began.
    model().SetActionResult(7, 21);
    EXPECT_EQ(device().Action(kLiveVideoAction, on.bytes), kCameraRefused);
    EXPECT_EQ(device().BusyState(), 0);
}

// --- cards -------------------------------------------------------------------------------

TEST_F(UsbDeviceTest, VolumeLabelsNameTheVolumes)
{
    struct Case {
        std::string label;
        ResultCode result;
        std::vector<uint32_t> volumes;
        std::string first;
        std::string second;
    };
    // Names stand between slashes and end at the colon. The text after the colon and anything
    // before the first slash are dropped, so "junk/CF:" gives CF. A label without a colon fails
    // and leaves no volumes, and of four names the first two are kept.
    const Case cases[] = {
        {"/SD1/SD2:x", kVarOK, {0, 1}, "SD1", "SD2"},
        {"/SD1", kDeviceFailed, {}, "SD1", ""},
        {"junk/CF:", kVarOK, {0}, "CF", ""},
        {"/A/B/C/D:", kVarOK, {0, 1}, "A", "B"},
    };
    for (const Case& c : cases) {
        model().SetChars(49, c.label);
        r.device = std::make_unique<Probe<CCameraDeviceUSBx>>(r.usb);  // a fresh value cache
        sCameraParameter value;
        EXPECT_EQ(device().ReadParameter("Device:VolumeLabel", value), c.result) << c.label;
        EXPECT_EQ(device().Volumes(), c.volumes) << c.label;
        EXPECT_EQ(device().VolumeNames()[0].name, c.first) << c.label;
        EXPECT_EQ(device().VolumeNames()[1].name, c.second) << c.label;
    }
    model().SetChars(49, "/SD1/SD2:x");
    // Number 79 is the status that blocks the second volume. It is set before the label is read
    // because CanDoAction sends no request: the device must have learned the status by then.
    model().SetInt(79, 1);
    r.device = std::make_unique<Probe<CCameraDeviceUSBx>>(r.usb);
    sCameraParameter value;
    ASSERT_EQ(device().ReadParameter("Device:VolumeLabel", value), kVarOK);
    // The first part of the path picks the volume by name. SD1 and SD2 are known from the label,
    // and SD3 matches neither, so deleting there fails whatever the status is.
    sDeleteArgument first{"/SD1/DCIM/A.3FR"};
    sDeleteArgument second{"/SD2/DCIM/A.3FR"};
    sDeleteArgument none{"/SD3/DCIM/A.3FR"};
    const size_t sent = r.Sent();
    EXPECT_EQ(device().CanDoAction(kDeleteAction, &first), kVarOK);
    EXPECT_EQ(device().CanDoAction(kDeleteAction, &second), kDeviceFailed) << "status 1";
    EXPECT_EQ(device().CanDoAction(kDeleteAction, &none), kDeviceFailed);
    EXPECT_EQ(r.Sent(), sent) << "no request";
}

TEST_F(UsbDeviceTest, CardListingReadsBlocksAndPairsJpegsWithRawCaptures)
{
    // A block of 1112 bytes holds four directory entries, so nine files need three requests, at
    // offsets 0, 1112 and 2224.
    model().SetInt(41, 1112);
    model().SetChars(49, "/SD1:x");
    // Nine files, five listed. IMG_0001.JPG and IMG_0006.JPG give way to their raw captures, the
    // second although the case of the names differs. IMG_0002.JPG has no raw partner and stays.
    // The file under .trash and the text file are left out, and the lower-case .3fr counts as raw.
    const char* names[] = {"DCIM/IMG_0001.JPG", "DCIM/IMG_0001.3FR", "DCIM/IMG_0002.JPG", "DCIM/IMG_0003.3FR",
                           "DCIM/.trash/IMG_0004.3FR", "DCIM/IMG_0005.3fr", "DCIM/NOTES.TXT", "DCIM/IMG_0006.JPG",
                           "DCIM/img_0006.3FR"};
    // Runs parallel to names: 8 for the JPEGs, 1 for the raw captures, 2 for the text file. A file
    // added to one array needs its entry in the other and a higher loop bound.
    const uint8_t types[] = {8, 1, 8, 1, 1, 1, 2, 8, 1};
    std::map<std::string, Bytes> contents;
    for (size_t i = 0; i < 9; ++i) {
        Model::CardFile file;
        file.type = types[i];
        file.name = names[i];
        // Length and content both depend on i, so no two files are alike and a mix-up of indices
        // shows in the size or in the bytes.
        file.bytes = std::make_shared<const Bytes>(Pattern(3000 + i, uint8_t(i)));
        contents[names[i]] = *file.bytes;
        model().AddCardFile(0, file);
    }
    sCameraParameter value;
    ASSERT_EQ(device().ReadParameter("Device:VolumeLabel", value), kVarOK);
    EXPECT_TRUE(r.device->ImageListStale()) << "the volumes changed";
    std::vector<sCameraDeviceImage> images;
    ASSERT_EQ(device().ListImages(images, kImageStorageCameraData), kVarOK);

    const auto requests = model().DataRequests();
    ASSERT_EQ(requests.size(), 3u) << "nine files in blocks of four";
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].kind, 9u);
        EXPECT_EQ(requests[i].offset, 1112u * i);
        EXPECT_EQ(requests[i].length, 1112u);
    }
    std::vector<std::string> listed;
    for (const sCameraDeviceImage& image : images) {
        std::string name;
        ASSERT_EQ(device().GetLocationName(MakeLocation(kImageStorageCameraData, image.index), name), kVarOK);
        listed.push_back(name);
        EXPECT_EQ(Tag(image), std::string("sto\0", 4));
        EXPECT_EQ(image.state, 3);
        // An unknown name makes operator[] add an empty entry, so a wrong name fails here as a
        // size of 0 and does not end the test with a crash.
        EXPECT_EQ(image.size, contents[name].size());
    }
    // Sorted so that the check does not depend on the listing's order. Upper-case letters sort
    // before lower-case ones, which puts img_0006.3FR last.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"DCIM/IMG_0001.3FR", "DCIM/IMG_0002.JPG", "DCIM/IMG_0003.3FR",
                                                "DCIM/IMG_0005.3fr", "DCIM/img_0006.3FR"}));

    // A listed image reads as its named file, byte for byte.
    const sCameraDeviceImage image = images.front();
    std::string name;
    ASSERT_EQ(device().GetLocationName(MakeLocation(kImageStorageCameraData, image.index), name), kVarOK);
    Bytes got(image.size);
    uint32_t length = image.size;
    ASSERT_EQ(device().ReadData(MakeLocation(kImageStorageCameraData, image.index), 0, got.data(), length), kVarOK);
    EXPECT_EQ(got, contents[name]);
    EXPECT_EQ(model().DataRequests().back().name, name);
    length = 10;
    EXPECT_EQ(device().ReadData(MakeLocation(kImageStorageCameraData, 0x3000), 0, got.data(), length),
              kDeviceInvalidArgument);
}

TEST_F(UsbDeviceTest, LocationsAndTheirDescriptions)
{
    std::vector<int32_t> kinds;
    ASSERT_EQ(device().ListLocations(kinds), kVarOK);
    EXPECT_EQ(kinds, (std::vector<int32_t>{2, 4, 5, 6, 9, 12}));
    model().SetChars(49, "/SD1/SD2:x");
    sCameraParameter value;
    ASSERT_EQ(device().ReadParameter("Device:VolumeLabel", value), kVarOK);
    // Each flag starts as the opposite of what is expected, so a call that leaves one untouched is
    // noticed.
    bool byIndex = false;
    bool present = true;
    bool writable = false;
    sCameraParameterRange spec;
    ASSERT_EQ(device().ReadWriteLocationSpec(kFileAllocationCameraData, byIndex, present, writable, spec), kVarOK);
    EXPECT_TRUE(byIndex);
    EXPECT_FALSE(present);
    // The two values are the indices of the volumes SD1 and SD2 from the label read above.
    EXPECT_EQ(spec.values, (std::vector<uint64_t>{0, 1}));
    ASSERT_EQ(device().ReadWriteLocationSpec(kTestCmdData, byIndex, present, writable, spec), kVarOK);
    EXPECT_TRUE(writable);
    // Neither 0 nor 7 is among the kinds that ListLocations returned, although 7 lies between
    // listed ones. A check of the range alone would let it through.
    EXPECT_EQ(device().ReadWriteLocationSpec(0, byIndex, present, writable, spec), kDeviceDataKindNotAccessible);
    EXPECT_EQ(device().ReadWriteLocationSpec(7, byIndex, present, writable, spec), kDeviceDataKindNotAccessible);
}

TEST_F(UsbDeviceTest, ControlQueriesAreCachedAndFocusModesTranslated)
{
    // The camera's focus numbers are not the device's modes: the camera's 6 reads as mode 3, and
    // mode 0 is written as the camera's 3. The range is translated as well, so callers never see 0
    // to 7.
    model().SetInt(2, 6);
    model().SetControl(2, true, true, "MNi0,7,1");
    bool canRead = false;
    bool canWrite = false;
    sCameraParameterRange range;
    ASSERT_EQ(device().ControlParameter("Device:FocusModeParam", canRead, canWrite, range), kVarOK);
    EXPECT_EQ(range.values, (std::vector<uint64_t>{0, 1, 2, 3})) << "a 0..7 range becomes the four modes";
    const size_t sent = r.Sent();
    ASSERT_EQ(device().ControlParameter("Device:FocusModeParam", canRead, canWrite, range), kVarOK);
    EXPECT_EQ(r.Sent(), sent) << "cached";
    int32_t mode = -1;
    ASSERT_EQ(ReadParameterInt(device(), "Device:FocusModeParam", mode), kVarOK);
    EXPECT_EQ(mode, 3);
    ASSERT_EQ(WriteParameterInt(device(), "Device:FocusModeParam", 0), kVarOK);
    EXPECT_EQ(model().Writes().back(), (std::pair<uint16_t, std::string>{2, "i3"}));

    // The range is 10 to 20, so a write of 50 goes out as 20 and still succeeds. The test does not
    // query the range first: the write finds it by itself.
    model().SetControl(8, true, true, "MNi10,20,1");
    ASSERT_EQ(WriteParameterInt(device(), "Device:Aperture", 50), kVarOK);
    EXPECT_EQ(model().Writes().back(), (std::pair<uint16_t, std::string>{8, "i20"})) << "clamped into its range";
    // The write reports success but sends nothing, so the result does not tell the caller that
    // live video was not switched.
    EXPECT_EQ(WriteParameterInt(device(), "Device:LiveVideo", 1), kVarOK);
    EXPECT_NE(model().Writes().back().first, 53) << "live video is switched by its action only";
}

TEST(UsbDeviceLifetimeTest, TheDestructorWaitsForEventHandlersStillRunning)
{
    UsbRig<CCameraDeviceUSB> r;
    ASSERT_TRUE(r.device);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A raw pointer, because reset() empties r.device before it runs the destructor. The handler
    // would find null there while the device is still being destroyed.
    CCameraDeviceUSB* device = r.device.get();
    r.device->SetImageCallback(
        [&, device](sCameraDeviceImage) {
            entered.set_value();
            released.wait();
            // Still a live device here: the destructor has not run past the handlers.
            return !device->IsLiveVideoOn();
        },
        kCompleteImageCallback);
    r.model->SendEvent(kMessageImageAppeared, Model::ImageRecord(4, 1, 10, 3, "mem"));
    // Destruction may start only when the handler is known to be inside the callback; otherwise
    // the device could be gone before the event was handled, and no waiting would be tested.
    entered.get_future().wait();
    auto destroyed = std::async(std::launch::async, [&] { r.device.reset(); });
    release.set_value();
    // Returns once the destructor has finished, which needs the handler to have returned. If the
    // two blocked each other, the test would hang here.
    destroyed.get();
    // Events after the device went reach nobody.
    r.model->SendEvent(kMessageImageAppeared, Model::ImageRecord(4, 2, 10, 3, "mem"));
    // The second event has left the endpoint and nobody took it. Had it reached the callback, the
    // second set_value on the same promise would have thrown.
    EXPECT_TRUE(r.camera->WaitUntilDrained(0x82, kWait));
}
