/*
 * Keeps an image setting, made of texts, dates, flags, a correction, a description and an optional
 * output preset, and moves it between streams, keyed archives and other settings. The correction
 * is decoded late: reading keys parks its archive in pending_, and DecodeCorrectionLocked builds
 * the object when it is first needed. Once correction_ exists it takes precedence over pending_,
 * and lock_ guards the two together. Copies and comparisons go through keyed archives, so what the
 * key methods write decides what is carried over or compared.
 */
#include "core/records/ImageSetting.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/Stream.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/OutputPreset.h"

#include <algorithm>

namespace {

// These names serve reading, writing and the ignored paths of comparisons alike; changing one cuts
// off archives already stored under the old name.
constexpr const char* kCorrectionKey = "ImageCorrection";
constexpr const char* kDescriptionKey = "ImageDescription";
constexpr const char* kPresetKey = "OutputPreset";
// Highest bit that CopyParts treats as a correction group; groups run from 0 to this number.
constexpr int kLastCopyGroup = 18;

// A text of the binary form: bytes up to and including a NUL, at most one byte more than a
// text may hold, so that a damaged record cannot make the reader run on.
std::string ReadText(CStream& stream)
{
    std::string text;
    for (size_t i = 0; i <= CImageSetting::kMaxBinaryText; ++i) {
        const char c = static_cast<char>(stream.ReadUChar());
        if (c == 0)
            break;
        text.push_back(c);
    }
    return text;
}

// Longer texts are cut to what the reader takes, before a UTF-8 sequence that would not fit
// whole, so that the NUL always follows and the next item stays in place.
void WriteText(CStream& stream, const std::string& text)
{
    // text[length] is the first byte left out. If it is a continuation byte (binary 10xxxxxx) the
    // cut falls inside a character, so length moves back until the lead byte is left out too. A
    // two-byte character with one byte on each side of the limit is dropped whole.
    size_t length = std::min(text.size(), CImageSetting::kMaxBinaryText);
    if (length < text.size()) {
        while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    stream.WriteBytes(text.data(), length);
    stream.WriteUChar(0);
}

// An independent copy of the nested archive under the key; null when it holds none.
std::unique_ptr<CKeyCoder> CopyNestedCoder(CKeyCoder& coder, const char* key)
{
    // The result is kept beyond the call, while the caller's coder may be a local one, as in the
    // copy constructor and AssignFrom. That is why the nested archive is copied rather than kept
    // as it is.
    std::unique_ptr<CKeyCoder> nested = coder.GetCoder(key);
    if (!nested)
        return nullptr;
    // SetCoder stores a deep copy; the coder on it is the only one to share that copy.
    CKeyCoderMac holder;
    holder.SetCoder("k", nested.get());
    return holder.GetCoder("k");
}

}  // namespace

// Starts without correction and description; the methods below accept either being null.
CImageSetting::CImageSetting() : lock_(CMutexMac::Create()) {}

// Takes ownership of both parts; either may be null.
CImageSetting::CImageSetting(std::unique_ptr<CImageCorrection> correction,
                             std::unique_ptr<CImageDescription> description)
    : lock_(CMutexMac::Create()), description_(std::move(description)), correction_(std::move(correction))
{
}

// Each copy gets a mutex of its own. mark_ has to be copied here because the key methods of this
// class do not carry it.
CImageSetting::CImageSetting(const CImageSetting& other)
    : CStreamable(other),
      name_(other.name_),
      info_(other.info_),
      created_(other.created_),
      modified_(other.modified_),
      flags_(other.flags_),
      lock_(CMutexMac::Create()),
      mark_(other.mark_)
{
    // Correction, description and preset are rebuilt from an archive, so the two settings share no
    // objects. The new setting has no correction_ yet, so the correction arrives as a pending
    // archive even if the source had already decoded it.
    CKeyCoderMac coder;
    // The source's own WriteKeys, so that a history entry brings its keys along.
    const_cast<CImageSetting&>(other).WriteKeys(coder);
    CImageSetting::ReadKeys(coder);
}

CImageSetting::~CImageSetting() = default;

// Each call stands before "&& ok", so it runs even after an earlier failure and the items are
// still taken in their order; the result only reports that some step failed. The output preset has
// no place in this form and stays as it was.
bool CImageSetting::Read(CStream& stream)
{
    bool ok = CStreamable::Read(stream);
    name_ = ReadText(stream);
    info_ = ReadText(stream);
    flags_ = stream.ReadULong();
    ok = created_.ReadWithLength(stream) && ok;
    ok = modified_.ReadWithLength(stream) && ok;
    {
        // An existing correction is filled in place, so pointers handed out earlier remain valid.
        CMutexProtector protector(lock_.get());
        if (!correction_)
            correction_ = std::make_unique<CImageCorrection>();
        ok = correction_->ReadWithLength(stream) && ok;
    }
    if (!description_)
        description_ = std::make_unique<CImageDescription>();
    ok = description_->ReadWithLength(stream) && ok;
    return ok;
}

// The layout has no marker for a missing part, so a default object is written in its place;
// otherwise Read would take the next item's bytes for it.
void CImageSetting::Write(CStream& stream)
{
    CStreamable::Write(stream);
    WriteText(stream, name_);
    WriteText(stream, info_);
    stream.WriteULong(flags_);
    created_.WriteWithLength(stream);
    modified_.WriteWithLength(stream);
    {
        CMutexProtector protector(lock_.get());
        // The binary form needs the decoded object, so a pending archive is decoded here, unlike
        // in the keyed form.
        CImageCorrection* correction = DecodeCorrectionLocked();
        if (correction != nullptr) {
            correction->WriteWithLength(stream);
        } else {
            CImageCorrection empty;
            empty.WriteWithLength(stream);
        }
    }
    if (description_) {
        description_->WriteWithLength(stream);
    } else {
        CImageDescription empty;
        empty.WriteWithLength(stream);
    }
}

int16_t CImageSetting::WriteKeys(CKeyCoder& coder)
{
    return WriteSettingKeys(coder);
}

// CopyParts and CompareSettings work on the parts directly or through WriteKeys; this entry is the
// one AssignFrom and the copy constructor use to load an archive.
int16_t CImageSetting::ReadKeys(CKeyCoder& coder)
{
    return ReadSettingKeys(coder);
}

int16_t CImageSetting::WriteSettingKeys(CKeyCoder& coder)
{
    coder.SetString("Name", name_);
    coder.SetString("Info", info_);
    coder.SetInt("Flags", static_cast<int32_t>(flags_));
    coder.SetStreamable("Created", &created_);
    coder.SetStreamable("Modified", &modified_);
    {
        // A pending archive is passed on as it stands, which saves decoding it just to store it
        // again. With neither form present the key is left out.
        CMutexProtector protector(lock_.get());
        if (correction_)
            coder.SetStreamable(kCorrectionKey, correction_.get());
        else if (pending_)
            coder.SetCoder(kCorrectionKey, pending_.get());
    }
    if (description_)
        coder.SetStreamable(kDescriptionKey, description_.get());
    if (preset_)
        coder.SetStreamable(kPresetKey, preset_.get());
    return 0;
}

int16_t CImageSetting::ReadSettingKeys(CKeyCoder& coder)
{
    name_ = coder.GetString("Name");
    info_ = coder.GetString("Info");
    flags_ = static_cast<uint32_t>(coder.GetInt("Flags"));
    coder.GetStreamable("Created", &created_);
    coder.GetStreamable("Modified", &modified_);
    {
        // With an object present the keys go into that object and its address stays the same.
        // Without one the archive is parked, replacing an earlier one; if the key is missing,
        // pending_ becomes null.
        CMutexProtector protector(lock_.get());
        if (correction_)
            coder.GetStreamable(kCorrectionKey, correction_.get());
        else
            pending_ = CopyNestedCoder(coder, kCorrectionKey);
    }
    if (!description_)
        description_ = std::make_unique<CImageDescription>();
    coder.GetStreamable(kDescriptionKey, description_.get());
    // The absence of the key means no preset, so an old one is dropped and does not survive from
    // the previous content.
    if (coder.HasKey(kPresetKey)) {
        if (!preset_)
            preset_ = std::make_unique<COutputPreset>();
        coder.GetStreamable(kPresetKey, preset_.get());
    } else {
        preset_.reset();
    }
    return 0;
}

// Both arguments are ignored; a name without the label prefix gives an empty text.
std::string CImageSetting::GetDisplayName(bool, bool)
{
    return GetAutoName();
}

// The source's WriteKeys decides what arrives, so it need not be a CImageSetting. Null leaves this
// setting unchanged, and mark_ is not touched by the keys read in this class.
void CImageSetting::AssignFrom(CStreamable* source)
{
    if (source == nullptr)
        return;
    CKeyCoderMac coder;
    source->WriteKeys(coder);
    ReadKeys(coder);
}

// Takes ownership. Replacing the correction destroys the previous one, so pointers from an earlier
// GetCorrection must no longer be used.
void CImageSetting::SetCorrection(std::unique_ptr<CImageCorrection> correction)
{
    CMutexProtector protector(lock_.get());
    if (correction.get() != correction_.get())
        correction_ = std::move(correction);
    // Without this, setting null would let the next GetCorrection decode the old archive and bring
    // the removed correction back.
    pending_.reset();
}

void CImageSetting::SetDescription(std::unique_ptr<CImageDescription> description)
{
    if (description.get() != description_.get())
        description_ = std::move(description);
}

// The caller must hold lock_. The first call with a pending archive builds the object and later
// calls return that same one; null means there is neither.
CImageCorrection* CImageSetting::DecodeCorrectionLocked()
{
    if (correction_)
        return correction_.get();
    if (!pending_)
        return nullptr;
    auto correction = std::make_unique<CImageCorrection>();
    correction->ReadKeys(*pending_);
    // Installed after ReadKeys has finished, and the archive is released last because it is the
    // source until then.
    correction_ = std::move(correction);
    pending_.reset();
    return correction_.get();
}

// The setting keeps ownership. The lock covers the decoding alone, not the caller's later use of
// the pointer.
CImageCorrection* CImageSetting::GetCorrection()
{
    CMutexProtector protector(lock_.get());
    return DecodeCorrectionLocked();
}

// Answers without decoding, whereas GetCorrection would end the pending state.
bool CImageSetting::HasPendingCorrection()
{
    CMutexProtector protector(lock_.get());
    return !correction_ && pending_;
}

// Looks into the archive without decoding it. False also means that nothing is pending, so it does
// not prove that a key is there; an empty key list gives true while an archive is pending.
bool CImageSetting::PendingCorrectionLacks(const std::vector<std::string>& keys)
{
    CMutexProtector protector(lock_.get());
    if (correction_ || !pending_)
        return false;
    return std::none_of(keys.begin(), keys.end(), [this](const std::string& key) { return pending_->HasKey(key); });
}

// Builds its own object from the caller's values, so the caller keeps ownership of the argument;
// null removes the preset.
void CImageSetting::SetOutputPreset(const COutputPreset* preset)
{
    if (preset == nullptr) {
        preset_.reset();
        return;
    }
    preset_ = std::make_unique<COutputPreset>(preset->fName, preset->fOutputFormat, preset->fQualityFactor,
                                              preset->fPPI, preset->fSizeRestriction, preset->fMaxWidth,
                                              preset->fMaxHeight, preset->fPercentage, preset->fOutputProfile,
                                              preset->fCategory);
}

std::string CImageSetting::GetAutoName() const
{
    // The size test asks for at least one character after the two of the prefix, so a name made of
    // the prefix alone gives an empty text.
    if (name_.size() >= 3 && name_.compare(0, 2, kLabelPrefix) == 0)
        return name_.substr(2);
    return std::string();
}

void CImageSetting::ResetImageSpecificCorrection()
{
    CMutexProtector protector(lock_.get());
    if (correction_)
        correction_->ResetImageSpecific();
}

// The source's lock is released inside GetCorrection before this setting's lock is taken. The two
// are not held together, so two settings copying from each other cannot block one another.
void CImageSetting::CopyParts(CImageSetting& source, uint32_t flags)
{
    CImageCorrection* from = source.GetCorrection();
    if (from != nullptr) {
        CKeyCoderMac coder;
        from->WriteKeys(coder);
        CImageCorrection* to = nullptr;
        {
            CMutexProtector protector(lock_.get());
            to = DecodeCorrectionLocked();
            if (to == nullptr) {
                correction_ = std::make_unique<CImageCorrection>();
                to = correction_.get();
            }
        }
        // Bit n of flags selects group n: flags 5 reads groups 0 and 2 from the archive. The
        // archive holds the whole correction, and the selection happens on reading.
        for (int group = 0; group <= kLastCopyGroup; ++group) {
            if ((flags & (1u << group)) != 0)
                to->ReadGroupKeys(group, coder);
        }
    }
    // Descriptions are not created here; if either side has none, the crop, resolution and
    // orientation flags have no effect.
    CImageDescription* a = description_.get();
    const CImageDescription* b = source.description_.get();
    if (a == nullptr || b == nullptr)
        return;
    // Both forms of the crop go together, so that the fractions and the centimetres keep
    // describing the same cut.
    if ((flags & kCopyCrop) != 0) {
        a->RelativeCrop = b->RelativeCrop;
        a->SetCrop(b->CropLeft, b->CropTop, b->CropRight, b->CropBottom);
    }
    if ((flags & kCopyResolution) != 0) {
        // Takes the resolution in effect, not the raw field. A source with Resolution 0 and
        // OutputPPI 240 gives 240 here, which then comes before this setting's own OutputPPI.
        a->Resolution = b->GetOutputResolution();
        a->Zoom = b->Zoom;
    }
    if ((flags & kCopyOrientation) != 0) {
        a->Rotation = b->Rotation;
        a->Mirror = b->Mirror;
    }
}

// The part is archived before the lock is taken, so the lock covers just the decoding and the
// reading. A setting without a correction gets a new one to receive the part.
void CImageSetting::CopySetupPartFrom(CImageCorrection& correction, int part)
{
    CKeyCoderMac coder;
    correction.WritePartKeys(part, coder);
    CMutexProtector protector(lock_.get());
    CImageCorrection* to = DecodeCorrectionLocked();
    if (to == nullptr) {
        correction_ = std::make_unique<CImageCorrection>();
        to = correction_.get();
    }
    to->ReadPartKeys(part, coder);
}

int16_t CImageSetting::CompareSetupPart(CImageSetting& other, int part, const std::string& thisName,
                                        const std::string& otherName, std::vector<std::string>* differences)
{
    // A setting without a correction takes part with an empty archive: every key of the
    // other shows as missing.
    CKeyCoderMac mine, theirs;
    // GetCorrection locks one setting at a time and decodes a pending archive, as the part can be
    // written only from the object.
    if (CImageCorrection* c = GetCorrection())
        c->WritePartKeys(part, mine);
    if (CImageCorrection* c = other.GetCorrection())
        c->WritePartKeys(part, theirs);
    return mine.Compare(theirs, {}, thisName, otherName, differences, "");
}

// Compares what the WriteKeys of each side produce, so a pending correction takes part without
// being decoded. The caller's extra paths add to the standard ignored ones and do not replace
// them.
int16_t CImageSetting::CompareSettings(CImageSetting& other, const std::string& thisName,
                                       const std::string& otherName, std::vector<std::string>* differences,
                                       const std::vector<std::string>* extraIgnored, bool quiet)
{
    CKeyCoderMac mine, theirs;
    // Set on this side because Compare is called on it.
    mine.SetQuiet(quiet);
    WriteKeys(mine);
    other.WriteKeys(theirs);
    std::vector<std::string> ignored = GetIgnoredKeyPaths(true);
    if (extraIgnored != nullptr)
        ignored.insert(ignored.end(), extraIgnored->begin(), extraIgnored->end());
    return mine.Compare(theirs, ignored, thisName, otherName, differences, "");
}

// Paths join nested keys with a dot, as in "ImageDescription.Zoom". With includeOutput false, the
// preset, the zoom, OutputPPI and the listed profile keys are left in the comparison.
std::vector<std::string> CImageSetting::GetIgnoredKeyPaths(bool includeOutput)
{
    std::vector<std::string> paths = {"Name", "Info", "Modified", "Created", "Flags",
                                      "Action", "ExportName", "ReferenceSettingName"};
    const std::string description = std::string(kDescriptionKey) + ".";
    const std::string correction = std::string(kCorrectionKey) + ".";
    if (includeOutput)
        paths.emplace_back(kPresetKey);
    paths.push_back(description + "streamableVersion");
    // SetZoomFromOutputPreset derives these two from a preset, so they are ignored together with
    // it.
    if (includeOutput) {
        paths.push_back(description + "Zoom");
        paths.push_back(description + "OutputPPI");
    }
    for (const char* key : {"streamableVersion", "AdjustmentLayers.Height", "AdjustmentLayers.Width",
                            "AdjustmentLayers.TileFactor"})
        paths.push_back(correction + key);
    if (includeOutput) {
        for (const char* key : {"Mode", "Convert", "EmbedProfile", "RGBProfile", "CMYKProfile", "GrayProfile"})
            paths.push_back(correction + key);
    }
    return paths;
}
