// The camera's image directory over a fake camera: reading, entries with and without their
// volume, folders, volumes, removal, directory buffers and the classic directory scan.

#include "core/rawfile/X12ImageDirectory.h"

#include "core/foundation/DebugManager.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <memory>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// One image of the fake camera. The id forms the upper half of the image's handle, and nameResult
// lets the name lookup fail for this image while the others succeed.
struct sImage {
    uint32_t id;
    uint32_t size;
    std::string name;
    ResultCode nameResult = kVarOK;
};

// Answers the directory's questions from public fields. The directory works through a pointer to
// this object, so a test can change a field and call ReadDirectory again to see the effect.
class CFakeCamera : public IImageDirectoryCamera {
public:
    bool device = true;
    ResultCode labelResult = kVarOK;
    // The part before the colon holds the volume ids and the part after it the volume names,
    // paired by position.
    std::string label = "/A/B:/CARD1/CARD2";
    ResultCode listResult = kVarOK;
    std::vector<sImage> images;
    bool hardware = true;
    bool fault = false;
    // Records each parameter name in the order of the calls, so a test can check both what was
    // asked and how often.
    std::vector<std::string> asked;

    bool HasDevice() const override { return device; }
    ResultCode ReadParameterString(const std::string& name, std::string& text) override
    {
        asked.push_back(name);
        text = label;
        return labelResult;
    }
    ResultCode GetImageList(std::vector<sImageDirectoryItem>& items, int32_t kind) override
    {
        if (kind != 5)
            return kVarERROR;
        // The items are filled in even when listResult is an error. The ListFails case thus shows
        // that the directory goes by the result and drops a list that came with a failure.
        for (const sImage& i : images)
            items.push_back({uint64_t(i.id) << 32 | 5u, i.size});
        return listResult;
    }
    ResultCode GetImageName(uint64_t handle, std::string& name) override
    {
        for (const sImage& i : images) {
            // The upper 32 bits must match the id and the lower 32 must be the 5 that GetImageList
            // put there: image 11 has the handle 0xB00000005. A handle that was altered on the way
            // finds no image.
            if (uint64_t(i.id) << 32 == (handle & ~uint64_t(0xFFFFFFFF)) && (handle & 0xFFFFFFFF) == 5) {
                // The name is set before the result is returned, so a failing lookup still
                // delivers text that the caller has to ignore.
                name = i.name;
                return i.nameResult;
            }
        }
        return MakeResultError(0xD6, 4);
    }
    bool HasHardwareInterface() const override { return hardware; }
    bool HardwareReportsFault() const override { return fault; }
};

// The length is bounded by the field, so a name that fills it without a terminator is not read
// past its end.
std::string Name(const sImageDirectoryEntry& e)
{
    return std::string(e.name, strnlen(e.name, sizeof e.name));
}

