/*
 * Performance events bound to a cgroup of the "perf_event" controller: an
 * event on processor 0 counts the page faults of tasks of its cgroup and
 * of cgroups below it while they run there, and nothing of other tasks; a
 * task that moves itself into the cgroup is counted from its move, and
 * goes on being counted through an exec that enables events of its own;
 * bad cgroup descriptors, processors and groups are refused.
 */
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgroup_top.h"
#include "check.h"
#include "perf_attr.h"

#define P TOP "/perf"
#define G P "/watched"
#define SUB G "/below"
#define FLAG_PID_CGROUP 4UL
#define F_DISABLED (1ULL << 0)
#define F_ENABLE_ON_EXEC (1ULL << 12)
#define SELF "/tests/perf_cgroups"
#define R_ENABLED 1
#define R_RUNNING 2
enum { PAGES = 32 };

static struct attr fault_attr(void)
{
	struct attr a = perf_attr_of(1, 2); /* software: page faults */
	a.read_format = R_ENABLED | R_RUNNING;
	return a;
}

static void fault_pages(void)
{
	char *p = mmap(NULL, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		_exit(4);
	for (int i = 0; i < PAGES; i++)
		((volatile char *)p)[i * 4096] = 1;
}

/* Runs on until times() has moved twice. The clock events read is
 * held within a tick of the last one seen, so on a busy host a short run
 * can begin and end at the same reading; two ticks later it has moved. */
static void run_two_ticks(void)
{
	struct tms t;
	const clock_t start = times(&t);
	while (times(&t) - start < 2)
		;
}

/* The new program of the exec case: faults its pages, and its own event,
 * enabled by the exec, must have counted them. */
static int exec_image(int own_fd)
{
	fault_pages();
	uint64_t v[3] = {0, 0, 0};
	if (read(own_fd, v, sizeof(v)) != (ssize_t)sizeof(v))
		return 5;
	return v[0] >= PAGES ? 0 : 6;
}

/* A child on processor 0 that first joins `procs` (when given), then
 * faults in PAGES fresh pages, runs two ticks and exits; with `exec_after_join` it opens
 * a page-fault event of its own that starts at exec and runs this
 * program again to fault the pages there. */
static void run_faulter_exec(const char *procs, int exec_after_join)
{
	pid_t pid = fork();
	if (pid == 0) {
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET(0, &set);
		if (sched_setaffinity(0, sizeof(set), &set))
			_exit(2);
		if (procs) {
			char text[32];
			snprintf(text, sizeof(text), "%d", (int)getpid());
			if (write_text(procs, text))
				_exit(3);
		}
		if (exec_after_join) {
			struct attr a = fault_attr();
			a.flags = F_DISABLED | F_ENABLE_ON_EXEC;
			int own = (int)perf_open(&a, 0, -1, -1, 0);
			if (own < 0)
				_exit(7);
			char text[16];
			snprintf(text, sizeof(text), "%d", own);
			execl(SELF, SELF, "exec", text, (char *)NULL);
			_exit(8);
		}
		fault_pages();
		run_two_ticks();
		_exit(0);
	}
	CHECK(pid > 0);
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void run_faulter(const char *procs)
{
	run_faulter_exec(procs, 0);
}

static uint64_t read_count(int fd, uint64_t *enabled, uint64_t *running)
{
	uint64_t v[3] = {0, 0, 0};
	CHECK(read(fd, v, sizeof(v)) == (ssize_t)sizeof(v));
	*enabled = v[1];
	*running = v[2];
	return v[0];
}

static void test_counts_its_cgroup_only(int g_fd)
{
	struct attr a = fault_attr();
	int fd = (int)perf_open(&a, g_fd, 0, -1, FLAG_PID_CGROUP);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	uint64_t enabled, running;
	/* No task of the cgroup has run yet. */
	CHECK_EQ(read_count(fd, &enabled, &running), 0);

	/* A task that moves itself in is counted from there. */
	run_faulter(G "/cgroup.procs");
	const uint64_t after_member = read_count(fd, &enabled, &running);
	CHECK(after_member >= PAGES);
	CHECK(enabled > 0);
	CHECK(running <= enabled);

	/* A task of another cgroup on the same processor is not. */
	run_faulter(NULL);
	CHECK_EQ(read_count(fd, &enabled, &running), after_member);

	/* One of a cgroup below is. */
	run_faulter(SUB "/cgroup.procs");
	const uint64_t after_below = read_count(fd, &enabled, &running);
	CHECK(after_below >= after_member + PAGES);

	/* A member whose exec enables an event of its own is still counted
	 * by the new program. */
	run_faulter_exec(G "/cgroup.procs", 1);
	CHECK(read_count(fd, &enabled, &running) >= after_below + PAGES);
	close(fd);
}

static void test_bad_cgroup_events(int g_fd, int sub_fd)
{
	struct attr a = fault_attr();
	/* A cgroup event counts on one processor. */
	CHECK_ERR(perf_open(&a, g_fd, -1, -1, FLAG_PID_CGROUP), EINVAL);
	/* The descriptor must be open, and a cgroup directory. */
	CHECK_ERR(perf_open(&a, 999, 0, -1, FLAG_PID_CGROUP), EBADF);
	int root = open("/", O_RDONLY | O_DIRECTORY);
	CHECK(root >= 0);
	CHECK_ERR(perf_open(&a, root, 0, -1, FLAG_PID_CGROUP), EBADF);
	close(root);
	/* A group member names its leader's cgroup. */
	int leader = (int)perf_open(&a, g_fd, 0, -1, FLAG_PID_CGROUP);
	CHECK(leader >= 0);
	CHECK_ERR(perf_open(&a, sub_fd, 0, leader, FLAG_PID_CGROUP), EINVAL);
	int member = (int)perf_open(&a, g_fd, 0, leader, FLAG_PID_CGROUP);
	CHECK(member >= 0);
	close(member);
	close(leader);
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "exec"))
		return exec_image(atoi(argv[2]));
	mount_top();
	CHECK_OK(mkdir(P, 0755));
	CHECK_OK(mount("cgroup", P, "cgroup", 0, "perf_event"));
	CHECK_OK(mkdir(G, 0755));
	CHECK_OK(mkdir(SUB, 0755));
	int g_fd = open(G, O_RDONLY | O_DIRECTORY);
	int sub_fd = open(SUB, O_RDONLY | O_DIRECTORY);
	CHECK(g_fd >= 0 && sub_fd >= 0);
	test_counts_its_cgroup_only(g_fd);
	test_bad_cgroup_events(g_fd, sub_fd);
	close(sub_fd);
	close(g_fd);
	CHECK_OK(rmdir(SUB));
	CHECK_OK(rmdir(G));
	CHECK_OK(umount(P));
	unmount_top();
	return check_result();
}
