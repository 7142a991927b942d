// epoll: registrations of interest in many files, kept once, and waits for
// readiness that cost in proportion to the ready files, not the registered
// ones.
//
// An instance (struct eventpoll, the private data of an "[eventpoll]" file)
// keeps its items in a red-black tree keyed by (file, descriptor). Each item
// is hooked onto its target's wait queues; the wake-up callback appends the
// item to the ready list, or, while a transfer to user space runs, to the
// overflow chain that is merged back afterwards.
//
// Lock order: epmutex, then instance mtx (outer instance before inner ones),
// then a target file's f_lock. A target's wait-queue lock comes before an
// instance's lock (the callbacks run under the former). An instance's lock
// is never held while calling a poll operation or touching user memory; its
// mtx is held across a transfer, so control operations wait for transfers.
#include <varno/anon_inodes.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/eventpoll.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/pm_wakeup.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sysctl.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <asm/page.h>
#include <uapi/varno/fcntl.h>

#include "eventpoll_rules.h"

using eventpoll_rules::max_nests;

namespace {
// The private bits of an item's mask: what is left of a one-shot item's
// mask after it fired.
constexpr u32 EP_PRIVATE_BITS = EPOLLEV_WAKEUP | EPOLLEV_ONESHOT | EPOLLEV_EDGE;
static_assert(EP_PRIVATE_BITS == 0xe0000000u);
static_assert(EPOLLFD_CLOEXEC == O_CLOEXEC);
} // namespace

struct epitem;

// "Inactive" for ovflist and epitem::next: no transfer running, not on the
// overflow chain.
static inline struct epitem *ep_unactive_ptr()
{
	return reinterpret_cast<struct epitem *>(~0UL);
}

struct epoll_filefd {
	struct file *file;
	int fd;
} __attribute__((packed));

// One call of a nested walk in progress.
struct nested_call_node {
	struct list_head llink;
	const void *cookie;
	const void *ctx;
};

// The calls in progress of one kind of nested walk.
struct nested_calls {
	struct list_head tasks_call_list;
	// Guards tasks_call_list; taken with interrupts saved (wake-ups
	// nest from any context).
	spinlock_t lock;
};

struct eventpoll {
	// Guards rdllist, ovflist and the sleepers of wq; taken with
	// interrupts saved, the callbacks take it under a target's queue lock.
	spinlock_t lock;
	// Serialises control operations, transfers and tear-down.
	struct mutex mtx;
	// Tasks in epoll_wait; woken (by its own lock, nested inside lock)
	// and joined under lock, so a sleeper cannot miss a ready item.
	wait_queue_head_t wq;
	// Pollers of this epoll file itself.
	wait_queue_head_t poll_wait;
	// Ready items.
	struct list_head rdllist;
	// The items; under mtx.
	struct rb_root rbr;
	// Items that became ready during a transfer; inactive otherwise.
	struct epitem *ovflist;
	// Held active while items with a wakeup source are being handed over.
	struct wakeup_source *ws;
	struct user_struct *user;
	struct file *file;
	// Loop-check marks; under epmutex.
	int visited;
	struct list_head visited_list_link;
};

struct epitem {
	union {
		// In the instance's tree; under mtx.
		struct rb_node rbn;
		// Once removed: freed after a grace period, as reverse path
		// checks walk the target's list under RCU.
		struct callback_head rcu;
	};
	// In rdllist (self-linked when not on it).
	struct list_head rdllink;
	// In ovflist; inactive when not on it.
	struct epitem *next;
	struct epoll_filefd ffd;
	// Queues hooked; -1 after a hook could not be allocated.
	int nwait;
	// The item's eppoll_entry hooks.
	struct list_head pwqlist;
	struct eventpoll *ep;
	// In the target's f_ep_links; under the target's f_lock.
	struct list_head fllink;
	// Read under RCU (callbacks), changed under mtx.
	struct wakeup_source *ws;
	struct epoll_event event;
};

// One hook of an item on one of its target's wait queues.
struct eppoll_entry {
	struct list_head llink;
	struct epitem *base;
	wait_queue_t wait;
	// Null once the queue announced that it is being freed.
	wait_queue_head_t *whead;
};

struct ep_pqueue {
	poll_table pt;
	struct epitem *epi;
};

struct ep_send_events_data {
	int maxevents;
	struct epoll_event __user *events;
};

unsigned long max_user_watches;

// Serialises topology changes (nested adds) and file release.
static DEFINE_MUTEX(epmutex);

// Under epmutex: instances marked by a loop check, files whose wake-up
// paths need checking.
static LIST_HEAD(visited_list);
static LIST_HEAD(tfile_check_list);
static int path_count[max_nests + 1];

static constinit struct nested_calls poll_loop_ncalls;
static constinit struct nested_calls poll_safewake_ncalls;
static constinit struct nested_calls poll_readywalk_ncalls;

