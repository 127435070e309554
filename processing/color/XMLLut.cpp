/*
 * Supplies the colour matrix and chroma table of a sensor for a given colour temperature. A sensor
 * key is turned into a file name through a resource list, the file is opened as a key coder, and
 * ReadKeys checks all it will take before replacing any member. A file that is absent or refused
 * leaves the default temperatures and identity tables. The getters then draw straight lines
 * between the stored tungsten, flash and, where present, low-tungsten and high-temperature points.
 * Tables hold two values per Cb/Cr node, so the grid bounds must be set before tables are
 * allocated or read.
 */
#include "processing/color/XMLLut.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "processing/color/CalibrationTable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

// The sensor keys (type in byte 0, variant in byte 1) of the LUT files, in table order. Two
// keys share one file; which name each row has comes from the resource list.
constexpr std::array<uint32_t, 21> kLutRows = {4,    7,    8,    9,    1028, 1032,  1033, 1035, 1037, 1036, 1291,
                                               1293, 1292, 1038, 1294, 1295, 26895, 1296, 1297, 18,   19};
constexpr const char* kClosedLoopFile = "LUTTableCL.xml";
constexpr const char* kNameList = "LUTFileNames.txt";
// A calibrated LUT file is a few megabytes; this bounds what one file may make us parse.
constexpr uint64_t kMaxFileBytes = 256ull << 20;
// Limits in kelvin for the requested temperature. Matrices go up to 10000 with a high-temperature
// file and to 8000 otherwise; chroma tables without high-temperature data stop at 6200.
constexpr int32_t kMaxKelvin = 10000;
constexpr int32_t kMaxOldKelvin = 8000;
constexpr int32_t kMinKelvin = 2000;
constexpr int32_t kMaxOldChromaKelvin = 6200;

const char* const kStringKeys[] = {"TimeStamp", "Version", "UniqueName", "UserName", "Description"};
const char* const kIntKeys[] = {"tf", "tt", "tlt", "CbS", "CbE", "CrS", "CrE", "DivFactor", "th"};
// ReadKeys picks these by position, so the order must stay flash standard, tungsten standard,
// flash repro, tungsten repro.
const char* const kTableKeys[] = {"LUTTableFlashStd", "LUTTableTSStd", "LUTTableFlashRepro", "LUTTableTSRepro"};
const char* const kHTTableKeys[] = {"LUTTableHTStd", "LUTTableHTRepro"};

// The type sits in byte 2 of the key: 0x010004 gives 1.
uint32_t ClosedLoopType(uint32_t key) { return (key >> 16) & 0xFF; }

// Reads the array under the key when it holds exactly `count` finite numbers.
bool ReadExactArray(CKeyCoder& coder, const char* key, size_t count, double* out)
{
    // The first call passes no buffer and only asks for the stored length, so a wrong length is
    // found before anything is written to out.
    size_t stored = 0;
    coder.GetDoubleArray(key, nullptr, &stored);
    if (stored != count)
        return false;
    // Elements that are not numbers leave their slot alone: NaN marks them.
    std::fill(out, out + count, std::numeric_limits<double>::quiet_NaN());
    size_t filled = count;
    coder.GetDoubleArray(key, out, &filled);
    return filled == count && std::all_of(out, out + count, [](double v) { return std::isfinite(v); });
}

bool HasArray(CKeyCoder& coder, const char* key) { return coder.HasKey(key); }

// An absent key, or an array that does not hold three finite numbers, leaves v as it was.
void ReadVector(CKeyCoder& coder, const char* key, CVector3& v)
{
    double values[3];
    if (HasArray(coder, key) && ReadExactArray(coder, key, 3, values))
        v = CVector3(UnmapStoredValue(values[0]), UnmapStoredValue(values[1]), UnmapStoredValue(values[2]));
}

// As with ReadVector, the matrix keeps its value unless all nine numbers can be read. They pass
// through UnmapStoredValue before they are set.
void ReadMatrix(CKeyCoder& coder, const char* key, CMatrix3x3& m)
{
    double values[9];
    if (!HasArray(coder, key) || !ReadExactArray(coder, key, 9, values))
        return;
    for (double& v : values)
        v = UnmapStoredValue(v);
    m.Set(values);
}

