/*
 * A 32-bit program (built -m32 -static) making the calls only 32-bit
 * programs have, by their raw numbers: nice, signal, sgetmask and
 * ssetmask, the old sigsuspend, truncate and ftruncate with 32-bit
 * lengths, uselib (ELF libraries of both classes too) and bdflush, with
 * their bad input; lookup_dcookie, whose cookie comes in two halves; the
 * old mmap with its argument block, pread and pwrite with split
 * positions, the binary sysctl call's 32-bit record, and the refused vm86
 * calls.
 */
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "elf_header.h"
#include "kernel_log.h"

#ifndef __i386__
#error "old_calls32 is a 32-bit program"
#endif

/* The 32-bit numbers of the calls. */
enum {
	NR_truncate = 92,
	NR_ftruncate = 93,
	NR_nice = 34,
	NR_signal = 48,
	NR_sgetmask = 68,
	NR_ssetmask = 69,
	NR_sigsuspend = 72,
	NR_uselib = 86,
	NR_bdflush = 134,
	NR_lookup_dcookie = 253,
	NR_old_mmap = 90,
	NR_vm86old = 113,
	NR_vm86 = 166,
	NR_pread64 = 180,
	NR_pwrite64 = 181,
	NR_llseek = 140,
	NR_sysctl = 149,
};

#define FILE_PATH "/tmp/old_calls32"

/* The bit of a signal in the first mask word. */
static uint32_t bit(int sig)
{
	return 1u << (sig - 1);
}

/* Runs fn in a child that has given up root; its exit status. */
static int as_unprivileged(int (*fn)(void))
{
	pid_t child = fork();
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(100);
		_exit(fn());
	}
	int status = -1;
	CHECK_EQ(waitpid(child, &status, 0), child);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

static int nice_down(void)
{
	errno = 0;
	long r = syscall(NR_nice, -1);
	return r == -1 && errno == EPERM ? 0 : 1;
}

static void test_nice(void)
{
	CHECK_OK(setpriority(PRIO_PROCESS, 0, 0));
	CHECK_EQ(syscall(NR_nice, 3), 0);
	CHECK_EQ(getpriority(PRIO_PROCESS, 0), 3);
	/* The step and the result are both kept within their ranges. */
	CHECK_EQ(syscall(NR_nice, 1000), 0);
	CHECK_EQ(getpriority(PRIO_PROCESS, 0), 19);
	CHECK_EQ(syscall(NR_nice, -1000), 0);
	CHECK_EQ(getpriority(PRIO_PROCESS, 0), -20);
	CHECK_EQ(syscall(NR_nice, 25), 0);
	CHECK_EQ(getpriority(PRIO_PROCESS, 0), 5);
	/* Without the privilege and beyond the nice limit, no step down. */
	struct rlimit none = {0, 0};
	CHECK_OK(setrlimit(RLIMIT_NICE, &none));
	CHECK_EQ(as_unprivileged(nice_down), 0);
	CHECK_OK(setpriority(PRIO_PROCESS, 0, 0));
}

static volatile int handled, blocked_inside;

static void one_shot(int sig)
{
	handled = sig;
	sigset_t now;
	sigprocmask(SIG_BLOCK, NULL, &now);
	blocked_inside = sigismember(&now, sig);
}

static void test_signal(void)
{
	signal(SIGUSR1, SIG_DFL);
	CHECK_EQ(syscall(NR_signal, SIGUSR1, (long)one_shot), (long)SIG_DFL);
	CHECK_EQ(syscall(NR_signal, SIGUSR1, (long)one_shot), (long)one_shot);
	handled = 0;
	CHECK_OK(raise(SIGUSR1));
	CHECK_EQ(handled, SIGUSR1);
	/* Not blocked while it ran, and back to the default afterwards. */
	CHECK_EQ(blocked_inside, 0);
	struct sigaction now;
	CHECK_OK(sigaction(SIGUSR1, NULL, &now));
	CHECK(now.sa_handler == SIG_DFL);

	CHECK_ERR(syscall(NR_signal, SIGKILL, (long)one_shot), EINVAL);
	CHECK_ERR(syscall(NR_signal, SIGSTOP, (long)SIG_IGN), EINVAL);
	CHECK_ERR(syscall(NR_signal, 0, (long)SIG_IGN), EINVAL);
	CHECK_ERR(syscall(NR_signal, 65, (long)SIG_IGN), EINVAL);
}

