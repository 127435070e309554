#pragma once
// Small helpers of the tether tests: frames from the frame writer and byte concatenation.
#include "app/RoduduFrame.h"

#include <initializer_list>
#include <vector>

namespace RoduduTest {

using Bytes = std::vector<uint8_t>;

inline Bytes Frame(int32_t id, const char* name, const AgLuaTE* data = nullptr)
{
    return BuildRoduduFrame(AgLuaTEString(name), id, data);
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace RoduduTest
