// The device base: image callbacks and their fill rule, the two queues, the default image
// list over a device's parameters and data, and the utilities over the debug manager.
#include "camera/device/CameraDevice.h"

#include "support/TestCameraDevice.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace CameraDevice;
using lgtest::CTestCameraDevice;
using lgtest::MakeImage;

// A callback that tells which one was called by the index it returns through `seen`.
ImageCallback Marker(int id, int& seen)
{
    // `id` is copied into the lambda but `seen` is held by reference, so markers built on the same
    // variable share it and it must be alive whenever a stored callback runs.
    return [id, &seen](sCameraDeviceImage) {
        seen = id;
        return true;
    };
}

// Runs the callback stored at `which` and returns the id of the marker that answered, or -1 when
// none is set.
int Call(const CCameraDevice& device, int which, int& seen)
{
    // Without this reset, an id left by an earlier call could pass for the answer of a callback
    // that wrote nothing.
    seen = 0;
    const ImageCallback callback = device.GetImageCallback(which);
    if (!callback)
        return -1;
    callback(MakeImage(4, 1));
    return seen;
}

TEST(CameraDevice, ImageCallbackFillRule)
{
    CTestCameraDevice device;
    int seen = 0;
    // Setting callback 0 on an empty device also fills 1 and 2, while 3 and 4 stay empty and give
    // -1 below.
    EXPECT_EQ(device.SetImageCallback(Marker(1, seen), 0), kVarOK);
    EXPECT_EQ(Call(device, 0, seen), 1);
    EXPECT_EQ(Call(device, 1, seen), 1);
    EXPECT_EQ(Call(device, 2, seen), 1);
    EXPECT_EQ(Call(device, 3, seen), -1);
    EXPECT_EQ(Call(device, 4, seen), -1);

    // An explicit set replaces what the fill put at 1, but the fill writes only to empty places,
    // so 2 keeps marker 1.
    EXPECT_EQ(device.SetImageCallback(Marker(2, seen), 1), kVarOK);
    EXPECT_EQ(Call(device, 1, seen), 2);
    EXPECT_EQ(Call(device, 2, seen), 1) << "callback 2 was already set";

    // Valid indexes run from 0 to 4, so these are the nearest values outside each end.
    for (const int which : {5, -1}) {
        EXPECT_EQ(device.SetImageCallback(Marker(3, seen), which), kDeviceInvalidArgument);
        EXPECT_EQ(device.GetImageCallback(which), nullptr);
    }
    // A refused set must not have stored marker 3 anywhere, neither directly nor through the fill
    // rule.
    for (int which = 0; which < 5; ++which)
        EXPECT_NE(Call(device, which, seen), 3) << which;

    // On a fresh device a preview callback fills the empty complete-image callback only.
    CTestCameraDevice fresh;
    EXPECT_EQ(fresh.SetImageCallback(Marker(4, seen), 1), kVarOK);
    // The fill does not run backwards: setting 1 reaches 2 but leaves 0 empty.
    EXPECT_EQ(Call(fresh, 0, seen), -1);
    EXPECT_EQ(Call(fresh, 2, seen), 4);
}

TEST(CameraDevice, ImageQueue)
{
    CTestCameraDevice device;
    EXPECT_TRUE(device.AddImage(MakeImage(4, 5)));
    // Only the state differs from the first image, so state plays no part in what counts as a
    // duplicate.
    EXPECT_FALSE(device.AddImage(MakeImage(4, 5, 1))) << "same kind and index";
    EXPECT_EQ(device.GetImageCount(), 1u);
    EXPECT_TRUE(device.AddImage(MakeImage(5, 5))) << "another kind";
    EXPECT_TRUE(device.AddImage(MakeImage(4, 7)));

    // The index passed to ClearImage is an inclusive upper limit. The queue holds indexes 5, 5 and
    // 7, so a limit of 3 matches none.
    device.ClearImage(MakeImage(4, 3));
    EXPECT_EQ(device.GetImageCount(), 3u) << "a limit below the oldest removes nothing";

    sCameraDeviceImage image;
    // Passing true hands out a copy and keeps the image queued, as the unchanged count shows;
    // passing false further down takes it out.
    ASSERT_TRUE(device.FetchNewImage(image, true));
    EXPECT_EQ(image.index, 5u);
    EXPECT_EQ(image.state, 3) << "the first one queued stays";
    EXPECT_EQ(device.GetImageCount(), 3u);

    // The limit applies across kinds: the argument has kind 4, yet the kind 5 image with index 5
    // goes too, leaving only index 7.
    device.ClearImage(MakeImage(4, 5));
    EXPECT_EQ(device.GetImageCount(), 1u) << "both images with index 5";
    ASSERT_TRUE(device.FetchNewImage(image, false));
    EXPECT_EQ(image.index, 7u);
    EXPECT_FALSE(device.FetchNewImage(image, false));
}

