/*
 * Direct I/O on the RAM block device and the range and geometry commands:
 * O_DIRECT reads and writes at 512-byte and page granularity that the
 * page cache then agrees with; misaligned buffers, offsets and lengths
 * refused with EINVAL; buffers that are not mapped refused with EFAULT
 * without pinning pages for good; reads past the end; busybox dd with
 * iflag=direct and oflag=direct under cmp, blkdiscard and blockdev; the
 * discard, secure discard and zero-out commands with good and bad ranges;
 * HDIO_GETGEO; tblk's control words for discard and read-only devices
 * refusing bad values.
 */
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include "busybox_run.h"
#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

#ifndef BLKDISCARD
#define BLKDISCARD 0x1277
#endif
#ifndef BLKSECDISCARD
#define BLKSECDISCARD 0x127D
#endif
#ifndef BLKZEROOUT
#define BLKZEROOUT 0x127F
#endif
#define HDIO_GETGEO 0x0301

struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};

#define DEVDIR "/tmp/direct_dev"
#define DEV DEVDIR "/tblk0"
#define SIZE (16LL << 20)
#define CONTROL "/tmp/direct_debug/tblk/control"

static unsigned char *aligned(size_t n)
{
	void *p = NULL;
	if (posix_memalign(&p, 4096, n))
		return NULL;
	return p;
}

static void fill(unsigned char *buf, size_t n, unsigned int seed)
{
	for (size_t i = 0; i < n; i++)
		buf[i] = (unsigned char)((i * 131 + seed * 7 + (i >> 9)) & 0xff);
}

static int all_zero(const unsigned char *buf, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (buf[i])
			return 0;
	return 1;
}

/* Reads through the page cache, to compare with what direct I/O did. */
static void read_buffered(off_t off, unsigned char *buf, size_t n)
{
	int fd = open(DEV, O_RDONLY);
	CHECK(fd >= 0);
	CHECK(pread(fd, buf, n, off) == (ssize_t)n);
	close(fd);
}

static void direct_round_trips(void)
{
	int fd = open(DEV, O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	unsigned char *w = aligned(65536), *r = aligned(65536), *b = aligned(65536);
	/* Lengths and offsets: a page, 64 KiB, and 512-byte pieces off the
	 * page grid (a finer I/O unit than the device's block size). */
	static const struct {
		off_t off;
		size_t len;
	} cases[] = {{0, 4096}, {65536, 65536}, {512, 512}, {4096 * 7 + 1536, 2560}, {1 << 20, 12288}};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		fill(w, cases[i].len, i + 1);
		memset(r, 0xee, cases[i].len);
		CHECK(pwrite(fd, w, cases[i].len, cases[i].off) == (ssize_t)cases[i].len);
		CHECK(pread(fd, r, cases[i].len, cases[i].off) == (ssize_t)cases[i].len);
		CHECK(memcmp(w, r, cases[i].len) == 0);
		read_buffered(cases[i].off, b, cases[i].len);
		CHECK(memcmp(w, b, cases[i].len) == 0);
	}
	/* A buffered write is seen by a direct read (written back first). */
	int bfd = open(DEV, O_RDWR);
	fill(w, 4096, 99);
	CHECK(pwrite(bfd, w, 4096, 8192) == 4096);
	CHECK(pread(fd, r, 4096, 8192) == 4096);
	CHECK(memcmp(w, r, 4096) == 0);
	close(bfd);
	/* A vector of two aligned pieces. */
	struct iovec iov[2] = {{r, 4096}, {r + 8192, 512}};
	fill(w, 4608, 5);
	CHECK(pwrite(fd, w, 4608, 1 << 21) == 4608);
	CHECK(preadv(fd, iov, 2, 1 << 21) == 4608);
	CHECK(memcmp(r, w, 4096) == 0 && memcmp(r + 8192, w + 4096, 512) == 0);
	close(fd);
	free(w);
	free(r);
	free(b);
}

