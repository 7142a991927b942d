// The AMD IOMMU's page-table rules: the levels and indexes of the I/O page
// table, its directory and leaf entries (large pages as runs of copies),
// growing, walking, mapping, unmapping and freeing it; the guest CR3 table
// and the PASID tree walk; and the DMA-API aperture's arithmetic.
//
// The table walks are templates over an environment Env that gives pages
// and turns table pointers into physical addresses and back:
//   static u64 *alloc_table(gfp_t)      a zeroed 4 KiB page, or null
//   static void free_table(u64 *)
//   static u64 to_phys(const void *)
//   static u64 *to_table(u64 phys)
//   static void fatal(const char *why)  a broken invariant
// and over a domain with the fields `mode` (int), `pt_root` (u64 *) and
// `updated` (bool). The kernel passes its protection domains and its page
// allocator; the host tests pass records and pages of their own.
#pragma once

#include "amd_iommu_rules.h"

#include <varno/gfp.h>
#include <varno/types.h>

namespace amd_pgtable {

// The entry bits and modes are those of amd_iommu_rules.h.
inline constexpr int LEVEL_LARGE = static_cast<int>(IOMMU_PTE_LARGE_PAGE_LEVEL);
inline constexpr u64 PAGE_4K = amd_iommu_rules::PAGE_BYTES;

constexpr unsigned int level_shift(int level) { return 12 + 9 * static_cast<unsigned int>(level); }

// Whether a table of mode levels reaches address (mode 6 reaches all).
constexpr bool mode_covers(int mode, u64 address)
{
	return mode >= PAGE_MODE_6_LEVEL || address < (1ULL << level_shift(mode));
}

constexpr unsigned int level_index(int level, u64 address) { return (address >> level_shift(level)) & 0x1ff; }

constexpr int pte_level(u64 pte) { return static_cast<int>((pte >> IOMMU_PTE_NEXT_LEVEL_SHIFT) & 7); }
constexpr bool pte_present(u64 pte) { return pte & IOMMU_PTE_P; }

// An entry pointing at a table of the given level.
constexpr u64 directory_entry(int level, u64 table_phys)
{
	return (table_phys & IOMMU_PTE_ADDR_MASK) | IOMMU_PTE_IR | IOMMU_PTE_IW | IOMMU_PTE_P |
	       (static_cast<u64>(level) << IOMMU_PTE_NEXT_LEVEL_SHIFT);
}

constexpr unsigned int log2_of(u64 size)
{
	unsigned int n = 0;
	while (size > 1) {
		size >>= 1;
		n++;
	}
	return n;
}

constexpr bool is_power_of_two(u64 x) { return x && !(x & (x - 1)); }

// The level of the table that holds a page of this size, and how many
// consecutive copies of its entry a page of it takes there.
constexpr int page_size_level(u64 size) { return static_cast<int>((log2_of(size) - 12) / 9); }
constexpr unsigned int page_size_pte_count(u64 size) { return 1U << ((log2_of(size) - 12) % 9); }

// A large page's address field: the address with bits 12 to k - 2 set and
// bit k - 1 clear, for a size of 2^k.
constexpr u64 large_page_address(u64 address, u64 size)
{
	return ((address | (size - 1)) & ~(size >> 1)) & IOMMU_PTE_ADDR_MASK;
}

// The size a large-page copy stands for: 2 to the power (1 + the lowest
// zero bit at or above bit 12).
constexpr u64 large_pte_page_size(u64 pte)
{
	u64 bits = pte | 0xfffULL;
	unsigned int zero = 0;
	while (bits & 1) {
		bits >>= 1;
		zero++;
	}
	return 1ULL << (1 + zero);
}

// The leaf for a page of size at phys with the protection bits.
constexpr u64 leaf_entry(u64 phys, u64 size, int prot)
{
	u64 pte = size == PAGE_4K ? (phys & IOMMU_PTE_ADDR_MASK) | IOMMU_PTE_P | IOMMU_PTE_FC
				  : large_page_address(phys, size) | IOMMU_PTE_P | IOMMU_PTE_FC |
					    (static_cast<u64>(LEVEL_LARGE) << IOMMU_PTE_NEXT_LEVEL_SHIFT);
	if (prot & IOMMU_PROT_IR)
		pte |= IOMMU_PTE_IR;
	if (prot & IOMMU_PROT_IW)
		pte |= IOMMU_PTE_IW;
	return pte;
}

// Grows the table until it reaches address, then walks to the table that
// holds pages of page_size (a power of two), making missing tables; that
// table is stored in *pte_page when given. The entry for address, which
// may be in use, or null when a table could not be made or the walk met a
// large page on the way.
template <typename Env, typename Domain>
u64 *alloc_pte(Domain *domain, u64 address, u64 page_size, u64 **pte_page, gfp_t gfp)
{
	if (!is_power_of_two(page_size) || page_size < PAGE_4K)
		return nullptr;
	while (!mode_covers(domain->mode, address)) {
		u64 *root = Env::alloc_table(gfp);
		if (!root)
			return nullptr;
		root[0] = directory_entry(domain->mode, Env::to_phys(domain->pt_root));
		domain->pt_root = root;
		domain->mode++;
		domain->updated = true;
	}
	const int end_level = page_size_level(page_size);
	int level = domain->mode - 1;
	u64 *pte = &domain->pt_root[level_index(level, address)];
	while (level > end_level) {
		if (!pte_present(*pte)) {
			u64 *table = Env::alloc_table(gfp);
			if (!table)
				return nullptr;
			*pte = directory_entry(level, Env::to_phys(table));
		}
		if (pte_level(*pte) != level)
			return nullptr;
		level--;
		u64 *table = Env::to_table(*pte & IOMMU_PTE_ADDR_MASK);
		if (pte_page && level == end_level)
			*pte_page = table;
		pte = &table[level_index(level, address)];
	}
	return pte;
}

// The first of the run of copies a large-page entry belongs to, with the
// size it maps.
inline u64 *large_page_first(u64 *pte, u64 *page_size)
{
	const u64 size = large_pte_page_size(*pte);
	const unsigned long run = static_cast<unsigned long>(page_size_pte_count(size)) * sizeof(u64);
	*page_size = size;
	return reinterpret_cast<u64 *>(reinterpret_cast<unsigned long>(pte) & ~(run - 1));
}

// The entry that maps address and the size it maps (*page_size), or null
// when nothing is there. For a large page, the first of its copies.
template <typename Env, typename Domain>
u64 *fetch_pte(Domain *domain, u64 address, u64 *page_size)
{
	*page_size = 0;
	if (domain->mode == PAGE_MODE_NONE || !mode_covers(domain->mode, address))
		return nullptr;
	int level = domain->mode - 1;
	u64 *pte = &domain->pt_root[level_index(level, address)];
	*page_size = 1ULL << level_shift(level);
	while (level > 0) {
		if (!pte_present(*pte))
			return nullptr;
		if (pte_level(*pte) == LEVEL_LARGE)
			return large_page_first(pte, page_size);
		if (pte_level(*pte) != level)
			return nullptr;
		level--;
		pte = &Env::to_table(*pte & IOMMU_PTE_ADDR_MASK)[level_index(level, address)];
		*page_size = 1ULL << level_shift(level);
	}
	if (!pte_present(*pte))
		return nullptr;
	// Pages of 8 KiB to 1 MiB are runs of copies in a leaf table.
	if (pte_level(*pte) == LEVEL_LARGE)
		return large_page_first(pte, page_size);
	return pte;
}

enum class MapResult {
	mapped,
	no_permission, // neither read nor write
	no_memory,
	busy, // an entry of the page is in use
};

// Maps one page of page_size at bus_addr to phys (both rounded up to
// 4 KiB). The caller brings the device-table entries up to date.
template <typename Env, typename Domain>
MapResult map_page(Domain *domain, u64 bus_addr, u64 phys, int prot, u64 page_size, gfp_t gfp)
{
	if (!(prot & (IOMMU_PROT_IR | IOMMU_PROT_IW)))
		return MapResult::no_permission;
	bus_addr = (bus_addr + PAGE_4K - 1) & ~(PAGE_4K - 1);
	phys = (phys + PAGE_4K - 1) & ~(PAGE_4K - 1);
	u64 *pte = alloc_pte<Env>(domain, bus_addr, page_size, nullptr, gfp);
	if (!pte)
		return MapResult::no_memory;
	const unsigned int count = page_size_pte_count(page_size);
	for (unsigned int i = 0; i < count; i++)
		if (pte_present(pte[i]))
			return MapResult::busy;
	const u64 entry = leaf_entry(phys, page_size, prot);
	for (unsigned int i = 0; i < count; i++)
		pte[i] = entry;
	return MapResult::mapped;
}

// Unmaps from bus_addr until page_size bytes (a power of two) are done; a
// large page that starts below the address stops the walk. The bytes
// unmapped, absent pages counting 4 KiB.
template <typename Env, typename Domain>
u64 unmap_page(Domain *domain, u64 bus_addr, u64 page_size)
{
	if (!is_power_of_two(page_size))
		Env::fatal("unmap size is not a power of two");
	u64 unmapped = 0;
	while (unmapped < page_size) {
		u64 unmap_size;
		u64 *pte = fetch_pte<Env>(domain, bus_addr, &unmap_size);
		if (pte) {
			if (unmap_size == PAGE_4K) {
				*pte = 0;
			} else {
				// A large page is torn down only from its start.
				if (bus_addr & (unmap_size - 1))
					break;
				const unsigned int count = page_size_pte_count(unmap_size);
				for (unsigned int i = 0; i < count; i++)
					pte[i] = 0;
			}
		} else {
			unmap_size = PAGE_4K;
		}
		bus_addr = (bus_addr & ~(unmap_size - 1)) + unmap_size;
		unmapped += unmap_size;
	}
	if (unmapped && !is_power_of_two(unmapped))
		Env::fatal("unmapped a size that is not a power of two");
	return unmapped;
}

// Frees the tables below a table of level (1..5), then the table.
template <typename Env>
void free_table_level(u64 *table, int level)
{
	if (level > 0) {
		for (unsigned int i = 0; i < PTES_PER_TABLE; i++) {
			const u64 pte = table[i];
			if (!pte_present(pte) || pte_level(pte) == LEVEL_LARGE)
				continue;
			free_table_level<Env>(Env::to_table(pte & IOMMU_PTE_ADDR_MASK), level - 1);
		}
	}
	Env::free_table(table);
}

template <typename Env>
void free_pagetable(int mode, u64 *root)
{
	if (mode < PAGE_MODE_NONE || mode > PAGE_MODE_6_LEVEL)
		Env::fatal("page-table mode out of range");
	if (mode == PAGE_MODE_NONE || !root)
		return;
	free_table_level<Env>(root, mode - 1);
}

// The slot of pasid in a tree of pages of 512 entries with levels extra
// levels above the leaves: the root index is (pasid >> 9 levels) & 511,
// each further level the next 9 bits. A missing page is made (zeroed, with
// gfp) when alloc is set; null when it is missing otherwise or cannot be
// made. Make(gfp) returns a new page as the entry to store and its table;
// Next(entry) the table an entry points at, null when absent.
template <typename Entry, typename Make, typename Next>
Entry *tree_slot(Entry *root, int levels, int pasid, bool alloc, Make make, Next next)
{
	Entry *table = root;
	for (int level = levels; level > 0; level--) {
		Entry *slot = &table[(pasid >> (9 * level)) & 0x1ff];
		Entry *child = next(*slot);
		if (!child) {
			if (!alloc)
				return nullptr;
			child = make(slot);
			if (!child)
				return nullptr;
		}
		table = child;
	}
	return &table[pasid & 0x1ff];
}

// The guest CR3 table: entries are physical address | 1.
template <typename Env>
u64 *gcr3_slot(u64 *root, int glx, int pasid, bool alloc, gfp_t gfp)
{
	return tree_slot<u64>(
		root, glx, pasid, alloc,
		[gfp](u64 *slot) -> u64 * {
			u64 *table = Env::alloc_table(gfp);
			if (table)
				*slot = Env::to_phys(table) | 1;
			return table;
		},
		[](u64 entry) -> u64 * { return entry & 1 ? Env::to_table(entry & IOMMU_PTE_ADDR_MASK) : nullptr; });
}

// Frees every page of a guest CR3 table of glx levels (0..2).
template <typename Env>
void free_gcr3_level(u64 *table, int level)
{
	if (level > 0)
		for (unsigned int i = 0; i < PTES_PER_TABLE; i++)
			if (table[i] & 1)
				free_gcr3_level<Env>(Env::to_table(table[i] & IOMMU_PTE_ADDR_MASK), level - 1);
	Env::free_table(table);
}

template <typename Env>
void free_gcr3_table(u64 *root, int glx)
{
	if (glx < 0 || glx > 2)
		Env::fatal("guest CR3 table with more than 2 levels");
	if (root)
		free_gcr3_level<Env>(root, glx);
}

// Extra levels a table for count PASIDs (1..65536) needs: how often the
// count must be divided by 512 to reach 512 or less.
constexpr int pasid_levels(int count)
{
	int levels = 0;
	while (count > 512) {
		count /= 512;
		levels++;
	}
	return levels;
}

} // namespace amd_pgtable

