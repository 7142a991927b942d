// The page-rounded range [start, end) of a memory call that takes a
// page-aligned start and a byte length (madvise, msync). Shared with the
// host tests.
#ifndef VARNO_MM_USER_RANGE_H
#define VARNO_MM_USER_RANGE_H

#include <varno/errno.h>

struct user_range {
	long error;
	unsigned long end; // equal to start: nothing to do
};

// A start off a page boundary is -EINVAL. A length whose rounding wraps
// reaches past the end of the address space as surely as an end below
// the start: both give past_the_end, which each call names for itself.
constexpr user_range round_user_range(unsigned long start, unsigned long len, long past_the_end)
{
	constexpr unsigned long page_size = 4096;
	if (start & (page_size - 1))
		return {-EINVAL, 0};
	const unsigned long rounded = (len + page_size - 1) & ~(page_size - 1);
	const unsigned long end = start + rounded;
	if ((len && !rounded) || end < start)
		return {past_the_end, 0};
	return {0, end};
}

#endif
