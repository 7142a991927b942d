/*
 * Performance events as programs use them: counting the task clock,
 * context switches, page faults and processor migrations of a child that
 * runs busybox, with enabled and running times; sampling page faults into
 * the mapped ring with the side-band records of the child's life; and the
 * errors of bad attributes, flags, groups, mappings and requests.
 */
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capabilities.h"
#include "check.h"
#include "file_text.h"
#include "perf_attr.h"
#include "test_mounts.h"

/* The attribute record, 96 bytes. */

enum { TYPE_HARDWARE = 0, TYPE_SOFTWARE = 1 };
enum { SW_CPU_CLOCK = 0, SW_TASK_CLOCK = 1, SW_PAGE_FAULTS = 2, SW_CONTEXT_SWITCHES = 3, SW_CPU_MIGRATIONS = 4,
       SW_DUMMY = 9, SW_MAX = 10 };
/* Flag bits. */
#define F_DISABLED (1ULL << 0)
#define F_INHERIT (1ULL << 1)
#define F_PINNED (1ULL << 2)
#define F_EXCLUSIVE (1ULL << 3)
#define F_EXCLUDE_KERNEL (1ULL << 5)
#define F_MMAP (1ULL << 8)
#define F_COMM (1ULL << 9)
#define F_FREQ (1ULL << 10)
#define F_ENABLE_ON_EXEC (1ULL << 12)
#define F_TASK (1ULL << 13)
#define F_SAMPLE_ID_ALL (1ULL << 18)
#define F_EXCLUDE_CALLCHAIN_USER (1ULL << 22)
/* Sample and read-format bits. */
#define S_IP 1
#define S_TID 2
#define S_TIME 4
#define S_PERIOD 256
#define R_ENABLED 1
#define R_RUNNING 2
#define R_ID 4
#define R_GROUP 8
/* Records. */
enum { REC_MMAP = 1, REC_LOST = 2, REC_COMM = 3, REC_EXIT = 4, REC_FORK = 7, REC_SAMPLE = 9 };
/* Requests. */

struct event_header {
	uint32_t type;
	uint16_t misc;
	uint16_t size;
};

/* The control page: data_head at 1024, data_tail at 1032. */
#define DATA_HEAD_OFFSET 1024
#define DATA_TAIL_OFFSET 1032

static long prctl_perf(int option)
{
	return syscall(SYS_prctl, option, 0, 0, 0, 0);
}

static struct attr sw_attr(uint64_t config)
{
	return perf_attr_of(TYPE_SOFTWARE, config);
}

/* Opens the event in a child without CAP_SYS_ADMIN, for this task or
 * (cpu_wide) for processor 0: nonzero when the open is refused with
 * `want`, or, `want` 0, allowed. */
static int opens_unprivileged(struct attr *a, int cpu_wide, int want)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (drop_effective(21))
			_exit(2);
		long fd = cpu_wide ? perf_open(a, -1, 0, -1, 0) : perf_open(a, 0, -1, -1, 0);
		if (want)
			_exit(fd < 0 && errno == want ? 0 : 1);
		_exit(fd >= 0 ? 0 : 1);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Forks a child that first waits for `wakes` bytes on `gate`, a read for
 * each: 0 in the child, which keeps the read end only; the child's pid in
 * the parent, which keeps the write end only; -1 when either fails. */
static pid_t fork_gated(int gate[2], int wakes)
{
	if (pipe(gate))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(gate[1]);
		for (int i = 0; i < wakes; i++)
			if (read(gate[0], &c, 1) != 1)
				_exit(126);
		return 0;
	}
	close(gate[0]);
	return pid;
}

/* A child that waits for a byte on `gate`, then runs the command through
 * busybox's shell. */
static pid_t start_child(int gate[2], const char *command)
{
	pid_t pid = fork_gated(gate, 1);
	if (pid == 0) {
		int devnull = open("/dev/null", O_WRONLY);
		if (devnull >= 0) {
			dup2(devnull, 1);
			dup2(devnull, 2);
		}
		execl("/bin/busybox", "sh", "-c", command, (char *)NULL);
		_exit(127);
	}
	return pid;
}