// Each case alters a fresh camera and lists the names that must survive. A failed label or list
// makes the whole read fail, while a bad image name costs only that image. A missing device counts
// as a successful read of nothing.
TEST(X12ImageDirectory, ReadsTheCameraAndKeepsWhatItCan)
{
    struct sCase {
        const char* name;
        void (*change)(CFakeCamera&);
        bool read;
        std::vector<std::string> names;
        const char* log;
    } cases[] = {
        {"AllNames", [](CFakeCamera&) {}, true, {"DCIM/100/IMG_0001.3FR", "DCIM/100/IMG_0002.3FR", "DCIM/101/A.3FR", "TOP.3FR"},
         nullptr},
        {"NoDevice", [](CFakeCamera& c) { c.device = false; }, true, {}, nullptr},
        {"LabelFails", [](CFakeCamera& c) { c.labelResult = kVarERROR; }, false, {}, nullptr},
        {"LabelOf64", [](CFakeCamera& c) { c.label = std::string(64, 'L'); }, false, {}, nullptr},
        {"LabelOf63", [](CFakeCamera& c) { c.label = "/" + std::string(62, 'L'); }, true,
         {"DCIM/100/IMG_0001.3FR", "DCIM/100/IMG_0002.3FR", "DCIM/101/A.3FR", "TOP.3FR"}, nullptr},
        {"ListFails", [](CFakeCamera& c) { c.listResult = kVarERROR; }, false, {}, nullptr},
        {"NameFailsOrTooLong",
         [](CFakeCamera& c) {
             // The first two images drop out for different reasons, a failed lookup and a name of
             // 40 characters. The read still succeeds with the other two.
             c.images[0].nameResult = kVarERROR;
             c.images[1].name = std::string(40, 'N');
         },
         true, {"DCIM/101/A.3FR", "TOP.3FR"}, nullptr},
        {"NamesLeavingTheTree",
         [](CFakeCamera& c) {
             c.images[0].name = "/etc/passwd";
             c.images[1].name = "DCIM/../../x.3FR";
             // The length of 12 keeps the NUL after "OK.3FR" and the text behind it in the string.
             // The entry is expected to stay and to read as the part before the NUL.
             c.images[2].name = std::string("OK.3FR\0/../x", 12);
         },
         true, {"OK.3FR", "TOP.3FR"}, "\"/etc/passwd\" is left out"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared by the cases, so a line left from an earlier one could satisfy the
        // check below.
        gDebugManager->ClearLogLines();
        CFakeCamera camera;
        camera.images = {{11, 1000, "DCIM/100/IMG_0001.3FR"},
                         {12, 2000, "DCIM/100/IMG_0002.3FR"},
                         {13, 3000, "DCIM/101/A.3FR"},
                         {14, 4000, "TOP.3FR"}};
        // The change has to come before the directory is built, because the constructor already
        // reads the camera.
        c.change(camera);
        CX12_ImageDirectory directory(&camera);
        EXPECT_EQ(directory.IsReadFromCamera(), c.read);
        // Labels that start with '/' add no prefix: the whole names are the camera's.
        std::vector<std::string> whole;
        for (uint32_t i = 0; i < directory.GetCount(); ++i)
            whole.push_back(Name(directory.GetEntry(i, true)));
        EXPECT_EQ(whole, c.names);
        if (c.log != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.log));
        }
        // The label is asked for once per read. Index 2 also shows that id and size stay with
        // their name.
        if (std::string(c.name) == "AllNames") {
            EXPECT_EQ(camera.asked, std::vector<std::string>{"Device:VolumeLabel"});
            EXPECT_EQ(directory.GetEntry(2, false).id, 13u);
            EXPECT_EQ(directory.GetEntry(2, false).size, 3000u);
        }
    }
}

// Without the volume an entry's name is cut to what follows the last slash; with it the whole path
// is given, led by the label's prefix if there is one.
TEST(X12ImageDirectory, EntriesWithAndWithoutTheirVolume)
{
    CFakeCamera camera;
    camera.label = "/A:/CARD";
    camera.images = {{1, 10, "DCIM/100/IMG_0001.3FR"}};
    CX12_ImageDirectory directory(&camera);
    EXPECT_EQ(Name(directory.GetEntry(0, false)), "IMG_0001.3FR");
    EXPECT_EQ(Name(directory.GetEntry(0, true)), "DCIM/100/IMG_0001.3FR");
    // One entry is loaded, so index 1 is just past the end. An index outside the list, negative
    // ones included, yields an entry with id 0xFFFFFFFF and no name rather than a failure.
    const sImageDirectoryEntry outside = directory.GetEntry(1, false);
    EXPECT_EQ(outside.id, 0xFFFFFFFFu);
    EXPECT_EQ(outside.size, 0u);
    EXPECT_EQ(Name(outside), "");
    EXPECT_EQ(directory.GetEntry(-1, true).id, 0xFFFFFFFFu);

    // A label that starts with a name gives an upper-cased prefix; the copy is cut to 39.
    camera.label = "card_1x:/CARD";
    camera.images = {{1, 10, "DCIM/100/IMG_0001_WITH_A_LONG_NAME.3FR"}};
    directory.ReadDirectory();
    // The prefix CARD_1X takes 7 characters, which leaves 32 of the 38 in the camera's name. The
    // name alone would have fitted, so it is cut and not left out.
    EXPECT_EQ(Name(directory.GetEntry(0, true)), "CARD_1XDCIM/100/IMG_0001_WITH_A_LONG_NA");
}

