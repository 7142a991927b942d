// The argument rules of mincore, shared with the host tests.
#ifndef VARNO_MM_MINCORE_RANGE_H
#define VARNO_MM_MINCORE_RANGE_H

#include <varno/errno.h>

struct mincore_args {
	long error;
	unsigned long pages; // entries of the vector
};

// start must be page-aligned and [start, start + len) inside user space
// (limit is its end); a range ending mid-page counts that page.
constexpr mincore_args mincore_check(unsigned long start, unsigned long len, unsigned long limit)
{
	constexpr unsigned long page_size = 4096;
	if (start & (page_size - 1))
		return {-EINVAL, 0};
	if (start > limit || len > limit - start)
		return {-ENOMEM, 0};
	return {0, len / page_size + ((len & (page_size - 1)) ? 1 : 0)};
}

#endif
