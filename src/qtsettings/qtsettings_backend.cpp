#include "qtsettings_backend.h"

#include <QSettings>
#include <QString>
#include <QStringList>

namespace zp {

TQtSettingsBackend::TQtSettingsBackend()
    : settings_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                            QStringLiteral("Tarnwex"),
                                            QStringLiteral("ZelvaPost"))) {}

TQtSettingsBackend::~TQtSettingsBackend() = default;

// QSettings creates its file with the first write; there is nothing to open beforehand.
void TQtSettingsBackend::OpenKey() {}

std::optional<std::string> TQtSettingsBackend::ReadValue(const std::string& section,
                                                         const std::string& name) {
    QString key = QString::fromStdString(section) + '/' + QString::fromStdString(name);
    QVariant v = settings_->value(key);
    if (!v.isValid()) return std::nullopt;
    // An unquoted value with commas, typed into the file by hand, comes back as a list.
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QStringLiteral(", ")).toStdString();
    if (!v.canConvert<QString>()) throw ERegistryError("Invalid data type for '" + name + "'");
    return v.toString().toStdString();
}

void TQtSettingsBackend::WriteValue(const std::string& section, const std::string& name,
                                    const std::string& value) {
    QString key = QString::fromStdString(section) + '/' + QString::fromStdString(name);
    settings_->setValue(key, QString::fromStdString(value));
    settings_->sync();
    if (settings_->status() != QSettings::NoError)
        throw ERegistryError("Failed to set data for '" + name + "' in " +
                             settings_->fileName().toStdString());
}

}  // namespace zp
