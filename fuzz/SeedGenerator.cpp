// Writes the seed corpus of the fuzz targets with the program's own writers:
//   lg_fuzz_seeds <corpus folder>  ->  <folder>/<Target>/<seed>
#include "app/RoduduFrame.h"
#include "core/codecs/LosslessJpegWriter.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/MessageGroup.h"
#include "core/foundation/Streamable.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/metadata/GPSHelper.h"
#include "core/metadata/IPTCHandler.h"
#include "core/metadata/ImageTileWriter.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/KeltraPicture.h"
#include "core/rawfile/RawLastBlock.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"
#include "fuzz/CaptureRecordSeams.h"
#include "platform/plist/PropertyList.h"
#include "tests/rawimage/RawImageFileFixture.h"
#include "tests/support/HostilePlists.h"
#include "tests/support/KeltraCapture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <turbojpeg.h>
#include <utility>
#include <vector>

namespace {

// Takes the write position as the length, so the caller must leave the stream positioned behind
// its last byte. Bytes beyond the position are not saved.
void Save(const std::filesystem::path& folder, const std::string& name, CStreamDirectMemory& s)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.GetData()), static_cast<std::streamsize>(s.GetPosition()));
}

// For callers that know the length themselves, such as the TIFF seeds, whose size comes from the
// directory and not from a stream position.
void SaveBytes(const std::filesystem::path& folder, const std::string& name, const void* bytes, size_t size)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary).write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

// Small lossless JPEG streams of every selection value the writer codes, some with
// restart markers, over a gradient with a little pattern.
void WriteLosslessJpegSeeds(const std::filesystem::path& folder)
{
    // One stream to write: the selection value, the number of components per pixel and the restart
    // interval, where 0 stands for a stream without restart markers.
    struct sSeed {
        int sv;
        uint8_t nf;
        int restart;
    };
    const sSeed seeds[] = {{8, 1, 0}, {8, 1, 3}, {9, 1, 0}, {10, 1, 0}, {11, 4, 0}, {12, 3, 0}, {6, 1, 0}, {6, 1, 2}};
    const uint16_t x = 12, y = 9;
    for (const sSeed& seed : seeds) {
        std::vector<uint16_t> samples(static_cast<size_t>(x) * y * seed.nf);
        // The steep steps of 900 give the predictors differences of several sizes. The largest
        // value comes with four components at i = 426, where 1000 + 15762 + 5400 = 22162 still
        // fits 16 bits.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<uint16_t>(1000 + i * 37 + (i % 7) * 900);
        CLosslessJpegWriter writer(x, y, samples.data(), seed.sv, seed.nf);
        writer.SetRestartInterval(seed.restart);
        // Five bytes per sample plus 1024 leave room for headers and for samples that code longer
        // than they are. For 12 by 9 with one component that is 108 * 5 + 1024 = 1564 bytes.
        std::vector<uint8_t> buffer(samples.size() * 5 + 1024);
        // The returned length decides how much of the oversized buffer becomes the seed.
        uint32_t n = writer.EncodeImage(buffer.data(), static_cast<uint32_t>(buffer.size()));
        SaveBytes(folder, "sv" + std::to_string(seed.sv) + "_nf" + std::to_string(seed.nf) + "_ri" +
                              std::to_string(seed.restart) + ".ljpg",
                  buffer.data(), n);
    }
    // A capture-like frame with dark edge columns and one flipped bit in row 35, for the row
    // correction that the fuzz target runs with its debug key set.
    const uint16_t w = 200, h = 48;
    std::vector<uint16_t> frame(static_cast<size_t>(w) * h);
    // The outer 30 columns on both sides hold 150 to 158, and the columns between them rise to the
    // right and downwards. A column pair in three is 2500 brighter: in row 0, column 30 gets 1500
    // + 240 + 2500 + 30 = 4270 and column 32 gets 1500 + 256 + 16 = 1772.
    for (uint32_t row = 0; row < h; ++row)
        for (uint32_t col = 0; col < w; ++col)
            frame[row * w + col] = static_cast<uint16_t>(
                col < 30 || col >= w - 30u ? 150 + (row * 7 + col * 3) % 9
                                           : 1500 + 8 * col + 10 * row + (col / 2 % 3 == 0 ? 2500 : 0) + (col * 13 + row * 5) % 40);
    CLosslessJpegWriter writer(w, h, frame.data(), 8, 1);
    std::vector<uint8_t> buffer(frame.size() * 5 + 1024);
    uint32_t n = writer.EncodeImage(buffer.data(), static_cast<uint32_t>(buffer.size()));
    // Estimates where row 35 is coded by taking 64 bytes of headers and sharing the rest evenly
    // among 48 rows, then goes a third of a row further. With n = 4864 that is 64 + 3500 + 33 =
    // 3597. The arithmetic is unsigned, so n must be greater than 64. Changing the frame, its
    // height or the headers moves the damage to another row.
    buffer[64 + (n - 64) * 35 / 48 + (n - 64) / 48 / 3] ^= 0x10;
    SaveBytes(folder, "sv8_dark_edges_damaged.ljpg", buffer.data(), n);
}

// Puts the byte that picks the text reader in front of the text.
void SaveText(const std::filesystem::path& folder, const std::string& name, uint8_t selector, const std::string& text)
{
    std::string bytes(1, static_cast<char>(selector));
    // The added 1 counts the selector. The joined string is a temporary, but it lives until the
    // call returns, which is long enough for the pointer.
    SaveBytes(folder, name, (bytes + text).data(), text.size() + 1);
}

// A small JPEG with the given subsampling, in colour or grey.
void SaveJpeg(const std::filesystem::path& folder, const std::string& name, int subsampling, bool grey)
{
    const int width = 24, height = 16;
    std::vector<unsigned char> pixels(width * height * 3);
    // Blue runs down from 255 and wraps, as there are 384 pixels: i = 255 gives 0 and i = 256
    // gives 255 again. The channels rise and fall at different rates, so the chroma planes are not
    // flat and the subsampling has something to act on.
    for (int i = 0; i < width * height; ++i) {
        pixels[3 * i] = static_cast<unsigned char>(i * 7);
        pixels[3 * i + 1] = static_cast<unsigned char>(i * 3);
        pixels[3 * i + 2] = static_cast<unsigned char>(255 - i);
    }
    tjhandle handle = tjInitCompress();
    // Starting from a null pointer and size 0 lets the library allocate the output, which is why
    // it has to go back through tjFree and not through free or delete.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The pitch of 0 means rows packed without padding, and 85 is the quality. If the compression
    // fails, no file is written, but the handle and the buffer are still released below.
    if (handle != nullptr && tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                                         grey ? TJSAMP_GRAY : subsampling, 85, 0) == 0)
        SaveBytes(folder, name, jpeg, size);
    tjFree(jpeg);
    if (handle != nullptr)
        tjDestroy(handle);
}

