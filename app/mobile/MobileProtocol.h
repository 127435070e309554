#pragma once
// The companion protocol's vocabulary: command numbers, the keys this server reads or
// writes, the frame limits and lenient readers for received dictionaries.
//
// Every frame is a 4-byte little-endian length and a binary property list whose root is a
// dictionary. Values read from a client are untrusted: an absent entry, or one of the wrong
// type, reads as 0, NO or nothing.

#include "platform/plist/PropertyList.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Mobile {

enum eCommand : int32_t {
    kCmdCapture = 0,
    kCmdLocation = 2,
    kCmdContent = 5,
    kCmdCameraParams = 7,
    kCmdFolderContent = 8,
    kCmdMirrorUp = 12,
    kCmdLogin = 13,
    kCmdClose = 14,
    kCmdPing = 15,
    kCmdGPS = 16,
    kCmdLiveVideo = 17,
    kCmdAutofocus = 18,
};

/// A received frame's body must be 1 to this many bytes.
constexpr uint32_t kMaxReceivedBody = 0x3FFFFF;
/// Before the login passed, a body of more than this many bytes closes the connection.
constexpr uint32_t kMaxBodyBeforeLogin = 64 * 1024;
/// A command is sent only when its body is at most this many bytes.
constexpr uint64_t kMaxSentBody = 0x800000;
/// A connection whose queue would grow past this many body bytes is closed.
constexpr uint64_t kMaxQueuedBytes = 32ull * 1024 * 1024;
/// sendCommand's result for a body over kMaxSentBody.
constexpr int32_t kResultTooLarge = 1000;

// The keys, spelled as the companion spells them.
inline constexpr const char* kCommand = "Command";
inline constexpr const char* kPath = "Path";
inline constexpr const char* kType = "Type";
inline constexpr const char* kName = "Name";
inline constexpr const char* kVersion = "Version";
inline constexpr const char* kPW = "PW";
inline constexpr const char* kScale = "Scale";
inline constexpr const char* kFollowCaptures = "FollowCaptures";
inline constexpr const char* kFollowBrowse = "FollowBrowse";
inline constexpr const char* kNavigateFolders = "NavigateFolders";
inline constexpr const char* kAllowCameraControl = "AllowCameraControl";
inline constexpr const char* kAllowRating = "AllowRating";
inline constexpr const char* kAllowNavigation = "AllowNavigation";
inline constexpr const char* kAperture = "Aperture";
inline constexpr const char* kShutter = "Shutter";
inline constexpr const char* kISO = "ISO";
inline constexpr const char* kExposureMode = "ExposureMode";
inline constexpr const char* kLightMeterMode = "LightMeterMode";
inline constexpr const char* kFocusMode = "FocusMode";
inline constexpr const char* kEV = "EV";
inline constexpr const char* kExpSteps = "ExpSteps";
inline constexpr const char* kEVAdjustSteps = "EVAdjustSteps";
inline constexpr const char* kLMMask = "LMMask";
inline constexpr const char* kTrueFocus = "TrueFocus";
inline constexpr const char* kMirrorUp = "MirrorUp";
inline constexpr const char* kBattery = "Battery";
inline constexpr const char* kCanCapture = "CanCapture";
inline constexpr const char* kLVSupported = "LVSupported";
inline constexpr const char* kMaxAperture = "MaxAperture";
inline constexpr const char* kMinAperture = "MinAperture";
inline constexpr const char* kMaxShutter = "MaxShutter";
inline constexpr const char* kMinShutter = "MinShutter";
inline constexpr const char* kMinISO = "MinISO";
inline constexpr const char* kMaxISO = "MaxISO";
inline constexpr const char* kMinDistance = "MinDistance";
inline constexpr const char* kISOList = "ISOList";
inline constexpr const char* kCamGen = "CamGen";
inline constexpr const char* kWidth = "Width";
inline constexpr const char* kHeight = "Height";
inline constexpr const char* kLongitude = "Longitude";
inline constexpr const char* kLatitude = "Latitude";
inline constexpr const char* kAltitude = "Altitude";
inline constexpr const char* kDirection = "Direction";
inline constexpr const char* kRating = "Rating";

/// Whether the dictionary holds the key (whatever its value).
bool Has(const PropertyList::Dictionary& d, const char* key);
/// An integer, a finite real (truncated, clamped to 32 bits) or a boolean; 0 otherwise.
int32_t IntOf(const PropertyList::Dictionary& d, const char* key);
/// Like IntOf, but nothing when the entry is absent or not a number or boolean.
std::optional<int32_t> IntIfNumber(const PropertyList::Dictionary& d, const char* key);
/// A boolean, or a number other than 0; NO otherwise.
bool BoolOf(const PropertyList::Dictionary& d, const char* key);
/// A finite number; nothing when absent, of another type, NaN or infinite.
std::optional<double> FiniteRealOf(const PropertyList::Dictionary& d, const char* key);
/// A string entry; nothing for another type.
std::optional<std::string> StringOf(const PropertyList::Dictionary& d, const char* key);

/// {"Command" = number}.
PropertyList::Dictionary Command(int32_t number);

}  // namespace Mobile
