/*
 * Walks a setup wizard through its Main, NameServer and MailFrom pages and checks which buttons
 * show, which field is reported for bad input and what reaches the settings. Next checks the text
 * of the page being left, while Finish checks the last page and writes through a TRegIni placed
 * over an in-memory backend, so a test can count the stored values. Prompts go to a recorder
 * instead of the screen, which also supplies the scripted answers. A test has to call Next twice
 * before Finish has any effect.
 */
#include "settings/rules/SetupRules.h"

#include <gtest/gtest.h>

#include "recording_prompts.h"

namespace zp::gui {
namespace {

using test::RecordingPrompts;

// Builds the entry the recorder is expected to hold for an error message. Questions carry "Q:"
// instead, so a message shown as the wrong kind does not compare equal.
std::string E(const char* t) {
    return std::string("E:") + t;
}

TEST(SetupWizard, PagesAndButtons) {
    RecordingPrompts p;
    TSetupWizard w;
    // Holds the wizard by reference, so each call reads the current page. The letters have fixed
    // places: "B-F" means Back and Finish show while Next is hidden.
    auto buttons = [&] {
        return std::string(w.BackVisible() ? "B" : "-") + (w.NextVisible() ? "N" : "-") +
               (w.FinishVisible() ? "F" : "-");
    };
    EXPECT_EQ(w.Page(), TSetupPage::Main);
    EXPECT_EQ(buttons(), "-N-");
    w.Back();  // nothing before the first page
    EXPECT_EQ(w.Page(), TSetupPage::Main);
    EXPECT_EQ(w.Next("", p), TSetupField::None);  // the first page checks nothing
    EXPECT_EQ(w.Page(), TSetupPage::NameServer);
    EXPECT_EQ(buttons(), "BN-");
    w.Back();
    EXPECT_EQ(buttons(), "-N-");
    w.Next("", p);
    EXPECT_EQ(w.Next("ns.example.org", p), TSetupField::None);
    EXPECT_EQ(w.Page(), TSetupPage::MailFrom);
    EXPECT_EQ(buttons(), "B-F");
    w.Back();
    EXPECT_EQ(w.Page(), TSetupPage::NameServer);
    EXPECT_EQ(buttons(), "BN-");
    EXPECT_TRUE(p.Shown.empty());
}

TEST(SetupWizard, NameServerRows) {
    struct Case {
        const char* server;
        bool passes;
        const char* error;
    };
    const Case cases[] = {
        {"ns.example.org", true, nullptr},
        {" ns.example.org ", true, nullptr},
        {"127.0.0.53", true, nullptr},  // a name server offered from resolv.conf
        {"", false, kNoNameServer},
        {"   ", false, kNoNameServer},
        {"localhost", false, kBadNameServer},
        {"me@example.org", false, kBadNameServer},
        {"@.", false, kBadNameServer},
    };
    // A new recorder and wizard per row keep messages and page changes from leaking into the next
    // row.
    for (const auto& c : cases) {
        RecordingPrompts p;
        TSetupWizard w;
        // Leaves Main, where the text is not checked, so that the next call tests the row's
        // server.
        w.Next("", p);
        TSetupField f = w.Next(c.server, p);
        EXPECT_EQ(f, c.passes ? TSetupField::None : TSetupField::Server) << c.server;
        EXPECT_EQ(w.Page(), c.passes ? TSetupPage::MailFrom : TSetupPage::NameServer) << c.server;
        if (c.passes) {
            EXPECT_TRUE(p.Shown.empty()) << c.server;
        } else {
            // Comparing the whole list also proves that a rejected server gives exactly one
            // message.
            EXPECT_EQ(p.Shown, std::vector<std::string>{E(c.error)}) << c.server;
        }
    }
}

TEST(SetupWizard, FinishRowsStoreOnlyValidInput) {
    struct Case {
        const char* name;
        const char* email;
        TSetupField focus;
        const char* error;
    };
    const Case cases[] = {
        {"John Smith", "john@example.org", TSetupField::None, nullptr},
        {"  John Smith  ", " john@example.org ", TSetupField::None, nullptr},
        {"", "john@example.org", TSetupField::Name, kNoName},
        {"    ", "john@example.org", TSetupField::Name, kNoName},
        {"", "", TSetupField::Name, kNoName},  // the name is checked first
        {"John", "", TSetupField::Email, kNoEmail},
        {"John", "   ", TSetupField::Email, kNoEmail},
        {"John", "john@example", TSetupField::Email, kBadEmail},
        {"John", "john.example.org", TSetupField::Email, kBadEmail},
    };
    for (const auto& c : cases) {
        RecordingPrompts p;
        TMemorySettingsBackend b;
        TRegIni ini(b);
        TSetupWizard w;
        w.Next("", p);
        w.Next("ns.example.org", p);
        // The server is passed again with a leading blank, although Next already accepted a clean
        // one. Finish therefore has to trim the text it is given itself, as the stored value below
        // shows.
        EXPECT_EQ(w.Finish(" ns.example.org", c.name, c.email, ini, p), c.focus) << c.name;
        const bool ok = c.focus == TSetupField::None;
        EXPECT_EQ(w.SetupFinished(), ok) << c.name;
        if (ok) {
            EXPECT_TRUE(p.Shown.empty());
            EXPECT_EQ(ini.DNSNameServer(), "ns.example.org");
            EXPECT_EQ(ini.Name(), "John Smith");
            EXPECT_EQ(ini.Email(), "john@example.org");
            EXPECT_FALSE(SetupNeeded(ini));
            EXPECT_EQ(b.Values.size(), 3u);  // nothing else is written
        } else {
            EXPECT_EQ(p.Shown, std::vector<std::string>{E(c.error)}) << c.name;
            // A rejected name or email must leave the store empty, including the name server that
            // had already passed, so setup still counts as needed.
            EXPECT_TRUE(b.Values.empty()) << c.name;
            EXPECT_TRUE(SetupNeeded(ini));
        }
    }
}

TEST(SetupWizard, CloseQuestion) {
    const std::vector<std::string> asked = {std::string("Q:") + kExitSetupQuestion};
    {  // No keeps the wizard; Yes abandons it.
        RecordingPrompts p;
        // Answers are used up in order: the first close request gets No, the second Yes.
        p.Answers = {false, true};
        TSetupWizard w;
        EXPECT_FALSE(w.CloseRequest(p));
        EXPECT_FALSE(w.SetupAbandoned());
        EXPECT_TRUE(w.CloseRequest(p));
        EXPECT_TRUE(w.SetupAbandoned());
        EXPECT_EQ(p.Shown.size(), 2u);
    }
    {  // After Finish it closes without a question.
        RecordingPrompts p;
        TMemorySettingsBackend b;
        TRegIni ini(b);
        TSetupWizard w;
        w.Next("", p);
        w.Next("ns.example.org", p);
        w.Finish("ns.example.org", "Jo", "jo@example.org", ini, p);
        EXPECT_TRUE(w.CloseRequest(p));
        EXPECT_FALSE(w.SetupAbandoned());
        EXPECT_TRUE(p.Shown.empty());
    }
    {  // Finish on another page does nothing.
        RecordingPrompts p;
        TMemorySettingsBackend b;
        TRegIni ini(b);
        TSetupWizard w;
        // The input is valid, so only the page holds Finish back. None comes back here as it does
        // after a successful save, so a caller has to ask SetupFinished to learn whether anything
        // was stored.
        EXPECT_EQ(w.Finish("ns.example.org", "Jo", "jo@example.org", ini, p), TSetupField::None);
        EXPECT_FALSE(w.SetupFinished());
        EXPECT_TRUE(b.Values.empty());
    }
}

}  // namespace
}  // namespace zp::gui
