/*
 * Stacks three centred labels above a button whose click closes the dialog through
 * QDialog::accept; the widgets are children of the dialog, which deletes them.
 */
#include "shell/AboutBox.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/Version.h"

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName("AboutBox");
    setWindowTitle("About ZelvaPost");
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(zp::gui::kProgramTitle, this);
    title->setObjectName("ProductName");
    QFont f = title->font();
    // Relative to the label's own font, so the title stays larger on a desktop with big text: 10
    // points become 16.
    f.setPointSize(f.pointSize() + 6);
    f.setBold(true);
    title->setFont(f);
    title->setAlignment(Qt::AlignCenter);
    auto* version = new QLabel(zp::gui::kVersionText, this);
    version->setObjectName("Version");
    version->setAlignment(Qt::AlignCenter);
    auto* build = new QLabel(zp::gui::kBuildText, this);
    build->setObjectName("Build");
    build->setAlignment(Qt::AlignCenter);
    auto* ok = new QPushButton("Ok", this);
    ok->setObjectName("OKButton");
    // Enter presses this button even when it has no focus.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(title);
    layout->addWidget(version);
    layout->addWidget(build);
    layout->addSpacing(12);
    layout->addWidget(ok, 0, Qt::AlignCenter);
    setMinimumWidth(300);
}
