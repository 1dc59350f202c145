// TmsMessage::SaveToStream: runs the message encoder (mail/msencoder.h).
#include "mail/msencoder.h"
#include "mail/msmsg.h"

namespace zp {

void TmsMessage::SaveToStream(TStream& stream) {
    TmsMessageEncoder encoder(*this);
    encoder.Stream = &stream;
    encoder.EncodeMessage();
}

}  // namespace zp
