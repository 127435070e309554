#pragma once
// Small TIFF captures in the form the partner back delivers, written with the program's own
// directory writer: IFD0 the preview (with Exif, maker-note and GPS directories) and a
// SubIFD with the full-resolution CFA image, or IFD0 full resolution with the preview as
// its next IFD. Used by the tests and by the fuzz seed generator.

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lgtest {

/// One tag: integer values (rationals as numerator, denominator pairs) or a text.
struct sCaptureTag {
    uint16_t id = 0;
    uint16_t type = 0;
    std::vector<int64_t> values;
    std::string text;
};

inline sCaptureTag Text(uint16_t id, const std::string& text) { return {id, 2, {}, text}; }
inline sCaptureTag Ints(uint16_t id, uint16_t type, std::vector<int64_t> values) { return {id, type, values, {}}; }

struct sKeltraCapture {
    bool bigEndian = false;
    /// False: IFD0 is the full-resolution image and the preview its next IFD.
    bool subIfdLayout = true;
    /// Without: the file holds the full-resolution IFD0 alone.
    bool withPreview = true;
    uint32_t previewWidth = 12, previewHeight = 8;
    bool preview16 = false;
    uint32_t previewSubfileType = 1;
    uint32_t previewCompression = 1;
    uint32_t fullWidth = 24, fullHeight = 16;
    uint32_t fullPhotometric = 32803;
    uint32_t fullSubfileType = 0;
    /// Above 1: the full-resolution strip is that many bytes of compressed data.
    uint32_t fullCompression = 1;
    /// False: the bytes end where the uncompressed full-resolution strip would begin, as a
    /// camera's header block does when the raw samples are sent behind it (the strip must be
    /// the last data of the file; with a second SubIFD it is written anyway).
    bool fullStripWritten = true;
    /// A second SubIFD of this size (0: none), 8-bit RGB.
    uint32_t secondWidth = 0, secondHeight = 0;
    bool gps = true;
    std::vector<sCaptureTag> ifd0, full, exif, makerNote, gpsTags;
};

/// The usual tags of a capture: make, model, date, exposure, ISO, image id, a maker note
/// with sensor and back type.
inline sKeltraCapture TypicalCapture()
{
    sKeltraCapture c;
    c.preview16 = true;
    c.ifd0 = {Text(271, "Keltra"), Text(272, "Flash Sync"), Text(305, "Back firmware 2.1"),
              Text(270, "capture"), Text(306, "2018:05:12 10:20:30"), Ints(274, 3, {6})};
    c.exif = {Ints(33434, 5, {1, 125}), Ints(33437, 5, {56, 10}), Ints(34855, 3, {400}), Ints(37383, 3, {2}),
              Ints(37386, 5, {80, 1}), Ints(41992, 3, {1}), Ints(41994, 3, {2}),
              Text(42016, "00000000000000000000000100000002"), Ints(50717, 4, {16383}),
              Ints(50728, 5, {1, 2, 1, 1, 2, 3})};
    c.full = {Ints(50714, 3, {256}), Ints(50719, 3, {2, 4}), Ints(50720, 3, {20, 10})};
    c.makerNote = {Ints(1, 3, {1}), Ints(5, 3, {5500}), Ints(15, 4, {125, 2, 3, 4, 5, 6, 6400}),
                   Ints(17, 3, {6}), Ints(18, 3, {20}), Ints(19, 4, {0x12, 1}), Ints(20, 3, {3}), Ints(22, 3, {105}),
                   Ints(33, 3, {4, 0, 1, 2, 3}), Ints(74, 4, {9})};
    c.gpsTags = {Ints(0, 1, {2, 2, 0, 0}), Text(1, "N"), Ints(2, 5, {48, 1, 8, 1, 305, 10}), Text(29, "2018:05:12")};
    return c;
}

namespace detail {

inline void SetCaptureTag(CImageFileDirectory& d, const sCaptureTag& t)
{
    if (t.type == 2) {
        d.SetStringTag(t.id, t.text.c_str());
        return;
    }
    bool rational = t.type == 5 || t.type == 10;
    uint32_t count = uint32_t(rational ? t.values.size() / 2 : t.values.size());
    std::vector<uint8_t> bytes;
    for (int64_t v : t.values) {
        uint32_t size = rational ? 4 : CTag::TypeSize(t.type);
        uint8_t b[4];
        if (size == 1) {
            b[0] = uint8_t(v);
        } else if (size == 2) {
            uint16_t s = uint16_t(v);
            std::memcpy(b, &s, 2);
        } else {
            uint32_t w = uint32_t(v);
            std::memcpy(b, &w, 4);
        }
        bytes.insert(bytes.end(), b, b + size);
    }
    d.SetTag(t.id, count, t.type, bytes.empty() ? nullptr : bytes.data(), true);
}

inline void SetTags(CImageFileDirectory& d, const std::vector<sCaptureTag>& tags)
{
    for (const sCaptureTag& t : tags)
        SetCaptureTag(d, t);
}

inline uint8_t PreviewSample(uint32_t x, uint32_t y, uint32_t c) { return uint8_t(x * 17 + y * 5 + c * 80); }
inline uint16_t RawSample(uint32_t x, uint32_t y) { return uint16_t(x * 1000 + y * 37 + 5); }

}  // namespace detail

/// The bytes of the capture.
inline std::vector<uint8_t> WriteKeltraCapture(const sKeltraCapture& c)
{
    CStreamDirectMemory stream(nullptr, 1 << 16);
    stream.SetSwap(c.bigEndian);
    CImageFileDirectory root(&stream, false, false);
    CImageFileDirectory* preview = &root;
    CImageFileDirectory* full = nullptr;
    if (c.subIfdLayout) {
        full = root.AddSubIFD();
    } else {
        full = &root;
        preview = c.withPreview ? root.AppendNextDirectory() : nullptr;
    }
    CImageFileDirectory spare(&stream, false, false);
    if (preview == nullptr)
        preview = &spare;  // described but never written
    preview->SetWidth(c.previewWidth);
    preview->SetHeight(c.previewHeight);
    preview->SetPixelLayout(c.preview16 ? kPixelRGB16 : kPixelRGB8, 0, 3);
    preview->SetNewSubfileType(c.previewSubfileType);
    if (c.previewCompression != 1)
        preview->SetInlineTag(259, 1, 3, c.previewCompression);
    full->SetWidth(c.fullWidth);
    full->SetHeight(c.fullHeight);
    full->SetPixelLayout(kPixelGray16, c.fullPhotometric, 1);
    if (c.fullPhotometric <= 5)
        full->SetInlineTag(262, 1, 3, c.fullPhotometric);
    full->SetNewSubfileType(c.fullSubfileType);
    if (c.fullCompression != 1)
        full->SetInlineTag(259, 1, 3, c.fullCompression);
    detail::SetTags(root, c.ifd0);
    detail::SetTags(*full, c.full);
    CImageFileDirectory* second = nullptr;
    if (c.subIfdLayout && c.secondWidth != 0) {
        second = root.AddSubIFD();
        second->SetWidth(c.secondWidth);
        second->SetHeight(c.secondHeight);
        second->SetPixelLayout(kPixelRGB8, 0, 3);
        second->SetNewSubfileType(1);
    }
    CImageFileDirectory* exif = root.AddSubDirectory(34665);
    detail::SetTags(*exif, c.exif);
    if (!c.makerNote.empty()) {
        CImageFileDirectory* note = exif->AddSubDirectory(37500);
        detail::SetTags(*note, c.makerNote);
    }
    if (c.gps && !c.gpsTags.empty() && preview != &spare) {
        CImageFileDirectory* gps = preview->AddSubDirectory(34853);
        detail::SetTags(*gps, c.gpsTags);
    }
    // Compressed strips get their bytes before the directories are laid out.
    std::vector<uint8_t> packed(64);
    for (size_t i = 0; i < packed.size(); ++i)
        packed[i] = uint8_t(i * 7);
    if (c.fullCompression != 1)
        full->GetStripWriteStream(packed.size(), 0)->WriteBytes(packed.data(), packed.size());
    if (c.previewCompression != 1 && preview != &spare)
        preview->GetStripWriteStream(packed.size(), 0)->WriteBytes(packed.data(), packed.size());
    root.FlushAll();
    if (c.previewCompression == 1 && preview != &spare) {
        CStream* s = preview->GetStripWriteStream(preview->GetStripByteCount(0), 0);
        for (uint32_t y = 0; y < c.previewHeight; ++y)
            for (uint32_t x = 0; x < c.previewWidth; ++x)
                for (uint32_t ch = 0; ch < 3; ++ch) {
                    uint8_t v = detail::PreviewSample(x, y, ch);
                    if (c.preview16)
                        s->WriteUShort(uint16_t(v << 8 | v));
                    else
                        s->WriteUChar(v);
                }
    }
    const bool stripLeftOut = c.fullCompression == 1 && !c.fullStripWritten && second == nullptr;
    if (c.fullCompression == 1 && !stripLeftOut) {
        CStream* s = full->GetStripWriteStream(full->GetStripByteCount(0), 0);
        for (uint32_t y = 0; y < c.fullHeight; ++y)
            for (uint32_t x = 0; x < c.fullWidth; ++x)
                s->WriteUShort(detail::RawSample(x, y));
    }
    if (second != nullptr) {
        CStream* s = second->GetStripWriteStream(second->GetStripByteCount(0), 0);
        for (uint32_t i = 0; i < c.secondWidth * c.secondHeight * 3; ++i)
            s->WriteUChar(uint8_t(i));
    }
    uint64_t end = std::min<uint64_t>(root.GetEndOfData(), stream.GetSize());
    if (stripLeftOut)
        end = std::min<uint64_t>(end, full->GetStripOffset(0));
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + end);
}

}  // namespace lgtest
