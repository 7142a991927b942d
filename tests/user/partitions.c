/*
 * Partition tables on the RAM disk tblk0: an MBR with logical partitions
 * and a GPT written with dd and read again with blockdev --rereadpt show
 * their partitions as device nodes and sysfs directories, fdisk lists and
 * writes a table, an open partition keeps the table from being re-read,
 * and partition editing (BLKPG) adds, resizes and deletes partitions and
 * refuses bad input. A disk with 4096-byte sectors made through tblk's
 * control file reads its GPT in its own units. tblk0 is left without a
 * table.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"
#include "tblk_disk.h"
#include "file_text.h"
#include "busybox_sh.h"
#include "blkpg_abi.h"

#define DEVDIR "/tmp/devtmp"
#define DISK DEVDIR "/tblk0"
#define DISK_SECTORS 32768 /* tblk0: 16 MiB */


static void read_file(const char *path, char *buf, size_t size)
{
	memset(buf, 0, size);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, buf, size - 1);
	(void)n;
	close(fd);
}

/* Waits for the node to come or go (devtmpfs follows the uevents). */
static int node_present(const char *path, int want)
{
	for (int i = 0; i < 2000; i++) {
		if ((access(path, F_OK) == 0) == want)
			return 1;
		struct timespec ts = {0, 5000000};
		nanosleep(&ts, NULL);
	}
	return 0;
}

/* Partition n of `disk` is there: its sysfs directory and device node
 * agree on the device number, its size is `size` sectors, and (when
 * `probe`) a sector written at its start lands at sector `start` of the
 * disk. */
static int part_check(const char *disk, int n, long long start, long long size, int probe)
{
	char sys[128], node[128], buf[64], want[64];
	snprintf(sys, sizeof(sys), "/sys/block/%s/%sp%d/dev", disk, disk, n);
	snprintf(node, sizeof(node), DEVDIR "/%sp%d", disk, n);
	struct stat st;
	if (access(sys, F_OK) || !node_present(node, 1) || stat(node, &st)) {
		printf("%sp%d: no sysfs directory or node\n", disk, n);
		return 0;
	}
	read_file(sys, buf, sizeof(buf));
	snprintf(want, sizeof(want), "%u:%u\n", major(st.st_rdev), minor(st.st_rdev));
	int fd = open(node, O_RDWR);
	unsigned long long bytes = 0;
	int ok = strcmp(buf, want) == 0 && fd >= 0 && ioctl(fd, BLKGETSIZE64, &bytes) == 0 &&
		 bytes == (unsigned long long)size * 512;
	if (ok && probe) {
		unsigned char mark[512], back[512];
		for (int i = 0; i < 512; i++)
			mark[i] = (unsigned char)(i * 7 + n * 31 + start);
		char whole[128];
		snprintf(whole, sizeof(whole), DEVDIR "/%s", disk);
		int d = open(whole, O_RDONLY);
		ok = pwrite(fd, mark, 512, 0) == 512 && fsync(fd) == 0 && d >= 0 && ioctl(d, BLKFLSBUF, 0) == 0 &&
		     pread(d, back, 512, start * 512) == 512 && !memcmp(mark, back, 512);
		if (d >= 0)
			close(d);
	}
	if (fd >= 0)
		close(fd);
	if (!ok)
		printf("%sp%d: dev %s (node %s), %llu bytes, want start %lld size %lld\n", disk, n, buf, want, bytes, start,
		       size);
	return ok;
}

/* Partition n of `disk` is gone (or never was). */
static int part_absent(const char *disk, int n)
{
	char sys[128], node[128];
	snprintf(sys, sizeof(sys), "/sys/block/%s/%sp%d", disk, disk, n);
	snprintf(node, sizeof(node), DEVDIR "/%sp%d", disk, n);
	return node_present(node, 0) && access(sys, F_OK) != 0;
}