static void test_masks(void)
{
	sigset_t set, now;
	sigemptyset(&set);
	CHECK_OK(sigprocmask(SIG_SETMASK, &set, NULL));
	sigaddset(&set, SIGUSR2);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	CHECK_EQ((uint32_t)syscall(NR_sgetmask), bit(SIGUSR2));

	/* The old mask comes back; the new one replaces it. */
	CHECK_EQ((uint32_t)syscall(NR_ssetmask, bit(SIGUSR1)), bit(SIGUSR2));
	CHECK_OK(sigprocmask(SIG_SETMASK, NULL, &now));
	CHECK(sigismember(&now, SIGUSR1) && !sigismember(&now, SIGUSR2));

	/* SIGKILL and SIGSTOP are never blocked. */
	syscall(NR_ssetmask, -1);
	uint32_t all = (uint32_t)syscall(NR_sgetmask);
	CHECK_EQ(all, ~(bit(SIGKILL) | bit(SIGSTOP)));
	/* The top bit of the word widens over the real-time signals. */
	CHECK_OK(sigprocmask(SIG_SETMASK, NULL, &now));
	CHECK(sigismember(&now, SIGRTMAX));
	syscall(NR_ssetmask, 0);
	CHECK_OK(sigprocmask(SIG_SETMASK, NULL, &now));
	CHECK(!sigismember(&now, SIGRTMAX) && !sigismember(&now, SIGUSR1));

	/* Signal 32's bit set: the answer is negative, not an error. */
	syscall(NR_ssetmask, (long)0x80000000u);
	errno = 0;
	long old = syscall(NR_ssetmask, 0);
	CHECK_EQ(old, (long)(int32_t)0x80000000u);
	CHECK_EQ(errno, 0);
}

static volatile int alarm_seen, usr2_blocked_in_handler;

static void on_alarm(int sig)
{
	alarm_seen = sig;
	sigset_t now;
	sigprocmask(SIG_BLOCK, NULL, &now);
	usr2_blocked_in_handler = sigismember(&now, SIGUSR2);
}

static void test_sigsuspend(void)
{
	struct sigaction sa = {.sa_handler = on_alarm};
	CHECK_OK(sigaction(SIGALRM, &sa, NULL));
	sigset_t set, now;
	sigemptyset(&set);
	sigaddset(&set, SIGALRM);
	CHECK_OK(sigprocmask(SIG_SETMASK, &set, NULL));
	pid_t child = fork();
	if (child == 0) {
		kill(getppid(), SIGALRM);
		_exit(0);
	}
	/* Waits with SIGUSR2 blocked in place of SIGALRM. */
	alarm_seen = 0;
	CHECK_ERR(syscall(NR_sigsuspend, 0, 0, bit(SIGUSR2)), EINTR);
	CHECK_EQ(alarm_seen, SIGALRM);
	CHECK_EQ(usr2_blocked_in_handler, 1);
	/* The mask from before is back. */
	CHECK_OK(sigprocmask(SIG_SETMASK, NULL, &now));
	CHECK(sigismember(&now, SIGALRM) && !sigismember(&now, SIGUSR2));
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	sigemptyset(&set);
	CHECK_OK(sigprocmask(SIG_SETMASK, &set, NULL));
}

static long file_size(void)
{
	struct stat st;
	return stat(FILE_PATH, &st) ? -1 : (long)st.st_size;
}