static void misaligned_requests_are_refused(void)
{
	int fd = open(DEV, O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = aligned(16384);
	CHECK_ERR(pread(fd, buf + 1, 4096, 0), EINVAL);
	CHECK_ERR(pread(fd, buf + 256, 4096, 0), EINVAL);
	CHECK_ERR(pread(fd, buf, 4096, 100), EINVAL);
	CHECK_ERR(pread(fd, buf, 1000, 0), EINVAL);
	CHECK_ERR(pwrite(fd, buf + 1, 4096, 0), EINVAL);
	CHECK_ERR(pwrite(fd, buf, 4096, 4095), EINVAL);
	CHECK_ERR(pwrite(fd, buf, 4097, 0), EINVAL);
	struct iovec iov[2] = {{buf, 4096}, {buf + 4096 + 8, 512}};
	CHECK_ERR(preadv(fd, iov, 2, 0), EINVAL);
	/* A read of nothing is no error. */
	CHECK(pread(fd, buf, 0, 0) == 0);
	close(fd);
	free(buf);
}

static long mem_free_kb(void) { return file_field("/proc/meminfo", "MemFree"); }

/* A buffer whose first page is mapped and the second not: reads and
 * writes fail with EFAULT; the write leaves zeroes where the missing page
 * would have gone. The first page's pin is dropped every time: many rounds
 * leave the free memory where it was. */
static void unmapped_buffers_fault(void)
{
	int fd = open(DEV, O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *good = aligned(8192);
	fill(good, 8192, 3);
	CHECK(pwrite(fd, good, 8192, 0) == 8192);

	unsigned char *none = mmap(NULL, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(none != MAP_FAILED);
	CHECK_ERR(pread(fd, none, 4096, 0), EFAULT);
	CHECK_ERR(pwrite(fd, none, 4096, 0), EFAULT);
	munmap(none, 8192);

	long before = mem_free_kb();
	for (int round = 0; round < 1024; round++) {
		unsigned char *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(p != MAP_FAILED);
		if (p == MAP_FAILED)
			break;
		p[0] = 1;
		munmap(p + 4096, 4096);
		errno = 0;
		ssize_t n = pread(fd, p, 8192, 0);
		if (n != -1 || errno != EFAULT) {
			printf("read into a half-mapped buffer: %zd errno %d\n", n, errno);
			check_failures++;
			munmap(p, 4096);
			break;
		}
		munmap(p, 4096);
	}
	long after = mem_free_kb();
	/* 1024 pages leaked would be 4 MiB. */
	CHECK(before > 0 && after > 0 && after > before - 2048);

	unsigned char *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	memset(p, 0x5a, 4096);
	munmap(p + 4096, 4096);
	CHECK_ERR(pwrite(fd, p, 8192, 0), EFAULT);
	munmap(p, 4096);
	unsigned char *r = aligned(8192);
	CHECK(pread(fd, r, 8192, 0) == 8192);
	CHECK(r[0] == 0x5a && r[4095] == 0x5a);
	CHECK(all_zero(r + 4096, 4096));
	close(fd);
	free(good);
	free(r);
}

static void reads_past_the_end(void)
{
	int fd = open(DEV, O_RDWR | O_DIRECT);
	unsigned char *buf = aligned(8192);
	CHECK(pread(fd, buf, 4096, SIZE) == 0);
	CHECK(pread(fd, buf, 4096, SIZE + 4096) == 0);
	CHECK(pread(fd, buf, 8192, SIZE - 4096) == 4096);
	CHECK(pread(fd, buf, 8192, SIZE - 512) == 512);
	CHECK(pwrite(fd, buf, 8192, SIZE - 4096) == 4096);
	CHECK_ERR(pwrite(fd, buf, 4096, SIZE), ENOSPC);
	close(fd);
	free(buf);
}

static void busybox_direct_dd(void)
{
	CHECK(bb("busybox dd if=/dev/urandom of=/tmp/direct_in bs=4096 count=64") == 0);
	CHECK(bb("busybox dd if=/tmp/direct_in of=" DEV " bs=4k count=64 oflag=direct conv=notrunc") == 0);
	CHECK(bb("busybox dd if=" DEV " of=/tmp/direct_out bs=4k count=64 iflag=direct") == 0);
	if (bb("busybox cmp /tmp/direct_in /tmp/direct_out") != 0) {
		printf("cmp after dd with direct flags: %s\n", out);
		check_failures++;
	}
	CHECK(bb("busybox dd if=" DEV " of=/tmp/direct_out2 bs=64k count=4 iflag=direct") == 0);
	CHECK(bb("busybox cmp /tmp/direct_in /tmp/direct_out2") == 0);
	unlink("/tmp/direct_in");
	unlink("/tmp/direct_out");
	unlink("/tmp/direct_out2");
}

static void busybox_blockdev_and_blkdiscard(void)
{
	expect_output("busybox blockdev --getsize64 " DEV, "16777216\n");
	expect_output("busybox blockdev --getss " DEV, "512\n");
	expect_output("busybox blockdev --getro " DEV, "0\n");
	CHECK(bb("busybox blockdev --setro " DEV) == 0);
	expect_output("busybox blockdev --getro " DEV, "1\n");
	int fd = open(DEV, O_WRONLY);
	char byte = 1;
	CHECK_ERR(pwrite(fd, &byte, 1, 0), EPERM);
	close(fd);
	CHECK(bb("busybox blockdev --setrw " DEV) == 0);
	expect_output("busybox blockdev --getro " DEV, "0\n");

	/* blkdiscard over a written range leaves zeroes. */
	unsigned char *buf = aligned(65536);
	fill(buf, 65536, 11);
	fd = open(DEV, O_RDWR);
	CHECK(pwrite(fd, buf, 65536, 1 << 20) == 65536);
	CHECK(fsync(fd) == 0);
	CHECK(bb("busybox blkdiscard -o 1048576 -l 65536 " DEV) == 0);
	memset(buf, 0xff, 65536);
	CHECK(pread(fd, buf, 65536, 1 << 20) == 65536);
	CHECK(all_zero(buf, 65536));
	close(fd);
	free(buf);
}

/* Writes a pattern at `off` and issues `cmd` over [start, start + len);
 * then the range reads as zeroes and the bytes around it are untouched. */
static void range_zeroes(int cmd, uint64_t start, uint64_t len)
{
	int fd = open(DEV, O_RDWR);
	unsigned char *buf = aligned(65536), *want = aligned(65536);
	fill(want, 65536, (unsigned int)cmd);
	CHECK(pwrite(fd, want, 65536, 2 << 20) == 65536);
	uint64_t range[2] = {(2 << 20) + start, len};
	CHECK_OK(ioctl(fd, cmd, range));
	CHECK(pread(fd, buf, 65536, 2 << 20) == 65536);
	memset(want + start, 0, len);
	if (memcmp(buf, want, 65536)) {
		printf("command 0x%x over %llu+%llu: data differs\n", cmd, (unsigned long long)start,
		       (unsigned long long)len);
		check_failures++;
	}
	close(fd);
	free(buf);
	free(want);
}

static void range_commands(void)
{
	range_zeroes(BLKDISCARD, 4096, 8192);
	range_zeroes(BLKDISCARD, 512, 1024); /* partial pages */
	range_zeroes(BLKSECDISCARD, 0, 65536);
	range_zeroes(BLKZEROOUT, 1536, 20 * 512);

	int fd = open(DEV, O_RDWR);
	static const struct {
		uint64_t start, len;
	} bad[] = {
		{100, 1024},		     /* start not a multiple of 512 */
		{512, 1000},		     /* length not a multiple of 512 */
		{SIZE - 512, 1024},	     /* past the end */
		{SIZE, 512},		     /* at the end */
		{512, UINT64_MAX - 511},     /* start + length wraps */
		{UINT64_MAX - 511, 1024},    /* wraps from a huge start */
	};
	const int cmds[] = {BLKDISCARD, BLKSECDISCARD, BLKZEROOUT};
	for (unsigned int c = 0; c < 3; c++) {
		for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
			uint64_t range[2] = {bad[i].start, bad[i].len};
			errno = 0;
			if (ioctl(fd, cmds[c], range) != -1 || errno != EINVAL) {
				printf("command 0x%x range %u: errno %d, expected EINVAL\n", cmds[c], i, errno);
				check_failures++;
			}
		}
		CHECK_ERR(ioctl(fd, cmds[c], (void *)8), EFAULT);
	}
	close(fd);
	fd = open(DEV, O_RDONLY);
	uint64_t range[2] = {0, 4096};
	for (unsigned int c = 0; c < 3; c++)
		CHECK_ERR(ioctl(fd, cmds[c], range), EBADF);

	struct hd_geometry geo;
	memset(&geo, 0xff, sizeof(geo));
	CHECK_OK(ioctl(fd, HDIO_GETGEO, &geo));
	CHECK(geo.heads == 64 && geo.sectors == 32 && geo.cylinders == (SIZE >> 9) / 2048 && geo.start == 0);
	CHECK_ERR(ioctl(fd, HDIO_GETGEO, NULL), EINVAL);
	CHECK_ERR(ioctl(fd, HDIO_GETGEO, (void *)8), EFAULT);
	close(fd);
}

/* The control words of discard and read-only settings refuse bad values
 * (good ones would make devices that outlive the test). */
static void tblk_control_words(void)
{
	mkdir("/tmp/direct_debug", 0755);
	if (mount("debugfs", "/tmp/direct_debug", "debugfs", 0, NULL) != 0) {
		CHECK(!"debugfs mounts");
		return;
	}
	static const char *const refused[] = {"add ro=2", "add secure_discard=yes", "add discard_zeroes=-1",
					      "add discard_granularity=", "tblk0 ro=1"};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		errno = 0;
		if (write_text(CONTROL, refused[i]) != -1 || errno != EINVAL) {
			printf("control line '%s' answered %d\n", refused[i], errno);
			check_failures++;
		}
	}
	umount("/tmp/direct_debug");
}

int main(void)
{
	test_mount_unless("/sys/block", "/sys", 0755, "sysfs");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	test_mount(DEVDIR, 0755, "devtmpfs");
	direct_round_trips();
	misaligned_requests_are_refused();
	unmapped_buffers_fault();
	reads_past_the_end();
	busybox_direct_dd();
	busybox_blockdev_and_blkdiscard();
	range_commands();
	tblk_control_words();
	/* The device goes back to zeroes for the programs after this one,
	 * and its 16 MiB of pages back to the allocator: a secure discard
	 * frees every whole page it covers (a zero-out would keep them all). */
	int fd = open(DEV, O_RDWR);
	uint64_t all[2] = {0, SIZE};
	CHECK_OK(ioctl(fd, BLKSECDISCARD, all));
	close(fd);
	test_unmount_all();
	return check_result();
}
