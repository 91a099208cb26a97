// The language chosen at the start on POSIX: LC_ALL, LC_MESSAGES, LANG, then
// the settings file, then --lang.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/options.h"
#include "server/http.h"
#include "server/settings.h"
#include "text/text.h"

namespace {

// The locale variables as a case sets them; nullptr: unset.
void setLocale(const char* lcAll, const char* lcMessages, const char* lang) {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    const char* values[] = {lcAll, lcMessages, lang};
    for (int i = 0; i < 3; i++) {
        if (values[i] != nullptr)
            setenv(names[i], values[i], 1);
        else
            unsetenv(names[i]);
    }
}

// The first variable set and not empty names the language.
TEST(SystemLanguage, TheFirstOfLcAllLcMessagesLangThatIsSet) {
    const struct {
        const char *lcAll, *lcMessages, *lang;
        Language language;
    } cases[] = {
        {nullptr, nullptr, nullptr, Language::pl},
        {nullptr, nullptr, "C", Language::pl},
        {nullptr, nullptr, "POSIX", Language::pl},
        {nullptr, nullptr, "C.UTF-8", Language::pl},
        {nullptr, nullptr, "en_US.UTF-8", Language::en},
        {nullptr, nullptr, "pl_PL.UTF-8", Language::pl},
        {"", "", "en_US.UTF-8", Language::en},
        {"", "de_DE.UTF-8", "pl_PL.UTF-8", Language::en},
        {"pl_PL.UTF-8", "en_US.UTF-8", "en_US.UTF-8", Language::pl},
        {"C", "en_US.UTF-8", nullptr, Language::pl},
        {nullptr, "pl_PL", "en_US", Language::pl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " +
                     (c.lcMessages ? c.lcMessages : "-") + " " + (c.lang ? c.lang : "-"));
        setLocale(c.lcAll, c.lcMessages, c.lang);
        EXPECT_EQ(systemLanguage(), c.language);
    }
    setLocale(nullptr, nullptr, nullptr);
}

class LanguageStart : public ::testing::Test {
protected:
    void SetUp() override {
        savedHost = updateServerHost;
        savedPort = updateServerPort;
    }
    void TearDown() override {
        std::remove(path.c_str());
        updateServerHost = savedHost;
        updateServerPort = savedPort;
        reportRuns = true;
        textLanguage = Language::pl;
        setLocale(nullptr, nullptr, nullptr);
    }
    void write(const std::string& content) {
        std::ofstream f(path, std::ios::binary);
        f << content;
    }
    Start start(std::vector<const char*> args) {
        args.insert(args.begin(), "vmc-updater");
        return startUpdater(static_cast<int>(args.size()), args.data(), path);
    }
    std::string path =
        ::testing::TempDir() + "vmc-language-" + std::to_string(std::random_device()()) + ".conf";
    const char* savedHost = nullptr;
    unsigned short savedPort = 0;
};

// The language: --lang over the settings file over the system's (LANG here);
// a bad value on either is refused, with the language left as it was.
TEST_F(LanguageStart, FromTheOptionTheSettingsFileOrTheSystem) {
    const struct {
        const char* lang;  // LANG; nullptr: none set
        const char* file;  // nullptr: no file
        std::vector<const char*> args;
        Language language;
    } cases[] = {
        {nullptr, nullptr, {}, Language::pl},
        {"C", nullptr, {}, Language::pl},
        {"en_US.UTF-8", nullptr, {}, Language::en},
        {"pl_PL.UTF-8", nullptr, {}, Language::pl},
        {"en_US.UTF-8", "language=pl\n", {}, Language::pl},
        {nullptr, "language=en\n", {}, Language::en},
        {nullptr, "language=en\n", {"--lang", "pl"}, Language::pl},
        {"pl_PL", nullptr, {"--lang=en"}, Language::en},
        {"en_GB", "language=en\n", {"--lang", "pl", "--line"}, Language::pl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lang ? c.lang : "-") + " " + (c.file ? c.file : "no file"));
        setLocale(nullptr, nullptr, c.lang);
        std::remove(path.c_str());
        if (c.file) write(c.file);
        textLanguage = c.language == Language::pl ? Language::en : Language::pl;
        Start s = start(c.args);
        ASSERT_EQ(s.action, StartAction::run) << s.err;
        EXPECT_EQ(textLanguage, c.language);
    }
    std::remove(path.c_str());
    for (const std::vector<const char*>& bad :
         {std::vector<const char*>{"--lang", "de"}, {"--lang"}, {"--lang="}, {"--lang", "PL"}}) {
        Start s = start(bad);
        EXPECT_EQ(s.action, StartAction::fail);
        EXPECT_NE(s.err.find("--lang"), std::string::npos) << s.err;
    }
    write("language=english\n");
    Start s = start({"--lang", "en"});
    EXPECT_EQ(s.action, StartAction::fail) << "a bad file is refused even with --lang";
    EXPECT_NE(s.err.find("bad language \"english\""), std::string::npos) << s.err;
}

}  // namespace