static void test_truncate(void)
{
	int fd = open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(syscall(NR_ftruncate, fd, 4096), 0);
	CHECK_EQ(file_size(), 4096);
	CHECK_EQ(syscall(NR_truncate, FILE_PATH, 10), 0);
	CHECK_EQ(file_size(), 10);
	/* The path call's length is signed: 0xffffffff is -1. */
	CHECK_ERR(syscall(NR_truncate, FILE_PATH, 0xffffffffL), EINVAL);
	/* The descriptor call's is unsigned: 0x80000000 is 2 GiB. */
	CHECK_EQ(syscall(NR_ftruncate, fd, 0x80000000L), 0);
	struct stat64 st;
	CHECK_OK(fstat64(fd, &st));
	CHECK_EQ(st.st_size, 0x80000000LL);
	close(fd);
	/* A file opened without large-file access stays below 2 GiB (and
	 * one of 2 GiB would not open that way). */
	CHECK_EQ(syscall(NR_truncate, FILE_PATH, 10), 0);
	fd = (int)syscall(SYS_open, FILE_PATH, O_RDWR);
	CHECK(fd >= 0);
	CHECK_ERR(syscall(NR_ftruncate, fd, 0x80000000L), EINVAL);
	CHECK_EQ(syscall(NR_ftruncate, fd, 0x7fffffffL), 0);
	close(fd);
	fd = (int)syscall(SYS_open, FILE_PATH, O_RDONLY | O_LARGEFILE);
	CHECK_ERR(syscall(NR_ftruncate, fd, 1), EINVAL);
	close(fd);
	CHECK_ERR(syscall(NR_ftruncate, 1000, 1), EBADF);
	CHECK_ERR(syscall(NR_truncate, "/tmp", 1), EISDIR);
	unlink(FILE_PATH);
}

static void test_uselib(void)
{
	CHECK_ERR(syscall(NR_uselib, "/tmp"), EINVAL);
	CHECK_ERR(syscall(NR_uselib, "/tmp/no_such_library"), ENOENT);
	CHECK_ERR(syscall(NR_uselib, (void *)8), EFAULT);
	/* An ELF program is no library of an old format. */
	CHECK_ERR(syscall(NR_uselib, "/tests/old_calls32"), ENOEXEC);
}

/*
 * ELF libraries for uselib, written here: one loadable segment of a page
 * and 100 bytes of the file (the rest of the file's second page holds 'Z'
 * bytes that must read as zeros), and three pages in memory.
 */
enum { LIB_FILE_SIZE = 8192, LIB_FILESZ = 4096 + 100, LIB_MEMSZ = 3 * 4096 };

struct library_case {
	const char *name;
	int elf64;                  /* the 64-bit class's records */
	unsigned long vaddr;
	void (*change)(unsigned char *file); /* what makes the case, or NULL */
	int err;                    /* 0: loads */
};

static void lib_dyn(unsigned char *f) { ((Elf32_Ehdr *)f)->e_type = ET_DYN; }
static void lib_three_headers(unsigned char *f) { ((Elf32_Ehdr *)f)->e_phnum = 3; }
static void lib_two_loads(unsigned char *f)
{
	Elf32_Ehdr *h = (Elf32_Ehdr *)f;
	Elf32_Phdr *p = (Elf32_Phdr *)(f + h->e_phoff);
	p[1] = p[0];
	p[1].p_vaddr += 0x100000;
	h->e_phnum = 2;
}
static void lib_no_load(unsigned char *f)
{
	Elf32_Ehdr *h = (Elf32_Ehdr *)f;
	((Elf32_Phdr *)(f + h->e_phoff))->p_type = PT_NOTE;
}
static void lib_note_then_load(unsigned char *f)
{
	Elf32_Ehdr *h = (Elf32_Ehdr *)f;
	Elf32_Phdr *p = (Elf32_Phdr *)(f + h->e_phoff);
	p[1] = p[0];
	p[0].p_type = PT_NOTE;
	h->e_phnum = 2;
}
static void lib_arm(unsigned char *f) { ((Elf32_Ehdr *)f)->e_machine = EM_ARM; }
static void lib_class64_machine386(unsigned char *f) { f[EI_CLASS] = ELFCLASS64; }
static void lib_table_past_end(unsigned char *f) { ((Elf32_Ehdr *)f)->e_phoff = LIB_FILE_SIZE - 8; }

