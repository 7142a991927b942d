/*
 * A 32-bit program (built -m32 -static): the int 0x80 and 32-bit syscall
 * entries, zero-extension of their arguments, numbers beyond the table,
 * bad user addresses, the nested-task flag kept across a call, a call
 * made single-stepping, and the 32-bit address space and auxiliary vector a 32-bit program starts with.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include "check.h"
#include "syscall32_cpu.h"

#ifndef __i386__
#error "compat_entry is a 32-bit program"
#endif

/* The 32-bit call numbers this program uses. */
enum { nr_write = 4, nr_getpid = 20, nr_getppid = 64, nr_munmap = 91, nr_mmap2 = 192, nr_nanosleep = 162 };

#include "compat_entries.h"

static long call(entry_fn entry, long nr, long a, long b, long c, long d, long e, long f)
{
	const long args[6] = {a, b, c, d, e, f};
	return entry(nr, args);
}

/*
 * long call_with_nt(entry_fn entry, long nr, const long *args,
 * unsigned long *flags_after): the call through entry made with the
 * nested-task flag set; the flags as the call left them go to
 * *flags_after, and the flag is cleared again before the return.
 */
__asm__(".text\n"
	"call_with_nt:\n"
	"	push %ebx\n"
	"	pushfl\n	orl $0x4000, (%esp)\n	popfl\n"
	"	push 16(%esp)\n"
	"	push 16(%esp)\n"
	"	call *16(%esp)\n"
	"	add $8, %esp\n"
	"	pushfl\n	pop %ecx\n"
	"	mov 20(%esp), %edx\n	mov %ecx, (%edx)\n"
	"	pushfl\n	andl $~0x4000, (%esp)\n	popfl\n"
	"	pop %ebx\n"
	"	ret\n");
long call_with_nt(entry_fn entry, long nr, const long *args, unsigned long *flags_after);

/* A call made with the nested-task flag set returns with it still set,
 * whether it returns at once or sleeps first (the kernel runs and
 * switches without it). */
static void nested_task_flag(entry_fn entry)
{
	const long none[6] = {0};
	unsigned long flags = 0;
	CHECK_EQ(call_with_nt(entry, nr_getpid, none, &flags), getpid());
	CHECK(flags & 0x4000);
	const long ts[2] = {0, 1000000};
	const long sleep_args[6] = {(long)ts, 0};
	flags = 0;
	CHECK_EQ(call_with_nt(entry, nr_nanosleep, sleep_args, &flags), 0);
	CHECK(flags & 0x4000);
	flags = 0;
	CHECK_EQ(call_with_nt(entry, 357, none, &flags), -ENOSYS);
	CHECK(flags & 0x4000);
}

/*
 * long call_with_tf(entry_fn entry, long nr, const long *args): the call
 * made with the trap flag set, every instruction a SIGTRAP, until the
 * flag is cleared after it. sysenter keeps the flag: the kernel takes the
 * step trap on its own first instruction and must carry on.
 */
__asm__(".text\n"
	"call_with_tf:\n"
	"	pushfl\n	orl $0x100, (%esp)\n	popfl\n"
	"	push 12(%esp)\n"
	"	push 12(%esp)\n"
	"	call *12(%esp)\n"
	"	add $8, %esp\n"
	"	pushfl\n	andl $~0x100, (%esp)\n	popfl\n"
	"	ret\n");
long call_with_tf(entry_fn entry, long nr, const long *args);

static volatile int steps;

static void on_step(int sig)
{
	(void)sig;
	steps++;
}

static void single_stepped(entry_fn entry)
{
	struct sigaction sa, old;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_step;
	sigemptyset(&sa.sa_mask);
	CHECK_OK(sigaction(SIGTRAP, &sa, &old));
	const long none[6] = {0};
	steps = 0;
	CHECK_EQ(call_with_tf(entry, nr_getpid, none), getpid());
	CHECK(steps > 0);
	CHECK_OK(sigaction(SIGTRAP, &old, NULL));
}