// Tether frames from the frame writer, behind the fuzzer's chunk-size byte.
void SaveFrames(const std::filesystem::path& folder, const std::string& name, uint8_t chunk,
                const std::vector<std::vector<uint8_t>>& frames)
{
    // The target delivers the frames in chunks of 1 + byte % 16, so 0 means single bytes, 3 means
    // four at a time and 15 means sixteen.
    std::vector<uint8_t> bytes = {chunk};
    for (const auto& frame : frames)
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    SaveBytes(folder, name, bytes.data(), bytes.size());
}

// A small TIFF written with the directory writer: an image with Exif, maker note, GPS and a
// SubIFD, in the given byte order.
void SaveTiff(const std::filesystem::path& folder, const std::string& name, bool bigEndian)
{
    CStreamDirectMemory stream(nullptr, 1 << 16);
    // The byte order has to be set before the directories write anything, or one file would mix
    // both orders.
    stream.SetSwap(bigEndian);
    CImageFileDirectory root(&stream, false, false);
    root.SetHeight(4);
    root.SetWidth(6);
    root.SetPixelLayout(kPixelRGB16, 0, 3);
    root.SetResolution(300);
    root.SetStringTag(271, "Varnelholm");
    root.SetStringTag(272, "VN5");
    // 34665 is the tag that points to the Exif directory. Below it, 37500 holds the maker note,
    // and 34853 in the root points to the GPS directory. The nesting matters because readers reach
    // the maker note through Exif.
    CImageFileDirectory* exif = root.AddSubDirectory(34665);
    exif->SetStringTag(42016, "00112233AABBCCDD00112233AABBCCDD");
    const uint16_t iso = 100;
    // The arguments after the tag are the count and then the TIFF field type: 3 for 16-bit, 4 for
    // 32-bit and 5 for rational values.
    exif->SetTag(34855, 1, 3, &iso, false);
    CImageFileDirectory* note = exif->AddSubDirectory(37500);
    const uint16_t ccd = 17;
    note->SetTag(17, 1, 3, &ccd, false);
    const uint32_t levels[4] = {10, 20, 30, 40};
    note->SetTag(32, 4, 4, levels, false);
    CImageFileDirectory* gps = root.AddSubDirectory(34853);
    // Degrees, minutes and seconds of the GPS latitude, handed over as doubles and stored as three
    // rationals.
    const double latitude[3] = {48, 8, 30.5};
    gps->SetTag(2, 3, 5, latitude, false);
    CImageFileDirectory* raw = root.AddSubIFD();
    raw->SetHeight(8);
    raw->SetWidth(12);
    raw->SetPixelLayout(kPixelGray16, 0, 1);
    // The end of data is asked for after the flush, so that it covers the root and the directories
    // hung below it.
    root.FlushAll();
    uint64_t end = root.GetEndOfData();
    // The end is capped at the stream's size, so the copy cannot run past the memory behind
    // GetData.
    SaveBytes(folder, name, stream.GetData(), static_cast<size_t>(std::min<uint64_t>(end, stream.GetSize())));
}

// A small raw capture written by the raw capture header's own writer: previews, a Bayer raw
// sub-IFD (uncompressed, or lossless JPEG in one strip or several), Exif, maker note, GPS.
void SaveCapture(const std::filesystem::path& folder, const std::string& name, bool bigEndian, bool compress,
                 int rowsPerStrip, const std::function<void(CRawTiffHeader&)>& edit = nullptr)
{
    const int width = 32, height = 24;
    std::vector<uint16_t> raw(size_t(width) * height);
    // Masks the pattern to 12 bits, which makes it wrap as well as rise. At i = 100, in column 4
    // of row 3, 3700 + 404 = 4104 becomes 8.
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint16_t>((i * 37 + (i % width) * 101) & 0x0FFF);
    std::vector<uint8_t> preview(8 * 6 * 3, 90);
    std::vector<uint16_t> preview16(10 * 8 * 3, 1200);
    // The first argument of the setters is a directory index. Here 0 and 1 hold the first preview
    // and the raw image, 5 the 16-bit preview, 2 takes an Exif tag, 3 the maker note's tags and 4
    // the GPS version.
    CRawTiffHeader h;
    h.SetStringTag(0, 271, "Varnelholm");
    h.SetStringTag(0, 272, "VN5");
    h.SetImage(0, preview.data(), 8, 3, CXPoint(8, 6), 1, true, 1);
    h.SetImage(1, raw.data(), 16, 1, CXPoint(width, height), 0, false, 1);
    if (compress) {
        // Compression 7 is JPEG. Without a RowsPerStrip tag the image stays in one strip. With 5
        // rows per strip, the 24 rows split into four strips of 5 and a last one of 4, which
        // covers a short final strip.
        h.SetIntegerTag(1, 259, 7, 3);
        if (rowsPerStrip > 0)
            h.SetIntegerTag(1, 278, rowsPerStrip, 4);
    }
    h.SetImage(5, preview16.data(), 16, 3, CXPoint(10, 8), 1, false, 1);
    h.SetStringTag(2, 42016, "00112233445566778899AABBCCDDEEFF");
    h.SetIntegerTag(3, 17, 18, 3);
    const int32_t levels[4] = {10, 20, 30, 40};
    h.SetMultiIntegerTag(3, 32, levels, 4, 4);
    // The length is given because the version bytes contain zeros, at which a C string would end.
    h.SetTagBytes(4, 0, "\2\2\0\0", 4, false, 1);
    // Runs after the standard tags are set and before anything is written, so a caller can add
    // tags to the finished header or replace values in it.
    if (edit)
        edit(h);
    CStreamDirectMemory stream(nullptr, 1 << 16);
    stream.SetSwap(bigEndian);
    sRawLastBlock last;
    // The writing has two steps: the first writes the header and fills in the last block, the
    // second uses that record to complete the file. The order is fixed, and if the first step
    // fails, the second is not tried.
    if (!h.WriteAllButTo(stream, &last, false, false, 256, false, compress) ||
        !CRawTiffHeader::WriteLast(stream, last, &h, h.LosslessPredictor(1), 1)) {
        std::fprintf(stderr, "capture seed %s not written\n", name.c_str());
        // Leaves no partial file behind. The caller simply goes on with the next seed.
        return;
    }
    SaveBytes(folder, name, stream.GetData(), static_cast<size_t>(stream.GetPosition()));
}

