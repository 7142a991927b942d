// The arithmetic of a paravirtual Xen guest's page tables: converting
// entries between pseudo-physical and machine numbering, which fixed-map
// slots hold what, where a top-level entry's user twin lies, how a flush
// request for other CPUs is shaped, and the order in which a page-table
// tree is walked for pinning. The kernel's routines (arch/x86/xen/mmu*.cpp)
// call these; the frame lookups are the callers'.
#pragma once

#include <varno/types.h>

namespace xen_mmu_rules {

inline constexpr u64 PRESENT = 1ull << 0;
inline constexpr u64 PSE = 1ull << 7;
// The entry already holds a machine address (an I/O mapping).
inline constexpr u64 IOMAP = 1ull << 10;
inline constexpr u64 FRAME_MASK = 0x3ffffffff000ull;
inline constexpr u64 FLAGS_MASK = 0xffffc00000000fffull;
inline constexpr unsigned int PAGE_SHIFT_BITS = 12;

// Values of the physical-to-machine map.
inline constexpr unsigned long INVALID_FRAME = ~0ul;
inline constexpr unsigned long FOREIGN_FRAME_BIT = 1ul << 63;
inline constexpr unsigned long IDENTITY_FRAME_BIT = 1ul << 62;

constexpr u64 frame_of(u64 val) { return (val & FRAME_MASK) >> PAGE_SHIFT_BITS; }
constexpr u64 flags_of(u64 val) { return val & FLAGS_MASK; }

// Pseudo-physical to machine: p2m(pfn) is the map's raw value for pfn.
// A frame without a machine frame loses the whole entry (the pfn cannot
// be kept, so the conversion is not symmetric); an identity frame comes
// out as an I/O mapping of itself.
template <typename P2m>
u64 pte_pfn_to_mfn(u64 val, bool auto_translated, P2m p2m)
{
	if (!(val & PRESENT))
		return val;
	const u64 pfn = frame_of(val);
	u64 flags = flags_of(val);
	unsigned long mfn = auto_translated ? pfn : p2m(pfn);
	if (mfn == INVALID_FRAME)
		return 0;
	mfn &= ~FOREIGN_FRAME_BIT;
	if (mfn & IDENTITY_FRAME_BIT) {
		mfn &= ~IDENTITY_FRAME_BIT;
		flags |= IOMAP;
	}
	return flags | (static_cast<u64>(mfn) << PAGE_SHIFT_BITS);
}

// Machine to pseudo-physical: m2p(mfn) is the reverse lookup (all ones
// when the frame is not the guest's). No pfn: the flags alone, not present.
template <typename M2p>
u64 pte_mfn_to_pfn(u64 val, bool auto_translated, M2p m2p)
{
	if (!(val & PRESENT) || auto_translated)
		return val;
	const unsigned long pfn = m2p(frame_of(val));
	if (pfn == INVALID_FRAME)
		return flags_of(val) & ~PRESENT;
	return flags_of(val) | (static_cast<u64>(pfn) << PAGE_SHIFT_BITS);
}

// An I/O entry is already machine when the initial domain made it or when
// it lies at or above 1 MiB (the low megabyte of other guests is RAM).
constexpr bool make_pte_keeps_machine(u64 pte, bool initial_domain)
{
	return (pte & IOMAP) && (initial_domain || (pte & FRAME_MASK) >= 0x100000);
}
// Reading an entry back: the initial domain's I/O entries stay machine.
constexpr bool pte_val_keeps_machine(u64 pte, bool initial_domain) { return initial_domain && (pte & IOMAP); }

// What a fixed-map slot is given.
enum class FixmapEntry : u8 {
	local,	 // a page of this guest: pfn with the protection, converted
	dummy,	 // the kernel's dummy page, read-write
	machine, // the machine frame as given, unconverted
	io,	 // a hardware mapping: the machine frame plus the I/O bit
};

// The slots of the kernel's fixed-address table that differ from a
// hardware mapping.
struct FixmapSlots {
	unsigned int vsyscall_page, apic_base, io_apic_first, io_apic_last, ro_idt, paravirt_bootmap, text_poke1,
		text_poke0, btmap_end, btmap_begin;
};

constexpr FixmapEntry fixmap_entry(unsigned int idx, const FixmapSlots &s)
{
	if (idx == s.vsyscall_page || idx == s.ro_idt || idx == s.text_poke0 || idx == s.text_poke1 ||
	    (idx >= s.btmap_end && idx <= s.btmap_begin))
		return FixmapEntry::local;
	if (idx == s.apic_base || (idx >= s.io_apic_first && idx <= s.io_apic_last))
		return FixmapEntry::dummy;
	if (idx == s.paravirt_bootmap)
		return FixmapEntry::machine;
	return FixmapEntry::io;
}

// The byte offset within its top-level page of a top-level entry, and the
// index its user-root twin has: only the user half (offsets below 0x800)
// is mirrored; -1 otherwise.
constexpr int user_pgd_index(unsigned long entry_address)
{
	const unsigned long offset = entry_address & 4095;
	return offset < 0x800 ? static_cast<int>(offset / 8) : -1;
}

// The extended MMU command of a flush on other CPUs: one page when the
// range is one page or less, else their whole TLBs.
inline constexpr unsigned long FLUSH_ALL = ~0ul;
constexpr bool flush_others_single_page(unsigned long start, unsigned long end)
{
	return end != FLUSH_ALL && end - start <= 4096;
}
// Bytes of the CPU mask passed with it: 8 for every 64 CPUs present.
constexpr unsigned long flush_mask_bytes(unsigned int nr_cpus) { return ((nr_cpus + 63) / 64) * 8; }

// Top-level slots of the hypervisor's part of the address space, which a
// walk skips.
inline constexpr unsigned int HYPERVISOR_HOLE_FIRST = 256;
inline constexpr unsigned int HYPERVISOR_HOLE_END = 272;

enum class WalkLevel : u8 { pgd = 0, pud = 1, pmd = 2, pte = 3 };

constexpr unsigned int pgd_index_of(unsigned long addr) { return (addr >> 39) & 511; }
constexpr unsigned int pud_index_of(unsigned long addr) { return (addr >> 30) & 511; }
constexpr unsigned int pmd_index_of(unsigned long addr) { return (addr >> 21) & 511; }

// Walks a tree up to the last address below limit: visit(table, level)
// for each level-3, level-2 and level-1 table reachable through non-empty
// entries, in address order, stopping after the entries that map limit - 1,
// skipping the hypervisor's slots; last visit(pgd, pgd). Returns the OR of
// the visits' results. next(entry) gives the table an entry points at.
template <typename Table, typename Next, typename Visit>
int pgd_walk(Table pgd, unsigned long limit, Next next, Visit visit)
{
	const unsigned long last = limit - 1;
	const unsigned int pgd_last = pgd_index_of(last), pud_last = pud_index_of(last), pmd_last = pmd_index_of(last);
	int flush = 0;
	for (unsigned int g = 0; g <= pgd_last; g++) {
		if (g >= HYPERVISOR_HOLE_FIRST && g < HYPERVISOR_HOLE_END)
			continue;
		if (!pgd[g])
			continue;
		Table pud = next(pgd[g]);
		flush |= visit(pud, WalkLevel::pud);
		for (unsigned int u = 0; u < 512; u++) {
			if (g == pgd_last && u > pud_last)
				return flush | visit(pgd, WalkLevel::pgd);
			if (!pud[u])
				continue;
			Table pmd = next(pud[u]);
			flush |= visit(pmd, WalkLevel::pmd);
			for (unsigned int m = 0; m < 512; m++) {
				if (g == pgd_last && u == pud_last && m > pmd_last)
					return flush | visit(pgd, WalkLevel::pgd);
				if (!pmd[m])
					continue;
				flush |= visit(next(pmd[m]), WalkLevel::pte);
			}
		}
	}
	return flush | visit(pgd, WalkLevel::pgd);
}

// The builder's table area [base, end) loses a freed page at either end:
// the first page moves base up, the last moves end down; a page inside
// stays reserved.
enum class PtAreaEdge : u8 { none, first, last };

constexpr PtAreaEdge pt_area_edge(unsigned long base, unsigned long end, unsigned long pfn)
{
	if (base >= end)
		return PtAreaEdge::none;
	if (pfn == base)
		return PtAreaEdge::first;
	if (pfn == end - 1)
		return PtAreaEdge::last;
	return PtAreaEdge::none;
}

inline void shrink_pt_area(unsigned long *base, unsigned long *end, unsigned long pfn)
{
	switch (pt_area_edge(*base, *end, pfn)) {
	case PtAreaEdge::first:
		++*base;
		break;
	case PtAreaEdge::last:
		--*end;
		break;
	case PtAreaEdge::none:
		break;
	}
}

} // namespace xen_mmu_rules