static constinit struct kmem_cache *epi_cache;
static constinit struct kmem_cache *pwq_cache;

extern const struct file_operations eventpoll_fops;

static inline bool is_file_epoll(const struct file *f)
{
	return f->f_op == &eventpoll_fops;
}

static inline bool ep_is_linked(const struct list_head *p)
{
	return !list_empty(p);
}

static inline struct eppoll_entry *ep_pwq_from_wait(wait_queue_t *p)
{
	return container_of(p, struct eppoll_entry, wait);
}

static inline struct epitem *ep_item_from_wait(wait_queue_t *p)
{
	return ep_pwq_from_wait(p)->base;
}

static inline struct epitem *ep_item_from_epqueue(poll_table *p)
{
	return container_of(p, struct ep_pqueue, pt)->epi;
}

static inline bool ep_events_available(const struct eventpoll *ep)
{
	return !list_empty(&ep->rdllist) || ep->ovflist != ep_unactive_ptr();
}

// A mutex held for part of a scope and released at its end if still held:
// epoll_ctl drops an instance's mtx to take epmutex first, then retakes it.
class ScopedMutex {
public:
	ScopedMutex() = default;
	ScopedMutex(const ScopedMutex &) = delete;
	ScopedMutex &operator=(const ScopedMutex &) = delete;
	~ScopedMutex() { unlock(); }
	void lock(struct mutex &m)
	{
		mutex_lock(&m);
		held_ = &m;
	}
	void unlock()
	{
		if (held_)
			mutex_unlock(held_);
		held_ = nullptr;
	}

private:
	struct mutex *held_ = nullptr;
};

// ---- Nesting guard ----

static void ep_nested_calls_init(struct nested_calls *ncalls)
{
	INIT_LIST_HEAD(&ncalls->tasks_call_list);
	spin_lock_init(&ncalls->lock);
}

// Calls nproc(priv, cookie, level) unless (cookie, ctx) is already being
// walked in this context (a loop) or the walk is max_nests deep: then -1.
static int ep_call_nested(struct nested_calls *ncalls, int (*nproc)(void *, void *, int), void *priv, void *cookie,
			  void *ctx)
{
	struct nested_call_node tnode;
	int call_nests;
	{
		SpinLockIrqSaveGuard guard(ncalls->lock);
		call_nests = eventpoll_rules::nested_call_level(
			[&](auto &&f) {
				struct nested_call_node *tncur;
				list_for_each_entry(tncur, &ncalls->tasks_call_list, llink)
					f(tncur->cookie, tncur->ctx);
			},
			cookie, ctx);
		if (call_nests < 0)
			return -1;
		tnode.ctx = ctx;
		tnode.cookie = cookie;
		list_add(&tnode.llink, &ncalls->tasks_call_list);
	}
	const int error = nproc(priv, cookie, call_nests);
	SpinLockIrqSaveGuard guard(ncalls->lock);
	list_del(&tnode.llink);
	return error;
}

static int ep_poll_wakeup_proc(void *, void *cookie, int)
{
	wake_up_poll(static_cast<wait_queue_head_t *>(cookie), POLLIN);
	return 0;
}

// Wakes the pollers of an epoll file; a chain of nested epoll files stops
// after max_nests or where it comes back to a queue it is already waking.
static void ep_poll_safewake(wait_queue_head_t *wq)
{
	const int this_cpu = get_cpu();
	ep_call_nested(&poll_safewake_ncalls, ep_poll_wakeup_proc, nullptr, wq,
		       reinterpret_cast<void *>(static_cast<long>(this_cpu)));
	put_cpu();
}

// ---- Wakeup sources ----

static inline struct wakeup_source *ep_wakeup_source(struct epitem *epi)
{
	return __atomic_load_n(&epi->ws, __ATOMIC_ACQUIRE);
}

static inline void ep_pm_stay_awake(struct epitem *epi)
{
	__pm_stay_awake(ep_wakeup_source(epi));
}

static int ep_create_wakeup_source(struct epitem *epi)
{
	if (!epi->ep->ws) {
		epi->ep->ws = wakeup_source_register("eventpoll");
		if (!epi->ep->ws)
			return -ENOMEM;
	}
	const char *name = reinterpret_cast<const char *>(epi->ffd.file->f_path.dentry->d_name.name);
	struct wakeup_source *ws = wakeup_source_register(name);
	if (!ws)
		return -ENOMEM;
	__atomic_store_n(&epi->ws, ws, __ATOMIC_RELEASE);
	return 0;
}

static void ep_destroy_wakeup_source(struct epitem *epi)
{
	struct wakeup_source *ws = epi->ws;
	__atomic_store_n(&epi->ws, static_cast<struct wakeup_source *>(nullptr), __ATOMIC_RELEASE);
	// Unregistering waits for a grace period: callbacks that still see
	// the source are done with it first.
	wakeup_source_unregister(ws);
}

