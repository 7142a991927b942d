/*
 * Dirty limits from user space: the vm dirty files refuse values out of
 * range (and leave the value as it was), a ratio and its byte form exclude
 * each other, and `dd if=/dev/zero of=DISK bs=1M` onto a slow tblk disk
 * (a few 32 KiB requests at a time, ended by a timer tick) is paused at the
 * dirty limit: Dirty in /proc/meminfo stays bounded near the set point
 * while dd writes many times the limit. The disk is request-based with
 * room for 4 requests of 32 KiB, each ended a tick after it started.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "busybox_run.h"
#include "check.h"
#include "test_mounts.h"
#include "tblk_disk.h"
#include "file_text.h"
#include "trace_files.h"

#define VM "/proc/sys/vm/"
#define DEVDIR "/tmp/dirty-dev"
#define DEBUGDIR "/tmp/dirty-debug"
#define CONTROL DEBUGDIR "/tblk/control"
/* The disk: 32 MiB (its pages are RAM: room for it on a 128 MiB machine), written at most 4 x 32 KiB per timer tick. */
#define DISK_SECTORS 65536
#define DD_MIB 24
#define LIMIT_KB 4096
#define BACKGROUND_KB 2048
#define BLKDISCARD 0x1277

static long vm_value(const char *name)
{
	char path[128];
	snprintf(path, sizeof(path), VM "%s", name);
	return read_number(path);
}

static int set_vm(const char *name, const char *value)
{
	char path[128];
	snprintf(path, sizeof(path), VM "%s", name);
	return write_text(path, value);
}

/* Out of range, negative, not a number: -EINVAL, the value unchanged. */
static void bad_values(void)
{
	static const struct {
		const char *file, *text;
	} bad[] = {
		{"dirty_ratio", "101"},
		{"dirty_ratio", "-1"},
		{"dirty_background_ratio", "1000"},
		{"dirty_background_ratio", "ten"},
		{"dirty_bytes", "8191"},
		{"dirty_bytes", "-8192"},
		{"dirty_background_bytes", "0"},
		{"dirty_expire_centisecs", "-1"},
		{"dirty_writeback_centisecs", "x"},
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		long before = vm_value(bad[i].file);
		char path[128];
		snprintf(path, sizeof(path), VM "%s", bad[i].file);
		errno = 0;
		int ret = write_text(path, bad[i].text);
		if (ret != -1 || errno != EINVAL) {
			printf("%s <- \"%s\": %d errno %d, expected EINVAL\n", bad[i].file, bad[i].text, ret, errno);
			check_failures++;
		}
		CHECK_EQ(vm_value(bad[i].file), before);
	}
}

/* A successful write of one form clears the other; writing the hard
 * limit's ratio unchanged keeps its byte form. */
static void exclusive_forms(void)
{
	CHECK_OK(set_vm("dirty_bytes", "8192"));
	CHECK_EQ(vm_value("dirty_ratio"), 0);
	CHECK_EQ(vm_value("dirty_bytes"), 8192);
	CHECK_OK(set_vm("dirty_ratio", "0"));
	CHECK_EQ(vm_value("dirty_bytes"), 8192);
	CHECK_OK(set_vm("dirty_ratio", "20"));
	CHECK_EQ(vm_value("dirty_bytes"), 0);
	CHECK_OK(set_vm("dirty_background_bytes", "1048576"));
	CHECK_EQ(vm_value("dirty_background_ratio"), 0);
	CHECK_OK(set_vm("dirty_background_ratio", "10"));
	CHECK_EQ(vm_value("dirty_background_bytes"), 0);
	CHECK_OK(set_vm("dirty_expire_centisecs", "0"));
	CHECK_EQ(vm_value("dirty_expire_centisecs"), 0);
	CHECK_OK(set_vm("dirty_expire_centisecs", "3000"));
	CHECK_OK(set_vm("dirty_writeback_centisecs", "500"));
	CHECK_EQ(vm_value("dirty_writeback_centisecs"), 500);
}

