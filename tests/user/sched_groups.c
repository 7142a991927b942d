/*
 * Group scheduling as user space drives it: the cpu and cpuacct controllers
 * mounted together, cpu.shares bounds and errors, a real-time task refused
 * by a CPU group, two busy processes in groups of shares 1024 and 2048
 * splitting one processor about 1:2, cpuacct.usage, the autogroup of a new
 * session in /proc/PID/autogroup and its nice value, and the scheduler
 * sysctls for round-robin slices and autogroups.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "file_text.h"
#include "sched_deadline.h"
#include "test_mounts.h"

#define CG "/sched_groups_cg"
#define AUTOGROUP_ENABLED "/proc/sys/kernel/sched_autogroup_enabled"
#define RR_TIMESLICE "/proc/sys/kernel/sched_rr_timeslice_ms"


static long long get_number(const char *path)
{
	char buf[64];
	if (slurp(path, buf, sizeof(buf)) <= 0)
		return -1;
	return atoll(buf);
}

static void put_pid(const char *path, pid_t pid)
{
	char text[16];
	snprintf(text, sizeof(text), "%d", pid);
	CHECK(put(path, text) > 0);
}

static void shares_files(void)
{
	CHECK_EQ(get_number(CG "/cpu.shares"), 1024);
	/* The root group's weight is fixed. */
	CHECK_ERR(put(CG "/cpu.shares", "2048"), EINVAL);
	CHECK_OK(mkdir(CG "/a", 0755));
	static const struct {
		const char *value;
		int err;
		long long stored;
	} cases[] = {
		{"1", 0, 2}, /* below the minimum: clamped */
		{"0", 0, 2},
		{"300000", 0, 262144}, /* above the maximum: clamped */
		{"262144", 0, 262144}, /* unchanged */
		{"abc", EINVAL, 262144},
		{"12x", EINVAL, 262144},
		{"-5", EINVAL, 262144},
		{"", EINVAL, 262144},
		{"1024", 0, 1024},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		int r = put(CG "/a/cpu.shares", cases[i].value);
		long long stored = get_number(CG "/a/cpu.shares");
		if ((cases[i].err ? (r != -1 || errno != cases[i].err) : r < 0) || stored != cases[i].stored) {
			printf("cpu.shares '%s' gave %d errno %d, reads %lld, expected errno %d and %lld\n",
			       cases[i].value, r, errno, stored, cases[i].err, cases[i].stored);
			check_failures++;
		}
	}
	CHECK_ERR(put(CG "/a/cpuacct.usage", "5"), EINVAL);
	CHECK(put(CG "/a/cpuacct.usage", "0") > 0);
	CHECK_OK(rmdir(CG "/a"));
}

/* musl's wrapper refuses without asking the kernel. */
static int set_policy(pid_t pid, int policy, int priority)
{
	struct sched_param param = {.sched_priority = priority};
	return (int)syscall(SYS_sched_setscheduler, pid, policy, &param);
}

/* Real-time tasks cannot change CPU group; a fair one can. */
static void realtime_task_refused(void)
{
	CHECK_OK(mkdir(CG "/rt", 0755));
	int gate[2];
	CHECK_OK(pipe(gate));
	pid_t child = fork();
	if (child == 0) {
		char c;
		close(gate[1]);
		_exit(read(gate[0], &c, 1) == 0 ? 0 : 1);
	}
	close(gate[0]);
	CHECK_OK(set_policy(child, SCHED_FIFO, 10));
	char text[16];
	snprintf(text, sizeof(text), "%d", child);
	CHECK_ERR(put(CG "/rt/tasks", text), EINVAL);
	CHECK_OK(set_policy(child, SCHED_OTHER, 0));
	CHECK(put(CG "/rt/tasks", text) > 0);
	close(gate[1]);
	CHECK_CHILD_OK(child);
	CHECK_OK(rmdir(CG "/rt"));
}

/* Units of work the two busy processes do between them. */
#define TOTAL_UNITS 10000

