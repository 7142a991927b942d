/*
 * The vDSO and the vsyscall page of a 64-bit program: the vDSO's
 * functions, found by their VARNO_2.6 version, agree with the system
 * calls and, while the clock is the time-stamp counter, keep working with
 * the calls refused by a seccomp filter (they do not enter the kernel);
 * the vsyscall page's three entries are emulated and pass through the
 * task's seccomp filter like the calls they stand for, a misaligned call
 * and a bad pointer give SIGSEGV. Booted with "vsyscall=none", every call into
 * the page gives SIGSEGV.
 */
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

#include "boot_line.h"
#include "check.h"
#include "bpf_filter.h"

#define VSYSCALL_BASE 0xffffffffff600000UL

struct vdso_syms {
	const Elf64_Ehdr *ehdr;
	const Elf64_Sym *symtab;
	const char *strtab;
	const Elf64_Versym *versym;
	const Elf64_Verdef *verdef;
	unsigned long count;
	const char *soname;
};

static int vdso_parse(struct vdso_syms *v)
{
	memset(v, 0, sizeof(*v));
	uintptr_t base = getauxval(AT_SYSINFO_EHDR);
	if (!base)
		return -1;
	v->ehdr = (const Elf64_Ehdr *)base;
	if (memcmp(v->ehdr->e_ident, ELFMAG, SELFMAG) || v->ehdr->e_ident[EI_CLASS] != ELFCLASS64)
		return -1;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(base + v->ehdr->e_phoff);
	const Elf64_Dyn *dyn = NULL;
	for (int i = 0; i < v->ehdr->e_phnum; i++)
		if (ph[i].p_type == PT_DYNAMIC)
			dyn = (const Elf64_Dyn *)(base + ph[i].p_offset);
	if (!dyn)
		return -1;
	unsigned long soname = 0;
	for (; dyn->d_tag != DT_NULL; dyn++) {
		switch (dyn->d_tag) {
		case DT_SYMTAB: v->symtab = (const Elf64_Sym *)(base + dyn->d_un.d_ptr); break;
		case DT_STRTAB: v->strtab = (const char *)(base + dyn->d_un.d_ptr); break;
		case DT_HASH: v->count = ((const Elf32_Word *)(base + dyn->d_un.d_ptr))[1]; break;
		case DT_VERSYM: v->versym = (const Elf64_Versym *)(base + dyn->d_un.d_ptr); break;
		case DT_VERDEF: v->verdef = (const Elf64_Verdef *)(base + dyn->d_un.d_ptr); break;
		case DT_SONAME: soname = dyn->d_un.d_val; break;
		}
	}
	if (!v->symtab || !v->strtab || !v->count || !v->versym || !v->verdef)
		return -1;
	v->soname = v->strtab + soname;
	return 0;
}

static const char *version_name(const struct vdso_syms *v, unsigned idx)
{
	const Elf64_Verdef *d = v->verdef;
	for (;;) {
		if ((d->vd_ndx & 0x7fff) == (idx & 0x7fff)) {
			const Elf64_Verdaux *aux = (const Elf64_Verdaux *)((const char *)d + d->vd_aux);
			return v->strtab + aux->vda_name;
		}
		if (!d->vd_next)
			return NULL;
		d = (const Elf64_Verdef *)((const char *)d + d->vd_next);
	}
}

static void *vdso_sym(const struct vdso_syms *v, const char *name, const char *version)
{
	for (unsigned long i = 0; i < v->count; i++) {
		const Elf64_Sym *s = &v->symtab[i];
		if (!s->st_name || s->st_shndx == SHN_UNDEF || strcmp(v->strtab + s->st_name, name))
			continue;
		const char *ver = version_name(v, v->versym[i]);
		if (ver && !strcmp(ver, version))
			return (void *)((uintptr_t)v->ehdr + s->st_value);
	}
	return NULL;
}

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);
typedef int (*gettimeofday_fn)(struct timeval *, struct timezone *);
typedef time_t (*time_fn)(time_t *);
typedef long (*getcpu_fn)(unsigned *, unsigned *, void *);

static clock_gettime_fn vdso_clock_gettime;
static gettimeofday_fn vdso_gettimeofday;
static time_fn vdso_time;
static getcpu_fn vdso_getcpu;

static long long ts_ns(const struct timespec *t) { return t->tv_sec * 1000000000LL + t->tv_nsec; }

