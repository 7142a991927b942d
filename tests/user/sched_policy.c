/* The scheduling-policy calls: each policy's priority range, bad policies,
 * priorities, pids, pointers and record sizes, the unprivileged rules (the
 * real-time priority and nice limits, the same-owner rule, the idle
 * policy, reset-on-fork that cannot be cleared), reset-on-fork across
 * fork, deadline reservations admitted and refused, and the round-robin
 * interval. The calls are made raw: the C library answers some of them
 * itself without asking the kernel. */
#include <sched.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "sched_deadline.h"

#define SCHED_IDLE_POLICY 5
#define RESET_ON_FORK 0x40000000
#define NO_SUCH_PID 999999
#define BAD_POINTER ((void *)16)

static long setscheduler(pid_t pid, long policy, const void *param)
{
	return syscall(SYS_sched_setscheduler, pid, policy, param);
}

static long set_policy(pid_t pid, long policy, int prio)
{
	struct sched_param p = {.sched_priority = prio};
	return setscheduler(pid, policy, &p);
}

static long setparam(pid_t pid, const void *param)
{
	return syscall(SYS_sched_setparam, pid, param);
}

static long getparam(pid_t pid, void *param)
{
	return syscall(SYS_sched_getparam, pid, param);
}

static long getscheduler(pid_t pid)
{
	return syscall(SYS_sched_getscheduler, pid);
}

static long rr_interval(pid_t pid, void *ts)
{
	return syscall(SYS_sched_rr_get_interval, pid, ts);
}

static int prio_of(pid_t pid)
{
	struct sched_param p = {.sched_priority = -1};
	return getparam(pid, &p) ? -1 : p.sched_priority;
}

static void priority_ranges(void)
{
	static const struct {
		long policy;
		long max, min; /* negative: that errno */
	} cases[] = {
		{SCHED_OTHER, 0, 0},	{SCHED_FIFO, 99, 1},	  {SCHED_RR, 99, 1},
		{SCHED_BATCH, 0, 0},	{SCHED_IDLE_POLICY, 0, 0}, {SCHED_DEADLINE, 0, 0},
		{4, -EINVAL, -EINVAL},	{7, -EINVAL, -EINVAL},	  {-1, -EINVAL, -EINVAL},
		{RESET_ON_FORK, -EINVAL, -EINVAL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		long max = syscall(SYS_sched_get_priority_max, cases[i].policy);
		long got_max = max < 0 ? -errno : max;
		errno = 0;
		long min = syscall(SYS_sched_get_priority_min, cases[i].policy);
		long got_min = min < 0 ? -errno : min;
		if (got_max != cases[i].max || got_min != cases[i].min) {
			printf("policy %ld: max %ld min %ld, expected %ld and %ld\n", cases[i].policy, got_max,
			       got_min, cases[i].max, cases[i].min);
			check_failures++;
		}
	}
}

/* As root on itself: each request, and what reads back after it. */
static void setscheduler_table(void)
{
	static const struct {
		const char *name;
		long policy;
		int prio;
		int err;
	} cases[] = {
		{"FIFO priority 0", SCHED_FIFO, 0, EINVAL},
		{"RR priority 100", SCHED_RR, 100, EINVAL},
		{"FIFO priority -1", SCHED_FIFO, -1, EINVAL},
		{"NORMAL priority 1", SCHED_OTHER, 1, EINVAL},
		{"policy 4", 4, 0, EINVAL},
		{"policy 7", 7, 0, EINVAL},
		{"policy -1", -1, 0, EINVAL},
		{"deadline without parameters", SCHED_DEADLINE, 0, EINVAL},
		{"FIFO 99", SCHED_FIFO, 99, 0},
		{"RR 1", SCHED_RR, 1, 0},
		{"BATCH", SCHED_BATCH, 0, 0},
		{"IDLE", SCHED_IDLE_POLICY, 0, 0},
		{"FIFO 50", SCHED_FIFO, 50, 0},
		{"NORMAL", SCHED_OTHER, 0, 0},
	};
	long policy = getscheduler(0);
	int prio = prio_of(0);
	CHECK_EQ(policy, SCHED_OTHER);
	CHECK_EQ(prio, 0);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		long r = set_policy(0, cases[i].policy, cases[i].prio);
		if (cases[i].err ? (r != -1 || errno != cases[i].err) : r != 0) {
			printf("case %s: gave %ld errno %d\n", cases[i].name, r, errno);
			check_failures++;
		}
		if (!cases[i].err) {
			policy = cases[i].policy;
			prio = cases[i].prio;
		}
		/* A refused request changes nothing. */
		if (getscheduler(0) != policy || prio_of(0) != prio) {
			printf("after %s: policy %ld priority %d, expected %ld and %d\n", cases[i].name,
			       getscheduler(0), prio_of(0), policy, prio);
			check_failures++;
		}
	}

	/* sched_setparam keeps the policy and checks the priority against it. */
	struct sched_param p = {.sched_priority = 5};
	CHECK_ERR(setparam(0, &p), EINVAL);
	CHECK_EQ(set_policy(0, SCHED_RR, 10), 0);
	p.sched_priority = 20;
	CHECK_EQ(setparam(0, &p), 0);
	CHECK_EQ(getscheduler(0), SCHED_RR);
	CHECK_EQ(prio_of(0), 20);
	p.sched_priority = 0;
	CHECK_ERR(setparam(0, &p), EINVAL);

	/* sched_getattr agrees with the older calls. */
	struct sched_attr a;
	memset(&a, 0xff, sizeof(a));
	CHECK_EQ(getattr(0, &a, sizeof(a), 0), 0);
	CHECK_EQ(a.sched_policy, SCHED_RR);
	CHECK_EQ(a.sched_priority, 20);
	CHECK_EQ(a.sched_flags, 0);
	CHECK_EQ(a.sched_runtime, 0);
	CHECK_EQ(set_policy(0, SCHED_OTHER, 0), 0);
}

