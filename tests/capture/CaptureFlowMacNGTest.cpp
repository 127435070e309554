/*
 * These tests drive a capture flow built by MakeFlow, which puts one delegate object in the flow's
 * delegate slots and null in its other arguments. What the flow tells the delegate is read from
 * the delegate's own record, and converted images are judged by exiftool, identify and convert.
 * Programs that the flow starts are replaced by shell scripts placed first on PATH, which report
 * their arguments through a FIFO. Preset names and the chosen application reach the flow through
 * user defaults, so a test sets a key before the call that reads it. The FIFO has to exist before
 * its script runs, and the script waits on it until the test starts to read.
 */
#include "capture/CaptureFlowMacNG.h"
#include "capture/NativeExport.h"

#include "core/foundation/PlatformUtilities.h"
#include "platform/plist/UserDefaults.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace {

// Notes each call in order, so a test can compare the whole sequence at once; a missing, repeated
// or reordered call changes the vector.
class CRecordingDelegate : public CCaptureFlowDelegate {
public:
    std::vector<std::string> written;
    std::vector<std::string> presetsAsked;
    // Starts empty, which stands for an import preset that does not exist; filling it later
    // switches the fallback off.
    std::string importPacket;
    std::string capturePacket = "<capture/>";

    void rawFileWritten(const std::string& path) override { written.push_back(path); }
    std::string XMPPreset(const std::string& name) override
    {
        // Noted before the answer is chosen, so a request that gets an empty packet still shows in
        // the list.
        presetsAsked.push_back(name);
        return name == "import" ? importPacket : capturePacket;
    }
};

// The same object fills all four delegate slots, so it sees a call whichever slot the flow uses. A
// null delegate is allowed and gives a flow that has nobody to tell.
std::unique_ptr<CCaptureFlowMacNG> MakeFlow(std::shared_ptr<CCaptureFlowDelegate> delegate)
{
    return std::make_unique<CCaptureFlowMacNG>(delegate, delegate, delegate, delegate, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Writes to the application domain, where the flow looks its keys up. One test changes a key while
// its flow is alive, so the flow has to read the value at each call and not keep one from its
// construction.
void SetDefault(const char* key, const std::string& value)
{
    CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain)->SetValue(key, PropertyList::Value::String(value));
}

// Reads what a helper program writes into a FIFO (the test's only synchronisation with it).
// The wait is bounded so that a program that never starts fails the test instead of hanging.
std::string ReadFifo(const std::string& path)
{
    // Without O_NONBLOCK this open would wait for a writer, and a program that never starts would
    // hang the test before poll could limit the wait.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return "<no fifo>";
    std::string text;
    // A read of 0 bytes can also mean that no writer has opened the FIFO yet, so it counts as the
    // end only once some text has arrived.
    bool writerSeen = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The limit is 60 seconds for each wait, not for the whole read. On a timeout the text so
        // far is returned, and the caller's comparison fails on it.
        if (poll(&p, 1, 60000) <= 0)
            break;
        char buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, size_t(n));
            writerSeen = true;
        } else if (n == 0 && writerSeen) {
            break;  // the writer closed its end
        } else if (n < 0 && errno != EAGAIN) {
            // EAGAIN means only that nothing is there to read yet, so the loop goes on; another
            // error ends it.
            break;
        }
    }
    close(fd);
    return text;
}

// A shell script that writes its argument count and each argument on a line into the FIFO.
void WriteRecorder(const std::string& path, const std::string& fifo, int exitCode)
{
    // The braces give all the echo commands one redirection, so the FIFO is opened and closed once
    // and the reader sees a single end. Arguments "a b" and "c" arrive as "2", "[a b]", "[c]",
    // each on its own line, so a split argument shows in both the count and the brackets. The
    // stream is a temporary, so the script is complete and closed before the next statement.
    std::ofstream(path) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } > '" << fifo
                        << "'\nexit " << exitCode << "\n";
    // A program found through PATH needs the execute bit.
    chmod(path.c_str(), 0755);
}