// ---- Hooks ----

static void ep_remove_wait_queue(struct eppoll_entry *pwq)
{
	rcu_read_lock();
	// A queue being freed stays valid until a grace period after its
	// owner's wake-up with POLL_WAITQ_FREED cleared whead.
	wait_queue_head_t *whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
	if (whead)
		remove_wait_queue(whead, &pwq->wait);
	rcu_read_unlock();
}

static void ep_unregister_pollwait(struct epitem *epi)
{
	struct list_head *lsthead = &epi->pwqlist;
	while (!list_empty(lsthead)) {
		struct eppoll_entry *pwq = list_first_entry(lsthead, struct eppoll_entry, llink);
		list_del(&pwq->llink);
		ep_remove_wait_queue(pwq);
		kmem_cache_free(pwq_cache, pwq);
	}
}

// Puts epi on the ready list unless it is there already. Under ep->lock.
static void ep_set_ready(struct eventpoll *ep, struct epitem *epi)
{
	if (!ep_is_linked(&epi->rdllink)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		ep_pm_stay_awake(epi);
	}
}

// Wakes the callers of epoll_wait; true when the files that poll this one
// are to be woken too, which is done once ep->lock is dropped.
static bool ep_wake_waiters(struct eventpoll *ep)
{
	if (waitqueue_active(&ep->wq))
		wake_up(&ep->wq);
	return waitqueue_active(&ep->poll_wait);
}

// The wake-up callback of every hook; runs under the target queue's lock,
// in any context.
static int ep_poll_callback(wait_queue_t *wait, unsigned, int, void *key)
{
	struct epitem *epi = ep_item_from_wait(wait);
	struct eventpoll *ep = epi->ep;
	const unsigned long events = reinterpret_cast<unsigned long>(key);
	bool pwake = false;
	{
		SpinLockIrqSaveGuard guard(ep->lock);
		// A one-shot item that fired waits for a MOD; a wake-up for
		// events nobody asked for is ignored.
		if (!(epi->event.events & ~EP_PRIVATE_BITS))
			goto out;
		if (events && !(events & epi->event.events))
			goto out;
		if (ep->ovflist != ep_unactive_ptr()) {
			// A transfer runs: chain the item; it is merged back into
			// the ready list when the transfer ends.
			if (epi->next == ep_unactive_ptr()) {
				epi->next = ep->ovflist;
				ep->ovflist = epi;
				if (epi->ws)
					__pm_stay_awake(ep->ws);
			}
			goto out;
		}
		ep_set_ready(ep, epi);
		if (ep_wake_waiters(ep))
			pwake = true;
	out:;
	}
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	if (events & POLL_WAITQ_FREED) {
		// The queue goes away: unhook, then let ep_remove_wait_queue
		// know. The owner frees the queue only a grace period later, and
		// the hook itself is freed only after this callback is done with
		// it, because the release store comes last.
		list_del_init(&wait->task_list);
		__atomic_store_n(&ep_pwq_from_wait(wait)->whead, static_cast<wait_queue_head_t *>(nullptr),
				 __ATOMIC_RELEASE);
	}
	return 1;
}

static void ep_ptable_queue_proc(struct file *, wait_queue_head_t *whead, poll_table *pt)
{
	struct epitem *epi = ep_item_from_epqueue(pt);
	if (epi->nwait < 0)
		return;
	auto *pwq = static_cast<struct eppoll_entry *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
	if (!pwq) {
		epi->nwait = -1;
		return;
	}
	init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
	pwq->whead = whead;
	pwq->base = epi;
	add_wait_queue(whead, &pwq->wait);
	list_add_tail(&pwq->llink, &epi->pwqlist);
	epi->nwait++;
}

static unsigned int ep_item_poll(struct epitem *epi, poll_table *pt)
{
	pt->_key = epi->event.events;
	return epi->ffd.file->f_op->poll(epi->ffd.file, pt) & epi->event.events;
}

// ---- The tree ----

static int ep_cmp_ffd(const struct epoll_filefd *p1, const struct epoll_filefd *p2)
{
	return eventpoll_rules::item_key_compare(reinterpret_cast<unsigned long>(p1->file), p1->fd,
						 reinterpret_cast<unsigned long>(p2->file), p2->fd);
}

static void ep_rbtree_insert(struct eventpoll *ep, struct epitem *epi)
{
	struct rb_node **p = &ep->rbr.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct epitem *epic = rb_entry(parent, struct epitem, rbn);
		p = ep_cmp_ffd(&epi->ffd, &epic->ffd) > 0 ? &parent->rb_right : &parent->rb_left;
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color(&epi->rbn, &ep->rbr);
}

