#include "processing/color/CalibrationTable.h"

#include "processing/tone/CurveFromPoints.h"

void ExpandTable(std::vector<uint16_t>& table)
{
    constexpr size_t kFull = 65536;
    const size_t n = table.size();
    if (n < 2 || n > kFull - 1 || kFull % n != 0)
        return;
    const size_t step = kFull / n;
    tCurvePoints points;
    points.reserve(n + 1);
    for (size_t i = 0; i < n; ++i)
        points.emplace_back(double(i * step) / 65536.0, table[i] / 65536.0);
    points.emplace_back(1.0, 1.0);
    CCurveFromPoints().MakeLinearCurve(points, table);
}
