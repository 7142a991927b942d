/*
 * A 64-bit debugger of a 32-bit program (/tests/signals32 in its tracee
 * mode): the i386 register sets through PTRACE_GETREGSET, a system call
 * seen with its 32-bit number and result, register writes through the
 * 32-bit set, and writes of kernel selectors refused. Also a 32-bit
 * program's calls through int 0x80, __kernel_vsyscall and 32-bit syscall
 * (/tests/compat_entry in its traced mode): each shows the tracer the
 * int 0x80 layout, the sixth argument in bp, and the tracer's change
 * there reaches the call; single-stepped, the program goes through both
 * the vDSO's entry and int 0x80 and on to its next stop.
 */
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include "check.h"
#include "syscall32_cpu.h"
#include "test_mounts.h"

/* The i386 general registers (68 bytes). */
struct regs32 {
	uint32_t ebx, ecx, edx, esi, edi, ebp, eax;
	uint16_t ds, __ds, es, __es, fs, __fs, gs, __gs;
	uint32_t orig_eax, eip;
	uint16_t cs, __cs;
	uint32_t eflags, esp;
	uint16_t ss, __ss;
};
_Static_assert(sizeof(struct regs32) == 68, "68-byte register set");

enum {
	note_prstatus = 1,
	note_prfpreg = 2,
	note_xstate = 0x202,
	note_386_tls = 0x200,
	note_386_ioperm = 0x201,
	note_prxfpreg = 0x46e62b7f,
	nr32_getppid = 64,
	nr32_mmap2 = 192,
};

/* Where compat_entry's traced mode maps, 1 MiB per entry. */
#define TRACED_MAP_BASE 0x60000000UL

static long getregset(pid_t pid, unsigned int note, void *buf, size_t len, size_t *got)
{
	struct iovec iov = {buf, len};
	long ret = ptrace(PTRACE_GETREGSET, pid, (void *)(uintptr_t)note, &iov);
	if (got)
		*got = iov.iov_len;
	return ret;
}

static int wait_stop(pid_t pid)
{
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
		return -1;
	return WSTOPSIG(status);
}

static void sixth_argument_through_each_entry(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, 0, 0);
		execl("/tests/compat_entry", "compat_entry", "traced", (char *)0);
		_exit(127);
	}
	CHECK(pid > 0);
	CHECK_EQ(wait_stop(pid), SIGTRAP);
	CHECK_OK(ptrace(PTRACE_SETOPTIONS, pid, 0, (void *)PTRACE_O_TRACESYSGOOD));
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGSTOP);
	int changed = 0, status = 0;
	for (int calls = 0; calls < 1000; calls++) {
		/* The entry stop. */
		CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
		if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
			break;
		CHECK_EQ(WSTOPSIG(status), SIGTRAP | 0x80);
		struct regs32 r;
		CHECK_OK(getregset(pid, note_prstatus, &r, sizeof(r), NULL));
		if (r.orig_eax == nr32_mmap2 && r.ebx >= TRACED_MAP_BASE && r.ebx < TRACED_MAP_BASE + 0x300000) {
			/* The int 0x80 layout, whatever the entry. */
			CHECK_EQ(r.ecx, 4096);
			CHECK_EQ(r.edx, PROT_READ);
			CHECK_EQ(r.esi, MAP_PRIVATE | MAP_FIXED);
			CHECK_EQ(r.ebp, 0);
			r.ebp = 1;
			struct iovec iov = {&r, sizeof(r)};
			CHECK_OK(ptrace(PTRACE_SETREGSET, pid, (void *)(uintptr_t)note_prstatus, &iov));
			changed++;
		}
		/* The exit stop (exit_group has none). */
		CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
		if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
			break;
	}
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	CHECK_EQ(changed, has_syscall32() ? 3 : 2);
}

/* The [vdso] range of a process, from its maps. */
static int vdso_range(pid_t pid, unsigned long *start, unsigned long *end)
{
	char path[64], line[256];
	snprintf(path, sizeof(path), "/proc/%d/maps", pid);
	FILE *f = fopen(path, "r");
	if (!f)
		return -1;
	int found = -1;
	while (fgets(line, sizeof(line), f))
		if (strstr(line, "[vdso]") && sscanf(line, "%lx-%lx", start, end) == 2)
			found = 0;
	fclose(f);
	return found;
}

