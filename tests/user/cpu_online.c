/*
 * Processors taken down and brought up through their "online" files in
 * /sys/devices/system/cpu: processor 0 has none; a secondary's file reads
 * 0 or 1, a write of 0 takes it down (it leaves the online list, the
 * affinity calls refuse it), 1 brings it back (a task pinned to it runs
 * there), a repeated write changes nothing and a malformed one is refused.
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