// The reasons a file is refused before anything of it is taken; empty when it is sound.
std::string CheckFile(CKeyCoder& coder)
{
    // Only keys that are present are tested; a missing one is no reason to refuse the file.
    for (const char* key : kStringKeys)
        if (coder.HasKey(key) && coder.GetValueType(key) != 3)
            return std::string("\"") + key + "\" is not a string";
    for (const char* key : kIntKeys)
        if (coder.HasKey(key) && coder.GetValueType(key) != 0)
            return std::string("\"") + key + "\" is not an integer";
    const bool highTemperature = coder.GetString("Version") == "3.0";
    // Held in 64 bits so that the differences below cannot overflow even for extreme 32-bit
    // bounds.
    const int64_t cbS = coder.GetInt("CbS"), cbE = coder.GetInt("CbE");
    const int64_t crS = coder.GetInt("CrS"), crE = coder.GetInt("CrE");
    // Must come before the sizes are worked out: it keeps the node counts positive and bounds the
    // scratch memory.
    if (cbS > cbE || crS > crE || cbE - cbS + 1 > CXMLLut::kMaxGridNodes || crE - crS + 1 > CXMLLut::kMaxGridNodes)
        return "grid Cb " + std::to_string(cbS) + ".." + std::to_string(cbE) + " Cr " + std::to_string(crS) + ".." +
               std::to_string(crE) + " out of range";
    // Two values per node: the default grid, Cb -20..84 and Cr -32..56, has 105 x 89 nodes and so
    // 18690 values.
    const size_t tableValues = size_t(2 * (cbE - cbS + 1) * (crE - crS + 1));
    // At least 9 long, since the matrices are read into it too and a tiny grid would need less.
    std::vector<double> scratch(std::max<size_t>(tableValues, 9));
    const bool lowTungsten = coder.HasKey("tlt") && coder.HasKey("mlt");
    struct sArray {
        const char* key;
        size_t count;
        bool read;
    };
    // The last field says whether ReadKeys will take the array under the same conditions, so an
    // array that goes unused cannot get the file refused. A new array in ReadKeys needs a row
    // here, or its faults go unnoticed.
    const sArray arrays[] = {{"vf", 3, true},
                             {"vt", 3, true},
                             {"mf", 9, true},
                             {"mfd", 9, true},
                             {"mt", 9, true},
                             {"mlt", 9, lowTungsten},
                             {"mh", 9, highTemperature},
                             {kTableKeys[0], tableValues, true},
                             {kTableKeys[1], tableValues, true},
                             {kTableKeys[2], tableValues, true},
                             {kTableKeys[3], tableValues, true},
                             {kHTTableKeys[0], tableValues, highTemperature},
                             {kHTTableKeys[1], tableValues, highTemperature}};
    for (const sArray& a : arrays) {
        if (!a.read || !coder.HasKey(a.key))
            continue;
        if (!ReadExactArray(coder, a.key, a.count, scratch.data()))
            return std::string("\"") + a.key + "\" is not an array of " + std::to_string(a.count) + " finite numbers";
    }
    return {};
}

// An absent key keeps the identity values that AllocateTables put there. The table must already
// have its final size, because that size is the count asked for.
void ReadTable(CKeyCoder& coder, const char* key, std::vector<double>& table)
{
    // Checked beforehand: present tables have exactly the grid's size.
    if (coder.HasKey(key))
        ReadExactArray(coder, key, table.size(), table.data());
}

// The point at t on the line through (t1, a) and (t2, b); a when t1 = t2.
double Line(double t, int32_t t1, double a, int32_t t2, double b)
{
    // Equal temperatures would otherwise divide by zero.
    if (t1 == t2)
        return a;
    // t is not limited to the span, so the line also extrapolates: with points at 2850 and 5500, t
    // = 8000 gives a weight of about 1.94.
    return a + (b - a) * (t - t1) / double(t2 - t1);
}

void LineMatrix(double out[9], double t, int32_t t1, const CMatrix3x3& a, int32_t t2, const CMatrix3x3& b)
{
    for (int i = 0; i < 9; ++i)
        out[i] = Line(t, t1, a.GetElement(i), t2, b.GetElement(i));
}

void LineTable(double* out, size_t count, double t, int32_t t1, const std::vector<double>& a, int32_t t2,
               const std::vector<double>& b)
{
    // Tables of unequal size cannot be mixed node by node, so the first is copied alone, no
    // further than it reaches.
    if (t1 == t2 || b.size() != a.size()) {
        std::copy(a.begin(), a.begin() + std::ptrdiff_t(std::min(count, a.size())), out);
        return;
    }
    const double w = (t - t1) / double(t2 - t1);
    // Here count must not exceed the tables' size. GetChromaTable passes the size of the flash
    // table, which AllocateTables gives to the tungsten tables too.
    for (size_t i = 0; i < count; ++i)
        out[i] = a[i] + (b[i] - a[i]) * w;
}

