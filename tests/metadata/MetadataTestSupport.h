#pragma once
// Helpers of the metadata tests: small TIFF files written with our own directory writer,
// reading them back, and what exiftool reads from them.

#include "core/foundation/FileReference.h"
#include "core/foundation/StreamMacFileBased.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "rawfile/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace MetadataTest {

using TiffTest::ReadAll;
using TiffTest::RunTool;
using TiffTest::TempPath;

inline std::unique_ptr<CStream> OpenFile(const std::string& path)
{
    return std::make_unique<CStreamMacFileBased>(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
}

/// Writes a 4 x 3 RGB image of 16-bit samples; `fill` adds metadata to the main directory
/// before the tree is flushed.
inline void WriteSmallTiff(const std::string& path, bool bigEndian,
                           const std::function<void(CImageFileDirectory&)>& fill)
{
    unlink(path.c_str());
    auto stream = OpenFile(path);
    stream->SetSwap(bigEndian);
    CImageFileDirectory root(stream.get(), false, false);
    root.SetHeight(3);
    root.SetWidth(4);
    root.SetPixelLayout(kPixelRGB16, 0, 3);
    root.SetResolution(300);
    root.SetResolutionUnit(2);
    ASSERT_EQ(root.SetStringTag(271, "Varnelholm"), 0);
    if (fill)
        fill(root);
    ASSERT_TRUE(root.FlushAll());
    uint64_t bytes = root.GetStripByteCount(0);
    CStream* strip = root.GetStripWriteStream(bytes, 0);
    ASSERT_NE(strip, nullptr);
    for (uint64_t i = 0; i < bytes / 2; ++i)
        strip->WriteUShort(uint16_t(i * 1000));
    stream->Flush();
}

/// An open file with its directory tree read.
struct sReadFile {
    explicit sReadFile(const std::string& path) : stream(OpenFile(path)), root(stream.get(), true, false) {}
    std::unique_ptr<CStream> stream;
    CImageFileDirectory root;
};

inline std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

/// What exiftool reads for each tag (group:name), one value a tag in the order asked: "-"
/// for a missing tag, list items joined with "|". With numeric, values are not converted
/// for display (-n).
inline std::vector<std::string> ExifToolValues(const std::string& path, const std::vector<std::string>& tags,
                                               bool numeric = true)
{
    std::string command = "exiftool -q -q -s3 -f -sep '|'";
    if (numeric)
        command += " -n";
    for (const std::string& tag : tags)
        command += " -" + tag;
    std::string output = RunTool(command + " " + ShellQuote(path));
    std::vector<std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        values.push_back(line);
    return values;
}

/// Runs exiftool with the arguments to change the file in place; its output (empty when
/// all went well).
inline std::string ExifToolWrite(const std::string& path, const std::vector<std::string>& arguments)
{
    std::string command = "exiftool -q -q -m -overwrite_original";
    for (const std::string& argument : arguments)
        command += " " + ShellQuote(argument);
    int status = 0;
    std::string output = RunTool(command + " " + ShellQuote(path), &status);
    return status == 0 ? output : "exit status " + std::to_string(status) + ": " + output;
}

/// The bytes of a tag's data as they lie in the file.
inline std::vector<uint8_t> TagBytes(CImageFileDirectory& directory, uint32_t tag)
{
    uint64_t size = 0;
    CStream* stream = directory.GetTagStream(tag, &size);
    std::vector<uint8_t> bytes;
    if (stream == nullptr)
        return bytes;
    bytes.resize(size);
    stream->ReadBytes(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace MetadataTest
