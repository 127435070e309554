// The firmware download's module-bus steps against the simulated module bus: exchanges and
// their retry, mode detection, tests, flash and EEPROM downloads in bulk and by chunks, and
// the error texts. Every wait runs on a simulated clock that the sleeps advance.
#include "SimModuleBus.h"
#include "SimPackage.h"
#include "camera/link/FirmwareDownload.h"
#include "core/foundation/AlertPresenter.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>

namespace {

using backsim::CPackageWriter;
using backsim::CSimModuleBus;

// The simulated bus is always built with these three values, and the library gets the same ones
// when it is configured, so both ends agree.
constexpr std::array<uint8_t, 3> kUnlock = {0x11, 0x22, 0x33};
constexpr std::array<uint8_t, 2> kEndMarker = {0xA5, 0x5A};
constexpr uint8_t kEndAck = 0x77;

/// Answers every question with the given choice and counts alerts.
struct CountingPresenter : CAlertPresenter {
    // Tests set this to false to play an operator who declines.
    bool answer = true;
    int alerts = 0;
    std::vector<std::string> questions;
    void Alert(const std::string&) override { ++alerts; }
    int AlertWithButtons(const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&) override
    {
        // A fixed button number; this call is neither counted in alerts nor recorded in questions.
        return 1;
    }
    bool Confirm(const std::string& text) override
    {
        // The text is kept so that a test can check how the question was worded.
        questions.push_back(text);
        return answer;
    }
    void Notify(const std::string&, const std::string&, const std::string&) override {}
};

// Fixture that joins the library to a simulated bus and a simulated clock. Each test starts with a
// configured library; those that need a clean bus or another configuration call Make again.
class FirmwareDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        presenter = std::make_shared<CountingPresenter>();
        SetAlertPresenter(presenter);
        Make(true);
    }
    void TearDown() override
    {
        // The library is destroyed while the presenter is still installed. The bus goes with it,
        // so the raw pointer must not be used after this.
        lib.reset();
        SetAlertPresenter(nullptr);
    }
    /// A library over a fresh bus; configured: with the unlock value, end marker and
    /// acknowledgement.
    void Make(bool configured)
    {
        // The address is taken before ownership moves into the library. A further Make destroys
        // the previous library together with its bus, so settings and the record of sent messages
        // start afresh, and pointers to the old bus become invalid.
        auto relay = std::make_unique<CSimModuleBus>(kUnlock, kEndMarker, kEndAck);
        bus = relay.get();
        sFirmwareDownloadConstants constants;
        // Without this step the constants stay unset while the bus still knows its own, which is
        // how a missing configuration is played.
        if (configured) {
            constants.flashUnlock = kUnlock;
            constants.endMarker = kEndMarker;
            constants.endAcknowledgement = kEndAck;
        }
        // Both functions capture the fixture: the first reads now and the second adds the
        // requested sleep to it, so a time-out of minutes passes at once. Make does not reset now,
        // so tests measure differences and not absolute times.
        lib = std::make_unique<CVNFLib>(
            std::move(relay), [this] { return now; }, [this](uint32_t ms) { now += ms; }, nullptr, true, constants);
    }
    // Builds a version 3 package, which is not scrambled and so loads with empty constants. A
    // failed load is noted with EXPECT because ASSERT cannot be used in a function that returns a
    // value; the test then goes on with the package as it stands.
    CVNFPackage Package(std::function<void(CPackageWriter&)> add)
    {
        CPackageWriter writer(3);
        add(writer);
        CVNFPackage package;
        std::string error;
        EXPECT_TRUE(package.Load(writer.Build(), {}, error)) << error;
        return package;
    }

    uint32_t now = 1000;
    std::shared_ptr<CountingPresenter> presenter;
    // Not owned; it points into the library and is valid until the next Make or TearDown.
    CSimModuleBus* bus = nullptr;
    std::unique_ptr<CVNFLib> lib;
};

