// The metadata side of CRawImageInterpreter: walks the directories of a TIFF-structured
// capture (main chain, sub-directories, Exif, GPS, maker note) or the segments of a JPEG
// with its Exif block, and stores a fixed set of tags under fixed parameter names.
#include "camera/device/RawImageInterpreter.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace CameraDevice {

namespace {

// The largest 64-bit offset; the Exif reader below measures against it to see whether adding its
// base would overflow.
constexpr uint64_t kNone = ~uint64_t(0);
// Nested JPEG streams are walked at depths 0 to 8; a deeper one fails.
constexpr int kMaxDepth = 8;
// The same tag number means different things in a GPS directory, a maker note and a plain
// directory, so the first two get key ranges of their own in the one table.
constexpr uint64_t kGpsKeyBase = 16777216;
constexpr uint64_t kMakerKeyBase = 65536;
/// No stored value grows beyond this many source bytes, whatever the entry's count says.
constexpr uint64_t kMaxStoredBytes = 16u << 20;

// The role of the directory being walked. It picks the key range of the tags and decides what may
// nest: an Exif directory is accepted from the main chain, a maker note from Exif. The link to a
// following directory is read for the main chain alone.
enum eWalkKind { kWalkMain = 0, kWalkSub = 1, kWalkExif = 2, kWalkMakerNote = 3, kWalkGps = 4 };

// What to store for a tag. With location set, an entry of type 7 is stored as its offset and count
// instead of its bytes. Both location and byteLimit are ignored for the other types.
struct sTagName {
    const char* name;
    bool location = false;
    uint32_t byteLimit = 0;  // 0: no limit
};

using tTagTable = std::unordered_multimap<uint64_t, sTagName>;

const tTagTable& TagTable()
{
    // Built once, on the first call, and shared by all interpreters afterwards. It is a multimap
    // because one key may carry several parameters.
    static const tTagTable table = [] {
        tTagTable t;
        const std::pair<uint32_t, const char*> main[] = {
            {256, "Width"}, {257, "Height"}, {258, "Bits"}, {259, "Compression"}, {271, "Make"}, {272, "Model"},
            {274, "Orientation"}, {305, "Software"}, {306, "DateTime"}, {700, "XMP"}, {18246, "Rating"},
            {18249, "RatingPercent"}, {33432, "Copyright"}, {33434, "ExposureTime"}, {33437, "FNumber"},
            {33723, "IPTC"}, {34850, "ExposureProgram"}, {34852, "SpectralSensitivity"}, {34853, "Gps"},
            {34855, "ISOSpeedRatings"}, {34856, "OECF"}, {36864, "ExifVersion"}, {36867, "DateTimeOrigina"},
            {37122, "CompressedBitsPerPixel"}, {37377, "ShutterSpeedValue"}, {37378, "ApertureValue"},
            {37379, "BrightnessValue"}, {37380, "ExposureBiasValue"}, {37381, "MaxApertureValue"},
            {37382, "SubjectDistance"}, {37383, "MeteringMode"}, {37384, "LightSource"}, {37385, "Flash"},
            {37386, "FocalLength"}, {37396, "SubjectArea"}, {37520, "SubSecTime"}, {37521, "SubSecTimeOriginal"},
            {37522, "SubSecTimeDigitized"}, {40960, "FlashpixVersion"}, {40961, "ColorSpace"},
            {40962, "PixelXDimension"}, {40963, "PixelYDimension"}, {40964, "RelatedSoundFile"},
            {40965, "InteroperabilityIFDPointer"}, {41483, "FlashEnergy"}, {41484, "SpatialFrequencyResponse"},
            {41486, "FocalPlaneXResolution"}, {41487, "FocalPlaneYResolution"}, {41488, "FocalPlaneResolutionUnit"},
            {41492, "SubjectLocation"}, {41493, "ExposureIndex"}, {41495, "SensingMethod"}, {41728, "FileSource"},
            {41729, "SceneType"}, {41730, "CFAPattern"}, {41985, "CustomRendered"}, {41986, "ExposureMode"},
            {41987, "WhiteBalance"}, {41988, "DigitalZoomRatio"}, {41989, "FocalLengthIn35mmFilm"},
            {41990, "SceneCaptureType"}, {41991, "GainControl"}, {41992, "Contrast"}, {41993, "Saturation"},
            {41994, "Sharpness"}, {41995, "DeviceSettingDescription"}, {41996, "SubjectDistanceRange"},
            {42016, "ImageUniqueID"}, {42035, "LensMake"}, {42036, "LensModel"}, {50457, "SettingsXML"},
            {50708, "UniqueCameraModel"}, {50714, "BlackLevel"}, {50717, "WhiteLevel"},
            {50719, "DefaultCropOrigin"}, {50720, "DefaultCropSize"}, {50721, "ColorMatrix1"},
            {50728, "AsShotNeutral"}, {50781, "RawDataUniqueID"}, {50830, "MaskedAreas"}};
        // These keys have no base added, so the names apply in main, sub and Exif directories
        // alike.
        for (const auto& [tag, name] : main)
            t.emplace(tag, sTagName{name});
        static const char* const gps[] = {
            "GPSVersionID", "GPSLatitudeRef", "GPSLatitude", "GPSLongitudeRef", "GPSLongitude", "GPSAltitudeRef",
            "GPSAltitude", "GPSTimeStamp", "GPSSatellites", "GPSStatus", "GPSMeasureMode", "GPSDOP", "GPSSpeedRef",
            "GPSSpeed", "GPSTrackRef", "GPSTrack", "GPSImgDirectionRef", "GPSImgDirection", "GPSMapDatum",
            "GPSDestLatitudeRef", "GPSDestLatitude", "GPSDestLongitudeRef", "GPSDestLongitude",
            "GPSDestBearingRef", "GPSDestBearing", "GPSDestDistanceRef", "GPSDestDistance", "GPSProcessingMethod",
            "GPSAreaInformation", "GPSDateStamp", "GPSDifferential"};
        // The position in the array is the GPS tag number, so the order of the names matters and
        // the bound must match their count: tag 2 is GPSLatitude.
        for (uint32_t tag = 0; tag < 31; ++tag)
            t.emplace(kGpsKeyBase + tag, sTagName{gps[tag]});
        const std::pair<uint32_t, const char*> maker[] = {
            {1, "CompressionMaker"}, {2, "ResolutionMaker"}, {3, "MoireMaker"}, {4, "ColorManagementMaker"},
            {5, "WhiteBalanceMaker"}, {6, "ManualColorTemperatureMaker"}, {7, "EV10Maker"}, {8, "AutoLensMaker"},
            {10, "ProfileMaker"}, {11, "SerialNumberMaker"}, {12, "CameraModelMaker"}, {13, "NeutralGainMaker"},
            {14, "ColorMatrixMaker"}, {15, "ExposureTimingVariablesMaker"}, {16, "SaturationMaker"},
            {17, "SensorTypeMaker"}, {18, "BackModelMaker"}, {19, "RawCorrectionMaker"},
            {20, "ApprovalLevelMaker"}, {21, "AdapterMaker"}, {22, "IRFilterMaker"}, {23, "StandardImprintMaker"},
            {24, "LensImprintMaker"}, {27, "TopBlackSizeMaker"}, {28, "ExtraPreviewDarkSizeMaker"},
            {30, "PreviewTypeMaker"}, {31, "CaptureFlagsMaker"}, {32, "BlackStandardDeviationMaker"},
            {33, "MultiShotMaker"}, {34, "FilmCurveMaker"}, {35, "SensitivityGainMaker"},
            {36, "SensorNoiseLevelMaker"}, {37, "CaptureSourceMaker"}, {38, "CorrectionInfoMaker"},
            {39, "FirmwareVersionMaker"}, {40, "HostRevisionMaker"}, {41, "StitchStrategyMaker"},
            {42, "DutVariablesMaker"}, {43, "PreviewIdMaker"}, {44, "GILCompassPositionMaker"},
            {45, "GILCompassPositionCalibrationMaker"}, {46, "CBCDataMaker"}, {47, "AnalogTiltMaker"},
            {48, "UserCropOriginMaker"}, {49, "UserCropSizeMaker"}, {51, "TiltImprintDataTag"},
            {52, "SplitStrategyMaker"}, {53, "DarkPixelsMaker"}, {54, "DarkCalculationValuesMaker"},
            {55, "HorizontalOverClockLevelMaker"}, {56, "VerticalOverClockLevelMaker"},
            {57, "HorizontalOverClockStdDeviationMaker"}, {58, "CheckSumsMaker"}, {59, "MultiHsMaker"},
            {60, "MsMultiColMaker"}, {61, "BlemishListMaker"}, {62, "BlackHotPixMaker"},
            {63, "MultiShotPosMaker"}, {64, "BlackStandardDeviationRMaker"}, {65, "PreviewSpecMaker"},
            {66, "Histogram"}, {67, "RawVideoDataMaker"}, {68, "RawVideoFrameNumber"}, {69, "SensorBaseIso"},
            {70, "SensorAnalogGain"}, {71, "FocusPoints"}, {72, "RawVideoFrameRate"},
            {73, "RawVideoOriginalLength"}, {74, "ShutterType"}, {75, "AutoFocusData"}, {89, "CropMode"},
            {94, "ExtraExposureProgramMaker"}};
        // The base is added once, so these names match a maker note whose mMakerKind is 1; other
        // kinds give keys outside this range.
        for (const auto& [tag, name] : maker)
            t.emplace(kMakerKeyBase + tag, sTagName{name});
        // Tag 25 gives two parameters, in this order.
        t.emplace(kMakerKeyBase + 25, sTagName{"CorrectionDataMaker", true, 0});
        // For data of type 7 this keeps the first 512 bytes at most, next to the offset and count
        // stored by the entry above.
        t.emplace(kMakerKeyBase + 25, sTagName{"CorrectionDataHeaderMaker", false, 512});
        t.emplace(kMakerKeyBase + 26, sTagName{"TopBlackDataMaker", true, 0});
        return t;
    }();
    return table;
}

// Turns Ifd0 into Ifd1 and so on up to 9, where the name stays. Directories after Ifd9 therefore
// share its names, and their values replace the earlier ones. A prefix without a final digit is
// left alone.
void IncrementIfdName(std::string& prefix)
{
    if (!prefix.empty() && prefix.back() >= '0' && prefix.back() <= '8')
        ++prefix.back();
}

}  // namespace

