#pragma once
// OBKShutterSettings: the shutter's setup record and aperture table as an object, for a service
// tool. It reads both from the connected shutter, shows their fields as properties, lets a
// caller change them and writes them back, optionally resetting the actuation counters.

#include "obturakit/ObturaKit.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class OBK_EXPORT OBKShutterSettings {
public:
    /// Both records start zeroed and count as not read.
    OBKShutterSettings();

    /// Reads the setup record and then the aperture table from the shutter (initialising the
    /// kit when needed); 0 or the kit's result code.
    unsigned read();
    /// Reads the aperture table, up to four attempts.
    unsigned readApertureLUT();
    /// Writes the setup record, then the aperture table. Refused (6) unless both were read
    /// from the shutter first, so that fields this object never had are not overwritten.
    unsigned write();
    unsigned writeApertureLUT();
    /// Resets the shutter's actuation counters.
    unsigned resetCounters();

    /// Copies the editable fields of `other`.
    void setWithSettings(const OBKShutterSettings& other);
    /// Reads the shutter's records into a new object, puts this object's editable fields in
    /// it and writes it; then, when `reset` is set and the write succeeded, resets the counters.
    unsigned writeAndResetCounters(bool reset);

    std::string manufacturer() const;
    void setManufacturer(const std::string& text);
    std::string type() const;
    void setType(const std::string& text);
    std::string articleNo() const;
    void setArticleNo(const std::string& text);
    std::string serialNo() const;
    void setSerialNo(const std::string& text);
    std::string printSerialNo() const;
    std::string shutterAssemblyDate() const;
    std::string lensAssemblyDate() const;
    void setLensAssemblyDate(const std::string& text);

    unsigned focalLength() const;
    void setFocalLength(unsigned value);
    unsigned imageCircle() const;
    void setImageCircle(unsigned value);
    unsigned address() const;
    unsigned minApertureIndex() const;
    void setMinApertureIndex(unsigned value);
    unsigned maxApertureIndex() const;
    void setMaxApertureIndex(unsigned value);
    unsigned defaultShutterSpeed() const;
    void setDefaultShutterSpeed(unsigned value);
    unsigned defaultApertureIndex() const;
    void setDefaultApertureIndex(unsigned value);
    unsigned defaultFlashMode() const;
    void setDefaultFlashMode(unsigned value);
    unsigned defaultWakeUpTime() const;
    void setDefaultWakeUpTime(unsigned value);
    unsigned apertureOffset() const;
    unsigned shutterImpulseTime() const;
    unsigned shutterMinOpenTime() const;
    unsigned levOff() const;
    unsigned levRelease() const;
    unsigned levOpen() const;
    unsigned levReleaseOpen() const;
    unsigned levTol() const;
    unsigned alMin48V() const;
    /// F-number of the default aperture index; 0 for an index past the kit's table.
    double defaultApertureValue() const;

    /// The 79 entries of the aperture table.
    std::vector<unsigned> apertureLut() const;
    /// Takes exactly 79 entries; any other count changes nothing.
    void setApertureLut(const std::vector<unsigned>& entries);

private:
    static constexpr size_t kSetupLength = 187;
    static constexpr size_t kTableLength = 165;

    std::string trimmedStringFromBytes(size_t offset, size_t length) const;
    void copyString(const std::string& text, size_t offset, size_t size);
    void setInt(unsigned value, size_t high, size_t low);
    unsigned numberWithHigh(size_t high, size_t low) const;
    static void logStruct(const uint8_t* bytes, size_t size, const char* title);

    std::array<uint8_t, kSetupLength> pComReadSetupResponse{};
    std::array<uint8_t, kTableLength> pApertureSteps{};
    bool mSetupRead = false;  // pComReadSetupResponse came from the shutter
    bool mLutRead = false;    // pApertureSteps came from the shutter
};
