// The arithmetic of the hibernation image in memory: bitmap blocks and
// the pages they need, metadata pages, the preallocation sums and the
// header checks of an image read back. Pure, so the host tests run the
// kernel's own rules.
#pragma once

namespace snapshot_rules {

inline constexpr unsigned long PAGE_BYTES = 4096;
// Frames covered by one bitmap block: the bits of one page.
inline constexpr unsigned long BM_BITS_PER_BLOCK = PAGE_BYTES * 8;
// The data bytes of a linked page (the rest is its next pointer).
inline constexpr unsigned long LINKED_PAGE_DATA_SIZE = PAGE_BYTES - 8;
// A block record as the chain allocator hands it out.
inline constexpr unsigned long BM_BLOCK_RECORD = 40;
// Frame numbers in one metadata page.
inline constexpr unsigned long PFNS_PER_META_PAGE = PAGE_BYTES / 8;
// Page backups (24 bytes) in one linked page.
inline constexpr unsigned long PBES_PER_LINKED_PAGE = LINKED_PAGE_DATA_SIZE / 24;
static_assert(PBES_PER_LINKED_PAGE == 170);
// Pages kept for the image's own I/O beyond the copies.
inline constexpr unsigned long PAGES_FOR_IO = 1024;
// Iteration's end marker.
inline constexpr unsigned long BM_END_OF_MAP = ~0UL;

constexpr unsigned long div_round_up(unsigned long n, unsigned long d) { return (n + d - 1) / d; }

// Blocks for an extent of pages frames.
constexpr unsigned long bm_blocks_for(unsigned long pages) { return div_round_up(pages, BM_BITS_PER_BLOCK); }

// The pages two bitmaps need for a zone of spanned frames: their data
// pages and the linked pages holding their block records.
constexpr unsigned long additional_pages(unsigned long spanned)
{
	const unsigned long blocks = bm_blocks_for(spanned);
	return 2 * (blocks + div_round_up(blocks * BM_BLOCK_RECORD, LINKED_PAGE_DATA_SIZE));
}

constexpr unsigned long meta_pages_for(unsigned long copy_pages)
{
	return div_round_up(copy_pages * 8, PAGE_BYTES);
}

// The image's preferred and greatest size in pages.
struct image_sizes {
	unsigned long max_size;
	unsigned long size;
};

// count: saveable plus free pages less the reserve; meta: the bitmaps'
// pages. A count too small for the sums gives a greatest size of 0 (the
// unsigned arithmetic would wrap to a huge one).
constexpr image_sizes preallocation_sizes(unsigned long count, unsigned long meta, unsigned long reserved_bytes,
					  unsigned long image_bytes)
{
	const unsigned long keep = meta + PAGES_FOR_IO;
	const unsigned long reserve = 2 * div_round_up(reserved_bytes, PAGE_BYTES);
	unsigned long max_size = count > keep ? (count - keep) / 2 : 0;
	max_size = max_size > reserve ? max_size - reserve : 0;
	unsigned long size = div_round_up(image_bytes, PAGE_BYTES);
	if (size > max_size)
		size = max_size;
	return {max_size, size};
}

// The smallest image: saveable pages less what reclaim could free
// (reclaimable slab, anonymous and file pages less the mapped file pages).
constexpr unsigned long minimum_image_size(unsigned long saveable, long slab_reclaimable, long active_anon,
					   long inactive_anon, long active_file, long inactive_file, long mapped)
{
	auto pos = [](long v) { return v > 0 ? static_cast<unsigned long>(v) : 0UL; };
	const unsigned long sum = pos(slab_reclaimable) + pos(active_anon) + pos(inactive_anon) + pos(active_file) +
				  pos(inactive_file);
	const unsigned long m = pos(mapped);
	const unsigned long reclaimable = sum > m ? sum - m : 0;
	return saveable > reclaimable ? saveable - reclaimable : 0;
}

// Why a header read back is refused, or nullptr. The architecture's
// verdict comes first; then the memory size; then the page counts must
// agree with each other (a header whose counts disagree would size the
// loading wrongly).
constexpr const char *header_mismatch(bool arch_ok, unsigned long num_physpages, unsigned long running_physpages,
				      unsigned long image_pages, unsigned long pages, unsigned long size)
{
	if (!arch_ok)
		return "architecture specific data";
	if (num_physpages != running_physpages)
		return "memory size";
	if (pages <= image_pages || pages - image_pages - 1 != meta_pages_for(image_pages) ||
	    image_pages > running_physpages || size != pages * PAGE_BYTES)
		return "image size";
	return nullptr;
}

// Slices of an extent [start, end) into blocks: block i covers
// [start + i * 32768, min(end, start + (i + 1) * 32768)).
constexpr unsigned long block_end(unsigned long start, unsigned long end, unsigned long i)
{
	const unsigned long e = start + (i + 1) * BM_BITS_PER_BLOCK;
	return e < end ? e : end;
}

} // namespace snapshot_rules
