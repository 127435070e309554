#include "camera/catalogues/SensorCatalogue.h"

#include "camera/catalogues/BodyCatalogue.h"

#include <cmath>

namespace {

// Active width and height of sensor types 4 to 19 (indexed by type - 4).
constexpr int32_t kSensorTypeSizes[2][16] = {
    {4080, 0, 4080, 3876, 6496, 7216, 0, 8176, 8956, 7304, 8956, 8272, 10320, 11600, 4000, 5472},
    {4080, 0, 5440, 2584, 4872, 5412, 0, 6132, 6708, 5478, 6708, 6200, 7752, 8700, 3000, 3648},
};

// The per-type columns of the layout, one slice after the other. The slices cover
// different type ranges; the offsets below say where each starts and which type its
// first entry belongs to. -1 means the type lacks that line or offset, 0 that it lacks
// that size.
constexpr int32_t kSensorLayoutTable[] = {
    // frame width, types 0 to 19
    3120, 3120, 3120, 4090, 4096, 3120, 4096, 3884, 6542, 7262,
    3120, 8282, 9044, 7410, 9044, 8374, 10400, 12000, 4000, 5472,
    // frame height, types 0 to 19
    2060, 2060, 2060, 4090, 4096, 2060, 5456, 2592, 4916, 5456,
    2060, 6240, 6732, 5586, 6732, 6304, 7776, 8820, 3000, 3648,
    // transfer width, types 4 to 19
    4192, 0, 4192, 4012, 6960, 7680, 0, 8704, 9216, 7936, 9216, 8448, 10752, 12000, 4000, 5472,
    // transfer height, types 4 to 19
    4160, 0, 5520, 2684, 4964, 5504, 0, 6272, 7170, 5820, 7170, 6304, 8214, 8816, 3000, 3648,
    // read-out width, types 4 to 16
    4144, -1, 4144, -1, 6626, 7346, -1, 8282, 9044, 7410, 9044, -1, 10400,
    // active left, types 4 to 16
    44, -1, 44, -1, 66, 66, -1, 54, 44, 54, 44, -1, 40,
    // active top, types 4 to 16
    30, -1, 30, -1, 38, 38, -1, 46, 44, 46, 44, -1, 50,
    // left margin, types 0 to 19
    8, 8, 8, 8, 8, 8, 8, 4, 24, 24, 8, 54, 44, 54, 44, 52, 40, 68, 8, 8,
    // right margin, types 0 to 19
    8, 8, 8, 8, 8, 8, 8, 4, 22, 22, 8, 52, 44, 52, 44, 50, 40, 332, 8, 8,
    // top margin, types 0 to 19
    8, 8, 8, 8, 8, 8, 8, 4, 20, 20, 8, 16, 12, 16, 12, 100, 12, 116, 8, 8,
    // bottom margin, types 0 to 19
    8, 8, 8, 8, 8, 8, 8, 4, 24, 24, 8, 92, 12, 92, 12, 4, 12, 4, 8, 8,
    // split column, types 8 to 16
    3271, 3631, -1, 4141, 4522, 3705, 4522, -1, 5200,
    // first split row, types 8 to 16
    4, 4, -1, 4, 0, 4, 0, -1, 0,
    // last split row, types 8 to 16
    4907, 5447, -1, 6159, 6715, 5505, 6715, -1, 7759,
    // split row, types 12 to 16
    3398, -1, 3398, -1, 3888,
};

struct sSlice {
    int32_t offset;     // first entry in kSensorLayoutTable
    int32_t firstType;  // sensor type of that entry
    int32_t count;
    int32_t outside;    // answer for a type the slice does not cover
};

constexpr sSlice kFrameWidth{0, 0, 20, 0};
constexpr sSlice kFrameHeight{20, 0, 20, 0};
constexpr sSlice kTransferWidth{40, 4, 16, 0};
constexpr sSlice kTransferHeight{56, 4, 16, 0};
constexpr sSlice kReadoutWidth{72, 4, 13, -1};
constexpr sSlice kActiveLeft{85, 4, 13, -1};
constexpr sSlice kActiveTop{98, 4, 13, -1};
constexpr sSlice kMarginLeft{111, 0, 20, 0};
constexpr sSlice kMarginRight{131, 0, 20, 0};
constexpr sSlice kMarginTop{151, 0, 20, 0};
constexpr sSlice kMarginBottom{171, 0, 20, 0};
constexpr sSlice kSplitColumn{191, 8, 9, -1};
constexpr sSlice kSplitFirstRow{200, 8, 9, -1};
constexpr sSlice kSplitLastRow{209, 8, 9, -1};
constexpr sSlice kSplitRow{218, 12, 5, -1};

static_assert(sizeof kSensorLayoutTable / sizeof kSensorLayoutTable[0] == 223);

constexpr int32_t Column(const sSlice& slice, int32_t type)
{
    if (type < slice.firstType || type >= slice.firstType + slice.count)
        return slice.outside;
    return kSensorLayoutTable[slice.offset + type - slice.firstType];
}

static_assert(Column(kTransferWidth, 19) == 5472 && Column(kActiveTop, 16) == 50);
static_assert(Column(kMarginBottom, 19) == 8 && Column(kSplitFirstRow, 16) == 0);

bool InCatalogue(int32_t type) { return type >= 0 && type < kSensorTypeCount; }

// Native and binned pixel pitch in millimetres, types 0 to 19.
constexpr double kPitchMm[kSensorTypeCount][2] = {
    {0.012, 0.012},   {0.012, 0.012},   {0.012, 0.012},   {0.012, 0.012},   {0.009, 0.009},
    {0.012, 0.012},   {0.009, 0.009},   {0.0068, 0.0068}, {0.0068, 0.0068}, {0.0068, 0.0068},
    {0.012, 0.012},   {0.006, 0.006},   {0.006, 0.006},   {0.006, 0.006},   {0.006, 0.006},
    {0.0053, 0.0159}, {0.0052, 0.0052}, {0.0046, 0.0138}, {0.00155, 0.00155}, {0.0024, 0.0024},
};

// Top, left and right edges of the image area (first of each pair) and of the full area
// (second), types 0 to 19. The bottom edges follow from the frame height (see below).
struct sAreaEdges {
    int32_t top[2];
    int32_t left[2];
    int32_t right[2];
};

constexpr sAreaEdges kAreaEdges[kSensorTypeCount] = {
    {{0, 0}, {0, 0}, {0, 0}},          {{0, 0}, {0, 0}, {0, 0}},
    {{0, 0}, {0, 0}, {0, 0}},          {{0, 0}, {0, 0}, {0, 0}},
    {{30, 22}, {44, 36}, {4124, 4124}}, {{0, 0}, {0, 0}, {0, 0}},
    {{30, 22}, {44, 36}, {4124, 4124}}, {{48, 44}, {64, 60}, {3940, 3940}},
    {{38, 18}, {65, 41}, {6561, 6559}}, {{38, 18}, {66, 42}, {7282, 7280}},
    {{0, 0}, {0, 0}, {0, 0}},          {{46, 30}, {53, -1}, {8229, 8227}},
    {{44, 32}, {44, 0}, {9000, 9000}},  {{46, 30}, {53, -1}, {7357, 7355}},
    {{44, 32}, {44, 0}, {9000, 9000}},  {{0, 0}, {0, 0}, {8272, 8322}},
    {{50, 38}, {40, 0}, {10360, 10360}}, {{0, 0}, {0, 0}, {11600, 11666}},
    {{0, 0}, {0, 0}, {0, 0}},          {{0, 0}, {0, 0}, {0, 0}},
};

// Rows below the image area that the full area keeps: dark rows under the active area.
int32_t ImageBottomTrim(int32_t type)
{
    switch (type) {
    case 4: case 6: return 8;
    case 7: case 15: case 17: return 4;
    case 8: case 9: return 24;
    case 11: case 13: return 92;
    case 12: case 14: case 16: return 12;
    default: return 0;
    }
}

}  // namespace

