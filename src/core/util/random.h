// Random bits for protocol fields (DNS query IDs, message IDs) from the kernel's generator
// (getrandom), with no state shared between threads: every session and lookup thread may
// call it at once.
#pragma once

#include <cstdint>

namespace zp {

// 32 random bits.
std::uint32_t RandomBits();

}  // namespace zp