TEST(CameraDevice, ChangedParameterQueue)
{
    CTestCameraDevice device;
    EXPECT_TRUE(device.AddChangedParameter("Device:Iso"));
    EXPECT_TRUE(device.AddChangedParameter("Device:Aperture"));
    // A repeated name still reports success, unlike a repeated image, but adds no second entry.
    EXPECT_TRUE(device.AddChangedParameter("Device:Iso"));
    std::string name;
    // Peeking leaves the name queued, so the first get below returns "Device:Iso" again and the
    // second moves on to "Device:Aperture".
    ASSERT_TRUE(device.PeekChangedParameter(name));
    EXPECT_EQ(name, "Device:Iso");
    ASSERT_TRUE(device.GetChangedParameter(name, false));
    ASSERT_TRUE(device.GetChangedParameter(name, false));
    EXPECT_EQ(name, "Device:Aperture");
    EXPECT_FALSE(device.GetChangedParameter(name, false)) << "Iso was queued once";
}

// `count` image records of the given states, as the camera lays them out.
std::vector<uint8_t> Records(std::initializer_list<int32_t> states)
{
    std::vector<uint8_t> bytes;
    uint32_t index = 10;
    for (const int32_t state : states) {
        // The index advances for every state, empty ones included, so a record's index tells its
        // slot: slot 0 is 10, slot 2 is 12.
        const sCameraDeviceImage image = MakeImage(4, index++, state, 1000);
        const auto* raw = reinterpret_cast<const uint8_t*>(&image);
        // Records are copied as raw bytes, back to back, so the layout of sCameraDeviceImage is
        // itself the format that the list code has to parse.
        bytes.insert(bytes.end(), raw, raw + sizeof image);
    }
    return bytes;
}

TEST(CameraDevice, DefaultImageList)
{
    CTestCameraDevice device;
    // The list starts with an entry so that the empty result below proves old contents are
    // dropped.
    std::vector<sCameraDeviceImage> images = {MakeImage(4, 1)};

    // A card without images: nothing read, nothing listed.
    device.parameters["Device:MemoryCardImageCount"] = MakeIntParameter(0);
    EXPECT_EQ(device.ListImages(images, kImageStorageCameraData), kVarOK);
    EXPECT_TRUE(images.empty());
    EXPECT_EQ(device.readDataCalls, 0);

    // Three slots, the second empty, the third cut by the length the camera returned.
    device.parameters["Device:MemorySlotCount"] = MakeIntParameter(3);
    device.data[MakeLocation(kImageMemoryCameraData, 0)] = Records({3, 0, 2});
    // Three records of 20 bytes make 60, but only 50 are reported: two whole records and half of
    // the third. The second has state 0 and is skipped, which leaves index 10 alone.
    device.reportedLength = 2 * 20 + 10;
    EXPECT_EQ(device.ListImages(images, kImageMemoryCameraData), kVarOK);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].index, 10u);
    EXPECT_EQ(images[0].size, 1000u);

    // A device claiming more bytes than the buffer held is held to the buffer.
    device.reportedLength = 1000000;
    EXPECT_EQ(device.ListImages(images, kImageMemoryCameraData), kVarOK);
    // With the full buffer readable the third record counts again, while the one with state 0 is
    // still left out: 3 - 1 = 2.
    EXPECT_EQ(images.size(), 2u);

    // Kinds without a count parameter list nothing; a count the camera does not give fails.
    EXPECT_EQ(device.ListImages(images, kVideoMemoryCameraData), kVarOK);
    EXPECT_TRUE(images.empty());
    device.parameters.erase("Device:MemorySlotCount");
    EXPECT_EQ(device.ListImages(images, kImageMemoryCameraData), kDeviceValueMissing);

    // A count no camera holds is refused before anything is allocated or read.
    device.parameters["Device:MemorySlotCount"] = MakeIntParameter(0x7FFFFFFF);
    // At 20 bytes a record this count would need 42,949,672,940 bytes, more than 32 bits can hold.
    // The saved call count shows that the refusal came before any read.
    const int calls = device.readDataCalls;
    EXPECT_EQ(device.ListImages(images, kImageMemoryCameraData), kDeviceInvalidArgument);
    EXPECT_EQ(device.readDataCalls, calls);
}