// The DMA-API aperture: 128 MiB ranges, up to 32 of them (4 GiB), each
// with a bitmap of 32,768 pages and 64 leaf tables of 2 MiB.
namespace amd_aperture {

inline constexpr unsigned int RANGE_SHIFT = 27;
inline constexpr u64 RANGE_SIZE = 1ULL << RANGE_SHIFT;
inline constexpr unsigned int RANGE_PAGES = RANGE_SIZE / 4096;
inline constexpr unsigned int MAX_RANGES = 32;
inline constexpr unsigned int PTE_PAGES = 64; // 2 MiB leaf tables per range
inline constexpr u64 MAX_SIZE = RANGE_SIZE * MAX_RANGES;
static_assert(RANGE_PAGES == 32768 && MAX_SIZE == 0x100000000ULL);

inline constexpr u64 MSI_BASE = 0xfee00000ULL; // the interrupt-message window
inline constexpr unsigned int MSI_PAGES = 16;

constexpr unsigned int range_index(u64 address) { return static_cast<unsigned int>(address >> RANGE_SHIFT); }
constexpr unsigned int pte_page_index(u64 address) { return (address >> 21) & (PTE_PAGES - 1); }
constexpr unsigned int pte_index(u64 address) { return (address >> 12) & 0x1ff; }

// The boundary a mapping must not cross, in pages: the segment boundary
// mask plus one page, in pages (without overflow for an all-ones mask).
constexpr unsigned long boundary_pages(bool has_dma_params, unsigned long seg_boundary_mask)
{
	return has_dma_params ? (seg_boundary_mask >> 12) + 1 : 0x100000UL;
}

// The pages of a range its search may use under dma_mask: all of them,
// or those up to and including the mask's page when the mask ends inside.
constexpr unsigned long search_limit(u64 range_offset, u64 dma_mask)
{
	const u64 first = range_offset >> 12, last = dma_mask >> 12;
	if (first + RANGE_PAGES > last)
		return static_cast<unsigned long>(last - first + 1);
	return RANGE_PAGES;
}

// The run [start_page, start_page + pages) clipped to an aperture of
// aperture_size bytes: the pages left (0 when it starts beyond).
constexpr unsigned long clip_pages(unsigned long start_page, unsigned long pages, u64 aperture_size)
{
	const unsigned long last_page = static_cast<unsigned long>(aperture_size >> 12);
	if (start_page >= last_page)
		return 0;
	return start_page + pages > last_page ? last_page - start_page : pages;
}

// Whether growing the aperture from old_size to new_size crosses the
// interrupt-message window for the first time.
constexpr bool crosses_msi_window(u64 old_size, u64 new_size) { return old_size < MSI_BASE && new_size > MSI_BASE; }

// Page permission of a DMA direction: bidirectional (0) read and write,
// to the device (1) read, from the device (2) write, none (3) neither.
constexpr int direction_prot(int direction)
{
	switch (direction) {
	case 0:
		return IOMMU_PROT_IR | IOMMU_PROT_IW;
	case 1:
		return IOMMU_PROT_IR;
	case 2:
		return IOMMU_PROT_IW;
	default:
		return 0;
	}
}

} // namespace amd_aperture
