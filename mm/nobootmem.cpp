// Page-frame limits of boot memory.
#include <varno/types.h>

extern "C" {
// The lowest page frame the boot allocator manages: on x86-64 all memory
// from frame 0 on.
unsigned long min_low_pfn;
}
