// Exceptions of the mail components and the numbered message table.
//
// Every user-visible error text of the transport (57000 and up), of the mail
// classes (57100 and up) and of the system socket errors (10000 and up) lives
// in one table, looked up by number with MessageText().
#pragma once

#include <stdexcept>
#include <string>

namespace zp {

// Root of every exception the mail components raise. Carries only a message.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& msg) : std::runtime_error(msg) {}
};

// Transport layer.
class ESocketError : public Exception {
public:
    using Exception::Exception;
};
// TLS could not be set up, or the server's certificate was refused (the session is closed).
class ETlsError : public ESocketError {
public:
    ETlsError(const std::string& msg, bool certificate)
        : ESocketError(msg), certificate_(certificate) {}
    // True when the handshake worked but the certificate did not verify.
    bool CertificateRefused() const { return certificate_; }

private:
    bool certificate_;
};
class EServerError : public Exception {  // a negative server reply; message = reply line
public:
    using Exception::Exception;
};
class ETimedOutError : public Exception {
public:
    using Exception::Exception;
};
class ECanceledError : public Exception {
public:
    using Exception::Exception;
};
class EWinsockDLLError : public Exception {
public:
    using Exception::Exception;
};
class ERASError : public Exception {
public:
    using Exception::Exception;
};

// Mail data.
class EMessageError : public Exception {
public:
    using Exception::Exception;
};
class EMessageParserError : public Exception {
public:
    using Exception::Exception;
};

// Message numbers used by the components.
namespace msg {
inline constexpr int TimedOut = 57000;
inline constexpr int Canceled = 57001;
inline constexpr int ServerRequired = 57002;
inline constexpr int InvalidWinsockVersion = 57003;
inline constexpr int ResolveRemoteHost = 57004;
inline constexpr int ServiceNameRequired = 57005;
inline constexpr int NotConnected = 57008;
inline constexpr int FunctionNotFound = 57010;
inline constexpr int WinsockNotLoaded = 57011;
inline constexpr int WinsockNotFound = 57012;
// Limits the protocols leave open (see TagSocket::MaxDataSize and TmsCustomPOP).
inline constexpr int DataTooLarge = 57020;
inline constexpr int TooManyMessages = 57021;
inline constexpr int ConnectionClosed = 57022;
inline constexpr int UnaskedReply = 57023;
inline constexpr int LineBreakInCommand = 57024;
inline constexpr int SenderRequired = 57100;
inline constexpr int RecipientRequired = 57101;
inline constexpr int MailMessageRequired = 57102;
inline constexpr int UserNameRequired = 57103;
inline constexpr int PasswordRequired = 57104;
inline constexpr int MultipartPreamble = 57106;
inline constexpr int MissingContentType = 57108;
inline constexpr int NoClosingBoundary = 57109;
inline constexpr int NoBoundary = 57110;
inline constexpr int AttachmentDecode = 57111;
inline constexpr int NewsgroupRequired = 57115;
inline constexpr int SubjectRequired = 57116;
}  // namespace msg

// The text of message `code`; "Error #" and the decimal code when the table has none.
std::string MessageText(int code);

// True when the table holds a text for `code`.
bool HasMessageText(int code);

}  // namespace zp