// A label without a colon serves as its own list of names. An empty label has no names but still
// counts as one volume.
TEST(X12ImageDirectory, VolumesOfTheLabel)
{
    const struct {
        const char* label;
        uint32_t count;
        std::vector<std::string> names;
        const char* volumeName;
    } cases[] = {
        {"/A/B:/CARD1/CARD2", 2, {"/CARD1", "/CARD2"}, "/CARD1/CARD2"},
        {"/A", 1, {"/A"}, "/A"},
        {"", 1, {}, ""},
        {"/X/Y/Z:/ONE/TWO/THREE", 3, {"/ONE", "/TWO", "/THREE"}, "/ONE/TWO/THREE"},
    };
    for (const auto& c : cases) {
        CX12_ImageDirectory directory;
        ASSERT_TRUE(directory.SetName(c.label));
        EXPECT_EQ(directory.GetVolumeCount(), c.count) << c.label;
        EXPECT_EQ(directory.GetVolumeNames(), c.names) << c.label;
        EXPECT_EQ(directory.GetVolumeName(), c.volumeName) << c.label;
    }
    CX12_ImageDirectory directory;
    directory.SetName("/A/B:/CARD1/CARD2");
    // Ids and names are matched by position: /CARD2 is the second name, so it gets the second id,
    // /B. An unknown name gives an empty id.
    EXPECT_EQ(directory.GetVolumeId("/CARD2"), "/B");
    EXPECT_EQ(directory.GetVolumeId("/CARD1"), "/A");
    EXPECT_EQ(directory.GetVolumeId("/CARD3"), "");
    // A label of 64 characters is refused and the one set before stays in force.
    EXPECT_FALSE(directory.SetName(std::string(64, 'x')));
    EXPECT_EQ(directory.GetVolumeLabel(), "/A/B:/CARD1/CARD2");
}

// A folder is listed by the stored path of an image in it, not by a bare folder name. Images 1 and
// 7 share a folder apart from case, and the path of image 1 stands for both.
TEST(X12ImageDirectory, FoldersAndTheirEntries)
{
    CFakeCamera camera;
    camera.label = "V:/CARD";
    camera.images = {{1, 1, "dcim/200/a.3fr"},  {2, 1, "DCIM/100/B.3FR"}, {3, 1, "DCIM/100/C.3FR"},
                     {4, 1, "DCIM/101/D.3FR"},  {5, 1, "TOP.3FR"},        {6, 1, "MISC/E.3FR"},
                     {7, 1, "DCIM/200/F.3FR"}};
    CX12_ImageDirectory directory(&camera);
    // Sorted without regard to case; folders that compare equal appear once; top-level
    // images give no folder.
    EXPECT_EQ(directory.ListFolders(nullptr),
              (std::vector<std::string>{"DCIM/100/B.3FR", "DCIM/101/D.3FR", "dcim/200/a.3fr", "MISC/E.3FR"}));
    // The results are positions in the list, not image ids: positions 1 and 2 hold the images 2
    // and 3. The folder is matched by the path part right above the file name.
    EXPECT_EQ(directory.GetEntriesInFolder("100"), (std::vector<uint32_t>{1, 2}));
    // With the prefix V the whole name is VMISC/E.3FR, so the folder above the file is VMISC.
    EXPECT_EQ(directory.GetEntriesInFolder("VMISC"), (std::vector<uint32_t>{5})) << "the volume prefix counts";
    EXPECT_TRUE(directory.GetEntriesInFolder("TOP.3FR").empty());

    const std::string unknown = "/NONE";
    EXPECT_TRUE(directory.ListFolders(&unknown).empty());
    // Starts as true so that the check proves the call clears it. The bare file name is not found
    // although position 1 holds DCIM/100/B.3FR.
    bool found = true;
    EXPECT_EQ(directory.FindImage("B.3FR", found), -1);
    EXPECT_FALSE(found);
}

