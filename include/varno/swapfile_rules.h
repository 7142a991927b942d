// The arithmetic of swap areas, free of kernel state so that it can be
// checked with plain values: the swap header checks (both byte orders),
// the slot count continuation digits, the cluster lists of solid-state
// areas and the swap-in readahead window. mm/swapfile.cpp and
// mm/swap_state.cpp call these routines themselves.
#pragma once

namespace swapfile_rules {

using u8 = unsigned char;
using u32 = unsigned int;

// ---- Swap header --------------------------------------------------------

inline constexpr u32 HEADER_SIZE = 4096;
inline constexpr u32 HEADER_VERSION_OFFSET = 1024;
inline constexpr u32 HEADER_LAST_PAGE_OFFSET = 1028;
inline constexpr u32 HEADER_NR_BADPAGES_OFFSET = 1032;
inline constexpr u32 HEADER_BADPAGES_OFFSET = 1536;
inline constexpr u32 HEADER_MAGIC_OFFSET = 4086;
inline constexpr u32 HEADER_MAX_BADPAGES = (HEADER_MAGIC_OFFSET - HEADER_BADPAGES_OFFSET) / 4;
static_assert(HEADER_MAX_BADPAGES == 637);
// Offsets that survive the page-table form of a swap entry.
inline constexpr unsigned long MAX_SWAP_OFFSETS = 1UL << 54;

// What the header check found; the kernel prints the message that belongs
// to each outcome.
enum class HeaderCheck {
	ok,
	bad_signature,	// "Unable to find swap-space signature"
	bad_version,	// "Unable to handle swap header version %d"
	too_short,	// "Swap area shorter than signature indicates"
	badpages_in_file, // a regular file may list no bad pages
	too_many_badpages,
};

struct HeaderInfo {
	u32 version;
	u32 last_page;
	u32 nr_badpages;
	unsigned long maxpages;
	// last_page was above the offsets a swap entry can name.
	bool truncated;
};

static inline u32 load32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}
static inline void store32(u8 *p, u32 v) { __builtin_memcpy(p, &v, 4); }

static inline u32 badpage(const u8 *header, u32 i) { return load32(header + HEADER_BADPAGES_OFFSET + 4 * i); }

// Checks the first page of an area (4096 bytes) and, when it was written
// in the other byte order, swaps its fields and its bad-page list in place.
// size_pages is the size of the device or file in pages (0 when unknown).
static inline HeaderCheck check_swap_header(u8 *header, unsigned long size_pages, bool regular_file,
					    HeaderInfo *info)
{
	*info = HeaderInfo{};
	if (__builtin_memcmp(header + HEADER_MAGIC_OFFSET, "SWAPSPACE2", 10) != 0)
		return HeaderCheck::bad_signature;
	u32 version = load32(header + HEADER_VERSION_OFFSET);
	if (version == 0x01000000) {
		store32(header + HEADER_VERSION_OFFSET, __builtin_bswap32(version));
		store32(header + HEADER_LAST_PAGE_OFFSET, __builtin_bswap32(load32(header + HEADER_LAST_PAGE_OFFSET)));
		const u32 nr = __builtin_bswap32(load32(header + HEADER_NR_BADPAGES_OFFSET));
		store32(header + HEADER_NR_BADPAGES_OFFSET, nr);
		// A count beyond the list is refused before any entry is touched.
		if (nr > HEADER_MAX_BADPAGES)
			return HeaderCheck::too_many_badpages;
		for (u32 i = 0; i < nr; i++) {
			u8 *p = header + HEADER_BADPAGES_OFFSET + 4 * i;
			store32(p, __builtin_bswap32(load32(p)));
		}
		version = 1;
	}
	info->version = version;
	if (version != 1)
		return HeaderCheck::bad_version;
	info->last_page = load32(header + HEADER_LAST_PAGE_OFFSET);
	info->nr_badpages = load32(header + HEADER_NR_BADPAGES_OFFSET);

	unsigned long maxpages = MAX_SWAP_OFFSETS;
	if (info->last_page > maxpages)
		info->truncated = true;
	if (maxpages > info->last_page) {
		maxpages = static_cast<unsigned long>(info->last_page) + 1;
		// A last page of 2^32 - 1 wraps the 32-bit count to 0.
		if (static_cast<u32>(maxpages) == 0)
			maxpages = 0xffffffffUL;
	}
	info->maxpages = maxpages;
	if (size_pages && size_pages < maxpages)
		return HeaderCheck::too_short;
	if (regular_file && info->nr_badpages)
		return HeaderCheck::badpages_in_file;
	if (info->nr_badpages > HEADER_MAX_BADPAGES)
		return HeaderCheck::too_many_badpages;
	return HeaderCheck::ok;
}

