// The two text tables and the lookup: every text in both languages with the
// same places, ASCII, and the places filled with the program's values only.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/address.h"
#include "text/text.h"
#include "update/outcome.h"

namespace {

// The places a text has: {1} to {9}, each as often as it stands there.
std::multiset<std::string> placesOf(const std::string& text) {
    std::multiset<std::string> places;
    for (size_t i = 0; i + 2 < text.size(); i++)
        if (text[i] == '{' && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '}')
            places.insert(text.substr(i, 3));
    return places;
}

// Printable ASCII, and the line feeds that vmc-ymodem's lines begin and end with.
bool isShownAscii(const std::string& text) {
    for (unsigned char c : text)
        if ((c < 0x20 || c > 0x7E) && c != '\n') return false;
    return true;
}

TEST(TextTables, EveryTextInBothLanguagesWithTheSamePlaces) {
    for (int i = 0; i < kTextCount; i++) {
        const Text id = static_cast<Text>(i);
        SCOPED_TRACE("text " + std::to_string(i) + ": " + text(id, Language::pl));
        EXPECT_EQ(static_cast<int>(texts_pl[i].id), i);
        EXPECT_EQ(static_cast<int>(texts_en[i].id), i);
        const std::string pl = text(id, Language::pl), en = text(id, Language::en);
        EXPECT_FALSE(pl.empty());
        EXPECT_FALSE(en.empty());
        EXPECT_EQ(placesOf(pl), placesOf(en));
        // The window's ANSI code page and the VMC's console show ASCII; the
        // one exception is vmc-ymodem's Windows-1250 progress line, kept as it
        // always was.
        if (id != Text::YmodemProgress) {
            EXPECT_TRUE(isShownAscii(pl)) << pl;
        }
        EXPECT_TRUE(isShownAscii(en)) << en;
        // A text's surrounding line feeds are part of its layout in both.
        EXPECT_EQ(pl.front() == '\n', en.front() == '\n');
        EXPECT_EQ(pl.back() == '\n', en.back() == '\n');
    }
}

// The reasons the layers below the front ends give (files, records, the
// settings file, the server's address, --sync, the outcomes): each is worded
// in both languages, and differently, so that no reason of one language is
// left standing in the other's table.
TEST(TextTables, LowerLayerReasonsDifferBetweenTheLanguages) {
    const int first = static_cast<int>(Text::ReasonNotRegular);
    const int last = static_cast<int>(Text::OutcomeInterrupted);
    ASSERT_LT(first, last);
    for (int i = first; i <= last; i++) {
        const Text id = static_cast<Text>(i);
        SCOPED_TRACE("text " + std::to_string(i) + ": " + text(id, Language::en));
        EXPECT_STRNE(text(id, Language::pl), text(id, Language::en));
    }
}

// The lower layers' reasons reach the user through the tables: the same
// fault worded in the language chosen.
TEST(TextTables, LowerLayerReasonsFollowTheChosenLanguage) {
    const Language saved = textLanguage;
    struct Case {
        AddressError error;
        const char* pl;
        const char* en;
    };
    const Case cases[] = {
        {AddressError::empty, "brak nazwy hosta", "no host name"},
        {AddressError::port, "port to liczba od 1 do 65535",
         "the port is a number from 1 to 65535"},
        {AddressError::hostLong, "nazwa hosta ma najwyzej 253 znaki",
         "a host name has at most 253 characters"},
    };
    for (const Case& c : cases) {
        textLanguage = Language::pl;
        EXPECT_STREQ(to_string(c.error), c.pl);
        textLanguage = Language::en;
        EXPECT_STREQ(to_string(c.error), c.en);
    }
    textLanguage = Language::pl;
    EXPECT_STREQ(describe(Outcome::NoVmc), "brak portu albo zaden VMC nie odpowiedzial");
    textLanguage = Language::en;
    EXPECT_STREQ(describe(Outcome::NoVmc), "no port, or no VMC answered");
    // Every outcome has its own description in each language.
    for (Language language : {Language::pl, Language::en}) {
        textLanguage = language;
        std::set<std::string> seen;
        for (Outcome o :
             {Outcome::Updated, Outcome::BadUsage, Outcome::NoVmc, Outcome::AttemptsUsedUp,
              Outcome::NotFirmware, Outcome::ImageRefused, Outcome::MissingAcks,
              Outcome::NotConfirmed, Outcome::LinkLost, Outcome::HungUp, Outcome::NotCached,
              Outcome::SyncIncomplete, Outcome::AlreadyUpdated, Outcome::Interrupted})
            EXPECT_TRUE(seen.insert(describe(o)).second) << describe(o);
    }
    textLanguage = saved;
}

TEST(TextTables, LookupFollowsTheChosenLanguage) {
    const Language saved = textLanguage;
    textLanguage = Language::pl;
    EXPECT_STREQ(text(Text::CloseCaption), "Zamknij");
    EXPECT_EQ(fillText(Text::ChosenPort, {"4"}), "Wybrano COM4");
    textLanguage = Language::en;
    EXPECT_STREQ(text(Text::CloseCaption), "Close");
    EXPECT_EQ(fillText(Text::ChosenPort, {"4"}), "Selected COM4");
    textLanguage = saved;
    EXPECT_STREQ(text(Text::count, Language::pl), "") << "past the table";
}

TEST(Fill, PutsValuesInTheirPlacesAndNothingElse) {
    const struct {
        const char* pattern;
        std::initializer_list<std::string> values;
        const char* filled;
    } cases[] = {
        {"{1} {2}: zapisano", {"A1", "1.0"}, "A1 1.0: zapisano"},
        {"{2} before {1}", {"a", "b"}, "b before a"},
        {"{1}%", {"51"}, "51%"},
        {"twice {1} {1}", {"x"}, "twice x x"},
        {"no value for {2}", {"x"}, "no value for {2}"},
        {"{0} {10} {x} { 1} {1", {"v"}, "{0} {10} {x} { 1} {1"},
        // A value is put in as it is, never read as a pattern or a format.
        {"{1} {2}", {"{2}", "%s%n"}, "{2} %s%n"},
        {"", {"x"}, ""},
        {"{9}", {"1", "2", "3", "4", "5", "6", "7", "8", "nine"}, "nine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(fill(c.pattern, c.values), c.filled);
    }
}

TEST(Language, OfALocaleNameAndByItsName) {
    const struct {
        const char* locale;
        Language language;
    } cases[] = {
        {nullptr, Language::pl},      {"", Language::pl},
        {"C", Language::pl},          {"POSIX", Language::pl},
        {"C.UTF-8", Language::pl},    {"pl", Language::pl},
        {"pl_PL", Language::pl},      {"pl_PL.UTF-8", Language::pl},
        {"pl_PL@euro", Language::pl}, {"en_US.UTF-8", Language::en},
        {"en", Language::en},         {"de_DE.UTF-8", Language::en},
        {"plt_XX", Language::en},     {"CA", Language::en},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale ? c.locale : "unset");
        EXPECT_EQ(languageOfLocale(c.locale), c.language);
    }
    Language l = Language::pl;
    EXPECT_TRUE(parseLanguage("en", &l));
    EXPECT_EQ(l, Language::en);
    EXPECT_TRUE(parseLanguage("pl", &l));
    EXPECT_EQ(l, Language::pl);
    for (const char* bad : {"", "EN", "english", "en_US", " pl", "de"}) {
        EXPECT_FALSE(parseLanguage(bad, &l)) << bad;
        EXPECT_EQ(l, Language::pl) << "changed by " << bad;
    }
    EXPECT_STREQ(languageName(Language::en), "en");
    EXPECT_STREQ(languageName(Language::pl), "pl");
}

}  // namespace
