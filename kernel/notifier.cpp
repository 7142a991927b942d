// Notifier chains of the four kinds (atomic, blocking, raw, SRCU):
// registration and calls.
//
// The list is sorted by descending priority, equal priorities in
// registration order. A new block's link is set before its predecessor's
// link publishes it, so a walker without the lock sees the old or the new
// list, never a broken one.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kdebug.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/srcu.h>
#include <varno/kprobes.h>
#include <varno/vmalloc.h>

static void notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl && n->priority <= (*nl)->priority)
		nl = &(*nl)->next;
	n->next = *nl;
	__atomic_store_n(nl, n, __ATOMIC_RELEASE);
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (*nl == n) {
			__atomic_store_n(nl, n->next, __ATOMIC_RELEASE);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

static int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = __atomic_load_n(nl, __ATOMIC_ACQUIRE);

	while (nb && nr_to_call) {
		// Fetched first: the callback may unregister its own block.
		struct notifier_block *next_nb = __atomic_load_n(&nb->next, __ATOMIC_ACQUIRE);

		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

extern "C" {

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	SpinLockIrqSaveGuard guard(nh->lock);
	notifier_chain_register(&nh->head, n);
	return 0;
}
EXPORT_SYMBOL(atomic_notifier_chain_register);

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls)
{
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}
EXPORT_SYMBOL(__atomic_notifier_call_chain);

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL(atomic_notifier_call_chain);

// While the system boots only one task runs and sleeping is not allowed
// yet, so the chain is changed without its semaphore.
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING)) {
		notifier_chain_register(&nh->head, n);
		return 0;
	}
	WriteSemGuard guard(nh->rwsem);
	notifier_chain_register(&nh->head, n);
	return 0;
}
EXPORT_SYMBOL(blocking_notifier_chain_register);

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh,
					  struct notifier_block *n)
{
	WriteSemGuard guard(nh->rwsem);
	for (struct notifier_block *nb = nh->head; nb; nb = nb->next)
		if (nb == n)
			return 0;
	notifier_chain_register(&nh->head, n);
	return 0;
}
EXPORT_SYMBOL_GPL(blocking_notifier_chain_cond_register);

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);
	WriteSemGuard guard(nh->rwsem);
	return notifier_chain_unregister(&nh->head, n);
}
EXPORT_SYMBOL(blocking_notifier_chain_unregister);

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls)
{
	// An empty chain is not worth the semaphore.
	if (!__atomic_load_n(&nh->head, __ATOMIC_ACQUIRE))
		return NOTIFY_DONE;
	ReadSemGuard guard(nh->rwsem);
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}
EXPORT_SYMBOL(__blocking_notifier_call_chain);

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL(blocking_notifier_call_chain);
// Returns once no walker can still be in the removed block's callback.
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	int ret;
	{
		SpinLockIrqSaveGuard guard(nh->lock);
		ret = notifier_chain_unregister(&nh->head, n);
	}
	synchronize_sched();
	return ret;
}
EXPORT_SYMBOL(atomic_notifier_chain_unregister);

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	notifier_chain_register(&nh->head, n);
	return 0;
}
EXPORT_SYMBOL_GPL(raw_notifier_chain_register);

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}
EXPORT_SYMBOL_GPL(raw_notifier_chain_unregister);

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
			      int nr_to_call, int *nr_calls)
{
	return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}
EXPORT_SYMBOL_GPL(__raw_notifier_call_chain);

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL_GPL(raw_notifier_call_chain);

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	mutex_init(&nh->mutex);
	// This form of SRCU needs no memory of its own and cannot fail.
	init_srcu_struct(&nh->srcu);
	nh->head = nullptr;
}
EXPORT_SYMBOL_GPL(srcu_init_notifier_head);

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING)) {
		notifier_chain_register(&nh->head, n);
		return 0;
	}
	MutexGuard guard(nh->mutex);
	notifier_chain_register(&nh->head, n);
	return 0;
}
EXPORT_SYMBOL_GPL(srcu_notifier_chain_register);

// Returns once no call can still be in the removed block's callback
// (while booting there is no other task to be in it).
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);
	int ret;
	{
		MutexGuard guard(nh->mutex);
		ret = notifier_chain_unregister(&nh->head, n);
	}
	synchronize_srcu(&nh->srcu);
	return ret;
}
EXPORT_SYMBOL_GPL(srcu_notifier_chain_unregister);

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}
EXPORT_SYMBOL_GPL(__srcu_notifier_call_chain);

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}
EXPORT_SYMBOL_GPL(srcu_notifier_call_chain);

// The die chain: traps and oopses offered to debuggers and probes first.
static ATOMIC_NOTIFIER_HEAD(die_chain);

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap,
	       int sig)
{
	struct die_args args = {regs, str, err, trap, sig};
	return atomic_notifier_call_chain(&die_chain, val, &args);
}
EXPORT_SYMBOL_GPL(notify_die);

// A trap may arrive in any address space, where a fault on the way to a
// module's callback would recurse: the vmalloc mappings its code and
// data live in are made present in every page table first.
int register_die_notifier(struct notifier_block *nb)
{
	vmalloc_sync_all();
	return atomic_notifier_chain_register(&die_chain, nb);
}
EXPORT_SYMBOL_GPL(register_die_notifier);

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}
EXPORT_SYMBOL_GPL(unregister_die_notifier);

} // extern "C"

// On the trap, fault and NMI paths a probe's own handling runs through:
// a probe here would recurse, so none may be placed.
NOKPROBE_SYMBOL(notify_die);
NOKPROBE_SYMBOL(atomic_notifier_call_chain);
NOKPROBE_SYMBOL(__atomic_notifier_call_chain);
NOKPROBE_SYMBOL(notifier_call_chain);