/* The vDSO's clock lies between two system-call reads. */
static void clocks_agree(void)
{
	static const clockid_t clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_REALTIME_COARSE,
					   CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME};
	for (unsigned i = 0; i < sizeof(clocks) / sizeof(clocks[0]); i++) {
		struct timespec before, mid, after;
		CHECK_OK(syscall(SYS_clock_gettime, clocks[i], &before));
		CHECK_EQ(vdso_clock_gettime(clocks[i], &mid), 0);
		CHECK_OK(syscall(SYS_clock_gettime, clocks[i], &after));
		CHECK(mid.tv_nsec >= 0 && mid.tv_nsec < 1000000000);
		if (ts_ns(&mid) < ts_ns(&before) || ts_ns(&mid) > ts_ns(&after))
			printf("clock %d: %lld not within [%lld, %lld]\n", clocks[i], ts_ns(&mid), ts_ns(&before),
			       ts_ns(&after));
		CHECK(ts_ns(&mid) >= ts_ns(&before) && ts_ns(&mid) <= ts_ns(&after));
	}
	struct timeval tv0, tv1, tv2;
	struct timezone tz;
	CHECK_OK(syscall(SYS_gettimeofday, &tv0, NULL));
	CHECK_EQ(vdso_gettimeofday(&tv1, &tz), 0);
	CHECK_OK(syscall(SYS_gettimeofday, &tv2, NULL));
	long long u0 = tv0.tv_sec * 1000000LL + tv0.tv_usec, u1 = tv1.tv_sec * 1000000LL + tv1.tv_usec,
		  u2 = tv2.tv_sec * 1000000LL + tv2.tv_usec;
	CHECK(u0 <= u1 && u1 <= u2);
	CHECK(tv1.tv_usec >= 0 && tv1.tv_usec < 1000000);
	CHECK_EQ(vdso_gettimeofday(NULL, NULL), 0);

	time_t t0 = syscall(SYS_time, NULL), t1, t2;
	CHECK(vdso_time(&t1) == t1);
	t2 = syscall(SYS_time, NULL);
	CHECK(t0 <= t1 && t1 <= t2);

	unsigned cpu = 99, node = 99, scpu = 98, snode = 98;
	CHECK_EQ(vdso_getcpu(&cpu, &node, NULL), 0);
	CHECK_OK(syscall(SYS_getcpu, &scpu, &snode, NULL));
	CHECK_EQ(cpu, scpu);
	CHECK_EQ(node, snode);
}

/* The vvar page's clock mode: 1 when user code reads the counter itself. */
static int vclock_mode(const struct vdso_syms *v)
{
	const unsigned char *vvar = (const unsigned char *)v->ehdr + 0x2000;
	return *(const volatile int *)(vvar + 0x80 + 4);
}

/*
 * With clock_gettime and gettimeofday refused by seccomp, the vDSO's
 * clocks still answer: they never entered the kernel.
 */
static void without_the_kernel(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		/* load the number; clock_gettime or gettimeofday: errno 77 */
		struct insn filter[] = {
			{0x20, 0, 0, 0},
			{0x15, 2, 0, SYS_clock_gettime},
			{0x15, 1, 0, SYS_gettimeofday},
			{0x06, 0, 0, RET_ALLOW},
			{0x06, 0, 0, RET_ERRNO | 77},
		};
		struct prog p = {sizeof(filter) / sizeof(filter[0]), filter};
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, 2, &p, 0, 0))
			_exit(2);
		struct timespec ts;
		if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts) != -1 || errno != 77)
			_exit(3);
		if (vdso_clock_gettime(CLOCK_MONOTONIC, &ts) || vdso_clock_gettime(CLOCK_REALTIME, &ts))
			_exit(4);
		struct timeval tv;
		if (vdso_gettimeofday(&tv, NULL))
			_exit(5);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

typedef long (*vsys_gettimeofday)(struct timeval *, struct timezone *);
typedef long (*vsys_time)(time_t *);
typedef long (*vsys_getcpu)(unsigned *, unsigned *, void *);

static void vsyscall_emulated(void)
{
	/* The page reads as its code. */
	CHECK_EQ(*(volatile unsigned char *)VSYSCALL_BASE, 0x48);
	CHECK_EQ(*(volatile unsigned char *)(VSYSCALL_BASE + 0x400 + 3), 201);

	struct timeval tv, now;
	CHECK_EQ(((vsys_gettimeofday)VSYSCALL_BASE)(&tv, NULL), 0);
	gettimeofday(&now, NULL);
	CHECK(now.tv_sec - tv.tv_sec <= 1 && now.tv_sec >= tv.tv_sec);

	time_t t = 0;
	long r = ((vsys_time)(VSYSCALL_BASE + 0x400))(&t);
	CHECK_EQ(r, t);
	CHECK(time(NULL) - t <= 1);

	unsigned cpu = 77, node = 77;
	CHECK_EQ(((vsys_getcpu)(VSYSCALL_BASE + 0x800))(&cpu, &node, NULL), 0);
	CHECK_EQ(cpu, sched_getcpu());
}

