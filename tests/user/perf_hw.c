/*
 * Processor counters as programs use them. With a counter driver (the
 * simulated PMU's boot): the "cpu" PMU's sysfs files, cycles and
 * instructions counted over a busy loop, cycles sampled into the mapped
 * ring through the overflow interrupt, a counter read with rdpmc at the
 * index the control page names, and the rdpmc switch. Without one (every
 * other boot): hardware, raw and cache events are not found.
 */
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "perf_attr.h"
#include "perf_rate.h"
#include "test_mounts.h"

enum { TYPE_HARDWARE = 0, TYPE_HW_CACHE = 3, TYPE_RAW = 4 };
enum { HW_CPU_CYCLES = 0, HW_INSTRUCTIONS = 1 };
#define F_DISABLED (1ULL << 0)
#define F_EXCLUDE_KERNEL (1ULL << 5)
#define F_EXCLUDE_HV (1ULL << 6)
#define SAMPLE_IP (1ULL << 0)
#define FORMAT_TOTAL_TIME_ENABLED (1ULL << 0)
#define FORMAT_TOTAL_TIME_RUNNING (1ULL << 1)
#define RECORD_SAMPLE 9

/* Control-page offsets. */
#define PG_LOCK 8
#define PG_INDEX 12
#define PG_OFFSET 16
#define PG_CAPABILITIES 40
#define PG_PMC_WIDTH 48
#define PG_DATA_HEAD 1024
#define CAP_USER_RDPMC (1ULL << 2)

static const char *cpu_dir = "/sys/bus/event_source/devices/cpu";

static struct attr hw_attr(uint32_t type, uint64_t config)
{
	struct attr a = perf_attr_of(type, config);
	a.flags = F_EXCLUDE_KERNEL | F_EXCLUDE_HV;
	a.read_format = FORMAT_TOTAL_TIME_ENABLED | FORMAT_TOTAL_TIME_RUNNING;
	return a;
}


static volatile uint64_t sink;

/* Busy work in user mode until the event's count passes `enough`. */
static uint64_t spin_until(int fd, uint64_t enough)
{
	uint64_t v[3] = {0, 0, 0};
	for (int round = 0; round < 1000000; round++) {
		for (int i = 0; i < 100000; i++)
			sink += (uint64_t)i * 3;
		if (read(fd, v, sizeof(v)) != sizeof(v))
			return 0;
		if (v[0] >= enough)
			break;
	}
	return v[0];
}

static void test_without_driver(void)
{
	static const struct {
		uint32_t type;
		uint64_t config;
	} cases[] = {
		{TYPE_HARDWARE, HW_CPU_CYCLES}, {TYPE_HARDWARE, HW_INSTRUCTIONS}, {TYPE_RAW, 0x3c}, {TYPE_HW_CACHE, 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct attr a = hw_attr(cases[i].type, cases[i].config);
		CHECK_ERR(perf_open(&a, 0, -1, -1, 0), ENOENT);
	}
}

static void test_sysfs_files(void)
{
	static const struct {
		const char *file, *text;
	} files[] = {
		{"type", "4\n"},
		{"rdpmc", "1\n"},
		{"format/event", "config:0-7\n"},
		{"format/umask", "config:8-15\n"},
		{"format/cmask", "config:24-31\n"},
		{"events/cpu-cycles", "event=0x3c\n"},
		{"events/instructions", "event=0xc0\n"},
		{"events/cache-misses", "event=0x2e,umask=0x41\n"},
		{"events/ref-cycles", "event=0x00,umask=0x03\n"},
	};
	char path[160], buf[128];
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		snprintf(path, sizeof(path), "%s/%s", cpu_dir, files[i].file);
		CHECK(slurp(path, buf, sizeof(buf)) >= 0);
		if (strcmp(buf, files[i].text) != 0) {
			printf("perf_hw: %s reads \"%s\", expected \"%s\"\n", files[i].file, buf, files[i].text);
			check_failures++;
		}
	}
	/* Generic events the model does not map are not listed. */
	snprintf(path, sizeof(path), "%s/events/stalled-cycles-backend", cpu_dir);
	CHECK(access(path, F_OK) == -1 && errno == ENOENT);
	snprintf(path, sizeof(path), "%s/rdpmc", cpu_dir);
	CHECK(write_text(path, "junk") == -1 && errno == EINVAL);
	CHECK(slurp(path, buf, sizeof(buf)) >= 0 && strcmp(buf, "1\n") == 0);
}

