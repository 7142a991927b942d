// Fixed-address mappings: 4 KiB slots at addresses known at build time,
// counted down from the top of the fixmap area. Slot i maps the page at
// FIXADDR_TOP - i * 4096.
#pragma once

#include <asm/page.h>
#include <asm/pgtable_types.h>
#include <varno/types.h>

#define FIXADDR_TOP 0xffffffffff7ff000UL
#define VSYSCALL_ADDR 0xffffffffff600000UL

// Early-ioremap window: 8 slots of 64 pages, inside one PMD.
#define NR_FIX_BTMAPS 64
#define FIX_BTMAPS_SLOTS 8
#define TOTAL_FIX_BTMAPS (NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS)

enum fixed_addresses {
	VSYSCALL_PAGE = (FIXADDR_TOP - VSYSCALL_ADDR) >> PAGE_SHIFT,
	PVCLOCK_FIXMAP_BEGIN = VSYSCALL_PAGE + 1,
	PVCLOCK_FIXMAP_END = PVCLOCK_FIXMAP_BEGIN + 7,
	FIX_DBGP_BASE,
	FIX_EARLYCON_MEM_BASE,
	FIX_APIC_BASE,
	FIX_IO_APIC_BASE_0,
	FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + 128 - 1,
	FIX_RO_IDT,
	FIX_PARAVIRT_BOOTMAP,
	FIX_TEXT_POKE1,
	FIX_TEXT_POKE0,
	__end_of_permanent_fixed_addresses,
	// The window starts at a PMD boundary, so that one PTE page serves
	// all of it.
	FIX_BTMAP_END = (__end_of_permanent_fixed_addresses + PTRS_PER_PTE - 1) & -PTRS_PER_PTE,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + TOTAL_FIX_BTMAPS - 1,
	__end_of_fixed_addresses
};

static_assert(VSYSCALL_PAGE == 511);
static_assert(PVCLOCK_FIXMAP_END == 519 && FIX_DBGP_BASE == 520 && FIX_APIC_BASE == 522);
static_assert(FIX_IO_APIC_BASE_0 == 523 && FIX_IO_APIC_BASE_END == 650);
static_assert(FIX_RO_IDT == 651 && FIX_TEXT_POKE0 == 654);
static_assert(__end_of_permanent_fixed_addresses == 655);
static_assert(FIX_BTMAP_END == 1024 && FIX_BTMAP_BEGIN == 1535);
static_assert(__end_of_fixed_addresses == 1536);

#define FIXADDR_SIZE (static_cast<unsigned long>(__end_of_permanent_fixed_addresses) << PAGE_SHIFT)
#define FIXADDR_START (FIXADDR_TOP - FIXADDR_SIZE)
#define FIXADDR_BOOT_SIZE (static_cast<unsigned long>(__end_of_fixed_addresses) << PAGE_SHIFT)
#define FIXADDR_BOOT_START (FIXADDR_TOP - FIXADDR_BOOT_SIZE)

static constexpr unsigned long __fix_to_virt(unsigned int idx)
{
	return FIXADDR_TOP - (static_cast<unsigned long>(idx) << PAGE_SHIFT);
}
static constexpr unsigned int __virt_to_fix(unsigned long vaddr)
{
	return static_cast<unsigned int>((FIXADDR_TOP - (vaddr & PAGE_MASK)) >> PAGE_SHIFT);
}
static_assert(__fix_to_virt(FIX_BTMAP_BEGIN) == 0xffffffffff200000UL);

// The address of a slot; an index past the end does not compile when the
// index is a constant.
template <unsigned int Idx>
static constexpr unsigned long fix_to_virt_const()
{
	static_assert(Idx < __end_of_fixed_addresses, "fixmap index out of range");
	return __fix_to_virt(Idx);
}
static inline unsigned long fix_to_virt(unsigned int idx) { return __fix_to_virt(idx); }
static inline unsigned long virt_to_fix(unsigned long vaddr) { return __virt_to_fix(vaddr); }

extern "C" {
// Number of slots set so far.
extern int fixmaps_set;

// Maps slot idx to the page at phys with the given protection; protection
// 0 clears the slot. An index of __end_of_fixed_addresses or more is a bug.
void __native_set_fixmap(enum fixed_addresses idx, pte_t pte);
void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
}

static inline void set_fixmap(enum fixed_addresses idx, phys_addr_t phys)
{
	__set_fixmap(idx, phys, PAGE_KERNEL);
}
static inline void set_fixmap_nocache(enum fixed_addresses idx, phys_addr_t phys)
{
	__set_fixmap(idx, phys, PAGE_KERNEL_NOCACHE);
}
static inline void set_fixmap_io(enum fixed_addresses idx, phys_addr_t phys)
{
	__set_fixmap(idx, phys, PAGE_KERNEL_IO);
}
static inline void clear_fixmap(enum fixed_addresses idx)
{
	__set_fixmap(idx, 0, __pgprot(0));
}

// The address of the byte at phys through a slot just mapped.
static inline void *set_fixmap_offset(enum fixed_addresses idx, phys_addr_t phys)
{
	set_fixmap(idx, phys);
	return reinterpret_cast<void *>(fix_to_virt(idx) + (phys & ~PAGE_MASK));
}
