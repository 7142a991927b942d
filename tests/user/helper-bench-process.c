/* Benchmark, run as /init (rdinit=/tests/helper-bench-process) under
 * -icount: the guest instructions (time-stamp counter ticks) of one context
 * switch between two processes that take turns on one processor by
 * sched_yield (the system call's entry and return included), and of one
 * fork+execve+exit+wait of a small static program, each averaged over many
 * repetitions and printed; then the machine powers off. */
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include "bench_tsc.h"

#define YIELDS 2000
#define EXECS 200

static void on_processor_0(void)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(0, &set);
	sched_setaffinity(0, sizeof(set), &set);
}

/* The partner counts its turns in a shared page: the figure is given only
 * when the two really took turns. */
static void context_switch(void)
{
	const char *what = "context switch between two processes on one processor (sched_yield)";
	volatile unsigned long *turns = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (turns == MAP_FAILED) {
		printf("bench: %s: not measured (no shared page)\n", what);
		return;
	}
	on_processor_0();
	pid_t pid = fork();
	if (pid == 0) {
		for (;;) {
			(*turns)++;
			sched_yield();
		}
	}
	/* Wait until the partner runs. */
	while (*turns == 0)
		sched_yield();
	unsigned long before = *turns;
	unsigned long long start = rdtsc();
	for (int i = 0; i < YIELDS; i++)
		sched_yield();
	unsigned long long end = rdtsc();
	unsigned long taken = *turns - before;
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	/* Each turn of the partner is a switch to it and one back; a yield
	 * that found nobody else to run (a tick may have put the partner
	 * behind us) costs only its system call. */
	if (taken >= YIELDS / 2)
		printf("bench: %s: %llu guest instructions\n", what, (end - start) / (2 * taken));
	else
		printf("bench: %s: not measured (the partner ran %lu times of %d)\n", what, taken, YIELDS);
}

static void fork_exec_wait(void)
{
	const char *what = "fork+execve+exit+wait of a small static program";
	int ok = 1;
	unsigned long long start = 0;
	/* The first round is not counted: it brings the program's pages in. */
	for (int i = 0; i <= EXECS && ok; i++) {
		if (i == 1)
			start = rdtsc();
		pid_t pid = fork();
		if (pid == 0) {
			char *argv[] = { "helper-args", NULL };
			char *envp[] = { NULL };
			execve("/tests/helper-args", argv, envp);
			_exit(127);
		}
		int status = 0;
		/* Without its HELPER variable the program exits at once with 200. */
		ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 200;
	}
	unsigned long long end = rdtsc();
	if (ok)
		printf("bench: %s: %llu guest instructions\n", what, (end - start) / EXECS);
	else
		printf("bench: %s: not measured (the program did not run)\n", what);
}

int main(void)
{
	fork_exec_wait();
	context_switch();
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