static void bad_arguments(void)
{
	struct sched_param p = {0};
	struct timespec ts;
	CHECK_ERR(setscheduler(0, SCHED_OTHER, NULL), EINVAL);
	CHECK_ERR(setscheduler(-1, SCHED_OTHER, &p), EINVAL);
	CHECK_ERR(setscheduler(0, SCHED_OTHER, BAD_POINTER), EFAULT);
	CHECK_ERR(setscheduler(NO_SUCH_PID, SCHED_OTHER, &p), ESRCH);
	CHECK_ERR(setparam(0, NULL), EINVAL);
	CHECK_ERR(setparam(-1, &p), EINVAL);
	CHECK_ERR(setparam(0, BAD_POINTER), EFAULT);
	CHECK_ERR(setparam(NO_SUCH_PID, &p), ESRCH);
	CHECK_ERR(getparam(0, NULL), EINVAL);
	CHECK_ERR(getparam(-1, &p), EINVAL);
	CHECK_ERR(getparam(0, BAD_POINTER), EFAULT);
	CHECK_ERR(getparam(NO_SUCH_PID, &p), ESRCH);
	CHECK_ERR(getscheduler(-1), EINVAL);
	CHECK_ERR(getscheduler(NO_SUCH_PID), ESRCH);
	CHECK_ERR(rr_interval(-1, &ts), EINVAL);
	CHECK_ERR(rr_interval(NO_SUCH_PID, &ts), ESRCH);
	CHECK_ERR(rr_interval(0, BAD_POINTER), EFAULT);

	struct sched_attr a = {.size = 48, .sched_policy = SCHED_OTHER};
	CHECK_ERR(setattr(0, &a, 1), EINVAL);
	CHECK_ERR(setattr(0, BAD_POINTER, 0), EFAULT);
	a.size = 47;
	CHECK_ERR(setattr(0, &a, 0), E2BIG);
	CHECK_EQ(a.size, 48);
	CHECK_ERR(getattr(0, &a, 40, 0), EINVAL);
	/* Another process is reached by its pid. */
	CHECK_EQ(getscheduler(getpid()), SCHED_OTHER);
	CHECK_EQ(getparam(getpid(), &p), 0);
}

static void round_robin_interval(void)
{
	struct timespec ts;
	CHECK_EQ(set_policy(0, SCHED_RR, 1), 0);
	memset(&ts, 0xff, sizeof(ts));
	CHECK_EQ(rr_interval(0, &ts), 0);
	/* 100 ms, whole ticks. */
	CHECK_EQ(ts.tv_sec, 0);
	CHECK_EQ(ts.tv_nsec, 100000000);
	CHECK_EQ(set_policy(0, SCHED_FIFO, 1), 0);
	memset(&ts, 0xff, sizeof(ts));
	CHECK_EQ(rr_interval(0, &ts), 0);
	CHECK_EQ(ts.tv_sec, 0);
	CHECK_EQ(ts.tv_nsec, 0);
	CHECK_EQ(set_policy(0, SCHED_OTHER, 0), 0);
	memset(&ts, 0xff, sizeof(ts));
	CHECK_EQ(rr_interval(0, &ts), 0);
	CHECK(ts.tv_sec == 0 && ts.tv_nsec >= 0 && ts.tv_nsec < 1000000000);
}

/* One request made by an unprivileged process: what it asks for and the
 * answer. */
struct step {
	long policy; /* with RESET_ON_FORK for that request */
	int prio;
	int nice; /* for the fair policies, through sched_setattr */
	int err;
};

