/*
 * Hardware breakpoints and call chains as programs use them: a breakpoint
 * event on a variable counts and samples its writes; a tracer's DR0 and
 * DR7 pokes stop a traced child with SIGTRAP at its write, with DR6 saying
 * which register fired; bad breakpoint settings, bad DR7 values and a fifth
 * slot are refused; samples carry kernel and user call chains and the user
 * registers.
 */
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "capabilities.h"
#include "check.h"
#include "perf_attr.h"
#include "perf_rate.h"
#include "test_mounts.h"

enum { TYPE_SOFTWARE = 1, TYPE_BREAKPOINT = 5 };
enum { SW_PAGE_FAULTS = 2, SW_CONTEXT_SWITCHES = 3 };
enum { BP_R = 1, BP_W = 2, BP_RW = 3, BP_X = 4, BP_INVALID = 7 };
#define F_DISABLED (1ULL << 0)
#define F_EXCLUDE_KERNEL (1ULL << 5)
#define F_EXCLUDE_CALLCHAIN_USER (1ULL << 22)
#define S_IP 1ULL
#define S_ADDR 8ULL
#define S_CALLCHAIN 32ULL
#define S_REGS_USER 4096ULL
#define CONTEXT_KERNEL ((uint64_t)-128)
#define CONTEXT_USER ((uint64_t)-512)
#define CONTEXT_MAX ((uint64_t)-4095)
enum { REC_SAMPLE = 9 };
#define DATA_HEAD_OFFSET 1024
#define TRAP_HWBKPT 4
#define DR_OFFSET(n) (offsetof(struct user, u_debugreg) + (n) * 8)

struct event_header {
	uint32_t type;
	uint16_t misc;
	uint16_t size;
};

static volatile uint64_t watched[4] __attribute__((aligned(32)));
static volatile uint32_t watched_word __attribute__((aligned(8)));

static struct attr bp_attr(unsigned type, const volatile void *addr, uint64_t len)
{
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = TYPE_BREAKPOINT;
	a.size = sizeof(a);
	a.bp_type = type;
	a.bp_addr = (uint64_t)(uintptr_t)addr;
	a.bp_len = len;
	a.flags = F_EXCLUDE_KERNEL;
	return a;
}

/* A mapped ring of 1 + 4 pages for `fd`; the samples are walked with
 * for_each_sample. */
struct ring {
	unsigned char *base;
	size_t len;
};