/*
 * An emulated vsyscall meets the task's seccomp filter as its system call
 * would: refused with an errno it returns that error to the caller's
 * return address without running; killed, the task ends with SIGSYS;
 * allowed, it runs.
 */
static void vsyscall_under_seccomp(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		/* time: errno 77; gettimeofday: kill; the rest allowed */
		struct insn filter[] = {
			{0x20, 0, 0, 0},
			{0x15, 2, 0, SYS_time},
			{0x15, 2, 0, SYS_gettimeofday},
			{0x06, 0, 0, RET_ALLOW},
			{0x06, 0, 0, RET_ERRNO | 77},
			{0x06, 0, 0, RET_KILL},
		};
		struct prog p = {sizeof(filter) / sizeof(filter[0]), filter};
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, 2, &p, 0, 0))
			_exit(2);
		time_t t = 5;
		if (((vsys_time)(VSYSCALL_BASE + 0x400))(&t) != -77 || t != 5)
			_exit(3);
		unsigned cpu = 77, node = 77;
		if (((vsys_getcpu)(VSYSCALL_BASE + 0x800))(&cpu, &node, NULL) != 0 || cpu == 77)
			_exit(4);
		struct timeval tv;
		((vsys_gettimeofday)VSYSCALL_BASE)(&tv, NULL);
		_exit(5);
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS);
	if (WIFEXITED(status))
		printf("vsyscall under seccomp: exit %d\n", WEXITSTATUS(status));
}

static volatile uintptr_t fault_addr;

static void on_segv(int sig, siginfo_t *si, void *ctx)
{
	(void)sig;
	(void)ctx;
	fault_addr = (uintptr_t)si->si_addr;
	_exit(42);
}

/* Runs fn in a child; the SIGSEGV it gets ends it with 42. Returns the address. */
static int dies_by_segv(void (*fn)(void), uintptr_t *addr)
{
	int fds[2];
	if (pipe(fds))
		return 0;
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_sigaction = on_segv;
		sa.sa_flags = SA_SIGINFO;
		sigaction(SIGSEGV, &sa, NULL);
		fn();
		_exit(0);
	}
	close(fds[1]);
	int status = 0;
	waitpid(pid, &status, 0);
	close(fds[0]);
	(void)addr;
	return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

static void call_entry_3(void) { ((vsys_time)(VSYSCALL_BASE + 0xc00))(NULL); }
static void call_misaligned(void) { ((vsys_time)(VSYSCALL_BASE + 0x10))(NULL); }
static void call_time(void) { ((vsys_time)(VSYSCALL_BASE + 0x400))(NULL); }

static void call_bad_pointer(void)
{
	struct timeval tv;
	((vsys_gettimeofday)VSYSCALL_BASE)(&tv, (struct timezone *)0xffff880000001000UL);
}

int main(void)
{
	if (booted_with("vsyscall=none")) {
		printf("vsyscall=none\n");
		CHECK(dies_by_segv(call_time, NULL));
		CHECK(dies_by_segv(call_misaligned, NULL));
		printf("vdso: %s\n", check_failures ? "FAILED" : "ok");
		return check_result();
	}

	struct vdso_syms v;
	CHECK_EQ(vdso_parse(&v), 0);
	if (check_failures)
		return check_result();
	CHECK(!strcmp(v.soname, "varno-vdso.so.1"));
	vdso_clock_gettime = (clock_gettime_fn)vdso_sym(&v, "__vdso_clock_gettime", "VARNO_2.6");
	vdso_gettimeofday = (gettimeofday_fn)vdso_sym(&v, "__vdso_gettimeofday", "VARNO_2.6");
	vdso_time = (time_fn)vdso_sym(&v, "__vdso_time", "VARNO_2.6");
	vdso_getcpu = (getcpu_fn)vdso_sym(&v, "__vdso_getcpu", "VARNO_2.6");
	CHECK(vdso_clock_gettime && vdso_gettimeofday && vdso_time && vdso_getcpu);
	/* The plain names are weak aliases of the same code. */
	CHECK(vdso_sym(&v, "clock_gettime", "VARNO_2.6") == (void *)vdso_clock_gettime);
	CHECK(vdso_sym(&v, "__vdso_clock_gettime", "LINUX_2.6") == NULL);
	if (check_failures)
		return check_result();

	clocks_agree();
	printf("vclock_mode %d\n", vclock_mode(&v));
	if (vclock_mode(&v) == 1)
		without_the_kernel();

	vsyscall_emulated();
	vsyscall_under_seccomp();
	CHECK(dies_by_segv(call_entry_3, NULL));
	CHECK(dies_by_segv(call_misaligned, NULL));
	CHECK(dies_by_segv(call_bad_pointer, NULL));

	printf("vdso: %s\n", check_failures ? "FAILED" : "ok");
	return check_result();
}