static struct epitem *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
	const struct epoll_filefd ffd = {file, fd};
	for (struct rb_node *rbp = ep->rbr.rb_node; rbp;) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		const int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return nullptr;
}

// ---- Transfers ----

using ep_scan_proc = int (*)(struct eventpoll *, struct list_head *, void *);

// Runs sproc on the ready items with the ready list detached; wake-ups
// meanwhile go to the overflow chain. What sproc leaves on the list goes
// back to the ready list's head.
static int ep_scan_ready_list(struct eventpoll *ep, ep_scan_proc sproc, void *priv, bool ep_locked)
{
	LIST_HEAD(txlist);
	ScopedMutex mtx;
	if (!ep_locked)
		mtx.lock(ep->mtx);
	{
		SpinLockIrqSaveGuard guard(ep->lock);
		list_splice_init(&ep->rdllist, &txlist);
		ep->ovflist = nullptr;
	}

	const int error = sproc(ep, &txlist, priv);

	bool pwake = false;
	{
		SpinLockIrqSaveGuard guard(ep->lock);
		struct epitem *nepi, *epi;
		for (nepi = ep->ovflist; (epi = nepi) != nullptr; nepi = epi->next, epi->next = ep_unactive_ptr()) {
			// An item may be on both lists: sproc kept it and a
			// callback chained it. It stays once.
			ep_set_ready(ep, epi);
		}
		ep->ovflist = ep_unactive_ptr();
		list_splice(&txlist, &ep->rdllist);
		__pm_relax(ep->ws);
		if (!list_empty(&ep->rdllist)) {
			if (ep_wake_waiters(ep))
				pwake = true;
		}
	}
	mtx.unlock();
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return error;
}

static int ep_send_events_proc(struct eventpoll *ep, struct list_head *head, void *priv)
{
	auto *esed = static_cast<struct ep_send_events_data *>(priv);
	struct epoll_event __user *uevent = esed->events;
	poll_table pt;
	init_poll_funcptr(&pt, nullptr);

	int eventcnt = 0;
	while (!list_empty(head) && eventcnt < esed->maxevents) {
		struct epitem *epi = list_first_entry(head, struct epitem, rdllink);
		// Hand the item's activation over to the instance's source for
		// the time of the copy.
		struct wakeup_source *ws = ep_wakeup_source(epi);
		if (ws) {
			if (ws->active)
				__pm_stay_awake(ep->ws);
			__pm_relax(ws);
		}
		list_del_init(&epi->rdllink);

		const unsigned int revents = ep_item_poll(epi, &pt);
		// Nothing pending: the item drops off until its next wake-up.
		if (!revents)
			continue;
		const struct epoll_event ev = {revents, epi->event.data};
		if (copy_to_user(uevent, &ev, sizeof(ev))) {
			list_add(&epi->rdllink, head);
			ep_pm_stay_awake(epi);
			return eventcnt ? eventcnt : -EFAULT;
		}
		eventcnt++;
		uevent++;
		if (epi->event.events & EPOLLEV_ONESHOT) {
			epi->event.events &= EP_PRIVATE_BITS;
		} else if (!(epi->event.events & EPOLLEV_EDGE)) {
			// Level-triggered: back on the ready list, so the next wait
			// polls it again. Callbacks use ovflist meanwhile, so the
			// ready list is ours under mtx.
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
		}
	}
	return eventcnt;
}

static int ep_send_events(struct eventpoll *ep, struct epoll_event __user *events, int maxevents)
{
	struct ep_send_events_data esed = {maxevents, events};
	return ep_scan_ready_list(ep, ep_send_events_proc, &esed, false);
}

// The first item whose target really has an event makes the epoll file
// readable; stale ones drop off the list.
static int ep_read_events_proc(struct eventpoll *, struct list_head *head, void *)
{
	poll_table pt;
	init_poll_funcptr(&pt, nullptr);
	struct epitem *epi, *tmp;
	list_for_each_entry_safe(epi, tmp, head, rdllink) {
		pt._key = epi->event.events;
		if (epi->ffd.file->f_op->poll(epi->ffd.file, &pt) & epi->event.events)
			return POLLIN | POLLRDNORM;
		__pm_relax(ep_wakeup_source(epi));
		list_del_init(&epi->rdllink);
	}
	return 0;
}

struct readywalk_args {
	struct eventpoll *ep;
	bool locked;
};

static int ep_poll_readyevents_proc(void *priv, void *, int)
{
	auto *args = static_cast<struct readywalk_args *>(priv);
	return ep_scan_ready_list(args->ep, ep_read_events_proc, nullptr, args->locked);
}

static unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait)
{
	auto *ep = static_cast<struct eventpoll *>(file->private_data);
	poll_wait(file, &ep->poll_wait, wait);
	// Polled by an outer instance's insertion, which holds this
	// instance's mtx already.
	struct readywalk_args args = {ep, wait && wait->_qproc == ep_ptable_queue_proc};
	const int pollflags = ep_call_nested(&poll_readywalk_ncalls, ep_poll_readyevents_proc, &args, ep, current);
	return pollflags != -1 ? static_cast<unsigned int>(pollflags) : 0;
}

// ---- Topology checks (under epmutex) ----

// Runs fn(level) under the nesting guard of ncalls; -1 when refused.
template <typename Fn>
static int ep_call_nested_fn(struct nested_calls *ncalls, void *cookie, Fn &fn)
{
	auto trampoline = [](void *priv, void *, int level) { return (*static_cast<Fn *>(priv))(level); };
	return ep_call_nested(ncalls, trampoline, &fn, cookie, current);
}

// The loop check's view of the instances; under epmutex.
struct LoopCheckOps {
	template <typename Fn>
	int nested(struct eventpoll *cookie, Fn &fn)
	{
		return ep_call_nested_fn(&poll_loop_ncalls, cookie, fn);
	}
	template <typename Fn>
	void walk_items(struct eventpoll *ep, Fn &&fn)
	{
		MutexGuard guard(ep->mtx);
		ep->visited = 1;
		list_add(&ep->visited_list_link, &visited_list);
		for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
			struct file *target = rb_entry(rbp, struct epitem, rbn)->ffd.file;
			auto *child = is_file_epoll(target) ? static_cast<struct eventpoll *>(target->private_data)
							    : nullptr;
			if (!fn(target, child))
				break;
		}
	}
	bool visited(struct eventpoll *ep) { return ep->visited; }
	// A plain file below: its wake-up paths are checked once the item is
	// in.
	void note_plain(struct file *file)
	{
		if (list_empty(&file->f_tfile_llink))
			list_add(&file->f_tfile_llink, &tfile_check_list);
	}
};

// Whether adding file (an epoll file) to ep would close a loop or nest too
// deep.
static int ep_loop_check(struct eventpoll *ep, struct file *file)
{
	LoopCheckOps ops;
	const int ret = eventpoll_rules::loop_check(ops, ep, static_cast<struct eventpoll *>(file->private_data));
	struct eventpoll *ep_cur, *ep_next;
	list_for_each_entry_safe(ep_cur, ep_next, &visited_list, visited_list_link) {
		ep_cur->visited = 0;
		list_del(&ep_cur->visited_list_link);
	}
	return ret;
}

static void clear_tfile_check_list(void)
{
	while (!list_empty(&tfile_check_list)) {
		struct file *file = list_first_entry(&tfile_check_list, struct file, f_tfile_llink);
		list_del_init(&file->f_tfile_llink);
	}
}