int32_t GetSensorWidth(int32_t type)
{
    return type >= 4 && type <= 19 ? kSensorTypeSizes[0][type - 4] : 0;
}

int32_t GetSensorHeight(int32_t type)
{
    return type >= 4 && type <= 19 ? kSensorTypeSizes[1][type - 4] : 0;
}

int32_t GetSensorFrameWidth(int32_t type) { return Column(kFrameWidth, type); }
int32_t GetSensorFrameHeight(int32_t type) { return Column(kFrameHeight, type); }
int32_t GetSensorTransferWidth(int32_t type) { return Column(kTransferWidth, type); }
int32_t GetSensorTransferHeight(int32_t type) { return Column(kTransferHeight, type); }
int32_t GetSensorReadoutWidth(int32_t type) { return Column(kReadoutWidth, type); }
int32_t GetSensorActiveLeft(int32_t type) { return Column(kActiveLeft, type); }
int32_t GetSensorActiveTop(int32_t type) { return Column(kActiveTop, type); }

double GetSensorPixelPitchMm(int32_t type, int32_t binned)
{
    if (!InCatalogue(type))
        return 0.0;
    return kPitchMm[type][binned > 0 ? 1 : 0];
}

double GetSensorPixelPitchMeters(int32_t type, int32_t binned)
{
    return GetSensorPixelPitchMm(type, binned) * 0.001;
}

