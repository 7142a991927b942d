// The memory side of the stand-in hypervisor the kernel runs over under
// QEMU (arch/x86/xen/standin/standin_memory.cpp): what the guest gave back
// and took again, and the refusals tests ask of it.
#pragma once

#include <varno/types.h>

extern "C" {
// Frames the guest gave back and has not taken again.
unsigned long xen_standin_memory_taken(void);
bool xen_standin_frame_taken(unsigned long pfn);
// How many populate, decrease and exchange requests were answered.
unsigned long xen_standin_populate_calls(void);
unsigned long xen_standin_decrease_calls(void);
unsigned long xen_standin_exchange_calls(void);
// The next `count` populate (or exchange) requests do nothing; ~0ul: all
// of them until set again.
void xen_standin_memory_refuse_populate(unsigned long count);
void xen_standin_memory_refuse_exchange(unsigned long count);
// Whether pagetable_dying is answered (it is unless refused).
void xen_standin_memory_refuse_pagetable_dying(bool refuse);
// The last frame placed and removed by add-to-physmap-range and
// remove-from-physmap (all ones: none yet).
unsigned long xen_standin_last_foreign_gpfn(void);
unsigned long xen_standin_last_removed_gpfn(void);
}
