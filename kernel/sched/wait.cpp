// Wait queues and bit waits.
//
// Every change to a queue's list happens under its lock with interrupts
// saved, because interrupt handlers wake. The sleeper queues itself and
// sets its state under that lock (the state store is a full barrier), so a
// waker that changes the condition and then walks the list either finds
// the entry or the sleeper sees the condition before calling schedule().
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/sched.h>
#include <varno/vmalloc.h>
#include <varno/wait.h>

#include "sched.h"

namespace {

// Calls the wake function of the entries from the head, stopping after
// nr_exclusive exclusive ones have woken (never, with 0). An entry's
// successor is read first: its wake function may unlink it. Inline: every
// wake-up of a queue runs it, most of them with one entry or none.
__always_inline void wake_up_common_locked(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int wake_flags,
			   void *key)
{
	lockdep_assert_held(&q->lock);
	wait_queue_t *curr, *next;

	list_for_each_entry_safe(curr, next, &q->task_list, task_list) {
		unsigned int flags = curr->flags;
		int woken;
		// The wake function of every DEFINE_WAIT sleeper, done here
		// without its two calls: the same wake-up, and the entry leaves
		// the queue only when its task was woken.
		if (likely(curr->func == autoremove_wake_function)) {
			woken = try_to_wake_up(static_cast<struct task_struct *>(curr->private_), mode, wake_flags);
			if (woken)
				list_del_init(&curr->task_list);
		} else {
			woken = curr->func(curr, mode, wake_flags, key);
		}
		if (woken && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
}

// Queues the entry (plain at the head, exclusive at the tail) unless it is
// queued already, and sets the task state; q->lock is held. Inline:
// every sleep on a wait queue runs it.
__always_inline void queue_and_set_state_locked(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	lockdep_assert_held(&q->lock);
	if (list_empty(&wait->task_list)) {
		if (wait->flags & WQ_FLAG_EXCLUSIVE)
			__add_wait_queue_tail(q, wait);
		else
			__add_wait_queue(q, wait);
	}
	set_current_state(state);
	smp_mb();
}

} // namespace

extern "C" {

void __init_waitqueue_head(wait_queue_head_t *q, const char *, void *)
{
	init_waitqueue_head(q);
}
EXPORT_SYMBOL(__init_waitqueue_head);

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	SpinLockIrqSaveGuard guard(q->lock);
	__add_wait_queue(q, wait);
}
EXPORT_SYMBOL(add_wait_queue);

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	SpinLockIrqSaveGuard guard(q->lock);
	__add_wait_queue_tail(q, wait);
}
EXPORT_SYMBOL(add_wait_queue_exclusive);

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	SpinLockIrqSaveGuard guard(q->lock);
	__remove_wait_queue(q, wait);
}
EXPORT_SYMBOL(remove_wait_queue);

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	SpinLockIrqSaveGuard guard(q->lock);
	wake_up_common_locked(q, mode, nr_exclusive, 0, key);
}
EXPORT_SYMBOL(__wake_up);

void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
	lockdep_assert_held(&q->lock);
	wake_up_common_locked(q, mode, nr_exclusive, 0, nullptr);
}
EXPORT_SYMBOL(__wake_up_locked);

void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key)
{
	lockdep_assert_held(&q->lock);
	wake_up_common_locked(q, mode, 1, 0, key);
}
EXPORT_SYMBOL(__wake_up_locked_key);

void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	if (!q)
		return;
	// Only a wake-up of one task can be sure that task need not preempt
	// the waker.
	const int wake_flags = nr_exclusive == 1 ? WF_SYNC : 0;
	SpinLockIrqSaveGuard guard(q->lock);
	wake_up_common_locked(q, mode, nr_exclusive, wake_flags, key);
}
EXPORT_SYMBOL(__wake_up_sync_key);

void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
	__wake_up_sync_key(q, mode, nr_exclusive, nullptr);
}
EXPORT_SYMBOL(__wake_up_sync);

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	SpinLockIrqSaveGuard guard(q->lock);
	queue_and_set_state_locked(q, wait, state);
}
EXPORT_SYMBOL(prepare_to_wait);

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	SpinLockIrqSaveGuard guard(q->lock);
	queue_and_set_state_locked(q, wait, state);
}
EXPORT_SYMBOL(prepare_to_wait_exclusive);

long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	if (signal_pending_state(state, current))
		return -ERESTARTSYS;

	wait->private_ = current;
	wait->func = autoremove_wake_function;
	SpinLockIrqSaveGuard guard(q->lock);
	queue_and_set_state_locked(q, wait, state);
	return 0;
}
EXPORT_SYMBOL(prepare_to_wait_event);

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	__set_current_state(TASK_RUNNING);
	// Tested without the lock, both pointers: only the owner and holders
	// of the lock change the link, and an entry a wake-up removed takes
	// no lock here.
	if (!list_empty_careful(&wait->task_list)) {
		SpinLockIrqSaveGuard guard(q->lock);
		list_del_init(&wait->task_list);
	}
}
EXPORT_SYMBOL(finish_wait);