// ---- Count continuation -------------------------------------------------

inline constexpr u8 SLOT_MAX = 62;
inline constexpr u8 CARRY = 0x80;
inline constexpr u8 DIGIT_TOP = 127;

// Outcome of a carry or borrow through the continuation digits of a slot.
enum class Continued {
	done_with_carry, // the slot's byte keeps (or gets) the carry bit
	done_no_carry,	 // the slot's byte becomes 62 without carry
	needs_page,	 // the chain has no room: a page must be added
	corrupt,	 // the chain contradicts the byte: a fatal error
};

// Chain: has_chain(), pages(), digit(i) -> u8& (i < pages()).
// count is the slot's count byte without its cache bit. The total count of
// a slot is byte + 63 x (d1 + 128 x (d2 + 128 x ...)).
template <typename Chain>
Continued count_continued(Chain &chain, u8 count)
{
	if (!chain.has_chain())
		return (count & CARRY) ? Continued::corrupt : Continued::needs_page;
	const unsigned long n = chain.pages();
	if (n == 0)
		return Continued::needs_page;
	if (count == SLOT_MAX) {
		// First overflow of the byte.
		chain.digit(0) = 1;
		return Continued::done_with_carry;
	}
	if (count == (SLOT_MAX | CARRY)) {
		unsigned long i = 0;
		while (chain.digit(i) == (DIGIT_TOP | CARRY)) {
			if (++i == n)
				return Continued::corrupt;
		}
		if (chain.digit(i) == DIGIT_TOP) {
			if (++i == n)
				return Continued::needs_page;
			chain.digit(i) = 0;
		}
		chain.digit(i) += 1;
		while (i > 0)
			chain.digit(--i) = CARRY;
		return Continued::done_with_carry;
	}
	if (count != CARRY)
		return Continued::corrupt;
	unsigned long i = 0;
	while (chain.digit(i) == CARRY) {
		if (++i == n)
			return Continued::corrupt;
	}
	if (chain.digit(i) == 0)
		return Continued::corrupt;
	chain.digit(i) -= 1;
	const bool still = chain.digit(i) != 0;
	const bool walked = i > 0;
	if (i > 0) {
		chain.digit(--i) = still ? (DIGIT_TOP | CARRY) : DIGIT_TOP;
		while (i > 0)
			chain.digit(--i) = DIGIT_TOP | CARRY;
	}
	return (walked || still) ? Continued::done_with_carry : Continued::done_no_carry;
}

// Whether the chain can hold one more reference of a slot at count 62 |
// carry without a new page: walking the digits from the first, a digit
// below 127, or one whose predecessor has no carry, has room.
template <typename Chain>
bool chain_has_room(Chain &chain, u8 count)
{
	u8 previous = count;
	for (unsigned long i = 0; i < chain.pages(); i++) {
		if (!(previous & CARRY) || (chain.digit(i) & ~CARRY) < DIGIT_TOP)
			return true;
		previous = chain.digit(i);
	}
	return false;
}

// ---- Clusters of solid-state areas --------------------------------------

