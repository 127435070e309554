/*
 * Covers date formatting, alerts and the search for the strings file in the message factory. A
 * recording presenter takes the place of real dialogs, and a static hook takes the place of ending
 * the process, so both can be observed. The strings-file test steers the search through
 * environment variables and a temporary resource folder.
 */
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/MessageFactoryMacNG.h"
#include "core/foundation/SystemUtilities.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

class CRecordingPresenter : public CAlertPresenter {
public:
    // Every text shown lands in one list, so a test can check order as well as content.
    void Alert(const std::string& text) override { shown.push_back(text); }
    int AlertWithButtons(const std::string& message, const std::string& informative, const std::string&,
                         const std::string&, const std::string&) override
    {
        shown.push_back(message + "|" + informative);
        return answer;
    }
    bool Confirm(const std::string&) override { return true; }
    void Notify(const std::string& title, const std::string&, const std::string&) override { shown.push_back(title); }
    std::vector<std::string> shown;
    int answer = -1;
};

TEST(MessageFactoryMacNG, DatesAndSeparator)
{
    CMessageFactoryMacNG factory;
    CDateTime date(2019, 3, 4, 5, 6, 7, 3600);
    // Style 5 formats with the pattern and ignores the time style.
    EXPECT_EQ(factory.FormatDate(&date, 5, 3, "%Y"), FormatDateTime(std::string("%Y"), &date));
    // Date style 0 leaves out the date and time style 0 the time. Style 2 adds seconds to the
    // hours and minutes of style 1.
    EXPECT_EQ(factory.FormatDate(&date, 0, 2, ""), "05:06:07");
    EXPECT_EQ(factory.FormatDate(&date, 3, 1, ""), " 4 March 2019 05:06");
    EXPECT_EQ(factory.FormatDate(&date, 0, 0, ""), "");
    EXPECT_FALSE(factory.FormatDate(nullptr, 1, 1, "").empty());  // the current time
    EXPECT_EQ(factory.FormatDateUnicode(&date, 0, 1, u""), u"05:06");
    EXPECT_FALSE(factory.GetDecimalSeparator().empty());
    EXPECT_THROW(factory.GetMessageFile(), std::runtime_error);
    EXPECT_NE(factory.NewProgress(), nullptr);
}

TEST(MessageFactoryMacNG, AlertsGoThroughThePresenter)
{
    CMessageFactoryMacNG factory;
    auto presenter = std::make_shared<CRecordingPresenter>();
    factory.SetPresenter(presenter);
    // The presenter's answer, -1 unless changed, is passed back as it is.
    EXPECT_EQ(factory.AlertWithButtons("m", "i", "a", "", "c"), -1);
    factory.Notify("Capture done", "", "");
    EXPECT_EQ(presenter->shown, (std::vector<std::string>{"m|i", "Capture done"}));
}

TEST(MessageFactoryMacNG, StringsFileFallsBackToEnglishAndEndsWhenMissing)
{
    lgtest::TempFolder resources;
    std::filesystem::create_directories(resources / "en.lproj");
    std::ofstream(resources / "en.lproj/Localizable.strings") << "\"Button#0\" = \"OK\";\n";
    setenv("LUMIGRADE_RESOURCES", resources.Path().c_str(), 1);
    setenv("LANGUAGE", "de", 1);
    CMessageFactoryMacNG factory;
    auto presenter = std::make_shared<CRecordingPresenter>();
    factory.SetPresenter(presenter);
    int terminated = 0;
    // The hook refers to a local variable, so it must be replaced before the test returns.
    CMessageFactoryMacNG::sTerminate = [&terminated] { ++terminated; };
    // There is no German folder, so the English file is the one found.
    EXPECT_EQ(factory.GetStringsFile(true).GetFullPath(), resources / "en.lproj/Localizable.strings");
    EXPECT_EQ(terminated, 0);

    std::filesystem::remove_all(resources / "en.lproj");
    factory.GetStringsFile(false);
    EXPECT_EQ(terminated, 1);
    ASSERT_EQ(presenter->shown.size(), 1u);
    // Finding the text at position 0 means that the message starts with it; what follows is left
    // open.
    EXPECT_EQ(presenter->shown[0].rfind("The English version of the\nLocalizable.strings file is missing.\nLumigrade will terminate!", 0), 0u);
    CMessageFactoryMacNG::sTerminate = [] { std::exit(1); };
    unsetenv("LANGUAGE");
}

}  // namespace
