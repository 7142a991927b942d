/* The deadline and real-time classes: the sched_attr record's size, flag and
 * parameter checks, deadline admission (-EBUSY when a reservation does not
 * fit, also for the real-time sysctls), a deadline task throttled past its
 * runtime, a real-time hog throttled so that a normal task still runs, the
 * sched_features switches and /proc/sched_debug. */
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>

#include "check.h"
#include "sched_deadline.h"
#include "test_mounts.h"
#include "file_text.h"

#define FEATURES "/sys/kernel/debug/sched_features"
#define RT_PERIOD "/proc/sys/kernel/sched_rt_period_us"
#define RT_RUNTIME "/proc/sys/kernel/sched_rt_runtime_us"

static int64_t clock_ns(clockid_t clock)
{
	struct timespec ts;
	clock_gettime(clock, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void attr_table(void)
{
	static const struct {
		const char *name;
		uint32_t size;
		uint32_t policy;
		uint64_t flags;
		uint32_t prio;
		uint64_t runtime, deadline, period;
		int err;
	} cases[] = {
		{"policy 4", 48, 4, 0, 0, 0, 0, 0, EINVAL},
		{"policy 7", 48, 7, 0, 0, 0, 0, 0, EINVAL},
		{"unknown flag", 48, SCHED_OTHER, 2, 0, 0, 0, 0, EINVAL},
		{"FIFO priority 0", 48, SCHED_FIFO, 0, 0, 0, 0, 0, EINVAL},
		{"NORMAL priority 1", 48, SCHED_OTHER, 0, 1, 0, 0, 0, EINVAL},
		{"priority 100", 48, SCHED_FIFO, 0, 100, 0, 0, 0, EINVAL},
		{"runtime 1023", 48, SCHED_DEADLINE, 0, 0, 1023, 1000000, 0, EINVAL},
		{"deadline 0", 48, SCHED_DEADLINE, 0, 0, 1024, 0, 1000000, EINVAL},
		{"deadline above period", 48, SCHED_DEADLINE, 0, 0, 1024, 2000000, 1000000, EINVAL},
		{"deadline below runtime", 48, SCHED_DEADLINE, 0, 0, 3000000, 2000000, 0, EINVAL},
		{"period bit 63", 48, SCHED_DEADLINE, 0, 0, 1024, 2048, 1ULL << 63, EINVAL},
		{"deadline bit 63", 48, SCHED_DEADLINE, 0, 0, 1024, 1ULL << 63, 0, EINVAL},
		{"negative policy", 48, (uint32_t)-1, 0, 0, 0, 0, 0, EINVAL},
		{"size 40", 40, SCHED_OTHER, 0, 0, 0, 0, 0, E2BIG},
		{"size 4097", 4097, SCHED_OTHER, 0, 0, 0, 0, 0, E2BIG},
		{"size 0 means 48", 0, SCHED_OTHER, 0, 0, 0, 0, 0, 0},
		{"smallest runtime, period 0", 48, SCHED_DEADLINE, 0, 0, 1024, 4096, 0, 0},
		{"back to normal", 48, SCHED_OTHER, 0, 0, 0, 0, 0, 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct sched_attr a = {cases[i].size, cases[i].policy, cases[i].flags, 0, cases[i].prio,
				       cases[i].runtime, cases[i].deadline, cases[i].period};
		errno = 0;
		long r = setattr(0, &a, 0);
		if (cases[i].err ? (r != -1 || errno != cases[i].err) : r != 0) {
			printf("case %s: gave %ld errno %d\n", cases[i].name, r, errno);
			check_failures++;
		}
		if (cases[i].err == E2BIG)
			CHECK_EQ(a.size, 48);
	}

	/* A longer record: only zeros may follow the known part. */
	unsigned char longer[56] = {0};
	struct sched_attr base = {.size = 56, .sched_policy = SCHED_OTHER};
	memcpy(longer, &base, sizeof(base));
	CHECK_EQ(setattr(0, longer, 0), 0);
	longer[53] = 1;
	CHECK_ERR(setattr(0, longer, 0), E2BIG);
	CHECK_EQ(((struct sched_attr *)longer)->size, 48);

	struct sched_attr a = {.size = 48, .sched_policy = SCHED_OTHER};
	CHECK_ERR(setattr(0, &a, 1), EINVAL);
	CHECK_ERR(setattr(-1, &a, 0), EINVAL);
	CHECK_ERR(setattr(0, NULL, 0), EINVAL);
	CHECK_ERR(setattr(999999, &a, 0), ESRCH);
	CHECK_ERR(setattr(0, (void *)16, 0), EFAULT);

	/* Nice values beyond the range are clamped. */
	a.sched_nice = 100;
	CHECK_EQ(setattr(0, &a, 0), 0);
	struct sched_attr out;
	CHECK_EQ(getattr(0, &out, sizeof(out), 0), 0);
	CHECK_EQ(out.sched_nice, 19);
	CHECK_EQ(out.size, 48);
	a.sched_nice = 0;
	CHECK_EQ(setattr(0, &a, 0), 0);

	CHECK_ERR(getattr(0, &out, 47, 0), EINVAL);
	CHECK_ERR(getattr(0, &out, 4097, 0), EINVAL);
	CHECK_ERR(getattr(0, &out, 48, 1), EINVAL);
	CHECK_ERR(getattr(-1, &out, 48, 0), EINVAL);
	CHECK_ERR(getattr(999999, &out, 48, 0), ESRCH);
	CHECK_ERR(getattr(0, (void *)16, 48, 0), EFAULT);

	/* The deadline parameters read back; the period 0 became the deadline. */
	struct sched_attr dl = deadline_attr(1, 5, 0);
	dl.sched_flags = SCHED_FLAG_RESET_ON_FORK;
	CHECK_EQ(setattr(0, &dl, 0), 0);
	memset(&out, 0xff, sizeof(out));
	CHECK_EQ(getattr(0, &out, 48, 0), 0);
	CHECK_EQ(out.sched_policy, SCHED_DEADLINE);
	CHECK_EQ(out.sched_runtime, 1000000);
	CHECK_EQ(out.sched_deadline, 5000000);
	CHECK_EQ(out.sched_period, 5000000);
	CHECK_EQ(out.sched_flags, SCHED_FLAG_RESET_ON_FORK);
	struct sched_attr normal = {.size = 48, .sched_policy = SCHED_OTHER};
	CHECK_EQ(setattr(0, &normal, 0), 0);

	/* Reserving processor time is for the privileged. */
	pid_t child = fork();
	if (child == 0) {
		if (setuid(1000))
			_exit(2);
		struct sched_attr want = deadline_attr(1, 10, 10);
		errno = 0;
		_exit(setattr(0, &want, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_CHILD_OK(child);
}

static int online_processors(void)
{
	static char text[1 << 16];
	if (slurp("/proc/sched_debug", text, sizeof(text)) <= 0)
		return 0;
	int n = 0;
	for (const char *p = text; (p = strstr(p, "cpu#")); p++)
		n++;
	return n;
}

static void admission(void)
{
	/* One 90% reservation fits per active processor, the next does not. */
	int cpus = online_processors();
	CHECK(cpus >= 1);
	pid_t held[8];
	int go[8], n = 0;
	for (; n < cpus && n < 8; n++) {
		held[n] = hold_deadline_90(&go[n]);
		CHECK(held[n] > 0);
	}
	int dummy;
	pid_t extra = hold_deadline_90(&dummy);
	CHECK_EQ(extra, -EBUSY);

	/* A smaller global limit than what is admitted is refused, and
	 * nothing changes. */
	CHECK_ERR(put(RT_RUNTIME, "500000"), EBUSY);
	char val[32];
	CHECK(slurp(RT_RUNTIME, val, sizeof(val)) > 0 && strcmp(val, "950000\n") == 0);

	for (int i = 0; i < n; i++) {
		close(go[i]);
		CHECK_EQ(waitpid(held[i], NULL, 0), held[i]);
	}
	/* The bandwidth of the dead comes back: wait for it. */
	pid_t again;
	for (int tries = 0; (again = hold_deadline_90(&dummy)) == -EBUSY && tries < 100000; tries++)
		sched_yield();
	CHECK(again > 0);
	if (again > 0) {
		close(dummy);
		waitpid(again, NULL, 0);
	}
}

/* A deadline task that runs on is held to 10 ms in each 100 ms. */
/* A deadline task that never sleeps, with the normal parent on the only
 * processor: the parent runs only while the task is throttled. Each time
 * the parent, back on the processor, finds that the task got on since it
 * last looked, the task had a new budget, spent it and was throttled
 * again. Run time charged in one lump (a loaded host, or a clock that
 * caught up at once) pushes the deadline further ahead: it changes how
 * long the task waits, not whether it waits, so the check counts the
 * throttled spells rather than timing them. */
static void deadline_throttled(void)
{
	enum { READY, STOP, PROGRESS, GAVE_UP, SLOTS };
	volatile int64_t *shared =
		mmap(NULL, SLOTS * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(shared != MAP_FAILED);
	if (shared == MAP_FAILED)
		return;
	pid_t child = fork();
	if (child == 0) {
		struct sched_attr a = deadline_attr(10, 30, 100);
		if (setattr(0, &a, 0))
			_exit(2);
		shared[READY] = 1;
		/* A class that never throttled would keep the parent off the
		 * processor for good: after 200 budgets' worth of run time the
		 * task stops by itself, so that the check fails instead. */
		int64_t cpu0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
		while (!shared[STOP]) {
			shared[PROGRESS]++;
			if ((shared[PROGRESS] & 0xfff) == 0 &&
			    clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0 >= 2000000000LL) {
				shared[GAVE_UP] = 1;
				break;
			}
		}
		_exit(0);
	}
	CHECK(child > 0);
	if (child < 0)
		return;
	while (!shared[READY])
		sched_yield();
	int spells = 0;
	int64_t seen = shared[PROGRESS];
	while (spells < 3 && !shared[GAVE_UP]) {
		int64_t progress = shared[PROGRESS];
		/* The task ran since the last look and has not finished: it
		 * is throttled now, or this would not be running. */
		if (progress != seen && !shared[GAVE_UP]) {
			spells++;
			seen = progress;
		}
	}
	shared[STOP] = 1;
	CHECK_CHILD_OK(child);
	if (spells < 3) {
		printf("deadline task ran 2 s of run time with %d throttled spells seen\n", spells);
		check_failures++;
	}
	munmap((void *)shared, SLOTS * sizeof(int64_t));
}

/* Whether /dev/kmsg holds a record with `text`; *whole is set when its
 * oldest record is the boot's first (sequence number 0), so that nothing
 * has been dropped. */
static int kernel_log_holds(const char *text, int *whole)
{
	*whole = 0;
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	if (fd < 0)
		return 0;
	static char record[2048];
	int found = 0, first = 1;
	for (;;) {
		ssize_t n = read(fd, record, sizeof(record) - 1);
		if (n < 0 && errno == EPIPE) {
			/* Overwritten under the reader: records were dropped. */
			first = 0;
			*whole = 0;
			continue;
		}
		if (n <= 0)
			break;
		record[n] = 0;
		if (first) {
			/* "level,sequence,time,flags;text" */
			const char *comma = strchr(record, ',');
			*whole = comma && strtoull(comma + 1, NULL, 10) == 0;
			first = 0;
		}
		if (strstr(record, text))
			found = 1;
	}
	close(fd);
	return found;
}

/* A real-time hog on the only processor: the normal parent still gets to
 * set the flag the hog waits for. */
static void rt_hog_throttled(void)
{
	/* Short periods keep the test short; no borrowing from idle
	 * processors, so that the hog's own processor is throttled. */
	CHECK(put(RT_RUNTIME, "50000") > 0);
	CHECK(put(RT_PERIOD, "100000") > 0);
	CHECK(put(FEATURES, "NO_RT_RUNTIME_SHARE") > 0);
	volatile int *shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(shared != MAP_FAILED);
	pid_t child = fork();
	if (child == 0) {
		struct sched_attr a = {.size = 48, .sched_policy = SCHED_FIFO, .sched_priority = 10};
		if (setattr(0, &a, 0))
			_exit(2);
		shared[0] = 1;
		while (!shared[1])
			;
		_exit(0);
	}
	while (!shared[0])
		sched_yield();
	/* Reached only while the hog is throttled, when it shares the
	 * processor: the queue says so. The kernel does not preempt itself,
	 * so a read during which the period ends goes on with the hog
	 * queued again and meets the queue unthrottled: look again until a
	 * read runs whole inside a throttled stretch. */
	static char text[1 << 16];
	char throttled[80];
	snprintf(throttled, sizeof(throttled), "  .%-30s: 1\n", "rt_throttled");
	const char *queue = NULL;
	int seen = 0;
	for (int tries = 0; tries < 1000 && !seen; tries++) {
		if (slurp("/proc/sched_debug", text, sizeof(text)) <= 0)
			break;
		queue = strstr(text, "\nrt_rq[0]:\n");
		seen = queue != NULL && strstr(queue, throttled) != NULL;
		if (!seen)
			sched_yield();
	}
	if (!seen) {
		printf("no read of /proc/sched_debug met the hog throttled; the last showed:\n%.300s\n",
		       queue ? queue : "(no rt_rq[0] block)");
		check_failures++;
	}
	shared[1] = 1;
	CHECK_CHILD_OK(child);

	/* The announcement comes once a boot, maybe from an earlier program
	 * (a loaded host charges a real-time task for the time its processor
	 * was not run): it must be in the log unless the log has dropped
	 * records since the boot. */
	int whole = 0;
	if (!kernel_log_holds("sched: RT throttling activated", &whole) && whole) {
		printf("the log holds every record since the boot but no throttling message\n");
		check_failures++;
	}
	CHECK(put(FEATURES, "RT_RUNTIME_SHARE") > 0);
	CHECK(put(RT_PERIOD, "1000000") > 0);
	CHECK(put(RT_RUNTIME, "950000") > 0);
}

static void rt_sysctls(void)
{
	static const struct {
		const char *file, *value;
		int err;
	} cases[] = {
		{RT_PERIOD, "0", EINVAL},
		{RT_RUNTIME, "1000001", EINVAL},
		{RT_RUNTIME, "-2", EINVAL},
		{RT_RUNTIME, "1000000", 0},
		{RT_RUNTIME, "-1", 0},
		{RT_RUNTIME, "950000", 0},
		{RT_PERIOD, "1000000", 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		int r = put(cases[i].file, cases[i].value);
		if (cases[i].err ? (r != -1 || errno != cases[i].err) : r <= 0) {
			printf("writing %s to %s gave %d errno %d\n", cases[i].value, cases[i].file, r, errno);
			check_failures++;
		}
	}
	char val[32];
	CHECK(slurp(RT_PERIOD, val, sizeof(val)) > 0 && strcmp(val, "1000000\n") == 0);
	CHECK(slurp(RT_RUNTIME, val, sizeof(val)) > 0 && strcmp(val, "950000\n") == 0);
}

/* The fair class's latency tunables: values outside their bounds are
 * refused and change nothing; values within them read back as written. */
static void fair_sysctls(void)
{
	static const char *const files[] = {
		"/proc/sys/kernel/sched_latency_ns",
		"/proc/sys/kernel/sched_min_granularity_ns",
		"/proc/sys/kernel/sched_wakeup_granularity_ns",
		"/proc/sys/kernel/sched_tunable_scaling",
	};
	char saved[4][32];
	for (int i = 0; i < 4; i++) {
		if (slurp(files[i], saved[i], sizeof(saved[i])) <= 0) {
			printf("cannot read %s\n", files[i]);
			check_failures++;
			return;
		}
	}
	CHECK(strcmp(saved[3], "1\n") == 0);
	static const struct {
		int file;
		const char *value;
		int err;
		const char *reads;
	} cases[] = {
		{0, "99999", EINVAL, NULL},
		{0, "1000000001", EINVAL, NULL},
		{0, "-1", EINVAL, NULL},
		{0, "12000000", 0, "12000000\n"},
		{0, "100000", 0, "100000\n"},
		{1, "99999", EINVAL, NULL},
		{1, "1000000000", 0, "1000000000\n"},
		{2, "-1", EINVAL, NULL},
		{2, "0", 0, "0\n"},
		{3, "3", EINVAL, NULL},
		{3, "-1", EINVAL, NULL},
		{3, "0", 0, "0\n"},
		{3, "2", 0, "2\n"},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *file = files[cases[i].file];
		char before[32], after[32];
		CHECK(slurp(file, before, sizeof(before)) > 0);
		errno = 0;
		int r = put(file, cases[i].value);
		if (cases[i].err ? (r != -1 || errno != cases[i].err) : r <= 0) {
			printf("writing %s to %s gave %d errno %d\n", cases[i].value, file, r, errno);
			check_failures++;
		}
		CHECK(slurp(file, after, sizeof(after)) > 0);
		const char *want = cases[i].reads ? cases[i].reads : before;
		if (strcmp(after, want) != 0) {
			printf("%s reads %s after writing %s, not %s\n", file, after, cases[i].value, want);
			check_failures++;
		}
	}
	/* The scaling first, so that the values written back are the values
	 * for one processor they were scaled from. */
	CHECK(put(files[3], saved[3]) > 0);
	for (int i = 0; i < 3; i++)
		CHECK(put(files[i], saved[i]) > 0);
}

static void features(void)
{
	char line[1024];
	CHECK(slurp(FEATURES, line, sizeof(line)) > 0);
	CHECK(strncmp(line, "GENTLE_FAIR_SLEEPERS START_DEBIT NO_NEXT_BUDDY LAST_BUDDY ", 58) == 0);
	CHECK(strstr(line, "NUMA_FAVOUR_HIGHER NO_NUMA_RESIST_LOWER \n") != NULL);
	CHECK(strstr(line, " NO_HRTICK ") != NULL);

	static const struct {
		const char *word;
		int err;
		const char *shows;
	} cases[] = {
		{"NO_HRTICK\n", 0, " NO_HRTICK "},
		{"no_hrtick", EINVAL, " NO_HRTICK "},
		{"  NO_LB_BIAS  ", 0, " NO_LB_BIAS "},
		{"LB_BIAS", 0, " LB_BIAS "},
		{"FOO", EINVAL, NULL},
		{"NO_", EINVAL, NULL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		int r = put(FEATURES, cases[i].word);
		if (cases[i].err ? (r != -1 || errno != cases[i].err) : r != (int)strlen(cases[i].word)) {
			printf("writing \"%s\" gave %d errno %d\n", cases[i].word, r, errno);
			check_failures++;
		}
		if (cases[i].shows) {
			CHECK(slurp(FEATURES, line, sizeof(line)) > 0);
			CHECK(strstr(line, cases[i].shows) != NULL);
		}
	}
	/* A long write is cut to its first 63 bytes before parsing. */
	char longer[101];
	memset(longer, ' ', 100);
	longer[100] = 0;
	memcpy(longer, "LB_BIAS", 7);
	CHECK_EQ(put(FEATURES, longer), 63);
	memset(longer, 'A', 100);
	CHECK_ERR(put(FEATURES, longer), EINVAL);
}

static void sched_debug(void)
{
	static char text[1 << 16];
	CHECK(slurp("/proc/sched_debug", text, sizeof(text)) > 0);
	CHECK(strncmp(text, "Sched Debug Version: v0.11, ", 28) == 0);
	char features_line[80], nr_running[80], rt_runtime[80];
	snprintf(features_line, sizeof(features_line), "  .%-40s: %d\n", "sysctl_sched_features", 77435);
	snprintf(nr_running, sizeof(nr_running), "  .%-30s: ", "nr_running");
	snprintf(rt_runtime, sizeof(rt_runtime), "  .%-30s: ", "rt_runtime");
	const char *const lines[] = {
		"sysctl_sched\n", features_line, "cpu#0, ", nr_running, "\ncfs_rq[0]:/\n", "\nrt_rq[0]:\n",
		rt_runtime, "\nrunnable tasks:\n",
	};
	for (size_t i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) {
		if (!strstr(text, lines[i])) {
			printf("/proc/sched_debug lacks \"%s\"\n", lines[i]);
			check_failures++;
		}
	}
	/* 950 ms a second, plus what a processor borrowed from the others'
	 * spare time when its real-time tasks ran out (a loaded host can make
	 * them), up to the whole period. */
	const char *runtime = strstr(text, rt_runtime);
	if (runtime) {
		double ms = strtod(runtime + strlen(rt_runtime), NULL);
		if (ms < 950.0 || ms > 1000.0) {
			printf("rt_rq[0] has a runtime of %f ms\n", ms);
			check_failures++;
		}
	}
	/* Small reads give the same text. */
	static char again[1 << 16];
	int fd = open("/proc/sched_debug", O_RDONLY);
	CHECK(fd >= 0);
	size_t total = 0;
	long n;
	while (total < sizeof(again) - 1 && (n = read(fd, again + total, 7)) > 0)
		total += (size_t)n;
	again[total] = 0;
	close(fd);
	CHECK(strncmp(again, "Sched Debug Version", 19) == 0 && strstr(again, "runnable tasks:") != NULL);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int mounted_debug = mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL) == 0;

	attr_table();
	sched_debug();
	rt_sysctls();
	fair_sysctls();
	features();
	admission();
	deadline_throttled();
	rt_hog_throttled();

	if (mounted_debug)
		CHECK_OK(umount("/sys/kernel/debug"));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