TEST_F(FirmwareDownloadTest, ExchangesRetryOnceAndCheckTheirReplies)
{
    uint8_t buffer[CVNFQubrix::kMessageBytes] = {};
    // A message already waiting is taken even with a time-out of 0.
    bus->SetWakeUp(true);
    EXPECT_EQ(lib->WaitReply(buffer, 0, 0, 0x84, 0xE5, 1), 0);

    // silent, wrongTest and busy say how many exchanges the bus spoils in that way. result is the
    // library's error number, and sends counts the messages that reached the bus.
    struct sCase {
        const char* name;
        int silent;
        int wrongTest;
        int busy;
        int result;
        size_t sends;
    };
    // With one silence the first message is lost and the second answered, so the result is 0 after
    // two sends. With two silences the retry is lost as well, giving 9, still after two sends. A
    // wrong test number is an answer, so it ends at once with 10, and a busy transmitter ends with
    // 5 before anything goes out.
    const sCase cases[] = {
        {"answered", 0, 0, 0, 0, 1},
        {"one silence is retried", 1, 0, 0, 0, 2},
        {"silence twice", 2, 0, 0, 9, 2},
        {"wrong test number, no retry", 0, 1, 0, 10, 1},
        {"transmitter busy", 0, 0, 1, 5, 0},
    };
    for (const sCase& c : cases) {
        // A new bus for each case, so that the send count starts at 0 and no leftover silence
        // reaches the next case.
        Make(true);
        bus->SetTestResult(50, {1, 2, 3});
        bus->SetSilent(c.silent);
        bus->SetWrongTest(c.wrongTest);
        bus->SetTransmitBusy(c.busy);
        uint8_t r1 = 0, r2 = 0, r3 = 0;
        EXPECT_EQ(lib->ModTestRequest(0x84, 0x50, 50, 0, 0, 0, r1, r2, r3, 1000), c.result) << c.name;
        EXPECT_EQ(bus->Sent().size(), c.sends) << c.name;
        // The reply bytes mean something only after a successful exchange.
        if (c.result == 0) {
            EXPECT_EQ(r3, 3) << c.name;
        }
    }

    // Requests that cannot be right are refused before anything is sent.
    Make(true);
    uint8_t data[8] = {};
    // Three requests refused with 11: a length of 9 bytes, a read with no buffer to fill, and a
    // flash chunk of 17 bytes.
    EXPECT_EQ(lib->ModMemoryRequest(0x84, 0x50, 1, 2, 9, 0, data, nullptr), 11);
    EXPECT_EQ(lib->ModMemoryRequest(0x84, 0x50, 1, 2, 4, 0, nullptr, nullptr), 11);
    EXPECT_EQ(lib->WriteFlashChunk(0x84, 0x50, 17, 0, data), 11);
    // The bus is new since the last Make, so an empty record shows that the checks come before the
    // first send.
    EXPECT_TRUE(bus->Sent().empty());

    // Memory written and read back through the module.
    const uint8_t value[3] = {7, 8, 9};
    // The fourth argument picks the direction: 3 writes from the last pointer, 2 reads into the
    // one before it.
    ASSERT_EQ(lib->ModMemoryRequest(0x84, 0x50, 1, 3, 3, 0x120, nullptr, value), 0);
    uint8_t read[3] = {};
    ASSERT_EQ(lib->ModMemoryRequest(0x84, 0x50, 1, 2, 3, 0x120, read, nullptr), 0);
    // The last byte is the one checked, since it would be missing if the length were cut short.
    EXPECT_EQ(read[2], 9);
}

TEST_F(FirmwareDownloadTest, ModeDetectionTellsTheBodysModes)
{
    struct sCase {
        CSimModuleBus::eMode mode;
        int expected;
    };
    const sCase cases[] = {{CSimModuleBus::eMode::kNormal, 1},
                           {CSimModuleBus::eMode::kService, 2},
                           {CSimModuleBus::eMode::kBoot, 3},
                           {CSimModuleBus::eMode::kAbsent, 4}};
    for (const sCase& c : cases) {
        Make(true);
        bus->SetMode(c.mode);
        int mode = 0;
        // The call succeeds even for an absent body; the absence is told through the mode number 4
        // and not through the return value.
        EXPECT_TRUE(lib->SendModTestRequest(mode));
        EXPECT_EQ(mode, c.expected);
        EXPECT_FALSE(bus->WakeUp()) << "the wake-up line is released";
    }
}