static const struct library_case library_cases[] = {
	{"i386 library", 0, 0x20000000, NULL, 0},
	{"headers: a note, then the segment", 0, 0x20400000, lib_note_then_load, 0},
	{"x86-64 library", 1, 0x20800000, NULL, 0},
	{"position-independent", 0, 0x20c00000, lib_dyn, ENOEXEC},
	{"three program headers", 0, 0x21000000, lib_three_headers, ENOEXEC},
	{"two loadable segments", 0, 0x21400000, lib_two_loads, ENOEXEC},
	{"no loadable segment", 0, 0x21800000, lib_no_load, ENOEXEC},
	{"another machine", 0, 0x21c00000, lib_arm, ENOEXEC},
	{"64-bit class, i386 machine", 0, 0x22000000, lib_class64_machine386, ENOEXEC},
	{"table past the end of the file", 0, 0x22400000, lib_table_past_end, ENOEXEC},
};

static void write_library(const struct library_case *c)
{
	static unsigned char f[LIB_FILE_SIZE];
	memset(f, 'Z', sizeof(f));
	memset(f, 0, 512);
	memcpy(f + 256, c->name, strlen(c->name) + 1);
	if (c->elf64) {
		Elf64_Ehdr *h = (Elf64_Ehdr *)f;
		elf64_header(h, ET_EXEC, 1);
		Elf64_Phdr *p = (Elf64_Phdr *)(f + h->e_phoff);
		*p = (Elf64_Phdr){.p_type = PT_LOAD, .p_offset = 0, .p_vaddr = c->vaddr, .p_filesz = LIB_FILESZ,
				  .p_memsz = LIB_MEMSZ, .p_flags = PF_R | PF_W | PF_X};
	} else {
		Elf32_Ehdr *h = (Elf32_Ehdr *)f;
		elf32_header(h, ET_EXEC, 1);
		Elf32_Phdr *p = (Elf32_Phdr *)(f + h->e_phoff);
		*p = (Elf32_Phdr){.p_type = PT_LOAD, .p_offset = 0, .p_vaddr = (Elf32_Addr)c->vaddr,
				  .p_filesz = LIB_FILESZ, .p_memsz = LIB_MEMSZ, .p_flags = PF_R | PF_W | PF_X};
	}
	if (c->change)
		c->change(f);
	int fd = open(FILE_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, f, sizeof(f)), (long)sizeof(f));
	close(fd);
}

/* A library uselib loaded: the file's bytes where the segment says, zeros
 * after its file part to the end of memsz, all of it writable. */
static void check_library_memory(const struct library_case *c)
{
	volatile unsigned char *m = (volatile unsigned char *)c->vaddr;
	CHECK(m[0] == 0x7f && m[1] == 'E' && m[2] == 'L' && m[3] == 'F');
	CHECK(!strcmp((const char *)m + 256, c->name));
	int zeros = 1;
	for (unsigned long i = LIB_FILESZ; i < LIB_MEMSZ; i++)
		zeros &= m[i] == 0;
	CHECK(zeros);
	m[LIB_MEMSZ - 1] = 1;
	m[0] = 0;
	CHECK(m[LIB_MEMSZ - 1] == 1 && m[0] == 0);
	CHECK_OK(munmap((void *)c->vaddr, LIB_MEMSZ));
}

