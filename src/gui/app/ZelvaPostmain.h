// The main window: the two working areas "Zelva SEND" and "Zelva CHECK" on tabs.
#pragma once

#include <QMainWindow>

class QTabWidget;

class TZelvaPostForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TZelvaPostForm(QWidget* parent = nullptr);

    // The pages of the two tabs; each tab's own windows fill them.
    QWidget* sendPage() const { return sendPage_; }
    QWidget* checkPage() const { return checkPage_; }
    QTabWidget* tabs() const { return tabs_; }

private:
    QTabWidget* tabs_ = nullptr;
    QWidget* sendPage_ = nullptr;
    QWidget* checkPage_ = nullptr;
};
