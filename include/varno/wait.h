// Wait queues: lists of sleeping tasks, each with the function that wakes
// it.
//
// A sleeper queues an entry and calls schedule(); whoever causes the event
// walks the list and calls each entry's wake function. Plain entries sit at
// the head and are all woken; exclusive entries sit at the tail and a
// wake-up wakes at most a given number of them, so that many tasks can wait
// for a resource only one can take without all of them waking.
#pragma once

#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/hash.h>
#include <varno/list.h>
#include <varno/spinlock.h>

struct task_struct;
struct wait_queue_t;
using wait_queue_func_t = int (*)(struct wait_queue_t *wait, unsigned mode, int flags, void *key);

// Entry flag: only a given number of exclusive waiters wake per wake-up.
#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_t {
	unsigned int flags;
	// As a rule the sleeping task.
	void *private_;
	// Called as (entry, mode, wake flags, key); non-zero when it woke
	// something.
	wait_queue_func_t func;
	// Points to itself while the entry is on no queue.
	struct list_head task_list;
};

struct wait_queue_head_t {
	// Guards task_list; taken with interrupts saved, since interrupt
	// handlers wake.
	spinlock_t lock;
	struct list_head task_list;
};

// The key of a wait on a bit of a word (bit_nr >= 0) or on an atomic
// counter reaching zero (bit_nr == -1).
struct wait_bit_key {
	void *flags;
	int bit_nr;
};

struct wait_bit_queue {
	struct wait_bit_key key;
	wait_queue_t wait;
};

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {__SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT(name.task_list)}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define __WAIT_BIT_KEY_INITIALIZER(word, bit) {(word), (bit)}
#define __WAIT_ATOMIC_T_KEY_INITIALIZER(p) {(p), -1}

extern "C" {
int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int wake_atomic_t_function(wait_queue_t *wait, unsigned mode, int sync, void *key);

void __init_waitqueue_head(wait_queue_head_t *q, const char *name, void *key);
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);

// Wakes every plain waiter and up to nr_exclusive exclusive ones (all of
// them with 0), under q->lock with interrupts saved.
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
// The same for a caller that holds q->lock.
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);
void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key);
// For a waker about to sleep: the woken task need not preempt it.
void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
// 0, or -ERESTARTSYS without queueing when a signal ends a sleep in state.
long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode, void *key);

// Bit waits: the hashed queue of a (word, bit) pair, in the table of the
// memory zone that holds the word.
wait_queue_head_t *bit_waitqueue(void *word, int bit);
void __wake_up_bit(wait_queue_head_t *q, void *word, int bit);
// The caller has cleared the bit and ordered the clear before the call.
void wake_up_bit(void *word, int bit);
void wake_up_atomic_t(atomic_t *p);
int __wait_on_bit(wait_queue_head_t *q, struct wait_bit_queue *w, int (*action)(void *), unsigned mode);
int __wait_on_bit_lock(wait_queue_head_t *q, struct wait_bit_queue *w, int (*action)(void *),
		       unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode);
int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned mode);
int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *), unsigned mode);
}

// The index of (word, bit) in a table of 2^bits queues.
constexpr unsigned long wait_table_hash(unsigned long word, int bit, unsigned int bits)
{
	const unsigned long val = (word << 6) | static_cast<unsigned long>(static_cast<unsigned int>(bit));
	return static_cast<unsigned long>(hash_64(val, bits));
}

static inline void init_waitqueue_head(wait_queue_head_t *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
	q->flags = 0;
	q->private_ = p;
	q->func = default_wake_function;
	INIT_LIST_HEAD(&q->task_list);
}

static inline void init_waitqueue_func_entry(wait_queue_t *q, wait_queue_func_t func)
{
	q->flags = 0;
	q->private_ = nullptr;
	q->func = func;
	INIT_LIST_HEAD(&q->task_list);
}

// Whether anyone waits; without the lock, so the caller orders its change
// of the condition before this test.
static inline bool waitqueue_active(wait_queue_head_t *q)
{
	return !list_empty(&q->task_list);
}

static inline void __add_wait_queue(wait_queue_head_t *head, wait_queue_t *entry)
{
	list_add(&entry->task_list, &head->task_list);
}

static inline void __add_wait_queue_exclusive(wait_queue_head_t *head, wait_queue_t *entry)
{
	entry->flags |= WQ_FLAG_EXCLUSIVE;
	list_add_tail(&entry->task_list, &head->task_list);
}

