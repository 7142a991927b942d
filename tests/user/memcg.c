/*
 * The memory controller as user space drives it: busybox mounts the
 * hierarchy and makes a group, and the group's files read and write as
 * they should (limits with suffixes and -1, the OOM and hierarchy
 * settings, the statistics), with every bad value refused. A program over
 * the group's limit is then killed by the group's own OOM killer, with the
 * report in the log, while this program, outside the group, carries on;
 * the OOM, usage-threshold and pressure eventfds registered through
 * cgroup.event_control fire, and bad registrations are refused. Removing
 * a group hands its charges to its parent, and a task moving into a group
 * with move_charge_at_immigrate takes its charges along. With swap on a
 * tblk disk, a program over its limit is pushed to swap instead and reads
 * its memory back whole.
 *
 * The controller is off unless the boot says "cgroup_enable=memory"; the
 * ordinary test boots then only see the mount refused.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "busybox_run.h"
#include "cgroup_top.h"
#include "kernel_log.h"
#include "tblk_disk.h"

#define MEM TOP "/memory"
#define G MEM "/g"
#define PAGE 4096L
#define ALL_ONES "18446744073709551615\n"
#define DEVDIR "/tmp/memcg-dev"
#define DEBUGDIR "/tmp/memcg-debug"
#define CONTROL DEBUGDIR "/tblk/control"
/* The swap disk: 96 MiB. */
#define DISK_SECTORS (96 * 2048)

/* Waits for an eventfd to count; its count, or 0 after a minute (a bound
 * against hanging, not a pace). */
static uint64_t wait_event(int efd)
{
	struct pollfd p = {.fd = efd, .events = POLLIN};
	if (poll(&p, 1, 60000) != 1)
		return 0;
	uint64_t v = 0;
	if (read(efd, &v, sizeof(v)) != sizeof(v))
		return 0;
	return v;
}

static long long read_ll(const char *path)
{
	char buf[64];
	if (slurp(path, buf, sizeof(buf)) <= 0)
		return -1;
	return strtoll(buf, NULL, 10);
}

/* A statistic of a memory.stat file, or -1. */
static long long stat_of(const char *group, const char *name)
{
	char path[128], buf[4096];
	snprintf(path, sizeof(path), "%s/memory.stat", group);
	if (slurp(path, buf, sizeof(buf)) <= 0)
		return -1;
	size_t len = strlen(name);
	for (char *p = buf; (p = strstr(p, name)); p += len)
		if ((p == buf || p[-1] == '\n') && p[len] == ' ')
			return strtoll(p + len + 1, NULL, 10);
	return -1;
}

static void join(const char *group, pid_t pid)
{
	char path[128], text[32];
	snprintf(path, sizeof(path), "%s/tasks", group);
	snprintf(text, sizeof(text), "%d", pid);
	CHECK_OK(write_text(path, text));
}

/* Registers an eventfd on a control file with an argument; the write's
 * result (errno kept). */
static int register_event(const char *group, int efd, const char *file, const char *args)
{
	char path[128], ctl[128], line[256];
	snprintf(path, sizeof(path), "%s/%s", group, file);
	snprintf(ctl, sizeof(ctl), "%s/cgroup.event_control", group);
	int cfd = open(path, O_RDONLY);
	if (cfd < 0)
		return -1;
	snprintf(line, sizeof(line), "%d %d%s%s", efd, cfd, args ? " " : "", args ? args : "");
	int ret = write_text(ctl, line);
	int saved = errno;
	close(cfd);
	errno = saved;
	return ret;
}

/* Touches bytes of anonymous memory with a pattern, reads it back, and
 * exits 0 when it was intact. */
static void touch_and_check(long bytes)
{
	unsigned char *p = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		_exit(2);
	for (long i = 0; i < bytes; i += PAGE)
		p[i] = (unsigned char)(i / PAGE * 7 + 1);
	for (long i = 0; i < bytes; i += PAGE)
		if (p[i] != (unsigned char)(i / PAGE * 7 + 1))
			_exit(3);
	_exit(0);
}