static void test_counting(void)
{
	static const uint64_t configs[] = {HW_CPU_CYCLES, HW_INSTRUCTIONS};
	for (size_t i = 0; i < 2; i++) {
		struct attr a = hw_attr(TYPE_HARDWARE, configs[i]);
		int fd = (int)perf_open(&a, 0, -1, -1, 0);
		CHECK(fd >= 0);
		if (fd < 0)
			continue;
		uint64_t count = spin_until(fd, 1000000);
		CHECK(count >= 1000000);
		uint64_t v[3];
		CHECK(read(fd, v, sizeof(v)) == sizeof(v));
		CHECK(v[1] > 0 && v[2] > 0 && v[2] <= v[1]);
		close(fd);
	}
}

static void test_sampling(void)
{
	struct attr a = hw_attr(TYPE_HARDWARE, HW_CPU_CYCLES);
	a.sample_period = 2000000;
	a.sample_type = SAMPLE_IP;
	a.wakeup_events = 1;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	const long page = sysconf(_SC_PAGESIZE);
	const size_t len = (size_t)page * 9;
	unsigned char *map = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	if (map == MAP_FAILED) {
		close(fd);
		return;
	}
	volatile uint64_t *head = (volatile uint64_t *)(map + PG_DATA_HEAD);
	for (int round = 0; round < 1000000 && *head < 64; round++)
		for (int i = 0; i < 100000; i++)
			sink += (uint64_t)i;
	uint64_t h = *head;
	CHECK(h >= 16);
	/* The first record is a sample with the IP. */
	unsigned char *data = map + page;
	uint32_t type;
	uint16_t size;
	memcpy(&type, data, 4);
	memcpy(&size, data + 6, 2);
	CHECK_EQ(type, RECORD_SAMPLE);
	CHECK_EQ(size, 16);
	munmap(map, len);
	close(fd);
}

static uint64_t rdpmc(uint32_t index)
{
	uint32_t lo, hi;
	__asm__ volatile("rdpmc" : "=a"(lo), "=d"(hi) : "c"(index));
	return ((uint64_t)hi << 32) | lo;
}

/* An instructions counter of this task with its control page mapped
 * read-only in *pg: the counter's descriptor, or -1 once the failure is
 * checked. */
