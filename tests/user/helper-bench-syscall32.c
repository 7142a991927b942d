/* Benchmark, a 32-bit program (built -m32 -static) run as /init
 * (rdinit=/tests/helper-bench-syscall32) under -icount: the guest
 * instructions (time-stamp counter ticks) of one getppid through int 0x80
 * and through the vDSO's __kernel_vsyscall (sysenter on a processor of
 * Intel's kind, 32-bit syscall on one of AMD's: the figure names the
 * instruction found there), and of one 32-bit signal sent by kill,
 * delivered to a handler and returned from; each averaged over many
 * repetitions and printed; then the machine powers off. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "bench_tsc.h"

#define CALLS 5000
#define SIGNALS 2000

/* The 32-bit call numbers used here. */
enum { nr_kill = 37, nr_getppid = 64 };

static long int80_0(long nr)
{
	long ret;
	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr) : "memory");
	return ret;
}

static long int80_2(long nr, long a, long b)
{
	long ret;
	__asm__ volatile("push %%ebx\n	mov %2, %%ebx\n	int $0x80\n	pop %%ebx"
			 : "=a"(ret)
			 : "a"(nr), "r"(a), "c"(b)
			 : "memory");
	return ret;
}

static unsigned long kernel_vsyscall;

static long vsyscall_0(long nr)
{
	long ret;
	__asm__ volatile("call *%2" : "=a"(ret) : "a"(nr), "m"(kernel_vsyscall) : "memory", "ecx", "edx");
	return ret;
}

/* The entry instruction of __kernel_vsyscall, found in its first bytes. */
static const char *vsyscall_entry(void)
{
	const unsigned char *p = (const unsigned char *)kernel_vsyscall;
	for (int i = 0; i < 16; i++) {
		if (p[i] == 0x0f && p[i + 1] == 0x34)
			return "sysenter";
		if (p[i] == 0x0f && p[i + 1] == 0x05)
			return "32-bit syscall";
		if (p[i] == 0xcd && p[i + 1] == 0x80)
			return "int 0x80";
	}
	return "an unknown instruction";
}

static void getppid_through(const char *what, long (*call)(long))
{
	pid_t want = getppid();
	int ok = 1;
	unsigned long long start = rdtsc();
	for (int i = 0; i < CALLS; i++)
		ok &= call(nr_getppid) == want;
	unsigned long long end = rdtsc();
	if (ok)
		printf("bench: getppid through %s: %llu guest instructions\n", what, (end - start) / CALLS);
	else
		printf("bench: getppid through %s: not measured (wrong result)\n", what);
}

static volatile int delivered;

static void on_usr1(int sig)
{
	(void)sig;
	delivered++;
}

static void signal_round_trip(void)
{
	const char *what = "32-bit signal sent by kill, delivered and returned";
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	if (sigaction(SIGUSR1, &sa, NULL)) {
		printf("bench: %s: not measured (sigaction failed)\n", what);
		return;
	}
	long self = int80_0(20);
	unsigned long long start = rdtsc();
	for (int i = 0; i < SIGNALS; i++)
		int80_2(nr_kill, self, SIGUSR1);
	unsigned long long end = rdtsc();
	if (delivered == SIGNALS)
		printf("bench: %s: %llu guest instructions\n", what, (end - start) / SIGNALS);
	else
		printf("bench: %s: not measured (%d of %d delivered)\n", what, delivered, SIGNALS);
}

int main(void)
{
	getppid_through("int 0x80", int80_0);
	kernel_vsyscall = getauxval(AT_SYSINFO);
	if (kernel_vsyscall) {
		char what[64];
		snprintf(what, sizeof(what), "__kernel_vsyscall (%s)", vsyscall_entry());
		getppid_through(what, vsyscall_0);
	} else {
		printf("bench: getppid through __kernel_vsyscall: not measured (no vDSO)\n");
	}
	signal_round_trip();
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
