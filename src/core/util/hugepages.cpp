/*
 * Passes the whole 2 MiB pages inside a buffer to madvise, ignoring failure since this is only a
 * hint.
 */
#include "util/hugepages.h"

#include <sys/mman.h>

#include <cstdint>

namespace zp {

void AdviseHugePages(const char* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (data == nullptr || size < 2 * kHuge) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Rounds inward: 4 MiB starting at 3 MiB gives begin 4 MiB and end 6 MiB.
    const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (start + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zp
