/* Benchmark, run as /init (rdinit=/tests/helper-bench-huge) under -icount:
 * the guest instructions (time-stamp counter ticks) of faulting in 2 MiB
 * of anonymous memory, one write per 4 KiB page, with transparent huge
 * pages "always" (one huge fault) and "never" (512 small ones), and of one
 * huge-page fault on a hugetlbfs file mapping; then the machine powers
 * off. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_text.h"
#include "bench_tsc.h"

#define HUGE (2UL << 20)
#define BLOCKS 8
#define PAGE 4096UL

/* A 2 MiB-aligned anonymous range of BLOCKS blocks, or NULL. */
static char *aligned_range(void)
{
	char *map = mmap(NULL, (BLOCKS + 1) * HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED)
		return NULL;
	return (char *)(((unsigned long)map + HUGE - 1) & ~(HUGE - 1));
}

static void anonymous_faults(const char *mode)
{
	if (write_text("/sys/kernel/mm/transparent_hugepage/enabled", mode) < 0) {
		printf("bench: 2 MiB faulted with THP %s: not measured (mode not set)\n", mode);
		return;
	}
	char *range = aligned_range();
	if (!range) {
		printf("bench: 2 MiB faulted with THP %s: not measured (no mapping)\n", mode);
		return;
	}
	unsigned long long start = rdtsc();
	for (unsigned long off = 0; off < BLOCKS * HUGE; off += PAGE)
		range[off] = 1;
	unsigned long long end = rdtsc();
	printf("bench: 2 MiB of anonymous memory faulted with THP %s: %llu guest instructions\n", mode,
	       (end - start) / BLOCKS);
}

static void hugetlbfs_faults(void)
{
	mkdir("/huge", 0755);
	if (write_text("/proc/sys/vm/nr_hugepages", "16\n") < 0 || mount("none", "/huge", "hugetlbfs", 0, NULL)) {
		printf("bench: hugetlbfs huge-page fault: not measured (no pool or mount)\n");
		return;
	}
	int fd = open("/huge/bench", O_CREAT | O_RDWR, 0600);
	char *map = fd < 0 ? MAP_FAILED : mmap(NULL, BLOCKS * HUGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (map == MAP_FAILED) {
		printf("bench: hugetlbfs huge-page fault: not measured (no mapping)\n");
		return;
	}
	unsigned long long start = rdtsc();
	for (unsigned long off = 0; off < BLOCKS * HUGE; off += HUGE)
		map[off] = 1;
	unsigned long long end = rdtsc();
	printf("bench: one huge-page fault on a hugetlbfs mapping: %llu guest instructions\n", (end - start) / BLOCKS);
}

int main(void)
{
	mkdir("/sys", 0755);
	mkdir("/proc", 0555);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mount("proc", "/proc", "proc", 0, NULL);
	anonymous_faults("always");
	anonymous_faults("never");
	hugetlbfs_faults();
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
