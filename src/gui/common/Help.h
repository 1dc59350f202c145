// The program's help: one HTML file (shipped in the program's resources and installed beside
// it) with one anchor per topic, shown in the help window "ZelvaPost Help".
#pragma once

#include <QString>

class QWidget;

namespace zp::gui {

// Registers the program's resources (help, icons), which live in a static library.
void InitResources();

// Shows the help window at `topic` (an anchor such as "t5000", or empty for the contents).
void ShowHelp(QWidget* parent, const QString& topic = {});
// Closes the help window when it is open (the main window closes).
void CloseHelp();
// The anchor of a settings-dialog topic number.
QString HelpTopic(int number);

// "Tarnwex Home Page": opens the address of the HomePage setting in the web browser; while none
// is set it shows the help. A failure to start the browser is reported.
void OpenHomePage(QWidget* parent);

}  // namespace zp::gui
