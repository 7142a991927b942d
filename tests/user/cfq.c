/*
 * The CFQ I/O scheduler as user space sees it: the "scheduler" attribute
 * lists it and switches to and from it, also while a reader runs; its
 * tunables read and write in milliseconds; and busybox ionice classes
 * order the service of concurrent dd readers on a tblk disk whose
 * requests take a tick each, counted in requests from the disk's command
 * log: an idle-class reader gets the disk only while the best-effort one
 * does not use it, and best-effort level 0 is served more than level 7.
 * With the blkio hierarchy mounted, dd readers in groups of weights 1000
 * and 100 share the disk about ten to one by the groups' own counters,
 * and weights out of range are refused.
 *
 * The shares follow the guest's clock: slices are ticks long and each
 * request takes one. On a loaded host the guest's ticks come late and in
 * bursts, slices end early and the readers take turns about evenly, so
 * the shares are judged only when the boot line says "cfq_shares" (a boot
 * in virtual time, where ticks follow the guest's own instructions);
 * elsewhere they are printed.
 */
#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "boot_line.h"
#include "busybox_sh.h"
#include "check.h"
#include "test_mounts.h"
#include "tblk_disk.h"
#include "file_check.h"
#include "file_text.h"

#define DEVDIR "/tmp/cfq-dev"
#define DEBUGDIR "/tmp/cfq-debug"
#define CONTROL DEBUGDIR "/tblk/control"
#define BUSYBOX "/bin/busybox"
#define CG "/tmp/cfq-blkio"

/* The region each reader of a pair reads: 100 blocks of 4 KiB. */
#define FIRST_SECTOR 2048ULL
#define SECOND_SECTOR 32768ULL
#define BLOCKS 100
#define REGION (BLOCKS * 8ULL)

/* Whether the shares of the disk are judged (see above). */
static int shares_judged;

static void share_check(int held, const char *what)
{
	if (held)
		return;
	printf("%s%s\n", what, shares_judged ? "" : " (not judged: the guest's clock follows the host's)");
	if (shares_judged)
		check_failures++;
}

/* Makes a tblk whose requests take a tick each, one at a time, and that
 * says it rotates (on a non-rotational disk that may queue deeply CFQ
 * never idles); its name in `name`, or 0. */
static int add_timed_disk(char *name, size_t size)
{
	if (tblk_add(CONTROL, "add completion=timer service=1 capacity=65536", name, size))
		return 0;
	char path[128];
	snprintf(path, sizeof(path), "/sys/block/%s/queue/rotational", name);
	if (write_text(path, "1"))
		return 0;
	snprintf(path, sizeof(path), DEVDIR "/%s", name);
	return path_appears(path);
}

static void scheduler_attribute(void)
{
	const char *sched = "/sys/block/tblk0/queue/scheduler";
	check_file_text(sched, "noop deadline [cfq] \n");
	CHECK_OK(write_text(sched, "deadline\n"));
	check_file_text(sched, "noop [deadline] cfq \n");
	CHECK(access("/sys/block/tblk0/queue/iosched/slice_idle", F_OK) != 0);
	CHECK_EQ(sh("echo cfq > /sys/block/tblk0/queue/scheduler"), 0);
	check_file_text(sched, "noop deadline [cfq] \n");
	/* The one in use again: nothing changes. */
	CHECK_OK(write_text(sched, "cfq"));
	errno = 0;
	CHECK(write_text(sched, "anticipatory") == -1 && errno == EINVAL);
	check_file_text(sched, "noop deadline [cfq] \n");
}

