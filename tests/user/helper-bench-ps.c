/* Benchmark, run as /init (rdinit=/tests/helper-bench-ps) under -icount:
 * the guest instructions (time-stamp counter ticks) of one busybox ps over
 * 100 sleeping processes, printed, then the machine powers off. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_tsc.h"

#define SLEEPERS 100

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL))
		printf("bench: ps over %d sleeping processes: not measured (no proc)\n", SLEEPERS);
	pid_t sleepers[SLEEPERS];
	for (int i = 0; i < SLEEPERS; i++) {
		sleepers[i] = fork();
		if (sleepers[i] == 0) {
			for (;;)
				pause();
		}
	}
	unsigned long long start = rdtsc();
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open("/dev/null", O_WRONLY);
		dup2(fd, 1);
		char *argv[] = {"busybox", "ps", NULL};
		char *envp[] = {"PATH=/bin", NULL};
		execve("/bin/busybox", argv, envp);
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	unsigned long long end = rdtsc();
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		printf("bench: ps over %d sleeping processes: %llu guest instructions\n", SLEEPERS, end - start);
	else
		printf("bench: ps over %d sleeping processes: not measured (status 0x%x)\n", SLEEPERS, status);
	fflush(stdout);
	for (int i = 0; i < SLEEPERS; i++)
		kill(sleepers[i], SIGKILL);
	while (wait(NULL) > 0)
		;
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