TEST(X12ImageDirectory, Removal)
{
    CFakeCamera camera;
    camera.images = {{1, 1, "A.3FR"}, {2, 1, "B.3FR"}, {3, 1, "C.3FR"}};
    CX12_ImageDirectory directory(&camera);
    directory.RemoveEntryAt(2);
    EXPECT_EQ(directory.GetCount(), 2u);
    EXPECT_EQ(Name(directory.GetEntry(1, false)), "B.3FR");
    // Only positions 0 and 1 are left, so this index is past the end and the call changes nothing.
    directory.RemoveEntryAt(2);
    EXPECT_EQ(directory.GetCount(), 2u);
    directory.RemoveEntryByName("b.3fr");
    EXPECT_EQ(directory.GetCount(), 2u) << "names match exactly";
    directory.RemoveEntryByName("A.3FR");
    EXPECT_EQ(directory.GetCount(), 1u);
    // Image 2 has moved from position 1 to 0: a removal closes the gap, so positions kept from
    // before it no longer hold.
    EXPECT_EQ(directory.GetEntry(0, false).id, 2u);
    EXPECT_FALSE(directory.IsEmpty());
}

// A directory is usable when the hardware interface is there, it reports no fault and the read
// succeeded. Each failing row breaks one of the three.
TEST(X12ImageDirectory, Usability)
{
    const struct {
        bool hardware, fault, labelFails, usable;
    } cases[] = {{true, false, false, true}, {true, true, false, false}, {false, false, false, false},
                 {true, false, true, false}};
    for (const auto& c : cases) {
        CFakeCamera camera;
        camera.hardware = c.hardware;
        camera.fault = c.fault;
        camera.labelResult = c.labelFails ? kVarERROR : kVarOK;
        CX12_ImageDirectory directory(&camera);
        EXPECT_EQ(directory.IsUsable(), c.usable);
    }
    CX12_ImageDirectory none;
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_FALSE(none.IsUsable());
}

TEST(X12ImageDirectory, ADetachedDirectoryKeepsItsEntriesAndAsksNoMore)
{
    std::unique_ptr<CX12_ImageDirectory> directory;
    {
        // A camera that lives for the read only.
        CFakeCamera camera;
        camera.images = {{1, 10, "DCIM/100/IMG_0001.3FR"}};
        directory = std::make_unique<CX12_ImageDirectory>(&camera);
        ASSERT_TRUE(directory->IsUsable());
        // The directory must let go of the camera before the block ends, since its pointer would
        // otherwise refer to a destroyed object.
        directory->DetachCamera();
    }
    EXPECT_EQ(directory->GetCount(), 1u);
    EXPECT_EQ(Name(directory->GetEntry(0, false)), "IMG_0001.3FR");
    EXPECT_FALSE(directory->IsUsable());
    // A read without a camera still empties the list, so the entries kept after the detach are
    // lost here.
    directory->ReadDirectory();
    EXPECT_EQ(directory->GetCount(), 0u) << "nothing is read without a camera";
}

// Builds a directory buffer: 32 bytes of label, the record count from byte 32, then records of 64
// bytes from byte 36. In a record, byte 8 starts the size, byte 20 the name and byte 52 the id.
// Count and ids are written as single bytes and must stay below 256. The extra bytes make the
// length disagree with the count.
std::vector<uint8_t> Buffer(const std::string& label, const std::vector<std::pair<uint32_t, std::string>>& records,
                            int64_t extra = 0)
{
    std::vector<uint8_t> b(36 + 64 * records.size(), 0);
    std::memcpy(b.data(), label.data(), std::min<size_t>(label.size(), 32));
    b[32] = uint8_t(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        uint8_t* r = b.data() + 36 + 64 * i;
        r[8] = uint8_t(100 + i);
        r[52] = uint8_t(records[i].first);
        // A name of 28 bytes fills its field up to byte 48 and gets no terminator.
        std::memcpy(r + 20, records[i].second.data(), std::min<size_t>(records[i].second.size(), 28));
    }
    b.resize(size_t(int64_t(b.size()) + extra));
    return b;
}