static inline void __add_wait_queue_tail(wait_queue_head_t *head, wait_queue_t *entry)
{
	list_add_tail(&entry->task_list, &head->task_list);
}

static inline void __remove_wait_queue(wait_queue_head_t *, wait_queue_t *old)
{
	list_del(&old->task_list);
}

#include <asm/current.h>
#include <varno/sched.h>

#define __WAITQUEUE_INITIALIZER(name, tsk) {0, (tsk), default_wake_function, LIST_HEAD_INIT((name).task_list)}
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = __WAITQUEUE_INITIALIZER(name, tsk)
#define DEFINE_WAIT_FUNC(name, function) wait_queue_t name = {0, current, function, LIST_HEAD_INIT((name).task_list)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
#define DEFINE_WAIT_BIT(name, word, bit)                                           \
	struct wait_bit_queue name = {__WAIT_BIT_KEY_INITIALIZER(word, bit),       \
				      {0, current, wake_bit_function, LIST_HEAD_INIT((name).wait.task_list)}}

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)
#define wake_up_poll(x, m) __wake_up(x, TASK_NORMAL, 1, reinterpret_cast<void *>(m))
#define wake_up_interruptible_poll(x, m) __wake_up(x, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(m))
#define wake_up_interruptible_sync_poll(x, m) \
	__wake_up_sync_key((x), TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(m))
// The same with the queue's lock already held by the caller.
#define wake_up_locked_poll(x, m) __wake_up_locked_key((x), TASK_NORMAL, reinterpret_cast<void *>(m))

// The wait_event family. Each form sleeps in the given state until its
// condition holds, re-testing it after every wake-up; the condition is
// tested after the entry is queued and the task state set, so a waker that
// changes the condition and then wakes the queue cannot be missed.
//
// The common loop is one template; the macros only wrap the condition, an
// expression of the caller's, into a callable.
namespace wait_event_detail {

inline constexpr int interruptible = TASK_INTERRUPTIBLE;
inline constexpr int uninterruptible = TASK_UNINTERRUPTIBLE;
inline constexpr int killable = TASK_KILLABLE;

constexpr bool is_interruptible(int state)
{
	return state == interruptible || state == killable;
}

// Sleeps the remaining timeout away with the primitive Sleep returns the
// jiffies left.
template <typename Cond, typename Sleep>
long wait(wait_queue_head_t *wq, int state, bool exclusive, bool timed, long ret, Cond &&cond, Sleep &&sleep)
{
	// A timed wait whose time ran out as the condition came true reports
	// 1 jiffy left: the event happened.
	auto satisfied = [&]() {
		bool c = cond();
		if (!timed)
			return c;
		if (c && !ret)
			ret = 1;
		return c || !ret;
	};
	if (satisfied())
		return ret;

	wait_queue_t entry;
	init_waitqueue_func_entry(&entry, autoremove_wake_function);
	entry.private_ = current;
	entry.flags = exclusive ? WQ_FLAG_EXCLUSIVE : 0;
	for (;;) {
		long intr = prepare_to_wait_event(wq, &entry, state);
		if (satisfied())
			break;
		if (is_interruptible(state) && intr) {
			ret = intr;
			if (exclusive) {
				// A wake-up may have chosen this waiter: pass it on.
				abort_exclusive_wait(wq, &entry, static_cast<unsigned>(state), nullptr);
				return ret;
			}
			break;
		}
		ret = sleep(ret);
	}
	finish_wait(wq, &entry);
	return ret;
}

} // namespace wait_event_detail

#define __WAIT_EVENT(wq, cond, state, exclusive, timed, timeout, sleep_fn)                 \
	wait_event_detail::wait(&(wq), (state), (exclusive), (timed), (timeout),          \
				[&]() -> bool { return (cond); }, sleep_fn)

#define __WAIT_SCHEDULE [](long r) { schedule(); return r; }
#define __WAIT_IO_SCHEDULE [](long r) { io_schedule(); return r; }
#define __WAIT_SCHEDULE_TIMEOUT [](long r) { return schedule_timeout(r); }

// Sleeps uninterruptibly until cond holds.
#define wait_event(wq, cond)                                                       \
	((void)__WAIT_EVENT(wq, cond, wait_event_detail::uninterruptible, false, false, 0, \
			    __WAIT_SCHEDULE))