inline constexpr u32 CLUSTER_SLOTS = 256;
inline constexpr u32 FLAG_FREE = 1;
inline constexpr u32 FLAG_NULL = 2;

struct cluster {
	u32 data : 24;
	u32 flags : 8;
};
static_assert(sizeof(cluster) == 4);

static inline bool cluster_is_null(const cluster &c) { return c.flags & FLAG_NULL; }
static inline bool cluster_is_free(const cluster &c) { return c.flags & FLAG_FREE; }
static inline void cluster_set_null(cluster &c) { c = cluster{0, FLAG_NULL}; }

// A singly linked list threaded through the cluster records by index.
struct cluster_list {
	cluster &head;
	cluster &tail;
};

static inline void cluster_list_add_tail(cluster *info, cluster_list list, u32 idx)
{
	if (cluster_is_null(list.head)) {
		list.head = cluster{idx, 0};
		list.tail = cluster{idx, 0};
		return;
	}
	info[list.tail.data].data = idx;
	list.tail.data = idx;
}

// Unlinks the first cluster of a list that is not empty; its index.
static inline u32 cluster_list_del_first(cluster *info, cluster_list list)
{
	const u32 idx = list.head.data;
	if (list.tail.data == idx) {
		cluster_set_null(list.head);
		cluster_set_null(list.tail);
	} else {
		list.head.data = info[idx].data;
	}
	return idx;
}

// A slot of the cluster is taken: a free cluster (which must be the free
// list's head) leaves the list. false when the free cluster is not the
// head (the caller's fault).
static inline bool inc_cluster_use(cluster *info, cluster_list free_list, unsigned long slot)
{
	const u32 idx = static_cast<u32>(slot / CLUSTER_SLOTS);
	if (cluster_is_free(info[idx])) {
		if (cluster_is_null(free_list.head) || free_list.head.data != idx)
			return false;
		cluster_list_del_first(info, free_list);
		info[idx] = cluster{0, 0};
	}
	info[idx].data += 1;
	return true;
}

// A slot of the cluster is freed; true when the cluster is now unused.
static inline bool dec_cluster_use(cluster *info, unsigned long slot)
{
	const u32 idx = static_cast<u32>(slot / CLUSTER_SLOTS);
	info[idx].data -= 1;
	return info[idx].data == 0;
}

static inline void cluster_mark_free(cluster *info, cluster_list free_list, u32 idx)
{
	info[idx] = cluster{0, FLAG_FREE};
	cluster_list_add_tail(info, free_list, idx);
}

// ---- Swap-in readahead window -------------------------------------------

struct ReadaheadMemory {
	unsigned long prev_offset;
	int prev_win;
};

// The number of slots to read around a swap-in at offset: 1 means none.
static inline unsigned int swapin_window(unsigned int page_cluster, unsigned int hits, unsigned long offset,
					 ReadaheadMemory *memory)
{
	const unsigned int max_pages = 1U << page_cluster;
	if (max_pages <= 1)
		return 1;
	unsigned int pages;
	if (!hits) {
		pages = 1;
		if (offset == memory->prev_offset + 1 || offset + 1 == memory->prev_offset)
			pages = 2;
		memory->prev_offset = offset;
	} else {
		unsigned int roundup = 4;
		while (roundup < hits + 2)
			roundup <<= 1;
		pages = roundup > max_pages ? max_pages : roundup;
	}
	const int half = memory->prev_win / 2;
	if (static_cast<int>(pages) < half)
		pages = static_cast<unsigned int>(half);
	memory->prev_win = static_cast<int>(pages);
	return pages;
}

// The window of win slots (a power of two) aligned on win that holds
// offset; slot 0 (the header) is never read.
static inline void swapin_window_range(unsigned long offset, unsigned int win, unsigned long *start,
				       unsigned long *end)
{
	const unsigned long mask = win - 1UL;
	*start = offset & ~mask;
	*end = offset | mask;
	if (!*start)
		*start = 1;
}

} // namespace swapfile_rules
