// Writes the seed corpora of the raw video, metadata merge, image directory and sidecar fuzz
// targets:
//   lg_camera_file_seeds <corpus folder>  ->  <folder>/<target>/<seed>
// Recordings from the tests' writer (a plain one, one with an extension block, ones whose
// counts and companding records are at their edges), metadata captures of the raw capture
// writer in both byte orders, directory buffers with their volume labels, and a sidecar archive
// holding an XMP packet.
#include "camera/device/RawVideoCodec.h"
#include "tests/rawfile/RawVideoRecording.h"
#include "core/metadata/XMPData.h"
#include "tests/rawimage/RawImageFileFixture.h"

#include <cstring>
#include <filesystem>
#include <string>

using namespace RawVideoTest;

// Fills one folder per fuzz target, in turn: recordings, frame parameters, metadata captures, a
// directory buffer and a sidecar. The recordings all start as copies of the plain one, so a change
// to it reaches every variant made from it.
int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    CameraDevice::RegisterRawVideoCodec();
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "RawVideoFileFuzz";
    std::filesystem::create_directories(folder);
    // This helper is bound to the recordings folder; the seeds of the other targets are written
    // with their own paths.
    auto save = [&](const std::string& name, const sRecording& r) { WriteBytes((folder / name).string(), Recording(r)); };
    sRecording plain;
    plain.width = 32;
    plain.height = 16;
    plain.crop[2] = 24;
    plain.crop[3] = 8;
    save("plain", plain);
    sRecording extension = plain;
    extension.extension = MetaBlock(plain, 2);
    save("extension", extension);
    // The counts contradict each other on purpose: no recorded frames, yet a frame track of 1000
    // bytes.
    sRecording counted = plain;
    counted.recordedFrames = 0;
    counted.frameTrackBytes = 1000;
    save("counted", counted);
    // Claims an original length of 2^30 = 1073741824 for a 32 x 16 recording, while its block
    // numbers repeat 0 and then jump to 3.
    sRecording declared = plain;
    declared.originalLength = 1u << 30;
    declared.blockNumbers = {0, 0, 3};
    save("declared", declared);
    sRecording shortRecord = plain;
    shortRecord.compandingBytes = 390;
    save("short-companding", shortRecord);

    // The frame parameters: every table entry present once, an imprint and masked areas.
    const std::filesystem::path parms = std::filesystem::path(argv[1]) / "RawVideoParmsFuzz";
    std::filesystem::create_directories(parms);
    sRecording described = plain;
    described.blockNumbers = {0};
    // The callback receives the header and a frame index. It sets its tags when the index is
    // negative and leaves the header of a numbered frame as it is.
    described.tags = [](CRawTiffHeader& h, int frame) {
        using namespace TiffTags;
        if (frame >= 0)
            return;
        const int32_t timing[7] = {20, 0, 0, 0, 0, 0, 30 * 256};
        h.SetMultiIntegerTag(kMakerNoteIfd, 15, timing, 7, kTypeLong);
        h.SetIntegerTag(kMakerNoteIfd, 17, 17, kTypeLong);
        h.SetIntegerTag(kMakerNoteIfd, 18, 40, kTypeLong);
        // Bytes without an initializer are zero, so the first array is four values and sixteen
        // zeros. The full array sizes are written, zeros included.
        const uint8_t standard[20] = {1, 1, 2, 3}, lens[8] = {1, 5};
        h.SetTagBytes(kMakerNoteIfd, 23, standard, sizeof standard, true, kTypeUndefined);
        h.SetTagBytes(kMakerNoteIfd, 24, lens, sizeof lens, true, kTypeUndefined);
        h.SetIntegerTag(kMakerNoteIfd, 69, 50, kTypeLong);
        h.SetDoubleTag(kMakerNoteIfd, 72, 25.0);
        h.SetStringTag(kMainIfd, 272, "Model");
        h.SetDoubleTag(kExifIfd, 33434, 0.02);
        h.SetDoubleTag(kExifIfd, 33437, 2.8);
        h.SetIntegerTag(kExifIfd, 34855, 800, kTypeShort);
        h.SetStringTag(kMainIfd, 306, "2024:05:06 07:08:09");
        h.SetDoubleTag(kExifIfd, 37386, 80.0);
        h.SetIntegerTag(kRawIfd, 50717, 16383, kTypeLong);
        // Two rectangles as top, left, bottom, right, the order DNG uses for masked areas. In the
        // 32 x 16 frame they cover columns 0 to 2 and 30 to 32 over the full height, so a change
        // of the plain size must be carried over here.
        const int32_t areas[8] = {0, 0, 16, 2, 0, 30, 16, 32};
        h.SetMultiIntegerTag(kMainIfd, 50830, areas, 8, kTypeLong);
        h.SetStringTag(kExifIfd, 42016, "00000000000041420000303AFFFFFFFF");
    };
    WriteBytes((parms / "described").string(), Recording(described));
    WriteBytes((parms / "plain").string(), Recording(plain));

    const std::filesystem::path merge = std::filesystem::path(argv[1]) / "MetadataMergeFuzz";
    std::filesystem::create_directories(merge);
    RawImageTest::WriteSmallFile((merge / "capture-mm").string(), true);
    RawImageTest::WriteSmallFile((merge / "capture-ii").string(), false);

    const std::filesystem::path buffers = std::filesystem::path(argv[1]) / "ImageDirectoryFuzz";
    std::filesystem::create_directories(buffers);
    const char* names[] = {"DCIM/100/IMG_0001.3FR", "DCIM/101/IMG_0002.3FR", "TOP.TIF", "a.b.3fr"};
    // The buffer is 36 leading bytes and four records of 64, 292 bytes in all. Its zero fill also
    // ends the strings, because the copies below leave out the terminator.
    Bytes buffer(36 + 64 * 4, 0);
    std::memcpy(buffer.data(), "/A/B:/CARD1/CARD2", 17);
    // Must equal the number of records written by the loop below.
    buffer[32] = 4;
    for (size_t i = 0; i < 4; ++i) {
        // Record 2 starts at 36 + 128 = 164, so its name begins at 184. A name has the 32 bytes
        // from 20 up to the value at 52; the longest one here takes 21, and a name of 32 or more
        // would lose its terminating zero or run over that value.
        uint8_t* r = buffer.data() + 36 + 64 * i;
        r[8] = uint8_t(i + 1);
        r[52] = uint8_t(i);
        std::memcpy(r + 20, names[i], std::strlen(names[i]));
    }
    WriteBytes((buffers / "buffer").string(), buffer);

    const std::filesystem::path sidecars = std::filesystem::path(argv[1]) / "SidecarXmpFuzz";
    std::filesystem::create_directories(sidecars);
    CXMPData xmp;
    xmp.SetPropertyString(0, "Ann Example");
    xmp.SetPropertyString(21, "2019-05-17T14:03:22+02:00");
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Approval</key>"
                       "<integer>3</integer><key>XMPData</key><string>";
    // The packet is XML placed inside the text of another XML element. Less-than signs and
    // ampersands are therefore escaped, or the packet's own tags would be parsed as part of the
    // property list; a greater-than sign may stay as it is in such text.
    for (char c : xmp.GetPacket())
        text += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    text += "</string></dict></plist>\n";
    WriteBytes((sidecars / "sidecar").string(), Bytes(text.begin(), text.end()));
    return 0;
}
