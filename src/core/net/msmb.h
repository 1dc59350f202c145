// TmsMailBase: the session frame of the protocol clients (SMTP, POP3).
//
// A client derives from TmsMailBase and overrides:
//   - Login():  runs once Open() has created the socket. Begin with Connect(), then read the
//               server's greeting (ReadReply/ReadLine) and do the protocol's log-in.
//   - Logout(): the protocol's polite end (QUIT and its reply), before the socket is closed.
// and, where its replies differ, ReplyCode() (POP3's "+OK"/"-ERR"). A client's Open()
// override calls ResetState() and then TmsMailBase::Open().
//
// Callers use OpenSession() and CloseSession() around the protocol's commands:
//
//   client.OpenSession();            // Open + Login, unless a session is up already
//   ... SendLine / ReadReply / ReceiveData / SendStream ...
//   client.CloseSession();           // Logout + Close (Close also when Logout throws)
//
// A negative reply is the client's to raise as EServerError(LastReply).
#pragma once

#include "net/agsocket.h"

namespace zp {

class TmsMailBase : public TagSocket {
  public:
    // When no socket is open: Open(), then Login(). Otherwise nothing.
    void OpenSession();
    // When a socket is open: Logout(), then Close(). Close() runs also when Logout() throws,
    // and that exception is thrown again afterwards.
    void CloseSession();

  protected:
    // The protocol's log-in. The default only connects.
    virtual void Login() { Connect(); }
    // The protocol's log-out. The default does nothing.
    virtual void Logout() {}
};

}  // namespace zp