// Names per sensor key, from the resource list: lines "<key> <file name>", '#' comments.
std::string NameFromList(uint32_t rowKey)
{
    CFileSpec list = GetColormapFileSpec(kNameList);
    std::ifstream in(list.GetFullPath());
    std::string line;
    // The first line with the key decides. Keys are read as decimal numbers and a name ends at the
    // first blank, so file names cannot contain spaces. A list that cannot be opened gives an
    // empty name.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        uint32_t key = 0;
        std::string name;
        if (!(fields >> key) || key != rowKey)
            continue;
        fields >> name;
        return name;
    }
    return {};
}

}  // namespace

CFileSpec GetColormapFileSpec(const std::string& name)
{
    CFileSpec spec = GetResourcesFolderSpec();
    spec.AppendName("Colormaps");
    spec.AppendName(name.c_str());
    if (spec.GetAccess() != CFileSpec::kReadOnlyNoMap)
        spec.SetAccess(CFileSpec::kReadOnly);
    return spec;
}

std::string GetLutFileName(uint32_t key)
{
    if (ClosedLoopType(key) == 1)
        return kClosedLoopFile;
    // Drops the top byte but keeps byte 2. The rows are all below 0x10000, so a key with anything
    // in byte 2 matches none of them.
    const uint32_t low = key & 0xFFFFFF;
    // A key without a row of its own falls back to the first row, sensor key 4.
    uint32_t row = kLutRows[0];
    for (uint32_t k : kLutRows)
        if (k == low) {
            row = k;
            break;
        }
    std::string name = NameFromList(row);
    if (name.empty())
        DebugLog("GetLutFileName() the LUT list names no file for sensor key %u (LUT key 0x%x)", row, key);
    return name;
}

bool IsInterpolatedLutKey(uint32_t key)
{
    if (ClosedLoopType(key) == 1)
        return true;
    // Only the listed keys use the flash table as it stands; a key unknown to kLutRows counts as
    // interpolated, although its file name falls back to the one for key 4.
    switch (key & 0xFFFFFF) {
    case 0: case 4: case 7: case 8: case 9: case 1028: case 1032: case 1033: return false;
    default: return true;
    }
}

CXMLLut::CXMLLut()
{
    SetDefaults();
}

CXMLLut::CXMLLut(int32_t key)
{
    // Must come first: LoadForKey can return without reading anything, and the object then has to
    // be complete already.
    SetDefaults();
    LoadForKey(key);
}

CXMLLut::~CXMLLut() = default;

void CXMLLut::LoadForKey(int32_t key)
{
    const uint32_t k = uint32_t(key);
    // Closed-loop type 2 is a closed-loop LUT no file provides: the defaults serve.
    if (ClosedLoopType(k) == 2)
        return;
    const std::string name = GetLutFileName(k);
    // Set before the file is opened, and SetDefaults does not touch it, so it follows the key even
    // when the defaults end up in use.
    interpolate_ = IsInterpolatedLutKey(k);
    if (gStreamFactory == nullptr) {
        DebugLog("CXMLLut::CXMLLut() no stream factory; LUT key 0x%x keeps the defaults", k);
        return;
    }
    CFileSpec spec = GetColormapFileSpec(name);
    std::unique_ptr<CKeyCoder> coder;
    // An empty name would make the spec point at the folder, so nothing is opened and the defaults
    // are taken below.
    if (!name.empty()) {
        std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
        const uint64_t size = stream ? stream->GetSize() : 0;
        // Tested on the 64-bit size, before it is narrowed to 32 bits for the key coder.
        if (size > kMaxFileBytes)
            DebugLog("Error! CXMLLut::CXMLLut() %s has %llu bytes", spec.GetFullPath().c_str(),
                     static_cast<unsigned long long>(size));
        else if (size > 0) {
            stream->SetPosition(0);
            coder = gStreamFactory->NewKeyCoder(stream.get(), uint32_t(size));
        }
    }
    if (coder == nullptr) {
        std::fprintf(stderr, "Couldn't find %s\n", spec.GetFullPath().c_str());
        DebugLog("CXMLLut::CXMLLut() couldn't read %s for LUT key 0x%x; the defaults are used",
                 spec.GetFullPath().c_str(), k);
        ReadKeys(nullptr);
        return;
    }
    // The spec is recorded only after a successful read; a refused file leaves it empty, as
    // SetDefaults set it.
    if (ReadKeys(coder.get()) == 0)
        file_ = spec;
}