// Captures of the partner back in both byte orders and in each layout the reader knows.
void WriteKeltraPictureSeeds(const std::filesystem::path& folder)
{
    for (bool bigEndian : {false, true}) {
        std::string order = bigEndian ? "_mm" : "_ii";
        // The capture arrives by value, so setting the byte order here does not change the
        // variants that are built from one another outside.
        auto save = [&](const std::string& name, lgtest::sKeltraCapture capture) {
            capture.bigEndian = bigEndian;
            std::vector<uint8_t> bytes = lgtest::WriteKeltraCapture(capture);
            SaveBytes(folder, name + order + ".tif", bytes.data(), bytes.size());
        };
        lgtest::sKeltraCapture typical = lgtest::TypicalCapture();
        save("typical", typical);
        // Each variant starts as a copy of the typical capture and changes just what its name
        // says, so a failing seed points at one layout.
        lgtest::sKeltraCapture chain = typical;
        chain.subIfdLayout = false;
        save("next_ifd", chain);
        lgtest::sKeltraCapture second = typical;
        // This second image is narrow and tall, 6 by 20, and brings maker-note entries 28 to 30
        // with it. The 16-bit preview is left out.
        second.secondWidth = 6;
        second.secondHeight = 20;
        second.makerNote.push_back(lgtest::Ints(28, 7, std::vector<int64_t>(16, 3)));
        second.makerNote.push_back(lgtest::Ints(29, 3, {1, 2}));
        second.makerNote.push_back(lgtest::Ints(30, 3, {16}));
        second.preview16 = false;
        save("second_subifd", second);
        lgtest::sKeltraCapture compressed = typical;
        // Marks the preview and the full image as JPEG and claims a full size of 7212 by 5412, far
        // beyond the other small seeds.
        compressed.previewCompression = 7;
        compressed.fullCompression = 7;
        compressed.fullWidth = 7212;
        compressed.fullHeight = 5412;
        save("compressed", compressed);
        lgtest::sKeltraCapture module = typical;
        // Without a maker note, the reader has just the Make, Model and DateTime strings of IFD 0
        // and the Exif tags to go by. The list is replaced, not extended, so IFD 0's other entries
        // from the typical capture are gone too.
        module.makerNote.clear();
        module.ifd0 = {lgtest::Text(271, "Varnelholm"), lgtest::Text(272, "VN5"),
                       lgtest::Text(306, "2018:05:12 10:20:30")};
        // The six integers are three numerator and denominator pairs, so AsShotNeutral reads 1, 1,
        // 1.
        module.exif.push_back(lgtest::Ints(50728, 5, {1, 1, 1, 1, 1, 1}));
        save("module", module);
    }
}

// Seeds of the metadata readers, each led by the byte that picks the reader: packets and
// blocks written by our own XMP, IPTC, GPS and tile writers, alone and in a small TIFF.
void SaveSelected(const std::filesystem::path& folder, const std::string& name, uint8_t selector,
                  const std::vector<uint8_t>& payload)
{
    // The selector values must match the target's numbering. Here 0 is a bare packet, 1 a packet
    // inside other bytes, 2 an IPTC block, 3 a TIFF and 4 a coordinate text.
    std::vector<uint8_t> bytes = {selector};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    SaveBytes(folder, name, bytes.data(), bytes.size());
}

void WriteMetadataSeeds(const std::filesystem::path& folder)
{
    // The XMP and IPTC data are built once and used twice: first alone as seeds of their own, then
    // inside the TIFFs further down. An edit here changes both kinds.
    CXMPData xmp;
    xmp.SetPropertyString(0, "Ann, Bob");
    xmp.SetPropertyString(2, "alpha; beta");
    xmp.SetPropertyString(3, "Title");
    xmp.SetPropertyString(6, "Bergen");
    xmp.SetPropertyString(31, "4");
    const std::string packet = xmp.GetPacket();
    SaveSelected(folder, "packet.xmp", 0, std::vector<uint8_t>(packet.begin(), packet.end()));
    // The junk holds "<x:xmp ", a near miss of the real start tag, so a search has to go on past
    // it. The packet must contain "<x:xmpmeta", as substr throws when find returns no position.
    std::string embedded = "junk <x:xmp " + packet.substr(packet.find("<x:xmpmeta")) + " tail";
    SaveSelected(folder, "embedded.bin", 1, std::vector<uint8_t>(embedded.begin(), embedded.end()));

    CIPTCHandler iptc;
    // The keyword tag 25 is set twice, which makes a repeated dataset, and the caption in 120
    // carries a letter of two UTF-8 bytes.
    iptc.SetText(25, "alpha");
    iptc.SetText(25, "beta");
    iptc.SetText(120, "Fj\xC3\xB8rd");
    // The value starts with a zero byte, so the string gets its length of 2 explicitly. Otherwise
    // it would be empty.
    iptc.SetTag(CTagIPTC(0, std::string("\x00\x04", 2)));
    CStreamDirectMemory block(nullptr, 256);
    iptc.WriteTags(block, 2);
    SaveSelected(folder, "iptc.bin",
                 2, std::vector<uint8_t>(block.GetData(), block.GetData() + block.GetPosition()));

    for (bool bigEndian : {true, false}) {
        CStreamDirectMemory stream(nullptr, 1 << 16);
        stream.SetSwap(bigEndian);
        CImageFileDirectory root(&stream, false, false);
        root.SetHeight(2);
        root.SetWidth(2);
        root.SetPixelLayout(kPixelRGB16, 0, 3);
        xmp.WriteToDirectory(&root);
        iptc.WriteToDirectory(&root);
        CGPSHelper gps(root.AddSubDirectory(CGPSHelper::kGPSDirectoryTag));
        sGPSCoordinate c;
        // A southern latitude and an eastern longitude: 33.5 degrees are 33 degrees 30 minutes,
        // and 151.2093 degrees are 151 degrees 12 minutes 33.48 seconds. With the negative
        // altitude, the seed covers both signs.
        DegreesToDMS(c, 'a', -33.5);
        gps.SetLatitude(c);
        DegreesToDMS(c, 'o', 151.2093);
        gps.SetLongitude(c);
        gps.SetAltitude(-12.5);
        // The coordinates set above reach the directory through this call, so it has to come
        // before the flush.
        gps.WriteGPSTags();
        if (bigEndian) {
            // The tile tag takes 128 KiB; one seed carries it, the other stays small.
            CImageTileWriter tiles(&root);
            // Twelve samples are 2 by 2 pixels of three components, the size given to both tiles.
            // One tile has a name of one letter and the other of two.
            const std::vector<uint16_t> samples(12, 0x1234);
            tiles.SetTile(0, "a", samples.data(), 2, 2);
            tiles.SetTile(1, "bc", samples.data(), 2, 2);
            tiles.Write(&root);
        }
        root.FlushAll();
        // Capped at the stream's size, because the end is used as a pointer offset just below.
        uint64_t end = std::min<uint64_t>(root.GetEndOfData(), stream.GetSize());
        SaveSelected(folder, bigEndian ? "tiff_mm.tif" : "tiff_ii.tif", 3,
                     std::vector<uint8_t>(stream.GetData(), stream.GetData() + end));
    }
    // Minutes with a fraction, then minutes and seconds, then a text with a blank where the
    // hemisphere letter would stand.
    const std::string texts[] = {"59,20.1750N", "151,12,33E", "0,00.0000 "};
    for (size_t i = 0; i < 3; ++i)
        SaveSelected(folder, "dms" + std::to_string(i) + ".txt", 4, std::vector<uint8_t>(texts[i].begin(), texts[i].end()));
}