struct counters {
	long units[2];
	int stop;
};

static void busy(struct counters *c, int i, int gate)
{
	char go;
	if (read(gate, &go, 1) != 1)
		_exit(2);
	while (!__atomic_load_n(&c->stop, __ATOMIC_RELAXED)) {
		for (volatile int k = 0; k < 10000; k++)
			;
		long mine = __atomic_add_fetch(&c->units[i], 1, __ATOMIC_RELAXED);
		if (mine + __atomic_load_n(&c->units[!i], __ATOMIC_RELAXED) >= TOTAL_UNITS)
			__atomic_store_n(&c->stop, 1, __ATOMIC_RELAXED);
	}
	_exit(0);
}

/*
 * Two processes held to one processor in groups of shares 1024 and 2048
 * run until their work together reaches a fixed amount; the one with twice
 * the weight has then had about twice the processor time.
 */
static void shares_split_one_processor(void)
{
	CHECK_OK(mkdir(CG "/light", 0755));
	CHECK_OK(mkdir(CG "/heavy", 0755));
	CHECK(put(CG "/light/cpu.shares", "1024") > 0);
	CHECK(put(CG "/heavy/cpu.shares", "2048") > 0);

	cpu_set_t one, saved;
	CHECK_OK(sched_getaffinity(0, sizeof(saved), &saved));
	CPU_ZERO(&one);
	CPU_SET(sched_getcpu(), &one);
	CHECK_OK(sched_setaffinity(0, sizeof(one), &one));

	struct counters *c = mmap(NULL, sizeof(*c), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(c != MAP_FAILED);
	if (c == MAP_FAILED)
		return;
	memset(c, 0, sizeof(*c));
	int gate[2];
	CHECK_OK(pipe(gate));
	pid_t pids[2];
	for (int i = 0; i < 2; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			close(gate[1]);
			busy(c, i, gate[0]);
		}
	}
	close(gate[0]);
	put_pid(CG "/light/cgroup.procs", pids[0]);
	put_pid(CG "/heavy/cgroup.procs", pids[1]);
	CHECK(put(CG "/light/cpuacct.usage", "0") > 0);
	CHECK(write(gate[1], "gg", 2) == 2);
	close(gate[1]);

	long long used[2] = {0, 0};
	for (int n = 0; n < 2; n++) {
		int status;
		struct rusage ru;
		pid_t pid = wait4(-1, &status, 0, &ru);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		int i = pid == pids[1];
		used[i] = ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1000000LL +
			  ru.ru_stime.tv_usec;
	}
	CHECK_OK(sched_setaffinity(0, sizeof(saved), &saved));
	/* About 2: the tolerance is wide, the work is short. */
	if (!(used[0] > 0 && used[1] * 10 >= used[0] * 14 && used[1] * 10 <= used[0] * 30)) {
		printf("CPU time 1024 vs 2048: %lld us vs %lld us (units %ld vs %ld)\n", used[0], used[1],
		       c->units[0], c->units[1]);
		check_failures++;
	}
	/* The light group's accounting saw its share, in ns. */
	long long usage = get_number(CG "/light/cpuacct.usage");
	CHECK(usage >= used[0] * 1000 / 2 && usage <= used[0] * 1000 * 2);
	munmap(c, sizeof(*c));
	CHECK_OK(rmdir(CG "/light"));
	CHECK_OK(rmdir(CG "/heavy"));
}

static int read_autogroup(pid_t pid, long *id, int *nice)
{
	char path[64], line[64];
	snprintf(path, sizeof(path), "/proc/%d/autogroup", pid);
	if (slurp(path, line, sizeof(line)) <= 0)
		return -1;
	return sscanf(line, "/autogroup-%ld nice %d\n", id, nice) == 2 ? 0 : -1;
}