void CXMLLut::SetDefaults()
{
    timeStamp_ = "2012";
    version_ = "1.0";
    uniqueName_.clear();
    userName_.clear();
    description_.clear();
    file_ = CFileSpec();
    tf_ = 5500;
    tt_ = 2850;
    tlt_ = 2100;
    th_ = 9200;
    cbS_ = -20;
    cbE_ = 84;
    crS_ = -32;
    crE_ = 56;
    divFactor_ = 32;
    // Comes last because it sizes and fills the tables from the grid bounds set above.
    AllocateTables();
}

void CXMLLut::AllocateTables()
{
    // The old contents are replaced by identity tables, so a table the file does not have leaves
    // colours unchanged.
    for (std::vector<double>* t : {&flashStd_, &tsStd_, &flashRepro_, &tsRepro_})
        FillIdentityTable(*t, cbS_, NCb(), crS_, NCr());
    for (std::vector<double>* t : {&htStd_, &htRepro_}) {
        if (IsHighTemperatureFile())
            FillIdentityTable(*t, cbS_, NCb(), crS_, NCr());
        else
            t->clear();
    }
}

bool CXMLLut::Assign(const CXMLLut& other)
{
    // One size from each group is enough, as the tables within a group share the grid. Only the
    // number of values is compared: grids of 105 x 89 and 89 x 105 nodes count as equal.
    if (other.flashStd_.size() != flashStd_.size() || other.htStd_.size() != htStd_.size()) {
        DebugLog("Error! CXMLLut::Assign() table sizes %zu/%zu differ from %zu/%zu", other.flashStd_.size(),
                 other.htStd_.size(), flashStd_.size(), htStd_.size());
        return false;
    }
    *this = other;
    return true;
}

int16_t CXMLLut::ReadKeys(CKeyCoder& coder)
{
    return ReadKeys(&coder);
}

int16_t CXMLLut::ReadKeys(CKeyCoder* coder)
{
    // No coder is not a failure: the result is 0, as after a good read, and only a refused file
    // gives -1.
    if (coder == nullptr) {
        SetDefaults();
        return 0;
    }
    // The whole file is checked before the first member is assigned, so a refusal cannot leave a
    // mix of old and new values.
    const std::string fault = CheckFile(*coder);
    if (!fault.empty()) {
        DebugLog("Error! CXMLLut::ReadKeys() LUT file refused, the defaults are used: %s", fault.c_str());
        SetDefaults();
        return -1;
    }
    timeStamp_ = coder->GetString("TimeStamp");
    version_ = coder->GetString("Version");
    uniqueName_ = coder->GetString("UniqueName");
    userName_ = coder->GetString("UserName");
    description_ = coder->GetString("Description");
    tf_ = coder->GetInt("tf");
    tt_ = coder->GetInt("tt");
    ReadVector(*coder, "vf", vf_);
    ReadVector(*coder, "vt", vt_);
    ReadMatrix(*coder, "mf", mf_);
    ReadMatrix(*coder, "mfd", mfd_);
    ReadMatrix(*coder, "mt", mt_);
    if (coder->HasKey("tlt") && coder->HasKey("mlt")) {
        tlt_ = coder->GetInt("tlt");
        ReadMatrix(*coder, "mlt", mlt_);
    } else {
        // Without both low-tungsten keys the low point collapses onto the tungsten point.
        // GetMatrixForTemperature takes these equal temperatures as the sign that there is no
        // separate low segment.
        tlt_ = tt_;
        mlt_ = mt_;
    }
    cbS_ = coder->GetInt("CbS");
    cbE_ = coder->GetInt("CbE");
    crS_ = coder->GetInt("CrS");
    crE_ = coder->GetInt("CrE");
    divFactor_ = coder->GetInt("DivFactor");
    // Has to stand between reading the bounds and reading the tables: ReadTable takes its count
    // from the size set here.
    AllocateTables();
    ReadTable(*coder, kTableKeys[0], flashStd_);
    ReadTable(*coder, kTableKeys[1], tsStd_);
    ReadTable(*coder, kTableKeys[2], flashRepro_);
    ReadTable(*coder, kTableKeys[3], tsRepro_);
    if (IsHighTemperatureFile()) {
        th_ = coder->GetInt("th");
        ReadMatrix(*coder, "mh", mh_);
        ReadTable(*coder, kHTTableKeys[0], htStd_);
        ReadTable(*coder, kHTTableKeys[1], htRepro_);
    }
    return 0;
}