/* Adds the slow disk and names its node in dev; 0 or -1. Its requests end
 * one at a time, a tick each (32 KiB a tick): however fast or slow the
 * machine runs the writer, the disk takes its pages more slowly, so the
 * writer always reaches the throttled region. */
static int add_slow_disk(char *dev, size_t size)
{
	char line[160];
	snprintf(line, sizeof(line),
		 "add personality=rq completion=timer service=1 max_hw_sectors=64 capacity=%d max_discard_sectors=%d "
		 "discard_zeroes=1",
		 DISK_SECTORS, DISK_SECTORS);
	if (tblk_add_node(CONTROL, line, DEVDIR, dev, size))
		return -1;
	char path[128];
	snprintf(path, sizeof(path), "/sys/block/%s/queue/nr_requests", strrchr(dev, '/') + 1);
	return write_text(path, "4");
}

/* Marks in seen[] each of the n texts that stands anywhere in the trace,
 * which may be larger than any buffer here: it is read in pieces that
 * overlap by the longest text. The number of texts still unseen. */
static unsigned int scan_trace(char want[][96], int *seen, unsigned int n)
{
	static char buf[65536 + 96];
	int fd = open(T "trace", O_RDONLY);
	CHECK(fd >= 0);
	size_t kept = 0;
	ssize_t got;
	while (fd >= 0 && (got = read(fd, buf + kept, sizeof(buf) - 1 - kept)) > 0) {
		const size_t len = kept + (size_t)got;
		buf[len] = '\0';
		for (unsigned int i = 0; i < n; i++)
			if (!seen[i] && strstr(buf, want[i]))
				seen[i] = 1;
		kept = len < 95 ? len : 95;
		memmove(buf, buf + len - kept, kept);
	}
	if (fd >= 0)
		close(fd);
	unsigned int missing = 0;
	for (unsigned int i = 0; i < n; i++)
		missing += !seen[i];
	return missing;
}

/* dd onto the slow disk with a hard limit of LIMIT_KB: Dirty is sampled
 * until dd ends. Unthrottled, dd would leave most of its 24 MiB dirty. */
