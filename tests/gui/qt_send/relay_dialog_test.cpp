// The delivery part of the account dialog as a window: its controls named for assistive tools,
// enabled only for a relay, the port following the security, the password never shown, a login
// without TLS refused on Save with the focus on the user name, and a typed password handed over
// only in its protected form.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

#include "recording_prompts.h"
#include "send/AccountsForms.h"

using namespace zp;
using namespace zp::gui;

namespace {

TRelaySettings Stored() {
    TRelaySettings r;
    r.Enabled = true;
    r.Host = "smtp.example.org";
    r.Port = 587;
    r.UserName = "joe";
    r.Password = "ZP1:stored";
    return r;
}

}  // namespace

TEST(RelayDialog, ControlsFollowTheDeliveryChoiceAndTheSecurity) {
    TSendAccounts accounts;
    test::RecordingPrompts prompts;
    TAddNewAct dlg(accounts, -1, prompts);
    for (QWidget* w : std::initializer_list<QWidget*>{
             dlg.DeliveryComboBox, dlg.RelayHostEdit, dlg.RelayPortSpin, dlg.RelaySecurityComboBox,
             dlg.RelayUserEdit, dlg.RelayPasswordEdit, dlg.RelayPinEdit}) {
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
        EXPECT_NE(w->focusPolicy() & Qt::TabFocus, 0) << w->objectName().toStdString();
    }
    EXPECT_EQ(dlg.DeliveryComboBox->currentText().toStdString(), kDeliveryDirect);
    EXPECT_FALSE(dlg.RelayHostEdit->isEnabled());
    EXPECT_FALSE(dlg.RelayPasswordEdit->isEnabled());

    dlg.DeliveryComboBox->setCurrentIndex(1);
    EXPECT_EQ(dlg.DeliveryComboBox->currentText().toStdString(), kDeliveryRelay);
    EXPECT_TRUE(dlg.RelayHostEdit->isEnabled());
    EXPECT_TRUE(dlg.RelayUserEdit->isEnabled());
    EXPECT_EQ(dlg.RelayPortSpin->value(), 587);
    dlg.RelaySecurityComboBox->setCurrentText("TLS");
    EXPECT_EQ(dlg.RelayPortSpin->value(), 465);
    dlg.RelaySecurityComboBox->setCurrentText("None");
    EXPECT_EQ(dlg.RelayPortSpin->value(), 25);
    dlg.RelayPortSpin->setValue(2525);
    dlg.RelaySecurityComboBox->setCurrentText("STARTTLS");
    EXPECT_EQ(dlg.RelayPortSpin->value(), 2525);  // the user's own port stays
}

TEST(RelayDialog, SaveRefusesALoginWithoutTlsAndProtectsATypedPassword) {
    TSendAccounts accounts;
    test::RecordingPrompts prompts;
    TAddNewAct dlg(accounts, -1, prompts);
    std::vector<std::string> protectedNow;
    dlg.protectPassword = [&](const std::string& p) {
        protectedNow.push_back(p);
        return "ZP1:new";
    };
    dlg.setInput({"Relay", "Joe", "joe@x.test", {}, Stored()});
    EXPECT_EQ(dlg.RelayHostEdit->text(), "smtp.example.org");
    EXPECT_EQ(dlg.RelayUserEdit->text(), "joe");
    EXPECT_TRUE(dlg.RelayPasswordEdit->text().isEmpty());  // never shown
    EXPECT_EQ(dlg.RelayPasswordEdit->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(dlg.RelayPasswordEdit->placeholderText().isEmpty());

    dlg.show();
    dlg.RelaySecurityComboBox->setCurrentText("None");
    dlg.AddBtnClick();
    EXPECT_EQ(dlg.result(), 0);
    ASSERT_EQ(prompts.Shown.size(), 1u);
    EXPECT_NE(prompts.Shown[0].find("never sent unencrypted"), std::string::npos);
    EXPECT_EQ(dlg.focusWidget(), dlg.RelayUserEdit);

    // Nothing typed: the stored password is kept as it was.
    dlg.RelaySecurityComboBox->setCurrentText("STARTTLS");
    dlg.AddBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.input().Relay, Stored());
    EXPECT_TRUE(protectedNow.empty());

    // A new one typed: only its protected form leaves the dialog.
    dlg.RelayPasswordEdit->setText("n3w-Secret");
    dlg.AddBtnClick();
    TRelaySettings expected = Stored();
    expected.Password = "ZP1:new";
    EXPECT_EQ(dlg.input().Relay, expected);
    EXPECT_EQ(protectedNow, std::vector<std::string>{"n3w-Secret"});
}