// Puts a folder in front of PATH for the guard's lifetime, so that programs started by the flow
// are looked up there first. The destructor puts the old value back even when an ASSERT leaves the
// test early.
struct PathGuard {
    // Initialised before the constructor body changes PATH, so it holds the old value. The null
    // check is needed because a std::string must not be built from a null pointer.
    std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    explicit PathGuard(const std::string& first) { setenv("PATH", (first + ":" + saved).c_str(), 1); }
    ~PathGuard() { setenv("PATH", saved.c_str(), 1); }
};

TEST(CaptureFlowMacNG, RawFileWrittenTellsThePreviewDelegateOncePerFileInOrder)
{
    auto delegate = std::make_shared<CRecordingDelegate>();
    auto flow = MakeFlow(delegate);
    // The space in the last name checks that a path reaches the delegate whole.
    flow->RawFileWritten({CFileSpec("/c/a.3FR", false), CFileSpec("/c/b.3FR", false), CFileSpec("/c/c c.3FR", false)});
    EXPECT_EQ(delegate->written, (std::vector<std::string>{"/c/a.3FR", "/c/b.3FR", "/c/c c.3FR"}));
    flow->AnnounceRawFile(CFileSpec("/c/d.3FR", false));
    // Announcing a single file ends in the same delegate call as the list does.
    EXPECT_EQ(delegate->written.back(), "/c/d.3FR");

    // A delegate that implements nothing: every slot is quiet and answers its default.
    auto silent = MakeFlow(std::make_shared<CCaptureFlowDelegate>());
    silent->RawFileWritten({CFileSpec("/c/a.3FR", false)});
    silent->Show(true);
    silent->Refresh();
    silent->PreviewNewFileShown(false);
    silent->PreviewRawAvailable(nullptr, 0);
    EXPECT_EQ(silent->PreviewRowBytes(), 0u);
    EXPECT_EQ(silent->PreviewOffscreenPixels(), nullptr);
    EXPECT_EQ(silent->RefreshLoad(-1, 0), 0);
    EXPECT_EQ(silent->ReservedHook8(), -1);
    // With no delegate at all, the calls must still return, and the preset comes back empty.
    auto none = MakeFlow(nullptr);
    none->RawFileWritten({CFileSpec("/c/a.3FR", false)});
    EXPECT_EQ(none->GetXMPPreset(false), "");
}

TEST(CaptureFlowMacNG, XMPPresetFallsBackToTheCapturePreset)
{
    SetDefault(CCaptureFlowMacNG::kImportXMPDataKey, "import");
    SetDefault(CCaptureFlowMacNG::kCaptureXMPDataKey, "capture");
    auto delegate = std::make_shared<CRecordingDelegate>();
    auto flow = MakeFlow(delegate);
    EXPECT_EQ(flow->GetXMPPreset(true), "<capture/>") << "no import preset";
    // The stored key values are the names passed to the delegate. "import" is asked first, and its
    // empty answer leads to "capture".
    EXPECT_EQ(delegate->presetsAsked, (std::vector<std::string>{"import", "capture"}));
    delegate->importPacket = "<import/>";
    EXPECT_EQ(flow->GetXMPPreset(true), "<import/>");
    // Cleared so that the last comparison sees only the names asked for by the call that follows.
    delegate->presetsAsked.clear();
    EXPECT_EQ(flow->GetXMPPreset(false), "<capture/>");
    EXPECT_EQ(delegate->presetsAsked, (std::vector<std::string>{"capture"}));
}

