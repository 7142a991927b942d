/*
 * The RAM block device tblk0 through its special file, with no file
 * system involved: writes and reads back through the device's page cache,
 * the end of the device, fsync and O_DSYNC, the device's cache counted as
 * buffers, the backing device's ratio, readahead and stable-pages files
 * and debugfs statistics, the laptop-mode and nr_pdflush_threads sysctls,
 * the block ioctls with good and bad arguments, the queue's sysfs files and scheduler switch,
 * /proc/partitions, and busybox dd, cmp, md5sum, sync, blockdev and
 * hexdump on the device; tblk's debugfs control file: devices made with
 * chosen geometry and limits, bad lines refused, an injected fault seen
 * through dd and the command log, and a volatile cache whose drop loses
 * what no fsync carried; tblk as the loadable module tblkm, whose disks
 * work and leave with it.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"
#include "busybox_sh.h"

/* The block commands (<sys/mount.h> names most of them). */
#ifndef BLKPBSZGET
#define BLKPBSZGET 0x127B
#endif

#define DEV "/tmp/devtmp/tblk0"
#define SIZE (16LL << 20)
#define BUSYBOX "/bin/busybox"

static void read_file(const char *path, char *buf, size_t size)
{
	memset(buf, 0, size);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	ssize_t n = read(fd, buf, size - 1);
	CHECK(n >= 0);
	close(fd);
}

static void fill(unsigned char *buf, size_t n, unsigned int seed)
{
	for (size_t i = 0; i < n; i++)
		buf[i] = (unsigned char)((i * 131 + seed * 7) >> 3);
}

static void the_node_and_the_sysfs_entries(void)
{
	mkdir("/tmp/devtmp", 0755);
	CHECK_OK(mount("devtmpfs", "/tmp/devtmp", "devtmpfs", 0, NULL));
	struct stat st;
	CHECK_OK(stat(DEV, &st));
	CHECK(S_ISBLK(st.st_mode));
	char buf[256];
	read_file("/sys/block/tblk0/dev", buf, sizeof(buf));
	char expect[32];
	snprintf(expect, sizeof(expect), "%u:%u\n", major(st.st_rdev), minor(st.st_rdev));
	CHECK(!strcmp(buf, expect));
	read_file("/sys/class/block/tblk0/queue/logical_block_size", buf, sizeof(buf));
	CHECK(!strcmp(buf, "512\n"));
	read_file("/sys/block/tblk0/queue/max_hw_sectors_kb", buf, sizeof(buf));
	CHECK(!strcmp(buf, "512\n"));
	read_file("/proc/partitions", buf, sizeof(buf));
	CHECK(strstr(buf, "major minor  #blocks  name") != NULL);
	CHECK(strstr(buf, " 16384 tblk0\n") != NULL);
	snprintf(expect, sizeof(expect), "/sys/dev/block/%u:%u/queue", major(st.st_rdev), minor(st.st_rdev));
	CHECK_OK(stat(expect, &st));
	/* The queue's backing device, linked from the disk and in class bdi. */
	read_file("/sys/block/tblk0/bdi/read_ahead_kb", buf, sizeof(buf));
	CHECK(!strcmp(buf, "128\n"));
	CHECK_OK(write_text("/sys/block/tblk0/queue/read_ahead_kb", "256"));
	read_file("/sys/block/tblk0/bdi/read_ahead_kb", buf, sizeof(buf));
	CHECK(!strcmp(buf, "256\n"));
	CHECK_OK(write_text("/sys/block/tblk0/bdi/read_ahead_kb", "128"));
	read_file("/sys/block/tblk0/queue/read_ahead_kb", buf, sizeof(buf));
	CHECK(!strcmp(buf, "128\n"));
	CHECK_OK(stat("/sys/class/bdi/default/read_ahead_kb", &st));
}

/* The disk's backing device: its dirty-limit shares are checked against
 * each other and against the sum of all devices' minimums, bad text is
 * refused, and a refusal changes nothing; debugfs shows its statistics. */
