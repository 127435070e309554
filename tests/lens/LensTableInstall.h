#pragma once
// Installs a small table set of the lens tests for the lookups that follow.

#include "lens/LensTableFixture.h"

#include <gtest/gtest.h>

namespace lenstest {

/// Parses and installs the set for the lookups that follow; fails the test when refused.
inline std::shared_ptr<const sLcacTables> Install(const Value& root)
{
    std::optional<sLcacTables> parsed = ParseLcacTables(Bytes(root));
    EXPECT_TRUE(parsed.has_value());
    auto tables = std::make_shared<const sLcacTables>(parsed ? std::move(*parsed) : sLcacTables{});
    SetLcacTables(tables);
    return tables;
}

}  // namespace lenstest
