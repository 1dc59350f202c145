#include "send/mssmtp.h"

#include <exception>

#include "send/sendjob.h"
#include "util/errors.h"
#include "util/pump.h"

namespace zp {

namespace {

bool Positive(int code) {
    return code / 100 == 2;
}

bool Intermediate(int code) {
    return code / 100 == 3;
}

}  // namespace

TmsSMTP::TmsSMTP() {
    DefaultPort = 25;
    ServiceName = "smtp";
}

void TmsSMTP::Open() {
    if (Server.empty()) RaiseSocketError(msg::ServerRequired);
    ResetState();
    linked_ = false;
    TmsMailBase::Open();
}

void TmsSMTP::Login() {
    Connect();
    linked_ = true;
    if (!Positive(ReadReply())) throw EServerError(LastReply);
    // RFC 5321 section 4.1.1.1; some servers refuse a name they cannot verify but take a
    // bare HELO.
    SendLine("HELO " + LocalHostName);
    if (!Positive(ReadReply())) {
        SendLine("HELO");
        if (!Positive(ReadReply())) throw EServerError(LastReply);
    }
}

void TmsSMTP::Logout() {
    // A socket whose connection was refused or never completed, or that the server has
    // closed, has no session to end.
    if (!linked_ || PeerClosed()) return;
    Pump();
    SendLine("QUIT");
    if (!Positive(ReadReply())) throw EServerError(LastReply);
}

void TmsSMTP::Send() {
    std::exception_ptr failure;
    try {
        OpenSession();
        SendMail();
    } catch (...) {
        failure = std::current_exception();
    }
    CloseSession();  // an error raised here takes the place of the earlier one
    if (failure) std::rethrow_exception(failure);
}

void TmsSMTP::Recipient(const std::string& address) {
    SendLine("RCPT TO:<" + address + ">");
    if (Positive(ReadReply())) return;
    bool proceed = false;
    const std::string reply = LastReply;
    if (OnAddressRejected) OnAddressRejected(*this, address, reply, proceed);
    if (!proceed) throw EServerError(reply);
}

void TmsSMTP::SendMail() {
    if (!MailMessage) RaiseSocketError(msg::MailMessageRequired);
    TmsMessage& message = *MailMessage;
    message.Validate();

    TTempFileStream data;  // deleted when SendMail ends, whatever happens
    if (OnPrepare) OnPrepare(*this);
    message.SaveToStream(data);
    if (OnSending) OnSending(*this);

    const std::string& from = message.Sender().Address();
    if (!from.empty()) {
        SendLine("MAIL FROM:<" + from + ">");
        if (!Positive(ReadReply())) throw EServerError(LastReply);
    }

    if (!EnvelopeRecipients.empty()) {
        // A copy: an event handler may change the list while it is walked.
        const std::vector<std::string> envelope = EnvelopeRecipients;
        for (const auto& address : envelope) Recipient(address);
    } else {
        for (const TmsAddressList* list : {&message.Recipients(), &message.CC(), &message.BCC()})
            for (int i = 0; i < list->Count(); ++i) Recipient(list->Items(i).Address());
    }

    SendLine("DATA");
    if (!Intermediate(ReadReply())) throw EServerError(LastReply);
    SendStream(data);
    // An empty line, then "." (RFC 5321 section 4.1.1.4), in one write.
    SendLine("\r\n.");
    if (!Positive(ReadReply())) throw EServerError(LastReply);
    if (OnMailSent) OnMailSent(*this);
}

// ---- TSmtpDeliverer ------------------------------------------------------------------------

TSmtpDeliverer::TSmtpDeliverer(TmsSMTP& smtp, TSendJob& job) : smtp_(smtp) {
    smtp.OnSending = [&job, before = smtp.OnSending](TagSocket& sender) {
        if (before) before(sender);
        job.HandleSending();
    };
    smtp.OnAddressRejected = [&job, before = smtp.OnAddressRejected](
                                 TagSocket& sender, const std::string& address,
                                 const std::string& reply, bool& proceed) {
        if (before) before(sender, address, reply, proceed);
        job.HandleAddressRejected(address, reply, proceed);
    };
    smtp.OnMailSent = [&job, before = smtp.OnMailSent](TagSocket& sender) {
        if (before) before(sender);
        job.HandleMailSent();
    };
    smtp.OnError = [&job, before = smtp.OnError](TagSocket& sender, std::string& text) {
        if (before) before(sender, text);
        job.HandleError(text);
    };
}

void TSmtpDeliverer::SetServer(const std::string& server) {
    smtp_.Server = server;
}

void TSmtpDeliverer::SetEnvelopeRecipients(const std::vector<std::string>& addresses) {
    smtp_.EnvelopeRecipients = addresses;
}

void TSmtpDeliverer::Send() {
    smtp_.Send();
}

void TSmtpDeliverer::Cancel() {
    smtp_.Cancel();
}

}  // namespace zp
