// Pure argument rules of the mlock family, shared with the host tests.
#ifndef VARNO_MM_MLOCK_RANGE_H
#define VARNO_MM_MLOCK_RANGE_H

#include <varno/errno.h>

// Flags of mlockall.
inline constexpr int MCLF_CURRENT = 0x1;
inline constexpr int MCLF_FUTURE = 0x2;

struct mlock_range {
	unsigned long start;
	unsigned long len;
	bool wraps; // the rounded length passed the end of the address space
};

// mlock and munlock cover every page the byte range touches. A length so
// large that rounding it wraps is refused like a range that wraps (the
// range walk refuses an end below the start).
constexpr struct mlock_range mlock_round_range(unsigned long start, unsigned long len)
{
	constexpr unsigned long page_size = 4096;
	const unsigned long offset = start & (page_size - 1);
	const unsigned long covered = len + offset + page_size - 1;
	return {start - offset, covered & ~(page_size - 1), covered < len};
}

constexpr bool mlockall_flags_valid(int flags)
{
	return flags != 0 && (flags & ~(MCLF_CURRENT | MCLF_FUTURE)) == 0;
}

// Population errors as the mlock family reports them: a range that cannot
// be faulted is out of memory for the caller, and a lack of memory is a
// transient condition.
constexpr long populate_error(long error)
{
	if (error == -EFAULT)
		return -ENOMEM;
	if (error == -ENOMEM)
		return -EAGAIN;
	return error;
}

#endif