/* Runs a child in the group that touches bytes; its wait status. */
static int run_in_group(const char *group, long bytes)
{
	int go[2];
	CHECK_OK(pipe(go));
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(go[1]);
		if (read(go[0], &c, 1) != 1)
			_exit(4);
		touch_and_check(bytes);
	}
	close(go[0]);
	join(group, pid);
	CHECK_EQ(write(go[1], "g", 1), 1);
	close(go[1]);
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	return status;
}

/* Adds a tblk disk and names its node in dev; 0 or -1. */
static int add_disk(char *dev, size_t size)
{
	char line[64];
	snprintf(line, sizeof(line), "add capacity=%d", DISK_SECTORS);
	return tblk_add_node(CONTROL, line, DEVDIR, dev, size);
}

static long vmstat(const char *name)
{
	char buf[8192];
	if (slurp("/proc/vmstat", buf, sizeof(buf)) <= 0)
		return -1;
	size_t len = strlen(name);
	for (char *p = buf; (p = strstr(p, name)); p += len)
		if ((p == buf || p[-1] == '\n') && p[len] == ' ')
			return strtol(p + len + 1, NULL, 10);
	return -1;
}

/* With swap, a program three times over its group's limit is pushed to
 * swap and reads its memory back whole; nothing is killed. */
static void pushed_to_swap(void)
{
	mkdir(DEVDIR, 0755);
	CHECK_OK(mount("devtmpfs", DEVDIR, "devtmpfs", 0, NULL));
	mkdir(DEBUGDIR, 0755);
	CHECK_OK(mount("debugfs", DEBUGDIR, "debugfs", 0, NULL));
	char disk[64];
	if (add_disk(disk, sizeof(disk)) == 0) {
		CHECK_EQ(bb("busybox mkswap %s", disk), 0);
		CHECK_EQ(bb("busybox swapon %s", disk), 0);
		const long out_before = vmstat("pswpout");
		int pressure = eventfd(0, 0);
		CHECK_OK(register_event(G, pressure, "memory.pressure_level", "low"));
		CHECK_OK(write_text(G "/memory.limit_in_bytes", "16M"));
		CHECK_EQ(run_in_group(G, 48L << 20), 0);
		CHECK(vmstat("pswpout") > out_before);
		CHECK(wait_event(pressure) >= 1);
		CHECK(read_ll(G "/memory.max_usage_in_bytes") <= 16L << 20);
		close(pressure);
		CHECK_OK(write_text(G "/memory.limit_in_bytes", "-1"));
		CHECK_EQ(bb("busybox swapoff %s", disk), 0);
	} else {
		check_failures++;
		printf("no tblk disk for swap\n");
	}
	umount(DEBUGDIR);
	umount(DEVDIR);
}

