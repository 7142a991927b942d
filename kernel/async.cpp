// Asynchronous function calls. Cookies are taken and entries appended to
// their lists under one lock, so every pending list is in cookie order and
// the lowest cookie in progress is the first entry's.

#include <varno/async.h>

#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/timekeeping.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

#include "workqueue_internal.h"

namespace {

constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ULL; // infinity
// Beyond this many pending calls a new one runs in its caller.
constexpr int MAX_WORK = 32768;

} // namespace

struct async_entry {
	struct list_head domain_list;
	struct list_head global_list;
	struct work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
};

static async_cookie_t next_cookie = 1;
// Guards next_cookie and every pending list; interrupts saved, so calls
// can be scheduled from any context.
static DEFINE_SPINLOCK(async_lock);
// Unfinished calls of the registered domains, linked by global_list.
static LIST_HEAD(async_global_pending);
static ASYNC_DOMAIN(async_dfl_domain);
static DECLARE_WAIT_QUEUE_HEAD(async_done);
static atomic_t entry_count;

static bool async_debug(void)
{
	return initcall_debug && system_state == SYSTEM_BOOTING;
}

static async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	SpinLockIrqSaveGuard guard(async_lock);
	if (domain) {
		if (!list_empty(&domain->pending))
			return list_first_entry(&domain->pending, struct async_entry, domain_list)->cookie;
	} else if (!list_empty(&async_global_pending)) {
		return list_first_entry(&async_global_pending, struct async_entry, global_list)->cookie;
	}
	return ASYNC_COOKIE_MAX;
}

static void async_run_entry_fn(struct work_struct *work)
{
	auto *entry = container_of(work, struct async_entry, work);
	ktime_t calltime = 0;
	if (async_debug()) {
		printk(KERN_DEBUG "calling  %lli_%pF @ %i\n", static_cast<long long>(entry->cookie),
		       reinterpret_cast<void *>(entry->func), task_pid_nr(current));
		calltime = ktime_get();
	}
	entry->func(entry->data, entry->cookie);
	if (async_debug()) {
		ktime_t delta = ktime_sub(ktime_get(), calltime);
		printk(KERN_DEBUG "initcall %lli_%pF returned 0 after %lld usecs\n",
		       static_cast<long long>(entry->cookie), reinterpret_cast<void *>(entry->func),
		       static_cast<long long>(ktime_to_ns(delta) >> 10));
	}

	{
		SpinLockIrqSaveGuard guard(async_lock);
		list_del_init(&entry->domain_list);
		list_del_init(&entry->global_list);
		kfree(entry);
		atomic_dec(&entry_count);
	}
	wake_up_all(&async_done);
}

bool async_fail_queueing;

// What a call that cannot be queued becomes.
enum class Unqueued { run_in_caller, refused };

static async_cookie_t __async_schedule(async_func_t func, void *data, struct async_domain *domain,
				       Unqueued unqueued = Unqueued::run_in_caller)
{
	// Called from any context: never sleep for memory.
	auto *entry = READ_ONCE(async_fail_queueing)
			      ? nullptr
			      : static_cast<struct async_entry *>(kzalloc(sizeof(struct async_entry), GFP_ATOMIC));
	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		if (unqueued == Unqueued::refused)
			return 0;
		async_cookie_t newcookie;
		{
			SpinLockIrqSaveGuard guard(async_lock);
			newcookie = next_cookie++;
		}
		// Too many pending or no memory: run it here.
		func(data, newcookie);
		return newcookie;
	}
	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;

	async_cookie_t newcookie;
	{
		SpinLockIrqSaveGuard guard(async_lock);
		newcookie = entry->cookie = next_cookie++;
		list_add_tail(&entry->domain_list, &domain->pending);
		if (domain->registered)
			list_add_tail(&entry->global_list, &async_global_pending);
		atomic_inc(&entry_count);
	}
	current->flags |= PF_USED_ASYNC;
	queue_work(system_unbound_wq, &entry->work);
	return newcookie;
}

extern "C" async_cookie_t async_schedule(async_func_t func, void *data)
{
	return __async_schedule(func, data, &async_dfl_domain);
}
EXPORT_SYMBOL_GPL(async_schedule);

extern "C" async_cookie_t async_try_schedule(async_func_t func, void *data)
{
	return __async_schedule(func, data, &async_dfl_domain, Unqueued::refused);
}
EXPORT_SYMBOL_GPL(async_try_schedule);

extern "C" async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
	return __async_schedule(func, data, domain);
}
EXPORT_SYMBOL_GPL(async_schedule_domain);

extern "C" void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	ktime_t starttime = 0;
	if (async_debug()) {
		printk(KERN_DEBUG "async_waiting @ %i\n", task_pid_nr(current));
		starttime = ktime_get();
	}
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
	if (async_debug()) {
		ktime_t delta = ktime_sub(ktime_get(), starttime);
		printk(KERN_DEBUG "async_continuing @ %i after %lli usec\n", task_pid_nr(current),
		       static_cast<long long>(ktime_to_ns(delta) >> 10));
	}
}
EXPORT_SYMBOL_GPL(async_synchronize_cookie_domain);

extern "C" void async_synchronize_cookie(async_cookie_t cookie)
{
	async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}
EXPORT_SYMBOL_GPL(async_synchronize_cookie);

extern "C" void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}
EXPORT_SYMBOL_GPL(async_synchronize_full_domain);

extern "C" void async_synchronize_full(void)
{
	async_synchronize_full_domain(nullptr);
}
EXPORT_SYMBOL_GPL(async_synchronize_full);

extern "C" void async_unregister_domain(struct async_domain *domain)
{
	SpinLockIrqSaveGuard guard(async_lock);
	WARN_ON(!domain->registered || !list_empty(&domain->pending));
	domain->registered = 0;
}
EXPORT_SYMBOL_GPL(async_unregister_domain);

extern "C" bool current_is_async(void)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->current_func == async_run_entry_fn;
}
EXPORT_SYMBOL_GPL(current_is_async);
