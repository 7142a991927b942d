// The GART IOMMU's pure rules: the words of the "iommu=" option (one
// item, an optional leading size of the IOMMU area, then prefix-matched
// words), the GART entry, the sizing of the IOMMU area in the aperture,
// the allocator's "next bit" and flush rule, the scatter-list merge
// decision and the verdict on an overflow.
#pragma once

#include <asm/amd_nb_rules.h>
#include <asm/pci_dma_rules.h>
#include <varno/dma-direction.h>
#include <varno/types.h>

namespace gart_rules {

struct GartSwitches {
	unsigned long &iommu_size;
	int &iommu_fullflush;
	int &no_agp;
	int &fix_aperture;
	int &gart_iommu_aperture_allowed;
	int &fallback_aper_force;
	int &fallback_aper_order;
};

// parse_number(p, &end) reads a plain unsigned number at p (any base the
// kernel's number parser takes) and sets end past it. The leading size is
// a number of bytes with no suffix letter: the words go on right after
// it, and "memaper" begins with the letter a megabyte suffix would take.
template <typename ParseNumber>
void parse_gart_option(const char *p, const GartSwitches &s, ParseNumber parse_number)
{
	using pci_dma_rules::starts_with;
	if (*p >= '0' && *p <= '9') {
		const char *end = p;
		const unsigned long long n = parse_number(p, &end);
		if (end > p) {
			s.iommu_size = static_cast<unsigned long>(n);
			p = end;
		}
	}
	if (starts_with(p, "fullflush"))
		s.iommu_fullflush = 1;
	if (starts_with(p, "nofullflush"))
		s.iommu_fullflush = 0;
	if (starts_with(p, "noagp"))
		s.no_agp = 1;
	if (starts_with(p, "noaperture"))
		s.fix_aperture = 0;
	// "force" also says the aperture may stay where a quirk would drop it.
	if (starts_with(p, "force"))
		s.gart_iommu_aperture_allowed = 1;
	if (starts_with(p, "allowed"))
		s.gart_iommu_aperture_allowed = 1;
	if (starts_with(p, "memaper")) {
		s.fallback_aper_force = 1;
		p += sizeof("memaper") - 1;
		if (*p == '=') {
			p++;
			const char *end = p;
			const unsigned long long n = parse_number(p, &end);
			if (end > p)
				s.fallback_aper_order = static_cast<int>(n);
		}
	}
}

inline constexpr unsigned long GART_PAGE_SHIFT = 12;
inline constexpr unsigned long GART_PAGE_SIZE = 1UL << GART_PAGE_SHIFT;

// A GART entry: physical bits 31..12 in place, bits 39..32 in entry bits
// 11..4, then the coherent and valid bits.
inline constexpr u32 GPTE_VALID = 1u << 0;
inline constexpr u32 GPTE_COHERENT = 1u << 1;
// Addresses from here on have no entry form.
inline constexpr u64 GART_MAX_PHYS_ADDR = 1ULL << 40;

constexpr u32 gart_entry(u64 phys)
{
	return static_cast<u32>((phys & 0xfffff000ULL) | (((phys >> 32) & 0xff) << 4)) | GPTE_VALID |
	       GPTE_COHERENT;
}

// The first pages of the area are never handed out: a failed mapping's
// address points there, so a device that uses it anyway hits them.
inline constexpr unsigned long EMERGENCY_PAGES = 32;
inline constexpr unsigned long EMERGENCY_BYTES = EMERGENCY_PAGES * GART_PAGE_SIZE;

// The 4 KiB pages that [phys, phys + size) touches.
constexpr unsigned long pages_touched(u64 phys, u64 size)
{
	return static_cast<unsigned long>(((phys & (GART_PAGE_SIZE - 1)) + size + GART_PAGE_SIZE - 1) >>
					  GART_PAGE_SHIFT);
}

constexpr bool mappable(u64 phys, u64 size) { return phys + size <= GART_MAX_PHYS_ADDR; }

inline constexpr u64 MIB2 = 2ULL << 20;

// Bytes of the aperture [aper_base, aper_base + aper_size) for the IOMMU:
// the option's size, else the whole aperture (half of it while the AGP
// driver keeps the lower half), less what lies past the last 2 MiB
// boundary below the area's end. An option larger than the aperture is
// held to it: the area is carved from the aperture's top, and a larger
// one would start below the aperture and its table. 0 when nothing is
// left beyond the emergency pages.
constexpr u64 iommu_area_size(u64 aper_base, u64 aper_size, bool agp_in_use, u64 option_size)
{
	u64 size = option_size ? option_size : (agp_in_use ? aper_size / 2 : aper_size);
	if (size > aper_size)
		size = aper_size;
	size &= ~(GART_PAGE_SIZE - 1);
	const u64 end = aper_base + size;
	const u64 excess = ((end + MIB2 - 1) & ~(MIB2 - 1)) - end;
	size = excess >= size ? 0 : size - excess;
	return size > EMERGENCY_BYTES ? size : 0;
}

// The segment boundary of the allocator, in pages: a device without one
// has the 4 GiB boundary. base_index is the area's page within its
// boundary window, boundary_pages the window's length in pages.
struct AreaWindow {
	unsigned long base_index;
	unsigned long boundary_pages;
};
constexpr AreaWindow area_window(unsigned long bus_base, unsigned long seg_boundary)
{
	const unsigned long boundary = seg_boundary ? seg_boundary : 0xffffffffUL;
	const unsigned long page_mask = GART_PAGE_SIZE - 1;
	return {((bus_base & boundary) + page_mask) >> GART_PAGE_SHIFT,
		boundary + 1 ? ((boundary + 1 + page_mask) & ~page_mask) >> GART_PAGE_SHIFT
			     : 1UL << (64 - GART_PAGE_SHIFT)};
}

// The allocator's search position and lazy flush, under the bitmap lock.
struct AllocState {
	unsigned long next_bit;
	bool need_flush;
};

inline constexpr unsigned long ALLOC_FAILED = ~0UL;

// First fit from next_bit, then once from 0 with a flush owed (entries
// freed behind next_bit may still sit in the GART's cache); a hit moves
// next_bit past it, and reaching the end wraps it to 0, again owing a
// flush. With fullflush every allocation owes one. search(start) is the
// area allocator over the bitmap: an offset, or ALLOC_FAILED.
template <typename Search>
unsigned long alloc_area(AllocState &s, unsigned long pages, unsigned long iommu_pages, bool fullflush,
			 Search search)
{
	unsigned long offset = search(s.next_bit);
	if (offset == ALLOC_FAILED) {
		s.need_flush = true;
		offset = search(0);
	}
	if (offset != ALLOC_FAILED) {
		s.next_bit = offset + pages;
		if (s.next_bit >= iommu_pages) {
			s.next_bit = 0;
			s.need_flush = true;
		}
	}
	if (fullflush)
		s.need_flush = true;
	return offset;
}

// A freed range at or after the search position moves it to the range's
// end, so the next search does not run into freshly freed entries that
// may still be cached.
constexpr void release_area(AllocState &s, unsigned long offset, unsigned long pages)
{
	if (offset >= s.next_bit)
		s.next_bit = offset + pages;
}

// Whether a bus address is one the area handed out: addresses below the
// emergency pages' end (direct mappings, the error address) and from the
// area's end on are not.
constexpr bool in_mapped_area(u64 bus, u64 bus_base, u64 size)
{
	return bus >= bus_base + EMERGENCY_BYTES && bus < bus_base + size;
}

// The scatter-list walk's question: may the element join the run?
struct MergeCandidate {
	bool merge_enabled;	 // iommu_merge
	bool run_needs_mmu;	 // the run is translated
	bool needs_mmu;		 // the element must be translated
	unsigned int offset;	 // the element's offset in its first page
	u64 run_length;		 // the run's bytes so far
	unsigned int length;	 // the element's bytes
	u64 max_segment;	 // the device's largest segment
	bool prev_ends_on_page; // the previous element ends on a page boundary
};
constexpr bool may_join_run(const MergeCandidate &c)
{
	return c.merge_enabled && c.run_needs_mmu && c.needs_mmu && !c.offset &&
	       c.run_length + c.length <= c.max_segment && c.prev_ends_on_page;
}

inline constexpr u64 DEFAULT_MAX_SEGMENT = 65536;

// What an exhausted area means for a mapping of `size` bytes: beyond the
// emergency pages a device that used the error address would corrupt
// memory (from the device) or send random memory (to the device).
enum class Overflow {
	Report,
	MemoryCorrupted,
	RandomMemory,
};
constexpr Overflow overflow_verdict(u64 size, enum dma_data_direction dir)
{
	if (size <= EMERGENCY_BYTES)
		return Overflow::Report;
	if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
		return Overflow::MemoryCorrupted;
	if (dir == DMA_TO_DEVICE)
		return Overflow::RandomMemory;
	return Overflow::Report;
}

// The northbridge words that turn translation on: the table's frame in
// bits 31..4 of the table-base word, and the control word with the GART
// and the no-table-walk-probes switch on and CPU and I/O accesses allowed.
constexpr u32 gatt_base_word(u64 table_phys) { return static_cast<u32>((table_phys >> 12) << 4) & ~0xfu; }
constexpr u32 enabled_aperture_ctl(u32 ctl)
{
	using namespace amd_nb_rules;
	return (ctl | GARTEN | DISTLBWALKPRB) & ~(DISGARTCPU | DISGARTIO);
}

// A node's aperture from its control and base words; a base whose
// aperture would pass 4 GiB is refused (0).
struct NodeAperture {
	u64 base;
	u64 size;
};
constexpr NodeAperture read_aperture(u32 ctl, u32 base_word)
{
	using namespace amd_nb_rules;
	const u64 size = aperture_size(aperture_order(ctl));
	const u64 base = aperture_base(base_word);
	return {base + size > GIB4 ? 0 : base, size};
}

} // namespace gart_rules