void CXMLLut::GetMatrixForTemperature(double out[9], int32_t kelvin) const
{
    if (out == nullptr)
        return;
    double t = std::min(kelvin, IsHighTemperatureFile() ? kMaxKelvin : kMaxOldKelvin);
    // No low-tungsten point: one line through tungsten and flash serves the whole range and is
    // extended beyond both ends.
    if (tt_ == tlt_) {
        // The lower limit follows the interpolation flag unless a debug key forces it;
        // "cpnolowlimit" is tested last and so wins for interpolated keys.
        bool limit = interpolate_;
        if (IsDebugKeySet("cplowlimit"))
            limit = true;
        if (interpolate_ && IsDebugKeySet("cpnolowlimit"))
            limit = false;
        if (limit) {
            int low = kMinKelvin;
            if (gDebugManager != nullptr)
                gDebugManager->LookupInt("cplowlimit", low);
            t = std::max(t, double(low));
        }
        LineMatrix(out, t, tt_, mt_, tf_, mf_);
        return;
    }
    // With a low-tungsten point the floor of 2000 always applies. At the default temperatures,
    // 2475 lies midway between 2100 and 2850 and mixes both matrices equally, while 2000
    // extrapolates a little below 2100.
    t = std::max(t, double(kMinKelvin));
    if (t < tt_)
        LineMatrix(out, t, tlt_, mlt_, tt_, mt_);
    else if (IsHighTemperatureFile() && t >= tf_)
        LineMatrix(out, t, tf_, mf_, th_, mh_);
    else
        LineMatrix(out, t, tt_, mt_, tf_, mf_);
}

void CXMLLut::GetChromaTable(double* out, int32_t kelvin, bool repro) const
{
    if (out == nullptr)
        return;
    // Flash and tungsten tables of the wanted kind. The caller's buffer must hold as many doubles
    // as the flash table, two per node.
    const std::vector<double>& f = repro ? flashRepro_ : flashStd_;
    const std::vector<double>& u = repro ? tsRepro_ : tsStd_;
    const size_t count = f.size();
    bool interpolate = interpolate_;
    if (IsDebugKeySet("CPInterpolateLUT"))
        interpolate = true;
    if (interpolate_ && IsDebugKeySet("CPNoInterpolateLUT"))
        interpolate = false;
    // A high-temperature file is interpolated whatever the flag and the debug keys say, with the
    // flash point joining its two segments.
    if (IsHighTemperatureFile()) {
        const std::vector<double>& h = repro ? htRepro_ : htStd_;
        const double t = std::clamp(kelvin, kMinKelvin, kMaxKelvin);
        if (t < tf_)
            LineTable(out, count, t, tt_, u, tf_, f);
        else
            LineTable(out, count, t, tf_, f, th_, h);
        return;
    }
    // The limit of 6200 restrains the extrapolation past flash: with points at 2850 and 5500, a
    // request for 9000 is treated as 6200 and gets a weight of about 1.26.
    if (interpolate && kelvin != tf_) {
        const double t = std::clamp(kelvin, kMinKelvin, kMaxOldChromaKelvin);
        LineTable(out, count, t, tt_, u, tf_, f);
        return;
    }
    // Without interpolation the flash table is returned for every temperature.
    std::copy(f.begin(), f.end(), out);
}

bool CXMLLut::GetExtendedChromaTable(std::vector<double>& table, int32_t cbLo, int32_t crLo, int32_t cbHi,
                                     int32_t crHi, int32_t kelvin, bool repro) const
{
    // The range may extend the grid but not cut into it. The widths are computed in 64 bits and
    // bounded before any memory is taken; on refusal the caller's table is left alone.
    if (cbLo > cbS_ || crLo > crS_ || cbHi < cbE_ || crHi < crE_ ||
        int64_t(cbHi) - cbLo + 1 > 16 * kMaxGridNodes || int64_t(crHi) - crLo + 1 > 16 * kMaxGridNodes) {
        DebugLog("Error! CXMLLut::GetExtendedChromaTable() range Cb %d..%d Cr %d..%d does not hold the grid Cb "
                 "%d..%d Cr %d..%d",
                 cbLo, cbHi, crLo, crHi, cbS_, cbE_, crS_, crE_);
        return false;
    }
    std::vector<double> grid(size_t(2) * size_t(GetTableSize()));
    GetChromaTable(grid.data(), kelvin, repro);
    // The offsets are the number of nodes added before the grid: with the default Cb -20..84, a
    // range of -30..90 puts 10 nodes in front and makes 121 in all.
    table = ExtendTableLinearly(grid.data(), NCb(), NCr(), cbS_ - cbLo, crS_ - crLo, cbHi - cbLo + 1, crHi - crLo + 1);
    return true;
}
