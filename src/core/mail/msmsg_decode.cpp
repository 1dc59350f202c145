// TmsMessage::LoadFromStream: the seam where the message decoder plugs in.
// Until the decoder exists, reading a message reports that it is not available.
#include "mail/msmsg.h"
#include "util/errors.h"

namespace zp {

void TmsMessage::LoadFromStream(TStream& /*stream*/) {
    throw Exception("The message decoder is not available");
}

}  // namespace zp
