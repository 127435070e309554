/*
 * Writes a plain-text report on the directory tree of a TIFF file, so that the directories held in
 * memory can be compared with the bytes on disk. WriteIfdReport opens the file, builds the root
 * directory over its stream and hands it to WriteReport, which sends two sections through one
 * CReportWriter. StructureSection walks the tree recursively; AddressSection goes through the
 * collected blocks and shows gaps and overlaps. Both share the root's stream with ValueText and
 * IdList, and reads move its position, so code here must set the position again before it reads at
 * a new place.
 */
#include "core/rawfile/IfdReport.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/TagNames.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

using namespace TiffTags;

namespace {

std::string Format(const char* format, ...) LG_PRINTF_FORMAT(1, 2);
// Output is cut at 1023 characters, because vsnprintf stops at the buffer size and still ends the
// text with a zero byte. Long pieces such as id lists are therefore shortened when they pass
// through here, while text joined with + keeps its full length.
std::string Format(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Appends to the report file; the file is opened for each piece so that a report stays
// readable up to the last piece written.
class CReportWriter {
public:
    explicit CReportWriter(std::string path) : path_(std::move(path)) {}
    // The result tells only whether the file could be opened, which WriteReport uses on its first
    // piece to decide whether to go on. Mode "a" creates a missing file and extends an existing
    // one, so a second report to the same path follows the first.
    bool Append(const std::string& text)
    {
        FILE* file = std::fopen(path_.c_str(), "a");
        if (file == nullptr)
            return false;
        std::fputs(text.c_str(), file);
        std::fclose(file);
        return true;
    }

private:
    std::string path_;
};

// Prints the first elements of a tag's data: up to 25 bytes, 50 characters or 10 numbers. It takes
// the value field as a file offset, so it may be called only for tags whose data lies outside the
// entry, and the callers check first that the data ends within the file. `indent` is used only
// when a rational list needs a second line.
std::string ValueText(CStream& stream, const CTag& tag, const std::string& indent)
{
    if (tag.count == 0)
        return "";
    if (tag.type < 1 || tag.type > 12)
        return "Unknown tiff type";
    stream.SetPosition(tag.value.word);
    std::string text;
    switch (tag.type) {
    case kTypeByte: case kTypeSByte: case kTypeUndefined:
        for (uint32_t i = 0; i < tag.count && i < 25; ++i)
            text += Format("%02X ", stream.ReadUChar());
        return text;
    case kTypeAscii:
        // Zero bytes are copied too. Both callers print the result through c_str(), so the visible
        // text ends at the first of them.
        for (uint32_t i = 0; i < tag.count && i < 50; ++i) {
            char c = char(stream.ReadUChar());
            text += c;
        }
        return text;
    case kTypeShort: case kTypeSShort:
        for (uint32_t i = 0; i < tag.count && i < 10; ++i)
            text += Format("%5i ", stream.ReadUShort());
        return text;
    case kTypeLong: case kTypeSLong:
        for (uint32_t i = 0; i < tag.count && i < 10; ++i)
            text += Format("%10u ", stream.ReadULong());
        return text;
    case kTypeFloat:
        for (uint32_t i = 0; i < tag.count && i < 10; ++i)
            text += Format("%12f ", double(stream.ReadFloat()));
        return text;
    case kTypeDouble:
        for (uint32_t i = 0; i < tag.count && i < 10; ++i)
            text += Format("%12f ", stream.ReadDoubleSwappedWords());
        return text;
    // Of the types 1 to 12 only the two rational ones, 5 and 10, get here. Each element is a pair
    // of 32-bit numbers and is shown twice: 1/3 gives "0.333" in the braces and "1/3" in the
    // parentheses.
    default: {
        std::string decimals, fractions;
        for (uint32_t i = 0; i < tag.count && i < 10; ++i) {
            int32_t num = int32_t(stream.ReadULong());
            int32_t den = int32_t(stream.ReadULong());
            // A zero denominator must not be divided by; the decimal then shows 0 while the
            // fraction still shows the pair as read, such as 5/0.
            decimals += Format("%.3g, ", den != 0 ? double(num) / den : 0.0);
            fractions += Format("%d/%d, ", num, den);
        }
        // Up to ten elements are shown in full, so the trailing ", " is removed. The count is at
        // least 1 here because zero returned at the top, so both strings hold those two
        // characters. With more elements the separator stays and ".." marks the cut.
        if (tag.count <= 10) {
            decimals.resize(decimals.size() - 2);
            fractions.resize(fractions.size() - 2);
        } else {
            decimals += "..";
            fractions += "..";
        }
        // Short lists stay on one line. From 136 characters on, the fractions move to a line of
        // their own, pushed right by `indent`.
        if (decimals.size() + fractions.size() < 136)
            return "{" + decimals + "}     (" + fractions + ") ";
        return "{" + decimals + "}\n" + indent + "(" + fractions + ") ";
    }
    }
}

std::string HeaderLine(CStream& stream, const char* suffix)
{
    // A file of 20 bytes or less gets no header line; the sections that follow are still written.
    if (stream.GetSize() <= 20)
        return "";
    uint8_t head[4] = {0, 0, 0, 0};
    stream.SetPosition(0);
    stream.ReadBytes(head, 4);
    // Goes back to byte 2, since the four raw bytes just read include the magic number. The two
    // reads then take the magic at 2 and the first directory offset at 4.
    stream.SetPosition(2);
    uint16_t magic = stream.ReadUShort();
    uint32_t first = stream.ReadULong();
    return Format("\nTIFF header: %c%c %i (Hex %02X%02X %02X%02X), Offset to IFD: %07d%s\n", head[0], head[1], magic,
                  head[0], head[1], head[2], head[3], int(first), suffix);
}

// Reads the entry ids of a directory from the file; false when more than ten are out of order.
std::string IdList(CStream& stream, uint32_t offset, uint32_t count, bool& outOfOrder)
{
    std::string list;
    uint32_t previous = 0, wrong = 0;
    outOfOrder = false;
    for (uint32_t i = 0; i < count && wrong <= 10; ++i) {
        // A directory starts with a 2-byte count, then come entries of 12 bytes with the id first.
        // Entry 3 of a directory at offset 8 is thus at 8 + 2 + 36 = 46.
        stream.SetPosition(uint64_t(offset) + 2 + 12 * uint64_t(i));
        uint32_t id = stream.ReadUShort();
        if (i == 0)
            list += Format("%i", id);
        else if (id <= previous) {
            list += Format(", * %i", id);
            outOfOrder = true;
            ++wrong;
        } else
            list += Format(", %i", id);
        previous = id;
    }
    return list;
}

// Reports one directory, then calls itself for its sub-IFDs, its other subdirectories and the next
// directory in the chain. The early returns below also end the walk for whatever hangs on this
// directory.
void StructureSection(CImageFileDirectory& d, CReportWriter& out)
{
    std::string name = GetDirectoryName(d);
    CStream* stream = d.GetStream();
    if (stream == nullptr || d.GetOffset() == 0) {
        out.Append(Format("\nIFD %s Directory not parsed - Filestream or offset to IFD is missing!\n", name.c_str()));
        return;
    }
    CStream& s = *stream;
    uint64_t fileSize = s.GetSize();
    uint32_t offset = d.GetOffset();
    std::string text = Format("\nIFD %s:%04i Adress: %07u Next IFD: %07u    ", name.c_str(), d.GetEntryCount(), offset,
                              d.GetNext() != nullptr ? d.GetNext()->GetOffset() : 0);
    if (!d.IsValid())
        text += "Validation failed during parsing!    ";
    // The first 8 bytes are the TIFF header, so no directory can start there.
    if (offset < 8) {
        out.Append(text + "\n*** Error: IFD offset too small\n");
        return;
    }
    // The smallest directory is a 2-byte count and a 4-byte next offset. Past this check fileSize
    // - offset - 2 is at least 4, so the unsigned subtraction for `listed` cannot wrap.
    if (fileSize < uint64_t(offset) + 6) {
        out.Append(text + Format("\n*** Error: Directory not in file - Offset: %07u eof: %07u\n", offset,
                                 unsigned(fileSize)));
        return;
    }
    // Uses the entry count held in memory; the count in the file is read and checked separately
    // below. A directory that is too long is only noted, and the report goes on.
    uint64_t length = 12 * uint64_t(d.GetEntryCount()) + 6;
    if (fileSize < offset + length)
        text += Format("\n*** Error: Part of directory is missing  - Offset: %07u Length: %07i eof: %07u ", offset,
                       int(length), unsigned(fileSize));
    if (d.GetParentTag() == 0) {
        // The uncompressed size, with each row rounded up to whole bytes: 12 bits by 3 pixels is
        // 36 bits, and (36 + 7) / 8 gives 5 bytes. The factors are widened to 64 bits so that
        // large images do not overflow.
        uint64_t full = uint64_t(d.GetSamplesPerPixel()) * d.GetHeight() *
                        ((uint64_t(d.GetBitsPerSample()) * d.GetWidth() + 7) / 8);
        // This is the byte count of strip 0. The branches that print a percentage run only when it
        // is less than `full`, so the division never has a zero divisor. A full-size image without
        // compression gets no remark.
        uint64_t bytes = d.GetStripByteCount(0);
        if (bytes == 0)
            text += "Nota bene: Image is missing - stripbytecounts == 0";
        else if (bytes > full)
            text += Format("Nota bene: Contained image larger than specified - image contain %u bytes though "
                           "specified to %u bytes",
                           unsigned(bytes), unsigned(full));
        else if (bytes == full && d.GetCompression() > 1)
            text += "Nota bene: Image in full size though compression specified";
        else if (bytes < full && d.GetCompression() > 1)
            text += Format("Nota bene: Image compressed to %.02f%% of original size", 100.0 * double(bytes) / double(full));
        else if (bytes < full)
            text += Format("Nota bene: Image contain only %.02f%% of original size though compression not specified",
                           100.0 * double(bytes) / double(full));
    }
    text += "\n";
    std::vector<std::string> errors;
    s.SetPosition(offset);
    // The count is read again from the file, independent of the parsed directory, so that the two
    // can be compared.
    uint32_t count = s.ReadUShort();
    bool tooMany = count > 3000;
    if (tooMany)
        errors.push_back(Format("%s IFD\tToo many tags - Number of tags: %i", name.c_str(), count));
    uint64_t listEnd = uint64_t(offset) + 2 + 12 * uint64_t(count);
    bool beyond = listEnd + 4 > fileSize;
    bool outOfOrder = false;
    // Limits the ids to the entries that fit in the file. With offset 8, a file of 100 bytes and a
    // count of 10, the list would end at 130, so only 90 / 12 = 7 ids are read.
    uint32_t listed = tooMany || beyond ? std::min<uint32_t>(count, uint32_t((fileSize - offset - 2) / 12)) : count;
    std::string ids = IdList(s, offset, listed, outOfOrder);
    if (outOfOrder)
        errors.push_back(Format("%s IFD\tOrder not ascending - Tags in file: %s", name.c_str(), ids.c_str()));
    // The next offset follows the last entry, so it is read only when the list is plausible and
    // lies in the file. Otherwise the errors show the count and the first ids instead.
    if (tooMany || beyond) {
        errors.push_back(beyond ? Format("%s IFD\tFile reads: Tags %02i, List ends at %07i - File at %07u", name.c_str(),
                                         count, int(listEnd), unsigned(fileSize))
                                : Format("%s IFD\tFile reads: Tags %02i", name.c_str(), count));
        errors.push_back(Format("%s IFD\tToo many errors reading tags - first tags in file: %s", name.c_str(), ids.c_str()));
    } else {
        s.SetPosition(listEnd);
        uint32_t next = s.ReadULong();
        if (count != d.GetEntryCount() || next != d.GetNextOffset())
            errors.push_back(Format("%s IFD\tFile reads: Tags %02i, Next IFD %07i\n", name.c_str(), count, int(next)));
    }
    if (d.GetNumberOfTags() > 0) {
        text += Format("\n%-20s    %s   %-40s   %s   %-7s    %-7s    %s\n", "IFD:tag", "TagNum", "Name", "Type", "Count",
                       "Length", "Values");
        // The columns before the values take 105 characters and the "start -> end" part 26, so a
        // width of 131 puts the fractions right under the decimals.
        std::string indent = Format("%131s", ".. ");
        for (uint32_t i = 0; i < d.GetNumberOfTags(); ++i) {
            const CTag& tag = *d.GetTagAt(i);
            std::string label = Format("%s:%04i", name.c_str(), int(i));
            text += Format("%-20s    %05u    %-40s    %02u    %07u    %07u    ", label.c_str(), tag.id,
                           GetTagName(tag.id, d.GetParentTag()), tag.type, tag.count, unsigned(tag.GetByteSize()));
            if (tag.IsOffset()) {
                // Added in 64 bits, because a 32-bit sum of offset and size could wrap and look as
                // if it were inside the file. Data is read only when it ends within the file.
                uint64_t end = uint64_t(tag.value.word) + tag.GetByteSize();
                if (end > fileSize)
                    text += Format("%09u -> %09u    Tag extends eof: %09u\n", tag.value.word, unsigned(end),
                                   unsigned(fileSize));
                else
                    text += Format("%09u -> %09u    %s\n", tag.value.word, unsigned(end),
                                   ValueText(s, tag, indent).c_str());
            } else if (tag.type == kTypeByte || tag.type == kTypeSByte || tag.type == kTypeUndefined) {
                for (uint32_t b = 0; b < tag.count && b < 4; ++b)
                    text += Format("%02X ", tag.value.bytes[b]);
                text += "\n";
            } else if (tag.type == kTypeShort || tag.type == kTypeSShort) {
                // Only a count of exactly 2 prints both shorts; other counts print the first one
                // alone.
                text += tag.count == 2 ? Format("%i  %i\n", tag.value.shorts[0], tag.value.shorts[1])
                                       : Format("%i\n", tag.value.shorts[0]);
            } else if (tag.type == kTypeAscii) {
                std::string chars;
                // Stops at a zero byte or after the four bytes of the value field, as a text that
                // fills all four has no terminator.
                for (uint32_t b = 0; b < 4 && tag.value.bytes[b] != 0; ++b)
                    chars += char(tag.value.bytes[b]);
                text += Format("%4s\n", chars.c_str());
            } else {
                text += Format("%u\n", tag.value.word);
            }
            // Compares tag i in memory with entry i in the file, so both must be in the same
            // order. The bounds keep the 12 bytes of the entry inside the file.
            if (i < listed && uint64_t(offset) + 2 + 12 * uint64_t(i) + 12 <= fileSize) {
                s.SetPosition(uint64_t(offset) + 2 + 12 * uint64_t(i));
                uint32_t id = s.ReadUShort(), type = s.ReadUShort(), n = s.ReadULong();
                uint8_t raw[4];
                s.ReadBytes(raw, 4);
                // Built from the file's own type and count, because these decide how the value
                // field has to be read before the comparison.
                CTag fromFile(uint16_t(id), uint16_t(type), n, 0);
                if (fromFile.IsOffset() || (type != kTypeShort && type != kTypeSShort && TypeSize(uint16_t(type)) != 1)) {
                    // The value field is at byte 8 of the entry, after id (2), type (2) and count
                    // (4). The raw read has already moved past it, so the position is set back.
                    s.SetPosition(uint64_t(offset) + 2 + 12 * uint64_t(i) + 8);
                    fromFile.value.word = s.ReadULong();
                } else if (type == kTypeShort || type == kTypeSShort) {
                    // Shorts are read one at a time rather than as one 32-bit number, so that each
                    // lands in its own half as in the tag in memory.
                    s.SetPosition(uint64_t(offset) + 2 + 12 * uint64_t(i) + 8);
                    fromFile.value.shorts[0] = s.ReadUShort();
                    fromFile.value.shorts[1] = s.ReadUShort();
                } else {
                    // One-byte elements keep their order in the file, so they are copied without a
                    // numeric read.
                    std::copy(raw, raw + 4, fromFile.value.bytes);
                }
                if (id != tag.id || type != tag.type || n != tag.count || fromFile.value.word != tag.value.word)
                    errors.push_back(Format("%s:%04i\tFile reads: TagNum %05i, Type %02i, Count %07u,  Value in file "
                                            "0x%08X, Value in mem 0x%08X",
                                            name.c_str(), int(i), int(id), int(type), n, fromFile.value.word,
                                            tag.value.word));
            }
        }
    }
    // Errors are gathered while the table is built and printed below it, so they do not break up
    // its rows.
    if (!errors.empty()) {
        text += "\n*** Errors:\n";
        for (const auto& e : errors)
            text += Format("*** %s\n", e.c_str());
    }
    // Written before the recursion, so a directory comes ahead of its children and stays in the
    // file if a later one is cut short.
    out.Append(text);
    for (uint32_t i = 0; i < d.GetSubIFDListSize(); ++i)
        if (CImageFileDirectory* sub = d.GetSubIFD(i))
            StructureSection(*sub, out);
    for (const auto& record : d.GetSubDirectories())
        if (record.directory != nullptr)
            StructureSection(*record.directory, out);
    if (d.GetNext() != nullptr)
        StructureSection(*d.GetNext(), out);
}

// Lists the blocks by position in the file. The gap and overlap checks need them in ascending
// order of offset. Precondition: the root has a stream, which WriteReport checks before the call.
void AddressSection(CImageFileDirectory& root, CReportWriter& out)
{
    CStream& s = *root.GetStream();
    uint64_t fileSize = s.GetSize();
    std::vector<std::string> errors;
    std::string text;
    // The furthest block end seen so far. It starts at 8 because the header fills bytes 0 to 7,
    // which are thus not reported as free.
    uint64_t end = 8;
    bool header = false;
    const CImageFileDirectory::sBlock* previous = nullptr;
    // Adds a line only for a real gap: with `end` at 50 and the next block at 60 it reports 10
    // free bytes, while touching or overlapping blocks add nothing.
    auto gapLine = [&](uint64_t to) {
        if (to > end)
            text += Format("--- %09u -> %09u%37s%-40s%10s%07u\n", unsigned(end), unsigned(to), " ", "free bytes", "",
                           unsigned(to - end));
    };
    std::vector<CImageFileDirectory::sBlock> blocks = root.CollectBlocks();
    for (const auto& block : blocks) {
        CImageFileDirectory& d = *block.directory;
        std::string name = GetDirectoryName(d);
        uint64_t blockEnd = block.offset + block.length;
        if (block.kind == CImageFileDirectory::sBlock::kDirectory) {
            gapLine(block.offset);
            text += Format("\nIFD %09u -> %09u\t%s:%04i Next IFD: %07u\n", unsigned(block.offset), unsigned(blockEnd),
                           name.c_str(), d.GetEntryCount(), d.GetNext() != nullptr ? d.GetNext()->GetOffset() : 0);
            if (blockEnd > fileSize) {
                text += Format("**** End of file reached in directory: IFD %s - EOF:%09u\n", name.c_str(),
                               unsigned(fileSize));
                errors.push_back(Format("IFD %09u -> %09u\t%s Directory extending file - EOF: %09u",
                                        unsigned(block.offset), unsigned(blockEnd), name.c_str(), unsigned(fileSize)));
            } else {
                s.SetPosition(block.offset);
                uint32_t count = s.ReadUShort();
                bool outOfOrder = false;
                // Calculated from the count in the file, which may differ from the one in memory,
                // so it needs its own check even though the block itself fits.
                uint64_t listEnd = block.offset + 2 + 12 * uint64_t(count);
                // With a list that leaves the file, a count of 0 makes IdList read nothing and
                // leave `outOfOrder` false.
                std::string ids = IdList(s, uint32_t(block.offset), listEnd + 4 <= fileSize ? count : 0, outOfOrder);
                if (listEnd + 4 > fileSize) {
                    errors.push_back(Format("%s IFD\tFile reads: Tags %02i, Next IFD %07i - Next IFD extends file, eof: %09u",
                                            name.c_str(), count, 0, unsigned(fileSize)));
                } else {
                    s.SetPosition(listEnd);
                    uint32_t next = s.ReadULong();
                    if (count != d.GetEntryCount() || next != d.GetNextOffset())
                        errors.push_back(Format("%s IFD\tFile reads: Tags %02i, Next IFD %07i", name.c_str(), count, int(next)));
                }
                if (outOfOrder)
                    errors.push_back(Format("%s IFD\tOrder not ascending - Tags in file: %s", name.c_str(), ids.c_str()));
            }
            // Makes the next tag line print the column titles again, since a directory line has
            // come between.
            header = false;
        } else if (block.kind != CImageFileDirectory::sBlock::kReserved &&
                   block.kind != CImageFileDirectory::sBlock::kStripToCome) {
            if (!header) {
                text += Format("\n%-26s    %-20s    %s   %-40s   %s   %-7s    %s\n", "Adress", "IFD:tag", "TagNum", "Name",
                               "Type", "Count", "Length");
                header = true;
            }
            gapLine(block.offset);
            const CTag* tag = block.tag;
            bool singleStrip = block.kind == CImageFileDirectory::sBlock::kStrip && d.GetStripCount() == 1;
            // A strip is shown under the directory's strip offsets tag. If there is none, `tag` is
            // null, the index is -1 and the line prints zeros and an empty name.
            if (block.kind == CImageFileDirectory::sBlock::kStrip)
                tag = d.FindTag(kStripOffsets);
            int32_t index = tag != nullptr ? d.IndexOfTag(tag->id) : -1;
            std::string label = Format("%s:%04d", name.c_str(), index);
            // Blocks of this kind must carry a tag, because it is used here without a null check;
            // the other branch allows for a missing one.
            if (block.kind == CImageFileDirectory::sBlock::kTagData) {
                std::string values = blockEnd <= fileSize ? ValueText(s, *tag, Format("%135s", ".. ")) : "";
                text += Format("tag %09u -> %09u    %-20s    %05u    %-40s    %02u    %07u    %07u   %s\n",
                               unsigned(block.offset), unsigned(blockEnd), label.c_str(), tag->id,
                               GetTagName(tag->id, d.GetParentTag()), tag->type, tag->count, unsigned(block.length),
                               values.c_str());
            } else {
                text += Format("tag %09u -> %09u    %-20s    %05u    %-40s    %02u    %07u   %07u\n",
                               unsigned(block.offset), unsigned(blockEnd), label.c_str(), tag != nullptr ? tag->id : 0,
                               tag != nullptr ? GetTagName(tag->id, d.GetParentTag()) : "", tag != nullptr ? tag->type : 0,
                               tag != nullptr ? tag->count : 0, unsigned(block.length));
            }
            if (blockEnd > fileSize) {
                text += Format("*** End of file reached in tag %s:%04d - EOF:%09u\n", name.c_str(), index,
                               unsigned(fileSize));
                errors.push_back(Format("tag %09u -> %09u\t%s:%04u\t Tag extending file - EOF: %u", unsigned(block.offset),
                                        unsigned(blockEnd), name.c_str(), unsigned(index), unsigned(fileSize)));
            }
            // The entry on disk is compared for tag data and for a lone strip. With several strips
            // the same entry would otherwise be checked once for each of them. An entry position
            // of 0 skips the comparison.
            if (tag != nullptr && tag->entry != 0 && (block.kind == CImageFileDirectory::sBlock::kTagData || singleStrip) &&
                uint64_t(tag->entry) + 12 <= fileSize) {
                s.SetPosition(tag->entry);
                uint32_t id = s.ReadUShort(), type = s.ReadUShort(), n = s.ReadULong(), v = s.ReadULong();
                if (id != tag->id || type != tag->type || n != tag->count || v != tag->value.word)
                    errors.push_back(Format("%s:%04u\tFile reads: TagNum %05i, Type %02i, Count %07u, Value %07u",
                                            name.c_str(), unsigned(index), int(id), int(type), n, v));
            }
        }
        // A start before the furthest end means that bytes are used twice: after a block 60 to
        // 100, one starting at 90 is reported. The message names the block directly before this
        // one. The first block has none to name and is not checked.
        if (previous != nullptr && block.offset < end) {
            auto part = [](const CImageFileDirectory::sBlock& b) {
                return b.kind == CImageFileDirectory::sBlock::kDirectory
                           ? std::string("IFD")
                           : Format("%04i", b.tag != nullptr ? b.directory->IndexOfTag(b.tag->id) : -1);
            };
            errors.push_back(Format("Tag %s:%s %05i overlapping tag %s:%s %05i", GetDirectoryName(*previous->directory).c_str(),
                                    part(*previous).c_str(), previous->tag != nullptr ? previous->tag->id : 0,
                                    name.c_str(), part(block).c_str(), block.tag != nullptr ? block.tag->id : 0));
        }
        // Takes the larger end, because a block inside a longer one must not pull the mark back
        // and make used bytes look free.
        end = std::max(end, blockEnd);
        // Points into `blocks`, so that vector must not be changed during the loop.
        previous = &block;
    }
    // Reports what lies between the last used byte and the end of the file; nothing is added when
    // a block reaches or passes that end.
    gapLine(fileSize);
    if (!errors.empty()) {
        text += "\n\n*** Errors:\n";
        for (const auto& e : errors)
            text += Format("*** %s\n", e.c_str());
    }
    out.Append(text);
}

}  // namespace

// Builds the name from right to left while climbing to the root. The root is "0" and the directory
// after it "1"; the first sub-IFD of that one is "1-Sub[0]".
std::string GetDirectoryName(const CImageFileDirectory& directory)
{
    std::string name;
    uint32_t nextLinks = 0;
    const CImageFileDirectory* d = &directory;
    while (d->GetParent() != nullptr) {
        // Steps along a chain are only counted. The count is written when the climb reaches a
        // labelled directory or the root.
        if (d->IsInMainChain()) {
            ++nextLinks;
        } else {
            std::string label;
            if (d->GetSubIFDIndex() >= 0)
                label = Format("-Sub[%d]", d->GetSubIFDIndex());
            else if (d->GetParentTag() == kExifIFDOffset)
                label = "-Exif";
            else if (d->GetParentTag() == kTagGPS)
                label = "-Gps";
            else if (d->GetParentTag() == kMakerNote)
                label = "-Note";
            else
                label = "-Unknown";
            // The links counted so far come after this directory, so their number follows its
            // label: one step beyond an Exif directory gives "-Exif-1". The count then starts
            // again for the level above.
            name = label + (nextLinks >= 1 ? Format("-%u", nextLinks) : std::string()) + name;
            nextLinks = 0;
        }
        d = d->GetParent();
    }
    return Format("%u", nextLinks) + name;
}

// `reportPath` goes in and out. If it is empty, a path in the support folder is chosen and handed
// back, but only after the first write has succeeded, so a path still empty afterwards means that
// no report was made.
void WriteReport(CImageFileDirectory& directory, const std::string& displayPath, const std::string& name,
                 std::string& reportPath)
{
    std::string path = reportPath;
    if (path.empty()) {
        if (gStreamFactory == nullptr)
            return;
        path = gStreamFactory->GetSupportFilePath(("IFDReport_" + name + ".txt").c_str());
    }
    CReportWriter out(path);
    if (!out.Append(Format("Reporting IFD structure for file: %s%s\n", displayPath.c_str(), "")))
        return;
    if (reportPath.empty())
        reportPath = path;
    // The report starts at the root, whichever directory of the tree was passed. Without a stream
    // it ends after its first line.
    CImageFileDirectory& root = *directory.GetRoot();
    if (root.GetStream() == nullptr)
        return;
    out.Append(HeaderLine(*root.GetStream(), " - Directory structure"));
    StructureSection(root, out);
    out.Append(HeaderLine(*root.GetStream(), " - Content sorted by address"));
    AddressSection(root, out);
}

// Returns the file spec of the report, or null when there is no stream factory, the source cannot
// be opened or no report path came back. For "/a/b.dng" the report is "/a/b.dng_IFDReport.txt"
// with `beside`, otherwise the support file "IFDReport_b.dng.txt".
std::unique_ptr<CFileSpec> WriteIfdReport(const CFileSpec& spec, bool beside)
{
    if (gStreamFactory == nullptr)
        return nullptr;
    CFileSpec readSpec(spec.GetFullPath().c_str(), CFileSpec::kReadOnlyNoMap);
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(readSpec);
    if (stream == nullptr)
        return nullptr;
    const std::string& full = spec.GetFullPath();
    size_t slash = full.rfind('/');
    std::string fileName = slash == std::string::npos ? full : full.substr(slash + 1);
    std::string reportPath;
    if (beside)
        reportPath = full + "_IFDReport.txt";
    // Works on the stream through a plain pointer. `stream` is declared earlier and so is
    // destroyed after `root`; keep that order.
    CImageFileDirectory root(stream.get(), true, true);
    WriteReport(root, full, fileName, reportPath);
    if (reportPath.empty())
        return nullptr;
    return std::make_unique<CFileSpec>(reportPath.c_str(), CFileSpec::kReadWrite);
}