static void put_le(unsigned char *p, uint64_t v, int bytes)
{
	for (int i = 0; i < bytes; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}

static uint32_t crc32(const unsigned char *p, size_t n)
{
	uint32_t c = 0xFFFFFFFF;
	for (size_t i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
	}
	return ~c;
}

static void mbr_slot(unsigned char *sector, int i, int type, uint32_t start, uint32_t size)
{
	unsigned char *e = sector + 446 + 16 * i;
	e[4] = (unsigned char)type;
	put_le(e + 8, start, 4);
	put_le(e + 12, size, 4);
	sector[510] = 0x55;
	sector[511] = 0xAA;
}

/* The MBR layout, written to path: primary 1 at 2048 (4096 sectors), extended 2 at 8192
 * (16384 sectors) holding logical 5 at 10240 (2048) and 6 at 14336
 * (1024). */
static void mbr_image(const char *path)
{
	static unsigned char img[12289 * 512];
	memset(img, 0, sizeof(img));
	put_le(img + 440, 0xfeedcafe, 4);
	mbr_slot(img, 0, 0x83, 2048, 4096);
	mbr_slot(img, 1, 0x05, 8192, 16384);
	mbr_slot(img + 8192 * 512, 0, 0x83, 2048, 2048);
	mbr_slot(img + 8192 * 512, 1, 0x05, 4096, 4096);
	mbr_slot(img + 12288 * 512, 0, 0x83, 2048, 1024);
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0 && write(fd, img, sizeof(img)) == (ssize_t)sizeof(img));
	CHECK_OK(fsync(fd));
	close(fd);
}

/* A GPT in lbs-byte blocks on a disk of `blocks` blocks: head (protective
 * MBR, primary header, entries) and tail (entries, alternate header)
 * files, each entry {start, end} in blocks. */
static void gpt_images(unsigned int lbs, uint64_t blocks, const uint64_t (*ents)[2], int n)
{
	static unsigned char array[128 * 128];
	static unsigned char head[34 * 4096], tail[34 * 4096];
	unsigned int array_blocks = sizeof(array) / lbs;
	memset(array, 0, sizeof(array));
	memset(head, 0, sizeof(head));
	memset(tail, 0, sizeof(tail));
	for (int i = 0; i < n; i++) {
		unsigned char *e = array + 128 * i;
		e[0] = 0xAF;
		for (int k = 0; k < 16; k++)
			e[16 + k] = (unsigned char)(0x40 + 16 * i + k);
		put_le(e + 32, ents[i][0], 8);
		put_le(e + 40, ents[i][1], 8);
		e[56] = 'v', e[58] = 'a', e[60] = 'r', e[62] = 'n', e[64] = 'o';
	}
	uint64_t sectors = blocks * lbs / 512;
	mbr_slot(head, 0, 0xEE, 1, (uint32_t)(sectors - 1 > 0xFFFFFFFF ? 0xFFFFFFFF : sectors - 1));
	uint64_t last = blocks - 1;
	for (int alt = 0; alt < 2; alt++) {
		unsigned char *h = alt ? tail + array_blocks * lbs : head + lbs;
		memcpy(h, "EFI PART", 8);
		put_le(h + 8, 0x10000, 4);
		put_le(h + 12, 92, 4);
		put_le(h + 24, alt ? last : 1, 8);
		put_le(h + 32, alt ? 1 : last, 8);
		put_le(h + 40, 2 + array_blocks, 8);
		put_le(h + 48, last - 1 - array_blocks, 8);
		put_le(h + 72, alt ? last - array_blocks : 2, 8);
		put_le(h + 80, 128, 4);
		put_le(h + 84, 128, 4);
		put_le(h + 88, crc32(array, sizeof(array)), 4);
		put_le(h + 16, crc32(h, 92), 4);
	}
	memcpy(head + 2 * lbs, array, sizeof(array));
	memcpy(tail, array, sizeof(array));
	int fd = open("/tmp/gpt-head.img", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write(fd, head, (2 + array_blocks) * lbs) == (ssize_t)((2 + array_blocks) * lbs));
	close(fd);
	fd = open("/tmp/gpt-tail.img", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write(fd, tail, (1 + array_blocks) * lbs) == (ssize_t)((1 + array_blocks) * lbs));
	close(fd);
}

