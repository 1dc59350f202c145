/*
 * Runs an outside command within time limits, and installs the program's desktop entry and icon in
 * the user's data folder. Both files go through WriteWhenDifferent(), and the install functions
 * return an error text that is empty on success.
 */
#include "app/DefMailTo.h"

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
    // With its input closed, a command that reads from it gets end of file instead of waiting for
    // more.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        // The killed process gets a second to end before the QProcess object is destroyed.
        process.waitForFinished(1000);
        result.Err = "no answer after 30 seconds";
        return result;
    }
    // A crashed process has no valid exit code, so it is reported as -1.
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
    // QSaveFile replaces the target only in commit(), so a failed open, a short write or a failed
    // commit leaves the old file in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        return path + ": " + file.errorString();
    return {};
}

}  // namespace

QString InstallDesktopEntry(const QString& exec) {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) return "no folder for the user's applications";
    const std::string entry = DesktopEntryText(exec.toStdString());
    QString error = WriteWhenDifferent(data + "/applications/" + kDesktopFileName,
                                       QByteArray::fromStdString(entry));
    // The icon is tried only once the entry is in place, so the first error is the one returned.
    if (!error.isEmpty()) return error;
    QFile icon(":/icons/zelvapost.svg");
    if (!icon.open(QIODevice::ReadOnly)) return "the program's icon is missing";
    return WriteWhenDifferent(data + "/icons/hicolor/scalable/apps/zelvapost.svg", icon.readAll());
}

}  // namespace zp::gui
