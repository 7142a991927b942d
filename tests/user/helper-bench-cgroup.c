/* Benchmark, run as /init (rdinit=/tests/helper-bench-cgroup) under
 * -icount: the guest instructions (time-stamp counter ticks) of one
 * fork+exit+wait with one control-group hierarchy mounted, averaged over
 * many repetitions and printed; then the machine powers off. */
#include <stdio.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_tsc.h"

#define ROUNDS 500

int main(void)
{
	mkdir("/cg", 0755);
	int ok = mount("cgroup", "/cg", "cgroup", 0, "freezer") == 0;
	unsigned long long start = rdtsc();
	for (int i = 0; i < ROUNDS && ok; i++) {
		pid_t child = fork();
		if (child == 0)
			_exit(0);
		int status;
		ok = child > 0 && waitpid(child, &status, 0) == child;
	}
	unsigned long long end = rdtsc();
	if (ok)
		printf("bench: fork+exit+wait with one cgroup hierarchy: %llu guest instructions\n",
		       (end - start) / ROUNDS);
	else
		printf("bench: fork+exit+wait with one cgroup hierarchy: not measured (mount or fork failed)\n");
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
