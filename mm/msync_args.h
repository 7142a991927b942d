// The argument rules of msync, shared with the host tests.
#ifndef VARNO_MM_MSYNC_ARGS_H
#define VARNO_MM_MSYNC_ARGS_H

#include <varno/errno.h>

inline constexpr int MSF_ASYNC = 1;
inline constexpr int MSF_INVALIDATE = 2;
inline constexpr int MSF_SYNC = 4;

struct msync_range {
	long error;
	unsigned long end; // equal to start: nothing to do
};

constexpr msync_range msync_check(unsigned long start, unsigned long len, int flags)
{
	constexpr unsigned long page_size = 4096;
	if (flags & ~(MSF_ASYNC | MSF_INVALIDATE | MSF_SYNC))
		return {-EINVAL, 0};
	if (start & (page_size - 1))
		return {-EINVAL, 0};
	if ((flags & MSF_ASYNC) && (flags & MSF_SYNC))
		return {-EINVAL, 0};
	const unsigned long rounded = (len + page_size - 1) & ~(page_size - 1);
	// A length whose rounding wraps reaches past the end of the address
	// space as surely as an end below the start.
	const unsigned long end = start + rounded;
	if ((len && !rounded) || end < start)
		return {-ENOMEM, 0};
	return {0, end};
}

#endif
