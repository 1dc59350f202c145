/*
 * Builds the main window, with the SEND and CHECK pages as tabs of one widget that fills its
 * centre.
 */
#include "app/ZelvaPostmain.h"

#include <QTabWidget>

TZelvaPostForm::TZelvaPostForm(QWidget* parent) : QMainWindow(parent) {
    setObjectName("ZelvaPostForm");
    setWindowTitle("ZelvaPost");
    tabs_ = new QTabWidget(this);
    sendPage_ = new QWidget(tabs_);
    checkPage_ = new QWidget(tabs_);
    tabs_->addTab(sendPage_, "Zelva SEND");
    tabs_->addTab(checkPage_, "Zelva CHECK");
    setCentralWidget(tabs_);
}
