// The address book window "Email Address Book": the contacts (name, e-mail address and three
// telephone numbers) kept in "ZelvaAdr.Adr", and the To, Cc and Bcc recipient lists of the
// message being composed. Created once at start-up, shown modally in plain mode (contacts) or
// in recipient mode (also the three lists and the typed-address field). The listing and the
// lists are models over the Qt-free data, so books of many thousand contacts open at once.
#pragma once

#include <QDialog>
#include <QListView>
#include <functional>
#include <memory>

#include "addresses/rules/AddressBookRules.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace zp::gui {

struct TAppContext;
class TRowListModel;

// A list view over a row list that drags its selection and takes drops from the address
// book's other lists; `dropped` gets the source list's id.
class TRowListView : public QListView {
    Q_OBJECT
  public:
    TRowListView(int id, QWidget* parent = nullptr);
    int id() const { return id_; }
    // Which source lists a drop may come from.
    std::function<bool(int source)> acceptsFrom;
    std::function<void(int source)> dropped;
    std::function<void()> deletePressed;

  protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    int sourceOf(const QMimeData* m) const;
    int id_;
};

class TAddressBookForm : public QDialog {
    Q_OBJECT
  public:
    explicit TAddressBookForm(const std::filesystem::path& file, QWidget* parent = nullptr);
    ~TAddressBookForm() override;

    TAddressData& data() { return data_; }
    TAddressBookState& state() { return state_; }
    // The message of a contacts file that could not be read at start-up, if any.
    std::optional<std::string> LoadMessage;

    void setPrompts(TUserPrompts* prompts) { prompts_ = prompts; }
    TUserPrompts& prompts();
    // The "Rename" input box (tests replace it); an empty answer cancels.
    std::function<QString()> askNewName;

    // Opening from the composer: modal, returns after the window closed.
    void ShowForRecipients(int which);
    void ShowPlain();
    // The recipient lists were changed from outside (cleared, filled by a mailto request).
    void listsChanged();
    // Called after every close (the composer refreshes its summaries).
    std::function<void()> onClosed;

    // Commands (named as their buttons' events).
    void NewContactBtnClick();
    void SaveChangeBtnClick();
    void CancelEntryBtnClick();
    void RenameContactBtnClick();
    void DeleteContactBtnClick();
    void AddRecipients(int list);  // the "To:", "Cc:", "Bcc:" buttons
    void ClearList(int list);
    void OpenListFile(int list, bool save);
    void CloseBtnClick();

    QListView* listing() const { return listing_; }
    TRowListView* recipientView(int list) const { return lists_[list]; }
    QLineEdit* sendToEdit() const { return sendToEdit_; }
    QLineEdit *AddEntryEdit, *EmailEdit, *HomePhoneEdit, *WorkPhoneEdit, *FaxPhoneEdit;
    QLabel* totalLabel() const { return totalLabel_; }

  protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void applyMode();
    void ShowContact();
    void UpdateTotal();
    void syncSelection();
    void syncRecipientSelection(int list);
    void selectContact(int row);
    void refreshContacts();
    void refreshList(int list, bool selectCurrent = true);
    void focusField(TContactField f);
    void dropOnList(int target, int source);
    void dropOnTrash(int source);
    void removeRecipients(int list, bool byDeleteKey);
    void finishClose();
    int exec() override;

    TAddressData data_;
    TAddressBookState state_;
    TUserPrompts* prompts_ = nullptr;
    std::unique_ptr<TUserPrompts> ownPrompts_;
    bool closing_ = false;

    QLabel* leftTopLabel_;
    QStackedWidget* leftStack_;
    TRowListView* listing_;
    TRowListModel* contactsModel_;
    QLabel* totalLabel_;
    QPushButton *newBtn_, *deleteBtn_, *renameBtn_, *saveBtn_, *closeBtn_;
    QWidget* recipientPanel_;
    QWidget* fieldsPanel_;
    QWidget* sendToPanel_;
    QLineEdit* sendToEdit_;
    QPushButton* targetBtns_[3];
    TRowListView* lists_[3];
    TRowListModel* listModels_[3];
};

}  // namespace zp::gui
