#pragma once
// CImageSetting: the editing recipe of one image: a name, an information text, a flags word,
// the dates it was made and last changed, the tool settings (CImageCorrection), the
// geometry and output description (CImageDescription) and an optional output preset.
//
// Binary form (version 1): version byte, Name and Info (bytes and a NUL each, at most 254
// bytes before the NUL), Flags (u32), then Created, Modified, the correction and the
// description, each as a u32 length and the record's own binary form. The output preset is
// not part of it.
//
// Keyed form, without a version key of its own: "Name", "Info", "Flags", "Created",
// "Modified", "ImageCorrection" (when held), "ImageDescription" (when held), "OutputPreset"
// (when held).
//
// A keyed read keeps the correction's nested archive aside, undecoded, until the correction
// is first asked for; a setting written again before that writes the archive unchanged.
// Settings are shared with task threads, so the correction and its pending archive are
// guarded by the setting's lock: the first decoding happens once whichever thread asks.
//
// A name that begins with ";;" and has more after it is a label the program made up; the
// text after the ";;" is shown.

#include "core/foundation/DateTime.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/Streamable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageCorrection;
class CImageDescription;
class CKeyCoder;
class COutputPreset;

class CImageSetting : public CStreamable {
public:
    /// Texts of the binary form hold at most this many bytes before their NUL.
    static constexpr size_t kMaxBinaryText = 254;
    static constexpr const char* kLabelPrefix = ";;";

    /// Bits of CopyParts above the correction's key groups 0 to 18.
    static constexpr uint32_t kCopyCrop = 0x80000;
    static constexpr uint32_t kCopyResolution = 0x100000;
    static constexpr uint32_t kCopyOrientation = 0x200000;

    CImageSetting();
    /// Takes ownership of the correction and the description (either may be null).
    CImageSetting(std::unique_ptr<CImageCorrection> correction, std::unique_ptr<CImageDescription> description);
    /// Copies the plain fields and Mark, then the rest through the source's keyed form: the
    /// description and preset decoded, the correction pending.
    CImageSetting(const CImageSetting& other);
    CImageSetting& operator=(const CImageSetting&) = delete;
    ~CImageSetting() override;

    /// False when a nested record ran past the data (what was read is kept).
    bool Read(CStream& stream) override;
    /// Decodes a pending correction first; a missing correction or description is written
    /// as a new default record, so that the form stays whole.
    void Write(CStream& stream) override;
    int16_t GetClassNumber() const override { return 0; }
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    /// The label for a plain setting (empty for a user-named one); history entries say more.
    virtual std::string GetDisplayName(bool withDate, bool preferLabel);
    virtual bool HasHistoryAction() const { return false; }
    /// Makes this setting equal to the source through a keyed archive: the source's
    /// WriteKeys, then this ReadKeys. Nothing for a null source.
    virtual void AssignFrom(CStreamable* source);

    /// Stores the correction (may be null) and drops any pending archive.
    void SetCorrection(std::unique_ptr<CImageCorrection> correction);
    void SetDescription(std::unique_ptr<CImageDescription> description);
    /// The correction, decoded from the pending archive on the first call; null when the
    /// setting has neither. The setting keeps ownership.
    CImageCorrection* GetCorrection();
    CImageDescription* GetDescription() const { return description_.get(); }
    /// Stores a copy of the preset's values (null drops the held one).
    void SetOutputPreset(const COutputPreset* preset);
    COutputPreset* GetOutputPreset() const { return preset_.get(); }
    /// Whether the correction is still an undecoded archive.
    bool HasPendingCorrection();
    /// Whether the correction is still an undecoded archive that holds none of the keys.
    bool PendingCorrectionLacks(const std::vector<std::string>& keys);

    const std::string& GetName() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    const std::string& GetInfo() const { return info_; }
    void SetInfo(const std::string& info) { info_ = info; }
    uint32_t GetFlags() const { return flags_; }
    void SetFlags(uint32_t flags) { flags_ = flags; }
    CDateTime GetCreated() const { return created_; }
    void SetCreated(const CDateTime& date) { created_ = date; }
    CDateTime GetModified() const { return modified_; }
    void SetModified(const CDateTime& date) { modified_ = date; }
    /// The text after a leading ";;"; empty when the name has no label.
    std::string GetAutoName() const;
    void SetAutoName(const std::string& label) { name_ = std::string(kLabelPrefix) + label; }
    uint8_t GetMark() const { return mark_; }
    void SetMark(uint8_t mark) { mark_ = mark; }
    /// What kind of history entry the setting is (an export records 5 or 0); not stored.
    int32_t GetHistoryKind() const { return historyKind_; }
    void SetHistoryKind(int32_t kind) { historyKind_ = kind; }

    /// Switches off the per-image tools of a decoded correction; nothing otherwise.
    void ResetImageSpecificCorrection();
    /// Copies the key groups 0 to 18 of the source's correction selected by the bits of
    /// `flags`, and with kCopyCrop, kCopyResolution and kCopyOrientation parts of its
    /// description. A setting without a correction gets a default one first.
    void CopyParts(CImageSetting& source, uint32_t flags);
    /// Copies one setup part of the correction into this setting's correction.
    void CopySetupPartFrom(CImageCorrection& correction, int part);
    /// Compares one setup part of the two corrections: 0 equal, otherwise the key coder's
    /// comparison code. Differing key paths go to `differences` when given.
    int16_t CompareSetupPart(CImageSetting& other, int part, const std::string& thisName,
                             const std::string& otherName, std::vector<std::string>* differences);
    /// Compares the keyed forms without the keys of GetIgnoredKeyPaths(true) and
    /// `extraIgnored`: 0 equal. A quiet comparison logs no differences.
    int16_t CompareSettings(CImageSetting& other, const std::string& thisName, const std::string& otherName,
                            std::vector<std::string>* differences, const std::vector<std::string>* extraIgnored,
                            bool quiet = false);
    /// The key paths a comparison of settings leaves out; the output ones with includeOutput.
    static std::vector<std::string> GetIgnoredKeyPaths(bool includeOutput);

protected:
    /// The keyed form of this class alone, whatever a subclass adds.
    int16_t WriteSettingKeys(CKeyCoder& coder);
    int16_t ReadSettingKeys(CKeyCoder& coder);

private:
    // Called with lock_ held.
    CImageCorrection* DecodeCorrectionLocked();

    std::string name_;
    std::string info_;
    CDateTime created_;
    CDateTime modified_;
    uint32_t flags_ = 0;
    // Guards correction_ and pending_: the first GetCorrection may come from any thread.
    std::unique_ptr<CXMutex> lock_;
    std::unique_ptr<CKeyCoder> pending_;
    std::unique_ptr<CImageDescription> description_;
    std::unique_ptr<CImageCorrection> correction_;
    std::unique_ptr<COutputPreset> preset_;
    uint8_t mark_ = 0;
    int32_t historyKind_ = 0;
};
