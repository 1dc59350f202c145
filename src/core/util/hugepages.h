// Large buffers that are filled once, front to back (a received message, a
// decoded attachment): backing them with transparent huge pages, where the
// system grants them on request (madvise mode), saves one page fault per 4 KiB,
// which is most of the cost of filling them on a virtual machine.
#pragma once

#include <cstddef>

namespace zp {

// Asks for huge pages for the 2 MiB-aligned part of [data, data + size); does
// nothing for buffers under 4 MiB or where the system says no.
void AdviseHugePages(const char* data, std::size_t size);

}  // namespace zp