TEST_F(FirmwareDownloadTest, BulkDownloadsEndOnlyWithTheirFinalStatus)
{
    // statuses are the bus's answers in order. A list holding just {2} plays a body that keeps
    // giving that status. reports are the error numbers expected afterwards.
    struct sCase {
        const char* name;
        std::vector<int> statuses;
        bool ok;
        std::vector<int> reports;
    };
    // 1 and 3 keep the wait going and 5 ends it well. 32 fails without a report, 34 is reported as
    // 54, and the unknown 99 as 56, the same number as running out of time on status 2.
    const sCase cases[] = {
        {"running, then done", {1, 3, 3, 5}, true, {}},
        {"status 2 forever", {2}, false, {56}},
        {"erase time-out", {1, 32}, false, {}},
        {"flash status 34", {34}, false, {54}},
        {"unknown status", {99}, false, {56}},
    };
    for (const sCase& c : cases) {
        Make(true);
        bus->SetBulk(true, c.statuses);
        CVNFPackage package = Package([](CPackageWriter& w) {
            w.AddDownload(0x84, 0, "Body", {{0x8000, std::vector<uint8_t>(40, 0x3C)}});
        });
        // Taken after Make, because the clock carries on from the previous case.
        uint32_t start = now;
        EXPECT_EQ(lib->FlashDownload(package, package.GetDownloads()[0]), c.ok) << c.name;
        EXPECT_EQ(lib->GetReports(), c.reports) << c.name;
        // Checked in the failing cases too: the whole image must have arrived whatever status
        // follows.
        EXPECT_EQ(bus->BulkImage(), package.BuildBulkImage(package.GetDownloads()[0])) << c.name;
        // Just this case waits until the limit; the others end on a status of their own.
        if (c.statuses == std::vector<int>{2}) {
            EXPECT_GE(now - start, CVNFLib::kBulkLimitMs);
        }
    }
}

TEST_F(FirmwareDownloadTest, ChunkedFlashDownloadLeavesTheBlocksInTheBodysFlash)
{
    // 37 bytes need several chunks, as a chunk of 17 is already refused, and the odd length leaves
    // a short last one. Byte i holds i + 1, so address 0x8000 + 36 must hold 37.
    std::vector<uint8_t> first(37);
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<uint8_t>(i + 1);
    CVNFPackage package = Package([&](CPackageWriter& w) {
        w.AddDownload(0x84, 0, "Body", {{0x8000, first}, {0x9000, {0xEE, 0xDD}}});
    });
    // ASSERT, because the lookups by address below would throw if nothing had been written.
    ASSERT_TRUE(lib->FlashDownload(package, package.GetDownloads()[0]));
    EXPECT_TRUE(bus->FlashEnded());
    // The sum of both blocks, 39: neither padding after a short chunk nor the end marker may show
    // up as flash contents.
    EXPECT_EQ(bus->Flash().size(), first.size() + 2);
    EXPECT_EQ(bus->Flash().at(0x8000 + 36), 37);
    EXPECT_EQ(bus->Flash().at(0x9001), 0xDD);

    // The end acknowledgement counts only for the end marker's address.
    bus->SetFlashAnswer(kEndAck);
    EXPECT_EQ(lib->StartFlash(0x84, 0x50), 0);
    const uint8_t byte = 0;
    // The bus now answers an ordinary data address with the end acknowledgement, and that has to
    // count as error 15 and not as success.
    EXPECT_EQ(lib->WriteFlashChunk(0x84, 0x50, 1, 0x8000, &byte), 15);

    // Without the configured values nothing is sent.
    Make(false);
    // The package is the one that downloaded well above, so the missing constants alone cause the
    // refusal.
    EXPECT_FALSE(lib->FlashDownload(package, package.GetDownloads()[0]));
    EXPECT_TRUE(bus->Sent().empty());
}

