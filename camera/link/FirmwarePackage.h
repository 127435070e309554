#pragma once
// A firmware package as the firmware update reads it: the "QMTF" header, the extension
// table of the newer versions, the test table, the download list with each entry's chain of
// blocks, and the script. The whole file is checked when it is loaded, before anything of
// it is shown or sent to a camera: every offset and length lies inside the file, every text
// ends inside it, block chains end and add up to their entry's size, test commands carry
// three bytes and every script successor names a step. A package that fails any check is
// refused whole, with the reason.
//
// Packages from version 4 on are scrambled with a multiplicative congruential generator
// whose constants are shared with the packages; they come from a configuration file and are
// never built in. Without them a scrambled package is refused.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// The values shared between the download and the packages or module firmware. Each is
/// absent until the configuration names it.
struct sFirmwareDownloadConstants {
    std::optional<uint32_t> scrambleMultiplier;  // K
    std::optional<uint32_t> scrambleModulus;     // M
    std::optional<std::array<uint8_t, 3>> flashUnlock;
    std::optional<std::array<uint8_t, 2>> endMarker;
    std::optional<uint8_t> endAcknowledgement;
};

/// Reads "name = value" lines (decimal or 0x hex; '#' starts a comment) of the names
/// ScrambleMultiplier, ScrambleModulus, FlashUnlock (three bytes), EndMarker (two bytes) and
/// EndAcknowledgement. A missing file gives no values and true; a malformed line gives false
/// with the reason.
bool LoadFirmwareDownloadConstants(const std::string& path, sFirmwareDownloadConstants& out, std::string& error);

class CVNFPackage {
public:
    static constexpr uint16_t kNewestVersion = 7;

    struct sTest {
        uint8_t type = 0;  // 0 module, 1 serial number, 2 attached module, 3 message, 4 question,
                           // 5 EEPROM value, 8 flash write; others are kept without fields
        uint32_t offset = 0;
        uint8_t module = 0;
        uint8_t testNumber = 0;
        uint8_t parameters[3] = {};
        uint32_t compareValue = 0;
        uint32_t mask = 0;
        uint8_t comparator = 0;
        uint8_t action = 0;
        uint32_t text = 0;           // text offset; for questions the first of three
        uint32_t expectedSerial = 0;  // text offset (type 1)
        uint8_t expected = 0;         // type 2
        uint32_t address = 0;         // EEPROM (5) or flash (8) address
        uint32_t length = 0;          // type 5
        uint32_t mergeMask = 0;
        uint8_t downloadIndex = 0;
        uint8_t blockIndex = 0;
    };
    struct sBlock {
        uint32_t start = 0;
        uint32_t length = 0;
        uint32_t dataOffset = 0;
    };
    struct sDownload {
        uint8_t target = 0;
        uint8_t kind = 0;  // 0 flash, 1 EEPROM, 2 test commands
        uint32_t totalSize = 0;
        uint32_t name = 0;  // text offset
        std::vector<sBlock> blocks;  // in chain order
    };
    struct sStep {
        uint8_t operation = 0;
        uint8_t argument = 0;
        uint16_t onTrue = 0;
        uint16_t onFalse = 0;
    };

    /// Checks, descrambles and reads the package; false with the reason, leaving nothing.
    bool Load(std::vector<uint8_t> bytes, const sFirmwareDownloadConstants& constants, std::string& error);
    /// One step of the descrambler: state × K mod M.
    static uint32_t NextScrambleValue(uint32_t state, uint32_t multiplier, uint32_t modulus);

    uint16_t GetVersion() const { return version_; }
    /// The text at a checked offset (the information texts, names and test texts).
    const char* Text(uint32_t offset) const;
    uint32_t GetFirstInfoText() const { return firstText_; }
    uint32_t GetSecondInfoText() const { return secondText_; }
    const std::vector<sTest>& GetTests() const { return tests_; }
    const std::vector<sDownload>& GetDownloads() const { return downloads_; }
    bool HasScript() const { return version_ >= 5; }
    const std::vector<sStep>& GetScript() const { return script_; }
    uint16_t GetStartStep() const { return startStep_; }
    /// The data of a block; writable, as EEPROM tests merge the camera's values into it.
    uint8_t* BlockData(const sBlock& block) { return bytes_.data() + block.dataOffset; }
    const uint8_t* BlockData(const sBlock& block) const { return bytes_.data() + block.dataOffset; }
    /// The image a bulk download hands to the back for one entry.
    std::vector<uint8_t> BuildBulkImage(const sDownload& entry) const;
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    bool Parse(std::string& error);

    std::vector<uint8_t> bytes_;
    uint16_t version_ = 0;
    uint32_t firstText_ = 0;
    uint32_t secondText_ = 0;
    uint16_t startStep_ = 0;
    std::vector<sTest> tests_;
    std::vector<sDownload> downloads_;
    std::vector<sStep> script_;
};
