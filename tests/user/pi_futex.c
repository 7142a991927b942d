/* Priority-inheritance futexes: the word holds its owner's thread id, a
 * contended lock is handed to the waiter the kernel chooses and lends the
 * waiter's priority to the owner, a robust owner that dies leaves the lock
 * to its waiter marked as abandoned, and a condition-variable wait is
 * requeued onto the lock instead of waking to fight for it. */
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_PRIVATE 128
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_TID_MASK 0x3fffffffu

struct robust_list {
	struct robust_list *next;
};
struct robust_list_head {
	struct robust_list list;
	long futex_offset;
	struct robust_list *list_op_pending;
};

static long futex(void *word, int op, unsigned val, const void *timeout, void *word2, unsigned val3)
{
	return syscall(SYS_futex, word, op | FUTEX_PRIVATE, val, timeout, word2, val3);
}

static unsigned gettid_(void)
{
	return (unsigned)syscall(SYS_gettid);
}

static unsigned load(volatile unsigned *w)
{
	return __atomic_load_n(w, __ATOMIC_SEQ_CST);
}

/* The user-space half of the protocol: 0 -> tid without the kernel. */
static int pi_lock(unsigned *w)
{
	unsigned expected = 0;
	if (__atomic_compare_exchange_n(w, &expected, gettid_(), 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		return 0;
	return (int)futex(w, FUTEX_LOCK_PI, 0, NULL, NULL, 0);
}

static int pi_unlock(unsigned *w)
{
	unsigned expected = gettid_();
	if (__atomic_compare_exchange_n(w, &expected, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		return 0;
	return (int)futex(w, FUTEX_UNLOCK_PI, 0, NULL, NULL, 0);
}

/* Field 3 (state) or 18 (priority) of a thread of this process. */
static long thread_stat_field(unsigned tid, int field, char *state)
{
	char path[64], buf[512];
	snprintf(path, sizeof(path), "/proc/self/task/%u/stat", tid);
	FILE *f = fopen(path, "r");
	if (!f)
		return LONG_MIN;
	size_t n = fread(buf, 1, sizeof(buf) - 1, f);
	fclose(f);
	buf[n] = 0;
	/* After the name in parentheses, fields are separated by spaces. */
	char *p = strrchr(buf, ')');
	if (!p)
		return LONG_MIN;
	p += 2;
	for (int i = 3; i < field && p; i++) {
		p = strchr(p, ' ');
		if (p)
			p++;
	}
	if (!p)
		return LONG_MIN;
	if (state)
		*state = *p;
	return strtol(p, NULL, 10);
}

/* Waits until the thread sleeps: the only sleep left to it is in the
 * futex call it announced. */
static void wait_until_sleeping(unsigned tid)
{
	for (;;) {
		char state = 0;
		if (thread_stat_field(tid, 3, &state) == LONG_MIN)
			return;
		if (state == 'S' || state == 'D')
			return;
		sched_yield();
	}
}

static void wait_until_nonzero(volatile unsigned *w)
{
	while (!load(w))
		sched_yield();
}

/* ------------------------------------------------------ refusals */

struct holder {
	unsigned *word;
	volatile unsigned tid;
	volatile unsigned release;
};

/* Takes the word and keeps it until told. */
static void *hold(void *arg)
{
	struct holder *h = arg;
	if (pi_lock(h->word) != 0)
		return (void *)1;
	__atomic_store_n(&h->tid, gettid_(), __ATOMIC_SEQ_CST);
	wait_until_nonzero(&h->release);
	return (void *)(long)pi_unlock(h->word);
}

static void refusals(void)
{
	static unsigned w, w2;
	unsigned me = gettid_();
	struct timespec past = {0, 0};

	/* A free word is taken without queueing; the owner gets EDEADLK. */
	w = 0;
	CHECK_EQ(futex(&w, FUTEX_LOCK_PI, 0, NULL, NULL, 0), 0);
	CHECK_EQ(w, me);

	struct {
		const char *what;
		unsigned word;
		int op;
		void *addr;
		void *addr2;
		unsigned val;
		const void *timeout;
		int err;
	} cases[] = {
		{"lock own", me, FUTEX_LOCK_PI, &w, NULL, 0, NULL, EDEADLK},
		{"trylock own", me, FUTEX_TRYLOCK_PI, &w, NULL, 0, NULL, EDEADLK},
		{"unlock free", 0, FUTEX_UNLOCK_PI, &w, NULL, 0, NULL, EPERM},
		{"unlock other's", me + 1, FUTEX_UNLOCK_PI, &w, NULL, 0, NULL, EPERM},
		{"owner id of nobody", 0x3ffffff0, FUTEX_LOCK_PI, &w, NULL, 0, NULL, ESRCH},
		{"trylock, owner nobody", 0x3ffffff0, FUTEX_TRYLOCK_PI, &w, NULL, 0, NULL, ESRCH},
		{"null word", 0, FUTEX_LOCK_PI, NULL, NULL, 0, NULL, EFAULT},
		{"kernel word", 0, FUTEX_LOCK_PI, (void *)0xffffffff81000000ul, NULL, 0, NULL, EFAULT},
		{"unlock null word", 0, FUTEX_UNLOCK_PI, NULL, NULL, 0, NULL, EFAULT},
		{"misaligned", 0, FUTEX_LOCK_PI, (char *)&w + 1, NULL, 0, NULL, EINVAL},
		{"requeue-wait onto itself", 0, FUTEX_WAIT_REQUEUE_PI, &w, &w, 0, NULL, EINVAL},
		{"requeue-wait, word moved", 5, FUTEX_WAIT_REQUEUE_PI, &w, &w2, 4, NULL, EAGAIN},
		{"requeue-wait, time past", 5, FUTEX_WAIT_REQUEUE_PI, &w, &w2, 5, &past, ETIMEDOUT},
		/* val is nr_wake, the timeout slot nr_requeue. */
		{"requeue, two to wake", 5, FUTEX_CMP_REQUEUE_PI, &w, &w2, 2, NULL, EINVAL},
		{"requeue onto itself", 5, FUTEX_CMP_REQUEUE_PI, &w, &w, 1, NULL, EINVAL},
		{"requeue, word moved", 6, FUTEX_CMP_REQUEUE_PI, &w, &w2, 1, NULL, EAGAIN},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		w = cases[i].word;
		w2 = 0;
		errno = 0;
		long r = futex(cases[i].addr, cases[i].op, cases[i].val, cases[i].timeout, cases[i].addr2, 5);
		if (r != -1 || errno != cases[i].err) {
			printf("case %s: %ld errno %d, expected errno %d\n", cases[i].what, r, errno, cases[i].err);
			check_failures++;
		}
	}

	/* A kernel thread cannot own a user lock (process 2 starts the
	 * kernel's threads, which have no command line). */
	FILE *f = fopen("/proc/2/cmdline", "r");
	if (f) {
		char c;
		if (fread(&c, 1, 1, f) == 0) {
			w = 2;
			CHECK_ERR(futex(&w, FUTEX_LOCK_PI, 0, NULL, NULL, 0), EPERM);
		}
		fclose(f);
	}

	/* The owner's own unlock frees the word. */
	w = me;
	CHECK_EQ(futex(&w, FUTEX_UNLOCK_PI, 0, NULL, NULL, 0), 0);
	CHECK_EQ(w, 0);

	/* A lock whose owner died and left nobody queued is taken over at
	 * once; the first pass has set the waiters bit already. */
	w = FUTEX_OWNER_DIED;
	CHECK_EQ(futex(&w, FUTEX_LOCK_PI, 0, NULL, NULL, 0), 0);
	CHECK_EQ(w, FUTEX_OWNER_DIED | FUTEX_WAITERS | me);
	CHECK_EQ(futex(&w, FUTEX_UNLOCK_PI, 0, NULL, NULL, 0), 0);
	CHECK_EQ(w, 0);

	/* Held by a live thread: trylock refuses, a lock times out. */
	w = 0;
	struct holder h = {&w, 0, 0};
	pthread_t t;
	CHECK_EQ(pthread_create(&t, NULL, hold, &h), 0);
	wait_until_nonzero(&h.tid);
	CHECK_ERR(futex(&w, FUTEX_TRYLOCK_PI, 0, NULL, NULL, 0), EAGAIN);
	struct timespec soon;
	clock_gettime(CLOCK_REALTIME, &soon);
	soon.tv_nsec += 20 * 1000 * 1000;
	if (soon.tv_nsec >= 1000000000) {
		soon.tv_sec++;
		soon.tv_nsec -= 1000000000;
	}
	CHECK_ERR(futex(&w, FUTEX_LOCK_PI, 0, &soon, NULL, 0), ETIMEDOUT);
	CHECK_ERR(futex(&w, FUTEX_LOCK_PI, 0, &past, NULL, 0), ETIMEDOUT);
	/* The waiters bit stays set: the owner's unlock enters the kernel,
	 * finds nobody and frees the word. */
	CHECK_EQ(w, FUTEX_WAITERS | h.tid);
	__atomic_store_n(&h.release, 1, __ATOMIC_SEQ_CST);
	void *ret;
	CHECK_EQ(pthread_join(t, &ret), 0);
	CHECK_EQ((long)ret, 0);
	CHECK_EQ(w, 0);
}

/* ------------------------------------------------ contended use */

static unsigned shared_lock;
static long counter;
#define ROUNDS 2000
#define WORKERS 4

static void *worker(void *arg)
{
	(void)arg;
	for (int i = 0; i < ROUNDS; i++) {
		if (pi_lock(&shared_lock) != 0)
			return (void *)1;
		long c = counter;
		if (i % 16 == 0)
			sched_yield(); /* let the others find it held */
		counter = c + 1;
		if (pi_unlock(&shared_lock) != 0)
			return (void *)2;
	}
	return NULL;
}

struct locker {
	unsigned *word;
	volatile unsigned tid;
	volatile long result;
	volatile unsigned word_seen;
};

/* Announces itself, then blocks on a word held by the main thread. */
static void *blocking_locker(void *arg)
{
	struct locker *l = arg;
	__atomic_store_n(&l->tid, gettid_(), __ATOMIC_SEQ_CST);
	l->result = futex(l->word, FUTEX_LOCK_PI, 0, NULL, NULL, 0);
	l->word_seen = load(l->word);
	if (l->result == 0 && pi_unlock(l->word) != 0)
		l->result = -100;
	return NULL;
}

static void contended(void)
{
	pthread_t t[WORKERS];
	for (int i = 0; i < WORKERS; i++)
		CHECK_EQ(pthread_create(&t[i], NULL, worker, NULL), 0);
	for (int i = 0; i < WORKERS; i++) {
		void *ret;
		CHECK_EQ(pthread_join(t[i], &ret), 0);
		CHECK_EQ((long)ret, 0);
	}
	CHECK_EQ(counter, (long)WORKERS * ROUNDS);
	CHECK_EQ(shared_lock, 0);

	/* The unlock names the waiter as owner in the word. */
	static unsigned w;
	w = gettid_();
	struct locker l = {&w, 0, -1, 0};
	pthread_t lt;
	CHECK_EQ(pthread_create(&lt, NULL, blocking_locker, &l), 0);
	wait_until_nonzero(&l.tid);
	wait_until_sleeping(l.tid);
	CHECK_EQ(w, FUTEX_WAITERS | gettid_());
	CHECK_EQ(futex(&w, FUTEX_UNLOCK_PI, 0, NULL, NULL, 0), 0);
	CHECK_EQ(pthread_join(lt, NULL), 0);
	CHECK_EQ(l.result, 0);
	CHECK_EQ(l.word_seen, FUTEX_WAITERS | l.tid);
	CHECK_EQ(w, 0);
}

/* ------------------------------------------------- owner death */

struct dying_owner {
	unsigned *word;
	struct robust_list_head head;
	struct robust_list entry;
	volatile unsigned tid;
	volatile unsigned go;
};

/* Takes the lock, registers it on its robust list (marked as PI) and
 * exits without unlocking, through the kernel's exit alone. */
static void *die_holding(void *arg)
{
	struct dying_owner *d = arg;
	d->head.list.next = (struct robust_list *)((uintptr_t)&d->entry | 1);
	d->entry.next = &d->head.list;
	d->head.futex_offset = (long)((char *)d->word - (char *)&d->entry);
	d->head.list_op_pending = NULL;
	if (syscall(SYS_set_robust_list, &d->head, sizeof(d->head)) != 0)
		return (void *)1;
	if (pi_lock(d->word) != 0)
		return (void *)2;
	__atomic_store_n(&d->tid, gettid_(), __ATOMIC_SEQ_CST);
	wait_until_nonzero(&d->go);
	syscall(SYS_exit, 0);
	return NULL;
}

static void owner_death(void)
{
	/* With a waiter: the exit hands it the lock, which it finds marked. */
	static unsigned w;
	w = 0;
	struct dying_owner d = {.word = &w};
	pthread_t dt;
	CHECK_EQ(pthread_create(&dt, NULL, die_holding, &d), 0);
	wait_until_nonzero(&d.tid);
	struct locker l = {&w, 0, -1, 0};
	pthread_t lt;
	CHECK_EQ(pthread_create(&lt, NULL, blocking_locker, &l), 0);
	wait_until_nonzero(&l.tid);
	wait_until_sleeping(l.tid);
	CHECK_EQ(w, FUTEX_WAITERS | d.tid);
	__atomic_store_n(&d.go, 1, __ATOMIC_SEQ_CST);
	CHECK_EQ(pthread_join(lt, NULL), 0);
	CHECK_EQ(l.result, 0);
	CHECK_EQ(l.word_seen & (FUTEX_OWNER_DIED | FUTEX_TID_MASK), FUTEX_OWNER_DIED | l.tid);

	/* Without one: the word is left marked, and the next locker takes
	 * it over. */
	static unsigned w2;
	w2 = 0;
	struct dying_owner d2 = {.word = &w2};
	pthread_t dt2;
	CHECK_EQ(pthread_create(&dt2, NULL, die_holding, &d2), 0);
	wait_until_nonzero(&d2.tid);
	__atomic_store_n(&d2.go, 1, __ATOMIC_SEQ_CST);
	while (load(&w2) != FUTEX_OWNER_DIED)
		sched_yield();
	CHECK_EQ(futex(&w2, FUTEX_LOCK_PI, 0, NULL, NULL, 0), 0);
	CHECK_EQ(w2 & (FUTEX_OWNER_DIED | FUTEX_TID_MASK), FUTEX_OWNER_DIED | gettid_());
	CHECK_EQ(futex(&w2, FUTEX_UNLOCK_PI, 0, NULL, NULL, 0), 0);
	/* The exited threads are not joined: they left through SYS_exit. */
	(void)dt;
	(void)dt2;
}

/* ----------------------------------------- condition variable */

static unsigned cond_word, mutex_word;

struct cond_waiter {
	volatile unsigned tid;
	volatile long result;
	volatile unsigned owned;
};

/* A condition wait: the mutex is held around it, and the kernel gives
 * the mutex back on wake-up. */
static void *cond_wait(void *arg)
{
	struct cond_waiter *c = arg;
	if (pi_lock(&mutex_word) != 0)
		return (void *)1;
	unsigned seq = load(&cond_word);
	if (pi_unlock(&mutex_word) != 0)
		return (void *)2;
	__atomic_store_n(&c->tid, gettid_(), __ATOMIC_SEQ_CST);
	c->result = futex(&cond_word, FUTEX_WAIT_REQUEUE_PI, seq, NULL, &mutex_word, 0);
	c->owned = (load(&mutex_word) & FUTEX_TID_MASK) == gettid_();
	if (c->result == 0 && pi_unlock(&mutex_word) != 0)
		c->result = -100;
	return NULL;
}

static void *plain_wait(void *arg)
{
	struct cond_waiter *c = arg;
	__atomic_store_n(&c->tid, gettid_(), __ATOMIC_SEQ_CST);
	c->result = futex(&cond_word, FUTEX_WAIT, load(&cond_word), NULL, NULL, 0);
	return NULL;
}

static void start_waiter(pthread_t *t, void *(*fn)(void *), struct cond_waiter *c)
{
	CHECK_EQ(pthread_create(t, NULL, fn, c), 0);
	wait_until_nonzero(&c->tid);
	wait_until_sleeping(c->tid);
}

static void condition_variable(void)
{
	/* The mutex is free: the first waiter is given it directly. */
	cond_word = 0;
	mutex_word = 0;
	struct cond_waiter c0 = {0, -1, 0};
	pthread_t t0;
	start_waiter(&t0, cond_wait, &c0);
	unsigned seq = ++cond_word;
	CHECK_EQ(futex(&cond_word, FUTEX_CMP_REQUEUE_PI, 1, (void *)(long)INT_MAX, &mutex_word, seq), 1);
	CHECK_EQ(pthread_join(t0, NULL), 0);
	CHECK_EQ(c0.result, 0);
	CHECK_EQ(c0.owned, 1);
	CHECK_EQ(mutex_word, 0);

	/* The mutex is held: both waiters are moved onto it and get it in
	 * turn when it is unlocked. */
	struct cond_waiter c1 = {0, -1, 0}, c2 = {0, -1, 0};
	pthread_t t1, t2;
	start_waiter(&t1, cond_wait, &c1);
	start_waiter(&t2, cond_wait, &c2);
	CHECK_EQ(pi_lock(&mutex_word), 0);
	seq = ++cond_word;
	CHECK_EQ(futex(&cond_word, FUTEX_CMP_REQUEUE_PI, 1, (void *)(long)INT_MAX, &mutex_word, seq), 2);
	CHECK_EQ(mutex_word, FUTEX_WAITERS | gettid_());
	/* Moved off the condition word: a wake there finds nobody. */
	CHECK_EQ(futex(&cond_word, FUTEX_WAKE, INT_MAX, NULL, NULL, 0), 0);
	CHECK_EQ(pi_unlock(&mutex_word), 0);
	CHECK_EQ(pthread_join(t1, NULL), 0);
	CHECK_EQ(pthread_join(t2, NULL), 0);
	CHECK_EQ(c1.result, 0);
	CHECK_EQ(c2.result, 0);
	CHECK_EQ(c1.owned, 1);
	CHECK_EQ(c2.owned, 1);
	CHECK_EQ(mutex_word, 0);

	/* A plain waiter on the condition word is not moved onto a PI lock,
	 * and a plain wake refuses a requeue-PI waiter. */
	struct cond_waiter p = {0, -1, 0};
	pthread_t pt;
	start_waiter(&pt, plain_wait, &p);
	seq = cond_word;
	CHECK_ERR(futex(&cond_word, FUTEX_CMP_REQUEUE_PI, 1, (void *)1L, &mutex_word, seq), EINVAL);
	CHECK_EQ(futex(&cond_word, FUTEX_WAKE, 1, NULL, NULL, 0), 1);
	CHECK_EQ(pthread_join(pt, NULL), 0);
	CHECK_EQ(p.result, 0);

	struct cond_waiter c3 = {0, -1, 0};
	pthread_t t3;
	start_waiter(&t3, cond_wait, &c3);
	CHECK_ERR(futex(&cond_word, FUTEX_WAKE, 1, NULL, NULL, 0), EINVAL);
	seq = ++cond_word;
	CHECK_EQ(futex(&cond_word, FUTEX_CMP_REQUEUE_PI, 1, (void *)1L, &mutex_word, seq), 1);
	CHECK_EQ(pthread_join(t3, NULL), 0);
	CHECK_EQ(c3.result, 0);
}

/* ------------------------------------- words on pages not yet writable */

/* A word whose page is not present yet, or is present only for reading
 * (the shared zero page after a read), is made writable by the kernel and
 * the command goes on; a word on a page that may not be written is
 * refused with EFAULT and left as it was. */
static void words_on_pages_not_yet_writable(void)
{
	unsigned me = gettid_();
	unsigned *page = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(page != MAP_FAILED);
	if (page == MAP_FAILED)
		return;
	unsigned *untouched = page;
	unsigned *read_only_so_far = page + 1024;
	unsigned *wake_op_target = page + 2048;

	CHECK_EQ(futex(untouched, FUTEX_LOCK_PI, 0, NULL, NULL, 0), 0);
	CHECK_EQ(load(untouched), me);
	CHECK_EQ(futex(untouched, FUTEX_UNLOCK_PI, 0, NULL, NULL, 0), 0);
	CHECK_EQ(load(untouched), 0);

	CHECK_EQ(load(read_only_so_far), 0);
	CHECK_EQ(futex(read_only_so_far, FUTEX_LOCK_PI, 0, NULL, NULL, 0), 0);
	CHECK_EQ(load(read_only_so_far), me);
	CHECK_EQ(futex(read_only_so_far, FUTEX_UNLOCK_PI, 0, NULL, NULL, 0), 0);

	/* Wake-op setting the second word to 7, its old value compared
	 * with 0: nobody waits on either word. */
	static unsigned first;
	const unsigned set_7_if_0 = (0u << 28) | (0u << 24) | (7u << 12) | 0u;
	CHECK_EQ(futex(&first, FUTEX_WAKE_OP, 1, (void *)1L, wake_op_target, set_7_if_0), 0);
	CHECK_EQ(load(wake_op_target), 7);

	CHECK_OK(mprotect(page, 3 * 4096, PROT_READ));
	CHECK_ERR(futex(untouched, FUTEX_LOCK_PI, 0, NULL, NULL, 0), EFAULT);
	CHECK_EQ(load(untouched), 0);
	CHECK_ERR(futex(&first, FUTEX_WAKE_OP, 1, (void *)1L, untouched, set_7_if_0), EFAULT);
	CHECK_EQ(load(untouched), 0);
	munmap(page, 3 * 4096);
}

/* -------------------------------------------------- boosting */

/* A waiter of better priority (nice -10, priority 10 in stat) lends it to
 * the owner (nice 0, priority 20) for as long as it waits. */
static void *important_locker(void *arg)
{
	struct locker *l = arg;
	if (setpriority(PRIO_PROCESS, gettid_(), -10) != 0) {
		l->result = -200;
		__atomic_store_n(&l->tid, gettid_(), __ATOMIC_SEQ_CST);
		return NULL;
	}
	return blocking_locker(l);
}

static void boosting(void)
{
	static unsigned w;
	unsigned me = gettid_();
	CHECK_EQ(thread_stat_field(me, 18, NULL), 20);
	w = 0;
	CHECK_EQ(pi_lock(&w), 0);
	struct locker l = {&w, 0, -1, 0};
	pthread_t lt;
	CHECK_EQ(pthread_create(&lt, NULL, important_locker, &l), 0);
	wait_until_nonzero(&l.tid);
	wait_until_sleeping(l.tid);
	CHECK_EQ(thread_stat_field(l.tid, 18, NULL), 10);
	CHECK_EQ(thread_stat_field(me, 18, NULL), 10);
	CHECK_EQ(pi_unlock(&w), 0);
	/* Unboosted at the unlock. */
	CHECK_EQ(thread_stat_field(me, 18, NULL), 20);
	CHECK_EQ(pthread_join(lt, NULL), 0);
	CHECK_EQ(l.result, 0);
}

int main(void)
{
	/* The boosting checks read the threads' priorities in /proc. */
	test_mount_kept("/proc", 0555, "proc");
	refusals();
	contended();
	owner_death();
	condition_variable();
	words_on_pages_not_yet_writable();
	boosting();
	return check_result();
}