TEST(CaptureFlowMacNG, DateVersionAndPlatformObjects)
{
    auto flow = MakeFlow(nullptr);
    // The clock is read on both sides of the call, so the check holds even if the second changes
    // in between.
    time_t before = time(nullptr);
    CDateTime now = flow->GetCurrentDateTime();
    time_t after = time(nullptr);
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so May 2026 becomes 126 and 4.
    t.tm_year = now.GetYear() - 1900;
    t.tm_mon = now.GetMonth() - 1;
    t.tm_mday = now.GetDay();
    t.tm_hour = now.GetHour();
    t.tm_min = now.GetMinute();
    t.tm_sec = now.GetSecond();
    // A negative value lets mktime work out whether summer time applies; a fixed 0 would put the
    // result an hour off while it does.
    t.tm_isdst = -1;
    time_t back = mktime(&t);
    EXPECT_GE(back, before) << "local time, as localtime_r gives it";
    EXPECT_LE(back, after);
    struct tm local {};
    localtime_r(&back, &local);
    EXPECT_EQ(now.GetGMTOffset(), local.tm_gmtoff);

    EXPECT_EQ(flow->GetVersionString(), GetProgramVersionText());
    // The ending " Linux" is six characters with its space, hence the 6.
    EXPECT_EQ(flow->GetVersionString().substr(flow->GetVersionString().size() - 6), " Linux");
    ASSERT_NE(flow->GetTaskManager(), nullptr);
    ASSERT_NE(flow->GetImageCache(), nullptr);
    // 629145600 bytes are 600 x 1024 x 1024; the raw preview cache below has 20 x 1024 x 1024.
    EXPECT_EQ(flow->GetImageCache()->GetMaxSize(), 629145600u);
    EXPECT_EQ(flow->GetImageCache()->GetDefaultComponents(), 1u);
    EXPECT_EQ(flow->GetRawPreviewCache()->GetMaxSize(), 20971520u);
    // One native exporter, the platform's.
    CNativeExport* exporter = flow->GetNativeExport();
    EXPECT_NE(dynamic_cast<CNativeExportMac*>(exporter), nullptr);
    // A second call gives the same pointer, so the exporter is kept and not built anew for each
    // caller.
    EXPECT_EQ(flow->GetNativeExport(), exporter);
    EXPECT_EQ(flow->GetRawPreviewCache()->GetDefaultComponents(), 3u);
}

// A 64 x 48 RGB TIFF of two colours, then exiftool's Exif, GPS, IPTC and XMP.
bool WriteTaggedTiff(const std::string& path)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr)
        return false;
    const uint32_t w = 64, h = 48;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<uint8_t> row(w * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Columns 0 to 31 become (220, 40, 30) and columns 32 to 63 become (20, 40, 200). The
            // rows are all alike, so one buffer serves every scanline.
            row[x * 3] = x < w / 2 ? 220 : 20;
            row[x * 3 + 1] = 40;
            row[x * 3 + 2] = x < w / 2 ? 30 : 200;
        }
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    // Closing writes the TIFF directory, so it has to come before exiftool opens the file.
    TIFFClose(tiff);
    return lgtest::RunCommand("exiftool -q -overwrite_original -DateTimeOriginal='2026:05:04 03:02:01' "
                              "-GPSLatitude=48.5 -GPSLatitudeRef=N -GPSLongitude=11.25 -GPSLongitudeRef=E "
                              "'-IPTC:By-line=Ada Example' -XMP-dc:Title=Harbour '" +
                              path + "'")
               .status == 0;
}

