// TmsMessage::LoadFromStream: runs the message decoder (msdecoder.h).
#include "mail/msdecoder.h"
#include "mail/msmsg.h"

namespace zp {

void TmsMessage::LoadFromStream(TStream& stream) {
    TmsMessageDecoder decoder(stream);
    decoder.SetMessage(this);
    decoder.DecodeMessage();
}

}  // namespace zp
