// TmsMessage::SaveToStream: the seam where the message encoder plugs in.
// Until the encoder exists, writing a message reports that it is not available.
#include "mail/msmsg.h"
#include "util/errors.h"

namespace zp {

void TmsMessage::SaveToStream(TStream& /*stream*/) {
    throw Exception("The message encoder is not available");
}

}  // namespace zp
