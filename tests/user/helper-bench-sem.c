/* Benchmark, run as /init (rdinit=/tests/helper-bench-sem) under -icount:
 * the guest instructions (time-stamp counter ticks) of one System V
 * semaphore up/down pair (two semop calls that never block), averaged over
 * many repetitions and printed; then the machine powers off. */
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/reboot.h>
#include <sys/sem.h>
#include <unistd.h>

#include "bench_tsc.h"

#define PAIRS 5000

int main(void)
{
	int id = semget(IPC_PRIVATE, 1, 0600);
	struct sembuf up = {0, 1, 0}, down = {0, -1, 0};
	int ok = id >= 0;
	unsigned long long start = rdtsc();
	for (int i = 0; i < PAIRS && ok; i++)
		ok = semop(id, &up, 1) == 0 && semop(id, &down, 1) == 0;
	unsigned long long end = rdtsc();
	if (ok)
		printf("bench: System V semaphore up/down pair: %llu guest instructions\n", (end - start) / PAIRS);
	else
		printf("bench: System V semaphore up/down pair: not measured (semop failed)\n");
	if (id >= 0)
		semctl(id, 0, IPC_RMID);
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
