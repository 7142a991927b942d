/* Threads: clone with a shared address space and its own TLS, futex waits
 * and wakes under a contended mutex and a condition variable, join, and
 * the number of waiters a futex wake wakes. */
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <sys/stat.h>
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

/* The bytes /proc/self/io counts as written ("wchar"), or -1. */
static long long bytes_written(void)
{
	char buf[256] = {0};
	int fd = open("/proc/self/io", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	const char *w = n > 0 ? strstr(buf, "wchar: ") : NULL;
	return w ? atoll(w + 7) : -1;
}

static pid_t writer_tid;

static void *write_and_end(void *arg)
{
	static char zeros[4096];
	writer_tid = (pid_t)syscall(SYS_gettid);
	int fd = open("/dev/null", O_WRONLY);
	for (int i = 0; i < 4; i++)
		if (write(fd, zeros, sizeof(zeros)) != (ssize_t)sizeof(zeros))
			return arg;
	close(fd);
	return NULL;
}

/* What a thread wrote stays in its process's count after it ends. */
static void ended_threads_stay_counted(void)
{
	long long before = bytes_written();
	CHECK(before >= 0);
	pthread_t t;
	CHECK_EQ(pthread_create(&t, NULL, write_and_end, (void *)1), 0);
	void *ret;
	CHECK_EQ(pthread_join(t, &ret), 0);
	CHECK(ret == NULL);
	/* The join may return before the thread has left the process's
	 * thread list: wait until it has. */
	char task_dir[64];
	snprintf(task_dir, sizeof(task_dir), "/proc/self/task/%d", (int)writer_tid);
	struct stat st;
	int gone = 0;
	for (int i = 0; i < 100000 && !gone; i++) {
		gone = stat(task_dir, &st) == -1 && errno == ENOENT;
		if (!gone)
			sched_yield();
	}
	CHECK(gone);
	long long after = bytes_written();
	if (after < before + 4 * 4096)
		printf("wchar %lld before, %lld after\n", before, after);
	CHECK(after >= before + 4 * 4096);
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
	ended_threads_stay_counted();
	return check_result();
}