static int instructions_with_control_page(unsigned char **pg, long page)
{
	struct attr a = hw_attr(TYPE_HARDWARE, HW_INSTRUCTIONS);
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	if (fd < 0)
		return -1;
	*pg = mmap(NULL, (size_t)page, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(*pg != MAP_FAILED);
	if (*pg == MAP_FAILED) {
		close(fd);
		return -1;
	}
	return fd;
}

static void test_rdpmc(void)
{
	const long page = sysconf(_SC_PAGESIZE);
	unsigned char *pg;
	int fd = instructions_with_control_page(&pg, page);
	if (fd < 0)
		return;
	spin_until(fd, 100000);
	uint64_t caps;
	memcpy(&caps, pg + PG_CAPABILITIES, 8);
	CHECK(caps & CAP_USER_RDPMC);
	uint16_t width;
	memcpy(&width, pg + PG_PMC_WIDTH, 2);
	CHECK_EQ(width, 48);
	/* Read the count the control page's way: offset plus the counter,
	 * retried while the sequence moves. */
	uint64_t count = 0;
	uint32_t index = 0;
	for (int tries = 0; tries < 1000; tries++) {
		uint32_t seq = *(volatile uint32_t *)(pg + PG_LOCK);
		__sync_synchronize();
		index = *(volatile uint32_t *)(pg + PG_INDEX);
		int64_t offset = *(volatile int64_t *)(pg + PG_OFFSET);
		if (!index)
			break;
		uint64_t pmc = rdpmc(index - 1);
		pmc <<= 64 - width;
		count = (uint64_t)(offset + ((int64_t)pmc >> (64 - width)));
		__sync_synchronize();
		if (*(volatile uint32_t *)(pg + PG_LOCK) == seq)
			break;
	}
	CHECK(index != 0);
	/* Instructions run on fixed counter 0: rdpmc index bit 30. */
	CHECK_EQ(index - 1, 1U << 30);
	uint64_t v[3];
	CHECK(read(fd, v, sizeof(v)) == sizeof(v));
	CHECK(count >= 100000 && count <= v[0]);
	munmap(pg, (size_t)page);
	close(fd);
}

/* The errors of what the counters cannot do, and a group one event larger
 * than the counters (4 general and 3 fixed on the simulated Haswell). */
static void test_refusals(void)
{
	static const struct {
		uint32_t type;
		uint64_t config, config1, period, precise;
		int err;
	} cases[] = {
		{TYPE_HW_CACHE, 7, 0, 0, 0, EINVAL},            /* cache type 7 */
		{TYPE_HARDWARE, 10, 0, 0, 0, EINVAL},           /* no such generic id */
		{TYPE_RAW, 0x01b7, 1ULL << 63, 0, 0, EINVAL},   /* offcore filter outside its bits */
		{TYPE_HARDWARE, HW_CPU_CYCLES, 0, 0, 3, EOPNOTSUPP}, /* precise beyond PEBS and LBR */
		{TYPE_RAW, 0x77, 0, 1000, 1, EINVAL},           /* precise on an event PEBS cannot count */
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct attr a = hw_attr(cases[i].type, cases[i].config);
		a.config1 = cases[i].config1;
		a.sample_period = cases[i].period;
		a.flags |= cases[i].precise << 15;
		errno = 0;
		long fd = perf_open(&a, 0, -1, -1, 0);
		if (fd != -1 || errno != cases[i].err) {
			printf("perf_hw: refusal case %zu gave %ld errno %d, expected errno %d\n", i, fd, errno,
			       cases[i].err);
			check_failures++;
		}
		if (fd >= 0)
			close((int)fd);
	}

	static const uint64_t group[] = {0x77, 0x77, 0x77, 0x77, 0x00c0, 0x003c, 0x0300};
	int fds[8];
	int n = 0;
	for (size_t i = 0; i < sizeof(group) / sizeof(group[0]); i++) {
		struct attr a = hw_attr(TYPE_RAW, group[i]);
		a.read_format = 0;
		fds[n] = (int)perf_open(&a, 0, -1, n ? fds[0] : -1, 0);
		CHECK(fds[n] >= 0);
		if (fds[n] >= 0)
			n++;
	}
	struct attr a = hw_attr(TYPE_RAW, 0x77);
	a.read_format = 0;
	CHECK_ERR(perf_open(&a, 0, -1, n ? fds[0] : -1, 0), EINVAL);
	while (n > 0)
		close(fds[--n]);
}

/* Writing 0 to the rdpmc file takes the index off the control page. */
static void test_rdpmc_switch(void)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/rdpmc", cpu_dir);
	const long page = sysconf(_SC_PAGESIZE);
	unsigned char *pg;
	int fd = instructions_with_control_page(&pg, page);
	if (fd < 0)
		return;
	CHECK(write_text(path, "0") == 0);
	/* The page is refreshed when the event is next scheduled or read. */
	CHECK(ioctl(fd, IOC_DISABLE, 0) == 0 && ioctl(fd, IOC_ENABLE, 0) == 0);
	spin_until(fd, 1000);
	uint64_t caps;
	memcpy(&caps, pg + PG_CAPABILITIES, 8);
	CHECK(!(caps & CAP_USER_RDPMC));
	CHECK_EQ(*(volatile uint32_t *)(pg + PG_INDEX), 0);
	munmap(pg, (size_t)page);
	CHECK(write_text(path, "0x1") == 0);
	close(fd);
}

/* Exact counts and samples from events the simulated PMU is told to add
 * (debugfs pmu_sim/count: "CPU COUNTER N MODE"), on an event code its
 * timer does not advance. The program stays on processor 0 and finds its
 * counter from the control page's rdpmc index. */
