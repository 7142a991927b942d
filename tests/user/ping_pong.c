/*
 * Two processes that take turns through a shared page, each yielding the
 * processor while it waits for its turn: a MAP_SHARED anonymous page and a
 * SysV shared segment, with both processes on one processor, on two
 * processors of their own, and free to move. Every placement must finish
 * its rounds: a waiting side that never sees its turn, or is never run
 * again, hangs the program.
 */
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"

enum { ROUNDS = 2000 };

struct table {
	volatile uint32_t turn; /* whose turn: 0 the parent, 1 the child */
	volatile uint32_t rounds[2];
};

enum placement { SAME_CPU, OWN_CPUS, FREE };

static const char *const placement_names[] = {"one processor", "two processors", "free placement"};

static int pin(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return sched_setaffinity(0, sizeof(set), &set);
}

/* Plays side's half of the rounds; 0 when every round was played. */
static int play(struct table *t, uint32_t side)
{
	for (uint32_t i = 0; i < ROUNDS; i++) {
		while (__atomic_load_n(&t->turn, __ATOMIC_ACQUIRE) != side)
			sched_yield();
		t->rounds[side]++;
		__atomic_store_n(&t->turn, side ^ 1, __ATOMIC_RELEASE);
	}
	return t->rounds[side] == ROUNDS ? 0 : 1;
}

static void ping_pong(struct table *t, enum placement where, const char *memory)
{
	t->turn = 0;
	t->rounds[0] = t->rounds[1] = 0;
	pid_t child = fork();
	CHECK(child >= 0);
	if (child < 0)
		return;
	if (child == 0) {
		if (where == SAME_CPU && pin(0))
			_exit(2);
		if (where == OWN_CPUS && pin(1))
			_exit(2);
		_exit(play(t, 1));
	}
	if (where != FREE)
		CHECK_OK(pin(0));
	int failed = play(t, 0);
	int status = 0;
	CHECK_EQ(waitpid(child, &status, 0), child);
	if (failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		printf("ping-pong through %s on %s: parent %d, child status %#x\n", memory, placement_names[where],
		       failed, status);
	CHECK_EQ(failed, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(t->rounds[0], ROUNDS);
	CHECK_EQ(t->rounds[1], ROUNDS);
	/* Free again for the next placement. */
	cpu_set_t all;
	CPU_ZERO(&all);
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
		CPU_SET(cpu, &all);
	CHECK_OK(sched_setaffinity(0, sizeof(all), &all));
}

int main(void)
{
	long online = sysconf(_SC_NPROCESSORS_ONLN);
	struct table *anon = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(anon != MAP_FAILED);
	int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
	CHECK(id >= 0);
	struct table *seg = id >= 0 ? shmat(id, NULL, 0) : (void *)-1;
	CHECK(seg != (void *)-1);
	if (id >= 0)
		CHECK_OK(shmctl(id, IPC_RMID, NULL));
	if (anon == MAP_FAILED || seg == (void *)-1)
		return check_result();

	static const enum placement placements[] = {SAME_CPU, OWN_CPUS, FREE};
	for (size_t i = 0; i < sizeof(placements) / sizeof(placements[0]); i++) {
		if (placements[i] == OWN_CPUS && online < 2) {
			printf("ping-pong on two processors: one processor online, left out\n");
			continue;
		}
		ping_pong(anon, placements[i], "a shared anonymous page");
		ping_pong(seg, placements[i], "a shared segment");
	}
	CHECK_OK(shmdt(seg));
	CHECK_OK(munmap(anon, 4096));
	return check_result();
}
