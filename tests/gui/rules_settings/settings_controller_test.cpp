// The settings dialog's OK and Apply without the window: a recording host in place of the
// dialog, the store in memory and the text files in memory.
#include "settings/rules/SettingsController.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "recording_prompts.h"

namespace zp::gui {
namespace {

using Strings = std::vector<std::string>;

// Notes the calls that matter for the order as plain strings, so a test compares one list. SetBusy
// only moves a counter, and the readers Data, HeaderLines and SignatureLines leave no trace, so
// these four never appear in an expected list.
struct RecordingHost : TSettingsHost {
    TSettingsDialogData data = LoadDialogData(TSettingsValues{});
    Strings header{"Regards"}, signature{"Ann"};
    bool updateRuns = true;  // the address update is not stopped by the user
    Strings calls;
    int busy = 0;  // the wait cursor's depth now
    // Runs inside UpdateAddresses, so a test can change the controller's state in the middle of
    // Apply or Ok.
    std::function<void()> onUpdate;

    TSettingsDialogData Data() override { return data; }
    Strings HeaderLines() override { return header; }
    Strings SignatureLines() override { return signature; }
    bool UpdateAddresses() override {
        calls.push_back("address update");
        if (onUpdate) onUpdate();
        return updateRuns;
    }
    void ShowRefused(TSettingsRefusal where) override {
        calls.push_back(where == TSettingsRefusal::Spelling ? "show spelling"
                        : where == TSettingsRefusal::Port   ? "show port"
                                                            : "show retry schedule");
    }
    // Counting up and down shows an unbalanced call: a test that ends at 0 had each wait cursor
    // taken away again, on the failure path as well.
    void SetBusy(bool on) override { busy += on ? 1 : -1; }
    void SetApplyEnabled(bool on) override { calls.push_back(on ? "apply on" : "apply off"); }
    void ReloadWorkingCopies() override { calls.push_back("reload"); }
    void SettingsApplied(bool font) override { calls.push_back(font ? "applied, font" : "applied"); }
    void Close() override { calls.push_back("close"); }
};

struct Files {
    Strings header{"Old header"}, signature{"Old sig"};
    bool failWrite = false;
    // The four functions, in order, read the header, read the signature, write the header and
    // write the signature. They capture this, so the Files object must stay in place as long as
    // the controller uses them.
    TSettingsTexts Texts() {
        return {[this] { return header; }, [this] { return signature; },
                [this](const Strings& l) {
                    if (failWrite) throw std::runtime_error("disk full");
                    header = l;
                },
                [this](const Strings& l) { signature = l; }};
    }
};

// Members are built in the order of declaration, so controller has to stay last: it takes host,
// ini, prompts and the text functions, and ini needs backend before it.
struct Fixture {
    RecordingHost host;
    TMemorySettingsBackend backend;
    TRegIni ini{backend};
    test::RecordingPrompts prompts;
    Files files;
    TSettingsController controller{host, ini, prompts, files.Texts()};
    Fixture() {
        // Brings the controller to the state of a dialog just opened: the old texts are read and
        // the current server names are remembered, so no change flag is set.
        controller.ReadTexts();
        controller.State().Shown(host.data.Values.DNSNameServer, host.data.Values.DNSNameServer2);
    }
};

TEST(SettingsController, ApplyRefusalsPointToTheirControlAndStoreNothing) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;
        Strings shown, calls;
    };
    // Each row spoils one thing in an otherwise valid dialog. The last one sets no onUpdate, so
    // nothing reports the new server as looked up; Apply returns false and stores nothing,
    // although the update itself ran.
    const Case cases[] = {
        {"no language", [](Fixture& f) { f.host.data.Values.SpellDics.fill(false); },
         {std::string("E:") + kNoLanguage}, {"show spelling"}},
        {"bad port", [](Fixture& f) { f.host.data.PortText = "0"; },
         {std::string("E:") + kPortInvalid}, {"show port"}},
        {"bad retry schedule", [](Fixture& f) { f.host.data.Values.RetrySchedule = "1m, 5x"; },
         {"E:" + RetryScheduleError([] {
              // The expected message comes from the same rule with the same bad schedule, so its
              // wording is not repeated here.
              TSettingsDialogData d = LoadDialogData(TSettingsValues{});
              d.Values.RetrySchedule = "1m, 5x";
              return d;
          }())},
         {"show retry schedule"}},
        {"a changed name server runs the address update first",
         [](Fixture& f) { f.controller.State().ServerTextChanged(1, "ns.other.test"); },
         {std::string("I:") + kServerChangedNotice}, {"address update"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.arrange(f);
        EXPECT_FALSE(f.controller.Apply()) << c.name;
        EXPECT_EQ(f.prompts.Shown, c.shown) << c.name;
        EXPECT_EQ(f.host.calls, c.calls) << c.name;
        EXPECT_TRUE(f.backend.Values.empty()) << c.name << ": nothing stored";
        EXPECT_EQ(f.files.header, Strings{"Old header"}) << c.name;
    }
}

TEST(SettingsController, ApplyStoresWritesTheTextsAndTellsTheWindows) {
    Fixture f;
    f.controller.State().MarkChanged();
    f.controller.State().FontChosen();
    f.host.data.Values.SendWrap = 72;
    ASSERT_TRUE(f.controller.Apply());
    // The reload comes before the windows are told, so a window that reacts to SettingsApplied
    // finds the new working copies.
    EXPECT_EQ(f.host.calls, (Strings{"reload", "apply off", "applied, font"}));
    EXPECT_EQ(f.host.busy, 0) << "the wait cursor is gone";
    EXPECT_EQ(f.backend.Values.at({"Settings", "SendWrap"}), "72");
    EXPECT_EQ(f.files.header, Strings{"Regards"});
    EXPECT_EQ(f.files.signature, Strings{"Ann"});
    EXPECT_EQ(f.controller.StoredHeaderText(), Strings{"Regards"});
    EXPECT_FALSE(f.controller.State().DataChanged);
    EXPECT_FALSE(f.controller.State().FontChanged);

    // A second Apply: the font is no news any more.
    f.host.calls.clear();
    // Apply does its work even though DataChanged is false by now; leaving it out when nothing
    // changed is up to Ok.
    ASSERT_TRUE(f.controller.Apply());
    EXPECT_EQ(f.host.calls.back(), "applied");
}

TEST(SettingsController, AFailedStoreReloadsWhatWasWrittenAndKeepsTheDialogOpen) {
    Fixture f;
    f.files.failWrite = true;
    f.controller.State().MarkChanged();
    f.controller.State().FontChosen();
    EXPECT_FALSE(f.controller.Apply());
    EXPECT_EQ(f.prompts.Shown, Strings{"E:disk full"});
    // The settings were stored before the texts: the working copies follow them; Apply stays
    // on, the font stays to be applied and the windows hear of the settings only.
    EXPECT_FALSE(f.backend.Values.empty());
    EXPECT_EQ(f.host.calls, (Strings{"reload", "applied"}));
    EXPECT_EQ(f.host.busy, 0);
    EXPECT_TRUE(f.controller.State().FontChanged);
    EXPECT_EQ(f.controller.StoredHeaderText(), Strings{"Old header"});

    f.host.calls.clear();
    // The changes are still pending, so Ok applies again and meets the same write error; with
    // nothing pending it would close at once.
    f.controller.Ok();
    EXPECT_EQ(std::count(f.host.calls.begin(), f.host.calls.end(), "close"), 0)
        << "OK after a failed store leaves the dialog open";
}

TEST(SettingsController, OkOrder) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;
        Strings calls;
    };
    // The rows give the order of Ok: the language check, the address update for a changed server,
    // Apply, and Close only if all of that went through.
    const Case cases[] = {
        {"nothing changed closes", [](Fixture&) {}, {"close"}},
        {"changed data is applied, then the dialog closes",
         [](Fixture& f) { f.controller.State().MarkChanged(); },
         {"reload", "apply off", "applied", "close"}},
        {"no language stops before anything",
         [](Fixture& f) {
             // Both problems are set at once to show which wins: Ok refuses for the missing
             // language before any look-up, whereas ApplyCheck on its own puts a changed server
             // first.
             f.host.data.Values.SpellDics.fill(false);
             f.controller.State().ServerTextChanged(1, "ns.other.test");
         },
         {"show spelling"}},
        {"a changed server: the address update, then Apply",
         [](Fixture& f) {
             f.controller.State().ServerTextChanged(1, "ns.other.test");
             // The look-up reports the typed name as known, which clears the changed flag of
             // server 1, and the Apply that follows goes on to store.
             f.host.onUpdate = [&f] { f.controller.State().AddressesLookedUp("ns.other.test", ""); };
         },
         {"address update", "reload", "apply off", "applied", "close"}},
        {"an address update the user stopped keeps the dialog open",
         [](Fixture& f) {
             f.controller.State().ServerTextChanged(2, "ns.other.test");
             f.host.updateRuns = false;
         },
         {"address update"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.arrange(f);
        f.controller.Ok();
        EXPECT_EQ(f.host.calls, c.calls) << c.name;
    }
}

TEST(SettingsController, TextsThatCannotBeReadAreEmptyAndSaySo) {
    RecordingHost host;
    TMemorySettingsBackend backend;
    TRegIni ini{backend};
    test::RecordingPrompts prompts;
    // The writers are null because this case only reads. The header reader throws, and the
    // signature must still be read after it.
    TSettingsTexts texts{[]() -> Strings { throw std::runtime_error("no header"); },
                         [] { return Strings{"Sig"}; }, nullptr, nullptr};
    TSettingsController c(host, ini, prompts, texts);
    EXPECT_EQ(c.ReadTexts(), Strings{"no header"});
    EXPECT_TRUE(c.StoredHeaderText().empty());
    EXPECT_EQ(c.StoredSignatureText(), Strings{"Sig"});
}

}  // namespace
}  // namespace zp::gui
