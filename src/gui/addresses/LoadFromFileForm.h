// The list-file window "Load File": loads one recipient list from, or saves it to, a list file
// ("*.zpa", rows "Name|Address") or a text file with one address per line. Lives for one
// operation; the counters show the progress of a single-address file, and Cancel stops it.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "core/addresses/LoadFromFile.h"
#include "core/util/prompts.h"

class QLabel;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QWidget;

namespace zp::gui {

class TLoadFromFileForm : public QDialog {
    Q_OBJECT
  public:
    TLoadFromFileForm(TRecipientList& list, int targetList, bool saveMode,
                      QWidget* parent = nullptr);
    ~TLoadFromFileForm() override;

    void SetMode(bool save);
    void setPrompts(TUserPrompts* prompts) { prompts_ = prompts; }
    TUserPrompts& prompts();
    // The file chooser (tests replace it): given the title, the filter and whether the file
    // is saved, the chosen path or empty for Cancel.
    std::function<QString(const QString& title, const QString& filter, bool save)> chooseFile;

    void DoFileBtnClick();
    void CancelBtnClick();

    bool SaveMode = false;
    int TargetList = 0;
    bool Cancelled = false;
    QRadioButton *ZelvaPostRadio, *SingleAddressRadio;
    QPushButton *FileBtn, *CancelBtn;
    QLabel *fdTotalAddresses, *fdCurrentAddress, *fdAddressLeft;

  private:
    void Finish(const QString& message, bool isError);
    void showProgressPage(const QString& what, bool counters);

    TRecipientList& list_;
    TUserPrompts* prompts_ = nullptr;
    std::unique_ptr<TUserPrompts> ownPrompts_;
    QLabel* topLabel_;
    QLabel* notifyLabel_;
    QStackedWidget* pages_;
    QWidget* statPanel_;
};

}  // namespace zp::gui
