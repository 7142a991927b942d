// Temporary boot-time mappings of physical ranges through the eight
// early-ioremap windows of the fixmap (64 pages each), for firmware tables
// and other memory read before the final page tables and vmalloc exist.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/types.h>

extern "C" {
// Maps [phys_addr, phys_addr + size) uncached (device registers) or as
// normal kernel memory; NULL when no window is free or the range is empty,
// wraps or is longer than one window.
void *early_ioremap(resource_size_t phys_addr, unsigned long size);
void *early_memremap(resource_size_t phys_addr, unsigned long size);
// Undoes a mapping; size must be the one it was made with.
void early_iounmap(void *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);

// Computes the windows' addresses; once, before the first mapping.
void early_ioremap_setup(void);
// Called once the final page tables are in place: later mappings use the
// normal fixmap setter.
void early_ioremap_reset(void);
// Reports mappings still held at the end of start-up (a late initcall):
// 1 and a warning when there are any.
int check_early_ioremap_leak(void);
// The architecture's part of early_ioremap_reset.
void early_ioremap_shutdown(void);

// The architecture's boot-time page table behind the windows.
void early_ioremap_init(void);
void __early_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags);
bool is_early_ioremap_ptep(pte_t *ptep);
pmd_t *early_ioremap_pmd(unsigned long addr);

extern int early_ioremap_debug;
}