// The capture records as raw files store them, each behind the mode byte of the target:
// bit 0 the byte order, bit 1 a seam correction, bits 2-3 the form.
void WriteCaptureRecordSeeds(const std::filesystem::path& folder)
{
    // The record starts from a header that the reader itself took from a written capture, so its
    // fields agree with each other. Then the imprint and the exposure fields are overwritten. The
    // vector must outlive the stream, which works on its memory.
    std::vector<uint8_t> capture = lgtest::WriteKeltraCapture(lgtest::TypicalCapture());
    CStreamDirectMemory captureStream(capture.data(), capture.size());
    CKeltraPicture picture(&captureStream);
    picture.ReadTiffHeader(false);
    sPictureHeader header = picture.GetHeader();
    header.imprintValid = true;
    // Fills the imprint with 40 distinct bytes, from 1 up to 196.
    for (int i = 0; i < 40; ++i)
        header.imprint[i] = uint8_t(i * 5 + 1);
    header.exposureNumerator = 0;
    header.exposureDenominator = 0;
    header.exposureTiming[0] = 700;

    for (int order = 0; order < 2; ++order) {
        for (int seams = 0; seams < 2; ++seams) {
            // The service is shared by the whole process, and the records are written while it is
            // in place. Both it and the seam bit of the mode byte follow the same loop variable,
            // so the byte describes what was stored.
            SetStitchCorrectionService(seams != 0 ? std::make_shared<sFuzzSeams>() : nullptr);
            std::string suffix = std::string(order != 0 ? "_mm" : "_ii") + (seams != 0 ? "_seams" : "");
            auto save = [&](int form, const std::string& name, const std::function<void(CStream&)>& write) {
                CStreamDirectMemory out(nullptr, 4096);
                out.SetSwap(order != 0);
                // Packs the mode: byte order in bit 0, seams in bit 1, the form from bit 2.
                // Big-endian with seams and form 2 gives 1 + 2 + 8 = 11. The helper writes it
                // first, so the callbacks must not write it again.
                out.WriteUChar(unsigned(order | seams << 1 | form << 2));
                write(out);
                Save(folder, name + suffix + ".bin", out);
            };
            CSourceInfo source;
            source.SetSourceType(1);
            source.SetDateTime(CDateTime(2024, 5, 6, 7, 8, 9, 3600));
            source.SetHostRevision("Lumigrade 0.1");
            source.SetRating(3);
            // The source takes over the capture info. The pointer fetched next does not own it and
            // is good as long as the source lives and keeps this info.
            source.SetRawCaptureInfo(std::make_unique<CRawCaptureInfo>(header, 1.5));
            CRawCaptureInfo* info = source.GetRawCaptureInfo();
            info->GetCorrectionInfo()[8] = 80;
            info->GetSecondaryInfo()[2] = 20;
            save(0, "source_framed", [&](CStream& s) { source.WriteWithLength(s); });
            save(1, "source_plain", [&](CStream& s) { source.Write(s); });
            // Changes the info inside the source after the framed and plain seeds are out. Seeds
            // saved from here on that write this info also carry the exposure record, so moving
            // this block up would change the earlier ones.
            sExposureInfo record;
            record.format = 1;
            record.shutterValue = 36;
            info->SetExposureInfo(1, &record);
            save(0, "source_record", [&](CStream& s) { source.WriteWithLength(s); });
            CSourceInfo other;
            other.SetSourceType(2);
            save(1, "source_other", [&](CStream& s) { other.Write(s); });
            // The old layout: no version bytes or lengths, and one more u16 after the third
            // legacy word, the old back model and the buffer info.
            save(2, "capture_old", [&](CStream& s) {
                // The fields go out one by one with their exact widths, because a layout without
                // lengths gives the reader nothing to resynchronise on. One wrong width shifts
                // everything that follows.
                s.WriteULong(8);
                for (unsigned b : {140u, 9u, 9u, 9u})
                    s.WriteUChar(b);
                for (int w : {256, 25, 1, 0})
                    s.WriteShort(int16_t(w));
                s.WriteULong(1);
                s.WriteShort(0);
                s.WriteShort(1);
                s.WriteULong(0x123);
                s.WriteShort(20);
                s.WriteShort(0);
                s.WriteULong(0);
                s.WriteULong(0x456);
                s.WriteUChar(9);
                s.WriteULong(6);
                for (int v : {7262, 5456, 8, 8, 8, 8})
                    s.WriteULong(uint32_t(v));
                s.WriteShort(1);
                s.WriteShort(0);
                // 3 * 4 + 8 + 14 = 34 zero bytes stand for the fields that this seed leaves empty.
                for (int i = 0; i < 3 * 4 + 8 + 14; ++i)
                    s.WriteUChar(0);
                s.WriteUShort(12);
                for (float g : {1.0f, 1.0f, 1.0f, 2.0f, 1.0f, 1.5f})
                    s.WriteFloat(g);
                s.WriteUShort(20);
                s.WriteUShort(0);
                s.WriteFloat(90);
                s.WriteUChar(20);
                s.WriteUShort(5);
                s.WriteUShort(100);
                s.WriteULong(5500);
            });
            save(3, "buffer_old_then_capture", [&](CStream& s) {
                CStreamDirectMemory body(nullptr, 256);
                // The body is copied over as raw bytes, so it has to be written in the byte order
                // of the stream it ends up in.
                body.SetSwap(s.GetSwap());
                info->GetBufferInfo().Write(body);
                // The old layout is the body after the version byte up to the auxiliary
                // word, and one u16.
                s.WriteBytes(body.GetData() + 1, CRawImageBufferInfo::kOldLayoutSize - 2);
                // These two bytes bring the copied part, which is two bytes shorter than the old
                // layout, up to its full size. The capture record must start right behind it.
                s.WriteUShort(0);
                info->Write(s);
            });
        }
    }
    // Takes the seam service out again, so that the seeds written after this function do not
    // depend on the last pass of the loop.
    SetStitchCorrectionService(nullptr);
}

