/* Threads: clone with a shared address space and its own TLS, futex waits
 * and wakes under a contended mutex and a condition variable, join, and
 * the number of waiters a futex wake wakes. */
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <sys/syscall.h>

#include "check.h"

enum { THREADS = 4, ROUNDS = 20000 };

/* The futex commands used, on words private to the process. */
#define FUTEX_WAIT_PRIVATE (0 | 128)
#define FUTEX_WAKE_PRIVATE (1 | 128)
#define FUTEX_CMP_REQUEUE_PRIVATE (4 | 128)

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static long counter;
static int ready;
static __thread long mine;
static long tids[THREADS];

static void *worker(void *arg)
{
	long id = (long)arg;
	tids[id] = syscall(SYS_gettid);
	for (int i = 0; i < ROUNDS; i++) {
		pthread_mutex_lock(&lock);
		counter++;
		pthread_mutex_unlock(&lock);
		mine++;
	}
	pthread_mutex_lock(&lock);
	ready++;
	pthread_cond_broadcast(&cond);
	pthread_mutex_unlock(&lock);
	return (void *)(mine + id);
}

static long futex(int *word, int op, int val, int val2, int *word2, int val3)
{
	return syscall(SYS_futex, word, op, val, (long)val2, word2, val3);
}

enum { WAITERS = 4 };
static int wait_word, moved_word[3];
static atomic_int woken;

static void *futex_waiter(void *arg)
{
	(void)arg;
	/* Woken (after being moved) or refused because the word changed. */
	while (futex(&wait_word, FUTEX_WAIT_PRIVATE, 0, 0, NULL, 0) == -1 && errno == EINTR)
		;
	atomic_fetch_add(&woken, 1);
	return NULL;
}

/* Moves every waiter from one word to the next without waking any; the
 * count moved is exactly the count still waiting. */
static long requeue_all(int *from, int *to)
{
	return futex(from, FUTEX_CMP_REQUEUE_PRIVATE, 0, INT_MAX, to, 0);
}

/* A wake for n wakes n waiters, no more, and says so: four waiters are
 * gathered on one word (moving them proves each is queued), then woken
 * one, two and the rest, counting those left after each wake. */
static void futex_wake_counts(void)
{
	pthread_t t[WAITERS];
	for (int i = 0; i < WAITERS; i++)
		CHECK_EQ(pthread_create(&t[i], NULL, futex_waiter, NULL), 0);
	long queued = 0;
	while (queued < WAITERS) {
		long n = requeue_all(&wait_word, &moved_word[0]);
		CHECK(n >= 0);
		if (n < 0)
			break;
		queued += n;
		if (queued < WAITERS)
			sched_yield();
	}
	CHECK_EQ(queued, WAITERS);

	static const struct {
		int wake;
		long woken, left;
	} steps[] = {{1, 1, 3}, {2, 2, 1}, {INT_MAX, 1, 0}};
	int *word = &moved_word[0];
	for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		CHECK_EQ(futex(word, FUTEX_WAKE_PRIVATE, steps[i].wake, 0, NULL, 0), steps[i].woken);
		if (i + 1 < sizeof(steps) / sizeof(steps[0])) {
			CHECK_EQ(requeue_all(word, word + 1), steps[i].left);
			word++;
		}
	}
	for (int i = 0; i < WAITERS; i++)
		CHECK_EQ(pthread_join(t[i], NULL), 0);
	CHECK_EQ(atomic_load(&woken), WAITERS);
}

int main(void)
{
	pthread_t t[THREADS];
	mine = 12345;
	for (long i = 0; i < THREADS; i++)
		CHECK_EQ(pthread_create(&t[i], NULL, worker, (void *)i), 0);
	pthread_mutex_lock(&lock);
	while (ready < THREADS)
		pthread_cond_wait(&cond, &lock);
	pthread_mutex_unlock(&lock);
	for (long i = 0; i < THREADS; i++) {
		void *ret;
		CHECK_EQ(pthread_join(t[i], &ret), 0);
		/* Each thread counted in its own copy of the thread variable. */
		CHECK_EQ((long)ret, ROUNDS + i);
	}
	CHECK_EQ(counter, (long)THREADS * ROUNDS);
	CHECK_EQ(mine, 12345);
	/* Threads share the process ID, each has its own thread ID. */
	for (int i = 0; i < THREADS; i++) {
		CHECK(tids[i] != getpid());
		for (int j = 0; j < i; j++)
			CHECK(tids[i] != tids[j]);
	}
	futex_wake_counts();
	return check_result();
}