static void mbr_with_logicals(void)
{
	/* Written straight onto the disk: at 6 MiB the image would take most
	 * of the room the root has left in the smaller boots. */
	mbr_image(DISK);
	CHECK_EQ(sh("busybox blockdev --rereadpt " DISK), 0);
	CHECK(node_present(DISK "p1", 1));
	CHECK(node_present(DISK "p6", 1));
	CHECK(access(DISK "p3", F_OK) != 0);
	CHECK(part_check("tblk0", 1, 2048, 4096, 1));
	CHECK(part_check("tblk0", 2, 8192, 2, 0)); /* the extended stub */
	CHECK(part_check("tblk0", 5, 10240, 2048, 1));
	CHECK(part_check("tblk0", 6, 14336, 1024, 1));
	CHECK(part_absent("tblk0", 3));
	CHECK_EQ(sh("busybox fdisk -l " DISK " > /tmp/fdisk.out"), 0);
	CHECK_EQ(sh("busybox grep -q '^" DISK "p1 .* 2048 *6143 *4096 ' /tmp/fdisk.out"), 0);
	CHECK_EQ(sh("busybox grep -q '^" DISK "p5 .* 10240 *12287 *2048 ' /tmp/fdisk.out"), 0);
	CHECK_EQ(sh("busybox grep -q '^" DISK "p6 ' /tmp/fdisk.out"), 0);

	/* A logical partition's sectors are the disk's, shifted. */
	CHECK_EQ(sh("busybox dd if=/dev/urandom of=/tmp/p5data bs=4096 count=4 2>/dev/null && "
		    "busybox dd if=/tmp/p5data of=" DISK "p5 bs=4096 conv=fsync 2>/dev/null && "
		    "busybox dd if=" DISK " bs=512 skip=10240 count=32 2>/dev/null | busybox cmp - /tmp/p5data"),
		 0);

	/* An open partition keeps the table. */
	int disk = open(DISK, O_RDONLY);
	int part = open(DISK "p1", O_RDONLY);
	CHECK(disk >= 0 && part >= 0);
	CHECK_ERR(ioctl(disk, BLKRRPART, 0), EBUSY);
	CHECK_ERR(ioctl(part, BLKRRPART, 0), EINVAL); /* a partition is not the whole disk */
	close(part);
	CHECK_OK(ioctl(disk, BLKRRPART, 0));
	CHECK(part_check("tblk0", 5, 10240, 2048, 0));
	close(disk);
}

static int blkpg(int fd, int op, long long start, long long length, int pno)
{
	struct blkpg_partition p = {.start = start, .length = length, .pno = pno};
	struct blkpg_ioctl_arg a = {.op = op, .data = &p};
	return ioctl(fd, BLKPG, &a);
}

