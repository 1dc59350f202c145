// The mail is readable by its owner only: every folder and file the program creates in its
// data directory is 0700 or 0600, whatever the umask; an existing data directory that others
// can read is tightened with a note in the log; without a home there is no data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "addresses/AddressBook.h"
#include "check/PasswordProtect.h"
#include "check/PopAccounts.h"
#include "data_home.h"
#include "recording_prompts.h"
#include "send/SendAccounts.h"
#include "send/sendlog.h"
#include "settings/MiscProcs.h"
#include "store/msgstore.h"
#include "tempdir.h"
#include "util/atomic_file.h"

namespace zp {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the umask for one test (the test process has no other threads) and restores it.
struct Umask {
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

struct Env {
    Env(const char* name) : name(name) {
        if (const char* v = std::getenv(name)) old = v;
    }
    ~Env() {
        if (old)
            setenv(name, old->c_str(), 1);
        else
            unsetenv(name);
    }
    const char* name;
    std::optional<std::string> old;
};

TEST(Privacy, EveryFileAndFolderIsOwnerOnlyUnderUmask000) {
    Umask open(0);
    test::DataHome home;
    const fs::path data = ProgramDir();
    EXPECT_EQ(CurrentUmask(), 0u);  // read without being changed

    // Every writer of the data directory, once.
    test::RecordingPrompts prompts;
    TPopAccounts pop;
    ASSERT_TRUE(pop.AddNew({"Work", "pop.a.test", "ann", "pw", "pw"}, MessagesDir(), prompts));
    pop.SaveToFile(data / kPopAccountsFile, LoadOrCreateKeyFile(DefaultKeyFilePath()));
    TSendAccounts send;
    send.AddAccountRow("Home", "Ann", "ann@a.test", "TRUE");
    send.SaveToFile(data / "ZelvaAct.act");
    TAddressBook book;
    book.SaveToFile(data / "ZelvaAdr.Adr");
    WriteHeaderText({"Dear all,"});
    WriteSignatureText({"-- "});
    TSendLogFile log(data / kLogFileName);
    log.StartSend(true);
    EXPECT_TRUE(log.AppendToLogFile(0, "started"));
    TMessageStore store;
    TmsRemoteInfoItem item;
    item.UIDL = "u1";
    store.SaveRetrievedMessage("Work", item, "Subject: x\r\n\r\nbody\r\n.\r\n");
    store.SaveRetrievedMessage("New Account", item, "Subject: x\r\n\r\nbody\r\n.\r\n");

    int files = 0, folders = 0;
    for (const fs::path& root : {data, home.Config() / "Tarnwex"}) {
        EXPECT_EQ(ModeOf(root), 0700u) << root;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_directory()) {
                ++folders;
                EXPECT_EQ(ModeOf(e.path()), 0700u) << e.path();
            } else {
                ++files;
                EXPECT_EQ(ModeOf(e.path()), 0600u) << e.path();
            }
        }
    }
    EXPECT_EQ(folders, 3);   // Messages, Messages/Work, Messages/New Account
    EXPECT_EQ(files, 13);    // 6 data files, 2 x (message, index, UIDL list), the key file
}

TEST(Privacy, AnExistingDataDirectoryIsTightenedWithANote) {
    test::DataHome home;
    fs::create_directories(home.Data() / "Messages");
    fs::permissions(home.Data(), fs::perms(0755));
    fs::permissions(home.Data() / "Messages", fs::perms(0750));
    ProgramDir();
    EXPECT_EQ(ModeOf(home.Data()), 0700u);
    EXPECT_EQ(ModeOf(home.Data() / "Messages"), 0700u);
    ASSERT_EQ(DataDirNotes().size(), 2u);  // the data folder, then "Messages"
    EXPECT_NE(DataDirNotes()[1].find("Messages"), std::string::npos) << DataDirNotes()[1];
    EXPECT_NE(DataDirNotes()[0].find("(mode 0755)"), std::string::npos) << DataDirNotes()[0];
    const std::string logged = test::ReadFile(home.Data() / kLogFileName);
    EXPECT_NE(logged.find("(ZelvaPost)" + DataDirNotes()[0]), std::string::npos) << logged;
}

TEST(Privacy, NoHomeNoDataDirectory) {
    Env z("ZELVAPOST_HOME"), x("XDG_DATA_HOME"), c("XDG_CONFIG_HOME"), h("HOME");
    unsetenv("ZELVAPOST_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    try {
        ProgramDir();
        ADD_FAILURE() << "a data directory without a home";
    } catch (const EFileError& e) {
        EXPECT_NE(std::string(e.what()).find("Neither HOME nor XDG_DATA_HOME is set"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_THROW(ConfigDir(), EFileError);
    // XDG_DATA_HOME alone is enough.
    test::TempDir xdg;
    setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
    EXPECT_EQ(ProgramDir(), (xdg / "ZelvaPost").string() + "/");
}

}  // namespace
}  // namespace zp
