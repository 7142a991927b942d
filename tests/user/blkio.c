/*
 * The blkio controller as busybox drives it: the hierarchy mounted with
 * `mount -t cgroup -o blkio`, a group made with mkdir, a read limit of
 * 1 MiB/s on tblk0 written with echo and read back with cat. A dd of
 * 1 MiB from tblk0 in the group is then held to the limit: the group's
 * own counters show every byte dispatched, and the run cannot have been
 * quicker than the limit allows (a lower bound only: a loaded machine is
 * only ever slower). Bad settings are refused with EINVAL, 0 removes a
 * limit, and reset_stats clears the counters. A task sharing its I/O
 * context with another cannot move alone.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "busybox_sh.h"
#include "cgroup_top.h"

#define BLKIO TOP "/blkio"
#define G BLKIO "/g"
#define DEVDIR "/tmp/blkio-dev"
#define DISK DEVDIR "/tblk0"
#define LIMIT 1048576L
#define READ_BYTES (1024L * 1024)

static unsigned int disk_major, disk_minor;

/* The count of a line "MAJ:MIN WORD N" of a statistics file, or -1. */
static long long stat_line(const char *path, const char *word)
{
	char buf[4096], key[64];
	if (slurp(path, buf, sizeof(buf)) < 0)
		return -1;
	snprintf(key, sizeof(key), "%u:%u %s ", disk_major, disk_minor, word);
	const char *p = strstr(buf, key);
	return p ? strtoll(p + strlen(key), NULL, 10) : -1;
}

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void files_and_bad_settings(void)
{
	static const char *const files[] = {"blkio.reset_stats", "blkio.throttle.read_bps_device",
					    "blkio.throttle.write_bps_device", "blkio.throttle.read_iops_device",
					    "blkio.throttle.write_iops_device", "blkio.throttle.io_service_bytes",
					    "blkio.throttle.io_serviced"};
	char path[128], text[64];
	struct stat st;
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		snprintf(path, sizeof(path), G "/%s", files[i]);
		CHECK_OK(stat(path, &st));
	}
	/* A group that never did I/O on any disk prints only the total. */
	CHECK(file_is(G "/blkio.throttle.io_serviced", "Total 0\n"));
	CHECK(file_is(G "/blkio.throttle.read_bps_device", ""));

	snprintf(text, sizeof(text), "%u:%u", disk_major, disk_minor);
	CHECK_ERR(put(G "/blkio.throttle.read_bps_device", text), EINVAL); /* no value */
	CHECK_ERR(put(G "/blkio.throttle.read_bps_device", "eight:zero 100"), EINVAL);
	CHECK_ERR(put(G "/blkio.throttle.read_bps_device", "4000:7 100"), EINVAL); /* no such disk */
	snprintf(text, sizeof(text), "%u:%u 100", disk_major, disk_minor + 1);
	CHECK_ERR(put(G "/blkio.throttle.read_bps_device", text), EINVAL); /* a partition or nothing */
	snprintf(text, sizeof(text), "%u:%u lots", disk_major, disk_minor);
	CHECK_ERR(put(G "/blkio.throttle.write_iops_device", text), EINVAL);
	CHECK(file_is(G "/blkio.throttle.read_bps_device", ""));
	CHECK(file_is(G "/blkio.throttle.write_iops_device", ""));
}

