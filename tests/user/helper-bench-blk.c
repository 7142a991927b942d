/* Benchmark, run as /init (rdinit=/tests/helper-bench-blk) under -icount:
 * the guest instructions (time-stamp counter ticks) of a 4 KiB buffered
 * write and of a 4 KiB buffered read of /dev/tblk0 (pages already in the
 * device cache), and of a 4 KiB O_DSYNC write (down to the device and its
 * cache flush), and of 4 KiB O_DIRECT writes and reads and 64 KiB
 * O_DIRECT reads (the user's pages straight into bios, no page cache),
 * each averaged over many repetitions and printed; then the machine powers
 * off. No file system is involved. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_pages.h"
#include "bench_tsc.h"

#define DEV "/tmp/devtmp/tblk0"
#define PAGES 256
#define PASSES 8
#define DSYNC_WRITES 256

static void buffered(void)
{
	int fd = open(DEV, O_RDWR);
	if (fd < 0) {
		printf("bench: tblk0 4 KiB buffered write and read: not measured (errno %d)\n", errno);
		return;
	}
	/* The first pass brings the pages into the device cache. */
	unsigned long long write_cost, read_cost;
	int ok = cached_page_costs(fd, PAGES, PASSES, &write_cost, &read_cost);
	close(fd);
	if (!ok) {
		printf("bench: tblk0 4 KiB buffered write and read: not measured (short transfer)\n");
		return;
	}
	printf("bench: tblk0 4 KiB buffered write: %llu guest instructions\n", write_cost);
	printf("bench: tblk0 4 KiB buffered read: %llu guest instructions\n", read_cost);
}

static void dsync(void)
{
	int fd = open(DEV, O_RDWR | O_DSYNC);
	int ok = fd >= 0;
	unsigned long long start = rdtsc();
	for (int i = 0; i < DSYNC_WRITES && ok; i++)
		ok = pwrite(fd, page, sizeof(page), (off_t)(i % 16) * 4096) == sizeof(page);
	unsigned long long end = rdtsc();
	if (fd >= 0)
		close(fd);
	if (ok)
		printf("bench: tblk0 4 KiB O_DSYNC write: %llu guest instructions\n", (end - start) / DSYNC_WRITES);
	else
		printf("bench: tblk0 4 KiB O_DSYNC write: not measured (errno %d)\n", errno);
}

#define DIRECT_OPS 512

/* O_DIRECT transfers of `len` bytes cycling over the first MiB; 1 when
 * every one moved all its bytes. */
static int direct_pass(int fd, unsigned char *buf, size_t len, int write)
{
	for (int i = 0; i < DIRECT_OPS; i++) {
		off_t off = (off_t)((i * len) % (1 << 20));
		ssize_t n = write ? pwrite(fd, buf, len, off) : pread(fd, buf, len, off);
		if (n != (ssize_t)len)
			return 0;
	}
	return 1;
}

static void direct(void)
{
	int fd = open(DEV, O_RDWR | O_DIRECT);
	void *mem = NULL;
	if (fd < 0 || posix_memalign(&mem, 4096, 65536)) {
		printf("bench: tblk0 O_DIRECT: not measured (errno %d)\n", errno);
		if (fd >= 0)
			close(fd);
		return;
	}
	unsigned char *buf = mem;
	for (int i = 0; i < 65536; i++)
		buf[i] = (unsigned char)i;
	/* Warm up: the device's pages exist, the paths are in the caches. */
	int ok = direct_pass(fd, buf, 65536, 1);
	static const struct {
		const char *what;
		size_t len;
		int write;
	} runs[] = {{"4 KiB O_DIRECT write", 4096, 1}, {"4 KiB O_DIRECT read", 4096, 0}, {"64 KiB O_DIRECT read", 65536, 0}};
	for (unsigned int r = 0; r < 3 && ok; r++) {
		unsigned long long start = rdtsc();
		ok = direct_pass(fd, buf, runs[r].len, runs[r].write);
		unsigned long long end = rdtsc();
		if (ok)
			printf("bench: tblk0 %s: %llu guest instructions\n", runs[r].what, (end - start) / DIRECT_OPS);
	}
	if (!ok)
		printf("bench: tblk0 O_DIRECT: not measured (short transfer, errno %d)\n", errno);
	close(fd);
	free(mem);
}

int main(void)
{
	mkdir("/tmp", 01777);
	mkdir("/tmp/devtmp", 0755);
	if (mount("devtmpfs", "/tmp/devtmp", "devtmpfs", 0, NULL) && errno != EBUSY) {
		printf("bench: tblk0 figures: not measured (no devtmpfs, errno %d)\n", errno);
	} else {
		buffered();
		dsync();
		direct();
	}
	reboot(RB_POWER_OFF);
	return 0;
}