// The reverse path check's view of the files; under epmutex.
struct ReversePathOps {
	template <typename Fn>
	int nested(struct file *cookie, Fn &fn)
	{
		return ep_call_nested_fn(&poll_loop_ncalls, cookie, fn);
	}
	template <typename Fn>
	void for_each_watcher(struct file *file, Fn &&fn)
	{
		// Items are freed after a grace period: the list can be walked
		// while another instance's items change.
		rcu_read_lock();
		struct epitem *epi;
		list_for_each_entry_rcu(epi, &file->f_ep_links, fllink) {
			struct file *child = epi->ep->file;
			if (!fn(child, is_file_epoll(child), !list_empty(&child->f_ep_links)))
				break;
		}
		rcu_read_unlock();
	}
	void not_an_instance() { printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n"); }
};

// Bounds the wake-up paths from every file on the check list: a wake-up
// storm through many nested instances must stay bounded.
static int reverse_path_check(void)
{
	ReversePathOps ops;
	struct file *current_file;
	list_for_each_entry(current_file, &tfile_check_list, f_tfile_llink) {
		if (eventpoll_rules::reverse_path_check_file(ops, current_file, path_count))
			return -1;
	}
	return 0;
}

// ---- Items ----

static void epi_rcu_free(struct callback_head *head)
{
	struct epitem *epi = container_of(head, struct epitem, rcu);
	kmem_cache_free(epi_cache, epi);
}

// Removes an item; mtx held.
static void ep_remove(struct eventpoll *ep, struct epitem *epi)
{
	struct file *file = epi->ffd.file;
	ep_unregister_pollwait(epi);
	{
		SpinLockGuard guard(file->f_lock);
		list_del_rcu(&epi->fllink);
	}
	rb_erase(&epi->rbn, &ep->rbr);
	{
		SpinLockIrqSaveGuard guard(ep->lock);
		if (ep_is_linked(&epi->rdllink))
			list_del_init(&epi->rdllink);
	}
	wakeup_source_unregister(ep_wakeup_source(epi));
	call_rcu(&epi->rcu, epi_rcu_free);
	atomic_long_dec(&ep->user->epoll_watches);
}

static int ep_insert(struct eventpoll *ep, const struct epoll_event *event, struct file *tfile, int fd,
		     bool full_check)
{
	if (static_cast<unsigned long>(atomic_long_read(&ep->user->epoll_watches)) >= READ_ONCE(max_user_watches))
		return -ENOSPC;
	auto *epi = static_cast<struct epitem *>(kmem_cache_alloc(epi_cache, GFP_KERNEL));
	if (!epi)
		return -ENOMEM;
	INIT_LIST_HEAD(&epi->rdllink);
	INIT_LIST_HEAD(&epi->fllink);
	INIT_LIST_HEAD(&epi->pwqlist);
	epi->ep = ep;
	epi->ffd.file = tfile;
	epi->ffd.fd = fd;
	epi->event = *event;
	epi->nwait = 0;
	epi->next = ep_unactive_ptr();
	epi->ws = nullptr;
	if (epi->event.events & EPOLLEV_WAKEUP) {
		if (ep_create_wakeup_source(epi)) {
			kmem_cache_free(epi_cache, epi);
			return -ENOMEM;
		}
	}

	// Hook onto the target's queues and sample its state once.
	struct ep_pqueue epq;
	epq.epi = epi;
	init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
	const unsigned int revents = ep_item_poll(epi, &epq.pt);

	int error = -ENOMEM;
	if (epi->nwait >= 0) {
		{
			SpinLockGuard guard(tfile->f_lock);
			list_add_tail_rcu(&epi->fllink, &tfile->f_ep_links);
		}
		ep_rbtree_insert(ep, epi);
		if (!full_check || !reverse_path_check())
			error = 0;
		else {
			error = -EINVAL;
			SpinLockGuard guard(tfile->f_lock);
			list_del_rcu(&epi->fllink);
		}
		if (error)
			rb_erase(&epi->rbn, &ep->rbr);
	}
	if (error) {
		ep_unregister_pollwait(epi);
		{
			SpinLockIrqSaveGuard guard(ep->lock);
			if (ep_is_linked(&epi->rdllink))
				list_del_init(&epi->rdllink);
		}
		wakeup_source_unregister(ep_wakeup_source(epi));
		// A reverse path walk may have seen it on the target's list.
		call_rcu(&epi->rcu, epi_rcu_free);
		return error;
	}

	bool pwake = false;
	{
		SpinLockIrqSaveGuard guard(ep->lock);
		if ((revents & event->events) && !ep_is_linked(&epi->rdllink)) {
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
			if (ep_wake_waiters(ep))
				pwake = true;
		}
	}
	atomic_long_inc(&ep->user->epoll_watches);
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 0;
}

static void ep_modify(struct eventpoll *ep, struct epitem *epi, const struct epoll_event *event)
{
	{
		// Callbacks read the mask under the lock.
		SpinLockIrqSaveGuard guard(ep->lock);
		epi->event.events = event->events;
		epi->event.data = event->data;
	}
	if (epi->event.events & EPOLLEV_WAKEUP) {
		// Without a source the item still works: the flag only keeps
		// the system awake, and a failure here is not reported.
		if (!ep_wakeup_source(epi))
			ep_create_wakeup_source(epi);
	} else if (ep_wakeup_source(epi)) {
		ep_destroy_wakeup_source(epi);
	}

	// The new mask is visible to callbacks before the target is sampled:
	// an event between the two is either seen here or queued by them.
	smp_mb();
	poll_table pt;
	init_poll_funcptr(&pt, nullptr);
	const unsigned int revents = ep_item_poll(epi, &pt);

	bool pwake = false;
	if (revents & event->events) {
		SpinLockIrqSaveGuard guard(ep->lock);
		if (!ep_is_linked(&epi->rdllink)) {
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
			if (ep_wake_waiters(ep))
				pwake = true;
		}
	}
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
}

// ---- The instance ----

static void ep_free(struct eventpoll *ep)
{
	if (waitqueue_active(&ep->poll_wait))
		ep_poll_safewake(&ep->poll_wait);
	{
		// epmutex keeps eventpoll_release_file of a target from racing
		// with the removal of its items here.
		MutexGuard topology(epmutex);
		// Unhook first, so no callback reaches the instance while its
		// items go.
		for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
			ep_unregister_pollwait(rb_entry(rbp, struct epitem, rbn));
			cond_resched();
		}
		MutexGuard guard(ep->mtx);
		struct rb_node *rbp;
		while ((rbp = rb_first(&ep->rbr)) != nullptr) {
			ep_remove(ep, rb_entry(rbp, struct epitem, rbn));
			cond_resched();
		}
	}
	free_uid(ep->user);
	wakeup_source_unregister(ep->ws);
	kfree(ep);
}

