/*
 * Checks the bit layout of result codes, the lookup of their names and the rule for a name given
 * twice. Layout and lookup belong together, because a code without a name of its own is answered
 * according to the facility in its upper half. Added names go into a table reached through free
 * functions, so they can be seen beyond the test that adds them.
 */
#include "core/foundation/ResultCode.h"

#include <gtest/gtest.h>

namespace {

struct sNameCase {
    ResultCode code;
    const char* name;
};

TEST(ResultCode, LayoutPutsFacilityAndErrorFlagInPlace)
{
    // ResultCode is signed, so a code with the top bit set is negative and has to be cast before
    // it meets an unsigned literal.
    EXPECT_EQ(static_cast<uint32_t>(kVarCancel), 0x80C80003u);
    EXPECT_EQ(kVarTaskDone, 0x00CA0001);
    EXPECT_EQ(kWarningSourceImageUnderExposed, 0x00E10003);
    EXPECT_EQ(kWarningSourceImageOverExposed, 0x00E10004);
    EXPECT_EQ(static_cast<uint32_t>(kErrorInvalidFileName), 0x80CD0011u);
    EXPECT_EQ(static_cast<uint32_t>(kVarQubrixDetected), 0x80DB000Au);
    EXPECT_EQ(k3frCaptureDoneFileUsed, 0x00DB000E);
    EXPECT_TRUE(IsResultError(kVarERROR));
    EXPECT_FALSE(IsResultError(kVarSomeOK));
    EXPECT_FALSE(IsResultError(kVarOK));
    // 215 is 0xD7, the byte just above the low 16 bits, as in 0x00D70006 below.
    EXPECT_EQ(GetResultFacility(kDXViewTextureTooSmall), 215u);
}

TEST(ResultCode, NamesComeBackLetterForLetter)
{
    // Facilities 0xE1 and 0xD6 give their unnamed codes a general name, while 0xC7, 0xE2 and small
    // plain numbers give an empty one.
    const sNameCase cases[] = {
        {0, "kVarOK"},
        {static_cast<ResultCode>(0x80C80001u), "kVarERROR"},
        {static_cast<ResultCode>(0x80C80003u), "kVarCancel"},
        {static_cast<ResultCode>(0x80C80007u), "kVarBufferToSmall"},
        {static_cast<ResultCode>(0x80CA0007u), "kErrorTaskExcetion"},
        {static_cast<ResultCode>(0x80CB0006u), "kErrorNoNatchingThumbnail"},
        {static_cast<ResultCode>(0x80DB0005u), "kTaskStateErrorOccured"},
        {0x00D70006, "kDXViewReleaseCountToHigh"},
        {0x00C80002, "kVarSomeOK"},
        {0x00DB0002, "kCapturePending"},
        {0x00E10003, "kWarningSourceImageUnderExposed"},
        {static_cast<ResultCode>(0x80D40010u), "kSCSIScanDeviceAlreadyOpen"},
        {static_cast<ResultCode>(0x80DA0013u), "kIPCTransactionPending"},
        {0x00DA0001, "kIPCServerRunning"},
        {static_cast<ResultCode>(0x80D8000Au), "kVarUnknownAdjustment"},
        // Unnamed codes of the system's facilities, and everything else.
        {0x00E10001, "Varnelholm Result"},
        {static_cast<ResultCode>(0x80D60002u), "Varnelholm Result"},
        {static_cast<ResultCode>(0x80C70001u), ""},
        {static_cast<ResultCode>(0x80E20001u), ""},
        {-8, ""},
        {5, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetResultCodeName(c.code), c.name) << std::hex << c.code;
}

TEST(ResultCode, FirstNameGivenWins)
{
    AddResultCodeName(kVarCancel, "somethingElse");
    EXPECT_EQ(GetResultCodeName(kVarCancel), "kVarCancel");
    // A number far from the named ones, so the additions meet no existing name.
    const ResultCode fresh = MakeResultError(214, 0x7FF0);
    AddResultCodeName(fresh, "kFirst");
    AddResultCodeName(fresh, "kSecond");
    EXPECT_EQ(GetResultCodeName(fresh), "kFirst");
}

}  // namespace
