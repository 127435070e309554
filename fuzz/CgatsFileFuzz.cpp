// Chart reference files come from users: parse whatever the bytes are, then walk the grid,
// turn it, and take every sample's colour. What a successful parse kept obeys the reader's
// limits; nothing reads past the text or walks without bound.
#include "processing/color/CgatsFile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CCgatsFile file(std::string_view(reinterpret_cast<const char*>(data), size));
    const bool parsed = file.Parse();
    if (file.GetSampleCount() > CCgatsFile::kMaxSets)
        std::abort();
    for (const sCgatsSample& s : file.GetSamples())
        if (s.spectral.size() > size_t(CCgatsFile::kMaxFields) || s.spectral.size() != s.wavelengths.size())
            std::abort();
    file.HasUsableData();
    if (!parsed)
        return 0;
    for (int32_t orientation : {0, 90, 180, 270, 360, 450}) {
        file.SetOrientation(orientation);
        int32_t columns = 0, rows = 0;
        if (!file.GetGridSize(columns, rows))
            continue;
        if (columns < 2 || rows < 2 || columns > CCgatsFile::kMaxGridSide || rows > CCgatsFile::kMaxGridSide)
            std::abort();
        // The walk visits every position once, the gray row's two extra ones at most.
        CCgatsGridIterator walk(file);
        int64_t steps = 0;
        int32_t c = 0, r = 0;
        while (walk.Next(c, r))
            if (++steps > int64_t(columns + 2) * rows)
                std::abort();
        for (const sCgatsSample& s : file.GetSamples()) {
            CVector3 rgb;
            file.GetSampleColor(s, rgb);
            file.GetSamplePosition(s, c, r);
        }
        // A lookup is a scan of the samples: a handful of positions is enough.
        file.FindSample(0, 0);
        file.FindSample(columns - 1, rows - 1);
    }
    return 0;
}