bool CRawImageInterpreter::ReadMetadata(tParameterMap& map)
{
    // A TIFF header holds the offset of its first directory in the four bytes at offset 4.
    uint32_t first = 0;
    // Once a JPEG is detected its integers read too: only a TIFF stream has a directory.
    if (ReadUInt(first, 4, 4) && mStreamFormat != kFormatJpeg) {
        if (mMainIfdName.empty())
            FindMainIfdName(mMainIfdName, 0);
        std::string prefix = "Ifd0";
        return ReadIfdMeta(map, prefix, first, kWalkMain);
    }
    if (mStreamFormat == kFormatJpeg)
        return JpegMeta(map, "JPEG", 0);
    return false;
}

// The walk state starts fresh here and is passed by reference to the nested directories, so it
// lasts for exactly one top-level call.
bool CRawImageInterpreter::ReadIfdMeta(tParameterMap& map, std::string& prefix, uint64_t d, int kind)
{
    sWalk walk;
    return WalkIfdMeta(map, prefix, d, kind, walk, 0);
}

// The caller's prefix is changed in place as the main chain advances. A false result ends the
// whole walk, nested levels included, but the parameters stored up to then stay in the map.
bool CRawImageInterpreter::WalkIfdMeta(tParameterMap& map, std::string& prefix, uint64_t d, int kind, sWalk& walk,
                                       int depth)
{
    // The main chain is followed in this loop; only nested directories add depth.
    for (;;) {
        // Asked for chained directories as well as nested ones, before anything of the directory
        // is read.
        if (!EnterDirectory(walk, d, depth))
            return false;
        uint64_t next = 0;
        if (!WalkOneIfdMeta(map, prefix, d, kind, walk, depth, next))
            return false;
        // WalkOneIfdMeta leaves next at 0 when the link cannot be read, so a stream cut off after
        // its last entry still counts as a success.
        if (kind != kWalkMain || next == 0)
            return true;
        IncrementIfdName(prefix);
        d = next;
    }
}