static void partition_editing(void)
{
	int disk = open(DISK, O_RDONLY);
	CHECK(disk >= 0);
	/* Add, past the logical partitions. */
	CHECK_OK(blkpg(disk, 1, 20000LL * 512, 1000LL * 512, 7));
	CHECK(node_present(DISK "p7", 1));
	CHECK(part_check("tblk0", 7, 20000, 1000, 1));
	/* A number past the disk's minors takes an extended device number. */
	CHECK_OK(blkpg(disk, 1, 22000LL * 512, 100LL * 512, 20));
	CHECK(node_present(DISK "p20", 1));
	struct stat st0, st20;
	CHECK_OK(stat(DISK, &st0));
	CHECK_OK(stat(DISK "p20", &st20));
	CHECK(major(st20.st_rdev) != major(st0.st_rdev));

	/* Bad input. */
	struct {
		const char *what;
		int op;
		long long start, length;
		int pno, err;
	} bad[] = {
		{"overlapping", 1, 2100LL * 512, 100LL * 512, 8, EBUSY},
		{"number in use", 1, 25000LL * 512, 100LL * 512, 7, EBUSY},
		{"negative start", 1, -512, 512, 8, EINVAL},
		{"negative length", 1, 25000LL * 512, -512, 8, EINVAL},
		{"wrapping end", 1, LLONG_MAX - 511, 1024, 8, EINVAL},
		{"huge start and length", 1, LLONG_MAX / 2 + 512, LLONG_MAX / 2 + 512, 8, EINVAL},
		{"number 0", 1, 25000LL * 512, 512, 0, EINVAL},
		{"negative number", 1, 25000LL * 512, 512, -1, EINVAL},
		{"number at the limit", 1, 25000LL * 512, 512, 256, EINVAL},
		{"number far beyond", 1, 25000LL * 512, 512, INT_MAX, EINVAL},
		{"unknown op", 9, 25000LL * 512, 512, 8, EINVAL},
		{"delete a missing partition", 2, 0, 0, 9, ENXIO},
		{"delete a number beyond the table", 2, 0, 0, 200, ENXIO},
		{"resize a missing partition", 3, 0, 512, 9, ENXIO},
		{"resize moving the start", 3, 20001LL * 512, 1000LL * 512, 7, EINVAL},
		{"resize negative", 3, 20000LL * 512, -1, 7, EINVAL},
		{"resize into another", 3, 20000LL * 512, 3000LL * 512, 7, EBUSY},
	};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		int r = blkpg(disk, bad[i].op, bad[i].start, bad[i].length, bad[i].pno);
		if (r != -1 || errno != bad[i].err) {
			printf("blkpg %s: %d errno %d, expected %d\n", bad[i].what, r, errno, bad[i].err);
			check_failures++;
		}
	}
	struct blkpg_ioctl_arg a = {.op = 1, .data = (void *)16};
	CHECK_ERR(ioctl(disk, BLKPG, &a), EFAULT);
	CHECK_ERR(ioctl(disk, BLKPG, (void *)16), EFAULT);
	int part = open(DISK "p1", O_RDONLY);
	CHECK(part >= 0);
	CHECK_ERR(blkpg(part, 1, 25000LL * 512, 512, 8), EINVAL); /* not the whole disk */
	CHECK_ERR(blkpg(disk, 2, 0, 0, 1), EBUSY);		   /* open */
	close(part);
	CHECK(part_absent("tblk0", 8)); /* nothing was left behind */
	CHECK(part_check("tblk0", 7, 20000, 1000, 0));

	/* Resize in place, then delete. */
	CHECK_OK(blkpg(disk, 3, 20000LL * 512, 1500LL * 512, 7));
	CHECK(part_check("tblk0", 7, 20000, 1500, 1));
	CHECK_OK(blkpg(disk, 2, 0, 0, 7));
	CHECK_OK(blkpg(disk, 2, 0, 0, 20));
	CHECK(node_present(DISK "p7", 0));
	CHECK(node_present(DISK "p20", 0));
	CHECK(part_absent("tblk0", 7));
	CHECK_ERR(blkpg(disk, 2, 0, 0, 7), ENXIO);
	close(disk);
}

static void gpt_disk(void)
{
	const uint64_t ents[2][2] = {{2048, 4095}, {4096, 8191}};
	gpt_images(512, DISK_SECTORS, ents, 2);
	CHECK_EQ(sh("busybox dd if=/tmp/gpt-head.img of=" DISK " bs=512 conv=notrunc,fsync 2>/dev/null && "
		    "busybox dd if=/tmp/gpt-tail.img of=" DISK " bs=512 seek=32735 conv=notrunc,fsync 2>/dev/null"),
		 0);
	CHECK_EQ(sh("busybox blockdev --rereadpt " DISK), 0);
	CHECK(node_present(DISK "p2", 1));
	CHECK(node_present(DISK "p5", 0));
	CHECK(part_check("tblk0", 1, 2048, 2048, 1));
	CHECK(part_check("tblk0", 2, 4096, 4096, 1));
	CHECK(part_absent("tblk0", 3));
	/* busybox fdisk knows the protective entry. */
	CHECK_EQ(sh("busybox fdisk -l " DISK " | busybox grep -q 'ee EFI GPT'"), 0);

	/* fdisk writes a new MBR table and has it re-read. */
	CHECK_EQ(sh("busybox dd if=/dev/zero of=" DISK " bs=512 count=34 conv=notrunc,fsync 2>/dev/null && "
		    "busybox dd if=/dev/zero of=" DISK " bs=512 seek=32735 count=33 conv=notrunc,fsync 2>/dev/null"),
		 0);
	CHECK_EQ(sh("printf 'o\\nn\\np\\n1\\n2048\\n+4M\\nn\\np\\n2\\n10240\\n+1M\\nw\\n' | busybox fdisk " DISK
		    " > /tmp/fdisk.out 2>&1"),
		 0);
	CHECK(node_present(DISK "p2", 1));
	int ok = part_check("tblk0", 1, 2048, 8192, 1) && part_check("tblk0", 2, 10240, 2048, 1);
	CHECK(ok);
	if (!ok)
		sh("busybox cat /tmp/fdisk.out");
	CHECK_EQ(sh("busybox grep -q 'rereading partition table failed' /tmp/fdisk.out"), 1);
}

