// The argument rules of msync, shared with the host tests.
#ifndef VARNO_MM_MSYNC_ARGS_H
#define VARNO_MM_MSYNC_ARGS_H

#include <varno/errno.h>

#include "user_range.h"

inline constexpr int MSF_ASYNC = 1;
inline constexpr int MSF_INVALIDATE = 2;
inline constexpr int MSF_SYNC = 4;

// A range past the end of the address space is -ENOMEM.
constexpr user_range msync_check(unsigned long start, unsigned long len, int flags)
{
	if (flags & ~(MSF_ASYNC | MSF_INVALIDATE | MSF_SYNC))
		return {-EINVAL, 0};
	if ((flags & MSF_ASYNC) && (flags & MSF_SYNC))
		return {-EINVAL, 0};
	return round_user_range(start, len, -ENOMEM);
}

#endif
