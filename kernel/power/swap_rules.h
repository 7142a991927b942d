// The hibernation image on swap: the swap header with its hibernation
// signature, the swap map pages, the compressed chunks and the sizes of
// the workers and the read-ahead ring. Pure, so the host tests run the
// kernel's own rules.
#pragma once

#include <varno/types.h>

namespace swap_rules {

inline constexpr unsigned long PAGE_BYTES = 4096;
inline constexpr unsigned long SIG_LEN = 10;

// The swap area's first page while an image is stored.
struct swsusp_header {
	char reserved[PAGE_BYTES - 20 - sizeof(u64) - sizeof(int) - sizeof(u32)];
	u32 crc32;
	u64 image;
	unsigned int flags;
	char orig_sig[SIG_LEN];
	char sig[SIG_LEN];
} __attribute__((packed));
static_assert(sizeof(swsusp_header) == 4096);
static_assert(__builtin_offsetof(swsusp_header, crc32) == 4060);
static_assert(__builtin_offsetof(swsusp_header, image) == 4064);
static_assert(__builtin_offsetof(swsusp_header, flags) == 4072);
static_assert(__builtin_offsetof(swsusp_header, orig_sig) == 4076);
static_assert(__builtin_offsetof(swsusp_header, sig) == 4086);

inline constexpr unsigned long MAP_PAGE_ENTRIES = PAGE_BYTES / sizeof(u64) - 1;
static_assert(MAP_PAGE_ENTRIES == 511);

// Slots of consecutive image pages, and the slot of the next map page (0
// in the last one). A zero entry ends the list.
struct swap_map_page {
	u64 entries[MAP_PAGE_ENTRIES];
	u64 next_swap;
};
static_assert(sizeof(swap_map_page) == 4096);
static_assert(__builtin_offsetof(swap_map_page, next_swap) == 4088);

inline constexpr char HIBERNATE_SIG[SIG_LEN] = {'S', '1', 'S', 'U', 'S', 'P', 'E', 'N', 'D', '\0'};

constexpr bool same10(const char *a, const char *b)
{
	for (unsigned long i = 0; i < SIG_LEN; i++)
		if (a[i] != b[i])
			return false;
	return true;
}
constexpr bool is_swap_sig(const char *sig) { return same10(sig, "SWAP-SPACE") || same10(sig, "SWAPSPACE2"); }
constexpr bool is_hibernate_sig(const char *sig) { return same10(sig, HIBERNATE_SIG); }

// Compression: 32 stream pages per chunk, an 8-byte length before the
// compressed bytes, room for the worst case of a full chunk.
inline constexpr unsigned long LZO_HEADER = sizeof(u64);
inline constexpr unsigned long LZO_UNC_PAGES = 32;
inline constexpr unsigned long LZO_UNC_SIZE = LZO_UNC_PAGES * PAGE_BYTES;
constexpr unsigned long worst_compress(unsigned long len) { return len + len / 16 + 64 + 3; }
inline constexpr unsigned long LZO_CMP_PAGES =
	(worst_compress(LZO_UNC_SIZE) + LZO_HEADER + PAGE_BYTES - 1) / PAGE_BYTES;
inline constexpr unsigned long LZO_CMP_SIZE = LZO_CMP_PAGES * PAGE_BYTES;
static_assert(LZO_CMP_PAGES == 35 && LZO_CMP_SIZE == 143360);
static_assert(worst_compress(LZO_UNC_SIZE) == 139331);
inline constexpr unsigned int LZO_THREADS = 3;
inline constexpr unsigned long LZO_MIN_RD_PAGES = 1024;
inline constexpr unsigned long LZO_MAX_RD_PAGES = 8192;
// Free slots kept for I/O beyond the image when writing uncompressed.
inline constexpr unsigned long PAGES_FOR_IO = 1024;

// Workers: online processors less one, at least 1, at most 3.
constexpr unsigned int worker_threads(unsigned int online_cpus)
{
	const unsigned int n = online_cpus > 1 ? online_cpus - 1 : 1;
	return n < LZO_THREADS ? n : LZO_THREADS;
}

// A chunk's compressed length as the compressor gave it for unc_len bytes.
constexpr bool compressed_length_ok(unsigned long cmp_len, unsigned long unc_len)
{
	return cmp_len != 0 && cmp_len <= worst_compress(unc_len);
}
// A chunk's length read back from swap (it must fit the 35-page buffer).
constexpr bool stored_length_ok(u64 cmp_len) { return cmp_len != 0 && cmp_len <= worst_compress(LZO_UNC_SIZE); }
// Slots a chunk of cmp_len compressed bytes occupies.
constexpr unsigned long chunk_pages(u64 cmp_len) { return (cmp_len + LZO_HEADER + PAGE_BYTES - 1) / PAGE_BYTES; }
static_assert(chunk_pages(worst_compress(LZO_UNC_SIZE)) == LZO_CMP_PAGES);
// What one chunk may expand to: whole pages, at most 32 of them.
constexpr bool uncompressed_length_ok(unsigned long unc_len)
{
	return unc_len != 0 && unc_len <= LZO_UNC_SIZE && unc_len % PAGE_BYTES == 0;
}

// The read-ahead ring: half the free pages beyond the image, within
// 1024..8192.
constexpr unsigned long ring_pages(unsigned long free_pages, unsigned long image_pages)
{
	unsigned long n = free_pages > image_pages ? (free_pages - image_pages) / 2 : 0;
	if (n < LZO_MIN_RD_PAGES)
		n = LZO_MIN_RD_PAGES;
	if (n > LZO_MAX_RD_PAGES)
		n = LZO_MAX_RD_PAGES;
	return n;
}

// Uncompressed writing needs more free slots than the image and the I/O
// reserve.
constexpr bool enough_swap(unsigned long free_slots, unsigned long pages) { return free_slots > pages + PAGES_FOR_IO; }

} // namespace swap_rules