static void large_sectors(void)
{
	mkdir("/tmp/debug", 0755);
	if (mount("debugfs", "/tmp/debug", "debugfs", 0, NULL) && errno != EBUSY) {
		CHECK(0);
		return;
	}
	char name[16], dev[64], cmd[512];
	CHECK_OK(tblk_add("/tmp/debug/tblk/control", "add lbs=4096 pbs=4096 capacity=32768 minors=8", name, sizeof(name)));
	snprintf(dev, sizeof(dev), DEVDIR "/%s", name);
	CHECK(node_present(dev, 1));
	const uint64_t ents[1][2] = {{256, 511}};
	gpt_images(4096, 4096, ents, 1);
	snprintf(cmd, sizeof(cmd),
		 "busybox dd if=/tmp/gpt-head.img of=%s bs=4096 conv=notrunc,fsync 2>/dev/null && "
		 "busybox dd if=/tmp/gpt-tail.img of=%s bs=4096 seek=4091 conv=notrunc,fsync 2>/dev/null && "
		 "busybox blockdev --rereadpt %s",
		 dev, dev, dev);
	CHECK_EQ(sh(cmd), 0);
	CHECK(part_check(name, 1, 2048, 2048, 1));
	snprintf(cmd, sizeof(cmd), "busybox fdisk -l %s | busybox grep -q 'sectors of 1 \\* 4096'", dev);
	CHECK_EQ(sh(cmd), 0);
	/* minors=8 gives numbers 1 to 7 their own minors. */
	snprintf(cmd, sizeof(cmd), "%s/%sp1", DEVDIR, name);
	struct stat st0, st1;
	CHECK_OK(stat(dev, &st0));
	CHECK_OK(stat(cmd, &st1));
	CHECK(major(st1.st_rdev) == major(st0.st_rdev) && minor(st1.st_rdev) == minor(st0.st_rdev) + 1);
	/* Bad minors counts are refused. */
	CHECK(write_text("/tmp/debug/tblk/control", "add minors=0") < 0 && errno == EINVAL);
	CHECK(write_text("/tmp/debug/tblk/control", "add minors=257") < 0);
	umount("/tmp/debug");
}

int main(void)
{
	test_mount_unless("/sys/block", "/sys", 0755, "sysfs");
	test_mount(DEVDIR, 0755, "devtmpfs");
	mbr_with_logicals();
	partition_editing();
	gpt_disk();
	large_sectors();
	/* tblk0 goes back to having no table. */
	CHECK_EQ(sh("busybox dd if=/dev/zero of=" DISK " bs=512 count=34 conv=notrunc,fsync 2>/dev/null && "
		    "busybox blockdev --rereadpt " DISK),
		 0);
	CHECK(node_present(DISK "p1", 0));
	/* The images go, leaving the root's room to the later programs. */
	static const char *const scratch[] = {"/tmp/gpt-head.img", "/tmp/gpt-tail.img", "/tmp/p5data",
					      "/tmp/fdisk.out"};
	for (unsigned int i = 0; i < sizeof(scratch) / sizeof(scratch[0]); i++)
		unlink(scratch[i]);
	test_unmount_all();
	return check_result();
}
