// The stream side of CRawImageInterpreter: page cache, integers and entries, image listing,
// image bytes, maker detection, parameter lookup and correction gains.
#include "camera/device/RawImageInterpreter.h"

#include <algorithm>
#include <cstring>

namespace CameraDevice {

namespace {

// Fetched pages start at multiples of this size.
constexpr uint64_t kPageSize = 4096;
// Marks a missing data offset, and serves as the upper bound in the checks against wrapping
// offsets.
constexpr uint64_t kNone = ~uint64_t(0);
// Together with the directory limit below, this bounds the walk through damaged or circular
// directory links.
constexpr int kMaxDepth = 8;
constexpr int kMaxDirectories = 64;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

// Needs nine readable bytes. Both callers pass a pointer past the two length bytes of a segment.
bool IsFpxrStreamChunk(const uint8_t* p)
{
    return p[0] == 'F' && p[1] == 'P' && p[2] == 'X' && p[3] == 'R' && p[4] == 0 && p[5] == 0 && p[6] == 2 &&
           p[7] == 0 && p[8] == 1;
}

CRawImageInterpreter::CRawImageInterpreter(RawStreamReader reader) : mReader(std::move(reader)) {}

CRawImageInterpreter::~CRawImageInterpreter() { ClearPages(); }

void CRawImageInterpreter::ClearPages()
{
    // Blocks handed in through AddBlock stay the caller's; only fetched pages were allocated here.
    for (InterpreterPage& page : mPages)
        if (page.owned)
            delete[] page.data;
    mPages.clear();
}

void CRawImageInterpreter::SetReader(RawStreamReader reader)
{
    // The cached bytes belong to the old stream and would otherwise answer reads meant for the new
    // one.
    ClearPages();
    mReader = std::move(reader);
}

// The bytes are not copied, so they must outlive the page list, which ClearPages empties.
void CRawImageInterpreter::AddBlock(uint64_t offset, uint64_t size, const uint8_t* data)
{
    // Never written through: owned is false and the page is only read.
    mPages.push_back({offset, size, const_cast<uint8_t*>(data), false});
}

bool CRawImageInterpreter::FindPage(uint64_t offset, InterpreterPage& page, bool fetch)
{
    for (const InterpreterPage& p : mPages) {
        // Compares the distance instead of adding offset and size, which could wrap for a page
        // near the top of the range.
        if (offset >= p.offset && offset - p.offset < p.size) {
            // Handed out as a copy, because a later fetch may move the elements of mPages.
            page = p;
            return true;
        }
    }
    return fetch && FetchPage(offset, page);
}

bool CRawImageInterpreter::FetchPage(uint64_t offset, InterpreterPage& page)
{
    if (!mReader)
        return false;
    // Offset 5000 gives a page starting at 4096.
    const uint64_t start = offset / kPageSize * kPageSize;
    uint64_t size = kPageSize;  // offset + 1 rounded up never reaches past one page
    auto* data = new uint8_t[kPageSize];
    // The reader returns 0 on success. On failure the buffer is freed here, as no page owns it
    // yet.
    if (mReader(start, size, data) != 0) {
        delete[] data;
        return false;
    }
    // Keeps the page no larger than its buffer, whatever size the reader reports.
    size = std::min(size, kPageSize);
    mPages.push_back({start, size, data, true});
    page = mPages.back();
    // A page cut short by the end of the stream may not reach the wanted offset.
    return offset - start < size;
}

bool CRawImageInterpreter::ReadByte(uint8_t& out, uint64_t offset)
{
    InterpreterPage page;
    if (!FindPage(offset, page, true))
        return false;
    out = page.data[offset - page.offset];
    return true;
}

bool CRawImageInterpreter::ReadBlock(uint64_t offset, uint64_t size, uint8_t* dst)
{
    InterpreterPage page;
    // Serves what is cached, without fetching, up to the first byte no page holds. The remainder
    // is read straight into the caller's buffer and is not cached.
    while (size > 0 && FindPage(offset, page, false)) {
        // Stops at the end of this page; the next round looks for the page that continues it.
        const uint64_t n = std::min(size, page.offset + page.size - offset);
        std::memcpy(dst, page.data + (offset - page.offset), n);
        offset += n;
        dst += n;
        size -= n;
    }
    if (size == 0)
        return true;
    if (!mReader)
        return false;
    uint64_t delivered = size;
    // A short delivery leaves bytes of the caller's buffer unread: that is a failure.
    return mReader(offset, delivered, dst) == 0 && delivered >= size;
}

bool CRawImageInterpreter::ReadByteOrder(bool& bigEndian)
{
    uint8_t a = 0, b = 0;
    if (!ReadByte(a, 0) || !ReadByte(b, 1))
        return false;
    if (a == 'M' && b == 'M')
        bigEndian = true;
    else if (a == 'I' && b == 'I')
        bigEndian = false;
    else
        return false;
    return true;
}

bool CRawImageInterpreter::IsLittleEndian()
{
    // The initial value does not decide anything: an unreadable or unknown byte order gives false
    // through the call itself.
    bool big = true;
    return ReadByteOrder(big) && !big;
}

void CRawImageInterpreter::SwapShorts(uint16_t* values, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        values[i] = uint16_t(values[i] << 8 | values[i] >> 8);
}

bool CRawImageInterpreter::TypeSize(uint32_t type, uint32_t& size)
{
    // Indexed by the TIFF type number. Type 3 takes 2 bytes, a rational (5 or 10) 8, and a double
    // (12) 8.
    static constexpr uint32_t kSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    if (type < 1 || type > 12)
        return false;
    size = kSizes[type];
    return true;
}

// The first call also finds out the stream's format from its first two bytes, and later calls rely
// on the stored result. The bytes 01 02 read as 258 in a big-endian stream and as 513 in a
// little-endian one.
bool CRawImageInterpreter::ReadUInt(uint32_t& value, uint32_t byteCount, uint64_t offset)
{
    value = 0;
    if (mStreamFormat == kFormatUnknown) {
        uint8_t a = 0, b = 0;
        if (!ReadByte(a, 0) || !ReadByte(b, 1))
            return false;
        if (a == 'M' && b == 'M')
            mStreamFormat = kFormatTiffBig;
        else if (a == 'I' && b == 'I')
            mStreamFormat = kFormatTiffLittle;
        else {
            // The JPEG is remembered although this call fails. InterpretImageFormats depends on
            // that to tell a JPEG from an unreadable stream; later calls get past this block and
            // read low byte first.
            if (a == 0xFF && b == 0xD8)
                mStreamFormat = kFormatJpeg;
            return false;
        }
    }
    // More than four bytes would not fit the result, and the second test keeps offset + k from
    // wrapping.
    if (byteCount > 4 || offset > kNone - byteCount)
        return false;
    for (uint32_t k = 0; k < byteCount; ++k) {
        uint8_t byte = 0;
        if (!ReadByte(byte, offset + k))
            return false;
        if (mStreamFormat == kFormatTiffBig)
            value = value << 8 | byte;
        else
            value += uint32_t(byte) << (8 * k);
    }
    return true;
}

// Entries are 12 bytes long (tag 2, type 2, count 4, value 4) or 16 (four fields of 4), as s says.
// The value field holds either the value or the offset of the data.
bool CRawImageInterpreter::ReadEntry(uint32_t& tag, uint32_t& type, uint32_t& count, uint32_t& valueField,
                                     uint64_t e, uint32_t s)
{
    const uint32_t w = s == 16 ? 4 : 2;
    // Keeps all the field offsets below from wrapping, for both entry sizes.
    if (e > kNone - 16)
        return false;
    if (!ReadUInt(tag, w, e) || !ReadUInt(type, w, e + w) || !ReadUInt(count, 4, e + 2 * w))
        return false;
    // Presented to callers as tag 330, so they follow it as a link to sub-directories.
    if (tag == 0xC51E)
        tag = 330;
    // The 16-byte layout has types 2 and 7 the other way round; they are exchanged so that callers
    // see one numbering.
    if (s == 16 && (type == 2 || type == 7))
        type = type == 2 ? 7 : 2;
    uint32_t size = 0;
    // An unknown type fails the entry, and in ListOneIfd that fails the whole listing.
    if (!TypeSize(type, size))
        return false;
    // Up to four bytes of data sit in the entry itself, and the first element is read at its own
    // width. Two shorts are inline; three shorts make 6 bytes and are reached through an offset.
    if (uint64_t(size) * count < 5)
        return ReadUInt(valueField, size, e + 2 * w + 4);
    return ReadUInt(valueField, 4, e + 2 * w + 4);
}

// Delivers one element as an unsigned integer, whichever of the two places ReadEntry found the
// data in.
bool CRawImageInterpreter::ReadEntryElement(uint32_t& value, uint64_t e, uint32_t i, uint32_t s)
{
    uint32_t tag = 0, type = 0, count = 0, v = 0, size = 0;
    if (!ReadEntry(tag, type, count, v, e, s) || !TypeSize(type, size))
        return false;
    // A double is handed out as two 32-bit halves, so a count of 3 allows indices 0 to 5.
    const uint64_t limit = type == 12 ? uint64_t(count) * 2 : count;
    if (i >= limit)
        return false;
    // The value field is the last four bytes of the entry: for s = 12 the second of two shorts
    // lies at e + 10.
    if (uint64_t(size) * count < 5)
        return ReadUInt(value, size, e + s - 4 + uint64_t(i) * size);
    // Rationals become whole quotients, so 7/2 gives 3. A zero denominator fails, as does a
    // negative numerator, which an unsigned result cannot express.
    if (type == 5 || type == 10) {
        uint32_t num = 0, den = 0;
        if (!ReadUInt(num, 4, v + 8 * uint64_t(i)) || !ReadUInt(den, 4, v + 8 * uint64_t(i) + 4) || den == 0)
            return false;
        if (type == 10 && int32_t(num) < 0)
            return false;
        value = num / den;
        return true;
    }
    if (type == 12)
        return ReadUInt(value, 4, v + 4 * uint64_t(i));
    return ReadUInt(value, size, v + uint64_t(i) * size);
}

// Joins elements 2i and 2i + 1, the halves ReadEntryElement gives for type 12.
bool CRawImageInterpreter::ReadEntryDouble(double& value, uint64_t e, uint32_t i, uint32_t s)
{
    uint32_t a = 0, b = 0;
    // With i up to 0x7FFFFFFF, 2 * i + 1 still fits 32 bits.
    if (i > 0x7FFFFFFF || !ReadEntryElement(a, e, 2 * i, s) || !ReadEntryElement(b, e, 2 * i + 1, s))
        return false;
    // The half stored first is the upper one in a big-endian stream and the lower one otherwise.
    const uint64_t bits = mStreamFormat == kFormatTiffBig ? uint64_t(a) << 32 | b : uint64_t(b) << 32 | a;
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

namespace {

struct sRational {
    uint32_t num = 0, den = 0;
    // The parts are kept as raw bits; this tells the reader of the pair whether to take them as
    // int32_t.
    bool isSigned = false;
};

}  // namespace

// Fetches both parts without dividing or checking the denominator; each caller applies its own
// limits.
static bool ReadRationalPair(CRawImageInterpreter& r, sRational& out, uint64_t e, uint32_t i, uint32_t s)
{
    uint32_t tag = 0, type = 0, count = 0, v = 0;
    if (!r.ReadEntry(tag, type, count, v, e, s) || (type != 5 && type != 10) || i >= count)
        return false;
    out.isSigned = type == 10;
    return r.ReadUInt(out.num, 4, v + 8 * uint64_t(i)) && r.ReadUInt(out.den, 4, v + 8 * uint64_t(i) + 4);
}

bool CRawImageInterpreter::ReadEntryRational16(uint32_t& value, uint64_t e, uint32_t i, uint32_t s)
{
    sRational q;
    if (!ReadRationalPair(*this, q, e, i, s))
        return false;
    // Both parts must fit 16 bits. A negative signed part has its top bit set, so it is far above
    // 65535 as unsigned and is refused as well.
    if (q.den < 1 || q.den > 65535 || q.num > 65535)
        return false;
    // 1/125 becomes 1 << 16 | 125.
    value = q.num << 16 | q.den;
    return true;
}

bool CRawImageInterpreter::ReadEntryRationalDouble(double& value, uint64_t e, uint32_t i, uint32_t s)
{
    sRational q;
    if (!ReadRationalPair(*this, q, e, i, s) || q.den == 0)
        return false;
    value = q.isSigned ? double(int32_t(q.num)) / double(int32_t(q.den)) : double(q.num) / double(q.den);
    return true;
}

// Returns 0 when the four bytes cannot be read, 1 when they do not start with 0xFF, and 2 for a
// marker.
int CRawImageInterpreter::ReadMarker(uint8_t& marker, uint32_t& length, uint64_t o)
{
    uint8_t b[4];
    if (o > kNone - 4)
        return 0;
    for (int k = 0; k < 4; ++k)
        if (!ReadByte(b[k], o + k))
            return 0;
    marker = b[1];
    // The image's start and end markers carry no length: a following 0xFF is already the next
    // marker. Length 0 then makes the usual step of length + 2 land exactly on it.
    length = (b[1] == 0xD8 || b[1] == 0xD9) && b[2] == 0xFF ? 0 : uint32_t(b[2]) << 8 | b[3];
    return b[0] == 0xFF ? 2 : 1;
}

// Walks the segments up to the image data and takes the format from the frame header. With
// wantFpxr it looks for a preview embedded in APP2 segments and describes that one instead; the
// nested call reads the headers inside the preview.
bool CRawImageInterpreter::ReadJpegFormat(sCameraDeviceImageFormat& format, uint64_t o, bool wantFpxr, bool nested)
{
    uint8_t marker = 0;
    uint32_t length = 0;
    const int first = ReadMarker(marker, length, o);
    if (first == 0)
        return true;
    if (first != 2 || marker != 0xD8)
        return false;
    format.bits = 0;
    bool fpxrFound = false;
    uint64_t p = o + length + 2;
    for (int segments = 0; segments < 21; ++segments) {
        if (ReadMarker(marker, length, p) != 2)
            return false;
        // Compressed image data follows the start-of-scan segment, so there are no more headers to
        // walk.
        if (marker == 0xDA)
            break;
        if (marker == 0xC0 || marker == 0xC3) {
            // The preview's format is already filled in; reading on would overwrite it with that
            // of the main image.
            if (wantFpxr && fpxrFound)
                break;
            if (length < 8)
                return false;
            // Skips marker and length to read the sample precision, the height, the width and the
            // number of components, 16-bit values high byte first.
            uint8_t h[6];
            for (int k = 0; k < 6; ++k)
                if (!ReadByte(h[k], p + 4 + k))
                    return false;
            format.bits = h[0];
            format.height = h[1] << 8 | h[2];
            format.width = h[3] << 8 | h[4];
            format.components = h[5];
        } else if (marker == 0xE2 && length >= 18 && wantFpxr) {
            // Starts at the length field, so b + 2 is the signature and b[11] to b[14] the chunk's
            // place in the stream, high byte first. The payload begins at p + 17.
            uint8_t b[17];
            for (int k = 0; k < 17; ++k)
                if (!ReadByte(b[k], p + 2 + k))
                    return false;
            // The nested call does not descend again, which limits the recursion to one level.
            if (IsFpxrStreamChunk(b + 2) && !nested) {
                const uint32_t dataOffset = uint32_t(b[11]) << 24 | b[12] << 16 | b[13] << 8 | b[14];
                uint8_t s0 = 0, s1 = 0;
                const bool startsJpeg = ReadByte(s0, p + 17) && ReadByte(s1, p + 18) && s0 == 0xFF && s1 == 0xD8;
                // A chunk at position 0 that starts like a JPEG opens a preview; others can only
                // continue one.
                if (dataOffset == 0 && startsJpeg) {
                    if (!ReadJpegFormat(format, p + 17, true, true))
                        return false;
                    // Set after the nested call, so that they describe the preview's place in the
                    // outer stream.
                    format.offset = int(p + 17);
                    // The length counts from p + 2 and the payload starts 15 bytes later: a length
                    // of 1015 carries 1000 bytes.
                    format.size = int(length - 15);
                    format.kind = 5;
                    fpxrFound = true;
                } else {
                    if (fpxrFound)
                        format.size += int(length - 15);
                    // Offsets the loop's increment, so a preview spread over many chunks does not
                    // use up the 21 segments.
                    --segments;  // continuation chunks do not count
                }
            }
        }
        // The length includes its own two bytes but not the two of the marker.
        p += uint64_t(length) + 2;
    }
    return format.bits == 8 || format.bits == 16 || format.components == 1 || format.components == 3;
}

// Admits each directory offset once per walk, so circular links end. The callers treat a refusal
// as a failure of the whole listing.
bool CRawImageInterpreter::EnterDirectory(sWalk& walk, uint64_t offset, int depth)
{
    if (depth > kMaxDepth || walk.directories >= kMaxDirectories || !walk.visited.insert(offset).second)
        return false;
    ++walk.directories;
    return true;
}

bool CRawImageInterpreter::InterpretImageFormats(std::vector<sCameraDeviceImageFormat>& list, bool previews,
                                                 uint64_t limit)
{
    list.clear();
    uint32_t first = 0;
    bool ok = false;
    // Once a JPEG is detected its integers read too: only a TIFF stream has a directory.
    if (ReadUInt(first, 4, 4) && mStreamFormat != kFormatJpeg) {
        // Found once and kept; FindParameter uses it to complete names without a directory.
        if (mMainIfdName.empty())
            FindMainIfdName(mMainIfdName, 0);
        sWalk walk;
        ok = ListIfdFormats(list, first, false, previews, limit, walk, 0);
    } else if (mStreamFormat == kFormatJpeg) {
        ok = ListJpegFormats(list, 0, previews, limit);
    } else {
        return false;
    }
    // Listing the directories may have filled mMakerWord. Its bits 36 to 40, when not zero,
    // replace the bit depth of a single main image: 14 << 36 gives 14 bits.
    if (ok && !previews && list.size() == 1) {
        const int bits = int((mMakerWord >> 36) & 0x1F);
        if (bits != 0)
            list[0].bits = bits;
    }
    return ok;
}

bool CRawImageInterpreter::ListIfdFormats(std::vector<sCameraDeviceImageFormat>& list, uint64_t d, bool isSub,
                                          bool previews, uint64_t limit, sWalk& walk, int depth)
{
    // The chain of main directories is followed here, one after the other.
    for (;;) {
        if (!EnterDirectory(walk, d, depth))
            return false;
        if (!ListOneIfd(list, d, isSub, previews, limit, walk, depth))
            return false;
        // A sub-directory's own link to a next directory is not followed.
        if (isSub)
            return true;
        uint32_t count = 0, next = 0;
        // The link follows the last entry: with 10 entries it lies at d + 122. A zero or
        // unreadable link ends the chain as a success.
        if (!ReadUInt(count, 2, d) || !ReadUInt(next, 4, d + 2 + 12 * uint64_t(count)) || next == 0)
            return true;
        d = next;
    }
}

// Gathers the entries of one directory into a record and adds it when the directory is of the
// wanted kind. Sub-directories are listed as their tag is met, so their images come before the one
// of this directory.
bool CRawImageInterpreter::ListOneIfd(std::vector<sCameraDeviceImageFormat>& list, uint64_t d, bool isSub,
                                      bool previews, uint64_t limit, sWalk& walk, int depth)
{
    (void)isSub;
    sCameraDeviceImageFormat record;
    // Stays at kNone until a data pointer is found, which the JPEG check after the loop relies on.
    uint64_t dataOffset = kNone;
    uint32_t compression = 1;
    bool selected = false, jpegPointer = false;
    uint32_t count = 0;
    if (!ReadUInt(count, 2, d))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = d + 2 + 12 * uint64_t(i);
        uint32_t tag = 0, type = 0, n = 0, v = 0, element = 0;
        if (!ReadEntry(tag, type, n, v, e, 12))
            return false;
        switch (tag) {
        case 254:
            // Bit 0 of this tag marks a reduced image: previews need it set, main images need it
            // clear. A directory without the tag is not selected in either case.
            selected = n == 1 && ((v & 1) == (previews ? 1u : 0u));
            break;
        case 256:
        case 257:
            if (n != 1)
                return false;
            (tag == 256 ? record.width : record.height) = int(v);
            break;
        case 258:
            if (!ReadEntryElement(element, e, 0, 12))
                return false;
            // The tag has one bit depth per component, so its count is the number of components;
            // the first depth is taken for all.
            record.components = int(n);
            record.bits = int(element);
            // Lowers the white level to the largest sample: 14 bits allow 16383. Through the
            // unsigned cast a negative level counts as too high and is lowered as well. Below 32
            // bits only.
            if (element < 32 && uint64_t(uint32_t(record.white)) >= (uint64_t(1) << element))
                record.white = int((uint64_t(1) << element) - 1);
            break;
        case 259:
            if (n != 1)
                return false;
            compression = v;
            record.compressed = compression > 1;
            break;
        case 273:
        case 513:
            if (!ReadEntryElement(element, e, 0, 12))
                return false;
            dataOffset = element;
            // Tags 513 and 514 point at a whole JPEG, which matters below when no compression is
            // given.
            jpegPointer = jpegPointer || tag == 513;
            break;
        case 279:
        case 514:
            if (!ReadEntryElement(element, e, 0, 12))
                return false;
            record.size = int(element);
            jpegPointer = jpegPointer || tag == 514;
            break;
        case 271:
            // The first maker string decides for the stream; later directories do not change it.
            if (mMakerKind == kMakerNone && type == 2)
                DetectMaker(e, n);
            break;
        case 330:
            // A single link is held in the value field itself; several are stored as an array of
            // 4-byte offsets to which the value points.
            if (n == 1) {
                if (!ListIfdFormats(list, v, true, previews, limit, walk, depth + 1))
                    return false;
            } else {
                for (uint32_t k = 0; k < n; ++k) {
                    uint32_t sub = 0;
                    if (!ReadUInt(sub, 4, v + 4 * uint64_t(k)) ||
                        !ListIfdFormats(list, sub, true, previews, limit, walk, depth + 1))
                        return false;
                }
            }
            break;
        case 34665:
            // Depends on the maker tag (271) having been met before this one, as it is when the
            // entries are sorted by tag.
            if (mMakerKind == kMakerOther)
                ReadMakerWord(v);
            break;
        case 50714:
        case 50717:
            if (n != 1 || !ReadEntryElement(element, e, 0, 12))
                return false;
            (tag == 50714 ? record.black : record.white) = int(element);
            break;
        default:
            break;
        }
    }
    // A JPEG pointer with compression left at 1 is treated as a JPEG: 6 for previews and 7 for
    // main images.
    const uint32_t effective = jpegPointer && compression == 1 ? (previews ? 6 : 7) : compression;
    const bool jpeg = effective == 6 || effective == 7;
    // Such a record has no data to point at, so it is dropped without failing the listing.
    if (selected && jpeg && dataOffset == kNone)
        selected = false;
    if (selected && limit != kNoLimit && jpeg && !ReadJpegFormat(record, dataOffset, false, false))
        return false;
    if (selected) {
        // For compressed data other than JPEG the record carries the offset of the directory, not
        // that of the pixels.
        record.offset = int(record.compressed && !jpeg ? d : dataOffset);
        // 3 is uncompressed, 4 a main image with compression 7, 2 any other JPEG, and 1 any other
        // compression. ReadImageBytes chooses its way of reading by this number.
        record.kind = !record.compressed ? 3 : (effective == 7 && !previews) ? 4 : jpeg ? 2 : 1;
        list.push_back(record);
    }
    return true;
}

bool CRawImageInterpreter::ListJpegFormats(std::vector<sCameraDeviceImageFormat>& list, uint64_t o, bool previews,
                                           uint64_t limit)
{
    sCameraDeviceImageFormat record;
    if (!ReadJpegFormat(record, o, previews, false))
        return false;
    // Added in 64 bits, so that a large offset and size cannot wrap to a sum below the limit.
    if (limit != kNoLimit && uint64_t(uint32_t(record.offset)) + uint32_t(record.size) > limit)
        return false;
    list.push_back(record);
    return true;
}

bool CRawImageInterpreter::ReadImageBytes(uint8_t* dst, uint64_t capacity, const sCameraDeviceImageFormat& format)
{
    // A negative size would become huge once unsigned, so it is refused before the conversion.
    if (format.size < 0 || uint64_t(format.size) > capacity)
        return false;
    const uint64_t size = uint32_t(format.size);
    if (format.kind == 3 || ((format.kind == 1 || format.kind == 2) && format.compressed)) {
        if (!ReadBlock(uint32_t(format.offset), size, dst))
            return false;
        // Samples wider than 8 bits from a big-endian stream are turned to low byte first;
        // compressed bytes are delivered as stored.
        if (!format.compressed && format.bits >= 9 && mStreamFormat == kFormatTiffBig) {
            for (uint64_t i = 0; i + 1 < size; i += 2)
                std::swap(dst[i], dst[i + 1]);
        }
        return true;
    }
    // This preview is split over several segments with headers between them, so a single block
    // read would not do.
    if (format.kind == 5 && format.compressed)
        return ReadFpxrImage(dst, size);
    return false;
}

// Collects the payloads of consecutive preview chunks into one JPEG, walking the segments the same
// way as ReadJpegFormat.
bool CRawImageInterpreter::ReadFpxrImage(uint8_t* dst, uint64_t capacity)
{
    uint8_t marker = 0;
    uint32_t length = 0;
    if (mStreamFormat != kFormatJpeg || ReadMarker(marker, length, 0) != 2 || marker != 0xD8)
        return false;
    uint64_t copied = 0;
    for (uint64_t p = length + 2;; p += uint64_t(length) + 2) {
        if (ReadMarker(marker, length, p) != 2)
            return false;
        bool chunk = false;
        if (marker == 0xE2 && length >= 18) {
            uint8_t b[17];
            for (int k = 0; k < 17; ++k)
                if (!ReadByte(b[k], p + 2 + k))
                    return false;
            chunk = IsFpxrStreamChunk(b + 2);
            if (chunk) {
                const uint32_t dataOffset = uint32_t(b[11]) << 24 | b[12] << 16 | b[13] << 8 | b[14];
                uint8_t s0 = 0, s1 = 0;
                // A new JPEG start begins again at the front of the buffer, so within one run of
                // chunks the last preview replaces the earlier ones.
                if (dataOffset == 0 && ReadByte(s0, p + 17) && ReadByte(s1, p + 18) && s0 == 0xFF && s1 == 0xD8)
                    copied = 0;
                // Capped at the room left, so copied does not exceed capacity and the subtraction
                // cannot wrap.
                const uint64_t n = std::min<uint64_t>(length - 15, capacity - copied);
                if (!ReadBlock(p + 17, n, dst + copied))
                    return false;
                copied += n;
            }
        }
        // The first other segment after the chunks ends the preview. Before any chunk, other
        // segments are passed over.
        if (!chunk && copied > 0)
            return true;
    }
}

// Looks for the first directory whose tag 254 has bit 0 equal to r, so r = 0 asks for the main
// image. InterpretImageFormats stores the result for later name lookups.
bool CRawImageInterpreter::FindMainIfdName(std::string& name, uint32_t r)
{
    name.clear();
    uint32_t first = 0;
    if (!ReadUInt(first, 4, 4))
        return false;
    uint32_t subCount = 0, subValue = 0;
    bool subSeen = false;
    // Directory 0 is the first one, 1.. its sub-directories in order.
    for (uint64_t index = 0; index <= subCount && index < kMaxDirectories; ++index) {
        uint64_t d = first;
        if (index > 0) {
            uint32_t sub = subValue;
            // A single sub-directory offset is the value itself. With several, sub-directory 1 is
            // element 0 of the array.
            if (subCount > 1 && !ReadUInt(sub, 4, subValue + 4 * (index - 1)))
                return false;
            d = sub;
        }
        uint32_t count = 0;
        if (!ReadUInt(count, 2, d))
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t tag = 0, type = 0, n = 0, v = 0;
            // An unreadable entry ends this directory only; the search goes on with the next.
            if (!ReadEntry(tag, type, n, v, d + 2 + 12 * uint64_t(i), 12))
                break;
            if (tag == 330 && index == 0) {
                if (subSeen)
                    break;
                subSeen = true;
                subCount = n;
                subValue = v;
            } else if (tag == 254 && (v & 1) == r) {
                static const char* const kNames[] = {"Ifd0", "SubIfd0", "SubIfd1"};
                // Only the first three directories have a name; a match further on leaves it empty
                // and returns false.
                if (index < 3)
                    name = kNames[index];
                return !name.empty();
            }
        }
    }
    return false;
}

// Reads up to 39 characters, stopping at a NUL, and converts them to upper case so that the
// comparisons ignore case.
void CRawImageInterpreter::DetectMaker(uint64_t e, uint32_t count)
{
    std::string text;
    for (uint32_t i = 0; i < std::min<uint32_t>(count, 39); ++i) {
        uint32_t c = 0;
        if (!ReadEntryElement(c, e, i, 12) || (c & 0xFF) == 0)
            break;
        char ch = char(c & 0xFF);
        if (ch >= 'a' && ch <= 'z')
            ch = char(ch - 'a' + 'A');
        text += ch;
    }
    // Compares the beginning only, so a longer company name still matches. An empty or unknown
    // text gives kMakerOther, which also stops later directories from detecting again.
    if (text.compare(0, 5, "NIKON") == 0)
        mMakerKind = kMakerNikon;
    else if (text.compare(0, 5, "CANON") == 0)
        mMakerKind = kMakerCanon;
    else if (text.compare(0, 5, "PHASE") == 0)
        mMakerKind = kMakerPhase;
    else if (text.compare(0, 4, "SONY") == 0)
        mMakerKind = kMakerSony;
    else
        mMakerKind = kMakerOther;
}

// Looks for tag 19 in the Exif directory and, through tag 37500, in the maker note, which is read
// as a directory starting at that tag's offset.
void CRawImageInterpreter::ReadMakerWord(uint64_t exif)
{
    uint64_t d = exif;
    // At most the Exif directory and the maker note inside it.
    for (int directory = 0; directory < 2; ++directory) {
        uint32_t count = 0;
        if (!ReadUInt(count, 2, d))
            return;
        bool descended = false;
        for (uint32_t i = 0; i < count && !descended; ++i) {
            const uint64_t e = d + 2 + 12 * uint64_t(i);
            uint32_t tag = 0, type = 0, n = 0, v = 0;
            if (!ReadEntry(tag, type, n, v, e, 12))
                return;
            if (tag == 19) {
                // Two elements form a 64-bit word with the lower half first; if either cannot be
                // read the word is 0. A single element fills the lower half only, leaving bits 36
                // to 40 clear.
                if (n == 2) {
                    uint32_t lo = 0, hi = 0;
                    mMakerWord = ReadEntryElement(lo, e, 0, 12) && ReadEntryElement(hi, e, 1, 12)
                                     ? uint64_t(hi) << 32 | lo
                                     : 0;
                } else if (n == 1) {
                    mMakerWord = v;
                }
                return;
            }
            // A link back to the directory being read is ignored, and the maker note itself is not
            // searched for another.
            if (tag == 37500 && directory == 0 && v != d) {
                d = v;
                descended = true;
            }
        }
        // No maker note to go into, so a second pass would read the same directory again.
        if (!descended)
            return;
    }
}

bool CRawImageInterpreter::FindParameter(const std::string& name, sCameraParameter& value,
                                         const tParameterMap& map) const
{
    auto it = map.find(name);
    // An exact match comes first. Otherwise, with a main directory of "SubIfd0", both "X" and
    // "FullIfd:X" are tried as "SubIfd0:X".
    if (it == map.end() && !mMainIfdName.empty()) {
        const size_t colon = name.rfind(':');
        if (colon == std::string::npos)
            it = map.find(mMainIfdName + ":" + name);
        else if (name.compare(0, 7, "FullIfd") == 0)
            it = map.find(mMainIfdName + name.substr(colon));
    }
    if (it == map.end())
        return false;
    // Written on success only, so a caller's default survives a failed lookup.
    value = it->second;
    return true;
}

bool CRawImageInterpreter::ReadMetaParameter(const std::string& name, sCameraParameter& value)
{
    // Reads the metadata anew for each call; for several names it is cheaper to keep one map and
    // call FindParameter on it.
    tParameterMap map;
    ReadMetadata(map);
    return FindParameter(name, value, map);
}

// Takes shift and gains from the maker's header and the rectangle from the default crop, and
// checks both against the image. On failure the outputs may be partly written, so they count only
// when the result is true.
bool CRawImageInterpreter::GetCorrectionGains(const sCameraDeviceImageFormat& format, const tParameterMap& map,
                                              uint32_t& shift, uint32_t gains[3], uint32_t& x0, uint32_t& y0,
                                              uint32_t& x1, uint32_t& y1)
{
    constexpr size_t kHeaderBytes = 428;
    auto header = map.find("MakerNote:CorrectionDataHeaderMaker");
    if (header == map.end() || header->second.type != kParameterBytes || header->second.values.size() < kHeaderBytes)
        return false;
    if (format.bits != 16 || format.compressed || format.components != 1)
        return false;
    uint8_t h[kHeaderBytes];
    // The parameter stores one byte per element; they are packed again so that the 16-bit fields
    // can be read in place.
    for (size_t i = 0; i < kHeaderBytes; ++i)
        h[i] = uint8_t(header->second.values[i]);
    shift = Le16(h + 80);
    // Shifting a 32-bit value by 32 or more is undefined, and the gain test below does so by this
    // amount.
    if (shift > 31)
        return false;
    for (int k = 0; k < 3; ++k) {
        gains[k] = Le16(h + 82 + 2 * k);
        // A gain is a fixed-point factor with shift fraction bits, and one below 1 is refused: for
        // a shift of 14, 16384 is 1.0 and passes, 16383 does not.
        if ((gains[k] >> shift) == 0)
            return false;
    }
    auto origin = map.find("SubIfd0:DefaultCropOrigin");
    auto size = map.find("SubIfd0:DefaultCropSize");
    if (origin == map.end() || size == map.end())
        return false;
    int32_t o[2] = {0, 0}, s[2] = {0, 0};
    if (origin->second.values.size() < 2 || size->second.values.size() < 2 ||
        ConvertParameterArrayToInts(o, 2, origin->second.values, origin->second.type) != 0 ||
        ConvertParameterArrayToInts(s, 2, size->second.values, size->second.type) != 0)
        return false;
    // Must come before the casts below, which would turn negative numbers into very large ones.
    if (o[0] < 0 || o[1] < 0 || s[0] < 0 || s[1] < 0 || format.width < 0 || format.height < 0)
        return false;
    const uint64_t right = uint64_t(o[0]) + uint64_t(s[0]), bottom = uint64_t(o[1]) + uint64_t(s[1]);
    // Keeps the rectangle inside the image, which is what lets ApplyCorrectionGains index the
    // pixels without further checks.
    if (right > uint64_t(format.width) || bottom > uint64_t(format.height))
        return false;
    x0 = uint32_t(o[0]);
    y0 = uint32_t(o[1]);
    x1 = uint32_t(right);
    y1 = uint32_t(bottom);
    return true;
}

// Changes the pixels in place inside the crop rectangle. The buffer must hold width times height
// samples in the machine's byte order; when the gains are refused it is left untouched.
bool CRawImageInterpreter::ApplyCorrectionGains(uint16_t* pixels, const sCameraDeviceImageFormat& format,
                                                const tParameterMap& map)
{
    uint32_t shift = 0, gains[3] = {0, 0, 0}, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!GetCorrectionGains(format, map, shift, gains, x0, y0, x1, y1))
        return false;
    // A negative black level counts as 0.
    const uint64_t black = uint64_t(std::max(format.black, 0));
    for (uint32_t y = y0; y < y1; ++y) {
        uint16_t* row = pixels + uint64_t(y) * uint32_t(format.width);
        for (uint32_t x = x0; x < x1; ++x) {
            // Picks by position in each 2 x 2 cell: gain 0 where row and column are even, gain 2
            // where both are odd, and gain 1 for the other two.
            const uint64_t gain = gains[(y & 1) + (x & 1)];
            if (format.signedSamples) {
                const int16_t v = int16_t(row[x]);
                // Zero, negative samples and the maximum 32767 stay as they are. Signed samples
                // are scaled from zero, without the black level.
                if (v >= 1 && v <= 32766)
                    row[x] = uint16_t(std::min<uint64_t>(32767, uint64_t(v) * gain >> shift));
            } else if (row[x] != 65535) {
                const uint64_t v = row[x];
                // Only the part above black is scaled: with black 1000, gain 24576 and shift 14
                // (1.5), a sample of 3000 becomes 1000 + 3000 = 4000. Samples below black are
                // raised to it.
                const uint64_t above = v > black ? v - black : 0;
                // The product is formed in 64 bits and limited before narrowing, so a bright
                // sample saturates at 65535 instead of wrapping to a dark one.
                row[x] = uint16_t(std::min<uint64_t>(65535, black + (above * gain >> shift)));
            }
        }
    }
    return true;
}

}  // namespace CameraDevice