// Reads one directory: finds its count and entries, stores or descends entry by entry, and for the
// main chain reports the offset of the following directory. An entry that cannot be read or a
// nested directory that fails makes it return false, whereas a value that StoreEntry cannot store
// is just left out.
bool CRawImageInterpreter::WalkOneIfdMeta(tParameterMap& map, std::string& prefix, uint64_t d, int kind,
                                          sWalk& walk, int depth, uint64_t& next)
{
    next = 0;
    uint32_t count = 0, entrySize = 12;
    uint64_t entries = d + 2;
    // Notes of the three kinds named here are laid out like a plain directory starting at d. Nikon
    // and Phase notes have a header first, and any other kind fails the walk.
    if (kind == kWalkMakerNote && mMakerKind != kMakerOther && mMakerKind != kMakerCanon &&
        mMakerKind != kMakerSony) {
        if (mMakerKind != kMakerNikon && mMakerKind != kMakerPhase)
            return false;
        // The maker's own header: a byte-order mark of two (Nikon) or four (Phase) letters.
        const uint32_t run = mMakerKind == kMakerNikon ? 2 : 4;
        uint32_t k = 0, same = 0;
        uint8_t previous = 0;
        for (uint32_t i = 0; i < 32 && k == 0; ++i) {
            uint8_t b = 0;
            if (!ReadByte(b, d + i))
                return false;
            const bool mark = b == 'I' || b == 'M';
            // A letter equal to the one before extends the run, a different mark letter starts a
            // new run at 1, and anything else resets it. "MI" therefore never counts as a mark of
            // two.
            same = !mark ? 0 : (same > 0 && b == previous) ? same + 1 : 1;
            previous = b;
            if (same == run)
                k = i + 1;
        }
        uint32_t offset = 0;
        // A note without a complete mark in its first 32 bytes is refused.
        if (k == 0 || !ReadUInt(offset, 4, d + k + run))
            return false;
        if (mMakerKind == kMakerNikon) {
            if (!ReadUInt(count, 2, d + offset))
                return false;
            entries = d + offset + 2;
        } else {
            if (!ReadUInt(count, 4, d + offset))
                return false;
            entries = d + offset + 6;
            entrySize = 16;
        }
    } else if (!ReadUInt(count, 2, d)) {
        return false;
    }
    // Counts from 1 to 299 are accepted. The bound keeps a wrong offset, whose bytes happen to
    // read as a count, from being walked as a huge directory.
    if (count == 0 && prefix == "Ifd1") {
        // An empty second directory still leads on to the next one.
    } else if (count < 1 || count > 299) {
        return false;
    }
    const tTagTable& table = TagTable();
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = entries + uint64_t(entrySize) * i;
        uint32_t tag = 0, type = 0, n = 0, v = 0;
        if (!ReadEntry(tag, type, n, v, e, entrySize))
            return false;
        // GPS tag 2 becomes 16777218, and tag 18 of maker kind 1 becomes 65554. The special cases
        // below compare the key, not the tag, so a GPS entry can never be taken for one of them.
        const uint64_t key = kind == kWalkMakerNote ? tag + kMakerKeyBase * uint64_t(mMakerKind)
                             : kind == kWalkGps     ? tag + kGpsKeyBase
                                                    : uint64_t(tag);
        bool ok = true;
        // The maker has to be known before the Exif entry leads to the maker note, whose layout
        // and keys depend on mMakerKind. TIFF sorts entries by ascending tag, so 271 comes ahead
        // of 34665.
        if (key == 271) {
            StoreEntry(map, prefix, e, entrySize, "Make", false, 0);
            if (kind == kWalkMain && type == 2)
                DetectMaker(e, n);
        } else if (key == 330) {
            // A single offset fits into the entry's value field, so v is the directory itself.
            // With more, v points to a list of four-byte offsets: for n = 3 and v = 1000 they are
            // read at 1000, 1004 and 1008 and named SubIfd0 to SubIfd2. The numbering starts again
            // for each such entry, and a count of 0 is passed over.
            if (n == 1) {
                std::string sub = "SubIfd0";
                ok = WalkIfdMeta(map, sub, v, kWalkSub, walk, depth + 1);
            } else if (n > 1) {
                std::string sub = "SubIfd0";
                for (uint32_t k = 0; k < n && ok; ++k) {
                    uint32_t offset = 0;
                    ok = ReadUInt(offset, 4, v + 4 * uint64_t(k)) &&
                         WalkIfdMeta(map, sub, offset, kWalkSub, walk, depth + 1);
                    IncrementIfdName(sub);
                }
            }
        } else if (key == 34665) {
            std::string exif = "Exif";
            // An Exif pointer outside the main chain, or with a count other than 1, fails the walk
            // instead of being skipped.
            ok = kind == kWalkMain && n == 1 && WalkIfdMeta(map, exif, v, kWalkExif, walk, depth + 1);
        } else if (key == 37500) {
            std::string note = "MakerNote";
            // Here v is the offset of the note, and the header search in WalkOneIfdMeta starts
            // from it.
            ok = kind == kWalkExif && WalkIfdMeta(map, note, v, kWalkMakerNote, walk, depth + 1);
        } else if (key == 34853) {
            // The pointer itself is stored as a parameter before its directory is walked. Unlike
            // Exif, it is accepted in any directory that gives this key, and another count is
            // ignored without failing.
            if (n == 1) {
                StoreEntry(map, prefix, e, entrySize, "Gps", false, 0);
                std::string gps = "Gps";
                ok = WalkIfdMeta(map, gps, v, kWalkGps, walk, depth + 1);
            }
        } else {
            // An unknown key gives an empty range, so its entry is skipped silently.
            auto [first, last] = table.equal_range(key);
            // A tag may give more than one parameter (maker-note tag 25).
            for (auto it = first; it != last; ++it)
                StoreEntry(map, prefix, e, entrySize, it->second.name, it->second.location, it->second.byteLimit);
        }
        if (!ok)
            return false;
    }
    // The link follows the last entry. With d = 8 and ten entries, these start at 10 and the link
    // is at 130. The fixed 12 is right because main directories never use the 16-byte entries.
    if (kind == kWalkMain) {
        uint32_t offset = 0;
        if (ReadUInt(offset, 4, entries + 12 * uint64_t(count)))
            next = offset;
    }
    return true;
}

