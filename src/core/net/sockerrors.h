// System error numbers of the socket layer, mapped onto the numbered message table.
//
// The table (util/errors.h) carries the socket error texts under the Windows Sockets numbers
// ("[10061] Connection refused"). POSIX errno values and getaddrinfo() EAI codes that mean the
// same thing map onto those numbers; anything else keeps its own number and so reads
// "Error #" and the number.
#pragma once

namespace zp {

// The message number for errno value `err` (ECONNREFUSED -> 10061, ...); `err` itself when no
// socket error means the same.
int SocketErrorCode(int err);

// The message number for a getaddrinfo() result `eai` (EAI_NONAME -> 11001, ...); for
// EAI_SYSTEM the mapping of `err` (the errno the lookup left).
int LookupErrorCode(int eai, int err);

}  // namespace zp