static void test_uselib_elf(void)
{
	for (unsigned i = 0; i < sizeof(library_cases) / sizeof(library_cases[0]); i++) {
		const struct library_case *c = &library_cases[i];
		printf("uselib: %s\n", c->name);
		write_library(c);
		if (c->err) {
			CHECK_ERR(syscall(NR_uselib, FILE_PATH), c->err);
			/* Nothing was mapped. */
			CHECK(msync((void *)c->vaddr, 4096, MS_ASYNC) == -1 && errno == ENOMEM);
		} else {
			CHECK_EQ(syscall(NR_uselib, FILE_PATH), 0);
			check_library_memory(c);
		}
	}
	/* Shorter than the header. */
	int fd = open(FILE_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	CHECK_EQ(write(fd, ELFMAG, SELFMAG), SELFMAG);
	close(fd);
	CHECK_ERR(syscall(NR_uselib, FILE_PATH), ENOEXEC);
	unlink(FILE_PATH);
}

static int bdflush_refused(void)
{
	errno = 0;
	long r = syscall(NR_bdflush, 2, 0);
	return r == -1 && errno == EPERM ? 0 : 1;
}

static void test_bdflush(void)
{
	CHECK_EQ(syscall(NR_bdflush, 2, 0), 0);
	CHECK_EQ(as_unprivileged(bdflush_refused), 0);
	/* Asking to become the flushing daemon ends the caller, status 0. */
	pid_t child = fork();
	if (child == 0) {
		syscall(NR_bdflush, 1, 0);
		_exit(9);
	}
	int status = -1;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* With no profiler registered no cookie is known, whatever its halves. */
static void test_lookup_dcookie(void)
{
	char buf[64];
	CHECK_ERR(syscall(NR_lookup_dcookie, 0x12345678, 0x9abcdef0, buf, sizeof(buf)), EINVAL);
}

/* The binary sysctl call's 40-byte record of 32-bit fields. */
struct sysctl_call32 {
	uint32_t name;
	int32_t nlen;
	uint32_t oldval;
	uint32_t oldlenp;
	uint32_t newval;
	uint32_t newlen;
	uint32_t unused[4];
};

/* The 32-bit form checks the same record fields as the 64-bit one, with a
 * 32-bit old length, and fails the same way. */
static void test_sysctl(void)
{
	/* The name family is reported once for good, even when the shared
	 * rate limit swallows the report: lift the limit first. */
	long ratelimit = kernel_log_lift_ratelimit();
	CHECK(ratelimit >= 0);
	int kmsg = kernel_log_open();
	int name[11] = {3, 77, 5, 0, 0, 0, 0, 0, 0, 0, 0};
	char old[8];
	uint32_t oldlen = sizeof(old);
	struct sysctl_call32 args = {(uint32_t)name, 11, (uint32_t)old, (uint32_t)&oldlen, 0, 0, {0}};
	CHECK_ERR(syscall(NR_sysctl, &args), ENOTDIR);
	args.nlen = 3;
	args.oldlenp = 0;
	CHECK_ERR(syscall(NR_sysctl, &args), EFAULT);
	args.oldlenp = (uint32_t)&oldlen;
	args.name = 8;
	CHECK_ERR(syscall(NR_sysctl, &args), EFAULT);
	args.name = (uint32_t)name;
	CHECK_ERR(syscall(NR_sysctl, &args), ENOSYS);
	CHECK_EQ(oldlen, sizeof(old));
	CHECK_ERR(syscall(NR_sysctl, (void *)8), EFAULT);
	CHECK(kmsg >= 0 && kernel_log_says(kmsg, "used the deprecated sysctl system call with 3.77.5.\n"));
	if (kmsg >= 0)
		close(kmsg);
	kernel_log_restore_ratelimit(ratelimit);
}

/* The old mmap takes its six arguments in a block; its offset is in
 * bytes and must be whole pages. */
static void test_old_mmap(void)
{
	int fd = open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	char page[4096];
	for (int i = 0; i < 3; i++) {
		memset(page, 'a' + i, sizeof(page));
		CHECK_EQ(write(fd, page, sizeof(page)), (long)sizeof(page));
	}
	uint32_t block[6] = {0, 4096, PROT_READ, MAP_SHARED, (uint32_t)fd, 8192};
	long got = syscall(NR_old_mmap, block);
	CHECK(got != -1);
	if (got != -1) {
		CHECK_EQ(*(volatile char *)got, 'c');
		CHECK_OK(munmap((void *)got, 4096));
	}
	block[5] = 4095;
	CHECK_ERR(syscall(NR_old_mmap, block), EINVAL);
	/* The block itself unreadable. */
	CHECK_ERR(syscall(NR_old_mmap, (void *)0xfffff000UL), EFAULT);
	close(fd);
	unlink(FILE_PATH);
}

/*
 * pread and pwrite take their position as two 32-bit halves, low first:
 * low 0xfffffff0 and high 1 is 0x1fffffff0, past what one 32-bit word
 * holds, and the low half's top bit is no sign.
 */
static void test_split_positions(void)
{
	int fd = open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(syscall(NR_pwrite64, fd, "far", 3, 0xfffffff0UL, 1), 3);
	/* The same place reached by a 64-bit seek and an ordinary read. */
	uint32_t result[2] = {0, 0};
	CHECK_EQ(syscall(NR_llseek, fd, 1, 0xfffffff0UL, result, SEEK_SET), 0);
	CHECK(result[0] == 0xfffffff0u && result[1] == 1);
	char buf[4] = "";
	CHECK_EQ(read(fd, buf, 3), 3);
	CHECK(!memcmp(buf, "far", 3));
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(syscall(NR_pread64, fd, buf, 3, 0xfffffff0UL, 1), 3);
	CHECK(!memcmp(buf, "far", 3));
	/* Low half alone: a hole, read as zeros. */
	CHECK_EQ(syscall(NR_pread64, fd, buf, 3, 0xfffffff0UL, 0), 3);
	CHECK(buf[0] == 0 && buf[1] == 0 && buf[2] == 0);
	/* A position whose high half makes it negative. */
	CHECK_ERR(syscall(NR_pread64, fd, buf, 3, 0, 0x80000000UL), EINVAL);
	close(fd);
	unlink(FILE_PATH);
}

/* vm86 has no place on a 64-bit kernel: -ENOSYS, and one message for a
 * run of calls from one command. */
static void test_vm86(void)
{
	/* A command of this test's own, so that no other program's call
	 * stands between. */
	char comm[16] = "";
	CHECK_OK(prctl(PR_GET_NAME, comm));
	CHECK_OK(prctl(PR_SET_NAME, "vm86_probe_h71"));
	int kmsg = kernel_log_open();
	CHECK(kmsg >= 0);
	CHECK_ERR(syscall(NR_vm86old, 0), ENOSYS);
	CHECK_ERR(syscall(NR_vm86, 0, 0), ENOSYS);
	CHECK_ERR(syscall(NR_vm86old, 0), ENOSYS);
	if (kmsg >= 0) {
		CHECK_EQ(kernel_log_count(kmsg, "vm86_probe_h71: vm86 mode not supported on 64 bit kernel"), 1);
		close(kmsg);
	}
	CHECK_OK(prctl(PR_SET_NAME, comm));
}

int main(void)
{
	test_nice();
	test_signal();
	test_masks();
	test_sigsuspend();
	test_truncate();
	test_uselib();
	test_uselib_elf();
	test_bdflush();
	test_lookup_dcookie();
	test_sysctl();
	test_old_mmap();
	test_split_positions();
	test_vm86();
	printf("old_calls32: %s\n", check_failures ? "FAILED" : "ok");
	return check_result();
}
