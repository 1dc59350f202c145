// The About box "About ZelvaPost": the program's title, version and build, and "Ok".
#pragma once

#include <QDialog>

class TAboutBox : public QDialog {
    Q_OBJECT
  public:
    explicit TAboutBox(QWidget* parent = nullptr);
};