TEST(X12ImageDirectory, DirectoryBuffers)
{
    CX12_ImageDirectory directory;
    // The third name is absolute and is left out, so the count is 2 while the capacity stays at
    // the 3 records of the buffer.
    std::vector<uint8_t> b = Buffer("/A:/CARD", {{7, "DCIM/IMG_1.3FR"}, {9, std::string(28, 'Z')}, {10, "/abs.3FR"}});
    ASSERT_EQ(directory.SetFromBuffer(b.data(), b.size()), kVarOK);
    EXPECT_EQ(directory.GetVolumeLabel(), "/A:/CARD");
    ASSERT_EQ(directory.GetCount(), 2u);
    EXPECT_EQ(directory.GetCapacity(), 3u);
    EXPECT_EQ(directory.GetEntry(0, true).id, 7u);
    EXPECT_EQ(directory.GetEntry(0, true).size, 100u);
    EXPECT_EQ(Name(directory.GetEntry(1, true)), std::string(28, 'Z')) << "a full name field ends at its field";

    // One record needs exactly 36 + 64 = 100 bytes. Lengths of 99, 101 and 164 are refused, the
    // last although it holds a whole further record.
    for (int64_t extra : {-1, 1, 64}) {
        gDebugManager->ClearLogLines();
        std::vector<uint8_t> bad = Buffer("L", {{1, "A.3FR"}}, extra);
        EXPECT_EQ(directory.SetFromBuffer(bad.data(), bad.size()), kVarERROR) << extra;
        EXPECT_TRUE(lgtest::LogContains("CCameraProxyHelper::ImageDirectoryFromBuffer unexpected buffer size"));
    }
    // A count whose records would pass 4 GiB is not wrapped into a small size.
    std::vector<uint8_t> huge(36, 0);
    huge[32] = huge[33] = huge[34] = huge[35] = 0xFF;
    EXPECT_EQ(directory.SetFromBuffer(huge.data(), huge.size()), kVarERROR);
}

// Plays both the hardware and the device of the classic scan, so one object is passed for both
// arguments.
class CFakeClassic : public IClassicDirectoryHardware, public IClassicDirectoryDevice {
public:
    uint32_t recordSize = 64;
    // Counted in steps of 8 bytes from byte 20, so 1 means 20 + 8 = 28.
    uint32_t nameOffset = 1;  // names at byte 28
    std::vector<std::vector<uint8_t>> records;
    uint64_t asked = 0;
    int32_t askedType = 0;

    // Uses recordSize and nameOffset as they are now, so both must be set before the first call.
    // The name must end before the last byte of the record, because it is not cut here and that
    // byte is then overwritten with a marker.
    void Add(const std::string& name, uint8_t attribute = 0)
    {
        std::vector<uint8_t> r(recordSize, 0);
        r[0] = attribute;
        // Numbers the records from 1, so the output shows which record it was copied from.
        r[8] = uint8_t(records.size() + 1);
        std::memcpy(r.data() + 20 + 8 * nameOffset, name.data(), name.size());
        r[recordSize - 1] = 0xEE;
        records.push_back(r);
    }
    uint32_t GetDirectoryRecordCount(int32_t memory) override { return memory == 1 ? uint32_t(records.size()) : 0; }
    uint32_t GetDirectoryRecordSize() override { return recordSize; }
    uint32_t GetDirectoryNameOffset() override { return nameOffset; }
    ResultCode ReadData(int32_t type, uint8_t* buffer, uint64_t size) override
    {
        // Keeps the requested size for the test. The copy below goes by the records and not by
        // this size, so the buffer must have room for all of them.
        asked = size;
        askedType = type;
        for (size_t i = 0; i < records.size(); ++i)
            std::memcpy(buffer + i * recordSize, records[i].data(), recordSize);
        return kVarOK;
    }
};

