/* Benchmark, run as /init (rdinit=/tests/helper-bench-vdso) under
 * -icount: the guest instructions (time-stamp counter ticks) of one
 * getppid through the 64-bit syscall instruction, and of one
 * clock_gettime(CLOCK_MONOTONIC) through the vDSO's __vdso_clock_gettime
 * and through the system call; each averaged over many repetitions and
 * printed; then the machine powers off. The vDSO's figure says whether it
 * read the clock itself or, with a clock user mode cannot read, made the
 * system call. */
#include <elf.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "bench_tsc.h"

#define CALLS 5000
/* Where the 64-bit vDSO's mapping keeps the time data's clock mode: the
 * vvar page 0x2000 after the start, the time data at 0x80 in it, the mode
 * its second word (0: read through the system call). */
#define VVAR_PAGE 0x2000
#define VCLOCK_MODE (0x80 + 4)

static long syscall2(long nr, long a, long b)
{
	long ret;
	__asm__ volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b) : "rcx", "r11", "memory");
	return ret;
}

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);

/* __vdso_clock_gettime, looked up in the vDSO's dynamic symbol table. */
static clock_gettime_fn vdso_clock_gettime(void)
{
	uintptr_t base = getauxval(AT_SYSINFO_EHDR);
	if (!base)
		return NULL;
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)base;
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(base + eh->e_phoff);
	const Elf64_Dyn *dyn = NULL;
	for (int i = 0; i < eh->e_phnum; i++)
		if (ph[i].p_type == PT_DYNAMIC)
			dyn = (const Elf64_Dyn *)(base + ph[i].p_offset);
	if (!dyn)
		return NULL;
	const Elf64_Sym *symtab = NULL;
	const char *strtab = NULL;
	unsigned long count = 0;
	for (; dyn->d_tag != DT_NULL; dyn++) {
		if (dyn->d_tag == DT_SYMTAB)
			symtab = (const Elf64_Sym *)(base + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_STRTAB)
			strtab = (const char *)(base + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_HASH)
			count = ((const Elf32_Word *)(base + dyn->d_un.d_ptr))[1];
	}
	if (!symtab || !strtab)
		return NULL;
	for (unsigned long i = 0; i < count; i++)
		if (symtab[i].st_shndx != SHN_UNDEF && !strcmp(strtab + symtab[i].st_name, "__vdso_clock_gettime"))
			return (clock_gettime_fn)(base + symtab[i].st_value);
	return NULL;
}

static int clock_gettime_syscall(clockid_t clock, struct timespec *ts)
{
	return (int)syscall2(SYS_clock_gettime, clock, (long)ts);
}

static void clock_gettime_through(const char *what, clock_gettime_fn fn)
{
	if (!fn) {
		printf("bench: clock_gettime through %s: not measured (no vDSO function)\n", what);
		return;
	}
	struct timespec ts, last = {0, 0};
	int ok = 1;
	unsigned long long start = rdtsc();
	for (int i = 0; i < CALLS; i++) {
		ok &= fn(CLOCK_MONOTONIC, &ts) == 0;
		ok &= ts.tv_sec > last.tv_sec || (ts.tv_sec == last.tv_sec && ts.tv_nsec >= last.tv_nsec);
		last = ts;
	}
	unsigned long long end = rdtsc();
	if (ok)
		printf("bench: clock_gettime through %s: %llu guest instructions\n", what, (end - start) / CALLS);
	else
		printf("bench: clock_gettime through %s: not measured (failed or went back)\n", what);
}

int main(void)
{
	long want = getppid();
	int ok = 1;
	unsigned long long start = rdtsc();
	for (int i = 0; i < CALLS; i++)
		ok &= syscall2(SYS_getppid, 0, 0) == want;
	unsigned long long end = rdtsc();
	if (ok)
		printf("bench: getppid through the 64-bit syscall: %llu guest instructions\n", (end - start) / CALLS);
	else
		printf("bench: getppid through the 64-bit syscall: not measured (wrong result)\n");

	uintptr_t vdso = getauxval(AT_SYSINFO_EHDR);
	int user_mode_clock = vdso && *(volatile const int *)(vdso + VVAR_PAGE + VCLOCK_MODE) != 0;
	clock_gettime_through(user_mode_clock ? "the vDSO (clock read in user mode)"
					      : "the vDSO (falling back to the system call)",
			      vdso_clock_gettime());
	clock_gettime_through("the system call", clock_gettime_syscall);
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
