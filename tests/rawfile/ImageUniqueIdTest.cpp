// The one parser of the Exif ImageUniqueID text.

#include "core/rawfile/ImageUniqueId.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs ParseImageUniqueID over a table of texts. A text passes with 32 hexadecimal digits in
// either case; the last 16 become the id, while the first 16 are checked but add nothing to it.
// What follows a NUL after the 32 digits is ignored.
TEST(ImageUniqueId, ThirtyTwoHexDigitsOrInvalid)
{
    using namespace std::string_literals;
    struct {
        std::string text;
        bool ok;
        uint64_t id;
    } cases[] = {
        {"00000000000000000000000100000002", true, 0x0000000100000002ull},
        {"0000000000000000FEDCBA9876543210", true, 0xFEDCBA9876543210ull},
        {"00112233aabbccdd00112233aabbccdd", true, 0x00112233AABBCCDDull},
        {"FFFFFFFFFFFFFFFF0123456789abCDef", true, 0x0123456789ABCDEFull},
        {"00000000000000000000000000000001\0tail"s, true, 1},
        {"0000000000000000000000010000000", false, 0},     // 31 characters
        {"000000000000000000000001000000020", false, 0},   // 33 characters
        {"0000000000000000-000000100000002", false, 0},
        {"0000000000000000 000000100000002", false, 0},
        {"000000000000000g0000000100000002", false, 0},
        {"0000000000000000\0"s "000000100000002", false, 0},
        {"ab-12", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // No row expects 77, so a parser that cleared or half filled the id before failing would
        // show up here.
        uint64_t id = 77;
        EXPECT_EQ(ParseImageUniqueID(c.text, id), c.ok) << c.text;
        EXPECT_EQ(id, c.ok ? c.id : 77u) << c.text << ": a failed parse leaves the id untouched";
    }
}

}  // namespace