static int map_ring(int fd, struct ring *r)
{
	r->len = 5 * 4096;
	r->base = mmap(NULL, r->len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	return r->base == MAP_FAILED ? -1 : 0;
}

/* Calls `fn` with each sample's fields until it returns nonzero; returns
 * that value (0 when none did). */
static int for_each_sample(struct ring *r, int (*fn)(const struct event_header *h, const uint64_t *f, void *arg),
			   void *arg)
{
	uint64_t head = __atomic_load_n((uint64_t *)(r->base + DATA_HEAD_OFFSET), __ATOMIC_ACQUIRE);
	const unsigned char *data = r->base + 4096;
	for (uint64_t pos = 0; pos < head && pos + sizeof(struct event_header) <= 4 * 4096;) {
		const struct event_header *h = (const struct event_header *)(data + pos);
		if (h->size == 0 || pos + h->size > 4 * 4096)
			break;
		if (h->type == REC_SAMPLE) {
			int ret = fn(h, (const uint64_t *)(h + 1), arg);
			if (ret)
				return ret;
		}
		pos += h->size;
	}
	return 0;
}

/* ---- Breakpoint events ---- */

/* The breakpoint source is on the event-source bus with type 5. */
static void test_breakpoint_source(void)
{
	test_mount_unless("/sys/bus", "/sys", 0555, "sysfs");
	char buf[16] = "";
	int fd = open("/sys/bus/event_source/devices/breakpoint/type", O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		CHECK(read(fd, buf, sizeof(buf) - 1) == 2);
		close(fd);
	}
	CHECK(strcmp(buf, "5\n") == 0);
	CHECK(test_unmount_all() == 0);
}

static void test_write_watchpoint_counts(void)
{
	struct attr a = bp_attr(BP_W, &watched[1], 8);
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	uint64_t sum = watched[1];
	watched[1] = 1;
	watched[1] = 2;
	watched[2] = 7; /* beside it */
	watched[1] = sum + 3;
	uint64_t count = 0;
	CHECK(read(fd, &count, sizeof(count)) == (ssize_t)sizeof(count));
	CHECK_EQ(count, 3);
	close(fd);
}

static int watch_sample(const struct event_header *h, const uint64_t *f, void *arg)
{
	/* ip, addr */
	if (h->size != 8 + 16 || (h->misc & 7) != 2)
		return 0;
	return f[1] == *(uint64_t *)arg && f[0] != 0;
}

static void test_write_watchpoint_samples(void)
{
	struct attr a = bp_attr(BP_RW, &watched_word, 4);
	a.sample_period = 1;
	a.sample_type = S_IP | S_ADDR;
	a.flags |= F_DISABLED;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	struct ring r;
	CHECK(map_ring(fd, &r) == 0);
	CHECK(ioctl(fd, IOC_ENABLE, 0) == 0);
	watched_word = 0x1234;
	CHECK(ioctl(fd, IOC_DISABLE, 0) == 0);
	uint64_t addr = (uint64_t)(uintptr_t)&watched_word;
	CHECK(for_each_sample(&r, watch_sample, &addr) == 1);
	munmap(r.base, r.len);
	close(fd);
}

static int paranoia_level(void)
{
	char buf[16] = "";
	int fd = open("/proc/sys/kernel/perf_event_paranoid", O_RDONLY);
	if (fd < 0)
		return 2;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atoi(buf) : 2;
}

static void test_bad_breakpoints(void)
{
	static const struct {
		const char *what;
		unsigned type;
		int offset; /* bytes into watched */
		uint64_t len;
		int err;
	} cases[] = {
		{"type 7", BP_INVALID, 0, 4, EINVAL},
		{"read-only", BP_R, 0, 4, EINVAL},
		{"odd two-byte write", BP_W, 1, 2, EINVAL},
		{"execute of length 4", BP_X, 0, 4, EINVAL},
		{"length 3", BP_W, 0, 3, EINVAL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct attr a = bp_attr(cases[i].type, (const volatile char *)watched + cases[i].offset, cases[i].len);
		errno = 0;
		long fd = perf_open(&a, 0, -1, -1, 0);
		if (fd >= 0 || errno != cases[i].err) {
			printf("perf_breakpoints: %s gave %ld errno %d\n", cases[i].what, fd, errno);
			check_failures++;
			if (fd >= 0)
				close((int)fd);
		}
	}

	/* A kernel address: refused with kernel mode excluded; without, a
	 * caller lacking CAP_SYS_ADMIN is refused (or, at paranoia 2, may
	 * not watch the kernel at all). */
	const volatile void *kernel = (const volatile void *)0xffffffff81000000UL;
	struct attr a = bp_attr(BP_W, kernel, 8);
	CHECK_ERR(perf_open(&a, 0, -1, -1, 0), EINVAL);
	test_mount_kept("/proc", 0555, "proc");
	const int want = paranoia_level() > 1 ? EACCES : EPERM;
	pid_t pid = fork();
	if (pid == 0) {
		if (drop_effective(21))
			_exit(2);
		struct attr k = bp_attr(BP_W, kernel, 8);
		k.flags = 0;
		long fd = perf_open(&k, 0, -1, -1, 0);
		_exit(fd < 0 && errno == want ? 0 : 1);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Four registers: the fifth breakpoint of a task finds no slot. */
	int fds[4];
	for (int i = 0; i < 4; i++) {
		struct attr w = bp_attr(BP_W, &watched[i], 8);
		fds[i] = (int)perf_open(&w, 0, -1, -1, 0);
		CHECK(fds[i] >= 0);
	}
	struct attr fifth = bp_attr(BP_RW, &watched[0], 1);
	CHECK_ERR(perf_open(&fifth, 0, -1, -1, 0), ENOSPC);
	close(fds[3]);
	long fd = perf_open(&fifth, 0, -1, -1, 0);
	CHECK(fd >= 0);
	close((int)fd);
	for (int i = 0; i < 3; i++)
		close(fds[i]);
}

/* ---- A tracer's debug registers ---- */

static pid_t start_traced_writer(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (ptrace(PTRACE_TRACEME, 0, 0, 0))
			_exit(3);
		raise(SIGSTOP);
		/* A child made now has none of the tracer's breakpoints: its
		 * write does not trap, and its exit leaves them in place. */
		pid_t grandchild = fork();
		if (grandchild == 0) {
			watched[2] = 0x55;
			_exit(0);
		}
		int status;
		if (waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status) || WEXITSTATUS(status))
			_exit(5);
		watched[2] = 0x77;
		_exit(watched[2] == 0x77 ? 0 : 4);
	}
	return pid;
}

/* Resumes the traced child, passing on the signals it stops for (its own
 * child's SIGCHLD), until it stops with SIGTRAP or ends; the last status. */
static int resume_until_trap_or_end(pid_t pid)
{
	int status = 0;
	int sig = 0;
	for (;;) {
		if (ptrace(PTRACE_CONT, pid, 0, sig))
			return -1;
		if (waitpid(pid, &status, 0) != pid)
			return -1;
		if (!WIFSTOPPED(status) || WSTOPSIG(status) == SIGTRAP)
			return status;
		sig = WSTOPSIG(status);
	}
}

static void test_ptrace_watchpoint(void)
{
	pid_t pid = start_traced_writer();
	CHECK(pid > 0);
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);

	const uint64_t addr = (uint64_t)(uintptr_t)&watched[2];
	/* DR7: local enable of register 0, write, eight bytes. */
	const unsigned long dr7 = 0x1UL | (0x1UL << 16) | (0x2UL << 18);
	CHECK_OK(ptrace(PTRACE_POKEUSER, pid, DR_OFFSET(0), addr));
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, DR_OFFSET(0), 0), addr);
	/* Bad DR7 values leave the previous one: I/O access of register 0,
	 * an instruction breakpoint with a length, an unaligned length. */
	static const unsigned long bad[] = {
		0x1UL | (0x2UL << 16),                 /* I/O */
		0x1UL | (0x0UL << 16) | (0x3UL << 18), /* execute, four bytes */
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		CHECK_ERR(ptrace(PTRACE_POKEUSER, pid, DR_OFFSET(7), bad[i]), EINVAL);
		CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, DR_OFFSET(7), 0), 0);
	}
	CHECK_OK(ptrace(PTRACE_POKEUSER, pid, DR_OFFSET(7), dr7));
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, DR_OFFSET(7), 0), dr7);
	/* DR7 at an unaligned address for its length is refused, and the
	 * working value stays. */
	CHECK_OK(ptrace(PTRACE_POKEUSER, pid, DR_OFFSET(1), addr + 2));
	CHECK_ERR(ptrace(PTRACE_POKEUSER, pid, DR_OFFSET(7), dr7 | 0x4UL | (0x1UL << 20) | (0x3UL << 22)),
		  EINVAL);
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, DR_OFFSET(7), 0), dr7);

	status = resume_until_trap_or_end(pid);
	CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP);
	if (WIFSTOPPED(status)) {
		CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, DR_OFFSET(6), 0) & 0xf, 1);
		siginfo_t si;
		CHECK_OK(ptrace(PTRACE_GETSIGINFO, pid, 0, &si));
		CHECK_EQ(si.si_code, TRAP_HWBKPT);
		/* The write has happened: a data breakpoint traps after it. */
		errno = 0;
		CHECK_EQ(ptrace(PTRACE_PEEKDATA, pid, addr, 0), 0x77);
		CHECK_OK(ptrace(PTRACE_POKEUSER, pid, DR_OFFSET(7), 0));
		status = resume_until_trap_or_end(pid);
	}
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* With a breakpoint event of its own on the traced child, the tracer's
 * fourth debug register is a fifth breakpoint: refused. */