static void single_step_across_the_entries(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, 0, 0);
		execl("/tests/compat_entry", "compat_entry", "stepped", (char *)0);
		_exit(127);
	}
	CHECK(pid > 0);
	CHECK_EQ(wait_stop(pid), SIGTRAP);
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGSTOP);
	unsigned long vdso = 0, vdso_end = 0;
	CHECK_OK(vdso_range(pid, &vdso, &vdso_end));
	/* Step by step to the tracee's next stop of its own. */
	int steps = 0, in_vdso = 0, sig = 0;
	for (; steps < 100000; steps++) {
		CHECK_OK(ptrace(PTRACE_SINGLESTEP, pid, 0, 0));
		sig = wait_stop(pid);
		if (sig != SIGTRAP)
			break;
		struct regs32 r;
		CHECK_OK(getregset(pid, note_prstatus, &r, sizeof(r), NULL));
		in_vdso += r.eip >= vdso && r.eip < vdso_end;
	}
	CHECK_EQ(sig, SIGSTOP);
	CHECK(in_vdso > 0);
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_CHILD_OK(pid);
}

int main(void)
{
	sixth_argument_through_each_entry();
	if (test_mount_kept("/proc", 0555, "proc"))
		single_step_across_the_entries();

	pid_t pid = fork();
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, 0, 0);
		execl("/tests/signals32", "signals32", "tracee", (char *)0);
		_exit(127);
	}
	CHECK(pid > 0);
	/* The exec's trap, then the tracee's own stop. */
	CHECK_EQ(wait_stop(pid), SIGTRAP);
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGSTOP);

	struct regs32 r;
	size_t got = 0;
	CHECK_OK(getregset(pid, note_prstatus, &r, sizeof(r), &got));
	CHECK_EQ(got, sizeof(r));
	CHECK_EQ(r.cs, 0x23);
	CHECK_EQ(r.ss, 0x2b);
	CHECK(r.esp > 0x80000000u && r.esp < 0xffffe000u);
	CHECK(r.eip != 0);

	/* The other i386 sets: FP (108 bytes), FXSAVE (512), TLS (three
	 * descriptors; the C library set one), and no I/O bitmap. */
	unsigned char buf[4096];
	CHECK_OK(getregset(pid, note_prfpreg, buf, 108, &got));
	CHECK_EQ(got, 108);
	CHECK_OK(getregset(pid, note_prxfpreg, buf, 512, &got));
	CHECK_EQ(got, 512);
	CHECK_OK(getregset(pid, note_386_tls, buf, 48, &got));
	CHECK_EQ(got, 48);
	CHECK_EQ(*(uint32_t *)buf, 12); /* entry number of the first slot */
	CHECK_ERR(getregset(pid, note_386_ioperm, buf, 64, &got), ENXIO);
	/* A length that is no multiple of the set's element. */
	CHECK_ERR(getregset(pid, note_prstatus, buf, 6, &got), EINVAL);

	/* A kernel selector is refused; the set stays as it was. */
	struct regs32 bad = r;
	bad.cs = 0x10;
	struct iovec iov = {&bad, sizeof(bad)};
	CHECK_ERR(ptrace(PTRACE_SETREGSET, pid, (void *)(uintptr_t)note_prstatus, &iov), EIO);

	/* The tracee's getppid, seen at entry and exit with its 32-bit
	 * number; the C library's own calls after the stop come first. */
	int seen = 0;
	for (int stops = 0; stops < 64 && !seen; stops += 2) {
		CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
		CHECK_EQ(wait_stop(pid), SIGTRAP);
		CHECK_OK(getregset(pid, note_prstatus, &r, sizeof(r), NULL));
		seen = r.orig_eax == nr32_getppid;
		if (seen) {
			/* The 64-bit view's word of the same call. */
			errno = 0;
			long orig_ax = ptrace(PTRACE_PEEKUSER, pid, (void *)(15 * 8), 0);
			CHECK_EQ(errno, 0);
			CHECK_EQ(orig_ax, nr32_getppid);
		}
		CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
		CHECK_EQ(wait_stop(pid), SIGTRAP);
		if (seen) {
			CHECK_OK(getregset(pid, note_prstatus, &r, sizeof(r), NULL));
			CHECK_EQ(r.eax, getpid());
		}
	}
	CHECK(seen);

	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_CHILD_OK(pid);
	printf("ptrace32: %s\n", check_failures ? "FAILED" : "ok");
	return check_result();
}
