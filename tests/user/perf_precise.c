/* Precise sampling and branch-stack sampling through perf_event_open on
 * the simulated PMU's debug store: a precise_ip 2 event's sample names the
 * eventing instruction of this program exactly (through the record's real
 * IP, or through the last branch and the decoder reading this program's
 * code), and a branch-stack sample keeps only the calls asked for,
 * classified from this program's own instructions. The simulated PMU is
 * driven through debugfs (pmu_sim/count, pmu_sim/pebs, pmu_sim/branch);
 * without it the program checks only that precise events are refused. */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "perf_attr.h"
#include "test_mounts.h"

#define TYPE_RAW 4
#define F_EXCLUDE_KERNEL (1ULL << 5)
#define F_EXCLUDE_HV (1ULL << 6)
#define PRECISE(n) ((uint64_t)(n) << 15)
#define SAMPLE_IP (1ULL << 0)
#define SAMPLE_BRANCH_STACK (1ULL << 11)
#define BRANCH_USER 0x1
#define BRANCH_ANY_CALL 0x10
#define RECORD_SAMPLE 9
#define MISC_EXACT_IP 0x4000
#define PG_INDEX 12
#define PG_DATA_HEAD 1024

/* Instructions the samples point at; never run. */
__asm__(".pushsection .text\n"
	".globl pp_jmp, pp_call, pp_target, pp_ret\n"
	"pp_jmp: jmp pp_target\n"
	"pp_call: call pp_ret\n"
	"pp_target: movq %rdi, %rax\n"
	"addq $1, %rax\n"
	"pp_ret: ret\n"
	".popsection\n");
extern const unsigned char pp_jmp[], pp_call[], pp_target[], pp_ret[];

static const char *debug_dir = "/sys/kernel/debug/pmu_sim";

static int control(const char *file, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/%s", debug_dir, file);
	return write_text(path, text);
}

static void branch(const void *from, const void *to)
{
	char line[96];
	snprintf(line, sizeof(line), "0 %lx %lx 0", (unsigned long)from, (unsigned long)to);
	CHECK(control("branch", line) == 0);
}

/* An event of this program sampled into a mapped ring. */
struct sampled {
	int fd;
	unsigned char *map;
	size_t len;
	uint32_t counter;
};