static void a_reader_held_to_its_limit(void)
{
	char cmd[256], want[64];
	snprintf(cmd, sizeof(cmd), "echo \"%u:%u %ld\" > " G "/blkio.throttle.read_bps_device", disk_major,
		 disk_minor, LIMIT);
	CHECK_EQ(sh(cmd), 0);
	snprintf(want, sizeof(want), "%u:%u %ld\n", disk_major, disk_minor, LIMIT);
	CHECK(file_is(G "/blkio.throttle.read_bps_device", want));
	snprintf(cmd, sizeof(cmd), "busybox cat " G "/blkio.throttle.read_bps_device | busybox grep -qx '%u:%u %ld'",
		 disk_major, disk_minor, LIMIT);
	CHECK_EQ(sh(cmd), 0);

	/* The disk's cached pages would be served without I/O. */
	CHECK_EQ(sh("busybox blockdev --flushbufs " DISK), 0);
	const double start = now();
	snprintf(cmd, sizeof(cmd),
		 "echo $$ > " G "/tasks && exec busybox dd if=" DISK " of=/dev/null bs=4096 count=%ld 2>/dev/null",
		 READ_BYTES / 4096);
	CHECK_EQ(sh(cmd), 0);
	const double took = now() - start;

	/* Every byte read went through the group's throttle. */
	const long long bytes = stat_line(G "/blkio.throttle.io_service_bytes", "Read");
	const long long bios = stat_line(G "/blkio.throttle.io_serviced", "Read");
	CHECK(bytes >= READ_BYTES);
	CHECK(bios > 0);
	CHECK_EQ(stat_line(G "/blkio.throttle.io_service_bytes", "Write"), 0);
	CHECK_EQ(stat_line(G "/blkio.throttle.io_serviced", "Total"), bios);
	/* At 1 MiB/s the first tenth of a second's allowance goes at once and
	 * the rest at the limit; allowances count in whole slices (0.1 s). */
	const double soonest = (double)(bytes - LIMIT / 10) / (double)LIMIT - 0.1;
	if (took < soonest)
		printf("%lld bytes read in %.3f s, sooner than %.3f s\n", bytes, took, soonest);
	CHECK(took >= soonest);

	/* reset_stats clears the counters. */
	CHECK_EQ(sh("echo 1 > " G "/blkio.reset_stats"), 0);
	CHECK_EQ(stat_line(G "/blkio.throttle.io_serviced", "Read"), 0);
	CHECK_EQ(stat_line(G "/blkio.throttle.io_service_bytes", "Total"), 0);

	/* 0 removes the limit: the file shows no line for the disk. */
	snprintf(cmd, sizeof(cmd), "echo \"%u:%u 0\" > " G "/blkio.throttle.read_bps_device", disk_major, disk_minor);
	CHECK_EQ(sh(cmd), 0);
	CHECK(file_is(G "/blkio.throttle.read_bps_device", ""));
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", getpid());
	CHECK_OK(write_text(BLKIO "/tasks", pid));
}

/* A task whose I/O context another task shares cannot move alone. */
static void a_shared_io_context_cannot_move(void)
{
	/* The context exists once an I/O priority is set: best effort, 4. */
	CHECK_OK(syscall(SYS_ioprio_set, 1, 0, (2 << 13) | 4));
	pid_t child = (pid_t)syscall(SYS_clone, CLONE_IO | SIGCHLD, NULL, NULL, NULL, NULL);
	if (child == 0) {
		pause();
		_exit(0);
	}
	CHECK(child > 0);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", child);
	CHECK_ERR(put(G "/tasks", pid), EINVAL);
	kill(child, SIGKILL);
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	/* Alone again, the same move is allowed. */
	snprintf(pid, sizeof(pid), "%d", getpid());
	CHECK_OK(write_text(G "/tasks", pid));
	CHECK_OK(write_text(BLKIO "/tasks", pid));
}

int main(void)
{
	mount_top();
	mkdir(DEVDIR, 0755);
	CHECK_OK(mount("devtmpfs", DEVDIR, "devtmpfs", 0, NULL));
	struct stat st;
	CHECK_OK(stat(DISK, &st));
	disk_major = major(st.st_rdev);
	disk_minor = minor(st.st_rdev);
	CHECK_OK(mkdir(BLKIO, 0755));
	CHECK_EQ(sh("busybox mount -t cgroup -o blkio none " BLKIO), 0);
	CHECK_OK(mkdir(G, 0755));

	files_and_bad_settings();
	a_reader_held_to_its_limit();
	a_shared_io_context_cannot_move();

	CHECK_OK(rmdir(G));
	CHECK_OK(umount(BLKIO));
	umount(DEVDIR);
	unmount_top();
	return check_result();
}
