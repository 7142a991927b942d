/* Trace instances under /sys/kernel/debug/tracing/instances: each made
 * directory is an instance with its own buffers, files and events; an
 * instance with an open file cannot be removed. Snapshots of the top level
 * and of an instance: `echo 1 > snapshot` freezes the buffer. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "busybox_sh.h"
#include "check.h"
#include "trace_files.h"
#include "test_mounts.h"

#define I T "instances/inst_test_a/"


static int contains(const char *path, const char *text)
{
	static char buf[1 << 20];
	CHECK(read_file(path, buf, sizeof(buf)) >= 0);
	return strstr(buf, text) != NULL;
}

static void life_cycle(void)
{
	struct stat st;
	CHECK(stat(T "instances", &st) == 0 && S_ISDIR(st.st_mode));
	CHECK_EQ(mkdir(I, 0755), 0);
	CHECK(mkdir(I, 0755) == -1 && errno == EEXIST);

	static const char *const files[] = {
		"available_tracers", "current_tracer", "tracing_cpumask", "trace_options", "trace",
		"trace_pipe", "buffer_size_kb", "buffer_total_size_kb", "free_buffer", "trace_marker",
		"trace_clock", "tracing_on", "tracing_max_latency", "per_cpu/cpu0/trace",
		"per_cpu/cpu0/trace_pipe_raw", "per_cpu/cpu0/stats", "events/enable",
		"events/sched/sched_switch/enable", "set_event",
	};
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[256];
		snprintf(path, sizeof(path), I "%s", files[i]);
		if (stat(path, &st))
			printf("missing %s\n", path);
		CHECK(stat(path, &st) == 0);
	}
	/* The top level's own files stay there. */
	CHECK(stat(I "README", &st) == -1 && errno == ENOENT);
	CHECK(stat(I "instances", &st) == -1 && errno == ENOENT);

	/* Separate buffers: each marker shows in its own instance only. */
	CHECK_EQ(write_file(I "trace_marker", "inst-marker-in-a"), 0);
	CHECK_EQ(write_file(T "trace_marker", "inst-marker-in-top"), 0);
	CHECK(contains(I "trace", "inst-marker-in-a"));
	CHECK(!contains(I "trace", "inst-marker-in-top"));
	CHECK(contains(T "trace", "inst-marker-in-top"));
	CHECK(!contains(T "trace", "inst-marker-in-a"));
	char buf[256];
	CHECK(read_file(I "current_tracer", buf, sizeof(buf)) > 0 && !strcmp(buf, "nop\n"));
	CHECK_EQ(write_file(I "buffer_size_kb", "64"), 0);
	CHECK(read_file(I "buffer_size_kb", buf, sizeof(buf)) > 0 && !strncmp(buf, "64", 2));

	/* Separate events: the instance's switch event leaves the top level's off. */
	int fd = open(I "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write_file(I "events/sched/sched_switch/enable", "1"), 0);
	CHECK(read_file(T "events/sched/sched_switch/enable", buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"));
	CHECK(pipe_until_both(fd, "sched_switch: prev_comm=trace_instances ", " ==> next_comm="));

	/* An open file keeps the instance, even with its events on. */
	CHECK(rmdir(I) == -1 && errno == EBUSY);
	close(fd);
	fd = open(I "trace_marker", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(rmdir(I) == -1 && errno == EBUSY);
	CHECK(stat(I "trace", &st) == 0);
	close(fd);
	CHECK_EQ(rmdir(I), 0);
	CHECK(stat(I, &st) == -1 && errno == ENOENT);
	CHECK(rmdir(I) == -1 && errno == ENOENT);
	/* The name can be used again. */
	CHECK_EQ(mkdir(I, 0755), 0);
	CHECK(read_file(I "trace", buf, sizeof(buf)) > 0 && !strstr(buf, "inst-marker-in-a"));
	CHECK_EQ(rmdir(I), 0);
	/* Only directories are made there. */
	CHECK(open(T "instances/inst_test_file", O_WRONLY | O_CREAT, 0644) == -1);
}

/* The snapshot files of the instance whose directory is dir. */
static void snapshots(const char *dir)
{
	char snap[256], trace[256], marker[256], cpu_snap[256], raw[256];
	snprintf(snap, sizeof(snap), "%ssnapshot", dir);
	snprintf(trace, sizeof(trace), "%strace", dir);
	snprintf(marker, sizeof(marker), "%strace_marker", dir);
	snprintf(cpu_snap, sizeof(cpu_snap), "%sper_cpu/cpu0/snapshot", dir);
	snprintf(raw, sizeof(raw), "%sper_cpu/cpu0/snapshot_raw", dir);

	CHECK(contains(snap, "# * Snapshot is freed *"));
	CHECK(contains(snap, "# echo 0 > snapshot : Clears and frees snapshot buffer\n"));
	CHECK(contains(cpu_snap, "# echo 0 > snapshot : Invalid for per_cpu snapshot file.\n"));
	/* Clearing what is not there does nothing. */
	CHECK_EQ(write_file(snap, "2"), 0);

	CHECK_EQ(write_file(marker, "snapshot-one"), 0);
	CHECK_EQ(write_file(snap, "1"), 0);
	CHECK_EQ(write_file(marker, "snapshot-two"), 0);
	CHECK(contains(snap, "snapshot-one"));
	CHECK(!contains(snap, "snapshot-two"));
	CHECK(contains(trace, "snapshot-two"));
	CHECK(!contains(trace, "snapshot-one"));
	/* Again: the snapshot holds what came since the last one. */
	CHECK_EQ(write_file(snap, "1"), 0);
	CHECK(contains(snap, "snapshot-two"));
	CHECK(!contains(snap, "snapshot-one"));

	/* Refusals. */
	CHECK_EQ(write_file(cpu_snap, "0"), EINVAL);
	CHECK_EQ(write_file(snap, "one"), EINVAL);
	int fd = open(raw, O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	char page[4096];
	CHECK(read(fd, page, sizeof(page)) >= 0 || errno == EAGAIN);
	close(fd);

	/* 2 empties it and keeps it; 0 frees it. */
	CHECK_EQ(write_file(snap, "2"), 0);
	CHECK(!contains(snap, "snapshot-two"));
	CHECK(contains(snap, "# * Snapshot is allocated *"));
	CHECK_EQ(write_file(snap, "0"), 0);
	CHECK(contains(snap, "# * Snapshot is freed *"));
	CHECK_EQ(write_flags(trace, "", O_TRUNC), 0);
}

static void instance_snapshots(void)
{
	CHECK_EQ(mkdir(I, 0755), 0);
	snapshots(I);
	/* An open snapshot holds the instance too. */
	int fd = open(I "snapshot", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(rmdir(I) == -1 && errno == EBUSY);
	close(fd);
	CHECK_EQ(rmdir(I), 0);
}

static void through_busybox(void)
{
	CHECK_EQ(sh("cd " T "instances && mkdir inst_test_b && "
		    "echo hello-from-b > inst_test_b/trace_marker && "
		    "grep -q hello-from-b inst_test_b/trace && "
		    "! grep -q hello-from-b ../trace && "
		    "cat inst_test_b/available_tracers | grep -q nop && "
		    "rmdir inst_test_b && ! test -e inst_test_b"),
		 0);
}

int main(void)
{
	mount_tracing();
	life_cycle();
	snapshots(T);
	instance_snapshots();
	through_busybox();
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
