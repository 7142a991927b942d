// Mappings of device memory into the kernel's address space with a
// chosen memory type, and the caching change of a kernel mapping they
// keep the direct mapping in agreement with.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// Marks pointers to device registers (reached only through accessors).
#ifndef __iomem
#define __iomem
#endif

extern "C" {
// Each maps size bytes of physical memory from phys_addr: the virtual
// address of phys_addr, or NULL (size 0, a wrap, RAM in use, a type
// conflicting with an earlier reservation, no space).
void __iomem *ioremap_nocache(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size);
// The memory type of prot_val's caching bits.
void __iomem *ioremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val);
void iounmap(volatile void __iomem *addr);
// Gives size / 4096 pages of a kernel mapping the memory type prot_val.
int ioremap_change_attr(unsigned long vaddr, unsigned long size, unsigned long prot_val);
}

static inline void __iomem *ioremap(resource_size_t phys_addr, unsigned long size)
{
	return ioremap_nocache(phys_addr, size);
}
