// The memory-map arithmetic of a paravirtual Xen guest's start-up: the
// guest owns a number of pseudo-physical pages numbered from 0, the
// hypervisor's map says which address ranges are RAM, and the kernel's map
// is built from the two. Non-RAM ranges become identity frames, the pages
// the guest had behind them are given back and the same number taken back
// above the guest's end, and what remains up to the guest's maximum is
// extra memory for the balloon.
//
// Everything that talks to the hypervisor or to the boot allocator is a
// member of the environment the routines take, so the arithmetic runs the
// same in the kernel (arch/x86/xen/setup.cpp) and in the host tests.
#pragma once

#include <asm/bootparam.h>
#include <asm/e820.h>
#include <varno/types.h>

namespace xen_setup_rules {

inline constexpr unsigned long PAGE_BYTES = 4096;
inline constexpr unsigned long INVALID_FRAME = ~0ul;
// Pages a guest may have.
inline constexpr unsigned long MAX_DOMAIN_PAGES = 131072000ul;
// Extra memory is at most this many times the base size...
inline constexpr unsigned long EXTRA_MEM_RATIO = 10;
// ...the base being the guest's pages capped at 64 TiB.
inline constexpr unsigned long EXTRA_MEM_BASE_CAP = 1ul << 34;
// The room the kernel offers for the hypervisor's map.
inline constexpr u32 MAP_ROOM = 128;
// Slack added to the one-entry map of a hypervisor without memory maps.
inline constexpr u64 NO_MAP_SLACK = 8ull << 20;
// Frames below this stay mapped 1:1 in the direct map when released (the
// ISA range, which too much code pokes at).
inline constexpr unsigned long ISA_END_PFN = 0x100000 / PAGE_BYTES;

constexpr unsigned long pfn_down(u64 addr) { return static_cast<unsigned long>(addr / PAGE_BYTES); }
constexpr unsigned long pfn_up(u64 addr) { return static_cast<unsigned long>((addr + PAGE_BYTES - 1) / PAGE_BYTES); }
constexpr unsigned long min_ul(unsigned long a, unsigned long b) { return a < b ? a : b; }

// The guest's page count as start-up uses it.
constexpr unsigned long capped_domain_pages(unsigned long nr_pages) { return min_ul(nr_pages, MAX_DOMAIN_PAGES); }

// The map of a hypervisor that keeps none: RAM from 0 to the guest's end
// plus slack for the back ends' allocations.
inline void fallback_map(struct e820entry *map, u32 *nr_entries, unsigned long max_pfn)
{
	map[0].addr = 0;
	map[0].size = static_cast<u64>(max_pfn) * PAGE_BYTES + NO_MAP_SLACK;
	map[0].type = E820_RAM;
	*nr_entries = 1;
}

// The initial domain may use what the machine map calls unusable.
inline void xen_ignore_unusable(struct e820entry *map, u32 nr_entries)
{
	for (u32 i = 0; i < nr_entries; i++)
		if (map[i].type == E820_UNUSABLE)
			map[i].type = E820_RAM;
}

// The most pages the guest may grow to: the initial domain's maximum
// reservation when the hypervisor gives a positive one.
constexpr unsigned long max_pages(bool initial_domain, long maximum_reservation)
{
	unsigned long pages = MAX_DOMAIN_PAGES;
	if (initial_domain && maximum_reservation > 0)
		pages = static_cast<unsigned long>(maximum_reservation);
	return min_ul(pages, MAX_DOMAIN_PAGES);
}

// Extra memory kept after the guest's end is known.
constexpr unsigned long cap_extra_pages(unsigned long extra_pages, unsigned long max_pfn)
{
	return min_ul(extra_pages, EXTRA_MEM_RATIO * min_ul(max_pfn, EXTRA_MEM_BASE_CAP));
}

// Calls range(start_pfn, end_pfn) for every run of non-RAM entries and
// gaps between RAM entries: the run from the end of one RAM entry (or 0)
// up to the start of the next RAM entry, rounded outward to pages; the
// last entry ends the last run even when it is not RAM. Empty runs are
// skipped. The map is sorted and without overlaps.
template <typename Range>
void for_each_non_ram_range(const struct e820entry *map, u32 nr_entries, Range range)
{
	u64 start = 0;
	for (u32 i = 0; i < nr_entries; i++) {
		const u64 end = map[i].addr + map[i].size;
		if (map[i].type != E820_RAM && i != nr_entries - 1)
			continue;
		const unsigned long start_pfn = pfn_down(start);
		const unsigned long end_pfn = map[i].type == E820_RAM ? pfn_up(map[i].addr) : pfn_up(end);
		if (start_pfn < end_pfn)
			range(start_pfn, end_pfn);
		start = end;
	}
}

// Takes back up to `credits` pages above the guest's end (max_pfn): for
// each RAM entry ending above it, from its first whole page or max_pfn,
// whichever is higher, through populate(start, end) -> pages done. Stops
// when a chunk comes back short. *last_pfn is the end reached. Returns the
// pages populated.
template <typename Populate>
unsigned long populate_after_end(const struct e820entry *map, u32 nr_entries, unsigned long max_pfn,
				 unsigned long credits, unsigned long *last_pfn, Populate populate)
{
	unsigned long done = 0;
	for (u32 i = 0; i < nr_entries && credits > 0; i++) {
		if (map[i].type != E820_RAM)
			continue;
		const unsigned long end_pfn = pfn_down(map[i].addr + map[i].size);
		if (end_pfn <= max_pfn)
			continue;
		unsigned long start_pfn = pfn_up(map[i].addr);
		if (start_pfn < max_pfn)
			start_pfn = max_pfn;
		if (start_pfn >= end_pfn)
			continue;
		const unsigned long want = min_ul(end_pfn - start_pfn, credits);
		const unsigned long got = populate(start_pfn, start_pfn + want);
		done += got;
		*last_pfn = start_pfn + got;
		if (got < want)
			break;
		credits -= got;
	}
	return done;
}

// Builds the kernel's map from the hypervisor's, entry by entry (an entry
// may be split in pieces): RAM below mem_end up to mem_end; RAM at or above
// it as extra memory while *extra_pages lasts (extra(start, size)), then
// as unusable. Each piece goes to add(start, size, type), RAM rounded
// inward to whole pages (a piece with no whole page is dropped).
template <typename Add, typename Extra>
void build_kernel_map(const struct e820entry *map, u32 nr_entries, u64 mem_end, unsigned long *extra_pages,
		      Add add, Extra extra)
{
	for (u32 i = 0; i < nr_entries; i++) {
		u64 addr = map[i].addr;
		u64 size = map[i].size;
		while (size > 0) {
			u64 chunk = size;
			u32 type = map[i].type;
			if (type == E820_RAM) {
				if (addr < mem_end) {
					if (mem_end - addr < chunk)
						chunk = mem_end - addr;
				} else if (*extra_pages > 0) {
					const u64 room = static_cast<u64>(*extra_pages) * PAGE_BYTES;
					if (room < chunk)
						chunk = room;
					*extra_pages -= min_ul(*extra_pages, pfn_down(chunk));
					extra(addr, chunk);
				} else {
					type = E820_UNUSABLE;
				}
			}
			u64 start = addr;
			u64 end = addr + chunk;
			if (type == E820_RAM) {
				start = (start + PAGE_BYTES - 1) & ~static_cast<u64>(PAGE_BYTES - 1);
				end &= ~static_cast<u64>(PAGE_BYTES - 1);
			}
			if (end > start)
				add(start, end - start, type);
			addr += chunk;
			size -= chunk;
		}
	}
}

// Records [start, start + size) as extra memory: the first empty region,
// or the region that ends at start, takes it. False when every region is
// used by other ranges.
template <typename Region>
bool add_extra_region(Region *regions, unsigned int nr_regions, u64 start, u64 size)
{
	for (unsigned int i = 0; i < nr_regions; i++) {
		if (regions[i].size == 0) {
			regions[i].start = start;
			regions[i].size = size;
			return true;
		}
		if (regions[i].start + regions[i].size == start) {
			regions[i].size += size;
			return true;
		}
	}
	return false;
}

// What one pfn of a release or populate chunk needs.
enum class ChunkStep : u8 { skip, ask };

// Release: only a pfn whose frame exists and maps back to it is given
// back. Populate: only a pfn without a frame is asked for.
constexpr ChunkStep chunk_step(bool release, unsigned long pfn, unsigned long mfn, unsigned long mfn_pfn)
{
	if (release)
		return mfn == INVALID_FRAME || mfn_pfn != pfn ? ChunkStep::skip : ChunkStep::ask;
	return mfn != INVALID_FRAME ? ChunkStep::skip : ChunkStep::ask;
}

// Gives back (release) or takes (populate) one frame per pfn of
// [start, end) that needs it (chunk_step). The environment answers
//   pfn_to_mfn(pfn), mfn_to_pfn(mfn),
//   reservation(release, &frame) -> extents done (1 on success),
//   early_set_p2m(pfn, mfn) -> false when the map could not take it,
//   chunk_failed(release, pfn, result) (the warning).
// A refused frame ends the chunk; a populated frame the map cannot record
// is given back again and ends it. Returns the pages done.
template <typename Env>
unsigned long do_chunk(Env &env, unsigned long start, unsigned long end, bool release)
{
	unsigned long done = 0;
	for (unsigned long pfn = start; pfn < end; pfn++) {
		const unsigned long mfn = env.pfn_to_mfn(pfn);
		const unsigned long mfn_pfn = release && mfn != INVALID_FRAME ? env.mfn_to_pfn(mfn) : INVALID_FRAME;
		if (chunk_step(release, pfn, mfn, mfn_pfn) == ChunkStep::skip)
			continue;
		unsigned long frame = release ? mfn : pfn;
		const long result = env.reservation(release, &frame);
		if (result != 1) {
			env.chunk_failed(release, pfn, result);
			break;
		}
		if (!env.early_set_p2m(pfn, release ? INVALID_FRAME : frame)) {
			if (!release) {
				unsigned long back = frame;
				env.reservation(true, &back);
			}
			break;
		}
		done++;
	}
	return done;
}

// The counts of a memory set-up, for its log lines and the balloon.
struct MemorySetupResult {
	unsigned long max_pfn;	      // the guest's end after set-up
	unsigned long released;	      // pages given back behind non-RAM ranges
	unsigned long identity;	      // frames made identity
	unsigned long populated;      // pages taken back above the end
	unsigned long released_left;  // released and not taken back
	unsigned long extra_pages;    // extra memory left unassigned
};

// The memory set-up of a paravirtual guest over the hypervisor's map
// `map` (room MAP_ROOM, *nr_entries from the hypervisor, already sorted
// and merged by the caller) and its page count max_pfn. The environment:
//   max_reservation() -> the maximum reservation of an initial domain,
//   initial_domain(),
//   max_pfn_mapped() -> the highest pfn of the boot direct map,
//   remap_direct(pfn, identity) -> re-map pfn's direct-map address to its
//       identity frame (below 1 MiB) or to nothing,
//   do_chunk(start, end, release) -> pages done,
//   set_identity(start_pfn, end_pfn) -> frames made identity,
//   add_region(start, size, type), add_extra(start, size).
// The caller then makes the last entry onward identity frames, reserves
// the ISA range and the boot area and sorts the kernel map.
template <typename Env>
MemorySetupResult memory_setup(Env &env, const struct e820entry *map, u32 nr_entries, unsigned long max_pfn)
{
	MemorySetupResult r{};
	unsigned long extra_pages = 0;
	const unsigned long maximum = max_pages(env.initial_domain(), env.initial_domain() ? env.max_reservation() : 0);
	if (maximum > max_pfn)
		extra_pages = maximum - max_pfn;

	const unsigned long mapped = env.max_pfn_mapped();
	for_each_non_ram_range(map, nr_entries, [&](unsigned long start_pfn, unsigned long end_pfn) {
		for (unsigned long pfn = start_pfn; pfn <= mapped && pfn < end_pfn; pfn++)
			env.remap_direct(pfn, pfn < ISA_END_PFN);
		if (start_pfn < max_pfn)
			r.released += env.do_chunk(start_pfn, min_ul(end_pfn, max_pfn), true);
		r.identity += env.set_identity(start_pfn, end_pfn);
	});

	unsigned long last_pfn = 0;
	r.populated = populate_after_end(map, nr_entries, max_pfn, r.released, &last_pfn,
					 [&](unsigned long s, unsigned long e) { return env.do_chunk(s, e, false); });
	r.released_left = r.released - r.populated;
	extra_pages += r.released_left;

	if (last_pfn > max_pfn)
		max_pfn = min_ul(last_pfn, MAX_DOMAIN_PAGES);
	extra_pages = cap_extra_pages(extra_pages, max_pfn);

	build_kernel_map(map, nr_entries, static_cast<u64>(max_pfn) * PAGE_BYTES, &extra_pages,
			 [&](u64 start, u64 size, u32 type) { env.add_region(start, size, type); },
			 [&](u64 start, u64 size) { env.add_extra(start, size); });
	r.max_pfn = max_pfn;
	r.extra_pages = extra_pages;
	return r;
}

} // namespace xen_setup_rules
