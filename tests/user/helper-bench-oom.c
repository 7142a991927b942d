/* Benchmark, run as /init (rdinit=/tests/helper-bench-oom) under -icount:
 * the guest instructions of the one memory access that runs the machine out
 * of memory with 100 other processes alive: the fault, the out-of-memory
 * killer's scan over every process, its report and the kill of the chosen
 * victim (a small process at oom_score_adj 1000). The benchmark itself is at
 * -1000 and touches memory, timing each access, until the victim is gone;
 * the slowest access is the figure. Printed, then the machine powers off. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_tsc.h"

#define SLEEPERS 100
#define HELD_PAGES 16
#define MAPPED_BYTES (4UL << 30)

static int set_adj(const char *text)
{
	int fd = open("/proc/self/oom_score_adj", O_WRONLY);
	if (fd < 0)
		return -1;
	int ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
	close(fd);
	return ok ? 0 : -1;
}

/* A process holding a few touched pages at the given adjustment. */
static pid_t holder(const char *adj)
{
	pid_t pid = fork();
	if (pid)
		return pid;
	set_adj(adj);
	char *pages = mmap(NULL, HELD_PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (int i = 0; pages != MAP_FAILED && i < HELD_PAGES; i++)
		pages[i * 4096] = 1;
	for (;;)
		pause();
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) || set_adj("-1000")) {
		printf("bench: out-of-memory kill over %d processes: not measured (no proc)\n", SLEEPERS);
	} else {
		for (int i = 0; i < SLEEPERS; i++)
			holder("0");
		pid_t victim = holder("1000");
		char *p = mmap(NULL, MAPPED_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
			       -1, 0);
		unsigned long long slowest = 0;
		int gone = 0;
		for (unsigned long off = 0; p != MAP_FAILED && off < MAPPED_BYTES && !gone; off += 4096) {
			unsigned long long start = rdtsc();
			p[off] = 1;
			unsigned long long took = rdtsc() - start;
			if (took > slowest)
				slowest = took;
			gone = waitpid(victim, NULL, WNOHANG) == victim;
		}
		if (gone)
			printf("bench: out-of-memory kill over %d processes (the access that ran out, the scan, "
			       "the report and the kill): %llu guest instructions\n",
			       SLEEPERS + 1, slowest);
		else
			printf("bench: out-of-memory kill over %d processes: not measured (the victim lived)\n",
			       SLEEPERS + 1);
	}
	fflush(stdout);
	kill(-1, SIGKILL);
	while (wait(NULL) > 0)
		;
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
