/*
 * Processor affinity and placement: the affinity calls' table of good and
 * bad masks, lengths, pointers and callers; the C library's processor count
 * (read through sched_getaffinity) matches the online processors; as many
 * busy processes as processors each end up on a processor of their own.
 */
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"

static long set_affinity(pid_t pid, size_t len, const void *mask)
{
	return syscall(SYS_sched_setaffinity, pid, len, mask);
}

static long get_affinity(pid_t pid, size_t len, void *mask)
{
	return syscall(SYS_sched_getaffinity, pid, len, mask);
}

static int current_cpu(void)
{
	unsigned cpu = ~0u;
	if (syscall(SYS_getcpu, &cpu, NULL, NULL) != 0)
		return -1;
	return (int)cpu;
}

static int count_bits(const uint64_t *words, int n)
{
	int bits = 0;
	for (int i = 0; i < n; i++)
		bits += __builtin_popcountll(words[i]);
	return bits;
}

static void affinity_call_table(int online)
{
	uint64_t all[8] = {0};
	CHECK_EQ(get_affinity(0, sizeof(all), all), 64);
	CHECK_EQ(count_bits(all, 8), online);
	CHECK_EQ(sysconf(_SC_NPROCESSORS_ONLN), online);

	/* Lengths: not a multiple of 8, or too short for the processor ids. */
	uint64_t word = 0;
	CHECK_ERR(get_affinity(0, 4, &word), EINVAL);
	CHECK_ERR(get_affinity(0, 0, &word), EINVAL);
	CHECK_ERR(get_affinity(0, 8, (void *)8), EFAULT);
	CHECK_ERR(get_affinity(999999, 8, &word), ESRCH);

	static const struct {
		const char *what;
		size_t len;
		uint64_t first_word;
		int err; /* 0: accepted */
	} cases[] = {
		{"a one-byte mask with processor 0", 1, 1, 0},
		{"no processor at all", 8, 0, EINVAL},
		{"only a processor that does not exist", 8, 1ull << 63, EINVAL},
		{"a long mask with processor 0", 128, 1, 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		uint64_t mask[16] = {cases[i].first_word};
		long ret = set_affinity(0, cases[i].len, mask);
		if (cases[i].err) {
			CHECK(ret == -1 && errno == cases[i].err);
		} else {
			CHECK_EQ(ret, 0);
			uint64_t got[8] = {0};
			CHECK_EQ(get_affinity(0, sizeof(got), got), 64);
			CHECK_EQ(got[0], 1);
			/* The call moved us before returning. */
			CHECK_EQ(current_cpu(), 0);
		}
		if (check_failures)
			printf("case: %s\n", cases[i].what);
	}
	CHECK_ERR(set_affinity(0, 8, (void *)8), EFAULT);
	CHECK_ERR(set_affinity(999999, 8, all), ESRCH);

	/* The last processor, then every one again. */
	uint64_t last[8] = {0};
	int top = 0;
	for (int cpu = 0; cpu < 512; cpu++)
		if (all[cpu / 64] & (1ull << (cpu % 64)))
			top = cpu;
	last[top / 64] = 1ull << (top % 64);
	CHECK_EQ(set_affinity(0, sizeof(last), last), 0);
	CHECK_EQ(current_cpu(), top);
	CHECK_EQ(set_affinity(0, sizeof(all), all), 0);

	/* Another user's process: refused without the capability. */
	pid_t parent = getpid();
	pid_t child = fork();
	if (child == 0) {
		if (setresuid(1000, 1000, 1000) != 0)
			_exit(2);
		uint64_t one[8] = {1};
		errno = 0;
		long ret = set_affinity(parent, sizeof(one), one);
		_exit(ret == -1 && errno == EPERM ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/*
 * Each hog spins and writes the processor it runs on into its slot; the
 * hog that sees every slot on a different processor tells the parent,
 * which waits on the pipe without taking a processor itself.
 */
static void hogs_get_a_processor_each(int online)
{
	volatile int *slots = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(slots != MAP_FAILED);
	if (slots == MAP_FAILED)
		return;
	for (int i = 0; i < online; i++)
		slots[i] = -1;
	int done[2];
	CHECK_OK(pipe(done));
	pid_t pids[64];
	for (int i = 0; i < online; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			for (;;) {
				slots[i] = current_cpu();
				unsigned long long bits = 0;
				for (int j = 0; j < online; j++) {
					int cpu = slots[j];
					if (cpu >= 0 && cpu < 64)
						bits |= 1ull << cpu;
				}
				if (__builtin_popcountll(bits) == online) {
					char c = 'x';
					if (write(done[1], &c, 1) != 1)
						_exit(1);
				}
			}
		}
	}
	char c = 0;
	CHECK_EQ(read(done[0], &c, 1), 1);
	for (int i = 0; i < online; i++)
		kill(pids[i], SIGKILL);
	for (int i = 0; i < online; i++)
		waitpid(pids[i], NULL, 0);
	close(done[0]);
	close(done[1]);
}

int main(void)
{
	uint64_t all[8] = {0};
	CHECK_EQ(get_affinity(0, sizeof(all), all), 64);
	int online = count_bits(all, 8);
	CHECK(online >= 1 && online <= 64);
	affinity_call_table(online);
	hogs_get_a_processor_each(online);
	return check_result();
}
