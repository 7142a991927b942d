// The arithmetic of VT-d translation, apart from the hardware: address
// widths and table levels, the super-page choice, the page-selective
// invalidation mask, the protection of a DMA direction, the words of the
// "intel_iommu=" option, the chipset checks of start-up, and the page-table
// walks themselves (find or build an entry, map a run, clear, free and
// unmap a range).
//
// The walks take the memory they build tables from as a template
// parameter (`Env`): the kernel passes its page allocator and cache
// write-back (intel-iommu.cpp), host tests plain heap pages. The domain is
// a template parameter too, read through the member names of dmar_domain
// (pgd, agaw, gaw, nid, iommu_coherency, iommu_superpage).
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

// ---------------------------------------------------------------------
// Hardware formats (little-endian, as the unit reads them).

namespace vtd {
inline constexpr unsigned page_shift = 12;
inline constexpr unsigned long page_size = 1UL << page_shift;
inline constexpr u64 page_mask = ~(u64(page_size) - 1);
// Each level indexes 9 bits of the I/O page frame: 512 entries a table.
inline constexpr unsigned level_stride = 9;
inline constexpr unsigned long level_index_mask = (1UL << level_stride) - 1;
inline constexpr unsigned entries_per_table = 1U << level_stride;
} // namespace vtd

// Root entry: one per bus (index = bus number), 256 in one 4 KiB page.
// The upper half is reserved and stays 0.
struct root_entry {
	u64 val;   // bit 0 present; bits 12..63 the bus's context table
	u64 rsvd1;
};
static_assert(sizeof(root_entry) == 16);
static_assert(__builtin_offsetof(root_entry, val) == 0);
static_assert(__builtin_offsetof(root_entry, rsvd1) == 8);

// Context entry: one per devfn, 256 in one 4 KiB page per bus.
struct context_entry {
	u64 lo; // bit 0 present, bit 1 fault-processing disable, bits 2..3
	        // translation type, bits 12..63 top page table
	u64 hi; // bits 0..2 address-width index, bits 8..23 domain identifier
};
static_assert(sizeof(context_entry) == 16);
static_assert(__builtin_offsetof(context_entry, lo) == 0);
static_assert(__builtin_offsetof(context_entry, hi) == 8);

namespace vtd {
inline constexpr unsigned root_entries = 256;
inline constexpr unsigned context_entries = 256;
inline constexpr u64 root_present = 1ULL << 0;
inline constexpr u64 context_present = 1ULL << 0;
inline constexpr u64 context_fault_disable = 1ULL << 1;
inline constexpr unsigned context_type_shift = 2;
inline constexpr u64 context_type_mask = 3ULL << context_type_shift;
inline constexpr u64 context_width_mask = 7;
inline constexpr unsigned context_domain_shift = 8;
inline constexpr u64 context_domain_mask = 0xFFFFULL << context_domain_shift;
} // namespace vtd

// Translation types of a context entry (the values the unit reads).
enum vtd_translation : int {
	VTD_TRANSLATE_MULTI_LEVEL = 0,  // multi-level page tables
	VTD_TRANSLATE_DEVICE_IOTLB = 1, // the same, with device IOTLBs (ATS) allowed
	VTD_TRANSLATE_PASS_THROUGH = 2, // untranslated: addresses are physical
};

// Page-table entry: 512 in one 4 KiB table. Present when read or write is
// set; an entry pointing to a lower table is written with both.
struct dma_pte {
	u64 val;
};
static_assert(sizeof(dma_pte) == 8);
static_assert(__builtin_offsetof(dma_pte, val) == 0);

namespace vtd {
inline constexpr u64 pte_read = 1ULL << 0;
inline constexpr u64 pte_write = 1ULL << 1;
inline constexpr u64 pte_super_page = 1ULL << 7; // maps a whole block
inline constexpr u64 pte_snoop = 1ULL << 11;     // cache-coherent access
// The address bits: next table, page or block.
inline constexpr u64 pte_addr_mask = page_mask;
} // namespace vtd