static void tunables(void)
{
	static const struct {
		const char *file, *written, *shown;
	} cases[] = {
		{"slice_idle", NULL, "8\n"},
		{"slice_sync", NULL, "100\n"},
		{"slice_async", NULL, "40\n"},
		{"fifo_expire_sync", NULL, "124\n"},
		{"fifo_expire_async", NULL, "248\n"},
		{"target_latency", NULL, "300\n"},
		{"quantum", NULL, "8\n"},
		{"back_seek_max", NULL, "16384\n"},
		{"low_latency", NULL, "1\n"},
		{"slice_idle", "10", "12\n"}, /* rounded up to whole ticks */
		{"slice_idle", "0", "0\n"},
		{"slice_idle", "8", "8\n"},
		{"slice_sync", "0", "4\n"}, /* at least a tick */
		{"slice_sync", "100", "100\n"},
		{"quantum", "none", "1\n"}, /* no number reads as 0, raised to 1 */
		{"quantum", "8", "8\n"},
		{"low_latency", "5", "1\n"},
	};
	char path[128];
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		snprintf(path, sizeof(path), "/sys/block/tblk0/queue/iosched/%s", cases[i].file);
		if (cases[i].written)
			CHECK_OK(write_text(path, cases[i].written));
		check_file_text(path, cases[i].shown);
	}
}

/* Switching to deadline and back while a reader runs: the reader ends
 * well. */
static void switch_under_load(const char *disk)
{
	char cmd[512], sched[128];
	snprintf(sched, sizeof(sched), "/sys/block/%s/queue/scheduler", disk);
	snprintf(cmd, sizeof(cmd),
		 "busybox dd if=" DEVDIR "/%s of=/dev/null bs=4096 count=200 iflag=direct 2>/dev/null & "
		 "for s in deadline noop cfq deadline cfq; do echo $s > %s || exit 1; done; wait $!",
		 disk, sched);
	CHECK_EQ(sh(cmd), 0);
	check_file_text(sched, "noop deadline [cfq] \n");
}

/* Runs two dd readers of 100 blocks at once, the first started first,
 * each after its launcher (ionice and its options); then reads the
 * disk's command log and
 * counts the reads of the second reader's region that reached the disk
 * between the first and the last read of the first reader's. When `mid`
 * is given, its command runs while both readers run. */
static int interleaved(const char *disk, const char *first, const char *second, const char *mid,
		       int *first_reads)
{
	char cmd[2048];
	snprintf(cmd, sizeof(cmd),
		 "%s busybox dd if=" DEVDIR "/%s of=/dev/null bs=4096 skip=%llu count=%d "
		 "iflag=direct 2>/dev/null & a=$!; "
		 "%s busybox dd if=" DEVDIR "/%s of=/dev/null bs=4096 skip=%llu count=%d "
		 "iflag=direct 2>/dev/null & b=$!; %s && wait $a && wait $b",
		 first, disk, FIRST_SECTOR / 8, BLOCKS, second, disk, SECOND_SECTOR / 8, BLOCKS, mid ? mid : "true");
	CHECK_EQ(sh(cmd), 0);

	char path[128];
	snprintf(path, sizeof(path), DEBUGDIR "/tblk/%s", disk);
	char *log = strdup(read_text(path));
	CHECK(log != NULL);
	if (!log)
		return -1;
	/* The position in the log of each read, by region. */
	int n = 0, firsts = 0, first_at = -1, last_at = -1;
	static int second_at[512];
	int seconds = 0;
	for (char *line = strtok(log, "\n"); line; line = strtok(NULL, "\n"), n++) {
		unsigned long long sector;
		if (sscanf(line, "read %llu", &sector) != 1)
			continue;
		if (sector >= FIRST_SECTOR && sector < FIRST_SECTOR + REGION) {
			if (first_at < 0)
				first_at = n;
			last_at = n;
			firsts++;
		} else if (sector >= SECOND_SECTOR && sector < SECOND_SECTOR + REGION && seconds < 512) {
			second_at[seconds++] = n;
		}
	}
	free(log);
	CHECK_EQ(seconds, BLOCKS);
	*first_reads = firsts;
	int between = 0;
	for (int i = 0; i < seconds; i++)
		between += second_at[i] > first_at && second_at[i] < last_at;
	return between;
}