TEST(X12ImageDirectory, ClassicScan)
{
    CFakeClassic camera;
    const struct {
        const char* name;
        uint8_t attribute;
        const char* kept;
    } cases[] = {
        {"IMG.ABCD.3FR", 0, "IMG.ABCD.3FR"}, {"A.B.3FR", 0, "A.B.3FR"}, {"A.B.C", 0, nullptr},
        {"DIR", 0, nullptr},                 {"dir\\low.tif", 0, "DIR/LOW.TIF"}, {"HIDDEN.3FR", 0x02, nullptr},
        {"SYS.DNG", 0x10, nullptr},          {"READONLY.DNG", 0x01, "READONLY.DNG"}, {"A.3FR", 0, "A.3FR"},
        {"a.3fr", 0, nullptr} /* listed already */, {"PIC.JPG", 0, nullptr}, {"X.3FR/Y", 0, nullptr},
        {"BAD-NAME.3FR", 0, nullptr},
    };
    for (const auto& c : cases)
        camera.Add(c.name, c.attribute);
    uint32_t count = 0;
    std::vector<uint8_t> out = CX12_ImageDirectory::ScanClassicDirectory(camera, camera, count);
    EXPECT_EQ(camera.askedType, 9);
    EXPECT_EQ(camera.asked, 1024u) << "13 records of 64 bytes rounded up to 512";
    std::vector<std::string> kept, expected;
    for (const auto& c : cases)
        if (c.kept != nullptr)
            expected.push_back(c.kept);
    ASSERT_EQ(out.size(), size_t(count) * 64);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = out.data() + 64 * i;
        kept.push_back(std::string(reinterpret_cast<const char*>(r + 20), strnlen(reinterpret_cast<const char*>(r + 20), 28)));
        // The marker in the last byte of the camera's 64-byte record, byte 63, arrives at byte 48
        // of the output record, right behind the 28-byte name.
        EXPECT_EQ(r[48], 0xEE);
    }
    EXPECT_EQ(kept, expected);
    // Offsets 0-19 copy the camera's record, 52 holds its index.
    ASSERT_GE(count, 2u);
    EXPECT_EQ(out[8], 1);
    EXPECT_EQ(out[64 + 52], 1);

    // The records feed a directory as a buffer would.
    CX12_ImageDirectory directory;
    directory.SetEntriesFromRecords(count, out.data());
    EXPECT_EQ(directory.GetCount(), count);
    // Position 2 holds DIR/LOW.TIF, the third name kept, and is shown without its folder.
    EXPECT_EQ(Name(directory.GetEntry(2, false)), "LOW.TIF");

    CFakeClassic empty;
    EXPECT_TRUE(CX12_ImageDirectory::ScanClassicDirectory(empty, empty, count).empty());
    // The variable still held the count of the first scan, so this proves that an empty scan
    // resets it.
    EXPECT_EQ(count, 0u);
    CFakeClassic huge;
    huge.recordSize = 0;
    // The records are added directly because Add writes into the record and needs at least one
    // byte. Three records of size 0 must also give an empty result.
    huge.records.resize(3);
    EXPECT_TRUE(CX12_ImageDirectory::ScanClassicDirectory(huge, huge, count).empty());
}

// A record of 40 bytes has its last byte at 39, inside the range of the name field. The marker
// there must not be carried to byte 48, which stays 0.
TEST(X12ImageDirectory, ShortRecordsLeaveTheLastByteOut)
{
    CFakeClassic camera;
    camera.recordSize = 40;
    camera.nameOffset = 0;
    camera.Add("SHORT.TIF");
    uint32_t count = 0;
    std::vector<uint8_t> out = CX12_ImageDirectory::ScanClassicDirectory(camera, camera, count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(out[48], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 20)), "SHORT.TIF");
}

}  // namespace
