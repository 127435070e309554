#pragma once
// Chart reference files written for the CGATS reader's tests and fuzz seeds: a header with
// its format block, an IT8.7 chart and the 24-patch chart numbered 1 to 24.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lgtest {

inline std::string Header(const std::string& fields, int32_t sets)
{
    std::string text = "CGATS.17\nORIGINATOR \"test\"\nDESCRIPTOR \"Test chart\"\n";
    int32_t fieldCount = 1;
    for (char c : fields)
        fieldCount += c == ' ';
    text += "NUMBER_OF_FIELDS " + std::to_string(fieldCount) + "\nBEGIN_DATA_FORMAT\n" + fields +
            "\nEND_DATA_FORMAT\n";
    if (sets >= 0)
        text += "NUMBER_OF_SETS " + std::to_string(sets) + "\n";
    return text + "BEGIN_DATA\n";
}

inline std::string Lab(double l, double a, double b)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.4f %.4f %.4f", l, a, b);
    return text;
}

// The IT8.7 layout: rows A to L of 22 colour patches, then the gray scale GS0 to GS23.
inline std::string WriteIT8()
{
    std::string body;
    int32_t n = 0;
    for (char row = 'A'; row <= 'L'; ++row)
        for (int32_t c = 1; c <= 22; ++c, ++n)
            body += std::string(1, row) + std::to_string(c) + " " +
                    Lab(40 + (n % 50), 20 + 30 * std::sin(n * 0.7), 20 + 30 * std::cos(n * 1.3)) + "\n";
    for (int32_t g = 0; g <= 23; ++g)
        body += "GS" + std::to_string(g) + " " + Lab(97 - 4 * g, 0.1 * (g % 3), -0.2) + "\n";
    return Header("SAMPLE_ID LAB_L LAB_A LAB_B", 12 * 22 + 24) + body + "END_DATA\n";
}

// The 24-patch chart in its reference colours, at (column, row) with rows from the top.
struct sPatch {
    int32_t column, row;
    double l, a, b;
};
inline const sPatch kChecker[24] = {
    {0, 0, 38.02, 12.21, 14.37},   {1, 0, 66.37, 13.07, 16.99},   {2, 0, 51.04, 0.36, -22.19},
    {3, 0, 43.21, -16.87, 21.96},  {4, 0, 56.39, 12.61, -25.49},  {5, 0, 71.62, -30.59, 1.14},
    {0, 1, 61.74, 27.61, 58.22},   {1, 1, 41.22, 17.61, -43.16},  {2, 1, 51.61, 42.91, 14.73},
    {3, 1, 30.88, 26.07, -23.5},   {4, 1, 72.43, -28.41, 59.48},  {5, 1, 71.62, 12.37, 67.05},
    {0, 2, 29.66, 27.41, -51.15},  {1, 2, 55.48, -41.1, 33.63},   {2, 2, 41.22, 50.94, 25.94},
    {3, 2, 81.35, -3.92, 79.11},   {4, 2, 51.61, 48.96, -15.81},  {5, 2, 51.61, -21.65, -26.65},
    {0, 3, 96.0, -0.0002, 0.0002}, {1, 3, 81.35, -0.0002, 0.0001}, {2, 3, 66.67, -0.0002, 0.0001},
    {3, 3, 51.61, -0.0001, 0.0001}, {4, 3, 35.98, -0.0001, 0.0001}, {5, 3, 20.44, -0.0001, 0.0001},
};

inline std::string WriteNumbered()
{
    std::string body;
    for (int32_t i = 0; i < 24; ++i)
        body += std::to_string(i + 1) + " " + Lab(kChecker[i].l, kChecker[i].a, kChecker[i].b) + "\n";
    return Header("SAMPLE_ID LAB_L LAB_A LAB_B", 24) + body + "END_DATA\n";
}

/// A plain table: the header line names the fields, no format block.
inline std::string WritePlainTable()
{
    std::string text = "SAMPLE_ID XYZ_X XYZ_Y XYZ_Z\nBEGIN_DATA\n";
    for (int32_t i = 0; i < 6; ++i)
        text += "A" + std::to_string(i + 1) + " 12.5 " + std::to_string(10 + i) + ".25 9\n" + "B" +
                std::to_string(i + 1) + " 96.4 50 20.5\n";
    return text + "END_DATA\n";
}

}  // namespace lgtest