TEST_F(FirmwareDownloadTest, PackageTestsReadTheModules)
{
    // Serial texts compare without bit 5: "ab@" and "AB`" are the same.
    const char stored[] = "AB`12";
    // sizeof counts the terminating zero, so the six bytes at 0x840 to 0x845 include the end of
    // the text.
    for (size_t i = 0; i < sizeof stored; ++i)
        bus->Memory(CVNFLib::kSerialModule, 1)[0x840 + static_cast<uint32_t>(i)] = static_cast<uint8_t>(stored[i]);
    CVNFPackage::sTest serial;
    serial.action = 0;
    EXPECT_TRUE(lib->RunSerialNumberTest(serial, "ab@12", "serial"));
    // '2' and '3' differ in bit 0, which is compared, so this one fails and leaves the single
    // report 14.
    EXPECT_FALSE(lib->RunSerialNumberTest(serial, "ab@13", "serial"));
    EXPECT_EQ(lib->GetReports(), std::vector<int>{14});

    // A module test compares r1 r2 r3 under its mask; a failure asks the operator.
    bus->SetTestResult(50, {0x01, 0x02, 0x03});
    CVNFPackage::sTest module;
    module.module = 0x84;
    module.testNumber = 50;
    // r1 is the highest of the three bytes: 01 02 03 becomes 0x010203, and the mask drops r3,
    // leaving 0x010200 to match the compare value.
    module.mask = 0xFFFF00;
    module.compareValue = 0x010200;
    module.comparator = 0;
    module.action = 1;
    EXPECT_TRUE(lib->RunModTest(module, "x"));
    // 0x010200 no longer matches. With action 1 the operator's answer decides the result, and here
    // it is no.
    module.compareValue = 0x010300;
    presenter->answer = false;
    EXPECT_FALSE(lib->RunModTest(module, "Old|body"));
    ASSERT_EQ(presenter->questions.size(), 1u);
    // The bar in the text is shown as a space; rfind with position 0 tests that the question
    // begins with it.
    EXPECT_EQ(presenter->questions[0].rfind("Old body", 0), 0u);
    module.comparator = 6;
    EXPECT_FALSE(lib->RunModTest(module, "x"));

    // The attached-module test looks at the list's seventh byte.
    bus->SetModuleList({0, 0, 0, 0, 0, 0, 0x35, 0, 0});
    CVNFPackage::sTest attached;
    // The seventh byte is 0x35, and its low half under the mask 0x0F is 5.
    attached.expected = 0x05;
    attached.mask = 0x0F;
    EXPECT_TRUE(lib->RunAttachedModuleTest(attached, "x"));
}

TEST_F(FirmwareDownloadTest, EepromTestMergesTheCamerasValuesIntoTheBlock)
{
    // The four bytes form a little-endian value, so 11 22 33 44 in memory compares equal to
    // 0x44332211.
    bus->Memory(0x84, 1)[0x100] = 0x11;
    bus->Memory(0x84, 1)[0x101] = 0x22;
    bus->Memory(0x84, 1)[0x102] = 0x33;
    bus->Memory(0x84, 1)[0x103] = 0x44;
    CVNFPackage package = Package([](CPackageWriter& w) {
        w.AddDownload(0x84, 1, "EEPROM", {{0x100, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4}}});
    });
    CVNFPackage::sTest test;
    test.type = 5;
    test.module = 0x84;
    test.address = 0x100;
    test.length = 4;
    test.mask = 0xFFFFFFFF;
    test.compareValue = 0x44332211;
    test.comparator = 0;
    // Each byte of the mask covers one byte of the block. 0x0000FF00 covers the second, so only
    // 0xA1 gives way to the camera's 0x22; the fifth byte lies beyond the length of 4 and stays as
    // packed.
    test.mergeMask = 0x0000FF00;
    EXPECT_TRUE(lib->RunEepromTest(test, package));
    // This points into the package's own bytes. The test changes them in place, which is how the
    // camera's value reaches the download that follows.
    const uint8_t* data = package.BlockData(package.GetDownloads()[0].blocks[0]);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 5), (std::vector<uint8_t>{0xA0, 0x22, 0xA2, 0xA3, 0xA4}));

    // The chunked EEPROM download then writes the block back in 8-byte steps.
    ASSERT_TRUE(lib->EepromDownload(package, package.GetDownloads()[0]));
    EXPECT_EQ(bus->Memory(0x84, 1)[0x101], 0x22);
    EXPECT_EQ(bus->Memory(0x84, 1)[0x104], 0xA4);
}