/* A new session's process: reports its group's id on the pipe and waits. */
static void session_child(int report, int hold)
{
	if (setsid() < 0)
		_exit(1);
	long id;
	int nice;
	if (read_autogroup(getpid(), &id, &nice) != 0 || nice != 0)
		_exit(2);
	if (write(report, &id, sizeof(id)) != sizeof(id))
		_exit(3);
	char c;
	_exit(read(hold, &c, 1) == 0 ? 0 : 4);
}

static void autogroup_per_session(void)
{
	char line[64];
	/* A kernel thread never started a session: the default group shows
	 * nothing, and its weight cannot be changed. */
	CHECK_EQ(slurp("/proc/2/autogroup", line, sizeof(line)), 0);
	CHECK_ERR(put("/proc/2/autogroup", "0"), EINVAL);

	long ids[2] = {0, 0};
	pid_t pids[2];
	int hold[2];
	CHECK_OK(pipe(hold));
	for (int i = 0; i < 2; i++) {
		int report[2];
		CHECK_OK(pipe(report));
		pids[i] = fork();
		if (pids[i] == 0) {
			close(hold[1]);
			close(report[0]);
			session_child(report[1], hold[0]);
		}
		close(report[1]);
		CHECK(read(report[0], &ids[i], sizeof(ids[i])) == sizeof(ids[i]));
		close(report[0]);
	}
	close(hold[0]);
	/* Each session has its own group; ids only increase. */
	CHECK(ids[0] > 0 && ids[1] > ids[0]);

	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/autogroup", pids[0]);
	static const struct {
		const char *value;
		int err;
		int nice;
	} cases[] = {
		{"5", 0, 5}, {"20", EINVAL, 5}, {"-21", EINVAL, 5}, {"abc", EINVAL, 5}, {"19", 0, 19}, {"-3", 0, -3},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		int r = put(path, cases[i].value);
		long id = 0;
		int nice = 99;
		read_autogroup(pids[0], &id, &nice);
		if ((cases[i].err ? (r != -1 || errno != cases[i].err) : r < 0) || id != ids[0] ||
		    nice != cases[i].nice) {
			printf("autogroup '%s' gave %d errno %d, shows id %ld nice %d, expected errno %d nice %d\n",
			       cases[i].value, r, errno, id, nice, cases[i].err, cases[i].nice);
			check_failures++;
		}
	}
	/* The other session's group is untouched. */
	long id;
	int nice = 99;
	CHECK(read_autogroup(pids[1], &id, &nice) == 0 && id == ids[1] && nice == 0);

	close(hold[1]);
	for (int i = 0; i < 2; i++) {
		CHECK_CHILD_OK(pids[i]);
	}
}

/*
 * With autogroups on, a session's processes run in its group. A process
 * that starts a session after they were switched off leaves the group it
 * inherited, which then goes: it must not keep running in it.
 */