static void test_injected_events(void)
{
	const char *count_file = "/sys/kernel/debug/pmu_sim/count";
	test_mount_unless("/sys/kernel/debug/pmu_sim", "/sys/kernel/debug", 0755, "debugfs");
	cpu_set_t set, saved;
	CHECK(sched_getaffinity(0, sizeof(saved), &saved) == 0);
	CPU_ZERO(&set);
	CPU_SET(0, &set);
	CHECK(sched_setaffinity(0, sizeof(set), &set) == 0);

	struct perf_rate_saved rate;
	perf_full_rate_begin(&rate);

	struct attr a = hw_attr(TYPE_RAW, 0x77);
	a.flags = F_EXCLUDE_HV; /* user and kernel */
	a.sample_period = 1000;
	a.sample_type = SAMPLE_IP;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	const long page = sysconf(_SC_PAGESIZE);
	const size_t len = (size_t)page * 9;
	unsigned char *map = fd >= 0 ? mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
	CHECK(map != MAP_FAILED);
	if (map != MAP_FAILED) {
		uint32_t index = *(volatile uint32_t *)(map + PG_INDEX);
		CHECK(index > 0 && index - 1 < 4);
		char line[64];
		static const struct {
			uint64_t n;
			const char *mode;
			uint64_t want_count, want_bytes;
		} steps[] = {
			{998, "user", 998, 0},    /* two short of the period */
			{2, "kernel", 1000, 16},  /* one sample of 16 bytes */
			{1500, "user", 2500, 32}, /* half a period over: the next is 500 */
			{498, "user", 2998, 32},
			{2, "user", 3000, 48},
			{2500, "user", 5500, 64}, /* past two periods: one sample, restarted */
			{998, "user", 6498, 64},
			{2, "user", 6500, 80},
		};
		/* Never one short between steps: a task switch there stops and
		 * restarts the counter, and a counter restarted with one event
		 * left is given two (a processor quirk), which would move the
		 * next sample by one event. */
		for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]) && index; i++) {
			snprintf(line, sizeof(line), "0 %u %llu %s", index - 1, (unsigned long long)steps[i].n,
				 steps[i].mode);
			CHECK(write_text(count_file, line) == 0);
			uint64_t v[3];
			CHECK(read(fd, v, sizeof(v)) == sizeof(v));
			CHECK_EQ(v[0], steps[i].want_count);
			CHECK_EQ(*(volatile uint64_t *)(map + PG_DATA_HEAD), steps[i].want_bytes);
		}
		CHECK(write_text(count_file, "0 40 1 user") == -1 && errno == EINVAL);
		CHECK(write_text(count_file, "0 0 1 sideways") == -1 && errno == EINVAL);
		munmap(map, len);
	}
	if (fd >= 0)
		close(fd);
	perf_full_rate_end(&rate);
	CHECK(sched_setaffinity(0, sizeof(saved), &saved) == 0);
}

/* The overflow interrupts show in /proc/interrupts' PMI row. */
static void test_pmi_row(void)
{
	test_mount_kept("/proc", 0555, "proc");
	FILE *f = fopen("/proc/interrupts", "r");
	CHECK(f != NULL);
	if (!f)
		return;
	char line[512];
	unsigned long long total = 0;
	int found = 0;
	while (fgets(line, sizeof(line), f)) {
		char *p = line;
		while (*p == ' ')
			p++;
		if (strncmp(p, "PMI:", 4) != 0)
			continue;
		found = 1;
		p += 4;
		for (;;) {
			char *end;
			unsigned long long v = strtoull(p, &end, 10);
			if (end == p)
				break;
			total += v;
			p = end;
		}
	}
	fclose(f);
	CHECK(found);
	CHECK(total >= 4); /* at least the injected overflows above */
}

int main(void)
{
	test_mount_unless("/sys/bus", "/sys", 0555, "sysfs");
	if (access(cpu_dir, F_OK) != 0) {
		test_without_driver();
	} else {
		test_sysfs_files();
		test_counting();
		test_sampling();
		test_rdpmc();
		test_refusals();
		test_rdpmc_switch();
		test_injected_events();
		test_pmi_row();
	}
	CHECK(test_unmount_all() == 0);
	return check_result();
}