TEST_F(FirmwareDownloadTest, TestCommandsAndRecovery)
{
    // For kind 2 a block is a command and not memory: its start is the test number and its three
    // bytes are the parameters.
    CVNFPackage package = Package([](CPackageWriter& w) {
        w.AddDownload(0x84, 2, "Checks", {{60, {1, 2, 3}}, {61, {4, 5, 6}}});
    });
    EXPECT_TRUE(lib->TestCmd(package, package.GetDownloads()[0]));
    ASSERT_EQ(bus->Sent().size(), 2u);
    // The second block as sent. The 5 equals the number of bytes after it: 0xB1, the test number
    // 61 and the three parameters.
    EXPECT_EQ(bus->Sent()[1], (std::vector<uint8_t>{0x84, 0x50, 5, 0xB1, 61, 4, 5, 6}));

    // Without a flash image for the body there is nothing to recover with.
    int mode = 0;
    // The package holds test commands alone, so recovery fails with 31 as its last report.
    EXPECT_FALSE(lib->Recover(package, mode));
    EXPECT_EQ(lib->GetReports().back(), 31);

    CVNFPackage flash = Package([](CPackageWriter& w) { w.AddDownload(0x84, 0, "Body", {{0x8000, {1, 2, 3}}}); });
    bus->SetMode(CSimModuleBus::eMode::kService);
    EXPECT_TRUE(lib->Recover(flash, mode));
    // Recovery also hands back the mode it found, here 2 for service.
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(bus->Flash().at(0x8002), 3);
}

TEST_F(FirmwareDownloadTest, ErrorTextsFormattingAndTheDescrambler)
{
    EXPECT_EQ(FormatToString("%d-%s", 3, "a"), "3-a");
    const char* none = nullptr;
    // A null format gives an empty text instead of being read.
    EXPECT_EQ(FormatToString(none), "");
    // Even the configured fixture sets just the unlock value, end marker and acknowledgement, so
    // the generator has nothing to work with.
    EXPECT_FALSE(lib->NextScrambleValue(5).has_value()) << "no constants configured";
    sFirmwareDownloadConstants constants;
    constants.scrambleMultiplier = 48271;
    constants.scrambleModulus = 2147483647;
    // No bus is needed, because the generator is pure arithmetic.
    CVNFLib configured(nullptr, [] { return 0u; }, [](uint32_t) {}, nullptr, false, constants);
    EXPECT_EQ(configured.NextScrambleValue(1), 48271u);
    // 0x7FFFFFFE is the modulus minus 1, so the product is congruent to -48271, which gives the
    // modulus minus 48271. The product does not fit in 32 bits, so a narrower multiplication would
    // miss this value.
    EXPECT_EQ(configured.NextScrambleValue(0x7FFFFFFE), 2147483647u - 48271u);

    EXPECT_EQ(CVNFLib::GetErrorText(0), "No error!");
    // 19 is the last number with a text of its own; 20 and -1 lie just outside the range on either
    // side.
    EXPECT_EQ(CVNFLib::GetErrorText(19), "User aborted the download");
    EXPECT_EQ(CVNFLib::GetErrorText(20), "Illegal error number");
    EXPECT_EQ(CVNFLib::GetErrorText(-1), "Illegal error number");
}

}  // namespace