std::pair<double, double> GetSensorDiagonal(int32_t type)
{
    int64_t w = GetSensorWidth(type);
    int64_t h = GetSensorHeight(type);
    double pixels = std::sqrt(static_cast<double>(w * w + h * h));
    return {pixels * GetSensorPixelPitchMm(type, 0), pixels};
}

int32_t GetSensorRotation(int32_t type) { return type == 4 || type == 6 ? 90 : 0; }

double GetSensorBaseIso(int32_t type, int32_t backType)
{
    switch (type) {
    case 7: case 8: case 13: case 15: case 18: case 19: return 100.0;
    case 12: return IsBackType50To52Or54(backType) ? 80.0 : 50.0;
    case 14: return 80.0;
    case 17: return 64.0;
    default: return 50.0;
    }
}

int32_t GetSensorVideoBinning(int32_t type) { return type == 15 || type == 17 ? 3 : 1; }

int32_t GetSensorVideoTopRow(int32_t type)
{
    return type == 15 ? 868 : type == 17 ? 1218 : 0;
}

int32_t GetSensorReadoutFactor(int32_t type) { return type == 11 || type == 13 ? 2 : 1; }

int32_t GetSensorAreaTop(int32_t type, bool full)
{
    return InCatalogue(type) ? kAreaEdges[type].top[full ? 1 : 0] : 0;
}

int32_t GetSensorAreaLeft(int32_t type, bool full)
{
    return InCatalogue(type) ? kAreaEdges[type].left[full ? 1 : 0] : 0;
}

int32_t GetSensorAreaRight(int32_t type, bool full)
{
    return InCatalogue(type) ? kAreaEdges[type].right[full ? 1 : 0] : 0;
}

int32_t GetSensorAreaBottom(int32_t type, bool full)
{
    // The full area reaches the end of the frame; the image area stops above the dark rows.
    return GetSensorAreaTop(type, true) + GetSensorFrameHeight(type) - (full ? 0 : ImageBottomTrim(type));
}

bool GetSensorImageEdges(int32_t type, int32_t& left, int32_t& top, int32_t& right, int32_t& bottom)
{
    left = GetSensorAreaLeft(type, false);
    top = GetSensorAreaTop(type, false);
    right = GetSensorAreaRight(type, false);
    bottom = GetSensorAreaBottom(type, false);
    // The CMOS sensors' image area is wider than their active size: it runs to the frame's
    // right margin, less the columns that the side trim removes.
    if (type == 15 || type == 17) {
        left += 2;
        right = type == 15 ? 8372 : 11732;
    }
    return top >= 0 && left >= 0 && left < right && top < bottom;
}

bool GetCmosSensorSideTrim(int32_t type, int32_t& first, int32_t& second)
{
    if (type != 15 && type != 17)
        return false;
    first = second = type == 15 ? 42 : 58;
    return true;
}

void GetSensorFrameMargins(int32_t type, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom)
{
    if (!InCatalogue(type))
        return;
    if (left != nullptr)
        *left = Column(kMarginLeft, type);
    if (top != nullptr)
        *top = Column(kMarginTop, type);
    if (right != nullptr)
        *right = Column(kMarginRight, type);
    if (bottom != nullptr)
        *bottom = Column(kMarginBottom, type);
}

int32_t GetSensorSplitColumn(int32_t type) { return Column(kSplitColumn, type); }
int32_t GetSensorSplitFirstRow(int32_t type) { return Column(kSplitFirstRow, type); }
int32_t GetSensorSplitLastRow(int32_t type) { return Column(kSplitLastRow, type); }
int32_t GetSensorSplitRow(int32_t type) { return Column(kSplitRow, type); }

bool IsSensorType12Or14Or16(int32_t type) { return type == 12 || type == 14 || type == 16; }
bool IsCmosSensor(int32_t type) { return type == 15 || type == 17 || type == 18 || type == 19; }
bool IsNotCmosSensor(int32_t type) { return !IsCmosSensor(type); }
bool IsSensorType18Or19(int32_t type) { return type == 18 || type == 19; }
bool IsSonySensor(int32_t type) { return type == 15 || type == 17; }

bool IsSensorType4To19Except5_7_10(int32_t type)
{
    return type >= 4 && type <= 19 && type != 5 && type != 7 && type != 10;
}

bool IsSensorType7To8Or12To19(int32_t type)
{
    return type == 7 || type == 8 || (type >= 12 && type <= 19);
}

bool IsSplitSensor(int32_t type)
{
    switch (type) {
    case 8: case 9: case 11: case 12: case 13: case 14: case 16: return true;
    default: return false;
    }
}

bool IsSensorType11Or13(int32_t type) { return type == 11 || type == 13; }

bool IsSensorType11To16Except15(int32_t type) { return type >= 11 && type <= 16 && type != 15; }