static void files_and_bad_values(void)
{
	CHECK(file_is(G "/memory.limit_in_bytes", ALL_ONES));
	CHECK(file_is(G "/memory.usage_in_bytes", "0\n"));
	CHECK(file_is(G "/memory.failcnt", "0\n"));
	CHECK(file_is(G "/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\n"));
	CHECK(file_is(G "/memory.move_charge_at_immigrate", "0\n"));

	static const struct {
		const char *text;
		const char *reads;
	} limits[] = {
		{"4097", "8192\n"},   {"1k", "4096\n"},	  {" 2M\n", "2097152\n"}, {"0x1000", "4096\n"},
		{"-1", ALL_ONES},     {"32M", "33554432\n"},
	};
	for (unsigned i = 0; i < sizeof(limits) / sizeof(limits[0]); i++) {
		CHECK_OK(write_text(G "/memory.limit_in_bytes", limits[i].text));
		CHECK(file_is(G "/memory.limit_in_bytes", limits[i].reads));
	}
	static const struct {
		const char *file;
		const char *text;
		int err;
	} bad[] = {
		{G "/memory.limit_in_bytes", "-2", EINVAL},
		{G "/memory.limit_in_bytes", "12x", EINVAL},
		{G "/memory.limit_in_bytes", "abc", EINVAL},
		{G "/memory.limit_in_bytes", "1M5", EINVAL},
		{G "/memory.soft_limit_in_bytes", "-3", EINVAL},
		{MEM "/memory.limit_in_bytes", "32M", EINVAL},
		{MEM "/memory.force_empty", "0", EINVAL},
		{G "/memory.swappiness", "101", EINVAL},
		{G "/memory.move_charge_at_immigrate", "4", EINVAL},
		{G "/memory.oom_control", "2", EINVAL},
		{MEM "/memory.oom_control", "1", EINVAL},
		{G "/memory.use_hierarchy", "2", EINVAL},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		if (write_text(bad[i].file, bad[i].text) != -1 || errno != bad[i].err) {
			printf("%s <- '%s': errno %d, expected %d\n", bad[i].file, bad[i].text, errno, bad[i].err);
			check_failures++;
		}
	}
	CHECK(file_is(G "/memory.limit_in_bytes", "33554432\n"));

	/* Settings that take. */
	CHECK_OK(write_text(G "/memory.soft_limit_in_bytes", "16M"));
	CHECK(file_is(G "/memory.soft_limit_in_bytes", "16777216\n"));
	CHECK_OK(write_text(G "/memory.swappiness", "30"));
	CHECK(file_is(G "/memory.swappiness", "30\n"));
	char saved[16];
	CHECK(slurp(MEM "/memory.swappiness", saved, sizeof(saved)) > 0);
	CHECK_OK(write_text(MEM "/memory.swappiness", "61"));
	CHECK(file_is("/proc/sys/vm/swappiness", "61\n"));
	CHECK_OK(write_text(MEM "/memory.swappiness", saved));
	CHECK_OK(write_text(G "/memory.move_charge_at_immigrate", "3"));
	CHECK(file_is(G "/memory.move_charge_at_immigrate", "3\n"));
	CHECK_OK(write_text(G "/memory.move_charge_at_immigrate", "0"));
	CHECK_OK(write_text(G "/memory.max_usage_in_bytes", "0"));
	CHECK_OK(write_text(G "/memory.failcnt", "0"));

	/* Hierarchy: not with a child group; the unchanged value always. */
	CHECK_OK(bb("mkdir " G "/child") == 0 ? 0 : -1);
	CHECK_ERR(write_text(G "/memory.use_hierarchy", "1"), EBUSY);
	CHECK_OK(write_text(G "/memory.use_hierarchy", "0"));
	CHECK_OK(bb("rmdir " G "/child") == 0 ? 0 : -1);

	/* The statistics, in their order. */
	const char *stat = read_text(G "/memory.stat");
	CHECK(!strncmp(stat, "cache 0\nrss 0\nrss_huge 0\nmapped_file 0\nwriteback 0\n", 51));
	CHECK(strstr(stat, "\npgpgin ") && strstr(stat, "\ninactive_anon 0\n"));
	CHECK(strstr(stat, "\nhierarchical_memory_limit 33554432\n"));
	CHECK(strstr(stat, "\ntotal_cache 0\n") && strstr(stat, "\ntotal_unevictable 0\n"));
	CHECK(!strncmp(read_text(G "/memory.numa_stat"), "total=0 N0=0\n", 13));

	/* The memory-plus-swap limit, with swap accounting. */
	if (access(G "/memory.memsw.limit_in_bytes", F_OK) == 0) {
		CHECK_ERR(write_text(G "/memory.memsw.limit_in_bytes", "16M"), EINVAL);
		CHECK_OK(write_text(G "/memory.memsw.limit_in_bytes", "64M"));
		CHECK_ERR(write_text(G "/memory.limit_in_bytes", "128M"), EINVAL);
		CHECK_OK(write_text(G "/memory.memsw.limit_in_bytes", "-1"));
	}
}

