/*
 * Checks the settings backend, the password key file and the command-line program against real
 * files under one temporary home. The global environment creates that home before the first test,
 * and the tests then share whatever has been written there. Cli starts a child process that
 * inherits the changed environment variables, so it works on the same temporary folders as the
 * in-process tests.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "data_home.h"
#include "password_key.h"
#include "qtsettings_backend.h"
#include "tempdir.h"

namespace zp {
namespace {

// QSettings fixes its paths at first use, so the whole program runs under one fresh home.
test::DataHome* home = nullptr;

class HomeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");  // never touch the user's keyring
        home = new test::DataHome;
    }
    void TearDown() override {
        delete home;
        home = nullptr;
    }
};
// Registered during static initialisation, before the tests run; googletest takes ownership of the
// environment object, so nothing here deletes it.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

std::filesystem::path ConfFile() {
    return home->Config() / "Tarnwex" / "ZelvaPost.ini";
}

// Runs zelvapost-cli with `args`; returns its exit status and standard output.
std::pair<int, std::string> Cli(const std::string& args) {
    // The shell parses `args`, so names with spaces need quotes, and '$1E' needs single quotes to
    // escape expansion.
    std::string cmd = std::string(ZP_CLI_PATH) + " " + args + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return {-1, ""};
    std::string out;
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    int status = pclose(f);
    // WEXITSTATUS means something only after a normal exit, so a child ended by a signal gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(QtSettings, ValuesLiveInTheSettingsGroupOfTheIniFile) {
    {
        TQtSettingsBackend backend;
        TRegIni ini(backend);
        // The default of 99 and the missing file both need a home where no earlier test has stored
        // settings, so this test must stay ahead of those that write.
        EXPECT_EQ(ini.BucketSize(), 99);
        EXPECT_FALSE(std::filesystem::exists(ConfFile()));  // nothing written by reading
        ini.SetBucketSize(42);
        ini.SetDNSNameServer("ns.example.org");
        ini.ClearLastParamStr();
    }
    std::string text = test::ReadFile(ConfFile());
    EXPECT_NE(text.find("[Settings]"), std::string::npos) << text;
    EXPECT_NE(text.find("BucketSize=42"), std::string::npos) << text;
    TQtSettingsBackend backend;
    TRegIni ini(backend);
    EXPECT_EQ(ini.BucketSize(), 42);
    EXPECT_EQ(ini.DNSNameServer(), "ns.example.org");
    // A cleared value still exists and reads as empty text, while a key that was not written gives
    // nullopt.
    EXPECT_EQ(backend.ReadValue("Settings", "LastParamStr"), "");
    EXPECT_EQ(backend.ReadValue("Settings", "Nothing"), std::nullopt);
}

TEST(QtSettings, FontTextWithCommasRoundTrips) {
    TFontValue f{"Courier New", 9, 0x00336699, true, false, false, true};
    {
        TQtSettingsBackend backend;
        TRegIni(backend).WriteEditFont(f);
    }
    TQtSettingsBackend backend;
    TRegIni ini(backend);
    TFontValue back;
    ini.ReadEditFont(back);
    EXPECT_EQ(back, f);
}

TEST(QtSettings, KeyFileWithoutSecretService) {
    TPasswordKey k = LoadPopPasswordKey();
    auto path = home->Config() / "Tarnwex" / "ZelvaPost.key";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(LoadPopPasswordKey(), k);
}

TEST(QtSettings, CliSettingsCommand) {
    EXPECT_EQ(Cli("settings set CharSet -1").first, 0);
    EXPECT_EQ(Cli("settings get CharSet"), (std::pair<int, std::string>{0, "0\n"}));
    // The $ prefix marks hexadecimal: 1E is 1 * 16 + 14 = 30, and the lookup below also shows that
    // the case of the name is ignored.
    EXPECT_EQ(Cli("settings set SendWrap '$1E'").first, 0);
    EXPECT_EQ(Cli("settings get sendwrap"), (std::pair<int, std::string>{0, "30\n"}));
    EXPECT_EQ(Cli("settings set 'DNS Name Server2' ns2.example.org").first, 0);
    EXPECT_EQ(Cli("settings get 'DNS Name Server2'").second, "ns2.example.org\n");
    EXPECT_EQ(Cli("settings set Notify 0").first, 0);
    EXPECT_EQ(Cli("settings set Notify maybe").first, 2);
    EXPECT_EQ(Cli("settings set SendWrap wide").first, 2);
    EXPECT_EQ(Cli("settings get NoSuchSetting").first, 2);
    auto [rc, list] = Cli("settings list");
    EXPECT_EQ(rc, 0);
    // The rejected "maybe" and "wide" must have left the earlier values in place.
    EXPECT_NE(list.find("Notify=0\n"), std::string::npos);
    EXPECT_NE(list.find("SendWrap=30\n"), std::string::npos);
    EXPECT_NE(list.find("\nBucketSize="), std::string::npos);
}

}  // namespace
}  // namespace zp