static int open_sampled(struct attr *a, struct sampled *s)
{
	s->fd = (int)perf_open(a, 0, -1, -1, 0);
	if (s->fd < 0)
		return -1;
	const long page = sysconf(_SC_PAGESIZE);
	s->len = (size_t)page * 9;
	s->map = mmap(NULL, s->len, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
	CHECK(s->map != MAP_FAILED);
	uint32_t index = s->map != MAP_FAILED ? *(volatile uint32_t *)(s->map + PG_INDEX) : 0;
	CHECK(index > 0);
	s->counter = index - 1;
	return 0;
}

static void close_sampled(struct sampled *s)
{
	if (s->map != MAP_FAILED)
		munmap(s->map, s->len);
	close(s->fd);
}

/* Drives the counter over its period: one sample in the ring. */
static const uint64_t *overflow(struct sampled *s, uint64_t period, uint16_t *misc)
{
	char line[64];
	snprintf(line, sizeof(line), "0 %u %llu user", s->counter, (unsigned long long)period);
	CHECK(control("count", line) == 0);
	CHECK(*(volatile uint64_t *)(s->map + PG_DATA_HEAD) > 0);
	const unsigned char *rec = s->map + sysconf(_SC_PAGESIZE);
	uint32_t type;
	memcpy(&type, rec, 4);
	memcpy(misc, rec + 4, 2);
	CHECK_EQ(type, RECORD_SAMPLE);
	return (const uint64_t *)(rec + 8);
}

static void test_precise_ip(uint64_t config)
{
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = TYPE_RAW;
	a.size = sizeof(a);
	a.config = config;
	a.flags = F_EXCLUDE_KERNEL | F_EXCLUDE_HV | PRECISE(2);
	a.sample_period = 1000;
	a.sample_type = SAMPLE_IP;
	struct sampled s;
	CHECK(open_sampled(&a, &s) == 0);
	if (s.fd < 0)
		return;
	/* The record's IP is after the eventing instruction (the first at
	 * pp_target); its real IP is that instruction. Older formats find it
	 * from the last branch, which ends at pp_target. */
	char line[128];
	snprintf(line, sizeof(line), "%lx %lx 0 0 0", (unsigned long)(pp_target + 3), (unsigned long)pp_target);
	CHECK(control("pebs", line) == 0);
	branch(pp_jmp, pp_target);
	uint16_t misc = 0;
	const uint64_t *ip = overflow(&s, 1000, &misc);
	CHECK_EQ(*ip, (uint64_t)(uintptr_t)pp_target);
	CHECK(misc & MISC_EXACT_IP);
	close_sampled(&s);
}

static void test_branch_stack(void)
{
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = TYPE_RAW;
	a.size = sizeof(a);
	a.config = 0x77; /* an event the model's timer leaves alone */
	a.flags = F_EXCLUDE_KERNEL | F_EXCLUDE_HV;
	a.sample_period = 100;
	a.sample_type = SAMPLE_IP | SAMPLE_BRANCH_STACK;
	a.branch_sample_type = BRANCH_USER | BRANCH_ANY_CALL;
	struct sampled s;
	CHECK(open_sampled(&a, &s) == 0);
	if (s.fd < 0)
		return;
	branch(pp_call, pp_ret);
	branch(pp_jmp, pp_target);
	uint16_t misc = 0;
	const uint64_t *p = overflow(&s, 100, &misc);
	/* ip, then the stack: only the call is kept. */
	CHECK_EQ(p[1], 1);
	CHECK_EQ(p[2], (uint64_t)(uintptr_t)pp_call);
	CHECK_EQ(p[3], (uint64_t)(uintptr_t)pp_ret);
	close_sampled(&s);
}

int main(void)
{
	test_mount_unless("/sys/bus", "/sys", 0555, "sysfs");
	test_mount_unless("/sys/kernel/debug/tracing", "/sys/kernel/debug", 0755, "debugfs");
	char path[128];
	snprintf(path, sizeof(path), "%s/pebs", debug_dir);
	if (access(path, F_OK) != 0) {
		/* No debug store here: precise events are refused. */
		struct attr a;
		memset(&a, 0, sizeof(a));
		a.type = 0; /* cycles */
		a.size = sizeof(a);
		a.flags = F_EXCLUDE_KERNEL | F_EXCLUDE_HV | PRECISE(2);
		long fd = perf_open(&a, 0, -1, -1, 0);
		CHECK(fd == -1 && (errno == ENOENT || errno == EOPNOTSUPP));
	} else {
		cpu_set_t set, saved;
		CHECK(sched_getaffinity(0, sizeof(saved), &saved) == 0);
		CPU_ZERO(&set);
		CPU_SET(0, &set);
		CHECK(sched_setaffinity(0, sizeof(set), &set) == 0);
		/* Branches retired on most models, memory loads on Core 2. */
		struct attr probe;
		memset(&probe, 0, sizeof(probe));
		probe.type = TYPE_RAW;
		probe.size = sizeof(probe);
		probe.config = 0x01c4;
		probe.flags = F_EXCLUDE_KERNEL | F_EXCLUDE_HV | PRECISE(2);
		probe.sample_period = 1000;
		long fd = perf_open(&probe, 0, -1, -1, 0);
		if (fd < 0) {
			probe.config = 0x01cb;
			fd = perf_open(&probe, 0, -1, -1, 0);
		}
		if (fd >= 0) {
			close((int)fd);
			test_precise_ip(probe.config);
		} else {
			/* PEBS off by an erratum: precise sampling is refused. */
			CHECK_EQ(errno, EOPNOTSUPP);
		}
		test_branch_stack();
		CHECK(sched_setaffinity(0, sizeof(saved), &saved) == 0);
	}
	CHECK(test_unmount_all() == 0);
	return check_result();
}
