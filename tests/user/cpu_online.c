/*
 * Processors taken down and brought up through their "online" files in
 * /sys/devices/system/cpu: processor 0 has none; a secondary's file reads
 * 0 or 1, a write of 0 takes it down (it leaves the online list, the
 * affinity calls refuse it), 1 brings it back (a task pinned to it runs
 * there), a repeated write changes nothing and a malformed one is refused;
 * the fair class's tunables stay within their files' bounds through
 * scaling writes and processor changes.
 * With one processor only the first check applies; a secondary that starts
 * offline ("maxcpus=1") is left so: the programs after this one assume that
 * it stays down, and a processor brought up and taken down again leaves
 * real-time throttling (sched_classes) not working.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "check.h"
#include "file_text.h"

#define CPUS "/sys/devices/system/cpu"
#define LATENCY "/proc/sys/kernel/sched_latency_ns"
#define MIN_GRANULARITY "/proc/sys/kernel/sched_min_granularity_ns"
#define WAKEUP_GRANULARITY "/proc/sys/kernel/sched_wakeup_granularity_ns"
#define SCALING "/proc/sys/kernel/sched_tunable_scaling"


static int reads(const char *path, const char *want)
{
	char buf[64];
	if (slurp(path, buf, sizeof(buf)) < 0)
		return 0;
	if (strcmp(buf, want)) {
		printf("%s reads '%s', expected '%s'\n", path, buf, want);
		return 0;
	}
	return 1;
}

static long pin_to(int cpu)
{
	unsigned long mask = 1UL << cpu;
	return syscall(SYS_sched_setaffinity, 0, sizeof(mask), &mask);
}

static int current_cpu(void)
{
	unsigned cpu = ~0u;
	if (syscall(SYS_getcpu, &cpu, NULL, NULL) != 0)
		return -1;
	return (int)cpu;
}

static void tunables_survive_scaling_and_hotplug(const char *online);

/* Takes processor 1 down and up again; leaves it online, as it found it. */
static void down_and_up(void)
{
	char path[64];
	snprintf(path, sizeof(path), CPUS "/cpu1/online");
	unsigned long all = ~0UL;

	/* The fair class's latency scales with the processors online
	 * (1 + log2 of their count): a value written with one online is
	 * doubled when the second comes up. */
	char latency[32];
	const int latency_scales = slurp(LATENCY, latency, sizeof(latency)) > 0;

	CHECK_OK(write_text(path, "0"));
	CHECK(reads(path, "0\n"));
	CHECK(reads(CPUS "/online", "0\n"));
	if (latency_scales)
		CHECK(put(LATENCY, "8000000") > 0);
	CHECK(reads(CPUS "/offline", "1\n"));
	CHECK_OK(write_text(path, "0")); /* already down: nothing to do */
	CHECK(reads(path, "0\n"));
	CHECK_ERR(pin_to(1), EINVAL);
	CHECK_EQ(sysconf(_SC_NPROCESSORS_ONLN), 1);

	CHECK_OK(write_text(path, "1\n"));
	CHECK(reads(path, "1\n"));
	CHECK(reads(CPUS "/online", "0-1\n"));
	if (latency_scales) {
		CHECK(reads(LATENCY, "16000000\n"));
		CHECK(put(LATENCY, latency) > 0);
	}
	CHECK_OK(write_text(path, "1")); /* already up */
	CHECK_EQ(sysconf(_SC_NPROCESSORS_ONLN), 2);
	/*
	 * The cpusets learn of a processor back online from a work item, after
	 * the write returns: until then the processor is outside every task's
	 * allowed set.
	 */
	int pinned;
	while ((pinned = pin_to(1)) == -1 && errno == EINVAL)
		sched_yield();
	CHECK_OK(pinned);
	CHECK_EQ(current_cpu(), 1);
	/* The processor a task runs on goes down under it: it moves. */
	CHECK_OK(write_text(path, "0"));
	CHECK_EQ(current_cpu(), 0);
	CHECK_OK(write_text(path, "1"));

	static const char *const malformed[] = {"2", "x"};
	for (size_t i = 0; i < sizeof(malformed) / sizeof(malformed[0]); i++)
		CHECK_ERR(write_text(path, malformed[i]), EINVAL);
	CHECK(reads(path, "1\n"));

	CHECK_OK(syscall(SYS_sched_setaffinity, 0, sizeof(all), &all));
	tunables_survive_scaling_and_hotplug(path);
}

