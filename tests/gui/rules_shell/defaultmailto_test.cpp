/*
 * Checks how the program finds out whether it handles mailto links, registers itself for them, and
 * asks the user about it. TDefaultMailTo reaches xdg-mime only through a runner passed to it, so a
 * fake can supply the exit code and output and keep the command lines. The desktop entry text is
 * checked as a plain string. CheckDefaultMailProgram is driven through a scripted host whose list
 * of steps shows both what was done and in which order.
 */
#include "shell/rules/DefaultMailTo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zp::gui {
namespace {

// A runner that answers the query with `query` and the registration with `reg`, and keeps
// every command line.
struct TFakeXdgMime {
    // The fields are, in order: whether the program started, its exit code, its output and its
    // error output. Both defaults stand for a run that succeeded silently.
    TCommandResult query{true, 0, "", ""};
    TCommandResult reg{true, 0, "", ""};
    std::vector<std::vector<std::string>> calls;
    // The returned function keeps a pointer to this object, so the fake must outlive whatever
    // holds the runner. In return, a test can change query or reg later and the next call sees it.
    TCommandRunner runner() {
        return [this](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            // Only the second word decides which answer is given. A command line with fewer than
            // two words makes at() throw.
            return argv.at(1) == "query" ? query : reg;
        };
    }
};

TEST(DefaultMailTo, QueryNamesOurEntry) {
    struct Case {
        const char* name;
        TCommandResult query;
        bool isDefault;
        bool error;
    };
    // Entries are split at semicolons and compared whole and without regard to case:
    // "ZelvaPost.desktop" counts as ours, "old-zelvapost.desktop" does not.
    const Case cases[] = {
        {"ours", {true, 0, "zelvapost.desktop\n", ""}, true, false},
        {"ours among others",
         {true, 0, "thunderbird.desktop;ZelvaPost.desktop;\n", ""},
         true,
         false},
        {"another program", {true, 0, "claws-mail.desktop\n", ""}, false, false},
        {"a name that only contains ours", {true, 0, "old-zelvapost.desktop\n", ""}, false, false},
        {"none set", {true, 0, "\n", ""}, false, false},
        {"xdg-mime fails", {true, 2, "", "xdg-mime: no method available\n"}, false, true},
        {"xdg-mime missing", {false, -1, "", ""}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFakeXdgMime fake;
        fake.query = c.query;
        TDefaultMailTo mailto(fake.runner());
        EXPECT_EQ(mailto.IsDefault(), c.isDefault);
        // IsDefault is false both for another program and for a failed query; only the error text
        // tells the two apart. An empty answer, as in "none set", is not an error.
        EXPECT_EQ(!mailto.QueryError().empty(), c.error);
        // Stops the test here if no call was made, because the next check reads calls[0].
        ASSERT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"xdg-mime", "query", "default",
                                                           "x-scheme-handler/mailto"}));
    }
}

TEST(DefaultMailTo, RegisterReportsTheReason) {
    TFakeXdgMime fake;
    TDefaultMailTo mailto(fake.runner());
    // An empty string means success; otherwise the result is the text to show.
    EXPECT_EQ(mailto.RegisterAsDefault(), "");
    EXPECT_EQ(fake.calls.back(),
              (std::vector<std::string>{"xdg-mime", "default", "zelvapost.desktop",
                                        "x-scheme-handler/mailto"}));
    fake.reg = {true, 4, "", "xdg-mime: cannot write mimeapps.list: Permission denied\n"};
    // The message joins the exit code and the error output, with the trailing line break removed.
    EXPECT_EQ(mailto.RegisterAsDefault(),
              "ZelvaPost could not be made the default mail program: xdg-mime ended with exit "
              "code 4: xdg-mime: cannot write mimeapps.list: Permission denied");
    fake.reg = {false, -1, "", ""};
    EXPECT_NE(mailto.RegisterAsDefault().find("could not be started"), std::string::npos);
}

// In the file, the quoted path has two backslashes before the "$", and "100%" becomes "100%%",
// since a single "%" starts a field code such as the %u at the end.
TEST(DefaultMailTo, DesktopEntry) {
    const std::string plain = DesktopEntryText("/usr/bin/zelvapost");
    EXPECT_NE(plain.find("\nExec=/usr/bin/zelvapost /mailurl:%u\n"), std::string::npos);
    EXPECT_NE(plain.find("\nMimeType=x-scheme-handler/mailto;\n"), std::string::npos);
    EXPECT_NE(plain.find("\nIcon=zelvapost\n"), std::string::npos);
    // rfind with position 0 can match only at the very start, so the group header must come first.
    EXPECT_EQ(plain.rfind("[Desktop Entry]\n", 0), 0u);
    // A path with a blank, a "$" and a "%" is quoted and escaped.
    EXPECT_NE(DesktopEntryText("/home/me/my $work/100%/zelvapost")
                  .find("\nExec=\"/home/me/my \\\\$work/100%%/zelvapost\" /mailurl:%u\n"),
              std::string::npos);
}

struct TScriptedNotDefault : TNotDefaultHost {
    bool makeDefault = true, isDefault = false;
    TNotDefaultReply reply;
    std::string registerError;
    std::vector<std::string> steps;
    // Leaves no step, so the row with the check turned off can expect an empty list.
    bool MakeDefault() override { return makeDefault; }
    bool IsDefault() override {
        steps.push_back("query");
        return isDefault;
    }
    TNotDefaultReply AskNotDefault() override {
        steps.push_back("ask");
        return reply;
    }
    void StopChecking() override { steps.push_back("MakeDefault off"); }
    std::string RegisterAsDefault() override {
        steps.push_back("register");
        return registerError;
    }
    void Error(const std::string& text) override { steps.push_back("error: " + text); }
};

TEST(DefaultMailTo, NotDefaultQuestionRows) {
    using A = TNotDefaultAnswer;
    struct Case {
        const char* name;
        bool makeDefault, isDefault;
        A answer;
        bool always;
        std::string registerError;
        std::vector<std::string> steps;
    };
    // An unticked box stops later checks after Yes or No, but not when the question is closed.
    // With Yes, the check is turned off before registering, so a failed registration does not undo
    // that choice. The first row would go on to ask and register if the switch were ignored.
    const Case cases[] = {
        {"check turned off: no query", false, false, A::Yes, true, "", {}},
        {"already the default", true, true, A::Yes, true, "", {"query"}},
        {"YES, box ticked", true, false, A::Yes, true, "", {"query", "ask", "register"}},
        {"YES, box unticked",
         true,
         false,
         A::Yes,
         false,
         "",
         {"query", "ask", "MakeDefault off", "register"}},
        {"NO, box ticked: asked again next time", true, false, A::No, true, "", {"query", "ask"}},
        {"NO, box unticked", true, false, A::No, false, "", {"query", "ask", "MakeDefault off"}},
        {"closed, box unticked: nothing kept", true, false, A::Closed, false, "", {"query", "ask"}},
        {"YES, registration fails: reported",
         true,
         false,
         A::Yes,
         true,
         "no xdg-mime",
         {"query", "ask", "register", "error: no xdg-mime"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TScriptedNotDefault host;
        host.makeDefault = c.makeDefault;
        host.isDefault = c.isDefault;
        host.reply = {c.answer, c.always};
        host.registerError = c.registerError;
        CheckDefaultMailProgram(host);
        EXPECT_EQ(host.steps, c.steps);
    }
}

}  // namespace
}  // namespace zp::gui
