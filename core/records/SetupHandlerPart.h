#pragma once
// CSetupHandlerPart: the setups of one tool part of the image correction (white balance,
// sharpness, dust, ...): 16 parts, each with its factory folder "Settings/Standard/<part>" in
// the resources and its user folder "Settings/User defined/<part>" in the support folder. A
// part setup file holds the part's correction keys directly (as
// CImageCorrection::WritePartKeys writes them, or one group's as WriteGroupKeys does),
// beside the optional "SortKey" and "Default"; it has no "ImageSetting".
//
// A part index outside 0 to 15 has no part folder, so it lists the whole settings setups'
// folders.

#include "core/records/SetupListHandler.h"

#include <cstdint>
#include <string>
#include <vector>

class CImageCorrection;

class CSetupHandlerPart : public CSetupListHandler {
public:
    static constexpr int32_t kPartCount = 16;
    static constexpr int32_t kWhiteBalancePart = 7;
    static constexpr int32_t kDustGroup = 15;

    /// The handler of a part; its owner scans it. The folders are the program's unless
    /// given (the ones holding "Settings").
    explicit CSetupHandlerPart(int32_t part);
    CSetupHandlerPart(int32_t part, const CFileSpec& resources, const CFileSpec& support);

    /// Kinds 0 to 2 and 3210 to 3213; nothing for others.
    std::vector<sSetupMenuEntry> GetMenuEntries(uint16_t kind, int32_t option) override;
    std::string GetFolderDisplayName(uint16_t folder) override;
    int16_t GetFolderGroup(uint16_t folder) override;
    bool GetFolderSpec(uint16_t folder, CFileSpec& spec, const std::string& subpath, bool create) override;
    int16_t GetUserFolderIndex() override { return 1; }

    /// Reads one correction group, or one part, from the setup into the correction: 0, -1
    /// when no entry has the id.
    int32_t CopyGroup(int32_t id, int group, CImageCorrection& correction);
    int32_t CopyPart(int32_t id, int part, CImageCorrection& correction);
    /// Reads a part (or one group) of a correction from any ".xml" setup file: 0, -1 when it
    /// does not open, is empty, is not ".xml" or does not parse (the correction unchanged).
    int32_t LoadPartFromFileSpec(const CFileSpec& file, int part, CImageCorrection& correction);
    int32_t LoadGroupFromFileSpec(const CFileSpec& file, int group, CImageCorrection& correction);
    /// Saves this handler's part of the correction as a new user setup named by
    /// MakeUniqueName of `name`: 0 and its id, or -1 (id -1) with nothing written.
    int32_t SavePartAs(const std::string& name, int32_t& id, CImageCorrection& correction);
    /// Rewrites a user setup's file with this handler's part (or one group) of the
    /// correction; the entry takes the new archive. -1 for a factory or unknown setup or a
    /// failed write (the file then unchanged).
    int32_t SavePart(int32_t id, CImageCorrection& correction);
    int32_t SaveGroup(int32_t id, int group, CImageCorrection& correction);
    /// The tool's setup menu: commands, the "modify" entry, then all part setups.
    std::vector<sSetupMenuEntry> BuildPartMenu();
    /// Script 2 with the tool's name; empty (logged) for a part outside 0 to 15.
    std::string ModifyMenuText();
    /// Whether a dust setup may be applied to images of the camera with that serial number.
    bool MatchesDustSerial(int32_t id, const std::string& serial);

    int32_t GetPart() const { return part_; }
    const std::string& GetPartName() const { return partName_; }
    /// The folder name of part 0 to 15; empty otherwise.
    static std::string PartFolderName(int32_t part);
    /// The index of the part's tool name in the message group "ToolNames"; -1 outside 0 to 15.
    static int32_t ToolNameIndex(int32_t part);

private:
    int32_t LoadFromFile(const CFileSpec& file, int index, bool group, CImageCorrection& correction);
    int32_t SaveKeys(int32_t id, int index, bool group, CImageCorrection& correction);

    std::string partName_;
    int32_t part_ = 0;
};