static void setsid_after_autogroups_switched_off(void)
{
	/* The member outlives its parent: it comes back here to be reaped. */
	CHECK_OK(prctl(PR_SET_CHILD_SUBREAPER, 1));
	CHECK(put(AUTOGROUP_ENABLED, "1") > 0);
	int ready[2], gate[2];
	CHECK_OK(pipe(ready));
	CHECK_OK(pipe(gate));
	pid_t leader = fork();
	if (leader == 0) {
		close(ready[0]);
		close(gate[1]);
		if (setsid() < 0)
			_exit(1);
		pid_t member = fork();
		if (member == 0) {
			char c;
			/* Told when the leader is gone and autogroups are off. */
			if (write(ready[1], "r", 1) != 1 || read(gate[0], &c, 1) != 1)
				_exit(2);
			if (setsid() < 0)
				_exit(3);
			for (volatile int k = 0; k < 2000000; k++)
				;
			_exit(0);
		}
		_exit(member > 0 ? 0 : 4);
	}
	close(ready[1]);
	close(gate[0]);
	char c;
	CHECK(read(ready[0], &c, 1) == 1);
	int status;
	CHECK_EQ(waitpid(leader, &status, 0), leader);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(put(AUTOGROUP_ENABLED, "0") > 0);
	CHECK(write(gate[1], "g", 1) == 1);
	CHECK(wait(&status) > 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_OK(prctl(PR_SET_CHILD_SUBREAPER, 0));
	close(ready[0]);
	close(gate[1]);
}

static void sysctls(void)
{
	static const struct {
		const char *file, *value;
		int err;
		const char *shown;
	} cases[] = {
		{AUTOGROUP_ENABLED, "2", EINVAL, "0\n"},
		{AUTOGROUP_ENABLED, "-1", EINVAL, "0\n"},
		{AUTOGROUP_ENABLED, "1", 0, "1\n"},
		{AUTOGROUP_ENABLED, "0", 0, "0\n"},
		{RR_TIMESLICE, "0", 0, "25\n"},
		{RR_TIMESLICE, "-5", 0, "25\n"},
		{RR_TIMESLICE, "10", 0, "3\n"}, /* ticks, rounded up */
		{RR_TIMESLICE, "100", 0, "25\n"},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		int r = put(cases[i].file, cases[i].value);
		char shown[32] = "";
		slurp(cases[i].file, shown, sizeof(shown));
		if ((cases[i].err ? (r != -1 || errno != cases[i].err) : r <= 0) || strcmp(shown, cases[i].shown)) {
			printf("writing %s to %s gave %d errno %d, shows %s", cases[i].value, cases[i].file, r, errno,
			       shown);
			check_failures++;
		}
	}
}

static long long thread_cpu_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Run time of the real-time and deadline classes is charged to the
 * task's accounting group as the fair class's is: a child in a group of
 * its own runs 20 ms of its time under each policy, and the group's usage
 * grows by at least that. */
static void realtime_and_deadline_time_is_charged_to_the_group(void)
{
	CHECK_OK(mkdir(CG "/acct", 0755));
	pid_t child = fork();
	if (child == 0) {
		char text[16];
		snprintf(text, sizeof(text), "%d", getpid());
		if (put(CG "/acct/tasks", text) <= 0)
			_exit(10);
		struct sched_attr fifo = {.size = 48, .sched_policy = SCHED_FIFO, .sched_priority = 10};
		struct sched_attr dl = deadline_attr(10, 30, 100);
		const struct sched_attr *policies[] = {&fifo, &dl};
		struct sched_attr normal = {.size = 48, .sched_policy = SCHED_OTHER};
		for (int i = 0; i < 2; i++) {
			long long usage0 = get_number(CG "/acct/cpuacct.usage");
			long long cpu0 = thread_cpu_ns();
			if (setattr(0, policies[i], 0) != 0)
				_exit(20 + i);
			while (thread_cpu_ns() - cpu0 < 20000000LL)
				;
			if (setattr(0, &normal, 0) != 0)
				_exit(30 + i);
			long long ran = thread_cpu_ns() - cpu0;
			long long charged = get_number(CG "/acct/cpuacct.usage") - usage0;
			/* Up to a millisecond run since the last charge. */
			if (charged + 1000000LL < ran) {
				printf("policy %u ran %lld ns, its group was charged %lld\n", policies[i]->sched_policy,
				       ran, charged);
				fflush(stdout);
				_exit(40 + i);
			}
		}
		_exit(0);
	}
	CHECK_CHILD_OK(child);
	CHECK_OK(rmdir(CG "/acct"));
}

int main(void)
{
	/* The sysctl and autogroup files are read through /proc. */
	test_mount_kept("/proc", 0555, "proc");
	sysctls();
	autogroup_per_session();
	setsid_after_autogroups_switched_off();

	CHECK_OK(mkdir(CG, 0755));
	CHECK_OK(mount("cgroup", CG, "cgroup", 0, "cpu,cpuacct"));
	shares_files();
	realtime_task_refused();
	realtime_and_deadline_time_is_charged_to_the_group();
	shares_split_one_processor();
	CHECK_OK(umount(CG));
	CHECK_OK(rmdir(CG));
	return check_result();
}
