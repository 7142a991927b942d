// Reference-counted list nodes. Each node holds one reference for the list
// and one per iterator standing on it; deleting a node marks it dead and
// drops the list's reference, and the node is unlinked only when the count
// reaches zero, so a walker that sleeps on a node can always move on from
// it. Dead nodes are skipped by every walk.
//
// Lock order: a list's k_lock, then klist_remove_lock. The list's get and
// put callbacks run with neither held.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/klist.h>
#include <varno/lockdep.h>
#include <varno/sched.h>

namespace {

// A task sleeping in klist_remove until its node is unlinked; the record
// lives on the sleeper's stack.
struct klist_waiter {
	struct list_head list; // in klist_remove_waiters, under klist_remove_lock
	struct klist_node *node;
	struct task_struct *process;
	int woken;
};

constinit DEFINE_SPINLOCK(klist_remove_lock);
constinit LIST_HEAD(klist_remove_waiters); // under klist_remove_lock

struct klist *knode_klist(const struct klist_node *n) { return klist_node_list(n); }

bool knode_dead(const struct klist_node *n) { return klist_node_dead(n); }

void knode_set_klist(struct klist_node *n, struct klist *k)
{
	n->n_klist = k;
	// The mark bit must be free in the list's address.
	WARN_ON(knode_dead(n));
}

void knode_kill(struct klist_node *n)
{
	n->n_klist = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(n->n_klist) | KNODE_DEAD);
}

struct klist_node *to_klist_node(struct list_head *link) { return container_of(link, struct klist_node, n_node); }

void klist_node_init(struct klist *k, struct klist_node *n)
{
	INIT_LIST_HEAD(&n->n_node);
	kref_init(&n->n_ref);
	knode_set_klist(n, k);
	if (k->get)
		k->get(n);
}

// The last reference went: called with the list's k_lock held. The node
// leaves the list and stops being attached before any waiter is woken, so
// a woken klist_remove sees it detached.
void klist_release(struct kref *kref)
{
	auto *n = container_of(kref, struct klist_node, n_ref);
	lockdep_assert_held(&knode_klist(n)->k_lock);
	WARN_ON(!knode_dead(n));
	list_del(&n->n_node);
	n->n_klist = nullptr;
	SpinLockGuard guard(klist_remove_lock);
	struct klist_waiter *waiter, *tmp;
	list_for_each_entry_safe(waiter, tmp, &klist_remove_waiters, list) {
		if (waiter->node != n)
			continue;
		// Once woken is seen the record may be gone: read the task first.
		struct task_struct *process = waiter->process;
		list_del(&waiter->list);
		WRITE_ONCE(waiter->woken, 1);
		smp_mb();
		wake_up_process(process);
	}
}

// Drops one reference, first marking the node dead when `kill` is set.
// The caller owns the reference it drops, so the node cannot be released
// under it; `put` runs for a released node once the lock is dropped.
void klist_put(struct klist_node *n, bool kill)
{
	struct klist *k = knode_klist(n);
	// Deleting a node that has already left its list: there is no
	// reference left to drop.
	if (WARN_ON(!k))
		return;
	void (*put)(struct klist_node *) = k->put;
	bool released;
	{
		SpinLockGuard guard(k->k_lock);
		if (kill) {
			// Deleted twice: the list's reference went with the first
			// delete, and dropping another would take an iterator's.
			if (WARN_ON(knode_dead(n)))
				return;
			knode_kill(n);
		}
		released = kref_put(&n->n_ref, klist_release);
	}
	if (released && put)
		put(n);
}

} // namespace

extern "C" void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *))
{
	INIT_LIST_HEAD(&k->k_list);
	spin_lock_init(&k->k_lock);
	k->get = get;
	k->put = put;
}
EXPORT_SYMBOL_GPL(klist_init);

extern "C" void klist_add_head(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	SpinLockGuard guard(k->k_lock);
	list_add(&n->n_node, &k->k_list);
}
EXPORT_SYMBOL_GPL(klist_add_head);

extern "C" void klist_add_tail(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	SpinLockGuard guard(k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
}
EXPORT_SYMBOL_GPL(klist_add_tail);

extern "C" void klist_add_after(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);
	klist_node_init(k, n);
	SpinLockGuard guard(k->k_lock);
	list_add(&n->n_node, &pos->n_node);
}
EXPORT_SYMBOL_GPL(klist_add_after);

extern "C" void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);
	klist_node_init(k, n);
	SpinLockGuard guard(k->k_lock);
	list_add_tail(&n->n_node, &pos->n_node);
}
EXPORT_SYMBOL_GPL(klist_add_before);

extern "C" void klist_del(struct klist_node *n) { klist_put(n, true); }
EXPORT_SYMBOL_GPL(klist_del);

extern "C" void klist_remove(struct klist_node *n)
{
	// A node already gone from its list would never wake us.
	if (WARN_ON(!klist_node_attached(n)))
		return;
	struct klist_waiter waiter;
	waiter.node = n;
	waiter.process = current;
	waiter.woken = 0;
	{
		SpinLockGuard guard(klist_remove_lock);
		list_add(&waiter.list, &klist_remove_waiters);
	}
	klist_del(n);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(waiter.woken))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}
EXPORT_SYMBOL_GPL(klist_remove);

extern "C" bool klist_node_attached(struct klist_node *n) { return READ_ONCE(n->n_klist) != nullptr; }
EXPORT_SYMBOL_GPL(klist_node_attached);

extern "C" void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
	i->i_klist = k;
	i->i_cur = nullptr;
	if (n) {
		kref_get(&n->n_ref);
		i->i_cur = n;
	}
}
EXPORT_SYMBOL_GPL(klist_iter_init_node);

extern "C" void klist_iter_init(struct klist *k, struct klist_iter *i) { klist_iter_init_node(k, i, nullptr); }
EXPORT_SYMBOL_GPL(klist_iter_init);

extern "C" void klist_iter_exit(struct klist_iter *i)
{
	if (i->i_cur) {
		klist_put(i->i_cur, false);
		i->i_cur = nullptr;
	}
}
EXPORT_SYMBOL_GPL(klist_iter_exit);

extern "C" struct klist_node *klist_next(struct klist_iter *i)
{
	struct klist *k = i->i_klist;
	void (*put)(struct klist_node *) = k->put;
	struct klist_node *last = i->i_cur;
	bool put_last = false;
	{
		SpinLockGuard guard(k->k_lock);
		struct klist_node *next;
		if (last) {
			// The successor is read before the old node may unlink.
			next = to_klist_node(last->n_node.next);
			put_last = kref_put(&last->n_ref, klist_release);
		} else {
			next = to_klist_node(k->k_list.next);
		}
		i->i_cur = nullptr;
		for (; &next->n_node != &k->k_list; next = to_klist_node(next->n_node.next)) {
			if (!knode_dead(next)) {
				kref_get(&next->n_ref);
				i->i_cur = next;
				break;
			}
		}
	}
	if (put && put_last)
		put(last);
	return i->i_cur;
}
EXPORT_SYMBOL_GPL(klist_next);
