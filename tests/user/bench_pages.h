/* The benchmarks' page transfers: whole passes over the first pages of a
 * file or device, 4 KiB at a time through one page of memory. */
#ifndef BENCH_PAGES_H
#define BENCH_PAGES_H

#include <sys/types.h>
#include <unistd.h>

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

#endif