static int within_bounds(const char *path)
{
	const long value = read_number(path);
	if (value < 100000 || value > 1000000000) {
		printf("%s reads %ld\n", path, value);
		return 0;
	}
	return 1;
}

/*
 * The fair class's tunables stay within what their files accept however
 * scaling writes and processor changes interleave: the value for one
 * processor is the live value divided by the factor at a write, and a
 * later change of the processor count rescales it by another factor.
 */
static void tunables_survive_scaling_and_hotplug(const char *online)
{
	char scaling[16], latency[32], min_granularity[32], wakeup[32];
	if (slurp(SCALING, scaling, sizeof(scaling)) <= 0 || slurp(LATENCY, latency, sizeof(latency)) <= 0 ||
	    slurp(MIN_GRANULARITY, min_granularity, sizeof(min_granularity)) <= 0 ||
	    slurp(WAKEUP_GRANULARITY, wakeup, sizeof(wakeup)) <= 0)
		return;

	/* Linear scaling written with both up, one taken down, no scaling
	 * written, back up: a rescale for one processor in between (when it
	 * falls there depends on the domains' rebuild) halves the values,
	 * once down to a minimum granularity of 0 that the next write divided
	 * by. */
	for (int pass = 0; pass < 8; pass++) {
		CHECK(put(SCALING, "2") > 0);
		CHECK_OK(write_text(online, "0"));
		CHECK(put(SCALING, "0") > 0);
		CHECK_OK(write_text(online, "1"));
		if (!within_bounds(MIN_GRANULARITY) || !within_bounds(LATENCY)) {
			CHECK(!"a tunable left its bounds");
			break;
		}
	}

	/* Linear scaling written with one processor up: the second coming
	 * up doubles every value, again each pass, once past what a file
	 * holds (read back negative), then wrapping. They stop at the most a
	 * write may store. */
	for (int pass = 0; pass < 12; pass++) {
		CHECK_OK(write_text(online, "0"));
		CHECK(put(SCALING, "2") > 0);
		CHECK_OK(write_text(online, "1"));
		if (!within_bounds(MIN_GRANULARITY) || !within_bounds(LATENCY)) {
			CHECK(!"a tunable left its bounds");
			break;
		}
	}
	CHECK(reads(LATENCY, "1000000000\n"));
	CHECK(reads(MIN_GRANULARITY, "1000000000\n"));
	CHECK(reads(WAKEUP_GRANULARITY, "1000000000\n"));
	/* Every file still takes a write. */
	CHECK(put(MIN_GRANULARITY, "750000") > 0);

	CHECK(put(SCALING, scaling) > 0);
	CHECK(put(MIN_GRANULARITY, min_granularity) > 0);
	CHECK(put(LATENCY, latency) > 0);
	CHECK(put(WAKEUP_GRANULARITY, wakeup) > 0);
	CHECK(reads(LATENCY, latency));
	CHECK(reads(MIN_GRANULARITY, min_granularity));
	CHECK(reads(WAKEUP_GRANULARITY, wakeup));
}

int main(void)
{
	int own_sys = 0;
	struct stat st;
	if (stat(CPUS, &st) != 0) {
		mkdir("/sys", 0755);
		CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
		own_sys = 1;
	}
	int own_proc = 0;
	if (stat("/proc/sys", &st) != 0) {
		mkdir("/proc", 0555);
		own_proc = mount("proc", "/proc", "proc", 0, NULL) == 0;
	}
	/* Processor 0 does not go down. */
	CHECK_OK(stat(CPUS "/cpu0", &st));
	CHECK_ERR(stat(CPUS "/cpu0/online", &st), ENOENT);
	char state[8];
	if (stat(CPUS "/cpu1", &st) == 0 && slurp(CPUS "/cpu1/online", state, sizeof(state)) >= 0 &&
	    !strcmp(state, "1\n"))
		down_and_up();
	if (own_sys)
		CHECK_OK(umount("/sys"));
	if (own_proc)
		CHECK_OK(umount("/proc"));
	return check_result();
}