struct scenario {
	const char *name;
	long rtprio_limit, nice_limit;
	long start_policy; /* set while still root */
	int start_prio;
	struct step steps[5];
	int nsteps;
};

#define FAIR(pol, n, e) {(pol), 0, (n), (e)}
#define RT(pol, p, e) {(pol), (p), 0, (e)}

static const struct scenario scenarios[] = {
	{"no real-time limit", 0, 0, SCHED_OTHER, 0, {RT(SCHED_FIFO, 1, EPERM), RT(SCHED_RR, 1, EPERM)}, 2},
	{"limit 10", 10, 0, SCHED_OTHER, 0,
	 {RT(SCHED_FIFO, 10, 0), RT(SCHED_FIFO, 11, EPERM), RT(SCHED_FIFO, 3, 0), RT(SCHED_RR, 10, 0),
	  FAIR(SCHED_OTHER, 0, 0)},
	 5},
	{"lowering is always allowed", 0, 0, SCHED_FIFO, 20,
	 {RT(SCHED_FIFO, 30, EPERM), RT(SCHED_FIFO, 10, 0), RT(SCHED_RR, 5, EPERM), FAIR(SCHED_OTHER, 0, 0)},
	 4},
	{"no deadline for the unprivileged", 99, 40, SCHED_OTHER, 0, {{SCHED_DEADLINE, 0, 0, EPERM}}, 1},
	{"nice within the limit", 0, 25, SCHED_OTHER, 0,
	 {FAIR(SCHED_OTHER, 5, 0), FAIR(SCHED_OTHER, -5, 0), FAIR(SCHED_BATCH, -6, EPERM),
	  FAIR(SCHED_OTHER, 19, 0)},
	 4},
	{"idle left within the nice limit", 0, 20, SCHED_OTHER, 0,
	 {FAIR(SCHED_IDLE_POLICY, 0, 0), FAIR(SCHED_OTHER, 0, 0)}, 2},
	{"idle kept without the nice limit", 0, 0, SCHED_OTHER, 0,
	 {FAIR(SCHED_IDLE_POLICY, 0, 0), FAIR(SCHED_OTHER, 0, EPERM), FAIR(SCHED_BATCH, 0, EPERM)}, 3},
	{"reset-on-fork stays", 10, 0, SCHED_OTHER, 0,
	 {FAIR(SCHED_OTHER | RESET_ON_FORK, 0, 0), FAIR(SCHED_OTHER, 0, EPERM),
	  RT(SCHED_FIFO | RESET_ON_FORK, 5, 0), RT(SCHED_FIFO, 5, EPERM)},
	 4},
};

/* In a child: the limits and the starting policy as root, then uid 1000
 * makes the requests; the exit status is the number of wrong answers. */
static int run_scenario(const struct scenario *s)
{
	struct rlimit rt = {(rlim_t)s->rtprio_limit, (rlim_t)s->rtprio_limit};
	struct rlimit nice = {(rlim_t)s->nice_limit, (rlim_t)s->nice_limit};
	if (setrlimit(RLIMIT_RTPRIO, &rt) || setrlimit(RLIMIT_NICE, &nice))
		return 100;
	if (set_policy(0, s->start_policy, s->start_prio))
		return 101;
	if (setgid(1000) || setuid(1000))
		return 102;
	int wrong = 0;
	for (int i = 0; i < s->nsteps; i++) {
		const struct step *st = &s->steps[i];
		long policy = st->policy & ~RESET_ON_FORK;
		long r;
		errno = 0;
		if (policy == SCHED_DEADLINE) {
			struct sched_attr a = deadline_attr(1, 10, 10);
			r = setattr(0, &a, 0);
		} else if (policy == SCHED_FIFO || policy == SCHED_RR) {
			r = set_policy(0, st->policy, st->prio);
		} else {
			struct sched_attr a = {.size = 48, .sched_policy = (uint32_t)policy, .sched_nice = st->nice};
			if (st->policy & RESET_ON_FORK)
				a.sched_flags = SCHED_FLAG_RESET_ON_FORK;
			r = setattr(0, &a, 0);
		}
		int ok = st->err ? (r == -1 && errno == st->err) : r == 0;
		if (ok && !st->err && getscheduler(0) != st->policy)
			ok = 0;
		if (!ok) {
			printf("%s, step %d: gave %ld errno %d, policy now %#lx\n", s->name, i, r, errno,
			       getscheduler(0));
			wrong++;
		}
	}
	/* Another user's process is out of reach: the parent is root's. */
	if (set_policy(getppid(), SCHED_OTHER, 0) != -1 || errno != EPERM) {
		printf("%s: changing root's process was not refused\n", s->name);
		wrong++;
	}
	return wrong;
}