/* An idle-class reader next to a best-effort one gets the disk only when
 * the best-effort reader has nothing queued: a few reads at the ends of
 * its slices, not its share. */
static void idle_class_waits(const char *disk)
{
	int firsts = 0;
	int between = interleaved(disk, "busybox ionice -c 2 -n 4", "busybox ionice -c 3", NULL, &firsts);
	CHECK_EQ(firsts, BLOCKS);
	printf("idle class: %d reads among %d best-effort ones\n", between, firsts);
	char what[128];
	snprintf(what, sizeof(what), "the idle-class reader got %d reads among the %d of the best-effort one", between,
		 firsts);
	share_check(between <= BLOCKS / 5, what);
}

/* Best-effort level 0 gets a longer slice than level 7: while the level-0
 * reader does its 100 reads, the level-7 one does well under as many. */
static void level_zero_beats_seven(const char *disk)
{
	int firsts = 0;
	int between = interleaved(disk, "busybox ionice -c 2 -n 0", "busybox ionice -c 2 -n 7", NULL, &firsts);
	CHECK_EQ(firsts, BLOCKS);
	printf("level 7: %d reads among %d of level 0\n", between, firsts);
	char what[128];
	snprintf(what, sizeof(what), "the level-7 reader got %d reads among the %d of the level-0 one", between, firsts);
	share_check(between <= BLOCKS / 2, what);
}

/* The "Total" of a statistics file of the groups, or -1. */
static long long stat_total(const char *path)
{
	const char *text = read_text(path);
	const char *t = strstr(text, "Total ");
	return t ? strtoll(t + 6, NULL, 10) : -1;
}

/* Two dd readers in groups of weights 1000 and 100: while the heavy one
 * does its reads, the light one is served about a tenth as often, by the
 * groups' own counts and by the disk's log. */