static void the_backing_device_files(void)
{
	const char *min = "/sys/block/tblk0/bdi/min_ratio", *max = "/sys/block/tblk0/bdi/max_ratio";
	static const struct {
		const char *path, *text;
		int err; /* 0: taken */
	} writes[] = {
		{"max", "50", 0},
		{"min", "10", 0},
		{"min", "51", EINVAL},	/* over the maximum */
		{"max", "9", EINVAL},	/* under the minimum */
		{"max", "101", EINVAL}, /* over 100 */
		{"min", "ten", EINVAL}, /* not a number */
		{"min", "-1", EINVAL},
		{"max", "100", 0},
		{"min", "100", EINVAL}, /* the minimums would reach 100 */
	};
	char buf[256];
	for (unsigned int i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		const char *path = writes[i].path[1] == 'i' ? min : max;
		errno = 0;
		int ret = write_text(path, writes[i].text);
		if (writes[i].err)
			CHECK(ret == -1 && errno == writes[i].err);
		else
			CHECK_OK(ret);
		if ((ret == -1) != (writes[i].err != 0) || (ret == -1 && errno != writes[i].err))
			printf("writing %s to %s: %d errno %d\n", writes[i].text, path, ret, errno);
	}
	read_file(min, buf, sizeof(buf));
	CHECK(!strcmp(buf, "10\n"));
	read_file(max, buf, sizeof(buf));
	CHECK(!strcmp(buf, "100\n"));
	CHECK_OK(write_text(min, "0"));

	mkdir("/tmp/debug", 0755);
	int mounted = mount("debugfs", "/tmp/debug", "debugfs", 0, NULL) == 0;
	char dev[64], path[128], stats[1024];
	int fd = open("/sys/block/tblk0/dev", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = fd >= 0 ? read(fd, dev, sizeof(dev) - 1) : -1;
	if (fd >= 0)
		close(fd);
	if (n > 0) {
		dev[n] = 0;
		dev[strcspn(dev, "\n")] = 0;
		/* The backing device is named after the disk's number. */
		snprintf(path, sizeof(path), "/tmp/debug/bdi/%s/stats", dev);
		read_file(path, stats, sizeof(stats));
		CHECK(!strncmp(stats, "BdiWriteback:       ", 20));
		CHECK(strstr(stats, "\nbdi_list:                    1\n") != NULL);
		read_file("/tmp/debug/bdi/default/stats", stats, sizeof(stats));
		CHECK(strstr(stats, "\nb_more_io:          ") != NULL);
	}
	if (mounted)
		umount("/tmp/debug");
}

/* The readahead size in KiB is kept in whole pages; bad text is refused
 * and changes nothing; stable_pages_required only reads. */
static void the_readahead_and_stable_pages_files(void)
{
	const char *ra = "/sys/block/tblk0/bdi/read_ahead_kb";
	static const struct {
		const char *text;
		int err;	    /* 0: taken */
		const char *reads; /* what the file reads after */
	} writes[] = {
		{"6", 0, "4\n"}, /* rounded down to a page */
		{"0", 0, "0\n"}, /* readahead off */
		{"abc", EINVAL, "0\n"},
		{"-4", EINVAL, "0\n"},
		{"99999999999999999999999", ERANGE, "0\n"},
		{"128", 0, "128\n"},
	};
	char buf[64];
	for (unsigned int i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		errno = 0;
		int ret = write_text(ra, writes[i].text);
		int err = ret == -1 ? errno : 0;
		read_file(ra, buf, sizeof(buf));
		CHECK(err == writes[i].err && !strcmp(buf, writes[i].reads));
		if (err != writes[i].err || strcmp(buf, writes[i].reads))
			printf("writing '%s' to %s: errno %d, reads %s", writes[i].text, ra, err, buf);
	}
	const char *stable = "/sys/block/tblk0/bdi/stable_pages_required";
	read_file(stable, buf, sizeof(buf));
	CHECK(!strcmp(buf, "0\n"));
	CHECK(write_text(stable, "1") == -1);
	read_file(stable, buf, sizeof(buf));
	CHECK(!strcmp(buf, "0\n"));
}

/* vm.laptop_mode is read and written in seconds; vm.nr_pdflush_threads
 * reads "0" once and then the end of the file, and takes no writes. */
static void the_writeback_sysctls(void)
{
	const char *laptop = "/proc/sys/vm/laptop_mode";
	char buf[64];
	read_file(laptop, buf, sizeof(buf));
	CHECK(!strcmp(buf, "0\n"));
	CHECK_OK(write_text(laptop, "5"));
	read_file(laptop, buf, sizeof(buf));
	CHECK(!strcmp(buf, "5\n"));
	CHECK_ERR(write_text(laptop, "five"), EINVAL);
	read_file(laptop, buf, sizeof(buf));
	CHECK(!strcmp(buf, "5\n"));
	CHECK_OK(write_text(laptop, "0"));
	read_file(laptop, buf, sizeof(buf));
	CHECK(!strcmp(buf, "0\n"));

	const char *pdflush = "/proc/sys/vm/nr_pdflush_threads";
	int fd = open(pdflush, O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		char two[2];
		CHECK_EQ(read(fd, two, sizeof(two)), 0L); /* no room for the text */
		memset(buf, 0, sizeof(buf));
		CHECK_EQ(read(fd, buf, sizeof(buf)), 2L);
		CHECK(!strcmp(buf, "0\n"));
		CHECK_EQ(read(fd, buf, sizeof(buf)), 0L);
		close(fd);
	}
	errno = 0;
	CHECK(write_text(pdflush, "1") == -1 && (errno == EACCES || errno == EPERM));
}

static void the_scheduler_file(void)
{
	const char *path = "/sys/block/tblk0/queue/scheduler";
	char buf[256];
	CHECK_OK(write_text(path, "deadline\n"));
	read_file(path, buf, sizeof(buf));
	CHECK(!strcmp(buf, "noop [deadline] cfq \n"));
	read_file("/sys/block/tblk0/queue/iosched/write_expire", buf, sizeof(buf));
	CHECK(!strcmp(buf, "5000\n"));
	CHECK_OK(write_text("/sys/block/tblk0/queue/iosched/front_merges", "7"));
	read_file("/sys/block/tblk0/queue/iosched/front_merges", buf, sizeof(buf));
	CHECK(!strcmp(buf, "1\n"));
	/* Unknown, blank and too-long names are refused; the scheduler stays. */
	const char *bad[] = {"bogus", "\n", "deadlinedeadlinedeadline"};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK(write_text(path, bad[i]) == -1 && errno == EINVAL);
	}
	read_file(path, buf, sizeof(buf));
	CHECK(!strcmp(buf, "noop [deadline] cfq \n"));
	CHECK_OK(write_text(path, "noop"));
	read_file(path, buf, sizeof(buf));
	CHECK(!strcmp(buf, "[noop] deadline cfq \n"));
	/* Back to the default, which later programs expect of the disk. */
	CHECK_OK(write_text(path, "cfq"));
	read_file(path, buf, sizeof(buf));
	CHECK(!strcmp(buf, "noop deadline [cfq] \n"));
	/* Queue numbers: bad text refused, small counts raised. */
	CHECK(write_text("/sys/block/tblk0/queue/nr_requests", "lots") == -1 && errno == EINVAL);
	CHECK_OK(write_text("/sys/block/tblk0/queue/nr_requests", "2"));
	read_file("/sys/block/tblk0/queue/nr_requests", buf, sizeof(buf));
	CHECK(!strcmp(buf, "4\n"));
	CHECK_OK(write_text("/sys/block/tblk0/queue/nr_requests", "128"));
	CHECK(write_text("/sys/block/tblk0/queue/max_sectors_kb", "3") == -1 && errno == EINVAL);
}