static void through(const char *name, entry_fn entry)
{
	printf("entry %s\n", name);
	CHECK_EQ(call(entry, nr_getpid, 0, 0, 0, 0, 0, 0), getpid());
	CHECK_EQ(call(entry, nr_getppid, 0, 0, 0, 0, 0, 0), getppid());

	/* Beyond the table: -ENOSYS, whatever the top bits. */
	static const unsigned long unknown[] = {357, 358, 1000, 0x80000000UL, 0xffffffffUL};
	for (unsigned i = 0; i < sizeof(unknown) / sizeof(unknown[0]); i++)
		CHECK_EQ(call(entry, (long)unknown[i], 0, 0, 0, 0, 0, 0), -ENOSYS);

	/*
	 * Arguments with the top bit set arrive zero-extended: a fixed
	 * mapping at 2.25 GiB lands there (sign-extended, the address would
	 * be a kernel one and refused), and fd -1 is simply ignored.
	 */
	const unsigned long where = 0x90000000UL;
	long got = call(entry, nr_mmap2, (long)where, 8192, PROT_READ | PROT_WRITE,
			MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	CHECK_EQ((unsigned long)got, where);
	if ((unsigned long)got == where) {
		volatile char *p = (volatile char *)where;
		p[0] = 'x';
		p[8191] = 'y';
		CHECK(p[0] == 'x' && p[8191] == 'y');
		CHECK_EQ(call(entry, nr_munmap, (long)where, 8192, 0, 0, 0, 0), 0);
	}

	/* A user buffer in the last page of the 4 GiB: -EFAULT. */
	CHECK_EQ(call(entry, nr_write, 1, (long)0xfffff000UL, 1, 0, 0, 0), -EFAULT);

	nested_task_flag(entry);
	single_stepped(entry);
}

/*
 * The entries that read the sixth argument from the user stack meet a
 * stack pointer they cannot read: 32-bit syscall answers -EFAULT and
 * returns, sysenter (whose return goes through that stack) ends the
 * program with SIGSEGV; the kernel goes on either way.
 */
unsigned long saved_esp;

static long syscall32_on_stack(unsigned long sp, long nr)
{
	long ret;
	__asm__ volatile("movl %%esp, saved_esp\n\t"
			 "movl %1, %%esp\n\t"
			 "syscall\n\t"
			 "movl $0x2b, %%ecx\n\tmovl %%ecx, %%ss\n\t"
			 "movl saved_esp, %%esp"
			 : "=a"(ret)
			 : "r"(sp), "a"(nr)
			 : "ecx", "memory");
	return ret;
}

static int is_intel(void)
{
	unsigned int a = 0, b, c, d;
	__asm__("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
	return b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e; /* "GenuineIntel" */
}

static void unreadable_stack(void)
{
	static const unsigned long stacks[] = {0, 0xfffffffcUL, 0xc0000000UL};
	for (unsigned i = 0; i < sizeof(stacks) / sizeof(stacks[0]); i++) {
		if (has_syscall32())
			CHECK_EQ(syscall32_on_stack(stacks[i], nr_getpid), -EFAULT);
		if (!is_intel())
			continue;
		pid_t pid = fork();
		if (pid == 0) {
			__asm__ volatile("movl %0, %%ebp\n\tsysenter" : : "r"(stacks[i]), "a"(nr_getpid) : "memory");
			_exit(0);
		}
		int status = 0;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	}
}

static void address_space(void)
{
	int local;
	/* The stack ends below the last page of the 4 GiB. */
	CHECK((uintptr_t)&local < 0xffffe000UL);
	CHECK((uintptr_t)&local > 0x80000000UL);
	void *m = mmap(NULL, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(m != MAP_FAILED);
	if (m != MAP_FAILED) {
		memset(m, 0x5a, 65536);
		CHECK(((unsigned char *)m)[65535] == 0x5a);
		CHECK_OK(munmap(m, 65536));
	}
	char *heap = malloc(1 << 20);
	CHECK(heap != NULL);
	if (heap) {
		memset(heap, 1, 1 << 20);
		free(heap);
	}
}

static void auxiliary_vector(void)
{
	const char *platform = (const char *)getauxval(AT_PLATFORM);
	CHECK(platform && !strcmp(platform, "i686"));
	CHECK_EQ(getauxval(AT_PHENT), 32);
	CHECK_EQ(getauxval(AT_PAGESZ), 4096);
	CHECK(getauxval(AT_RANDOM) != 0);
	CHECK(getauxval(AT_ENTRY) != 0);
}

/*
 * The tracee of ptrace32's entry check: it stops itself, then maps page 0
 * of a two-page file through each entry in turn at TRACED_MAP_BASE plus
 * 1 MiB times the entry's index. The tracer turns each call's sixth
 * argument (the page number, 0) into 1 at the call's entry stop; the exit
 * status has bit i set when entry i's mapping is not page 1.
 */
#define TRACED_MAP_BASE 0x60000000UL

static int traced_entries(void)
{
	const char *path = "/tmp/compat_entry_traced";
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return 0x80;
	char page[4096];
	for (char c = 'A'; c <= 'B'; c++) {
		memset(page, c, sizeof(page));
		if (write(fd, page, sizeof(page)) != (ssize_t)sizeof(page))
			return 0x80;
	}
	unlink(path);
	kernel_vsyscall = getauxval(AT_SYSINFO);
	entry_fn entries[3] = {call_int80, kernel_vsyscall ? call_vsyscall : NULL,
			       has_syscall32() ? call_syscall32 : NULL};
	raise(SIGSTOP);
	int bad = 0;
	for (int i = 0; i < 3; i++) {
		if (!entries[i])
			continue;
		const unsigned long where = TRACED_MAP_BASE + (unsigned long)i * 0x100000;
		long got = call(entries[i], nr_mmap2, (long)where, 4096, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
		if ((unsigned long)got != where || *(volatile char *)where != 'B')
			bad |= 1 << i;
	}
	return bad;
}

/*
 * The tracee of ptrace32's stepping check: between two stops of its own
 * it calls getpid through __kernel_vsyscall and through int 0x80, which
 * the tracer single-steps. Exit status 0 when both calls answered right.
 */
static int stepped_entries(void)
{
	kernel_vsyscall = getauxval(AT_SYSINFO);
	const long none[6] = {0};
	const long pid = getpid();
	raise(SIGSTOP);
	const long a = kernel_vsyscall ? call_vsyscall(nr_getpid, none) : pid;
	const long b = call_int80(nr_getpid, none);
	raise(SIGSTOP);
	return a == pid && b == pid ? 0 : 1;
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "traced"))
		return traced_entries();
	if (argc > 1 && !strcmp(argv[1], "stepped"))
		return stepped_entries();
	through("int 0x80", call_int80);
	/* The vDSO's entry: sysenter or 32-bit syscall, as the processor has it. */
	kernel_vsyscall = getauxval(AT_SYSINFO);
	unsigned long vdso = getauxval(AT_SYSINFO_EHDR);
	CHECK(kernel_vsyscall != 0 && vdso != 0);
	CHECK(kernel_vsyscall > vdso && kernel_vsyscall < vdso + 4096);
	if (kernel_vsyscall)
		through("__kernel_vsyscall", call_vsyscall);
	if (has_syscall32())
		through("syscall", call_syscall32);
	else
		printf("no 32-bit syscall on this processor\n");
	unreadable_stack();
	address_space();
	auxiliary_vector();
	printf("compat_entry: %s\n", check_failures ? "FAILED" : "ok");
	return check_result();
}
