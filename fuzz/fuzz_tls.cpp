// libFuzzer entry point; the body lives in tests/support/fuzz_bodies.cpp.
#include "fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zp::fuzz::RunForFuzzer(zp::fuzz::TlsHandshake, data, size);
    return 0;
}
