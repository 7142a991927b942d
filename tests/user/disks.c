/*
 * Disks as user space sees them: the attributes of /sys/block/tblk0 and
 * the counters of its "stat" and of /proc/diskstats moving after dd reads
 * and writes; /proc/partitions and the block majors of /proc/devices; a
 * partition's attributes, listings and counters; a removable tblk made through the control file, with its event
 * attributes, the change uevent a media change sends (read from a netlink
 * uevent socket) and the device cache the next open drops; bad media and
 * poll-interval writes refused.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <stdint.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "tblk_disk.h"
#include "file_check.h"
#include "file_text.h"
#include "busybox_sh.h"
#include "blkpg_abi.h"

#define DEVDIR "/tmp/disks-dev"
#define DEBUGDIR "/tmp/disks-debug"
#define CONTROL DEBUGDIR "/tblk/control"
#define BUSYBOX "/bin/busybox"
#define TBLK0_SECTORS 32768UL
#define NETLINK_KOBJECT_UEVENT 15

/* A netlink address: family, pad, port, groups. */
struct nl_address {
	uint16_t nl_family;
	uint16_t nl_pad;
	uint32_t nl_pid;
	uint32_t nl_groups;
};

/* The eleven counters of a "stat" file or a /proc/diskstats line. */
struct counters {
	unsigned long v[11];
};
enum { READS, READ_MERGES, READ_SECTORS, READ_MS, WRITES, WRITE_MERGES, WRITE_SECTORS };

static int stat_file(const char *path, struct counters *c)
{
	char buf[256];
	if (slurp(path, buf, sizeof(buf)) <= 0)
		return -1;
	unsigned long *v = c->v;
	return sscanf(buf, "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
		      &v[6], &v[7], &v[8], &v[9], &v[10]) == 11
		       ? 0
		       : -1;
}

static int diskstats_line(const char *name, struct counters *c)
{
	static char buf[16384];
	if (slurp("/proc/diskstats", buf, sizeof(buf)) <= 0)
		return -1;
	for (char *line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) {
		unsigned int maj, min;
		char dev[64];
		unsigned long *v = c->v;
		if (sscanf(line, "%u %u %63s %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu", &maj, &min, dev, &v[0], &v[1],
			   &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]) == 14 &&
		    !strcmp(dev, name))
			return 0;
	}
	return -1;
}

static unsigned long meminfo_buffers_kb(void)
{
	char buf[4096];
	slurp("/proc/meminfo", buf, sizeof(buf));
	const char *p = strstr(buf, "Buffers:");
	return p ? strtoul(p + 8, NULL, 10) : 0;
}

static void the_disk_attributes_and_counters(void)
{
	char want[64];
	snprintf(want, sizeof(want), "%lu\n", TBLK0_SECTORS);
	check_file_text("/sys/block/tblk0/size", want);
	check_file_text("/sys/block/tblk0/ro", "0\n");
	check_file_text("/sys/block/tblk0/removable", "0\n");
	check_file_text("/sys/block/tblk0/inflight", "       0        0\n");
	struct stat st;
	CHECK(stat("/sys/block/tblk0/events", &st) == -1 && errno == ENOENT); /* no events to report */

	/* Read past the device cache, then write through it with a sync:
	 * both the attribute and the listing count them. */
	struct counters s0, s1, d0, d1;
	CHECK_EQ(sh("busybox blockdev --flushbufs " DEVDIR "/tblk0"), 0);
	CHECK_OK(stat_file("/sys/block/tblk0/stat", &s0));
	CHECK_OK(diskstats_line("tblk0", &d0));
	CHECK_EQ(sh("busybox dd if=" DEVDIR "/tblk0 of=/dev/null bs=4096 count=64 2>/dev/null"), 0);
	CHECK_EQ(sh("busybox dd if=/dev/zero of=" DEVDIR "/tblk0 bs=4096 seek=200 count=16 conv=fsync 2>/dev/null"), 0);
	CHECK_OK(stat_file("/sys/block/tblk0/stat", &s1));
	CHECK_OK(diskstats_line("tblk0", &d1));
	CHECK(s1.v[READS] > s0.v[READS] && s1.v[READ_SECTORS] >= s0.v[READ_SECTORS] + 512);
	CHECK(s1.v[WRITES] > s0.v[WRITES] && s1.v[WRITE_SECTORS] >= s0.v[WRITE_SECTORS] + 128);
	CHECK(d1.v[READS] > d0.v[READS] && d1.v[READ_SECTORS] >= d0.v[READ_SECTORS] + 512);
	CHECK(d1.v[WRITES] > d0.v[WRITES] && d1.v[WRITE_SECTORS] >= d0.v[WRITE_SECTORS] + 128);
	/* The same counters in both places. */
	CHECK(d1.v[READ_SECTORS] >= s1.v[READ_SECTORS] && d1.v[WRITE_SECTORS] >= s1.v[WRITE_SECTORS]);
	CHECK_EQ(d1.v[8], 0UL); /* nothing in flight */
}

