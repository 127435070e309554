#pragma once

// The headers nearly every test translation unit parses: GoogleTest, GoogleMock and the
// standard library. Precompiled once and shared by every test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TestHome.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>
