/* Benchmark, run as /init (rdinit=/tests/helper-bench-pipe) under -icount:
 * the guest instructions (time-stamp counter ticks) of a 1-byte round trip
 * between two processes over two pipes, and of 64 KiB through one pipe to
 * another process, each averaged over many repetitions and printed; then
 * the machine powers off. The round trips are timed in batches and the
 * cheapest batch is printed: work the kernel does once, soon after boot
 * (some million instructions), lands in one batch and not in the figure. */
#include <stdio.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_tsc.h"

#define ROUND_TRIPS 2000
#define TRIP_BATCHES 5
#define BLOCKS 200
#define BLOCK (64 * 1024)

static char block[BLOCK];

/* Reads exactly n bytes: 0, or -1 at end of data or on an error. */
static int read_all(int fd, char *buf, size_t n)
{
	while (n) {
		ssize_t r = read(fd, buf, n);
		if (r <= 0)
			return -1;
		buf += r;
		n -= (size_t)r;
	}
	return 0;
}

static void round_trips(void)
{
	int there[2], back[2];
	if (pipe(there) || pipe(back)) {
		printf("bench: pipe 1-byte round trip: not measured (no pipe)\n");
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		/* Only the parent's write end may keep the pipe open. */
		close(there[1]);
		close(back[0]);
		char c;
		while (read(there[0], &c, 1) == 1 && write(back[1], &c, 1) == 1)
			;
		_exit(0);
	}
	char c = 'x';
	int ok = 1;
	/* One trip first, so that the child is running and waiting. */
	ok &= write(there[1], &c, 1) == 1 && read(back[0], &c, 1) == 1;
	const int per_batch = ROUND_TRIPS / TRIP_BATCHES;
	unsigned long long best = ~0ULL;
	for (int b = 0; b < TRIP_BATCHES && ok; b++) {
		unsigned long long start = rdtsc();
		for (int i = 0; i < per_batch && ok; i++)
			ok &= write(there[1], &c, 1) == 1 && read(back[0], &c, 1) == 1;
		unsigned long long spent = rdtsc() - start;
		if (spent < best)
			best = spent;
	}
	close(there[1]);
	waitpid(pid, NULL, 0);
	close(there[0]);
	close(back[0]);
	close(back[1]);
	if (ok)
		printf("bench: pipe 1-byte round trip between two processes: %llu guest instructions\n",
		       best / per_batch);
	else
		printf("bench: pipe 1-byte round trip between two processes: not measured (short transfer)\n");
}

static void bulk(void)
{
	int p[2], done[2];
	if (pipe(p) || pipe(done)) {
		printf("bench: 64 KiB through a pipe: not measured (no pipe)\n");
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(p[1]);
		close(done[0]);
		static char sink[BLOCK];
		int ok = 1;
		for (int i = 0; i < BLOCKS && ok; i++)
			ok = read_all(p[0], sink, BLOCK) == 0;
		/* Tell the writer the last byte arrived. */
		_exit(write(done[1], ok ? "y" : "n", 1) == 1 ? 0 : 1);
	}
	unsigned long long start = rdtsc();
	int ok = 1;
	for (int i = 0; i < BLOCKS && ok; i++)
		ok = write(p[1], block, BLOCK) == BLOCK;
	char verdict = 'n';
	ok &= read(done[0], &verdict, 1) == 1 && verdict == 'y';
	unsigned long long end = rdtsc();
	waitpid(pid, NULL, 0);
	close(p[0]);
	close(p[1]);
	close(done[0]);
	close(done[1]);
	if (ok)
		printf("bench: 64 KiB through a pipe to another process: %llu guest instructions\n",
		       (end - start) / BLOCKS);
	else
		printf("bench: 64 KiB through a pipe to another process: not measured (short transfer)\n");
}

int main(void)
{
	round_trips();
	bulk();
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