namespace vtd {
// Units a domain may span: the most the driver counts at start-up.
inline constexpr int max_units = 128;
// Guest width every new domain starts from.
inline constexpr int default_guest_width = 48;
// Deferred unmap flushing: ranges pending over all units before a flush,
// and the delay of the flush timer after the first.
inline constexpr int deferred_high_water = 250;
inline constexpr unsigned deferred_flush_ms = 10;
// The IOVA allocators' 32-bit limit: the last page frame below 4 GiB.
inline constexpr unsigned long dma_32bit_pfn = 0xFFFFF;

// dmar_domain.flags
inline constexpr int domain_shared_requester = 1; // a bridge's identity for several devices
inline constexpr int domain_virtual_machine = 2;  // made through the IOMMU interface
inline constexpr int domain_static_identity = 4;  // the static identity domain
} // namespace vtd

namespace vtd {

// ---------------------------------------------------------------------
// Widths and levels.

// Table levels of an address-width index.
constexpr int levels_of(int agaw) { return agaw + 2; }
// Address bits an address-width index covers: 30 + 9 per index, at most 64.
constexpr int width_of(int agaw) { return 30 + int(level_stride) * agaw > 64 ? 64 : 30 + int(level_stride) * agaw; }
// The index covering a width (rounded up).
constexpr int index_for_width(int width) { return (width - 30 + int(level_stride) - 1) / int(level_stride); }
// The width rounded up so that (width - 12) is a whole number of levels.
constexpr int rounded_guest_width(int gaw)
{
	int r = (gaw - int(page_shift)) % int(level_stride);
	int w = r == 0 ? gaw : gaw + int(level_stride) - r;
	return w > 64 ? 64 : w;
}

// Page-frame bits below a level's index: level L indexes bits 9(L-1)..9(L-1)+8.
constexpr unsigned level_shift(int level) { return unsigned(level - 1) * level_stride; }
// The entry of a level's table that maps pfn.
constexpr unsigned level_index(unsigned long pfn, int level)
{
	return unsigned((pfn >> level_shift(level)) & level_index_mask);
}
// 4 KiB pages one entry of a level maps (level 2: 2 MiB, level 3: 1 GiB).
constexpr unsigned long level_pages(int level)
{
	return level_shift(level) >= 64 - page_shift ? ~0UL : 1UL << level_shift(level);
}
// Bytes one entry of a level maps.
constexpr u64 level_bytes(int level) { return u64(level_pages(level)) << page_shift; }
// The first frame of the block of a level that holds pfn.
constexpr unsigned long level_block_start(unsigned long pfn, int level)
{
	return pfn & ~(level_pages(level) - 1);
}

// Whether pfn lies inside an address width of `width` bits.
constexpr bool pfn_fits_width(int width, unsigned long pfn)
{
	int bits = width - int(page_shift);
	return bits >= 64 || (pfn >> bits) == 0;
}
// The last page frame of a width.
constexpr unsigned long last_pfn_of_width(int width)
{
	int bits = width - int(page_shift);
	return bits >= 64 ? ~0UL : (1UL << bits) - 1;
}

// Super-page level for a run: 1 (4 KiB) unless both frames are aligned to a
// bigger block and the run holds at least one. `support` is the domain's
// iommu_superpage (sizes usable beyond 4 KiB).
constexpr int super_page_level(int support, unsigned long iov_pfn, unsigned long phys_pfn,
			       unsigned long pages)
{
	unsigned long merged = iov_pfn | phys_pfn;
	int level = 1;
	while (support > 0 && (merged & level_index_mask) == 0) {
		pages >>= level_stride;
		if (pages == 0)
			break;
		merged >>= level_stride;
		level++;
		support--;
	}
	return level;
}

// Address mask of a page-selective invalidation: log2 of the page count
// rounded up to a power of two.
constexpr unsigned psi_mask(unsigned long pages)
{
	unsigned mask = 0;
	while ((1UL << mask) < pages)
		mask++;
	return mask;
}

// Highest set bit, 1-based (0 for 0): the super-page sizes a field allows.
constexpr int super_page_sizes(unsigned long field)
{
	int n = 0;
	while (field) {
		n++;
		field >>= 1;
	}
	return n;
}

// The highest page frame a DMA mask reaches inside a domain of `gaw` bits.
constexpr unsigned long dma_limit_pfn(u64 dma_mask, int gaw)
{
	u64 domain_end = u64(last_pfn_of_width(gaw)) << page_shift | (page_size - 1);
	u64 limit = dma_mask < domain_end ? dma_mask : domain_end;
	return static_cast<unsigned long>(limit >> page_shift);
}

// Pages a buffer touches: its offset in the first page plus its length,
// rounded up.
constexpr unsigned long aligned_pages(u64 addr, u64 size)
{
	return static_cast<unsigned long>(((addr & (page_size - 1)) + size + page_size - 1) >> page_shift);
}

// ---------------------------------------------------------------------
// Entries.

constexpr bool pte_present(u64 val) { return (val & (pte_read | pte_write)) != 0; }
constexpr bool pte_is_super(u64 val) { return (val & pte_super_page) != 0; }
constexpr u64 pte_address(u64 val) { return val & pte_addr_mask; }

constexpr u64 context_low(u64 table_phys, int translation)
{
	return (table_phys & page_mask) | (u64(translation) << context_type_shift & context_type_mask) |
	       context_present;
}
constexpr u64 context_high(int agaw, u16 did)
{
	return (u64(agaw) & context_width_mask) | (u64(did) << context_domain_shift);
}

// ---------------------------------------------------------------------
// DMA directions (the platform's values) and the protection they need.

inline constexpr int dma_bidirectional = 0;
inline constexpr int dma_to_device = 1;
inline constexpr int dma_from_device = 2;
inline constexpr int dma_none = 3;

// A unit without zero-length reads (capability bit 22 clear) needs every
// mapping readable.
constexpr int direction_prot(int dir, bool zero_length_read)
{
	int prot = 0;
	if (dir == dma_bidirectional || dir == dma_to_device || !zero_length_read)
		prot |= int(pte_read);
	if (dir == dma_bidirectional || dir == dma_from_device)
		prot |= int(pte_write);
	return prot;
}

// Protection bits of the IOMMU interface (read 1, write 2, cache 4) as
// entry bits; snoop only when the domain has it.
constexpr int api_prot(int iommu_prot, bool domain_snooping)
{
	int prot = 0;
	if (iommu_prot & 1)
		prot |= int(pte_read);
	if (iommu_prot & 2)
		prot |= int(pte_write);
	if ((iommu_prot & 4) && domain_snooping)
		prot |= int(pte_snoop);
	return prot;
}

// ---------------------------------------------------------------------
// Which devices go into the static identity domain.

// Selection bits of iommu_identity_mapping.
inline constexpr int identmap_all = 1;    // every device (pass-through option)
inline constexpr int identmap_gfx = 2;    // graphics devices
inline constexpr int identmap_azalia = 4; // the Intel Azalia audio controller

// PCI identities and classes the decisions name.
inline constexpr u16 intel_vendor = 0x8086;
inline constexpr u16 azalia_device = 0x3A3E;
inline constexpr u32 display_base_class = 0x03;   // of class_ >> 16
inline constexpr u32 usb_class = 0x0C03;          // of class_ >> 8
inline constexpr u32 pci_bridge_class = 0x0604;   // of class_ >> 8
inline constexpr u32 isa_bridge_class = 0x060100; // the whole class_
inline constexpr int pcie_type_pci_bridge = 0x7;  // PCI Express-to-PCI bridge

// What the decision reads of a device.
struct identity_facts {
	bool is_pci;
	bool has_rmrr;
	u16 vendor, device;
	u32 class_;    // base class, subclass, programming interface
	bool is_pcie;
	bool on_root_bus;
	int pcie_type; // when is_pcie
};

constexpr bool rmrr_locked(const identity_facts &f) { return f.has_rmrr && !(f.is_pci && (f.class_ >> 8) == usb_class); }

// Whether the device may be identity-mapped at all (the start-up answer).
constexpr bool identity_candidate(const identity_facts &f, int selection)
{
	if (!f.is_pci)
		return !f.has_rmrr;
	if (rmrr_locked(f))
		return false;
	if ((selection & identmap_azalia) && f.vendor == intel_vendor && f.device == azalia_device)
		return true;
	if ((selection & identmap_gfx) && (f.class_ >> 16) == display_base_class)
		return true;
	if (!(selection & identmap_all))
		return false;
	if (!f.is_pcie) {
		if (!f.on_root_bus)
			return false;
		if ((f.class_ >> 8) == pci_bridge_class)
			return false;
	} else if (f.pcie_type == pcie_type_pci_bridge) {
		return false;
	}
	return true;
}

// After start-up the device's reach must cover all memory: the smaller of
// its streaming and (when set) coherent masks at least the required mask.
constexpr bool mask_covers_memory(u64 dma_mask, u64 coherent_mask, u64 required_mask)
{
	u64 mask = dma_mask;
	if (coherent_mask && coherent_mask < mask)
		mask = coherent_mask;
	return mask >= required_mask;
}

// ---------------------------------------------------------------------
// "intel_iommu=": a comma-separated list, each item matched by its
// beginning.

enum class option_item { on, off, igfx_off, forcedac, strict, sp_off };

struct option_word {
	const char *word;
	option_item item;
};
inline constexpr option_word option_words[] = {
	{"on", option_item::on},           {"off", option_item::off},
	{"igfx_off", option_item::igfx_off}, {"forcedac", option_item::forcedac},
	{"strict", option_item::strict},   {"sp_off", option_item::sp_off},
};

constexpr bool starts_with(const char *s, const char *prefix)
{
	for (; *prefix; s++, prefix++)
		if (*s != *prefix)
			return false;
	return true;
}

// Calls fn(item) for every item it knows, in order; unknown items are
// skipped, and so are runs of commas.
template <typename Fn>
constexpr void for_each_option_item(const char *s, Fn fn)
{
	while (*s) {
		for (const option_word &w : option_words)
			if (starts_with(s, w.word)) {
				fn(w.item);
				break;
			}
		while (*s && *s != ',')
			s++;
		while (*s == ',')
			s++;
	}
}

// ---------------------------------------------------------------------
// Chipset checks of start-up.

// The isochronous unit's TLB set-up, from the configuration dword at 0x188
// of Intel device 0x342E.
enum class isoch_verdict {
	normal_unit, // bit 0: Azalia DMA goes to the normal unit
	fine,        // 16 TLB entries
	no_tlb,      // 0 entries: firmware bug, identity-map the Azalia device
	unusual,     // any other count: recommend 16
};
constexpr isoch_verdict isoch_tlb_verdict(u32 vtisochctrl)
{
	if (vtisochctrl & 1)
		return isoch_verdict::normal_unit;
	u32 entries = vtisochctrl & 0x1C;
	if (entries == 16)
		return isoch_verdict::fine;
	return entries == 0 ? isoch_verdict::no_tlb : isoch_verdict::unusual;
}
constexpr u32 isoch_tlb_entries(u32 vtisochctrl) { return vtisochctrl & 0x1C; }

// The QuickData device's unit: the dword at 0xB0 of device 0 function 0
// keeps the register base in its bits 16..31; the unit must sit 0xA000
// above it.
constexpr u64 quickdata_unit_base(u32 vtbar) { return u64(vtbar & 0xFFFF0000U) + 0xA000; }

// ---------------------------------------------------------------------
// Page-table walks.
//
// Env provides:
//   void *alloc_table(int nid)            a zeroed 4 KiB page, NULL when none
//   void free_table(void *table)
//   u64 to_phys(const void *), void *to_virt(u64)
//   void flush_cache(const void *, size_t) write back from processor caches
//   using freelist = ...;                 collected tables (see domain_unmap)
//   void freelist_push(freelist &, void *table)
//   void report_already_set(unsigned long iov_pfn, u64 found, u64 wanted)
//   using sg_type = ...;                  scatter element: offset, length,
//                                         dma_address, dma_length members
//   sg_type *sg_next(sg_type *), u64 sg_page_phys(const sg_type *)

template <typename Env, typename D>
void write_back(const D *d, const void *addr, size_t size)
{
	if (!d->iommu_coherency && size)
		Env::flush_cache(addr, size);
}
inline bool first_in_table(const dma_pte *p)
{
	return (reinterpret_cast<unsigned long>(p) & (page_size - 1)) == 0;
}
template <typename Env>
dma_pte *table_of(const dma_pte *p) { return static_cast<dma_pte *>(Env::to_virt(pte_address(p->val))); }

// The entry for pfn at *target_level, building the tables above it; with
// *target_level 0, whatever maps pfn (a leaf, a super page or the first
// missing entry), and *target_level says at which level. NULL when pfn is
// beyond the tables, a table page cannot be had, or a super page lies
// above the wanted level (its block is data, not a table).
template <typename Env, typename D>
dma_pte *pfn_to_dma_pte(D *d, unsigned long pfn, int *target_level)
{
	if (!d->pgd || !pfn_fits_width(width_of(d->agaw), pfn))
		return nullptr;
	int level = levels_of(d->agaw);
	dma_pte *parent = d->pgd;
	dma_pte *pte;
	for (;;) {
		pte = &parent[level_index(pfn, level)];
		u64 val = __atomic_load_n(&pte->val, __ATOMIC_RELAXED);
		if (*target_level == 0 && (pte_is_super(val) || !pte_present(val)))
			break;
		if (level == *target_level)
			break;
		if (pte_is_super(val))
			return nullptr;
		if (!pte_present(val)) {
			void *table = Env::alloc_table(d->nid);
			if (!table)
				return nullptr;
			write_back<Env>(d, table, page_size);
			u64 want = Env::to_phys(table) | pte_read | pte_write;
			u64 expected = 0;
			if (__atomic_compare_exchange_n(&pte->val, &expected, want, false, __ATOMIC_SEQ_CST,
							__ATOMIC_SEQ_CST)) {
				write_back<Env>(d, pte, sizeof(*pte));
			} else {
				// Another mapper installed a table first: use theirs.
				Env::free_table(table);
				if (pte_is_super(expected))
					return nullptr;
			}
		}
		if (level == 1)
			break;
		parent = table_of<Env>(pte);
		level--;
	}
	if (*target_level == 0)
		*target_level = level;
	return pte;
}

// Without building anything: the entry at `level` for pfn, or the super
// page above it. NULL when a table on the way is missing; *found is the
// level of the entry returned, or of the missing one.
template <typename Env, typename D>
dma_pte *lookup_pte(D *d, unsigned long pfn, int level, int *found)
{
	int total = levels_of(d->agaw);
	dma_pte *parent = d->pgd;
	while (parent) {
		dma_pte *pte = &parent[level_index(pfn, total)];
		*found = total;
		if (total == level)
			return pte;
		if (!pte_present(pte->val))
			return nullptr;
		if (pte_is_super(pte->val))
			return pte;
		parent = table_of<Env>(pte);
		total--;
	}
	return nullptr;
}

// Clears the leaf entries of [start, last]; tables stay.
template <typename Env, typename D>
void clear_range(D *d, unsigned long start, unsigned long last)
{
	if (!d->pgd || start > last || !pfn_fits_width(d->gaw, last))
		return;
	do {
		int level = 1;
		dma_pte *first = lookup_pte<Env>(d, start, 1, &level);
		if (!first) {
			// Nothing mapped in the block of the level reached.
			start = level_block_start(start, level) + level_pages(level);
			continue;
		}
		dma_pte *pte = first;
		do {
			__atomic_store_n(&pte->val, 0, __ATOMIC_RELAXED);
			start += level_pages(level);
			pte++;
		} while (start && start <= last && !first_in_table(pte));
		write_back<Env>(d, first, reinterpret_cast<char *>(pte) - reinterpret_cast<char *>(first));
	} while (start && start <= last);
}

// Frees the tables below `table` (a table of `level`, whose first frame
// is base) that [start, last] covers wholly.
template <typename Env, typename D>
void free_level(D *d, int level, dma_pte *table, unsigned long base, unsigned long start,
		       unsigned long last)
{
	unsigned long pfn = start > base ? start : base;
	dma_pte *pte = &table[level_index(pfn, level)];
	do {
		unsigned long block = level_block_start(pfn, level);
		unsigned long block_end = block + level_pages(level) - 1;
		if (pte_present(pte->val) && !pte_is_super(pte->val)) {
			dma_pte *child = table_of<Env>(pte);
			if (level > 2)
				free_level<Env>(d, level - 1, child, block, start, last);
			if (start <= block && last >= block_end) {
				__atomic_store_n(&pte->val, 0, __ATOMIC_RELAXED);
				write_back<Env>(d, pte, sizeof(*pte));
				Env::free_table(child);
			}
		}
		pfn = block_end + 1;
	} while (pfn && pfn <= last && !first_in_table(++pte));
}

template <typename Env, typename D>
void free_pagetable(D *d, unsigned long start, unsigned long last)
{
	if (!d->pgd || start > last || !pfn_fits_width(d->gaw, last))
		return;
	free_level<Env>(d, levels_of(d->agaw), d->pgd, 0, start, last);
	if (start == 0 && last == last_pfn_of_width(d->gaw)) {
		Env::free_table(d->pgd);
		d->pgd = nullptr;
	}
}

// Puts a table and every table below it on the list.
template <typename Env>
void collect_tables(int level, dma_pte *table, typename Env::freelist &list)
{
	Env::freelist_push(list, table);
	if (level == 1)
		return;
	for (unsigned i = 0; i < entries_per_table; i++) {
		u64 val = table[i].val;
		if (pte_present(val) && !pte_is_super(val))
			collect_tables<Env>(level - 1, table_of<Env>(&table[i]), list);
	}
}

template <typename Env, typename D>
void unmap_level(D *d, int level, dma_pte *table, unsigned long base, unsigned long start,
			unsigned long last, typename Env::freelist &list)
{
	unsigned long pfn = start > base ? start : base;
	dma_pte *pte = &table[level_index(pfn, level)];
	dma_pte *first = nullptr, *end = nullptr;
	do {
		unsigned long block = level_block_start(pfn, level);
		unsigned long block_end = block + level_pages(level) - 1;
		u64 val = pte->val;
		if (pte_present(val)) {
			bool whole = start <= block && last >= block_end;
			if (whole || level == 1 || pte_is_super(val)) {
				// A partly covered super page goes whole: its block
				// holds data, not a table to descend into.
				if (level > 1 && !pte_is_super(val))
					collect_tables<Env>(level - 1, table_of<Env>(pte), list);
				__atomic_store_n(&pte->val, 0, __ATOMIC_RELAXED);
				if (!first)
					first = pte;
				end = pte + 1;
			} else {
				unmap_level<Env>(d, level - 1, table_of<Env>(pte), block, start, last, list);
			}
		}
		pfn = block_end + 1;
	} while (pfn && pfn <= last && !first_in_table(++pte));
	if (first)
		write_back<Env>(d, first, reinterpret_cast<char *>(end) - reinterpret_cast<char *>(first));
}

// Clears [start, last] and collects the tables no longer needed; the
// caller frees them once the IOTLB no longer refers to them.
template <typename Env, typename D>
typename Env::freelist domain_unmap(D *d, unsigned long start, unsigned long last)
{
	typename Env::freelist list{};
	if (!d->pgd || start > last || !pfn_fits_width(d->gaw, last))
		return list;
	unmap_level<Env>(d, levels_of(d->agaw), d->pgd, 0, start, last, list);
	if (start == 0 && last == last_pfn_of_width(d->gaw)) {
		Env::freelist_push(list, d->pgd);
		d->pgd = nullptr;
	}
	return list;
}

// Maps nr_pages from iov_pfn: the physical run from phys_pfn, or the
// elements of sg (each given its DMA address and length on the way).
template <typename Env, typename D>
int map_range(D *d, unsigned long iov_pfn, typename Env::sg_type *sg, unsigned long phys_pfn,
	       unsigned long nr_pages, int prot)
{
	if (nr_pages == 0)
		return 0;
	if (iov_pfn + nr_pages - 1 < iov_pfn || !pfn_fits_width(d->gaw, iov_pfn + nr_pages - 1))
		return -EINVAL;
	if (!(u64(prot) & (pte_read | pte_write)))
		return -EINVAL;
	u64 bits = u64(prot) & (pte_read | pte_write | pte_snoop);

	dma_pte *first = nullptr, *pte = nullptr;
	unsigned long run = 0; // pages left of the current run
	u64 pteval = 0;
	int level = 1;
	if (!sg) {
		run = nr_pages;
		pteval = (u64(phys_pfn) << page_shift) | bits;
	}
	while (nr_pages > 0) {
		if (run == 0) {
			run = aligned_pages(sg->offset, sg->length);
			sg->dma_address = (u64(iov_pfn) << page_shift) + sg->offset;
			sg->dma_length = sg->length;
			pteval = Env::sg_page_phys(sg) | bits;
			phys_pfn = static_cast<unsigned long>(pteval >> page_shift);
		}
		if (!pte) {
			level = super_page_level(d->iommu_superpage, iov_pfn, phys_pfn,
						 run < nr_pages ? run : nr_pages);
			first = pte = pfn_to_dma_pte<Env>(d, iov_pfn, &level);
			if (!pte)
				return -ENOMEM;
			if (level > 1)
				pteval |= pte_super_page;
			else
				pteval &= ~pte_super_page;
		}
		if (level > 1) {
			u64 old = __atomic_load_n(&pte->val, __ATOMIC_RELAXED);
			if (pte_present(old) && !pte_is_super(old)) {
				// Smaller tables under the block: clear and free them.
				unsigned long block_end = iov_pfn + level_pages(level) - 1;
				clear_range<Env>(d, iov_pfn, block_end);
				free_pagetable<Env>(d, iov_pfn, block_end);
			}
		}
		u64 expected = 0;
		if (!__atomic_compare_exchange_n(&pte->val, &expected, pteval, false, __ATOMIC_SEQ_CST,
						 __ATOMIC_SEQ_CST))
			Env::report_already_set(iov_pfn, expected, pteval);

		unsigned long step = level_pages(level);
		nr_pages -= step;
		iov_pfn += step;
		phys_pfn += step;
		pteval += u64(step) << page_shift;
		run -= step;
		pte++;
		if (nr_pages == 0 || first_in_table(pte) || (level > 1 && (run < step || nr_pages < step))) {
			write_back<Env>(d, first, reinterpret_cast<char *>(pte) - reinterpret_cast<char *>(first));
			pte = nullptr;
		}
		if (run == 0 && nr_pages)
			sg = Env::sg_next(sg);
	}
	return 0;
}


} // namespace vtd
