// The user's copy of the desktop entry: written for a program run from anywhere, left out for an
// installed program whose entry the system's applications already hold (it would hide that one
// and outlive the package).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "shell/DefMailTo.h"

namespace {

void WriteFile(const QString& path, const QByteArray& text, bool executable = false) {
    QDir().mkpath(path.section('/', 0, -2));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text);
    file.close();
    if (executable) file.setPermissions(file.permissions() | QFile::ExeOwner);
}

// Sets an environment variable for the life of the object.
class TEnv {
  public:
    TEnv(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)) {
        had_ = qEnvironmentVariableIsSet(name);
        qputenv(name, value);
    }
    ~TEnv() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

  private:
    const char* name_;
    QByteArray old_;
    bool had_ = false;
};

TEST(DesktopEntry, UserCopyOnlyWhenNoSystemEntryStartsThisProgram) {
    struct Case {
        const char* what;
        const char* systemExec;  // Exec of the system's entry; nullptr: there is none
        bool userCopy;
    };
    // "@PROGRAM@" is this test's program by its path, "@OTHER@" another program.
    const Case cases[] = {
        {"no system entry", nullptr, true},
        {"the system entry names this program by its path", "@PROGRAM@ /mailurl:%u", false},
        {"the system entry names this program found on PATH", "zelvapost /mailurl:%u", false},
        {"the system entry names this program quoted", "\"@PROGRAM@\" /mailurl:%u", false},
        {"the system entry names another program", "@OTHER@ /mailurl:%u", true},
        {"the system entry's program is not on PATH", "zelvapost-gone /mailurl:%u", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString bin = dir.path() + "/bin", program = bin + "/zelvapost";
        WriteFile(program, "#!/bin/sh\n", true);
        WriteFile(dir.path() + "/elsewhere/zelvapost", "#!/bin/sh\n", true);
        const QString system = dir.path() + "/system", user = dir.path() + "/user";
        if (c.systemExec) {
            QString exec = QString::fromUtf8(c.systemExec);
            exec.replace("@PROGRAM@", program)
                .replace("@OTHER@", dir.path() + "/elsewhere/zelvapost");
            WriteFile(system + "/applications/zelvapost.desktop",
                      "[Desktop Entry]\nType=Application\nName=ZelvaPost\nExec=" + exec.toUtf8() +
                          "\nMimeType=x-scheme-handler/mailto;\n");
        }
        TEnv dataHome("XDG_DATA_HOME", user.toUtf8());
        TEnv dataDirs("XDG_DATA_DIRS", system.toUtf8());
        TEnv path("PATH", bin.toUtf8() + ":/usr/bin:/bin");

        EXPECT_EQ(zp::gui::InstallDesktopEntry(program).toStdString(), "");
        const QString copy = user + "/applications/zelvapost.desktop";
        ASSERT_EQ(QFile::exists(copy), c.userCopy);
        if (c.userCopy) {
            QFile file(copy);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_TRUE(file.readAll().contains("\nExec=" + program.toUtf8() + " /mailurl:%u\n"));
        }
    }
}

}  // namespace