#define wait_event_io(wq, cond)                                                    \
	((void)__WAIT_EVENT(wq, cond, wait_event_detail::uninterruptible, false, false, 0, \
			    __WAIT_IO_SCHEDULE))
// 0 when the time ran out with cond false, else the jiffies left (at
// least 1).
#define wait_event_timeout(wq, cond, timeout)                                      \
	__WAIT_EVENT(wq, cond, wait_event_detail::uninterruptible, false, true,    \
		     static_cast<long>(timeout), __WAIT_SCHEDULE_TIMEOUT)
// 0 when cond holds, -ERESTARTSYS when a signal arrived first.
#define wait_event_interruptible(wq, cond)                                         \
	static_cast<int>(__WAIT_EVENT(wq, cond, wait_event_detail::interruptible, false, false, 0, \
				      __WAIT_SCHEDULE))
#define wait_event_interruptible_exclusive(wq, cond)                               \
	static_cast<int>(__WAIT_EVENT(wq, cond, wait_event_detail::interruptible, true, false, 0, \
				      __WAIT_SCHEDULE))
// -ERESTARTSYS, 0 on time-out, else the jiffies left (at least 1).
#define wait_event_interruptible_timeout(wq, cond, timeout)                        \
	__WAIT_EVENT(wq, cond, wait_event_detail::interruptible, false, true,      \
		     static_cast<long>(timeout), __WAIT_SCHEDULE_TIMEOUT)
// 0 when cond holds, -ERESTARTSYS when a kill signal arrived first.
#define wait_event_killable(wq, cond)                                              \
	static_cast<int>(__WAIT_EVENT(wq, cond, wait_event_detail::killable, false, false, 0, \
				      __WAIT_SCHEDULE))
#define wait_event_killable_timeout(wq, cond, timeout)                             \
	__WAIT_EVENT(wq, cond, wait_event_detail::killable, false, true,           \
		     static_cast<long>(timeout), __WAIT_SCHEDULE_TIMEOUT)

// Waits for cond with the spinlock `lock` held on entry and exit (taken
// with spin_lock_irq); it is dropped across each sleep.
#define wait_event_lock_irq(wq, cond, lock)                                        \
	((void)__WAIT_EVENT(wq, cond, wait_event_detail::uninterruptible, false, false, 0, \
			    [&](long r) {                                              \
				    spin_unlock_irq(&(lock));                          \
				    schedule();                                        \
				    spin_lock_irq(&(lock));                            \
				    return r;                                          \
			    }))
#define wait_event_interruptible_lock_irq(wq, cond, lock)                          \
	static_cast<int>(__WAIT_EVENT(wq, cond, wait_event_detail::interruptible, false, false, 0, \
				      [&](long r) {                                    \
					      spin_unlock_irq(&(lock));                \
					      schedule();                              \
					      spin_lock_irq(&(lock));                  \
					      return r;                                \
				      }))

// Waits for cond with the queue's own lock held on entry and exit (taken
// with spin_lock_irq): the waiter is queued without taking the lock again,
// and the lock is dropped across each sleep. 0, or -ERESTARTSYS when a
// signal arrived first.
template <typename Cond>
static inline int __wait_event_interruptible_locked_irq(wait_queue_head_t *wq, Cond &&cond)
{
	if (cond())
		return 0;
	DECLARE_WAITQUEUE(wait, current);
	__add_wait_queue_tail(wq, &wait);
	int ret = 0;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (cond())
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&wq->lock);
		schedule();
		spin_lock_irq(&wq->lock);
	}
	__remove_wait_queue(wq, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}
#define wait_event_interruptible_locked_irq(wq, cond)                              \
	__wait_event_interruptible_locked_irq(&(wq), [&]() -> bool { return (cond); })

// Bit waits: sleep while the bit is set (wait_on_bit) or until this task
// sets it (wait_on_bit_lock). The action sleeps and returns 0 to go on
// waiting, or an error to give up.
static inline int wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode)
{
	if (!test_bit(bit, static_cast<unsigned long *>(word)))
		return 0;
	return out_of_line_wait_on_bit(word, bit, action, mode);
}

static inline int wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned mode)
{
	if (!test_and_set_bit(bit, static_cast<unsigned long *>(word)))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, action, mode);
}

static inline int wait_on_atomic_t(atomic_t *val, int (*action)(atomic_t *), unsigned mode)
{
	if (atomic_read(val) == 0)
		return 0;
	return out_of_line_wait_on_atomic_t(val, action, mode);
}