static void bad_registrations(void)
{
	int efd = eventfd(0, 0);
	CHECK(efd >= 0);
	int plain = open(G "/memory.stat", O_RDONLY);
	CHECK(plain >= 0);
	char line[64];
	static const char *const lines[] = {"abc", "1", "1  2", "x 2 3", "1 2x 3"};
	for (unsigned i = 0; i < sizeof(lines) / sizeof(lines[0]); i++)
		CHECK_ERR(write_text(G "/cgroup.event_control", lines[i]), EINVAL);
	/* Not an open descriptor; not an eventfd. */
	snprintf(line, sizeof(line), "9999 %d", plain);
	CHECK_ERR(write_text(G "/cgroup.event_control", line), EBADF);
	snprintf(line, sizeof(line), "%d 9999", efd);
	CHECK_ERR(write_text(G "/cgroup.event_control", line), EBADF);
	snprintf(line, sizeof(line), "%d %d", plain, plain);
	CHECK_ERR(write_text(G "/cgroup.event_control", line), EINVAL);
	/* A file that takes no events; a file of another group. */
	CHECK_ERR(register_event(G, efd, "memory.stat", NULL), EINVAL);
	int other = open(MEM "/memory.usage_in_bytes", O_RDONLY);
	snprintf(line, sizeof(line), "%d %d 1M", efd, other);
	CHECK_ERR(write_text(G "/cgroup.event_control", line), EINVAL);
	close(other);
	/* Bad arguments. */
	CHECK_ERR(register_event(G, efd, "memory.usage_in_bytes", "-5"), EINVAL);
	CHECK_ERR(register_event(G, efd, "memory.usage_in_bytes", "1Q"), EINVAL);
	CHECK_ERR(register_event(G, efd, "memory.pressure_level", "Low"), EINVAL);
	CHECK_ERR(register_event(G, efd, "memory.pressure_level", NULL), EINVAL);
	close(plain);
	close(efd);
}

/* Over the limit without swap: the group's OOM kills the program, and
 * only it; the OOM, threshold and pressure listeners hear of it. */
static void group_oom(void)
{
	int oom = eventfd(0, 0), thresh = eventfd(0, 0), pressure = eventfd(0, 0);
	CHECK(oom >= 0 && thresh >= 0 && pressure >= 0);
	CHECK_OK(register_event(G, oom, "memory.oom_control", NULL));
	CHECK_OK(register_event(G, thresh, "memory.usage_in_bytes", "4M"));
	CHECK_OK(register_event(G, pressure, "memory.pressure_level", "low"));
	CHECK_OK(write_text(G "/memory.limit_in_bytes", "16M"));

	/* Under the limit: the threshold is crossed going up. */
	CHECK_EQ(run_in_group(G, 8L << 20), 0);
	CHECK(wait_event(thresh) >= 1);

	int klog = kernel_log_open();
	int status = run_in_group(G, 64L << 20);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK(wait_event(oom) >= 1);
	CHECK(wait_event(pressure) >= 1);
	CHECK(read_ll(G "/memory.failcnt") > 0);
	CHECK(read_ll(G "/memory.max_usage_in_bytes") <= 16L << 20);
	/* The report's other lines are printed in pieces; the boot checks
	 * them on the console. */
	CHECK(kernel_log_says(klog, "Memory cgroup out of memory: Kill process"));
	if (klog >= 0)
		close(klog);
	CHECK(file_is(G "/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\n"));
	/* Closing a registered eventfd removes its event. */
	close(oom);
	close(thresh);
	close(pressure);
	CHECK_OK(write_text(G "/memory.limit_in_bytes", "-1"));
}

