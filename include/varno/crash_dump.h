// The crash kernel's side: where the dead kernel's ELF core header lies,
// and reads of the dead kernel's memory.
#pragma once

#include <varno/types.h>

extern "C" {
// From "elfcorehdr=": all-ones when this kernel is no crash kernel;
// all-ones minus one once /proc/vmcore has taken the header.
extern unsigned long long elfcorehdr_addr;
extern unsigned long long elfcorehdr_size;
inline constexpr unsigned long long ELFCORE_ADDR_MAX = ~0ULL;
inline constexpr unsigned long long ELFCORE_ADDR_ERR = ~0ULL - 1;

// Highest page frame of the dead kernel's memory.
extern unsigned long saved_max_pfn;

bool is_kdump_kernel(void);

// Copies count bytes at offset of the dead kernel's frame pfn into buf
// (user memory when userbuf): count, -ENOMEM or -EFAULT.
ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset, int userbuf);
}
