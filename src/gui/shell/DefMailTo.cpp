#include "shell/DefMailTo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace zp::gui {

TCommandResult RunCommand(const std::vector<std::string>& argv) {
    TCommandResult result;
    if (argv.empty()) return result;
    QStringList args;
    for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
    QProcess process;
    process.start(QString::fromStdString(argv[0]), args);
    if (!process.waitForStarted(10000)) return result;
    result.Started = true;
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(1000);
        result.Err = "no answer after 30 seconds";
        return result;
    }
    result.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.Out = process.readAllStandardOutput().toStdString();
    result.Err = process.readAllStandardError().toStdString();
    return result;
}

namespace {

// Writes `data` to `path` (atomically) unless the file already holds exactly that.
QString WriteWhenDifferent(const QString& path, const QByteArray& data) {
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == data) return {};
    existing.close();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        return path + ": " + file.errorString();
    return {};
}

// True when `entry` exists and its Exec line starts this very program (a bare name is looked
// up on PATH, as the desktop does).
bool EntryStarts(const QString& entry, const QString& exec) {
    QFile file(entry);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.startsWith("Exec=")) continue;
        const QString value = line.mid(5);
        QString program = value.startsWith('"') ? value.mid(1, value.indexOf('"', 1) - 1)
                                                : value.section(' ', 0, 0);
        if (!program.contains('/')) program = QStandardPaths::findExecutable(program);
        const QString target = QFileInfo(program).canonicalFilePath();
        return !target.isEmpty() && target == QFileInfo(exec).canonicalFilePath();
    }
    return false;
}

}  // namespace

QString InstallDesktopEntry(const QString& exec) {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) return "no folder for the user's applications";
    // An installed program has its entry among the system's applications already; a copy in
    // the user's folder would hide that one and stay in the menu after the program is removed.
    for (const QString& dir :
         QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        if (dir != data && EntryStarts(dir + "/applications/" + kDesktopFileName, exec)) return {};
    }
    const std::string entry = DesktopEntryText(exec.toStdString());
    QString error = WriteWhenDifferent(data + "/applications/" + kDesktopFileName,
                                       QByteArray::fromStdString(entry));
    if (!error.isEmpty()) return error;
    QFile icon(":/icons/zelvapost.svg");
    if (!icon.open(QIODevice::ReadOnly)) return "the program's icon is missing";
    return WriteWhenDifferent(data + "/icons/hicolor/scalable/apps/zelvapost.svg", icon.readAll());
}

}  // namespace zp::gui