static void groups_by_weight(const char *disk)
{
	mkdir(CG, 0755);
	CHECK_EQ(sh("busybox mount -t cgroup -o blkio none " CG), 0);
	CHECK_OK(mkdir(CG "/heavy", 0755));
	CHECK_OK(mkdir(CG "/light", 0755));
	CHECK_EQ(sh("echo 1000 > " CG "/heavy/blkio.weight && echo 100 > " CG "/light/blkio.weight"), 0);
	check_file_text(CG "/heavy/blkio.weight", "1000\n");
	check_file_text(CG "/light/blkio.weight", "100\n");

	/* Bad weights are refused and change nothing. */
	static const char *const bad[] = {"5", "1001", "0", "many"};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK(write_text(CG "/light/blkio.weight", bad[i]) == -1 && errno == EINVAL);
		errno = 0;
		CHECK(write_text(CG "/light/blkio.leaf_weight", bad[i]) == -1 && errno == EINVAL);
	}
	check_file_text(CG "/light/blkio.weight", "100\n");
	char path[128], text[64];
	struct stat st;
	snprintf(path, sizeof(path), DEVDIR "/%s", disk);
	CHECK_OK(stat(path, &st));
	static const char *const bad_device[] = {"%u:%u 5", "%u:%u 1001", "%u:%u", "%u:%u -1"};
	for (size_t i = 0; i < sizeof(bad_device) / sizeof(bad_device[0]); i++) {
		snprintf(text, sizeof(text), bad_device[i], major(st.st_rdev), minor(st.st_rdev));
		errno = 0;
		CHECK(write_text(CG "/light/blkio.weight_device", text) == -1 && errno == EINVAL);
	}
	check_file_text(CG "/light/blkio.weight_device", "");

	int firsts = 0;
	int between = interleaved(disk, "busybox sh -c 'echo $$ > " CG "/heavy/cgroup.procs && exec \"$@\"' sh",
				  "busybox sh -c 'echo $$ > " CG "/light/cgroup.procs && exec \"$@\"' sh",
				  /* Both groups' counts once the heavy one has served 10
				   * reads (both readers run by then) and again at 60. */
				  "until busybox grep -Eq 'Total ([1-9][0-9]|[0-9]{3,})' " CG "/heavy/blkio.io_serviced; "
				  "do :; done; busybox cat " CG "/heavy/blkio.io_serviced > /tmp/cfq-heavy1; "
				  "busybox cat " CG "/light/blkio.io_serviced > /tmp/cfq-light1; "
				  "until busybox grep -Eq 'Total ([6-9][0-9]|[0-9]{3,})' " CG "/heavy/blkio.io_serviced; "
				  "do :; done; busybox cat " CG "/heavy/blkio.io_serviced > /tmp/cfq-heavy2; "
				  "busybox cat " CG "/light/blkio.io_serviced > /tmp/cfq-light2",
				  &firsts);
	CHECK_EQ(firsts, BLOCKS);
	const long long heavy_mid = stat_total("/tmp/cfq-heavy2") - stat_total("/tmp/cfq-heavy1");
	const long long light_mid = stat_total("/tmp/cfq-light2") - stat_total("/tmp/cfq-light1");
	const long long heavy = stat_total(CG "/heavy/blkio.io_serviced");
	const long long light = stat_total(CG "/light/blkio.io_serviced");
	printf("weights 1000 and 100: %lld and %lld reads (log: %d among %d)\n", heavy_mid, light_mid, between,
	       firsts);
	CHECK(heavy >= BLOCKS);
	CHECK(light >= BLOCKS);
	CHECK(heavy_mid >= 0 && light_mid >= 0);
	/* About ten to one: the bound is loose for the rounds cut off. */
	char what[160];
	snprintf(what, sizeof(what), "the light group got %lld reads (%d in the log) beside the heavy group's %lld",
		 light_mid, between, heavy_mid);
	share_check(heavy_mid >= 20 && light_mid * 3 <= heavy_mid && between <= BLOCKS / 3, what);
	CHECK(stat_total(CG "/heavy/blkio.io_service_bytes") >= BLOCKS * 4096LL);
	CHECK(stat_total(CG "/blkio.io_serviced_recursive") >= heavy + light);
	/* reset_stats clears what was served. */
	CHECK_EQ(sh("echo 1 > " CG "/heavy/blkio.reset_stats"), 0);
	CHECK_EQ(stat_total(CG "/heavy/blkio.io_serviced"), 0);
	CHECK_OK(rmdir(CG "/heavy"));
	CHECK_OK(rmdir(CG "/light"));
	CHECK_OK(umount(CG));
	rmdir(CG);
}

int main(void)
{
	if (access(BUSYBOX, X_OK) != 0) {
		printf("SKIP: no busybox\n");
		return 0;
	}
	test_mount_unless("/sys/block", "/sys", 0755, "sysfs");
	test_mount(DEVDIR, 0755, "devtmpfs");
	test_mount(DEBUGDIR, 0755, "debugfs");

	shares_judged = booted_with("cfq_shares");
	scheduler_attribute();
	tunables();

	/* A service time only on a disk completing from its timer. */
	errno = 0;
	CHECK(write_text(CONTROL, "add completion=softirq service=1") == -1 && errno == EINVAL);
	errno = 0;
	CHECK(write_text(CONTROL, "add completion=timer service=100000") == -1 && errno == EINVAL);

	char disk[16] = "";
	CHECK(add_timed_disk(disk, sizeof(disk)));
	if (disk[0]) {
		switch_under_load(disk);
		idle_class_waits(disk);
	}
	char other[16] = "";
	CHECK(add_timed_disk(other, sizeof(other)));
	if (other[0])
		level_zero_beats_seven(other);
	char third[16] = "";
	CHECK(add_timed_disk(third, sizeof(third)));
	if (third[0])
		groups_by_weight(third);

	test_unmount_all();
	return check_result();
}