TEST(CameraDevice, DefaultsAndNames)
{
    // The base class is used directly, not the test device, so these are the answers a derived
    // device inherits when it overrides nothing.
    CCameraDevice device;
    EXPECT_TRUE(device.IsValid());
    EXPECT_FALSE(device.IsSlowLink());
    EXPECT_FALSE(device.IsClassicLink());
    EXPECT_FALSE(device.IsLensShutterActive()) << "the kit was never initialised";
    uint8_t buffer[4];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(device.ReadFileData("x", 0, buffer, length), kDeviceNotSupported);
    std::string name;
    EXPECT_EQ(device.GetLocationName(MakeLocation(4, 0), name), kDeviceNotSupported);
    std::unique_ptr<sCameraDeviceState> state = std::make_unique<sCameraDeviceState>();
    // The pointer is passed as an lvalue, so ownership moves only if the callee takes it; on
    // refusal the caller still holds the state.
    EXPECT_FALSE(device.SetDeviceState(state));
    EXPECT_NE(state, nullptr) << "a refused state stays with the caller";
    EXPECT_EQ(device.GetDeviceState(), nullptr);

    EXPECT_EQ(GetCameraDataKindName(0), "UndefinedCameraData");
    EXPECT_EQ(GetCameraDataKindName(kImageStorageCameraData), "ImageStorageCameraData");
    EXPECT_EQ(GetCameraDataKindName(13), "FileCameraDeviceData");
    // Names cover kinds 0 to 13; a kind just outside either end gives an empty string, not an
    // error.
    EXPECT_EQ(GetCameraDataKindName(14), "");
    EXPECT_EQ(GetCameraDataKindName(-1), "");

    const Location location = MakeLocation(kImageStorageCameraData, 42);
    EXPECT_EQ(LocationKind(location), 5);
    EXPECT_EQ(LocationIndex(location), 42u);
    const sCameraDeviceImage image = MakeImage(5, 42);
    Location head = 0;
    // Copying the leading bytes compares the layout without reading the image through a pointer of
    // another type. Kind 5 and index 42 match the location built above, so the two encodings must
    // agree bit for bit.
    std::memcpy(&head, &image, sizeof head);
    EXPECT_EQ(head, location) << "an image begins with its location";
}

TEST(CameraDevice, UtilitiesOverTheDebugManager)
{
    CCameraDevice::Log("CTestCameraDevice::Read() slot %d", 3);
    EXPECT_TRUE(lgtest::LogContains("CTestCameraDevice::Read() slot 3"));
    CCameraDevice::Trace("traced %s", "line");
    EXPECT_TRUE(lgtest::LogContains("traced line"));
    // The text has to be longer than the log's line buffer, otherwise it would be logged whole and
    // the check below would fail.
    const std::string wide(3000, 'w');
    CCameraDevice::Log("%s", wide.c_str());
    EXPECT_FALSE(lgtest::LogContains(wide)) << "cut to the log's line buffer";

    gDebugManager->SetValue("ReadImageDataRetry", false, 2.6);
    int value = 0;
    // The key is found despite the different letter case, and 2.6 comes back as 3, so the value is
    // rounded and not truncated.
    EXPECT_TRUE(CCameraDevice::GetDebugInt("readimagedataretry", value));
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(CCameraDevice::IsDebugKey("ReadImageDataRetry"));
    EXPECT_FALSE(CCameraDevice::IsDebugKey("NoSuchKey"));
    EXPECT_FALSE(CCameraDevice::GetDebugInt("NoSuchKey", value));
    // A failed lookup leaves the output untouched, so a caller can preload it with a default.
    EXPECT_EQ(value, 3);
    // The debug manager is global, so a key left behind would still be set for tests that run
    // later in the same process.
    gDebugManager->RemoveKey("ReadImageDataRetry", false);

    const uint32_t before = CCameraDevice::Now();
    CCameraDevice::Sleep(20);
    // Unsigned subtraction stays right if the counter wraps: from 0xFFFFFFF8 to 0x0000000C is
    // still 20. Only a lower bound is checked, since a sleep may last longer than asked.
    EXPECT_GE(CCameraDevice::Now() - before, 20u);
}

}  // namespace
