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
// /proc/vmcore (fs/proc/vmcore.cpp). __read_vmcore reads the file into buf
// (user memory when userbuf), as its read does.
int vmcore_init(void);
void vmcore_cleanup(void);
ssize_t __read_vmcore(char *buffer, size_t buflen, loff_t *fpos, int userbuf);
unsigned long long vmcore_file_size(void);
// A hypervisor guest driver's test whether an old frame holds RAM; frames
// it denies read as zeros. -EBUSY when one is registered already.
int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn));
void unregister_oldmem_pfn_is_ram(void);

ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset, int userbuf);
}
