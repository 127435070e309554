#pragma once
#include <cstdint>
using ResultCode = int32_t;