static void writes_read_back_through_the_cache(void)
{
	static unsigned char out[65536], in[65536];
	int fd = open(DEV, O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	/* Aligned and unaligned pieces, some crossing pages. */
	struct {
		off_t pos;
		size_t len;
	} cases[] = {{0, 4096}, {4096 * 3 + 100, 9000}, {SIZE - 512, 512}, {SIZE - 8192 - 17, 4096 + 17}, {5000001, 1}};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		fill(out, cases[i].len, i + 1);
		CHECK_EQ(pwrite(fd, out, cases[i].len, cases[i].pos), (long)cases[i].len);
	}
	CHECK_OK(fsync(fd));
	/* Drop the cache so that the reads come from the device. */
	CHECK_OK(ioctl(fd, BLKFLSBUF, 0));
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		fill(out, cases[i].len, i + 1);
		memset(in, 0, cases[i].len);
		CHECK_EQ(pread(fd, in, cases[i].len, cases[i].pos), (long)cases[i].len);
		CHECK(!memcmp(in, out, cases[i].len));
	}
	/* The end: reads give 0, writes find no space. */
	CHECK_EQ(pread(fd, in, 512, SIZE), 0);
	CHECK_EQ(pread(fd, in, 4096, SIZE - 1024), 1024);
	errno = 0;
	CHECK(pwrite(fd, out, 512, SIZE) == -1 && errno == ENOSPC);
	CHECK_EQ(lseek(fd, 0, SEEK_END), SIZE);
	close(fd);

	/* O_DSYNC writes reach the device before they return. */
	fd = open(DEV, O_RDWR | O_DSYNC);
	CHECK(fd >= 0);
	fill(out, 8192, 42);
	CHECK_EQ(pwrite(fd, out, 8192, 1 << 20), 8192);
	CHECK_OK(fdatasync(fd));
	close(fd);
}

