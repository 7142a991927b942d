// The range rules of fadvise64, shared with the host tests.
#ifndef VARNO_MM_FADVISE_RANGE_H
#define VARNO_MM_FADVISE_RANGE_H

inline constexpr int FADV_NORMAL = 0;
inline constexpr int FADV_RANDOM = 1;
inline constexpr int FADV_SEQUENTIAL = 2;
inline constexpr int FADV_WILLNEED = 3;
inline constexpr int FADV_DONTNEED = 4;
inline constexpr int FADV_NOREUSE = 5;

constexpr bool fadvise_advice_valid(int advice)
{
	return advice >= FADV_NORMAL && advice <= FADV_NOREUSE;
}

// The last byte the advice covers: to the end of the file (all ones) when
// len is 0 or offset + len overflows. offset and len are not negative.
constexpr unsigned long long fadvise_endbyte(long long offset, long long len)
{
	const unsigned long long end = static_cast<unsigned long long>(offset) + static_cast<unsigned long long>(len);
	if (len == 0 || end > 0x7fffffffffffffffULL)
		return ~0ULL;
	return end - 1;
}

struct fadvise_pages {
	unsigned long start;
	unsigned long count; // 0: no page
};

// Will-need reads every page the range touches, partial ones included.
constexpr fadvise_pages fadvise_willneed_pages(unsigned long long offset, unsigned long long endbyte)
{
	const unsigned long start = static_cast<unsigned long>(offset >> 12);
	// To the end of the file: up to the largest index.
	const unsigned long end = endbyte == ~0ULL ? ~0UL : static_cast<unsigned long>(endbyte >> 12);
	unsigned long count = end - start + 1;
	if (count == 0)
		count = ~0UL;
	return {start, count};
}

// Do-not-need drops whole pages only: a partial first or last page stays.
constexpr fadvise_pages fadvise_dontneed_pages(unsigned long long offset, unsigned long long endbyte)
{
	const unsigned long start = static_cast<unsigned long>((offset + 4095) >> 12);
	unsigned long end = static_cast<unsigned long>(endbyte >> 12);
	// The last page is whole only when the range ends on its last byte
	// (or runs to the end of the file).
	if (endbyte != ~0ULL && (endbyte & 4095) != 4095) {
		if (end == 0)
			return {start, 0};
		end--;
	}
	if (end < start)
		return {start, 0};
	return {start, end - start + 1};
}

#endif