// Reads the entry again and turns its value into one parameter according to its TIFF type. An
// unreadable entry or unknown type stores nothing; a value that breaks off midway is stored with
// the elements read so far.
void CRawImageInterpreter::StoreEntry(tParameterMap& map, const std::string& prefix, uint64_t e, uint32_t s,
                                      const std::string& name, bool location, uint32_t byteLimit)
{
    uint32_t tag = 0, type = 0, count = 0, v = 0, size = 0;
    if (!ReadEntry(tag, type, count, v, e, s) || !TypeSize(type, size))
        return;
    // An entry without elements is dropped, except for a text, which is stored empty, and a
    // location, whose offset and count are still recorded.
    if (count == 0 && type != 2 && !(type == 7 && location))
        return;
    // Elements are read while the stream holds them, never more than the cap of source bytes.
    const uint64_t cap = std::min<uint64_t>(count, kMaxStoredBytes / size);
    sCameraParameter p;
    uint32_t element = 0;
    switch (type) {
    case 2:
        p.type = kParameterRational;  // an empty text: no value, type 1
        // The text ends at its first zero byte, even when the count goes further.
        for (uint64_t i = 0; i < cap; ++i) {
            if (!ReadEntryElement(element, e, uint32_t(i), s) || (element & 0xFF) == 0)
                break;
            if (i == 0)
                p.SetChar(char(element));
            else
                p.AddChar(char(element));
        }
        break;
    // Each rational takes eight bytes, too many for the value field, so v is the offset of the
    // list: numerator first, then denominator. Type 10 is the signed form.
    case 5:
    case 10: {
        std::vector<std::pair<int64_t, uint32_t>> pairs;
        bool small = true;
        for (uint64_t i = 0; i < cap; ++i) {
            uint32_t num = 0, den = 0;
            if (!ReadUInt(num, 4, v + 8 * i) || !ReadUInt(den, 4, v + 8 * i + 4))
                break;
            const int64_t n = type == 10 ? int64_t(int32_t(num)) : int64_t(num);
            const int64_t dd = type == 10 ? int64_t(int32_t(den)) : int64_t(den);
            // A zero denominator ends the list. The pairs before it are kept but stored as
            // doubles, so nothing divides by zero.
            if (dd == 0) {
                small = false;
                break;
            }
            small = small && n >= 0 && n <= 65535 && dd >= 1 && dd <= 65535;
            pairs.emplace_back(n, uint32_t(dd));
        }
        p.values.clear();
        // When both parts of every pair fit 16 bits, each pair is packed into one integer: 1/125
        // becomes 1 << 16 | 125 = 65661. One larger or negative part, such as 100000/1, turns the
        // whole list into doubles, so a parameter never mixes the two forms.
        if (small && !pairs.empty()) {
            for (const auto& [n, dd] : pairs)
                p.AddRational(uint32_t(n) << 16 | dd);
        } else {
            p.type = kParameterDouble;
            // The denominator was kept as unsigned bits, so the signed type casts it back first:
            // 4294967294 is -2 again.
            for (const auto& [n, dd] : pairs)
                p.AddDouble(double(n) / double(type == 10 ? int32_t(dd) : int64_t(dd)));
        }
        break;
    }
    case 7:
        // The data stay in the stream, and the parameter holds two integers: where they start and
        // how many bytes there are.
        if (location) {
            p.SetInt(int32_t(v));
            p.AddInt(int32_t(count));
            break;
        }
        p.type = kParameterBytes;
        // With a limit of 512, an entry of 2000 bytes is stored as its first 512.
        for (uint64_t i = 0; i < cap && (byteLimit == 0 || i < byteLimit); ++i) {
            if (!ReadEntryElement(element, e, uint32_t(i), s))
                break;
            p.AddByte(uint8_t(element));
        }
        break;
    case 11:
        p.type = kParameterDouble;
        for (uint64_t i = 0; i < cap; ++i) {
            // A single float lies in the entry itself, so v already holds its bits. They are
            // copied with memcpy because converting the integer would change the value.
            if (count == 1)
                element = v;
            else if (!ReadEntryElement(element, e, uint32_t(i), s))
                break;
            float f = 0;
            std::memcpy(&f, &element, sizeof f);
            p.AddDouble(double(f));
        }
        break;
    case 12:
        p.type = kParameterDouble;
        // A double needs eight bytes and does not fit the 32-bit element, hence the separate read
        // function.
        for (uint64_t i = 0; i < cap; ++i) {
            double x = 0;
            if (!ReadEntryDouble(x, e, uint32_t(i), s))
                break;
            p.AddDouble(x);
        }
        break;
    default:  // BYTE, SHORT, LONG, SBYTE, SSHORT, SLONG
        p.type = kParameterInt;
        for (uint64_t i = 0; i < cap; ++i) {
            // One value is taken straight from the entry; several are read one by one, and a
            // failed read keeps those before it.
            if (count == 1)
                element = v;
            else if (!ReadEntryElement(element, e, uint32_t(i), s))
                break;
            p.AddInt(int32_t(element));
        }
        break;
    }
    // The key looks like "Ifd0:Width". Assignment replaces an earlier parameter of the same name,
    // so the last directory under a prefix wins.
    map[prefix + ":" + name] = std::move(p);
}