// Small metadata captures of the raw file object's tests, written by the raw capture writer
// in both byte orders, with IPTC instead of XMP, with a stored source information, and as a
// file of the partner back (ColorMatrix1 in IFD 0).
void WriteRawImageFileSeeds(const std::filesystem::path& folder)
{
    // The fixture writes these files by path and not through SaveBytes, so the folder is made
    // here.
    std::filesystem::create_directories(folder);
    auto write = [&folder](const std::string& name, bool bigEndian, const std::function<void(CRawTiffHeader&)>& edit) {
        // Each seed gets a new 16 by 12 capture, and the edit of one cannot show up in another.
        auto h = RawImageTest::MakeMetadataCapture(16, 12, false);
        edit(*h);
        if (!RawImageTest::WriteHeaderFile(*h, (folder / name).string(), bigEndian, 0))
            std::fprintf(stderr, "raw image seed %s not written\n", name.c_str());
    };
    // The two captures without edits give the plain case in each byte order, against which the
    // other seeds differ by their edit.
    write("capture_mm.3fr", true, [](CRawTiffHeader&) {});
    write("capture_ii.fff", false, [](CRawTiffHeader&) {});
    write("capture_iptc.3fr", true, [](CRawTiffHeader& h) {
        CIPTCHandler iptc;
        iptc.SetText(80, "Seed");
        // The keyword, date and time datasets give the reader a text, a plain date and a time with
        // a zone offset to convert.
        iptc.SetText(25, "one");
        iptc.SetText(55, "20240131");
        iptc.SetText(56, "235959+0100");
        std::vector<uint8_t> block = RawImageTest::IptcBlock(iptc);
        h.SetTagBytes(0, CIPTCHandler::kIPTCTag, block.data(), uint32_t(block.size()), true, 7);
        // With the XMP tag gone, the metadata has to come from the IPTC block just stored.
        h.DeleteTag(0, CXMPData::kXMPTag);
    });
    write("capture_source.fff", false, [](CRawTiffHeader& h) {
        CSourceInfo info;
        info.SetSourceType(CSourceInfo::kCameraRaw);
        info.SetHostRevision("1.2.3");
        // The record is serialised first and then stored as plain bytes, so its inner byte order
        // does not depend on that of the file around it.
        std::vector<uint8_t> record = RawImageTest::SourceInfoRecord(info);
        h.SetTagBytes(0, 46279, record.data(), uint32_t(record.size()), true, 1);
    });
    write("capture_partner.3fr", true, [](CRawTiffHeader& h) {
        // A 3 by 3 identity matrix, stored as nine signed rationals.
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        h.SetMultiDoubleTag(0, 50721, identity, 9, 10);
    });
    // The stored forms of the settings list: the keyed archive (tag 50457) and the streamed
    // list (tag 46277).
    write("capture_settings_archive.3fr", true, [](CRawTiffHeader& h) {
        CImageSetting setting(std::make_unique<CImageCorrection>(), std::make_unique<CImageDescription>());
        setting.SetName("seed");
        // The array holds plain pointers. The setting stays on the stack until the archive is
        // written.
        CStreamable* records[1] = {&setting};
        CKeyCoderMac archive;
        archive.SetStreamableArray("ImageSettings", records, 1);
        archive.SetInt("CurrentIx", 0);
        archive.SetInt("Version", 31);
        CStreamDirectMemory stream(nullptr, 4096);
        // False writes the archive without the framing that main asks for with true in its framed
        // seed. The tag then gets exactly the bytes up to the position.
        archive.WriteToStream(stream, false);
        h.SetTagBytes(0, 50457, stream.GetData(), uint32_t(stream.GetPosition()), true, 1);
    });
    // Settings sharing calibrations: a full closed-loop calibration and custom white, their
    // references in a later setting, and a reference without its full record.
    write("capture_settings_shared.3fr", true, [](CRawTiffHeader& h) {
        // Builds a setting from two identifiers and two switches. With full and grid set, the
        // calibration and the white carry their data. Without them there is just the identifier,
        // which is what a reference to an earlier record looks like.
        auto calibrated = [](const char* id, bool full, const char* white, bool grid) {
            auto correction = std::make_unique<CImageCorrection>();
            CKeyCoderMac calibrationKeys;
            calibrationKeys.SetString("UniqueName", id);
            if (full)
                calibrationKeys.SetString("DateTime", "2024-05-06");
            std::unique_ptr<CCLCalibrationValues> calibration = NewCLCalibration();
            // The values are filled through their own key reader, so the seed holds what the
            // reader accepts from such keys.
            calibration->ReadKeys(calibrationKeys);
            correction->SetClosedLoopCalib(std::move(calibration));
            CKeyCoderMac whiteKeys;
            whiteKeys.SetString("GUID", white);
            if (grid) {
                // 2 by 2 cells of eight bytes make 32. The first is 0x40 and the language sets the
                // remaining 31 to zero.
                const uint8_t samples[2 * 2 * 8] = {0x40};
                whiteKeys.SetInt("Version", 2);
                whiteKeys.SetInt("Width", 2);
                whiteKeys.SetInt("Height", 2);
                whiteKeys.SetData("RggbData", samples, sizeof(samples));
            }
            std::unique_ptr<CCustomWhiteValues> custom = NewCustomWhite();
            custom->ReadKeys(whiteKeys);
            correction->SetCustomWhite(std::move(custom));
            return std::make_unique<CImageSetting>(std::move(correction), std::make_unique<CImageDescription>());
        };
        // The order matters: the first setting has the full records A and W, the second just names
        // them, and the third names Z and Q, for which no full record exists in the list.
        auto first = calibrated("A", true, "W", true);
        auto second = calibrated("A", false, "W", false);
        auto third = calibrated("Z", false, "Q", false);
        // Non-owning pointers again. The three settings must stay alive until the archive has been
        // written to the stream.
        CStreamable* records[3] = {first.get(), second.get(), third.get()};
        CKeyCoderMac archive;
        archive.SetStreamableArray("ImageSettings", records, 3);
        // Picks the second setting, the one that depends on the first for its data.
        archive.SetInt("CurrentIx", 1);
        archive.SetInt("Version", 31);
        CStreamDirectMemory stream(nullptr, 4096);
        archive.WriteToStream(stream, false);
        h.SetTagBytes(0, 50457, stream.GetData(), uint32_t(stream.GetPosition()), true, 1);
    });
    // A version-3 thumbnail and a lossless 16-bit preview turned by Orientation 6.
    write("capture_thumbnail.3fr", true, [](CRawTiffHeader& h) {
        // Six bytes of header and 8 * 6 * 3 = 144 bytes of pixels, 150 in all. The stream writes
        // over the start of this vector, so the version, width and height replace the first six
        // filler bytes.
        std::vector<uint8_t> thumbnail(6 + 8 * 6 * 3, 0x40);
        CStreamDirectMemory stream(thumbnail.data(), thumbnail.size());
        stream.SetSwap(true);
        stream.WriteUShort(3);
        stream.WriteUShort(8);
        stream.WriteUShort(6);
        h.SetTagBytes(0, 50458, thumbnail.data(), uint32_t(thumbnail.size()), true, 1);
        std::vector<uint16_t> preview(8 * 6 * 3, 0x1234);
        h.SetImage(5, preview.data(), 16, 3, CXPoint(8, 6), 1, false, 7);
        // Orientation goes on directory 5, the same one as the 16-bit preview, and not on the main
        // image.
        h.SetIntegerTag(5, 274, 6, 3);
    });
    write("capture_settings_list.fff", false, [](CRawTiffHeader& h) {
        CImageSetting setting(std::make_unique<CImageCorrection>(), std::make_unique<CImageDescription>());
        // Eight bytes for the two leading words plus the setting's size. The argument true has to
        // match WriteWithLength below, as the stream works on this fixed buffer and the whole
        // vector becomes the tag.
        std::vector<uint8_t> list(8 + setting.GetStreamedSize(true));
        CStreamDirectMemory stream(list.data(), list.size());
        // The list is written swapped, as in the big-endian seeds, although the file around it is
        // little-endian. The reader cannot simply take over the file's order.
        stream.SetSwap(true);
        stream.WriteULong(0);
        stream.WriteULong(1);
        setting.WriteWithLength(stream);
        h.SetTagBytes(0, 46277, list.data(), uint32_t(list.size()), true, 1);
    });
    // Multi-shot captures of three and four components with a plain 16-bit preview, whose
    // ungained preview is made from one shot's Bayer plane.
    for (int32_t components : {3, 4}) {
        // The four-component capture is big-endian and the three-component one little-endian, so
        // two files cover both counts and both orders.
        write("capture_multishot" + std::to_string(components) + ".3fr", components == 4, [components](CRawTiffHeader& h) {
            // The components are interleaved, 16 * 12 * 4 = 768 samples in the larger case, where
            // the last value is 500 + 767 * 11 = 8937.
            std::vector<uint16_t> raw(size_t(16) * 12 * size_t(components));
            for (size_t i = 0; i < raw.size(); ++i)
                raw[i] = uint16_t(500 + i * 11);
            h.SetImage(1, raw.data(), 16, components, CXPoint(16, 12), 0, false, 1);
            std::vector<uint16_t> preview(8 * 6 * 3, 0x2345);
            h.SetImage(5, preview.data(), 16, 3, CXPoint(8, 6), 1, false, 1);
            // Stored with field type 9, signed 32-bit, because the second entry is -1.
            const int32_t shots[10] = {4, -1, 0, 0, 0, 0, 0, 0, 0, 0};
            h.SetMultiIntegerTag(3, 33, shots, 10, 9);
        });
    }
}

}  // namespace

