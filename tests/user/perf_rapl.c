/*
 * The RAPL energy PMU "power" as programs use it (the simulated PMU's
 * client and server boots): its sysfs files, a package-energy counter of
 * CPU 0 read through perf_event_open until energy has been used, and the
 * refusals of sampling, exclusions and task-bound events. Without it
 * (every other boot) the PMU's directory is absent.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "perf_attr.h"
#include "test_mounts.h"

#define F_EXCLUDE_KERNEL (1ULL << 5)

static const char *power_dir = "/sys/bus/event_source/devices/power";


static uint32_t power_type(void)
{
	char path[128], buf[32];
	snprintf(path, sizeof(path), "%s/type", power_dir);
	CHECK(slurp(path, buf, sizeof(buf)) >= 0);
	return (uint32_t)strtoul(buf, NULL, 10);
}

static struct attr energy_attr(uint64_t config)
{
	return perf_attr_of(power_type(), config);
}

static void test_sysfs_files(void)
{
	const struct {
		const char *file, *text;
	} files[] = {
		{"format/event", "config:0-7\n"},
		{"events/energy-pkg", "event=0x02"},
		{"events/energy-cores", "event=0x01"},
		{"events/energy-pkg.unit", "Joules"},
		{"events/energy-pkg.scale", "2.3283064365386962890625e-10"},
		{"cpumask", "0\n"},
	};
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[160], buf[128];
		snprintf(path, sizeof(path), "%s/%s", power_dir, files[i].file);
		CHECK(slurp(path, buf, sizeof(buf)) >= 0);
		CHECK(strcmp(buf, files[i].text) == 0);
	}
}

/* Reads the package energy until it has moved: the layer's timer adds
 * energy while the counter is read. */
static void test_counting(void)
{
	struct attr a = energy_attr(2);
	int fd = (int)perf_open(&a, -1, 0, -1, 0);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	uint64_t first = 0, now = 0;
	CHECK(read(fd, &first, sizeof(first)) == (ssize_t)sizeof(first));
	for (long i = 0; i < 100000000L; i++) {
		CHECK(read(fd, &now, sizeof(now)) == (ssize_t)sizeof(now));
		if (now != first)
			break;
		sched_yield();
	}
	CHECK(now > first);
	/* Counts are in 2^-32 Joules of a 2^-16 Joule hardware unit. */
	CHECK((now - first) % (1ULL << 16) == 0);
	printf("perf_rapl: energy-pkg moved by %llu units of 2^-32 J\n", (unsigned long long)(now - first));
	close(fd);
}

static void test_refusals(void)
{
	struct attr a = energy_attr(2);
	a.sample_period = 1000;
	CHECK_ERR(perf_open(&a, -1, 0, -1, 0), EINVAL);
	a = energy_attr(2);
	a.flags = F_EXCLUDE_KERNEL;
	CHECK_ERR(perf_open(&a, -1, 0, -1, 0), EINVAL);
	a = energy_attr(9);
	CHECK_ERR(perf_open(&a, -1, 0, -1, 0), EINVAL);
	/* No task context: an event bound to a task is refused. */
	a = energy_attr(2);
	CHECK(perf_open(&a, 0, -1, -1, 0) == -1);
}

int main(void)
{
	test_mount_unless("/sys/bus", "/sys", 0555, "sysfs");
	if (access(power_dir, F_OK) != 0) {
		printf("perf_rapl: no RAPL PMU on this machine\n");
	} else {
		test_sysfs_files();
		test_counting();
		test_refusals();
	}
	CHECK(test_unmount_all() == 0);
	return check_result();
}
