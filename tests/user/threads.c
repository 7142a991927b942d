/* Threads: clone with a shared address space and its own TLS, futex waits
 * and wakes under a contended mutex and a condition variable, join. */
#include <pthread.h>
#include <sys/syscall.h>

#include "check.h"

enum { THREADS = 4, ROUNDS = 20000 };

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
	return check_result();
}