static unsigned long meminfo_buffers_kb(void)
{
	char buf[4096];
	read_file("/proc/meminfo", buf, sizeof(buf));
	const char *line = strstr(buf, "\nBuffers:");
	CHECK(line != NULL);
	return line ? strtoul(line + 9, NULL, 10) : 0;
}

/* Pages of the device's cache count as buffers in /proc/meminfo and in
 * sysinfo; flushing the cache takes them off again. */
static void reading_the_device_fills_the_buffers(void)
{
	int fd = open(DEV, O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_OK(ioctl(fd, BLKFLSBUF, 0));
	unsigned long before = meminfo_buffers_kb();
	static char chunk[65536];
	long long total = 0;
	ssize_t n;
	while ((n = read(fd, chunk, sizeof(chunk))) > 0)
		total += n;
	CHECK_EQ(total, SIZE);
	unsigned long after = meminfo_buffers_kb();
	CHECK(after >= before + (SIZE >> 10));
	if (after < before + (SIZE >> 10))
		printf("Buffers %lu kB before reading the device, %lu kB after\n", before, after);
	struct sysinfo si;
	CHECK_OK(sysinfo(&si));
	CHECK((unsigned long long)si.bufferram * si.mem_unit >= (unsigned long long)SIZE);
	CHECK_OK(ioctl(fd, BLKFLSBUF, 0));
	CHECK(meminfo_buffers_kb() + (SIZE >> 10) <= after);
	close(fd);
}

static void the_ioctls(void)
{
	int fd = open(DEV, O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	unsigned long long size64 = 0;
	CHECK_OK(ioctl(fd, BLKGETSIZE64, &size64));
	CHECK_EQ(size64, SIZE);
	unsigned long sectors = 0;
	CHECK_OK(ioctl(fd, BLKGETSIZE, &sectors));
	CHECK_EQ(sectors, SIZE / 512);
	int ssz = 0, bsz = 0, ro = -1;
	unsigned int pbsz = 0;
	CHECK_OK(ioctl(fd, BLKSSZGET, &ssz));
	CHECK_EQ(ssz, 512);
	CHECK_OK(ioctl(fd, BLKBSZGET, &bsz));
	CHECK_EQ(bsz, 4096);
	CHECK_OK(ioctl(fd, BLKPBSZGET, &pbsz));
	CHECK_EQ(pbsz, 512);
	CHECK_OK(ioctl(fd, BLKROGET, &ro));
	CHECK_EQ(ro, 0);
	/* Bad pointers fault, bad sizes are refused, unknown commands are
	 * not block commands. */
	struct {
		unsigned long cmd;
		void *arg;
		int err;
	} bad[] = {
		{BLKGETSIZE64, (void *)8, EFAULT},
		{BLKSSZGET, (void *)-4096L, EFAULT},
		{BLKBSZSET, (void *)0, EINVAL},
		{BLKBSZSET, (void *)16, EFAULT},
		{0x12ff, &bsz, ENOTTY},
		{0x5401, &bsz, ENOTTY},
		/* The block-trace commands are the blktrace program's. */
	};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK(ioctl(fd, bad[i].cmd, bad[i].arg) == -1 && errno == bad[i].err);
	}
	int sizes[] = {100, 3072, 8192, 256};
	for (unsigned int i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		errno = 0;
		CHECK(ioctl(fd, BLKBSZSET, &sizes[i]) == -1 && errno == EINVAL);
	}
	int good = 1024;
	CHECK_OK(ioctl(fd, BLKBSZSET, &good));
	CHECK_OK(ioctl(fd, BLKBSZGET, &bsz));
	CHECK_EQ(bsz, 1024);
	close(fd);
}

static void busybox_on_the_device(void)
{
	if (access(BUSYBOX, X_OK) != 0)
		return;
	CHECK_EQ(sh("busybox dd if=/dev/urandom of=/tmp/pattern bs=4096 count=64 2>/dev/null"), 0);
	CHECK_EQ(sh("busybox dd if=/tmp/pattern of=" DEV " bs=4096 seek=10 conv=fsync 2>/dev/null"), 0);
	CHECK_EQ(sh("busybox sync"), 0);
	CHECK_EQ(sh("busybox dd if=" DEV " of=/tmp/back bs=4096 skip=10 count=64 2>/dev/null"), 0);
	CHECK_EQ(sh("busybox cmp /tmp/pattern /tmp/back"), 0);
	/* The device's command log in debugfs: the write-back of page 10 on
	 * (sector 80) and the cache flush of the fsync. */
	CHECK_EQ(sh("busybox mkdir -p /tmp/debug && busybox mount -t debugfs debugfs /tmp/debug && "
		    "busybox grep -q '^write 80 ' /tmp/debug/tblk/tblk0 && "
		    "busybox grep -q '^flush ' /tmp/debug/tblk/tblk0; r=$?; busybox umount /tmp/debug; exit $r"),
		 0);
	CHECK_EQ(sh("[ \"$(busybox md5sum < /tmp/pattern)\" = \"$(busybox dd if=" DEV
		    " bs=4096 skip=10 count=64 2>/dev/null | busybox md5sum)\" ]"),
		 0);
	/* Odd block sizes through the cache. */
	CHECK_EQ(sh("busybox dd if=/tmp/pattern of=" DEV " bs=1000 seek=3 count=50 2>/dev/null && "
		    "busybox dd if=" DEV " bs=1000 skip=3 count=50 2>/dev/null | busybox cmp - /tmp/pattern -n 50000"),
		 0);
	CHECK_EQ(sh("[ \"$(busybox blockdev --getsize64 " DEV ")\" = 16777216 ]"), 0);
	CHECK_EQ(sh("[ \"$(busybox blockdev --getss " DEV ")\" = 512 ]"), 0);
	CHECK_EQ(sh("busybox blockdev --flushbufs " DEV), 0);
	CHECK_EQ(sh("printf 'ABCDEFGHIJKLMNOP' | busybox dd of=" DEV " bs=16 seek=4096 conv=notrunc,fsync 2>/dev/null"),
		 0);
	CHECK_EQ(sh("busybox hexdump -C -s 65536 -n 16 " DEV " | busybox grep -q '|ABCDEFGHIJKLMNOP|'"), 0);
	/* Reading at the end gives nothing. */
	CHECK_EQ(sh("[ \"$(busybox dd if=" DEV " bs=512 skip=32768 2>/dev/null | busybox wc -c)\" = 0 ]"), 0);
}

#define CONTROL "/tmp/debug/tblk/control"

/* The control file's good lines, each checked through a queue file of
 * the device it made (made in order: tblk1, tblk2, ...). */
static const struct {
	const char *line;
	const char *file;
	const char *value;
} made[] = {
	{"add personality=mq lbs=4096 pbs=4096 capacity=8192 hw_queues=2 depth=8 flush=fua cache=1", "logical_block_size",
	 "4096\n"},
	{"add personality=bio capacity=2048 max_segments=7 max_segment_size=8192 io_min=4096 io_opt=65536",
	 "max_segments", "7\n"},
	{"add  personality=rq\televator=deadline capacity=2048 max_hw_sectors=64 pbs=4096 alignment_offset=512\n",
	 "scheduler", "noop [deadline] cfq \n"},
};

/* Lines refused with EINVAL, changing nothing. */
static const char *const refused[] = {
	"\n",
	"bogus",
	"add personality=scsi",
	"add lbs=1000",
	"add lbs=4096x",
	"add capacity=18446744073709551616",
	"add cache=1 flush=none",
	"add partial=100",
	"add chunk_sectors=3",
	"add fail=8",
	"add share=tblk0 personality=mq",
	"tblk0",
	"tblk0 fail=",
	"tblk0 fail=eight",
	"tblk0 lbs=4096",
	"tblk0 busy=1",
	"tblk0 out_of_tags=1",
	"tblk0 drop",
	"tblk0 timeout=reset",
	"tblk0 stall=8 timeout=sometimes",
	"tblk9 fail=8",
	"tblk2 stall=8",
	"add personality=mq depth=100000",
	"tblk0 fail=8 bogus",
};

static void the_control_file(void)
{
	if (access(BUSYBOX, X_OK) != 0)
		return;
	mkdir("/tmp/debug", 0755);
	CHECK_OK(mount("debugfs", "/tmp/debug", "debugfs", 0, NULL));
	char buf[256], path[128];
	for (unsigned int i = 0; i < sizeof(made) / sizeof(made[0]); i++) {
		CHECK_OK(write_text(CONTROL, made[i].line));
		snprintf(path, sizeof(path), "/sys/block/tblk%u/queue/%s", i + 1, made[i].file);
		read_file(path, buf, sizeof(buf));
		CHECK(!strcmp(buf, made[i].value));
	}
	CHECK_EQ(sh("[ \"$(busybox blockdev --getsize64 /tmp/devtmp/tblk1)\" = 4194304 ]"), 0);
	read_file("/sys/block/tblk2/queue/optimal_io_size", buf, sizeof(buf));
	CHECK(!strcmp(buf, "65536\n"));
	read_file("/sys/block/tblk3/queue/max_hw_sectors_kb", buf, sizeof(buf));
	CHECK(!strcmp(buf, "32\n"));
	struct stat st;
	CHECK_OK(stat("/sys/block/tblk1/mq/0", &st));
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		errno = 0;
		CHECK(write_text(CONTROL, refused[i]) == -1 && errno == EINVAL);
		if (errno != EINVAL)
			printf("control line %u ('%s') answered %d\n", i, refused[i], errno);
	}
	static char longline[400];
	memset(longline, 'x', sizeof(longline) - 1);
	errno = 0;
	CHECK(write_text(CONTROL, longline) == -1 && errno == EINVAL);
	CHECK(access("/sys/block/tblk4", F_OK) != 0);

	/* A fault on one sector of tblk0: dd's read of its page fails and
	 * the command log shows the read that met it; disarmed, it reads. */
	CHECK_OK(write_text(CONTROL, "tblk0 fail=2056"));
	CHECK_EQ(sh("busybox blockdev --flushbufs " DEV), 0);
	CHECK(sh("busybox dd if=" DEV " of=/dev/null bs=4096 skip=257 count=1 2>/dev/null") != 0);
	CHECK_EQ(sh("busybox awk '$1 == \"read\" && $2 <= 2056 && 2056 < $2 + $3 / 512 { f = 1 } END { exit !f }' "
		    "/tmp/debug/tblk/tblk0"),
		 0);
	CHECK_OK(write_text(CONTROL, "tblk0 fail=off"));
	CHECK_EQ(sh("busybox dd if=" DEV " of=/dev/null bs=4096 skip=257 count=1 2>/dev/null"), 0);

	/* tblk1 has a volatile cache. What fsync carried survives a drop;
	 * what only reached the device (written back without a flush) is
	 * lost, though it read back before the drop. */
	const char *d1 = "/tmp/devtmp/tblk1";
	CHECK_EQ(sh("busybox dd if=/dev/urandom of=/tmp/keep bs=4096 count=4 2>/dev/null && "
		    "busybox dd if=/dev/urandom of=/tmp/lose bs=4096 count=4 2>/dev/null && "
		    "busybox dd if=/dev/zero of=/tmp/zero bs=4096 count=4 2>/dev/null"),
		 0);
	snprintf(buf, sizeof(buf), "busybox dd if=/tmp/keep of=%s bs=4096 conv=fsync 2>/dev/null", d1);
	CHECK_EQ(sh(buf), 0);
	snprintf(buf, sizeof(buf),
		 "busybox dd if=/tmp/lose of=%s bs=4096 seek=16 2>/dev/null && busybox blockdev --flushbufs %s && "
		 "busybox dd if=%s bs=4096 skip=16 count=4 2>/dev/null | busybox cmp - /tmp/lose",
		 d1, d1, d1);
	CHECK_EQ(sh(buf), 0);
	CHECK_OK(write_text(CONTROL, "tblk1 drop"));
	snprintf(buf, sizeof(buf),
		 "busybox blockdev --flushbufs %s && busybox dd if=%s bs=4096 count=4 2>/dev/null | busybox cmp - /tmp/keep && "
		 "busybox dd if=%s bs=4096 skip=16 count=4 2>/dev/null | busybox cmp - /tmp/zero",
		 d1, d1, d1);
	CHECK_EQ(sh(buf), 0);
	umount("/tmp/debug");
}