static void test_ptrace_fifth_slot(void)
{
	pid_t pid = start_traced_writer();
	CHECK(pid > 0);
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	struct attr a = bp_attr(BP_W, &watched[0], 8);
	int fd = (int)perf_open(&a, pid, -1, -1, 0);
	CHECK(fd >= 0);
	for (int i = 0; i < 3; i++)
		CHECK_OK(ptrace(PTRACE_POKEUSER, pid, DR_OFFSET(i), (uint64_t)(uintptr_t)&watched[1]));
	CHECK_ERR(ptrace(PTRACE_POKEUSER, pid, DR_OFFSET(3), (uint64_t)(uintptr_t)&watched[1]), ENOSPC);
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, DR_OFFSET(3), 0), 0);
	close(fd);
	CHECK_OK(ptrace(PTRACE_POKEUSER, pid, DR_OFFSET(3), (uint64_t)(uintptr_t)&watched[1]));
	status = resume_until_trap_or_end(pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* ---- Call chains and user registers ---- */

/* Two functions that keep frame pointers, so that a user chain taken in
 * the inner one goes on into the outer one. */
__attribute__((noinline)) static void not_a_leaf(void)
{
	__asm__ volatile("" ::: "memory");
}

/* It calls another function, so that it is no leaf and keeps its frame. */
__attribute__((noinline, optimize("no-omit-frame-pointer"))) static void touch_inner(volatile char *p)
{
	not_a_leaf();
	*p = 1;
	__asm__ volatile("" ::: "memory");
}

__attribute__((noinline, optimize("no-omit-frame-pointer"))) static void touch_outer(volatile char *p)
{
	touch_inner(p);
	__asm__ volatile("" ::: "memory");
}

struct chain_seen {
	int samples;
	int kernel_then_user;
	int user_only;
	int through_outer;
	int kernel_marker;
	int user_marker;
};

static int classify_chain(const struct event_header *h, const uint64_t *f, void *arg)
{
	struct chain_seen *seen = arg;
	/* ip, nr, entries */
	const uint64_t nr = f[1];
	const uint64_t *ip = f + 2;
	if (h->size != 8 + 16 + 8 * nr || nr > 127)
		return 0;
	seen->samples++;
	int kernel_at = -1, user_at = -1;
	for (uint64_t i = 0; i < nr; i++) {
		if (ip[i] == CONTEXT_KERNEL && kernel_at < 0)
			kernel_at = (int)i;
		if (ip[i] == CONTEXT_USER && user_at < 0)
			user_at = (int)i;
	}
	if (kernel_at >= 0)
		seen->kernel_marker = 1;
	if (user_at >= 0)
		seen->user_marker = 1;
	/* Kernel marker first, kernel addresses, then the user marker and
	 * the user address the task entered the kernel from (what follows it
	 * depends on whether the program keeps frame pointers). */
	if (kernel_at == 0 && user_at > 1 && (uint64_t)user_at + 1 < nr) {
		int ok = ip[user_at + 1] < 0x800000000000ULL;
		for (int i = 1; i < user_at; i++)
			ok &= ip[i] >= 0xffff800000000000ULL && ip[i] < CONTEXT_MAX;
		seen->kernel_then_user += ok;
	}
	if (kernel_at < 0 && user_at == 0 && nr >= 2 && ip[1] == f[0]) {
		seen->user_only++;
		/* The inner function's return address into the outer one. */
		const uint64_t outer = (uint64_t)(uintptr_t)touch_outer;
		if (nr >= 3 && ip[2] > outer && ip[2] < outer + 64)
			seen->through_outer++;
	}
	return 0;
}

static void sample_chains(uint64_t config, uint64_t flags, struct chain_seen *seen)
{
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = TYPE_SOFTWARE;
	a.size = sizeof(a);
	a.config = config;
	a.sample_period = 1;
	a.sample_type = S_IP | S_CALLCHAIN;
	a.flags = F_DISABLED | flags;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	struct ring r;
	CHECK(map_ring(fd, &r) == 0);
	char *p = mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	CHECK(ioctl(fd, IOC_ENABLE, 0) == 0);
	/* Four fresh pages, each touched before a short sleep; the sleeps go
	 * on until the event has counted four. On a loaded host a sleep's
	 * timer can expire before the task gets to sleep, and then it does
	 * not switch away. */
	for (int i = 0; i < 1000; i++) {
		if (i < 4)
			touch_outer(p + i * 4096);
		struct timespec ts = {0, 1000000};
		nanosleep(&ts, NULL);
		uint64_t count = 0;
		if (i >= 3 && read(fd, &count, sizeof(count)) == sizeof(count) && count >= 4)
			break;
	}
	CHECK(ioctl(fd, IOC_DISABLE, 0) == 0);
	memset(seen, 0, sizeof(*seen));
	for_each_sample(&r, classify_chain, seen);
	munmap(p, 4 * 4096);
	munmap(r.base, r.len);
	close(fd);
}

static void test_call_chains(void)
{
	/* One sample an event, four events in a few ticks. */
	struct perf_rate_saved rate;
	perf_full_rate_begin(&rate);
	struct chain_seen seen;
	/* A switch away in a sleep: the kernel's chain, then the user's. */
	sample_chains(SW_CONTEXT_SWITCHES, 0, &seen);
	CHECK(seen.samples >= 4);
	CHECK(seen.kernel_then_user >= 1);
	/* A user page fault: taken in user mode, the user chain only,
	 * starting with the faulting address. */
	sample_chains(SW_PAGE_FAULTS, 0, &seen);
	CHECK(seen.samples >= 4);
	CHECK(seen.user_only >= 1);
	CHECK(seen.through_outer >= 1);
	/* Without the user part, no user marker anywhere. */
	sample_chains(SW_CONTEXT_SWITCHES, F_EXCLUDE_CALLCHAIN_USER, &seen);
	CHECK(seen.samples >= 4);
	CHECK(seen.kernel_marker);
	CHECK(!seen.user_marker);
	perf_full_rate_end(&rate);
}

static int regs_sample(const struct event_header *h, const uint64_t *f, void *arg)
{
	(void)arg;
	/* ip, abi, 20 registers (all but the four unsaved segments) */
	if (h->size != 8 + 8 + 8 + 20 * 8 || (h->misc & 7) != 2)
		return 0;
	const uint64_t ip = f[0], abi = f[1];
	const uint64_t *regs = f + 2;
	/* In bit order: ax bx cx dx si di bp sp ip flags cs ss r8..r15. */
	return abi == 2 && regs[8] == ip && regs[10] == 0x33 && regs[11] == 0x2b && regs[7] != 0 ? 1 : 2;
}

static void test_user_registers(void)
{
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = TYPE_SOFTWARE;
	a.size = sizeof(a);
	a.config = SW_PAGE_FAULTS;
	a.sample_period = 1;
	a.sample_type = S_IP | S_REGS_USER;
	a.flags = F_DISABLED;
	/* DS, ES, FS and GS are not saved; none, or a bit past R15, is
	 * nothing to sample. */
	static const uint64_t bad_masks[] = {0x1000, 0x8000, 1ULL << 24, 0};
	for (size_t i = 0; i < sizeof(bad_masks) / sizeof(bad_masks[0]); i++) {
		a.sample_regs_user = bad_masks[i];
		CHECK_ERR(perf_open(&a, 0, -1, -1, 0), EINVAL);
	}
	a.sample_regs_user = 0xff0fff;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	struct ring r;
	CHECK(map_ring(fd, &r) == 0);
	char *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	CHECK(ioctl(fd, IOC_ENABLE, 0) == 0);
	*(volatile char *)p = 1;
	CHECK(ioctl(fd, IOC_DISABLE, 0) == 0);
	CHECK_EQ(for_each_sample(&r, regs_sample, NULL), 1);
	munmap(p, 4096);
	munmap(r.base, r.len);
	close(fd);
}

int main(void)
{
	test_breakpoint_source();
	test_write_watchpoint_counts();
	test_write_watchpoint_samples();
	test_bad_breakpoints();
	test_ptrace_watchpoint();
	test_ptrace_fifth_slot();
	test_call_chains();
	test_user_registers();
	return check_result();
}