static void unprivileged(void)
{
	for (size_t i = 0; i < sizeof(scenarios) / sizeof(scenarios[0]); i++) {
		fflush(stdout);
		pid_t child = fork();
		if (child == 0)
			_exit(run_scenario(&scenarios[i]));
		int status;
		CHECK_EQ(waitpid(child, &status, 0), child);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			printf("scenario %s: status %#x\n", scenarios[i].name, status);
			check_failures++;
		}
	}
}

/* A child of a reset-on-fork task starts as a normal task of nice 0, and
 * does not carry the flag on. */
static void reset_on_fork(void)
{
	CHECK_EQ(set_policy(0, SCHED_FIFO | RESET_ON_FORK, 10), 0);
	CHECK_EQ(getscheduler(0), SCHED_FIFO | RESET_ON_FORK);
	struct sched_attr a;
	CHECK_EQ(getattr(0, &a, sizeof(a), 0), 0);
	CHECK_EQ(a.sched_flags, SCHED_FLAG_RESET_ON_FORK);
	pid_t child = fork();
	if (child == 0)
		_exit(getscheduler(0) == SCHED_OTHER && prio_of(0) == 0 && getpriority(PRIO_PROCESS, 0) == 0 ? 0
													     : 1);
	CHECK_CHILD_OK(child);

	/* A nice value below 0 is reset too; the privileged may clear the
	 * flag. */
	CHECK_EQ(set_policy(0, SCHED_OTHER | RESET_ON_FORK, 0), 0);
	CHECK_OK(setpriority(PRIO_PROCESS, 0, -5));
	child = fork();
	if (child == 0)
		_exit(getpriority(PRIO_PROCESS, 0) == 0 && getscheduler(0) == SCHED_OTHER ? 0 : 1);
	CHECK_CHILD_OK(child);
	CHECK_EQ(set_policy(0, SCHED_OTHER, 0), 0);
	CHECK_EQ(getscheduler(0), SCHED_OTHER);
	CHECK_OK(setpriority(PRIO_PROCESS, 0, 0));
}

static int active_processors(void)
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof(set), &set))
		return 0;
	return CPU_COUNT(&set);
}

static void deadline(void)
{
	/* Admitted: 1 ms in each 10; the period 0 becomes the deadline. */
	struct sched_attr a = deadline_attr(1, 10, 0);
	CHECK_EQ(setattr(0, &a, 0), 0);
	CHECK_EQ(getscheduler(0), SCHED_DEADLINE);
	CHECK_EQ(prio_of(0), 0);
	struct sched_attr out;
	CHECK_EQ(getattr(0, &out, sizeof(out), 0), 0);
	CHECK_EQ(out.sched_period, 10000000);
	struct timespec ts;
	memset(&ts, 0xff, sizeof(ts));
	CHECK_EQ(rr_interval(0, &ts), 0);
	CHECK(ts.tv_sec == 0 && ts.tv_nsec == 0);
	/* The older record carries no deadline parameters: sched_setparam
	 * cannot keep the policy with it. */
	struct sched_param p = {0};
	CHECK_ERR(setparam(0, &p), EINVAL);
	CHECK_EQ(getscheduler(0), SCHED_DEADLINE);
	/* Changing its own reservation counts it once. */
	a = deadline_attr(50, 100, 100);
	CHECK_EQ(setattr(0, &a, 0), 0);
	CHECK_EQ(set_policy(0, SCHED_OTHER, 0), 0);

	/* 90% on every active processor fills the 95% each may give; one
	 * more 90% is refused, and fits again once they are gone. */
	int cpus = active_processors();
	CHECK(cpus >= 1 && cpus <= 8);
	pid_t held[8];
	int go[8], n = 0;
	for (; n < cpus && n < 8; n++) {
		held[n] = hold_deadline_90(&go[n]);
		CHECK(held[n] > 0);
		if (held[n] <= 0)
			break;
	}
	a = deadline_attr(90, 100, 100);
	CHECK_ERR(setattr(0, &a, 0), EBUSY);
	CHECK_EQ(getscheduler(0), SCHED_OTHER);
	for (int i = 0; i < n; i++) {
		close(go[i]);
		CHECK_EQ(waitpid(held[i], NULL, 0), held[i]);
	}
	/* A dead task's bandwidth is given back when its last switch away
	 * is done, which may follow the parent's wait. */
	long r;
	for (int tries = 0; (r = setattr(0, &a, 0)) == -1 && errno == EBUSY && tries < 100000; tries++)
		sched_yield();
	CHECK_EQ(r, 0);
	CHECK_EQ(set_policy(0, SCHED_OTHER, 0), 0);
}

int main(void)
{
	priority_ranges();
	setscheduler_table();
	bad_arguments();
	round_robin_interval();
	unprivileged();
	reset_on_fork();
	deadline();
	return check_result();
}
