#pragma once
// GPS positions: angles in degrees, minutes and seconds with their text forms, the fix
// records passed between the mobile server, the camera and the capture flow, CGPSHelper,
// which reads and writes a GPS directory (tag 34853 of a TIFF file), and CGPSStack, the
// locked queue of fixes waiting to be written into captures.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

class CImageFileDirectory;
class CXMutex;

/// One angle.
struct sGPSCoordinate {
    double degrees = 0;
    double minutes = 0;
    double seconds = 0;
    /// 'N' or 'S' for a latitude, 'E' or 'W' for a longitude, ' ' when none is given.
    char reference = ' ';
};

/// One position. `valid` comes first: a fix taken from the stack starts with a non-zero byte.
struct sGPSFix {
    bool valid = false;
    sGPSCoordinate longitude;
    sGPSCoordinate latitude;
    /// Metres; negative below sea level.
    double altitude = 0;
};

/// Decimal degrees to degrees, whole minutes and seconds. kind 'a' (latitude) gives 'S' for
/// a negative value, else 'N'; 'o' (longitude) 'W' or 'E'; any other kind is stored as the
/// reference.
void DegreesToDMS(sGPSCoordinate& coordinate, char kind, double degrees);
/// "%d,%.2d.%.4d%c": degrees, minutes and ten-thousandths of a minute (truncated), reference.
std::string FormatDMSText(const sGPSCoordinate& coordinate);
/// Reads "dd,mm.ffffR" or "dd,mm,ssR" (R one of N, S, E, W in either case). False on any
/// other text; the coordinate then holds what was read up to that point.
bool ParseDMSText(sGPSCoordinate& coordinate, const std::string& text);

class CGPSHelper {
public:
    static constexpr uint32_t kGPSDirectoryTag = 34853;

    /// Empty; with a directory, reads the position, altitude and time stamp from it. The
    /// directory is not owned and must outlive the helper.
    explicit CGPSHelper(CImageFileDirectory* directory);
    virtual ~CGPSHelper();

    /// Reads the latitude (tag 2) or longitude (tag 4) with its reference (tag 1 or 3).
    void ReadCoordinate(uint32_t tag);
    /// Reads the time of day (tag 7).
    void ReadTimeStamp();
    /// Stores the time; it is valid when it lies within 0 to 24 hours.
    void SetTime(int32_t hours, int32_t minutes, int32_t seconds);
    /// "%2d:%02d:%02d.00", or empty text when the time is not valid.
    std::string FormatTime() const;
    /// Writes version 2.2.0.0, latitude, longitude and the altitude with its reference (0
    /// above, 1 below sea level) into the directory. The caller flushes the directory.
    /// False (logged) without a directory or when a tag cannot be written.
    bool WriteGPSTags();

    const sGPSCoordinate& GetLongitude() const { return longitude_; }
    const sGPSCoordinate& GetLatitude() const { return latitude_; }
    void SetLongitude(const sGPSCoordinate& longitude) { longitude_ = longitude; }
    void SetLatitude(const sGPSCoordinate& latitude) { latitude_ = latitude; }
    double GetAltitude() const { return altitude_; }
    void SetAltitude(double altitude) { altitude_ = altitude; }
    int32_t GetHours() const { return hours_; }
    int32_t GetMinutes() const { return minutes_; }
    int32_t GetSeconds() const { return seconds_; }
    bool IsTimeValid() const { return timeValid_; }
    CImageFileDirectory* GetDirectory() const { return directory_; }

private:
    sGPSCoordinate longitude_;
    sGPSCoordinate latitude_;
    double altitude_ = 0;
    int32_t hours_ = 0;
    int32_t minutes_ = 0;
    int32_t seconds_ = 0;
    bool timeValid_ = false;
    CImageFileDirectory* directory_ = nullptr;
};

/// Fixes waiting for captures, oldest first, safe to use from any thread.
class CGPSStack {
public:
    CGPSStack();
    virtual ~CGPSStack();
    CGPSStack(const CGPSStack&) = delete;
    CGPSStack& operator=(const CGPSStack&) = delete;

    /// Appends a copy of the fix; without a fix the stack is emptied.
    void Push(const sGPSFix* fix);
    /// Moves the oldest fix into `fix`; true when one was taken and it is valid. The output's
    /// valid flag is cleared first, so an empty stack leaves it false.
    bool Pop(sGPSFix& fix);

private:
    std::unique_ptr<CXMutex> mutex_;  // guards fixes_
    std::list<sGPSFix> fixes_;
};