#define MODDIR "/lib/modules/0.1.0/kernel/"

/* The module: its own disk and control file beside the built-in ones, a
 * dd round trip on the disk, and on rmmod every disk it made (one owning a
 * tag set another shares) gone; loading it again finds nothing left over. */
static void the_module(void)
{
	if (access(BUSYBOX, X_OK) != 0 || access(MODDIR "tblkm.ko", F_OK) != 0)
		return;
	char buf[256];
	for (int round = 0; round < 2; round++) {
		CHECK_EQ(sh("busybox insmod " MODDIR "tblkm.ko tblk_size_kb=1024"), 0);
		read_file("/sys/block/tblkm0/queue/scheduler", buf, sizeof(buf));
		CHECK(strstr(buf, "[noop]") != NULL || strstr(buf, "[deadline]") != NULL || strstr(buf, "[cfq]") != NULL);
		CHECK_EQ(sh("[ \"$(busybox blockdev --getsize64 /tmp/devtmp/tblkm0)\" = 1048576 ]"), 0);
		CHECK_EQ(sh("busybox dd if=/dev/urandom of=/tmp/mpattern bs=4096 count=16 2>/dev/null && "
			    "busybox dd if=/tmp/mpattern of=/tmp/devtmp/tblkm0 bs=4096 seek=3 conv=fsync 2>/dev/null && "
			    "busybox blockdev --flushbufs /tmp/devtmp/tblkm0 && "
			    "busybox dd if=/tmp/devtmp/tblkm0 bs=4096 skip=3 count=16 2>/dev/null | "
			    "busybox cmp - /tmp/mpattern"),
			 0);
		mkdir("/tmp/debug", 0755);
		CHECK_OK(mount("debugfs", "/tmp/debug", "debugfs", 0, NULL));
		CHECK_OK(write_text("/tmp/debug/tblkm/control", "add personality=mq capacity=2048 hw_queues=2"));
		CHECK_OK(write_text("/tmp/debug/tblkm/control", "add personality=mq capacity=2048 share=tblkm1"));
		/* The built-in device's names are not the module's. */
		CHECK(write_text("/tmp/debug/tblkm/control", "tblk0 fail=8") == -1 && errno == EINVAL);
		CHECK_EQ(sh("busybox grep -q '^write 24 ' /tmp/debug/tblkm/tblkm0"), 0);
		umount("/tmp/debug");
		CHECK_OK(access("/sys/block/tblkm2/mq/0", F_OK));
		CHECK_OK(access("/sys/block/tblk0", F_OK));

		/* An open disk holds the module. */
		int fd = open("/tmp/devtmp/tblkm0", O_RDONLY);
		CHECK(fd >= 0);
		CHECK(sh("busybox rmmod tblkm 2>/dev/null") != 0);
		close(fd);
		CHECK_OK(access("/sys/block/tblkm0", F_OK));
		CHECK_EQ(sh("busybox rmmod tblkm"), 0);
		static const char *const gone[] = {
			"/sys/block/tblkm0", "/sys/block/tblkm1", "/sys/block/tblkm2",
			"/tmp/devtmp/tblkm0", "/sys/module/tblkm",
		};
		for (unsigned int i = 0; i < sizeof(gone) / sizeof(gone[0]); i++) {
			CHECK(access(gone[i], F_OK) != 0);
			if (access(gone[i], F_OK) == 0)
				printf("%s outlived rmmod tblkm\n", gone[i]);
		}
		CHECK_OK(access("/sys/block/tblk0", F_OK));
	}
}

int main(void)
{
	test_mount_unless("/sys/block", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	the_node_and_the_sysfs_entries();
	if (check_failures)
		return check_result();
	the_backing_device_files();
	the_readahead_and_stable_pages_files();
	the_writeback_sysctls();
	the_scheduler_file();
	writes_read_back_through_the_cache();
	reading_the_device_fills_the_buffers();
	the_ioctls();
	busybox_on_the_device();
	the_control_file();
	the_module();
	/* The patterns go, leaving the root's room to the later programs. */
	static const char *const scratch[] = {"/tmp/pattern", "/tmp/back", "/tmp/keep", "/tmp/lose", "/tmp/zero",
					      "/tmp/mpattern"};
	for (unsigned int i = 0; i < sizeof(scratch) / sizeof(scratch[0]); i++)
		unlink(scratch[i]);
	umount("/tmp/devtmp");
	test_unmount_all();
	return check_result();
}