static void release_child(int gate[2], pid_t pid)
{
	CHECK(write(gate[1], "g", 1) == 1);
	close(gate[1]);
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void test_counting_child(void)
{
	static const struct {
		uint64_t config;
		const char *name;
		int must_count;
	} events[] = {
		{SW_TASK_CLOCK, "task-clock", 1},
		{SW_CONTEXT_SWITCHES, "context-switches", 0},
		{SW_PAGE_FAULTS, "page-faults", 1},
		{SW_CPU_MIGRATIONS, "cpu-migrations", 0},
	};
	enum { N = sizeof(events) / sizeof(events[0]) };
	int gate[2];
	pid_t pid = start_child(gate, "ls -R / >/dev/null");
	CHECK(pid > 0);
	int fds[N];
	for (int i = 0; i < N; i++) {
		struct attr a = sw_attr(events[i].config);
		a.flags = F_DISABLED | F_ENABLE_ON_EXEC;
		a.read_format = R_ENABLED | R_RUNNING;
		fds[i] = (int)perf_open(&a, pid, -1, -1, 0);
		CHECK(fds[i] >= 0);
	}
	release_child(gate, pid);
	for (int i = 0; i < N; i++) {
		uint64_t v[3] = {0, 0, 0};
		CHECK(read(fds[i], v, sizeof(v)) == (ssize_t)sizeof(v));
		printf("perf_events: %s %llu enabled %llu running %llu\n", events[i].name, (unsigned long long)v[0],
		       (unsigned long long)v[1], (unsigned long long)v[2]);
		if (events[i].must_count)
			CHECK(v[0] > 0);
		CHECK(v[1] > 0);
		CHECK(v[2] <= v[1]);
		close(fds[i]);
	}
}

/* Counting the calling task: an enabled page-fault event counts faults
 * the test makes itself, a reset clears it, a disabled one does not move. */
static void test_self_control(void)
{
	struct attr a = sw_attr(SW_PAGE_FAULTS);
	a.read_format = R_ID;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	enum { PAGES = 16 };
	char *p = mmap(NULL, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	for (int i = 0; i < PAGES; i++)
		p[i * 4096] = 1;
	uint64_t v[2];
	CHECK(read(fd, v, sizeof(v)) == (ssize_t)sizeof(v));
	CHECK(v[0] >= PAGES);
	uint64_t id = 0;
	CHECK(ioctl(fd, IOC_ID, &id) == 0);
	CHECK(id == v[1] && id != 0);
	CHECK(ioctl(fd, IOC_DISABLE, 0) == 0);
	CHECK(ioctl(fd, IOC_RESET, 0) == 0);
	munmap(p, PAGES * 4096);
	p = mmap(NULL, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (int i = 0; i < PAGES; i++)
		p[i * 4096] = 1;
	CHECK(read(fd, v, sizeof(v)) == (ssize_t)sizeof(v));
	CHECK(v[0] == 0);
	CHECK(ioctl(fd, IOC_ENABLE, 0) == 0);
	munmap(p, PAGES * 4096);
	p = mmap(NULL, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (int i = 0; i < PAGES; i++)
		p[i * 4096] = 1;
	CHECK(read(fd, v, sizeof(v)) == (ssize_t)sizeof(v));
	CHECK(v[0] >= PAGES);
	munmap(p, PAGES * 4096);

	/* A read buffer one byte short of the read size. */
	CHECK_ERR(read(fd, v, 15), ENOSPC);
	CHECK_ERR(ioctl(fd, 0x24ff, 0), ENOTTY);
	/* A counting event has no period to change. */
	uint64_t period = 10;
	CHECK_ERR(ioctl(fd, IOC_PERIOD, &period), EINVAL);
	/* Without a buffer, poll gives the hang-up band (0x20006) at once. */
	struct pollfd pfd = {fd, POLLIN | POLLPRI | POLLOUT, 0};
	CHECK(poll(&pfd, 1, 0) == 1 && pfd.revents == (POLLPRI | POLLOUT));
	close(fd);
}

/* A group read: the leader and a member with ids. */
static void test_group_read(void)
{
	struct attr a = sw_attr(SW_PAGE_FAULTS);
	a.read_format = R_GROUP | R_ID | R_ENABLED;
	int leader = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(leader >= 0);
	struct attr b = sw_attr(SW_CONTEXT_SWITCHES);
	b.read_format = R_GROUP | R_ID | R_ENABLED;
	int member = (int)perf_open(&b, 0, -1, leader, 0);
	CHECK(member >= 0);
	/* A pinned member is refused. */
	struct attr c = sw_attr(SW_DUMMY);
	c.flags = F_PINNED;
	CHECK_ERR(perf_open(&c, 0, -1, leader, 0), EINVAL);
	uint64_t v[6];
	CHECK(read(leader, v, sizeof(v)) == (ssize_t)sizeof(v));
	CHECK(v[0] == 2);
	uint64_t id0 = 0, id1 = 0;
	CHECK(ioctl(leader, IOC_ID, &id0) == 0 && ioctl(member, IOC_ID, &id1) == 0);
	CHECK(v[3] == id0 && v[5] == id1);
	CHECK(ioctl(leader, IOC_DISABLE, IOC_FLAG_GROUP) == 0);
	close(member);
	close(leader);
}

/* Inherited counts: the copies in the shell's children are folded into
 * the event when they exit, so the inherited count exceeds the count of
 * the shell alone. */
static void test_inherited_counts(void)
{
	int gate[2];
	pid_t pid = start_child(gate, "ls -R /bin >/dev/null; ls / >/dev/null");
	CHECK(pid > 0);
	struct attr a = sw_attr(SW_PAGE_FAULTS);
	a.flags = F_DISABLED | F_ENABLE_ON_EXEC;
	int alone = (int)perf_open(&a, pid, -1, -1, 0);
	CHECK(alone >= 0);
	a.flags |= F_INHERIT;
	a.read_format = R_ENABLED | R_RUNNING;
	int all = (int)perf_open(&a, pid, -1, -1, 0);
	CHECK(all >= 0);
	/* An inherited event bound to no processor cannot be mapped. */
	CHECK(mmap(NULL, 2 * 4096, PROT_READ, MAP_SHARED, all, 0) == MAP_FAILED && errno == EINVAL);
	release_child(gate, pid);
	uint64_t v_alone = 0, v_all[3] = {0, 0, 0};
	CHECK(read(alone, &v_alone, sizeof(v_alone)) == sizeof(v_alone));
	CHECK(read(all, v_all, sizeof(v_all)) == sizeof(v_all));
	printf("perf_events: page-faults of the shell %llu, with its children %llu\n", (unsigned long long)v_alone,
	       (unsigned long long)v_all[0]);
	CHECK(v_alone > 0);
	CHECK(v_all[0] > v_alone);
	CHECK(v_all[2] <= v_all[1]);
	close(alone);
	close(all);
}

/* The process-control requests switch the caller's own events. */
static void test_task_switch(void)
{
	struct attr a = sw_attr(SW_PAGE_FAULTS);
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	CHECK(prctl_perf(31) == 0);
	uint64_t before = 0, after = 0;
	CHECK(read(fd, &before, sizeof(before)) == sizeof(before));
	char *p = mmap(NULL, 8 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (int i = 0; i < 8; i++)
		p[i * 4096] = 1;
	CHECK(read(fd, &after, sizeof(after)) == sizeof(after));
	CHECK(after == before);
	CHECK(prctl_perf(32) == 0);
	for (int i = 0; i < 8; i++)
		p[i * 4096 + 1] = 1;
	munmap(p, 8 * 4096);
	p = mmap(NULL, 8 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (int i = 0; i < 8; i++)
		p[i * 4096] = 1;
	munmap(p, 8 * 4096);
	CHECK(read(fd, &after, sizeof(after)) == sizeof(after));
	CHECK(after >= before + 8);
	close(fd);
}

static int has_record(const unsigned char *data, uint64_t size, uint64_t head, uint32_t type)
{
	uint64_t pos = 0;
	while (pos + sizeof(struct event_header) <= head) {
		struct event_header h;
		for (size_t i = 0; i < sizeof(h); i++)
			((unsigned char *)&h)[i] = data[(pos + i) & (size - 1)];
		if (h.size < sizeof(h))
			return 0;
		if (h.type == type)
			return 1;
		pos += h.size;
	}
	return 0;
}

/* Sampling every page fault of a child into the mapped ring, with its
 * mapping, name, fork and exit records. */
static void test_sampling_child(void)
{
	enum { DATA_PAGES = 64 };
	int gate[2];
	pid_t pid = start_child(gate, "ls -R /bin >/dev/null; ls / >/dev/null");
	CHECK(pid > 0);
	struct attr a = sw_attr(SW_PAGE_FAULTS);
	a.sample_period = 1;
	a.sample_type = S_IP | S_TID | S_TIME | S_PERIOD;
	a.flags = F_DISABLED | F_ENABLE_ON_EXEC | F_MMAP | F_COMM | F_TASK | F_SAMPLE_ID_ALL;
	a.wakeup_events = 1;
	int fd = (int)perf_open(&a, pid, -1, -1, 0);
	CHECK(fd >= 0);
	size_t len = (1 + DATA_PAGES) * 4096;
	unsigned char *ring = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(ring != MAP_FAILED);
	/* A second mapping of another size is refused; of the same size it
	 * shares the buffer. */
	CHECK(mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL);
	unsigned char *again = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(again != MAP_FAILED);
	release_child(gate, pid);
	uint64_t head = __atomic_load_n((uint64_t *)(ring + DATA_HEAD_OFFSET), __ATOMIC_ACQUIRE);
	printf("perf_events: ring head %llu\n", (unsigned long long)head);
	CHECK(head > 0);
	CHECK(*(uint64_t *)(again + DATA_HEAD_OFFSET) == head);
	const unsigned char *data = ring + 4096;
	uint64_t size = DATA_PAGES * 4096;
	if (head > size)
		head = size; /* only whole records from the start are walked */
	CHECK(has_record(data, size, head, REC_SAMPLE));
	CHECK(has_record(data, size, head, REC_COMM));
	CHECK(has_record(data, size, head, REC_MMAP));
	CHECK(has_record(data, size, head, REC_FORK));
	CHECK(has_record(data, size, head, REC_EXIT));
	/* The first sample: its period is 1 and its pid the child's. */
	uint64_t pos = 0;
	while (pos < head) {
		struct event_header *h = (struct event_header *)(data + pos);
		if (h->type == REC_SAMPLE) {
			uint64_t *f = (uint64_t *)(h + 1);
			uint32_t *tid = (uint32_t *)(f + 1);
			CHECK(h->size == 8 + 8 + 8 + 8 + 8);
			CHECK(tid[0] == (uint32_t)pid);
			CHECK(f[3] == 1);
			break;
		}
		pos += h->size;
	}
	/* Polling after the child wrote: data is there. */
	struct pollfd pfd = {fd, POLLIN, 0};
	CHECK(poll(&pfd, 1, 0) == 1);
	munmap(again, len);
	munmap(ring, len);
	close(fd);
}

/* A sample of a user page fault with the user registers and 64 bytes of
 * the user stack. */
static void test_user_regs_and_stack(void)
{
	struct attr a = sw_attr(SW_PAGE_FAULTS);
	a.sample_period = 1;
	a.sample_type = S_IP | 4096 | 8192; /* REGS_USER, STACK_USER */
	a.sample_regs_user = (1ULL << 7) | (1ULL << 8); /* sp, ip */
	a.sample_stack_user = 64;
	a.flags = F_DISABLED;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	size_t len = 5 * 4096;
	unsigned char *ring = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(ring != MAP_FAILED);
	char *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(ioctl(fd, IOC_ENABLE, 0) == 0);
	*(volatile char *)p = 1;
	CHECK(ioctl(fd, IOC_DISABLE, 0) == 0);
	uint64_t head = __atomic_load_n((uint64_t *)(ring + DATA_HEAD_OFFSET), __ATOMIC_ACQUIRE);
	const unsigned char *data = ring + 4096;
	int found = 0;
	for (uint64_t pos = 0; pos < head && pos < 4 * 4096;) {
		const struct event_header *h = (const struct event_header *)(data + pos);
		if (h->size == 0)
			break;
		if (h->type == REC_SAMPLE && (h->misc & 7) == 2) {
			const uint64_t *f = (const uint64_t *)(h + 1);
			/* ip, abi, sp, ip, stack size, 64 bytes, dynamic size */
			CHECK(h->size == 8 + 8 + 8 + 16 + 8 + 64 + 8);
			CHECK(f[1] == 2);
			CHECK(f[3] == f[0]);
			CHECK(f[4] == 64);
			CHECK(f[5 + 8] == 64);
			found = 1;
			break;
		}
		pos += h->size;
	}
	CHECK(found);
	munmap(p, 4096);
	munmap(ring, len);
	close(fd);
}

/* Mapping records of the caller's own mappings: an anonymous data
 * mapping reaches an event with mmap_data as "//anon" marked as data, and
 * making it executable gives a record to an event with mmap. */
static void test_mapping_records(void)
{
	struct attr a = sw_attr(SW_DUMMY);
	a.flags = F_MMAP | (1ULL << 17); /* mmap, mmap_data */
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	size_t len = 3 * 4096;
	unsigned char *ring = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(ring != MAP_FAILED);
	char *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	CHECK(mprotect(p, 4096, PROT_READ | PROT_EXEC) == 0);
	uint64_t head = __atomic_load_n((uint64_t *)(ring + DATA_HEAD_OFFSET), __ATOMIC_ACQUIRE);
	const unsigned char *data = ring + 4096;
	int data_record = 0, exec_record = 0;
	for (uint64_t pos = 0; pos < head && pos < 2 * 4096;) {
		const struct event_header *h = (const struct event_header *)(data + pos);
		if (h->size == 0)
			break;
		if (h->type == REC_MMAP) {
			const uint64_t *f = (const uint64_t *)(h + 1);
			const char *name = (const char *)(f + 4);
			if (f[1] == (uint64_t)(uintptr_t)p && strcmp(name, "//anon") == 0) {
				if (h->misc & 0x2000)
					data_record = 1;
				else
					exec_record = 1;
				CHECK(h->size == 8 + 8 + 24 + 8);
			}
		}
		pos += h->size;
	}
	CHECK(data_record);
	CHECK(exec_record);
	munmap(p, 4096);
	munmap(ring, len);
	close(fd);
}

static void test_mapping_rules(void)
{
	struct attr a = sw_attr(SW_DUMMY);
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	static const struct {
		int pages;
		int ok;
	} sizes[] = {{1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 1}, {9, 1}};
	for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		void *p = mmap(NULL, sizes[i].pages * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (sizes[i].ok) {
			CHECK(p != MAP_FAILED);
			if (p != MAP_FAILED)
				munmap(p, sizes[i].pages * 4096);
		} else {
			CHECK(p == MAP_FAILED && errno == EINVAL);
		}
	}
	CHECK(mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) == MAP_FAILED && errno == EINVAL);
	CHECK(mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096) == MAP_FAILED && errno == EINVAL);
	close(fd);
}

static void test_bad_input(void)
{
	struct attr a = sw_attr(SW_TASK_CLOCK);
	/* Unknown flags: refused before the attribute is read. */
	CHECK_ERR(perf_open(NULL, 0, -1, -1, 16), EINVAL);
	CHECK_ERR(perf_open(NULL, 0, -1, -1, 0), EFAULT);
	/* Sizes: below 64 and above a page get E2BIG and 96 written back. */
	static const uint32_t bad_sizes[] = {1, 63, 4097};
	for (size_t i = 0; i < sizeof(bad_sizes) / sizeof(bad_sizes[0]); i++) {
		a = sw_attr(SW_TASK_CLOCK);
		a.size = bad_sizes[i];
		CHECK_ERR(perf_open(&a, 0, -1, -1, 0), E2BIG);
		CHECK(a.size == 96);
	}
	/* A longer record with a nonzero byte past ours. */
	unsigned char big[200];
	memset(big, 0, sizeof(big));
	a = sw_attr(SW_TASK_CLOCK);
	memcpy(big, &a, sizeof(a));
	((struct attr *)big)->size = 200;
	big[150] = 1;
	CHECK_ERR(perf_open((struct attr *)big, 0, -1, -1, 0), E2BIG);
	CHECK(((struct attr *)big)->size == 96);
	big[150] = 0;
	((struct attr *)big)->size = 200;
	long fd = perf_open((struct attr *)big, 0, -1, -1, 0);
	CHECK(fd >= 0);
	close((int)fd);
	/* Size 0 is the first version's 64. */
	a = sw_attr(SW_TASK_CLOCK);
	a.size = 0;
	fd = perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	close((int)fd);

	struct {
		const char *what;
		struct attr a;
		int err;
	} cases[] = {
		{"reserved flag bit", sw_attr(SW_TASK_CLOCK), EINVAL},
		{"sample bit 18", sw_attr(SW_TASK_CLOCK), EINVAL},
		{"read format 16", sw_attr(SW_TASK_CLOCK), EINVAL},
		{"period top bit", sw_attr(SW_PAGE_FAULTS), EINVAL},
		{"frequency above the limit", sw_attr(SW_PAGE_FAULTS), EINVAL},
		{"unknown software id", sw_attr(SW_MAX), ENOENT},
		{"unknown type", sw_attr(0), ENOENT},
		{"inherit with group read", sw_attr(SW_PAGE_FAULTS), EINVAL},
		{"stack size not a multiple of 8", sw_attr(SW_PAGE_FAULTS), EINVAL},
	};
	cases[0].a.flags = 1ULL << 30;
	cases[1].a.sample_type = 1ULL << 18;
	cases[2].a.read_format = 16;
	cases[3].a.sample_period = 1ULL << 63;
	cases[4].a.flags = F_FREQ;
	cases[4].a.sample_period = 100001;
	cases[6].a.type = 1000;
	cases[7].a.flags = F_INHERIT;
	cases[7].a.read_format = R_GROUP;
	cases[8].a.sample_type = 8192;
	cases[8].a.sample_stack_user = 12;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		long r = perf_open(&cases[i].a, 0, -1, -1, 0);
		if (r != -1 || errno != cases[i].err) {
			printf("perf_events: %s: got %ld errno %d, want %d\n", cases[i].what, r, errno, cases[i].err);
			check_failures++;
			if (r >= 0)
				close((int)r);
		}
	}
	a = sw_attr(SW_TASK_CLOCK);
	/* Neither task nor processor. */
	CHECK_ERR(perf_open(&a, -1, -1, -1, 0), EINVAL);
	/* A processor that does not exist. */
	CHECK_ERR(perf_open(&a, -1, 4096, -1, 0), EINVAL);
	/* A task that does not exist. */
	CHECK_ERR(perf_open(&a, 0x3ffffff, -1, -1, 0), ESRCH);
	/* A group descriptor that is not an event. */
	int pipefd[2];
	CHECK(pipe(pipefd) == 0);
	CHECK_ERR(perf_open(&a, 0, -1, pipefd[0], 0), EBADF);
	CHECK_ERR(perf_open(&a, 0, -1, 1000, 0), EBADF);
	close(pipefd[0]);
	close(pipefd[1]);
	/* A frequency equal to the limit is accepted. */
	a = sw_attr(SW_PAGE_FAULTS);
	a.flags = F_FREQ;
	a.sample_period = 100000;
	fd = perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	uint64_t period = 0;
	CHECK_ERR(ioctl((int)fd, IOC_PERIOD, &period), EINVAL);
	period = 100001;
	CHECK_ERR(ioctl((int)fd, IOC_PERIOD, &period), EINVAL);
	CHECK_ERR(ioctl((int)fd, IOC_PERIOD, (void *)8), EFAULT);
	close((int)fd);

	/* Without CAP_SYS_ADMIN at paranoia 1: processor-wide events are
	 * refused; task events are allowed. */
	struct attr b = sw_attr(SW_TASK_CLOCK);
	CHECK(opens_unprivileged(&b, 1, EACCES));
	CHECK(opens_unprivileged(&b, 0, 0));
}


/* The named sources on the "event_source" bus, with their type numbers
 * and multiplexing interval. */
static void test_event_source_bus(void)
{
	/* Mounted here only for this test, and unmounted after it. */
	test_mount_unless("/sys/bus", "/sys", 0555, "sysfs");
	const char *dir = "/sys/bus/event_source/devices/software";
	char path[128], buf[64];
	snprintf(path, sizeof(path), "%s/type", dir);
	CHECK(slurp(path, buf, sizeof(buf)) >= 0 && strcmp(buf, "1\n") == 0);
	snprintf(path, sizeof(path), "%s/perf_event_mux_interval_ms", dir);
	CHECK(slurp(path, buf, sizeof(buf)) >= 0 && strcmp(buf, "4\n") == 0);
	CHECK(write_text(path, "0") == -1 && errno == EINVAL);
	CHECK(write_text(path, "x") == -1 && errno == EINVAL);
	CHECK(write_text(path, "4") == 0);
	CHECK(write_text(path, "0x8") == 0);
	CHECK(slurp(path, buf, sizeof(buf)) >= 0 && strcmp(buf, "8\n") == 0);
	CHECK(write_text(path, "4") == 0);
	CHECK(test_unmount_all() == 0);
}

/* The paranoia levels for a caller without CAP_SYS_ADMIN: 2 refuses
 * counting in the kernel, 1 refuses processor-wide events, -1 allows both. */
static void test_paranoia_levels(void)
{
	test_mount_kept("/proc", 0555, "proc");
	const char *knob = "/proc/sys/kernel/perf_event_paranoid";
	char saved[16];
	CHECK(slurp(knob, saved, sizeof(saved)) >= 0);
	static const struct {
		const char *level;
		int exclude_kernel, cpu_wide, want;
	} cases[] = {
		{"2", 0, 0, EACCES}, {"2", 1, 0, 0}, {"1", 0, 0, 0},
		{"1", 1, 1, EACCES}, {"0", 1, 1, 0},  {"-1", 0, 1, 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK(write_text(knob, cases[i].level) == 0);
		struct attr a = sw_attr(SW_TASK_CLOCK);
		if (cases[i].exclude_kernel)
			a.flags = F_EXCLUDE_KERNEL;
		if (!opens_unprivileged(&a, cases[i].cpu_wide, cases[i].want)) {
			printf("perf_events: paranoia %s, exclude_kernel %d, cpu-wide %d: not as expected\n",
			       cases[i].level, cases[i].exclude_kernel, cases[i].cpu_wide);
			check_failures++;
		}
	}
	CHECK(write_text(knob, saved) == 0);
}

/* ---- Trace events as tracepoint perf events ---- */

#define S_RAW 1024

static long trace_event_id(const char *event)
{
	char path[160], buf[32];
	snprintf(path, sizeof(path), "/sys/kernel/debug/tracing/events/%s/id", event);
	if (slurp(path, buf, sizeof(buf)) < 0)
		return -1;
	return strtol(buf, NULL, 10);
}

static struct attr tp_attr(long id)
{
	struct attr a = sw_attr(0);
	a.type = TYPE_TRACEPOINT;
	a.config = (uint64_t)id;
	return a;
}

/* A child that sleeps and wakes `n` times on a pipe the parent feeds,
 * then writes `w` bytes one at a time to /dev/null. */
static pid_t start_sleeper(int gate[2], int n, int w)
{
	pid_t pid = fork_gated(gate, n);
	if (pid == 0) {
		int devnull = open("/dev/null", O_WRONLY);
		for (int i = 0; i < w; i++)
			if (write(devnull, "x", 1) != 1)
				_exit(125);
		_exit(0);
	}
	return pid;
}

/* The state letter of a task, from /proc/PID/stat. */
static char task_state(pid_t pid)
{
	char path[64], buf[256];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	if (slurp(path, buf, sizeof(buf)) < 0)
		return 0;
	char *p = strrchr(buf, ')');
	return p && p[1] == ' ' ? p[2] : 0;
}

/* Feeds the sleeper one byte at a time, each only once it sleeps again. */
static void feed_sleeper(int gate[2], pid_t pid, int n)
{
	for (int i = 0; i < n; i++) {
		while (task_state(pid) != 'S')
			sched_yield();
		CHECK(write(gate[1], "g", 1) == 1);
		/* Once it has taken the byte, the pipe is empty again. */
		int queued = 1;
		while (ioctl(gate[1], FIONREAD, &queued) == 0 && queued > 0)
			sched_yield();
	}
	close(gate[1]);
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The first sample: tid, then the raw record (size word, then the
 * record with its common header's type and prev_pid). */
static void first_sample_is_a_switch_of(unsigned char *ring, long sw_id, pid_t pid)
{
	uint64_t head = __atomic_load_n((uint64_t *)(ring + DATA_HEAD_OFFSET), __ATOMIC_ACQUIRE);
	CHECK(head > 0);
	const unsigned char *data = ring + 4096;
	int seen = 0;
	for (uint64_t pos = 0; pos < head && pos < 16 * 4096;) {
		struct event_header *h = (struct event_header *)(data + pos);
		if (h->size == 0)
			break;
		if (h->type == REC_SAMPLE) {
			uint32_t *tid = (uint32_t *)(h + 1);
			uint32_t raw_size = tid[2];
			unsigned char *rec = (unsigned char *)&tid[3];
			uint16_t type;
			int32_t prev_pid;
			memcpy(&type, rec, 2);
			memcpy(&prev_pid, rec + 24, 4);
			CHECK(tid[0] == (uint32_t)pid);
			CHECK((raw_size + 4) % 8 == 0 && raw_size >= 64);
			CHECK(type == (uint16_t)sw_id);
			CHECK(prev_pid == pid);
			seen = 1;
			break;
		}
		pos += h->size;
	}
	CHECK(seen);
}

/* Counting the child's switches: every wait on the empty pipe is
 * one, and a filter on its pid keeps them all. */
static void child_switches_are_counted_filtered_and_sampled(long sw_id, long wr_id)
{
	enum { SLEEPS = 5, WRITES = 7 };
	int gate[2];
	pid_t pid = start_sleeper(gate, SLEEPS, WRITES);
	CHECK(pid > 0);
	struct attr a = tp_attr(sw_id);
	int fd = (int)perf_open(&a, pid, -1, -1, 0);
	CHECK(fd >= 0);
	char filter[64];
	snprintf(filter, sizeof(filter), "prev_pid == %d", pid);
	CHECK(ioctl(fd, IOC_SET_FILTER, filter) == 0);
	/* A second filter on one event: EEXIST. */
	CHECK(ioctl(fd, IOC_SET_FILTER, filter) == -1 && errno == EEXIST);
	/* A filter on another pid counts nothing of this child. */
	struct attr b = tp_attr(sw_id);
	int other = (int)perf_open(&b, pid, -1, -1, 0);
	CHECK(other >= 0);
	snprintf(filter, sizeof(filter), "prev_pid == %d", pid + 100000);
	CHECK(ioctl(other, IOC_SET_FILTER, filter) == 0);
	/* What it counted before its filter came (the child may still have
	 * been on its way to its first sleep) does not count. */
	CHECK(ioctl(other, IOC_RESET, 0) == 0);
	/* Bad filters: unknown field, unbalanced parentheses, ~ on a number. */
	struct attr c = tp_attr(sw_id);
	int bad = (int)perf_open(&c, pid, -1, -1, 0);
	CHECK(bad >= 0);
	static const char *const bad_filters[] = {"nosuchfield == 1", "(prev_pid == 1", "prev_pid ~ \"1\""};
	for (size_t i = 0; i < sizeof(bad_filters) / sizeof(bad_filters[0]); i++)
		CHECK(ioctl(bad, IOC_SET_FILTER, bad_filters[i]) == -1 && errno == EINVAL);
	close(bad);
	/* Sampling with raw records. */
	struct attr s = tp_attr(sw_id);
	s.sample_period = 1;
	s.sample_type = S_TID | S_RAW;
	int sfd = (int)perf_open(&s, pid, -1, -1, 0);
	CHECK(sfd >= 0);
	size_t len = 17 * 4096;
	unsigned char *ring = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, sfd, 0);
	CHECK(ring != MAP_FAILED);
	/* The child's writes through the system-call event. */
	int wfd = -1;
	if (wr_id > 0) {
		struct attr w = tp_attr(wr_id);
		wfd = (int)perf_open(&w, pid, -1, -1, 0);
		CHECK(wfd >= 0);
	}
	feed_sleeper(gate, pid, SLEEPS);
	uint64_t count = 0, none = 1;
	CHECK(read(fd, &count, sizeof(count)) == sizeof(count));
	CHECK(read(other, &none, sizeof(none)) == sizeof(none));
	printf("perf_events: sched_switch of the child %llu\n", (unsigned long long)count);
	/* It slept before the event existed; each byte but the last (after
	 * which it exits) puts it to sleep again. */
	CHECK(count >= SLEEPS - 1);
	CHECK(none == 0);
	if (wfd >= 0) {
		uint64_t writes = 0;
		CHECK(read(wfd, &writes, sizeof(writes)) == sizeof(writes));
		CHECK(writes == WRITES);
		close(wfd);
	}
	first_sample_is_a_switch_of(ring, sw_id, pid);
	munmap(ring, len);
	close(sfd);
	close(other);
	close(fd);
}

/* A generated event's perf writer: this task's own forks. */
static void own_forks_are_counted(void)
{
	long fork_id = trace_event_id("sched/sched_process_fork");
	CHECK(fork_id > 0);
	struct attr f = tp_attr(fork_id);
	int ffd = (int)perf_open(&f, 0, -1, -1, 0);
	CHECK(ffd >= 0);
	enum { FORKS = 3 };
	for (int i = 0; i < FORKS; i++) {
		pid_t child = fork();
		if (child == 0)
			_exit(0);
		CHECK(child > 0 && waitpid(child, NULL, 0) == child);
	}
	uint64_t forks = 0;
	CHECK(read(ffd, &forks, sizeof(forks)) == sizeof(forks));
	CHECK(forks == FORKS);
	close(ffd);
}

/* The function event: only with user call chains excluded; its
 * filter is a list of functions; here this task's getpid calls. */
static void function_event_counts_the_filtered_calls(void)
{
	long fn_id = trace_event_id("ftrace/function");
	CHECK(fn_id > 0);
	struct attr fn = tp_attr(fn_id);
	CHECK(perf_open(&fn, 0, -1, -1, 0) == -1 && errno == EINVAL);
	fn.flags = F_DISABLED | F_EXCLUDE_CALLCHAIN_USER;
	int fnfd = (int)perf_open(&fn, 0, -1, -1, 0);
	CHECK(fnfd >= 0);
	CHECK(ioctl(fnfd, IOC_SET_FILTER, "ip < 1") == -1 && errno == EINVAL);
	CHECK(ioctl(fnfd, IOC_SET_FILTER, "ip == sys_getpid || ip == sys_nosuchcall_xyz") == -1);
	close(fnfd);
	fnfd = (int)perf_open(&fn, 0, -1, -1, 0);
	CHECK(fnfd >= 0);
	CHECK(ioctl(fnfd, IOC_SET_FILTER, "ip == sys_getpid,sys_getppid") == 0);
	enum { GETPIDS = 4 };
	CHECK(ioctl(fnfd, IOC_ENABLE, 0) == 0);
	for (int i = 0; i < GETPIDS; i++)
		syscall(SYS_getpid);
	syscall(SYS_getppid);
	CHECK(ioctl(fnfd, IOC_DISABLE, 0) == 0);
	uint64_t calls = 0;
	CHECK(read(fnfd, &calls, sizeof(calls)) == sizeof(calls));
	printf("perf_events: traced getpid and getppid calls %llu\n", (unsigned long long)calls);
	CHECK(calls == GETPIDS + 1);
	close(fnfd);
}

/* A config that names no trace event. */
static void bad_configs_and_filters_are_refused(void)
{
	struct attr n = tp_attr(0xfffff);
	CHECK(perf_open(&n, 0, -1, -1, 0) == -1 && errno == EINVAL);
	/* A filter on an event that is not a tracepoint. */
	struct attr sw = sw_attr(SW_TASK_CLOCK);
	int swfd = (int)perf_open(&sw, 0, -1, -1, 0);
	CHECK(swfd >= 0);
	CHECK(ioctl(swfd, IOC_SET_FILTER, "prev_pid == 1") == -1 && errno == EINVAL);
	close(swfd);
}

/* Raw samples for a caller without CAP_SYS_ADMIN at paranoia 1: the
 * scheduler event is refused, the system-call event (anyone may
 * read it) allowed; without raw samples both are allowed. */
static void raw_samples_follow_paranoia(long sw_id, long wr_id)
{
	const char *knob = "/proc/sys/kernel/perf_event_paranoid";
	char saved[16];
	CHECK(slurp(knob, saved, sizeof(saved)) >= 0);
	CHECK(write_text(knob, "1") == 0);
	static const struct {
		int syscall_event, raw, want;
	} cases[] = {{0, 1, EPERM}, {0, 0, 0}, {1, 1, 0}, {1, 0, 0}};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (cases[i].syscall_event && wr_id <= 0)
			continue;
		struct attr r = tp_attr(cases[i].syscall_event ? wr_id : sw_id);
		if (cases[i].raw) {
			r.sample_period = 1;
			r.sample_type = S_RAW;
		}
		if (!opens_unprivileged(&r, 0, cases[i].want)) {
			printf("perf_events: raw-sample case %zu not as expected\n", i);
			check_failures++;
		}
	}
	CHECK(write_text(knob, saved) == 0);
}

static void test_tracepoint_events(void)
{
	test_mount_kept("/proc", 0555, "proc");
	test_mount_unless("/sys/kernel", "/sys", 0755, "sysfs");
	test_mount_unless("/sys/kernel/debug/tracing", "/sys/kernel/debug", 0755, "debugfs");
	long sw_id = trace_event_id("sched/sched_switch");
	long wr_id = trace_event_id("syscalls/sys_enter_write");
	CHECK(sw_id > 0);

	child_switches_are_counted_filtered_and_sampled(sw_id, wr_id);

	own_forks_are_counted();

	function_event_counts_the_filtered_calls();

	bad_configs_and_filters_are_refused();

	raw_samples_follow_paranoia(sw_id, wr_id);
	CHECK(test_unmount_all() == 0);
}

int main(void)
{
	test_event_source_bus();
	test_bad_input();
	test_paranoia_levels();
	test_mapping_rules();
	test_mapping_records();
	test_self_control();
	test_user_regs_and_stack();
	test_group_read();
	test_task_switch();
	test_counting_child();
	test_inherited_counts();
	test_sampling_child();
	test_tracepoint_events();
	return check_result();
}