static void the_listings(void)
{
	struct stat st;
	CHECK_OK(stat(DEVDIR "/tblk0", &st));
	char buf[8192], want[128];
	CHECK(slurp("/proc/partitions", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "major minor  #blocks  name\n\n", 28));
	snprintf(want, sizeof(want), "\n%4u  %7u %10lu tblk0\n", major(st.st_rdev), minor(st.st_rdev),
		 TBLK0_SECTORS / 2);
	CHECK(strstr(buf, want) != NULL);
	CHECK_EQ(sh("busybox cat /proc/partitions | busybox grep -q ' tblk0$'"), 0);

	CHECK(slurp("/proc/devices", buf, sizeof(buf)) > 0);
	const char *block = strstr(buf, "\nBlock devices:\n");
	CHECK(block != NULL);
	snprintf(want, sizeof(want), "\n%3u tblk\n", major(st.st_rdev));
	CHECK(block && strstr(block, want) != NULL);
	CHECK(block && strstr(block, "\n259 blkext\n") != NULL);
}


/* A partition added to a disk of its own: its attributes under the
 * disk's directory, its lines in both listings, and its counters moving
 * with I/O through its own node. */
static void a_partitions_attributes(void)
{
	char path[128], name[16] = "", dev[64];
	CHECK_OK(tblk_add(CONTROL, "add capacity=8192", name, sizeof(name)));
	if (!name[0])
		return;
	snprintf(dev, sizeof(dev), DEVDIR "/%s", name);
	CHECK(path_appears(dev));
	int fd = open(dev, O_RDONLY);
	CHECK(fd >= 0);
	struct blkpg_partition p = {.start = 2048LL * 512, .length = 4096LL * 512, .pno = 1};
	struct blkpg_ioctl_arg a = {.op = 1, .data = &p}; /* add */
	CHECK_OK(ioctl(fd, BLKPG, &a));
	static const struct {
		const char *file, *want;
	} attrs[] = {
		{"start", "2048\n"},
		{"size", "4096\n"},
		{"partition", "1\n"},
		{"ro", "0\n"},
		{"alignment_offset", "0\n"},
		{"discard_alignment", "0\n"},
		{"inflight", "       0        0\n"},
		{"stat", "       0        0        0        0        0        0        0        0        0        0        0\n"},
	};
	for (unsigned int i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++) {
		snprintf(path, sizeof(path), "/sys/block/%s/%sp1/%s", name, name, attrs[i].file);
		check_file_text(path, attrs[i].want);
	}
	unsigned int maj = 0, min = 0;
	char buf[8192], want[128];
	snprintf(path, sizeof(path), "/sys/block/%s/%sp1/dev", name, name);
	CHECK(slurp(path, buf, sizeof(buf)) > 0 && sscanf(buf, "%u:%u", &maj, &min) == 2);
	CHECK(slurp("/proc/partitions", buf, sizeof(buf)) > 0);
	snprintf(want, sizeof(want), "\n%4u  %7u %10u %sp1\n", maj, min, 2048, name);
	CHECK(strstr(buf, want) != NULL);

	char part[32];
	snprintf(part, sizeof(part), "%sp1", name);
	struct counters c0, c1, w;
	CHECK_OK(diskstats_line(part, &c0));
	CHECK_EQ(c0.v[READS], 0UL);
	snprintf(path, sizeof(path), DEVDIR "/%s", part);
	CHECK(path_appears(path));
	snprintf(buf, sizeof(buf), "busybox dd if=%s of=/dev/null bs=4096 count=16 2>/dev/null", path);
	CHECK_EQ(sh(buf), 0);
	CHECK_OK(diskstats_line(part, &c1));
	CHECK(c1.v[READS] > 0 && c1.v[READ_SECTORS] >= 128);
	snprintf(path, sizeof(path), "/sys/block/%s/%sp1/stat", name, name);
	CHECK_OK(stat_file(path, &w));
	CHECK_EQ(w.v[READ_SECTORS], c1.v[READ_SECTORS]);
	close(fd);
}