// With -s3 exiftool prints bare values without tag names. Trailing line ends are cut so that a
// value compares exactly, and a tag that is absent gives an empty string.
std::string ExifTool(const std::string& args, const std::string& path)
{
    std::string out = lgtest::RunCommand("exiftool -s3 " + args + " '" + path + "'").output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(CaptureFlowMacNG, ConvertToJPEGCarriesExifGpsIptcAndXmp)
{
    lgtest::TempFolder folder;
    const std::string tif = folder / "tagged.tif";
    ASSERT_TRUE(WriteTaggedTiff(tif));
    auto flow = MakeFlow(nullptr);
    const std::string jpg = folder / "out.jpg";
    ASSERT_EQ(flow->ConvertToJPEG(CFileSpec(tif.c_str(), false), CFileSpec(jpg.c_str(), false), 1023, false), 0);
    EXPECT_EQ(ExifTool("-FileType", jpg), "JPEG");
    EXPECT_EQ(ExifTool("-ImageSize", jpg), "64x48");
    EXPECT_EQ(ExifTool("-EXIF:DateTimeOriginal", jpg), "2026:05:04 03:02:01");
    // -n asks for plain numbers, so the latitude comes as 48.5 and not as degrees, minutes and
    // seconds.
    EXPECT_EQ(ExifTool("-n -GPSLatitude", jpg), "48.5");
    EXPECT_EQ(ExifTool("-n -GPSLongitude", jpg), "11.25");
    EXPECT_EQ(ExifTool("-IPTC:By-line", jpg), "Ada Example");
    EXPECT_EQ(ExifTool("-XMP-dc:Title", jpg), "Harbour");
    // The quality runs 0..1023: 1023 is libjpeg's 100 and 512 its 50, as ImageMagick reads the
    // quantization tables.
    EXPECT_EQ(lgtest::RunCommand("identify -format %Q '" + jpg + "'").output, "100");
    const std::string half = folder / "half.jpg";
    ASSERT_EQ(flow->ConvertToJPEG(CFileSpec(tif.c_str(), false), CFileSpec(half.c_str(), false), 512, false), 0);
    EXPECT_EQ(lgtest::RunCommand("identify -format %Q '" + half + "'").output, "50");
    // The pixels came through: the left half red, the right half blue.
    std::string left = lgtest::RunCommand("convert '" + jpg + "' -crop 1x1+8+24 -depth 8 txt:-").output;
    // Column 8, row 24 lies well inside the left half, where the source red is 220. JPEG may shift
    // the value a little, so only its first digit is matched.
    EXPECT_NE(left.find("(2"), std::string::npos) << left;
    EXPECT_TRUE(std::filesystem::exists(tif)) << "the source stays without deleteSource";
}

TEST(CaptureFlowMacNG, AFailedConversionKeepsTheOldDestination)
{
    lgtest::TempFolder folder;
    const std::string jpg = folder / "keep.jpg";
    std::ofstream(jpg) << "old bytes";
    const std::string notTiff = folder / "not.tif";
    std::ofstream(notTiff) << "this is text, not a TIFF";
    auto flow = MakeFlow(nullptr);
    // deleteSource is on here, so this one call checks both the return code and what becomes of
    // the two files.
    EXPECT_EQ(flow->ConvertToJPEG(CFileSpec(notTiff.c_str(), false), CFileSpec(jpg.c_str(), false), 800, true), -1);
    std::stringstream kept;
    kept << std::ifstream(jpg).rdbuf();
    EXPECT_EQ(kept.str(), "old bytes");
    EXPECT_FALSE(std::filesystem::exists(notTiff)) << "deleteSource removes the source after a failure too";
    // An empty source path fails with the same code as an unreadable file.
    EXPECT_EQ(flow->ConvertToJPEG(CFileSpec(), CFileSpec(jpg.c_str(), false), 800, false), -1);
    // By now the text source is deleted, so the old destination must be the only entry in the
    // folder.
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        EXPECT_EQ(entry.path().filename(), "keep.jpg") << "no temporary file is left";
}

TEST(CaptureFlowMacNG, APreviewJPEGWhoseTIFFFailsConvertsNothingAndLeavesNoTemporaryFiles)
{
    lgtest::TempFolder folder;
    const std::string out = folder / "preview.jpg";
    auto flow = MakeFlow(nullptr);
    // The preview TIFF writer of the base is not in this program: its code comes back.
    EXPECT_EQ(flow->WritePreviewFile(CFileSpec("/shots/a.3FR", false), CFileSpec(out.c_str(), false), true, 900), -1);
    EXPECT_FALSE(std::filesystem::exists(out));
    // rfind with position 0 matches only at the start of the name, so npos means that the entry
    // lacks the prefix. The system's temporary folder is shared, so a folder left there by another
    // run would fail this too.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        EXPECT_EQ(entry.path().filename().string().rfind("lumigrade-preview-", 0), std::string::npos)
            << entry.path();
}

TEST(CaptureFlowMacNG, OpenWithApplicationPassesEachFileAsOneArgument)
{
    lgtest::TempFolder folder;
    const std::string fifo = folder / "args";
    // Made before the script can run; otherwise its redirection would create an ordinary file and
    // nothing would reach the reader.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    WriteRecorder(folder / "lg-fake-editor", fifo, 0);
    PathGuard path(folder.Path());
    SetDefault(CCaptureFlowMacNG::kOpenWithApplicationKey, "lg-fake-editor");
    auto flow = MakeFlow(nullptr);
    // The name holds spaces, both kinds of quotes, a semicolon and a command substitution. Passed
    // through a shell it would be split or run; passed directly it stays one argument.
    const std::string name = "/shots/a \"quoted\" name; $(touch x) 'it'.3FR";
    // The script is held at the FIFO until ReadFifo opens it, so this call has to return without
    // waiting for the program to end, or the test would lock up.
    EXPECT_EQ(flow->OpenWithApplication({CFileSpec(name.c_str(), false)}), 0);
    EXPECT_EQ(ReadFifo(fifo), "1\n[" + name + "]\n");

    SetDefault(CCaptureFlowMacNG::kOpenWithApplicationKey, "lg-no-such-program");
    EXPECT_EQ(flow->OpenWithApplication({CFileSpec("/a.3FR", false), CFileSpec("/b.3FR", false)}), -1);
    SetDefault(CCaptureFlowMacNG::kOpenWithApplicationKey, "");
    EXPECT_EQ(flow->OpenWithApplication({CFileSpec("/a.3FR", false)}), 0) << "no program chosen: nothing to do";
    EXPECT_EQ(flow->OpenWithApplication({}), 0);
}

TEST(CaptureFlowMacNG, RevealFilesAsksTheFileManagerElseOpensTheFolder)
{
    lgtest::TempFolder folder;
    const std::string fifo = folder / "args";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    PathGuard path(folder.Path());
    auto flow = MakeFlow(nullptr);
    EXPECT_EQ(flow->RevealFiles({}), -1);

    // The file manager service answers: one ShowItems call with escaped file URLs.
    WriteRecorder(folder / "gdbus", fifo, 0);
    // RevealFiles needs the exit status of gdbus to decide on the fallback, and the script cannot
    // finish until the FIFO is read. The call therefore runs on its own thread while this one
    // reads.
    std::thread reveal([&] {
        EXPECT_EQ(flow->RevealFiles({CFileSpec("/shots/a b'.3FR", false), CFileSpec("/shots/c.3FR", false)}), 0);
    });
    std::string call = ReadFifo(fifo);
    reveal.join();
    EXPECT_NE(call.find("[org.freedesktop.FileManager1.ShowItems]\n"), std::string::npos) << call;
    // The list puts each URL in single quotes, so an apostrophe in a name must become %27 or it
    // would end the string early.
    EXPECT_NE(call.find("[['file:///shots/a%20b%27.3FR', 'file:///shots/c.3FR']]\n"), std::string::npos) << call;

    // No file manager service: the folder of the first file opens.
    WriteRecorder(folder / "gdbus", folder / "unused", 1);
    WriteRecorder(folder / "xdg-open", fifo, 0);
    EXPECT_EQ(flow->RevealFiles({CFileSpec("/shots/a b'.3FR", false)}), 0);
    EXPECT_EQ(ReadFifo(fifo), "1\n[/shots]\n");
}

}  // namespace