bool CRawImageInterpreter::JpegMeta(tParameterMap& map, const std::string& prefix, uint64_t offset)
{
    return WalkJpegMeta(map, prefix, offset, 0);
}

// Walks the segments from the start-of-image marker at o. The frame header gives size and depth,
// an Exif block is handed to a second interpreter, and an embedded stream is walked by recursion
// under the prefix Thumb. Values already stored stay in the map on failure.
bool CRawImageInterpreter::WalkJpegMeta(tParameterMap& map, const std::string& prefix, uint64_t o, int depth)
{
    uint8_t marker = 0;
    uint32_t length = 0;
    if (depth > kMaxDepth || ReadMarker(marker, length, o) != 2 || marker != 0xD8)
        return false;
    uint64_t p = o + length + 2;
    // The segment length includes its own two bytes but not the two of the marker, hence the 2
    // added: a segment at 2 with length 100 is followed by one at 104. The limit of 20 segments
    // bounds the walk.
    for (int segments = 0; segments < 20; ++segments, p += uint64_t(length) + 2) {
        if (ReadMarker(marker, length, p) != 2)
            return false;
        const bool app = (marker == 0xE1 || marker == 0xE2) && length >= 20;
        uint8_t b[20] = {};
        // b starts at the length field, so b[0] and b[1] hold the length and the contents begin at
        // b[2]. A length below 2 gives 0 here instead of wrapping around.
        const uint32_t wanted = app ? 20 : std::min<uint32_t>(length >= 2 ? length - 2 : 0, 20);
        for (uint32_t k = 0; k < wanted; ++k)
            if (!ReadByte(b[k], p + 2 + k))
                return false;
        // The four identifier letters are raised to capitals, so that "Exif" matches the
        // comparison below. Identifiers with unprintable bytes are left as they are.
        if (app && std::all_of(b + 2, b + 6, [](uint8_t c) { return c >= 0x20 && c <= 0x7F; }))
            for (int k = 2; k < 6; ++k)
                if (b[k] >= 'a' && b[k] <= 'z')
                    b[k] = uint8_t(b[k] - 'a' + 'A');
        if (marker == 0xE1 && app && std::memcmp(b + 2, "EXIF", 4) == 0 && b[8] == b[9] &&
            (b[8] == 'I' || b[8] == 'M')) {
            // Offsets in an Exif block count from its own TIFF header, which b[8] holds, at p +
            // 10. For p = 2 the base is 12, and a read at offset 4 goes to 16 of the outer stream.
            const uint64_t base = p + 10;
            CRawImageInterpreter* outer = this;
            // Reads go to the outer read function, not to its page cache.
            CRawImageInterpreter exif([outer, base](uint64_t offset, uint64_t& size, uint8_t* buffer) -> int {
                // Refuses an offset whose sum with base would overflow and wrap to the front of
                // the stream.
                if (!outer->mReader || offset > kNone - base)
                    return -1;
                return outer->mReader(offset + base, size, buffer) == 0 ? 0 : -1;
            });
            uint32_t first = 0;
            // A block whose header cannot be read is passed over, but one whose directories fail
            // ends the JPEG walk.
            if (exif.ReadUInt(first, 4, 4)) {
                // This prefix has no final digit, so IncrementIfdName leaves it alone and the
                // whole chain stores under MetaIfd, later directories replacing equal names.
                std::string metaPrefix = "MetaIfd";
                if (!exif.ReadIfdMeta(map, metaPrefix, first, kWalkMain))
                    return false;
            }
        } else if (marker == 0xE2 && app && IsFpxrStreamChunk(b + 2) && b[11] == 0 && b[12] == 0 && b[13] == 0 &&
                   b[14] == 0) {
            // The four zero bytes are the chunk's offset within its stream, so this is the first
            // chunk, the one where an embedded JPEG can begin. Its data follow b[14], at p + 17.
            if (!WalkJpegMeta(map, "Thumb", p + 17, depth + 1))
                return false;
        } else if (marker == 0xDA && length >= 8) {
            map[prefix + ":Predictor"].SetInt(b[5]);
            // Compressed image data follow the scan header, so the walk ends here with success.
            return true;
        } else if ((marker == 0xC0 || marker == 0xC3) && length >= 8) {
            // Sizes are stored high byte first: 0x0B and 0x40 give 11 << 8 | 64 = 2880. Frame
            // types other than these two markers leave the parameters unset.
            map[prefix + ":Bits"].SetInt(b[2]);
            map[prefix + ":Height"].SetInt(b[3] << 8 | b[4]);
            map[prefix + ":Width"].SetInt(b[5] << 8 | b[6]);
            map[prefix + ":Components"].SetInt(b[7]);
        }
    }
    // Reaching the segment limit without a scan header still counts as success.
    return true;
}

}  // namespace CameraDevice