/* The index of the removable tblk the control file made, or -1. */
static int find_removable(void)
{
	for (int i = 0; i < 64; i++) {
		char path[64], buf[16];
		snprintf(path, sizeof(path), "/sys/block/tblk%d/removable", i);
		if (slurp(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"))
			return i;
	}
	return -1;
}

/* Waits for the change uevent of the disk that carries `var`. */
static int wait_for_change(int sock, const char *disk, const char *var)
{
	static char msg[8192];
	char head[64];
	snprintf(head, sizeof(head), "change@");
	for (;;) {
		struct pollfd p = {.fd = sock, .events = POLLIN};
		if (poll(&p, 1, 60000) != 1)
			return -1; /* an event that never comes */
		ssize_t n = recv(sock, msg, sizeof(msg) - 1, 0);
		if (n <= 0)
			return -1;
		msg[n] = 0;
		if (strncmp(msg, head, strlen(head)))
			continue;
		int name = 0, found = 0;
		char devname[64];
		snprintf(devname, sizeof(devname), "DEVNAME=%s", disk);
		for (char *v = msg; v < msg + n; v += strlen(v) + 1) {
			if (!strcmp(v, devname))
				name = 1;
			if (!strcmp(v, var))
				found = 1;
		}
		if (name && found)
			return 0;
	}
}

static void a_removable_disk(void)
{
	if (access(BUSYBOX, X_OK) != 0)
		return;
	mkdir(DEBUGDIR, 0755);
	CHECK_OK(mount("debugfs", DEBUGDIR, "debugfs", 0, NULL));
	static const char *const refused[] = {
		"add removable=2",
		"tblk0 media=change", /* a fixed disk */
	};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		errno = 0;
		CHECK(write_text(CONTROL, refused[i]) == -1 && errno == EINVAL);
	}
	a_partitions_attributes();
	CHECK_EQ(find_removable(), -1);
	CHECK_OK(write_text(CONTROL, "add removable=1 capacity=16384"));
	int idx = find_removable();
	CHECK(idx >= 0);
	if (idx < 0) {
		umount(DEBUGDIR);
		return;
	}
	char disk[16], path[128], line[64];
	snprintf(disk, sizeof(disk), "tblk%d", idx);
	snprintf(line, sizeof(line), "%s media=bogus", disk);
	CHECK(write_text(CONTROL, line) == -1 && errno == EINVAL);

	/* What the disk reports, and its poll interval with bad values. */
	snprintf(path, sizeof(path), "/sys/block/%s/events", disk);
	check_file_text(path, "media_change eject_request\n");
	snprintf(path, sizeof(path), "/sys/block/%s/events_async", disk);
	check_file_text(path, "media_change eject_request\n");
	snprintf(path, sizeof(path), "/sys/block/%s/events_poll_msecs", disk);
	check_file_text(path, "-1\n");
	/* Below -1, no number first, a newline alone (a write of no bytes
	 * never reaches the file). */
	static const char *const bad_intervals[] = {"-2", "x10", "\n"};
	for (unsigned int i = 0; i < sizeof(bad_intervals) / sizeof(bad_intervals[0]); i++) {
		errno = 0;
		CHECK(put(path, bad_intervals[i]) == -1 && errno == EINVAL);
		if (errno != EINVAL)
			printf("events_poll_msecs took '%s' (errno %d)\n", bad_intervals[i], errno);
	}
	CHECK_EQ(put(path, " 250\n"), 5);
	check_file_text(path, "250\n");
	CHECK_EQ(put(path, "-1"), 2);
	check_file_text(path, "-1\n");
	check_file_text("/sys/module/block/parameters/events_dfl_poll_msecs", "0\n");

	/* The cache of the medium in, held by an open. */
	char dev[64];
	snprintf(dev, sizeof(dev), DEVDIR "/%s", disk);
	int fd = open(dev, O_RDONLY);
	CHECK(fd >= 0);
	static char chunk[65536];
	long long total = 0;
	ssize_t n;
	while (fd >= 0 && (n = read(fd, chunk, sizeof(chunk))) > 0)
		total += n;
	CHECK_EQ(total, 16384LL * 512);
	unsigned long filled = meminfo_buffers_kb();

	/* A media change: one change uevent naming the disk. */
	int sock = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
	CHECK(sock >= 0);
	struct nl_address addr = {.nl_family = AF_NETLINK, .nl_groups = 1};
	CHECK_OK(bind(sock, (struct sockaddr *)&addr, sizeof(addr)));
	snprintf(line, sizeof(line), "%s media=change", disk);
	CHECK_OK(write_text(CONTROL, line));
	CHECK_EQ(wait_for_change(sock, disk, "DISK_MEDIA_CHANGE=1"), 0);

	/* The next open finds the change and drops the old medium's cache,
	 * though the first open still holds the device. */
	int fd2 = open(dev, O_RDONLY);
	CHECK(fd2 >= 0);
	unsigned long dropped = meminfo_buffers_kb();
	CHECK(dropped + 7 * 1024 <= filled);
	if (dropped + 7 * 1024 > filled)
		printf("Buffers %lu kB with the medium cached, %lu kB after the change\n", filled, dropped);

	/* An eject asks for the medium as well. */
	snprintf(line, sizeof(line), "%s media=eject", disk);
	CHECK_OK(write_text(CONTROL, line));
	CHECK_EQ(wait_for_change(sock, disk, "DISK_EJECT_REQUEST=1"), 0);
	close(sock);
	close(fd2);
	close(fd);
	umount(DEBUGDIR);
}

int main(void)
{
	test_mount_unless("/sys/block", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	test_mount(DEVDIR, 0755, "devtmpfs");
	the_disk_attributes_and_counters();
	the_listings();
	a_removable_disk();
	test_unmount_all();
	return check_result();
}