// Takes exactly one argument. The folder names below must equal the names of the fuzz targets, as
// that is how a target's corpus is found under the root.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    std::filesystem::path root = argv[1];

    WriteKeltraPictureSeeds(root / "KeltraPictureFuzz");
    WriteCaptureRecordSeeds(root / "CaptureRecordsFuzz");
    WriteRawImageFileSeeds(root / "RawImageFileFuzz");
    SaveTiff(root / "RawImageFileFuzz", "plain.tif", true);
    // The same two files serve three targets, since each of them starts by reading a TIFF
    // directory.
    for (const char* target : {"TiffDirectoryFuzz", "RawTiffHeaderFuzz", "ScannerTiffFuzz"}) {
        SaveTiff(root / target, "big_endian.tif", true);
        SaveTiff(root / target, "little_endian.tif", false);
    }
    // Three layouts of one capture: uncompressed, lossless in one strip, and lossless in strips of
    // five rows.
    SaveCapture(root / "RawTiffHeaderFuzz", "capture_ii.3fr", false, false, 0);
    SaveCapture(root / "RawTiffHeaderFuzz", "capture_mm_lossless.3fr", true, true, 0);
    SaveCapture(root / "RawTiffHeaderFuzz", "capture_ii_strips.3fr", false, true, 5);
    // The maker note's black noise, defect and multi-shot tables, top black rows, a correction
    // data record and a thumbnail crop, around an uncompressed and a compressed raw image.
    auto tables = [](CRawTiffHeader& h) {
        h.SetDoubleTag(3, 64, 2.75);
        h.SetStringTag(3, 40, "3.3.1");
        // Seven values with just the first and the last set, so the ones between them reach the
        // reader as zeros.
        const int32_t timing[7] = {120, 0, 0, 0, 0, 0, 6400};
        h.SetMultiIntegerTag(3, 15, timing, 7, 4);
        const double dark[6] = {1, 2, 30.5, 4, 5, 6};
        h.SetMultiDoubleTag(3, 54, dark, 6, 10);
        // Reuses the first three of the six values above, which gives the two tags different
        // lengths from one array.
        h.SetMultiDoubleTag(3, 56, dark, 3, 10);
        std::vector<int32_t> hs(192, 3);
        h.SetMultiIntegerTag(3, 59, hs.data(), 192, 9);
        // The tables with field type 8 are signed and may hold the -1 of the blemish list. The hot
        // list goes out as unsigned type 3, so its values must not be negative.
        const int16_t blemishes[4] = {3, 4, -1, 7}, hot[6] = {0, 2, 5, 9, 1, 3}, positions[4] = {0, 0, 1, 1};
        h.SetMultiShortTag(3, 61, blemishes, 4, 8);
        h.SetMultiShortTag(3, 62, hot, 6, 3);
        h.SetMultiShortTag(3, 63, positions, 4, 8);
        std::vector<uint8_t> record(40, 0x11), black(64, 0x22);
        // The byte at index 4 is 40, equal to the length of the record. Change both together.
        record[4] = 40;
        h.SetTagBytes(3, 25, record.data(), 40, true, 7);
        h.SetTagBytes(3, 26, black.data(), 64, true, 7);
        // Two rows of 16 black samples at two bytes each make the 64 bytes of tag 26. The default
        // crop starts at 2, 2 and measures 28 by 20, so it ends at 30 and 22, inside the 32 by 24
        // raw image.
        const int32_t blackSize[2] = {2, 16}, crop[5] = {2, 4, 4, 16, 12}, origin[2] = {2, 2}, cropSize[2] = {28, 20};
        h.SetMultiIntegerTag(3, 27, blackSize, 2, 4);
        h.SetMultiIntegerTag(3, 89, crop, 5, 4);
        h.SetMultiIntegerTag(1, 50719, origin, 2, 4);
        h.SetMultiIntegerTag(1, 50720, cropSize, 2, 4);
        h.SetIntegerTag(0, 274, 6, 3);
    };
    // The same tables go around the three raw layouts. Strips of six rows divide the 24 rows
    // evenly into four, unlike the strips of five used above.
    SaveCapture(root / "RawDataFuzz", "tables_ii.3fr", false, false, 0, tables);
    SaveCapture(root / "RawDataFuzz", "tables_mm_lossless.3fr", true, true, 0, tables);
    SaveCapture(root / "RawDataFuzz", "tables_ii_strips.3fr", false, true, 6, tables);

    CKeyCoderMac coder;
    coder.SetInt("a", 5);
    coder.SetString("b", "x");
    const double values[] = {1.5, 2.5};
    coder.SetDoubleArray("list", values, 2);
    // The record is used twice: nested in the coder here, and written with its length into the
    // stream seed further down.
    CStreamableWithGUID record;
    record.SetGUID("seed");
    coder.SetStreamable("record", &record);
    // Reads the record back as a coder of its own. The array below lists it twice through plain
    // pointers, so the coder must live until SetCoderArray has returned.
    auto nested = coder.GetCoder("record");
    std::vector<CKeyCoder*> coders = {nested.get(), nested.get()};
    coder.SetCoderArray("coders", coders);
    coder.SetDataArray("blobs", {{1, 2, 3}});

    // The framed and plain files carry the same dictionary, so they differ just in how the reader
    // has to find it.
    CStreamDirectMemory framed(nullptr, 1024);
    framed.SetSwap(true);
    coder.WriteToStream(framed, true);
    Save(root / "KeyCoderFuzz", "framed.bin", framed);
    CStreamDirectMemory plain(nullptr, 1024);
    coder.WriteToStream(plain, false);
    Save(root / "KeyCoderFuzz", "plain.xml", plain);

    // The same dictionary in binary form. The writer returns an optional, and without a result
    // this seed is left out.
    if (auto binary = PropertyList::WriteBinary(PropertyList::Value::DictionaryValue(coder.GetDictionary()))) {
        CStreamDirectMemory bin(nullptr, 1024);
        bin.WriteBytes(binary->data(), binary->size());
        Save(root / "KeyCoderFuzz", "binary.bplist", bin);
    }
    // Deep nesting behind end tags hidden from a byte-counting check, and objects that
    // unfold into 2^40 nodes.
    for (const auto& trick : lgtest::NestingTricks())
        std::ofstream(root / "KeyCoderFuzz" / ("nesting-" + std::string(trick.name) + ".xml"), std::ios::binary)
            << trick.text;
    // Opened directly, like the nesting files above, without making the folder. The Save calls
    // into KeyCoderFuzz must therefore come first.
    std::ofstream(root / "KeyCoderFuzz" / "unfolding.bplist", std::ios::binary) << lgtest::UnfoldingBinaryPlist();

    CStreamDirectMemory stream(nullptr, 256);
    stream.SetSwap(true);
    // Ten pairs of an operation byte and a word. Multiplying by op + 1 keeps the four bytes
    // distinct and never overflows: for op = 9 the word is 0x0A141E28.
    for (int op = 0; op < 10; ++op) {
        stream.WriteUChar(static_cast<unsigned>(op));
        stream.WriteULong(0x01020304u * static_cast<uint32_t>(op + 1));
    }
    // Behind the pairs come a record with its length and a string, so the input does not run out
    // once the operations have been read.
    record.WriteWithLength(stream);
    stream.WriteString("tail");
    Save(root / "StreamFuzz", "ops.bin", stream);

    // A catalogue data file with a row of each table.
    using PropertyList::Value;
    // Builds a dictionary from key and value pairs. A key given twice keeps the later value.
    auto dict = [](std::initializer_list<std::pair<const char*, Value>> items) {
        Value d = Value::NewDictionary();
        for (const auto& [key, value] : items)
            (*d.AsDictionary())[key] = value;
        return d;
    };
    auto list = [](std::initializer_list<Value> items) {
        Value a = Value::NewArray();
        for (const Value& v : items)
            a.AsArray()->push_back(v);
        return a;
    };
    // One row with the fields of a lens. The coded table takes this value and the manual table a
    // deep copy, so the two tables do not share a node.
    Value lens = dict({{"Index", Value::Integer(3)}, {"Name", Value::String("Seed")},
                       {"FocalMin", Value::Integer(80)}, {"FocalMax", Value::Integer(80)},
                       {"Focal", Value::Integer(80)}, {"LargestAperture", Value::Integer(36)},
                       {"SmallestAperture", Value::Integer(120)}, {"Kind", Value::Integer(1)},
                       {"CloseFocus", Value::Real(0.7)}});
    Value catalogue = dict({
        {"Bodies", list({dict({{"Code", Value::Integer(100)}, {"Name", Value::String("Seed")},
                               {"Make", Value::String("VARNELHOLM")}, {"Models", list({Value::String("X")})}})})},
        {"Adapters", list({dict({{"Type", Value::Integer(3)}, {"Make", Value::String("FUJI")},
                                 {"Models", list({Value::String("A")})}})})},
        {"Backs", list({dict({{"BackType", Value::Integer(51)}, {"Name", Value::String("Seed")}})})},
        {"ResolutionSuffixes", dict({{"Sensor4", Value::String("-16")}})},
        {"SerialPrefixes", dict({{"Back28", Value::String("P")}})},
        {"LensLineWords", dict({{"Long", Value::String("L")}, {"Short", Value::String("S")}})},
        {"CodedLenses", list({lens})},
        {"ManualLenses", list({lens.DeepCopy()})},
    });
    // The two streams below open their files themselves, so the folder has to exist before them.
    std::filesystem::create_directories(root / "CatalogueDataFuzz");
    if (std::optional<std::string> xml = PropertyList::WriteXml(catalogue))
        std::ofstream(root / "CatalogueDataFuzz" / "catalogue.plist", std::ios::binary) << *xml;
    if (std::optional<PropertyList::Data> binary = PropertyList::WriteBinary(catalogue))
        std::ofstream(root / "CatalogueDataFuzz" / "catalogue.bplist", std::ios::binary)
            .write(reinterpret_cast<const char*>(binary->data()), static_cast<std::streamsize>(binary->size()));

    const std::filesystem::path text = root / "TextFuzz";
    // The selector in the third argument picks the text reader. Two seeds may share one: the Exif
    // date and the Shift-JIS bytes both use 3.
    SaveText(text, "exif.txt", 3, "2019:03:04 05:06:07");
    SaveText(text, "zone.txt", 4, "2016:03:05 14:22:09-05:00");
    SaveText(text, "number.txt", 5, "-1234,5678");
    // A lone 0xE9 or 0x80 is not valid UTF-8, so this text has to be treated as an 8-bit encoding.
    SaveText(text, "latin1.txt", 6, "caf\xE9 \x80");
    // The backslashes are doubled in the source, so the file holds the escapes as typed characters
    // and the reader has to decode them.
    SaveText(text, "nonlossy.txt", 14, "caf\\351 \\u4e2d");
    SaveText(text, "shift-jis.txt", 3, "\x93\xFA\x96\x7B");
    SaveText(text, "folder.txt", 7, "Shoot 007.fff");
    CStreamDirectMemory dateStream(nullptr, 64);
    dateStream.SetSwap(true);
    CDateTime date(2019, 3, 4, 5, 6, 7, 3600);
    date.WriteWithLength(dateStream);
    // Selector 1 leads a binary date, not a text, so the seed is put together here and not by
    // SaveText.
    std::vector<uint8_t> dateSeed = {1};
    dateSeed.insert(dateSeed.end(), dateStream.GetData(), dateStream.GetData() + dateStream.GetPosition());
    SaveBytes(text, "date.bin", dateSeed.data(), dateSeed.size());
    // The bookmark refers to the corpus folder itself, which the seeds written above have already
    // created.
    CFileSpecPersistentMac bookmark(CFileSpec(root.c_str(), false));
    std::vector<uint8_t> bookmarkSeed = {0};
    bookmarkSeed.insert(bookmarkSeed.end(), bookmark.GetBookmark().begin(), bookmark.GetBookmark().end());
    SaveBytes(text, "bookmark.bin", bookmarkSeed.data(), bookmarkSeed.size());

    const std::filesystem::path jpeg = root / "JpegFuzz";
    SaveJpeg(jpeg, "444.jpg", TJSAMP_444, false);
    SaveJpeg(jpeg, "420.jpg", TJSAMP_420, false);
    SaveJpeg(jpeg, "grey.jpg", TJSAMP_GRAY, true);

    // Strings files by the message group's own export, in both UTF-16 byte orders, and one
    // in UTF-8 with its mark.
    const std::filesystem::path strings = root / "StringsFileFuzz";
    CMessageGroup group(nullptr);
    group.SetName("Labels");
    // The count comes first, making room for the indexes 0 to 2 set below.
    group.SetCount(3);
    group.SetString(0, u"OK", 2);
    // The lengths count UTF-16 units, without the terminator: the quotes belong to the 12 here,
    // and the camera sign of the next string takes two units, which makes 8 + 1 + 2 = 11.
    group.SetString(1, u"Say \"cheese\"", 12);
    group.SetString(2, u"\u00C5ngstr\u00F6m \U0001F4F7", 11);
    for (bool bigEndian : {true, false}) {
        CStreamDirectMemory out(nullptr, 512);
        out.SetSwap(bigEndian);
        // The mark goes through the same swap as the text, so it comes out as FE FF or FF FE and
        // tells the reader which order follows.
        out.WriteUShort(0xFEFF);
        group.WriteStrings(out);
        Save(strings, bigEndian ? "utf16be.strings" : "utf16le.strings", out);
    }
    // Starts with the three bytes of the UTF-8 mark, then has a comment, a value with an escaped
    // line break and escaped quotes, and a pair whose key and value lie outside ASCII.
    const std::string utf8 = "\xEF\xBB\xBF/* comment */\n\"A\" = \"line\\nbreak \\\"q\\\"\";\n\"\xC3\x85\" = \"\xE2\x82\xAC\";\n";
    SaveBytes(strings, "utf8.strings", utf8.data(), utf8.size());

    const std::filesystem::path calibration = root / "CalibrationFuzz";
    // Mixes both kinds of line end, and the LONG entry goes on over three lines by a backslash,
    // once before \r\n and once before \n.
    const std::string calibrationText = "@K@12\n@B@X\\b\nGAIN @K@ 3\nTEMP 5200\r\nTINT -3\nSMALL 1.5e-2 USB2\n"
                                        "LONG 1 \\\r\n2 \\\n3\nREF @B@@NONE@ @K\n";
    SaveBytes(calibration, "calibration.txt", calibrationText.data(), calibrationText.size());

    // Console sessions: one command a line, as typed.
    const std::filesystem::path commands = root / "DebugCommandFuzz";
    const std::pair<const char*, std::string> sessions[] = {
        {"keys.txt", "SET LogNr 2\nset x -1,5\nlist -r\nlist a z\nunset -l log\nunset -a\nlist"},
        {"flags.txt", "set autosave\nset noautorefresh\nlist\nunset autosave\nunset noautorefresh"},
        {"values.txt", "gdebugvalue -l 3=7,10=1\ngdebugvalue 1=300\ngdebugvalue -r\ngdebugvalue 3=7 10=1"},
        {"help.txt", "help\nhelp -c set\nhelp -cs\nhelp -t noise\ntodo\nlist -c\nhelp -reload"},
        {"files.txt", "> savekeys\nload -a\nautoload -ra\nautoload -as\nsave -l -a\nsave -k"},
    };
    for (const auto& [name, session] : sessions)
        SaveBytes(commands, name, session.data(), session.size());
    WriteLosslessJpegSeeds(root / "LosslessJpegFuzz");
    WriteMetadataSeeds(root / "MetadataFuzz");

    const std::filesystem::path rodudu = root / "RoduduFrameFuzz";
    AgLuaTETable device;
    device.SetValue("device_id", std::make_unique<AgLuaTEString>("1000"));
    device.SetValue("name", std::make_unique<AgLuaTEString>("Seed"));
    AgLuaTETable settings;
    settings.SetValue("isoSpeed", std::make_unique<AgLuaTENumber>(100));
    // The clone gives the settings a table of their own, so device stays whole for the connect
    // frame below. The key is a number here, unlike the string keys around it.
    settings.SetValue(std::make_unique<AgLuaTENumber>(1), device.Clone());
    // A nil key with a nil value is a pair that a Lua table itself cannot hold, but the frame
    // format can carry it.
    settings.SetValue(std::make_unique<AgLuaTENil>(), std::make_unique<AgLuaTENil>());
    // Starts with a zero byte and ends with 0xFF, so the data must travel by its length and not as
    // text.
    const uint8_t blob[] = {0, 1, 2, 3, 0xFF};
    settings.SetValue("blob", std::make_unique<AgLuaTEData>(blob, 5));
    const AgLuaTEString listDevices("listDevices"), connect("connectDevice"), ok("ok");
    // The smallest case: no data table, delivered byte by byte, so the accumulator meets every
    // possible cut inside the frame.
    SaveFrames(rodudu, "list.bin", 0, {BuildRoduduFrame(listDevices, 7, nullptr)});
    SaveFrames(rodudu, "connect.bin", 3, {BuildRoduduFrame(connect, 8, &device)});
    // Two frames in chunks of 16 bytes, so one chunk can hold the end of the first and the start
    // of the second.
    SaveFrames(rodudu, "two.bin", 15,
               {BuildRoduduFrame(listDevices, 1, nullptr), BuildRoduduFrame(ok, 1, &settings)});
    std::vector<uint8_t> cut = BuildRoduduFrame(ok, 2, &settings);
    cut[12] = 0x7F;  // the name's length now runs past the frame
    // A whole frame follows the damaged one, which shows whether the accumulator finds its way to
    // the next message.
    SaveFrames(rodudu, "malformed.bin", 1, {cut, BuildRoduduFrame(listDevices, 3, nullptr)});

    std::printf("seeds written to %s\n", root.c_str());
    return 0;
}