/* rmdir hands the group's page charges to its parent. */
static void reparent_on_rmdir(void)
{
	CHECK_OK(bb("mkdir " MEM "/p") == 0 ? 0 : -1);
	CHECK_OK(write_text(MEM "/p/memory.use_hierarchy", "1"));
	CHECK_OK(bb("mkdir " MEM "/p/c") == 0 ? 0 : -1);
	CHECK(file_is(MEM "/p/c/memory.use_hierarchy", "1\n"));
	CHECK_ERR(write_text(MEM "/p/c/memory.use_hierarchy", "0"), EINVAL);
	/* Page cache charged to the child: a tmpfs file it writes. */
	pid_t pid = fork();
	if (pid == 0) {
		join(MEM "/p/c", getpid());
		int fd = open("/tmp/memcg-file", O_CREAT | O_TRUNC | O_WRONLY, 0600);
		static char block[65536];
		memset(block, 'm', sizeof(block));
		for (int i = 0; i < 64; i++)
			if (write(fd, block, sizeof(block)) != sizeof(block))
				_exit(1);
		_exit(close(fd) ? 1 : 0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK(stat_of(MEM "/p/c", "cache") >= 4L << 20);
	CHECK(read_ll(MEM "/p/memory.usage_in_bytes") >= 4L << 20);
	CHECK_OK(bb("rmdir " MEM "/p/c") == 0 ? 0 : -1);
	/* The group goes offline after rmdir returns: wait for the pages to
	 * arrive (a minute bounds the wait). */
	for (int i = 0; i < 60000 && stat_of(MEM "/p", "cache") < 4L << 20; i++)
		usleep(1000);
	CHECK(stat_of(MEM "/p", "cache") >= 4L << 20);
	CHECK(read_ll(MEM "/p/memory.usage_in_bytes") >= 4L << 20);
	CHECK_OK(unlink("/tmp/memcg-file"));
	CHECK_OK(bb("rmdir " MEM "/p") == 0 ? 0 : -1);
}

/* A task moving into a group that asks for charges brings its pages'. */
static void move_on_attach(void)
{
	CHECK_OK(bb("mkdir " MEM "/a") == 0 ? 0 : -1);
	CHECK_OK(bb("mkdir " MEM "/b") == 0 ? 0 : -1);
	CHECK_OK(write_text(MEM "/b/memory.move_charge_at_immigrate", "1"));
	int ready[2], go[2];
	CHECK_OK(pipe(ready));
	CHECK_OK(pipe(go));
	pid_t pid = fork();
	if (pid == 0) {
		join(MEM "/a", getpid());
		char *p = mmap(NULL, 4L << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		for (long i = 0; i < 4L << 20; i += PAGE)
			p[i] = 1;
		char c = 'r';
		if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
			_exit(1);
		_exit(0);
	}
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK(read_ll(MEM "/a/memory.usage_in_bytes") >= 4L << 20);
	join(MEM "/b", pid);
	CHECK(read_ll(MEM "/b/memory.usage_in_bytes") >= 4L << 20);
	CHECK(read_ll(MEM "/a/memory.usage_in_bytes") < 4L << 20);
	CHECK(stat_of(MEM "/b", "rss") >= 4L << 20);
	CHECK_EQ(write(go[1], "g", 1), 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_OK(bb("rmdir " MEM "/a") == 0 ? 0 : -1);
	CHECK_OK(bb("rmdir " MEM "/b") == 0 ? 0 : -1);
}

int main(void)
{
	mount_top();
	CHECK_OK(mkdir(MEM, 0755));
	if (bb("mount -t cgroup -o memory none " MEM) != 0) {
		printf("memory controller off: %s", out);
		CHECK_OK(rmdir(MEM));
		unmount_top();
		return check_result();
	}
	CHECK_OK(bb("mkdir " G) == 0 ? 0 : -1);
	files_and_bad_values();
	bad_registrations();
	group_oom();
	pushed_to_swap();
	reparent_on_rmdir();
	move_on_attach();

	CHECK_OK(bb("rmdir " G) == 0 ? 0 : -1);
	CHECK_OK(bb("umount " MEM) == 0 ? 0 : -1);
	CHECK_OK(rmdir(MEM));
	unmount_top();
	return check_result();
}