static void throttled_dd(const char *dev)
{
	char value[32];
	snprintf(value, sizeof(value), "%d", LIMIT_KB * 1024);
	CHECK_OK(set_vm("dirty_bytes", value));
	snprintf(value, sizeof(value), "%d", BACKGROUND_KB * 1024);
	CHECK_OK(set_vm("dirty_background_bytes", value));

	/* The writeback events of the run, read back from the buffer after it:
	 * the ones a throttled writer and its flusher give every pass. */
	static const char *const events[] = {"balance_dirty_pages", "global_dirty_state", "bdi_dirty_ratelimit",
					     "writeback_start", "writeback_written", "writeback_single_inode"};
	const unsigned int nr_events = sizeof(events) / sizeof(events[0]);
	char path[128];
	for (unsigned int i = 0; i < nr_events; i++) {
		snprintf(path, sizeof(path), T "events/writeback/%s/enable", events[i]);
		CHECK_EQ(write_file(path, "1"), 0);
	}

	char of[96], count[32];
	snprintf(of, sizeof(of), "of=%s", dev);
	snprintf(count, sizeof(count), "count=%d", DD_MIB);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0) {
			dup2(null, 1);
			dup2(null, 2);
		}
		execl("/bin/busybox", "dd", "if=/dev/zero", of, "bs=1M", count, (char *)NULL);
		_exit(127);
	}
	CHECK(pid > 0);
	long most = 0, samples = 0, above_background = 0;
	int status = 0;
	for (;;) {
		pid_t done = waitpid(pid, &status, WNOHANG);
		long dirty = file_field("/proc/meminfo", "Dirty");
		if (dirty > most)
			most = dirty;
		if (dirty > BACKGROUND_KB)
			above_background++;
		samples++;
		if (done == pid)
			break;
		usleep(2000);
	}
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	printf("dirty_throttle: %ld samples, Dirty at most %ld kB (limit %d kB), %ld above the background line\n",
	       samples, most, LIMIT_KB, above_background);
	/* Bounded by the limit, with room for the pages a writer dirties
	 * between two checks. */
	CHECK(most <= LIMIT_KB + LIMIT_KB / 2);
	/* The writer did reach the throttled region between the background
	 * line and the limit. */
	CHECK(above_background > 0);

	/* A pass the workqueue's rescuer makes for the flusher, when no worker
	 * could be had in time, writes inodes without the start and written
	 * events; a queued work item never runs there. A dirty page and a sync
	 * queue one, and the trace is read until it shows every event. The
	 * device stays open meanwhile: its last close writes its pages itself,
	 * and a pass that then finds the disk clean leaves the sync nothing to
	 * queue. Each round of reads that still misses an event dirties the
	 * page and syncs again, for a busy machine whose rescuer took the
	 * flusher's passes until then. */
	int dirty = open(dev, O_WRONLY);
	CHECK(dirty >= 0);
	static const char page[4096];
	/* A disk's backing device is named by its device number. */
	struct stat st;
	CHECK_OK(stat(dev, &st));
	char name[32];
	snprintf(name, sizeof(name), "%u:%u", major(st.st_rdev), minor(st.st_rdev));
	char want[sizeof(events) / sizeof(events[0])][96];
	for (unsigned int i = 0; i < nr_events; i++) {
		if (strcmp(events[i], "global_dirty_state") == 0)
			snprintf(want[i], sizeof(want[i]), "%s: dirty=", events[i]);
		else
			snprintf(want[i], sizeof(want[i]), "%s: bdi %s", events[i], name);
	}
	int seen[sizeof(events) / sizeof(events[0])] = {0};
	unsigned int missing = nr_events;
	for (int tries = 0; tries < 3000 && missing; tries++) {
		if (tries % 100 == 0) {
			CHECK_EQ(pwrite(dirty, page, sizeof(page), 0), (ssize_t)sizeof(page));
			sync();
		} else {
			usleep(10000);
		}
		missing = scan_trace(want, seen, nr_events);
	}
	close(dirty);
	CHECK_EQ(write_file(T "events/writeback/enable", "0"), 0);
	for (unsigned int i = 0; i < nr_events; i++) {
		CHECK(seen[i]);
		if (!seen[i])
			printf("dirty_throttle: no \"%s\" in the trace\n", want[i]);
	}
	CHECK_EQ(write_file(T "trace", ""), 0);

	CHECK_OK(set_vm("dirty_ratio", "20"));
	CHECK_OK(set_vm("dirty_background_ratio", "10"));
	/* What dd wrote reaches the disk. */
	int fd = open(dev, O_RDWR);
	CHECK(fd >= 0);
	if (fd >= 0) {
		CHECK_OK(fsync(fd));
		/* The disk's RAM back for the programs after this one: the
		 * device cannot be removed, but discarded sectors hold no
		 * pages. */
		unsigned long long range[2] = {0, (unsigned long long)DISK_SECTORS * 512};
		CHECK_OK(ioctl(fd, BLKDISCARD, range));
		close(fd);
	}
}

int main(void)
{
	test_mount_unless("/sys/block", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	test_mount(DEVDIR, 0755, "devtmpfs");
	test_mount(DEBUGDIR, 0755, "debugfs");
	test_mount_unless("/sys/kernel/debug/tracing", "/sys/kernel/debug", 0755, "debugfs");

	bad_values();
	exclusive_forms();
	char dev[64];
	CHECK_OK(add_slow_disk(dev, sizeof(dev)));
	if (!check_failures)
		throttled_dd(dev);

	test_unmount_all();
	return check_result();
}