static int ep_eventpoll_release(struct inode *, struct file *file)
{
	auto *ep = static_cast<struct eventpoll *>(file->private_data);
	if (ep)
		ep_free(ep);
	return 0;
}

static int ep_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *ep = static_cast<struct eventpoll *>(f->private_data);
	MutexGuard guard(ep->mtx);
	for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		// A full buffer ends the walk; the record is shown again into a
		// larger one, so the overflow is no error of the read.
		if (seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->ffd.fd, epi->event.events,
			       static_cast<unsigned long long>(epi->event.data)))
			break;
	}
	return 0;
}

const struct file_operations eventpoll_fops = {
	.llseek = noop_llseek,
	.poll = ep_eventpoll_poll,
	.release = ep_eventpoll_release,
	.show_fdinfo = ep_show_fdinfo,
};

extern "C" void eventpoll_release_file(struct file *file)
{
	MutexGuard topology(epmutex);
	struct epitem *epi, *next;
	list_for_each_entry_safe(epi, next, &file->f_ep_links, fllink) {
		struct eventpoll *ep = epi->ep;
		MutexGuard guard(ep->mtx);
		ep_remove(ep, epi);
	}
}

static int ep_alloc(struct eventpoll **pep)
{
	auto *ep = static_cast<struct eventpoll *>(kzalloc(sizeof(struct eventpoll), GFP_KERNEL));
	if (!ep)
		return -ENOMEM;
	spin_lock_init(&ep->lock);
	mutex_init(&ep->mtx);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr = RB_ROOT;
	ep->ovflist = ep_unactive_ptr();
	INIT_LIST_HEAD(&ep->visited_list_link);
	ep->user = get_uid(current_user());
	*pep = ep;
	return 0;
}

// ---- Waiting ----

// Sleeps until events are available, the time runs out (*timed_out) or a
// signal arrives (-EINTR); *eavail tells whether events are available.
static int ep_wait_for_events(struct eventpoll *ep, ktime_t *to, unsigned long slack, bool *timed_out,
			      bool *eavail)
{
	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	bool queued = false;
	for (;;) {
		{
			SpinLockIrqSaveGuard guard(ep->lock);
			int res = 0;
			bool stop = *timed_out || ep_events_available(ep);
			if (!stop && !queued) {
				add_wait_queue_exclusive(&ep->wq, &wait);
				queued = true;
			}
			if (!stop) {
				// Queued and in the sleeping state before the last
				// check: a wake-up from here on is not lost.
				set_current_state(TASK_INTERRUPTIBLE);
				stop = ep_events_available(ep);
				if (!stop && signal_pending(current)) {
					res = -EINTR;
					stop = true;
				}
			}
			if (stop) {
				if (queued)
					remove_wait_queue(&ep->wq, &wait);
				__set_current_state(TASK_RUNNING);
				*eavail = ep_events_available(ep);
				return res;
			}
		}
		if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS))
			*timed_out = true;
	}
}

static int ep_poll(struct eventpoll *ep, struct epoll_event __user *events, int maxevents, long timeout)
{
	unsigned long slack = 0;
	ktime_t expires, *to = nullptr;
	bool timed_out = false;
	if (timeout > 0) {
		struct timespec now;
		ktime_get_ts(&now);
		const struct timespec span = {timeout / MSEC_PER_SEC, (timeout % MSEC_PER_SEC) * NSEC_PER_MSEC};
		struct timespec end_time = timespec_add_safe(now, span);
		slack = static_cast<unsigned long>(select_estimate_accuracy(&end_time));
		expires = timespec_to_ktime(end_time);
		to = &expires;
	} else if (timeout == 0) {
		// Check once, never sleep.
		timed_out = true;
	}

	for (;;) {
		bool eavail;
		const int res = ep_wait_for_events(ep, to, slack, &timed_out, &eavail);
		if (res || !eavail)
			return res;
		// Items that turned out to have nothing pending give 0 events:
		// wait again unless the time is up.
		const int sent = ep_send_events(ep, events, maxevents);
		if (sent || timed_out)
			return sent;
	}
}

// ---- System calls ----

extern "C" long sys_epoll_create1(int flags)
{
	if (flags & ~EPOLLFD_CLOEXEC)
		return -EINVAL;
	struct eventpoll *ep;
	int error = ep_alloc(&ep);
	if (error)
		return error;
	const int fd = get_unused_fd_flags(static_cast<unsigned int>(O_RDWR | (flags & O_CLOEXEC)));
	if (fd < 0) {
		ep_free(ep);
		return fd;
	}
	struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		ep_free(ep);
		return PTR_ERR(file);
	}
	ep->file = file;
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}

extern "C" long sys_epoll_create(int size)
{
	if (size <= 0)
		return -EINVAL;
	return sys_epoll_create1(0);
}

