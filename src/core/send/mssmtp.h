// TmsSMTP: hands one message to one SMTP server in one call (RFC 5321 section 3.3):
// connect, greeting, HELO, MAIL FROM, RCPT TO for each envelope recipient, DATA with the
// encoded message, the end of data and QUIT.
//
//   TmsSMTP smtp;
//   smtp.MailMessage = &message;
//   smtp.Server = "mx1.example.test";       // or "host:2525"
//   smtp.EnvelopeRecipients = {"a@example.test"};
//   smtp.Send();                            // throws unless the server took the message
//
// Every reply outside the accepted class raises EServerError with the server's reply line;
// 4xx and 5xx replies are treated alike and nothing is retried within one Send. Socket
// errors, time-outs and cancellation come from the socket session (net/agsocket.h).
//
// TSmtpDeliverer plugs a TmsSMTP into the delivery engine as its deliverer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mail/msmsg.h"
#include "net/msmb.h"
#include "send/sendroles.h"

namespace zp {

class TSendJob;

// A recipient was refused: the handler may set Proceed to go on with the next one.
using TmsAddressRejectedEvent = std::function<void(TagSocket& Sender, const std::string& TheAddress,
                                                   const std::string& ServerReply, bool& Proceed)>;

class TmsSMTP : public TmsMailBase {
  public:
    TmsSMTP();

    // The message to send; not owned.
    TmsMessage* MailMessage = nullptr;
    // The RCPT TO addresses; when empty, the addresses of the message's To, Cc and Bcc lists.
    std::vector<std::string> EnvelopeRecipients;

    TNotifyEvent OnPrepare;   // the message is about to be encoded
    TNotifyEvent OnSending;   // the envelope is about to be sent
    TNotifyEvent OnMailSent;  // the server accepted the message data
    TmsAddressRejectedEvent OnAddressRejected;

    // OpenSession, then SendMail; CloseSession afterwards in every case (an error it raises
    // itself takes the place of an earlier one). Returns only when the server accepted the data.
    void Send();
    // The mail transaction on an open, greeted connection.
    void SendMail();
    // Requires Server (57002), resets the state, then opens the socket session.
    void Open() override;

  protected:
    // Connect, read the greeting, "HELO " + LocalHostName (a bare "HELO" when refused).
    void Login() override;
    // "QUIT", when the TCP connection was made.
    void Logout() override;

  private:
    void Recipient(const std::string& address);

    bool linked_ = false;  // the TCP connection was made (QUIT makes sense)
};

// The engine's deliverer role over a TmsSMTP. Connects the client's sending, rejected,
// sent and error events to the job's notification handlers (after any handler the client
// already had, which keeps running).
class TSmtpDeliverer : public TDelivererRole {
  public:
    TSmtpDeliverer(TmsSMTP& smtp, TSendJob& job);

    void SetServer(const std::string& server) override;
    void SetEnvelopeRecipients(const std::vector<std::string>& addresses) override;
    void Send() override;
    void Cancel() override;

  private:
    TmsSMTP& smtp_;
};

}  // namespace zp