void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode, void *key)
{
	__set_current_state(TASK_RUNNING);
	SpinLockIrqSaveGuard guard(q->lock);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
	else if (waitqueue_active(q))
		// A wake-up removed this entry and may have counted it as the
		// exclusive waiter it woke: hand that wake-up on.
		__wake_up_locked_key(q, mode, key);
}
EXPORT_SYMBOL(abort_exclusive_wait);

int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);
	if (ret)
		list_del_init(&wait->task_list);
	return ret;
}
EXPORT_SYMBOL(autoremove_wake_function);

int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
	auto *key = static_cast<struct wait_bit_key *>(arg);
	auto *wait_bit = container_of(wait, struct wait_bit_queue, wait);

	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    test_bit(key->bit_nr, static_cast<unsigned long *>(key->flags)))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}
EXPORT_SYMBOL(wake_bit_function);

int wake_atomic_t_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
	auto *key = static_cast<struct wait_bit_key *>(arg);
	auto *wait_bit = container_of(wait, struct wait_bit_queue, wait);

	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    atomic_read(static_cast<atomic_t *>(key->flags)) != 0)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

wait_queue_head_t *bit_waitqueue(void *word, int bit)
{
	// Words in vmalloc or module memory have no direct-mapping address
	// to translate: their page is looked up in the page tables.
	const struct page *page =
		is_vmalloc_or_module_addr(word) ? vmalloc_to_page(word) : virt_to_page(word);
	const struct zone *zone = page_zone(page);
	return &zone->wait_table[wait_table_hash(reinterpret_cast<unsigned long>(word), bit,
						 static_cast<unsigned>(zone->wait_table_bits))];
}
EXPORT_SYMBOL(bit_waitqueue);

void __wake_up_bit(wait_queue_head_t *q, void *word, int bit)
{
	struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);
	// Without the lock: the caller ordered its clear of the bit before.
	if (waitqueue_active(q))
		__wake_up(q, TASK_NORMAL, 1, &key);
}
EXPORT_SYMBOL(__wake_up_bit);

void wake_up_bit(void *word, int bit)
{
	__wake_up_bit(bit_waitqueue(word, bit), word, bit);
}
EXPORT_SYMBOL(wake_up_bit);

void wake_up_atomic_t(atomic_t *p)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(p);
	__wake_up_bit(bit_waitqueue(reinterpret_cast<void *>(addr & ~1UL), addr & 1), p, -1);
}
EXPORT_SYMBOL(wake_up_atomic_t);

int __wait_on_bit(wait_queue_head_t *q, struct wait_bit_queue *w, int (*action)(void *), unsigned mode)
{
	int ret = 0;
	auto *word = static_cast<unsigned long *>(w->key.flags);

	do {
		prepare_to_wait(q, &w->wait, static_cast<int>(mode));
		if (test_bit(w->key.bit_nr, word))
			ret = action(w->key.flags);
	} while (test_bit(w->key.bit_nr, word) && !ret);
	finish_wait(q, &w->wait);
	return ret;
}
EXPORT_SYMBOL(__wait_on_bit);

int __wait_on_bit_lock(wait_queue_head_t *q, struct wait_bit_queue *w, int (*action)(void *),
		       unsigned mode)
{
	auto *word = static_cast<unsigned long *>(w->key.flags);

	do {
		prepare_to_wait_exclusive(q, &w->wait, static_cast<int>(mode));
		if (!test_bit(w->key.bit_nr, word))
			continue;
		int ret = action(w->key.flags);
		if (!ret)
			continue;
		abort_exclusive_wait(q, &w->wait, mode, &w->key);
		return ret;
	} while (test_and_set_bit(w->key.bit_nr, word));
	finish_wait(q, &w->wait);
	return 0;
}
EXPORT_SYMBOL(__wait_on_bit_lock);

int out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode)
{
	DEFINE_WAIT_BIT(wait, word, bit);
	return __wait_on_bit(bit_waitqueue(word, bit), &wait, action, mode);
}
EXPORT_SYMBOL(out_of_line_wait_on_bit);

int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned mode)
{
	DEFINE_WAIT_BIT(wait, word, bit);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &wait, action, mode);
}
EXPORT_SYMBOL(out_of_line_wait_on_bit_lock);

int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *), unsigned mode)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(p);
	wait_queue_head_t *q = bit_waitqueue(reinterpret_cast<void *>(addr & ~1UL), addr & 1);
	struct wait_bit_queue wait = {__WAIT_ATOMIC_T_KEY_INITIALIZER(p),
				      {0, current, wake_atomic_t_function, LIST_HEAD_INIT(wait.wait.task_list)}};
	int ret = 0;

	do {
		prepare_to_wait(q, &wait.wait, static_cast<int>(mode));
		if (atomic_read(p) == 0)
			break;
		ret = action(p);
	} while (!ret && atomic_read(p) != 0);
	finish_wait(q, &wait.wait);
	return ret;
}
EXPORT_SYMBOL(out_of_line_wait_on_atomic_t);

} // extern "C"
