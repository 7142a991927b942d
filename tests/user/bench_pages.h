/* The benchmarks' page transfers: whole passes over the first pages of a
 * file or device, 4 KiB at a time through one page of memory. */
#ifndef BENCH_PAGES_H
#define BENCH_PAGES_H

#include <sys/types.h>
#include <unistd.h>

#include "bench_tsc.h"

static char page[4096];

/* Writes (or reads) the first `pages` pages, count times over; nonzero
 * when every transfer was whole. */
static inline int page_passes(int fd, int pages, int write, int count)
{
	for (int p = 0; p < count; p++)
		for (int i = 0; i < pages; i++) {
			ssize_t n = write ? pwrite(fd, page, sizeof(page), (off_t)i * 4096)
					  : pread(fd, page, sizeof(page), (off_t)i * 4096);
			if (n != sizeof(page))
				return 0;
		}
	return 1;
}

/* Guest instructions per page of a cached write and of a cached read: a
 * first, untimed write pass brings the pages into the cache, then `passes`
 * timed passes of each. Nonzero when every transfer was whole. */
static inline int cached_page_costs(int fd, int pages, int passes, unsigned long long *write_cost,
				    unsigned long long *read_cost)
{
	int ok = page_passes(fd, pages, 1, 1);
	unsigned long long start = rdtsc();
	ok = ok && page_passes(fd, pages, 1, passes);
	unsigned long long mid = rdtsc();
	ok = ok && page_passes(fd, pages, 0, passes);
	unsigned long long end = rdtsc();
	*write_cost = (mid - start) / ((unsigned long long)passes * pages);
	*read_cost = (end - mid) / ((unsigned long long)passes * pages);
	return ok;
}

#endif