extern "C" long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event __user *event)
{
	const bool has_event = op != EPOLLOP_DEL;
	struct epoll_event epds = {};
	if (has_event && copy_from_user(&epds, event, sizeof(epds)))
		return -EFAULT;

	FdGuard f(epfd);
	if (!f.file())
		return -EBADF;
	FdGuard tf(fd);
	if (!tf.file())
		return -EBADF;
	if (!tf.file()->f_op || !tf.file()->f_op->poll)
		return -EPERM;
	// Holding the system awake needs the privilege; without it the flag
	// is dropped silently.
	if (has_event && (epds.events & EPOLLEV_WAKEUP) && !capable(CAP_BLOCK_SUSPEND))
		epds.events &= ~EPOLLEV_WAKEUP;
	if (f.file() == tf.file() || !is_file_epoll(f.file()))
		return -EINVAL;
	auto *ep = static_cast<struct eventpoll *>(f.file()->private_data);
	struct file *target = tf.file();

	// Released in reverse order: the target instance, this instance,
	// epmutex.
	ScopedMutex topology, mtx, tep_mtx;
	mtx.lock(ep->mtx);
	bool full_check = false;
	if (op == EPOLLOP_ADD && (!list_empty(&f.file()->f_ep_links) || is_file_epoll(target))) {
		// Nested instances are involved: the topology is checked under
		// epmutex, taken before any instance's mtx.
		full_check = true;
		mtx.unlock();
		topology.lock(epmutex);
		if (is_file_epoll(target)) {
			if (ep_loop_check(ep, target)) {
				clear_tfile_check_list();
				return -ELOOP;
			}
		} else {
			list_add(&target->f_tfile_llink, &tfile_check_list);
		}
		mtx.lock(ep->mtx);
		if (is_file_epoll(target))
			tep_mtx.lock(static_cast<struct eventpoll *>(target->private_data)->mtx);
	}

	struct epitem *epi = ep_find(ep, target, fd);
	int error = -EINVAL;
	switch (op) {
	case EPOLLOP_ADD:
		if (epi) {
			error = -EEXIST;
			break;
		}
		epds.events |= POLLERR | POLLHUP;
		error = ep_insert(ep, &epds, target, fd, full_check);
		break;
	case EPOLLOP_DEL:
		if (!epi) {
			error = -ENOENT;
			break;
		}
		ep_remove(ep, epi);
		error = 0;
		break;
	case EPOLLOP_MOD:
		if (!epi) {
			error = -ENOENT;
			break;
		}
		epds.events |= POLLERR | POLLHUP;
		ep_modify(ep, epi, &epds);
		error = 0;
		break;
	}
	if (full_check)
		clear_tfile_check_list();
	return error;
}

extern "C" long sys_epoll_wait(int epfd, struct epoll_event __user *events, int maxevents, int timeout)
{
	if (!eventpoll_rules::maxevents_valid(maxevents))
		return -EINVAL;
	if (!access_ok(events, static_cast<unsigned long>(maxevents) * sizeof(struct epoll_event)))
		return -EFAULT;
	FdGuard f(epfd);
	if (!f.file())
		return -EBADF;
	if (!is_file_epoll(f.file()))
		return -EINVAL;
	return ep_poll(static_cast<struct eventpoll *>(f.file()->private_data), events, maxevents, timeout);
}

extern "C" long sys_epoll_pwait(int epfd, struct epoll_event __user *events, int maxevents, int timeout,
				const sigset_t __user *sigmask, size_t sigsetsize)
{
	sigset_t sigsaved;
	if (sigmask) {
		const int err = set_user_sigmask(sigmask, sigsetsize, &sigsaved);
		if (err)
			return err;
	}
	const long error = sys_epoll_wait(epfd, events, maxevents, timeout);
	if (sigmask)
		restore_user_sigmask(error == -EINTR, &sigsaved);
	return error;
}

// ---- Start-up ----

static unsigned long eventpoll_sysctl_zero = 0;
static unsigned long eventpoll_sysctl_long_max = ~0UL >> 1;

static struct ctl_table epoll_table[] = {
	{"max_user_watches", &max_user_watches, sizeof(max_user_watches), 0644, nullptr, proc_doulongvec_minmax,
	 nullptr, &eventpoll_sysctl_zero, &eventpoll_sysctl_long_max},
	{},
};

static int __init eventpoll_init(void)
{
	max_user_watches = eventpoll_rules::default_max_user_watches(totalram_pages, PAGE_SIZE);
	ep_nested_calls_init(&poll_loop_ncalls);
	ep_nested_calls_init(&poll_safewake_ncalls);
	ep_nested_calls_init(&poll_readywalk_ncalls);
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epitem), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eppoll_entry), 0, SLAB_PANIC, nullptr);
	register_sysctl("fs/epoll", epoll_table);
	return 0;
}
fs_initcall(eventpoll_init);
