#pragma once
// The code paths of the line corrections that this processor runs: the scalar
// code and each vector instruction set up to the widest, so that tests can run
// every one on the same data.

#include "core/foundation/PlatformUtilities.h"
#include "processing/rawcorrection/LineCorrectionSimd.h"

#include <string>
#include <vector>

struct sLinePath {
    std::string name;
    bool simd = false;
    linecorrection::eVectorSet set = linecorrection::eVectorSet::kNone;
};

/// The scalar path first, then SSE2, SSE4.1 and AVX2 as far as the processor
/// goes.
inline std::vector<sLinePath> LinePaths()
{
    using linecorrection::eVectorSet;
    linecorrection::LimitVectorSet(eVectorSet::kAvx2);
    const eVectorSet widest = linecorrection::VectorSet();
    std::vector<sLinePath> paths{{"scalar", false, eVectorSet::kNone}};
    const sLinePath vector[] = {
        {"SSE2", true, eVectorSet::kSse2}, {"SSE4.1", true, eVectorSet::kSse41}, {"AVX2", true, eVectorSet::kAvx2}};
    for (const sLinePath& p : vector)
        if (p.set <= widest)
            paths.push_back(p);
    return paths;
}

/// Runs the code under one path while it lives, and gives back the widest path
/// and the program-wide vector switch as they were.
class CLinePathScope {
public:
    explicit CLinePathScope(const sLinePath& path) : fWasEnabled(GetSimdEnabled())
    {
        SetSimdEnabled(path.simd);
        linecorrection::LimitVectorSet(path.set);
    }
    ~CLinePathScope()
    {
        SetSimdEnabled(fWasEnabled);
        linecorrection::LimitVectorSet(linecorrection::eVectorSet::kAvx2);
    }
    CLinePathScope(const CLinePathScope&) = delete;
    CLinePathScope& operator=(const CLinePathScope&) = delete;

private:
    bool fWasEnabled;
};
