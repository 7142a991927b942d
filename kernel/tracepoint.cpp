// Attaching and detaching tracepoint probes. Every change builds a new
// probe array, publishes it, and frees the old one after an RCU-sched
// grace period, so a hook site that loaded the old array finishes with it.
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tracepoint.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>
#include <trace/events/syscalls.h>

namespace {

// Guards every tracepoint's funcs, its key count and its regfunc and
// unregfunc calls.
constinit struct mutex tracepoints_mutex = __MUTEX_INITIALIZER(tracepoints_mutex);

// The allocation behind a probe array: the address handed out is that of
// `probes`.
struct tp_probes {
	struct callback_head rcu;
	struct tracepoint_func probes[];
};

struct tracepoint_func *allocate_probes(size_t count)
{
	auto *p = static_cast<struct tp_probes *>(
		kmalloc(sizeof(struct tp_probes) + count * sizeof(struct tracepoint_func), GFP_KERNEL));
	return p ? p->probes : nullptr;
}

void rcu_free_old_probes(struct callback_head *head)
{
	kfree(container_of(head, struct tp_probes, rcu));
}

void release_probes(struct tracepoint_func *old)
{
	if (old)
		call_rcu_sched(&container_of(old, struct tp_probes, probes[0])->rcu, rcu_free_old_probes);
}

size_t count_probes(const struct tracepoint_func *funcs)
{
	size_t n = 0;
	if (funcs) {
		while (funcs[n].func)
			n++;
	}
	return n;
}

} // namespace

extern "C" int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data)
{
	MutexGuard guard(tracepoints_mutex);
	if (WARN_ON_ONCE(!probe))
		return -EINVAL;
	struct tracepoint_func *old = tp->funcs;
	const size_t n = count_probes(old);
	for (size_t i = 0; i < n; i++) {
		if (old[i].func == probe && old[i].data == data) {
			WARN_ON_ONCE(1);
			return -EEXIST;
		}
	}
	struct tracepoint_func *fresh = allocate_probes(n + 2);
	if (WARN_ON_ONCE(!fresh))
		return -ENOMEM;
	if (n)
		memcpy(fresh, old, n * sizeof(*old));
	fresh[n] = {probe, data};
	fresh[n + 1] = {nullptr, nullptr};
	// regfunc runs only once the attachment cannot fail: a refused one
	// leaves nothing for an unregfunc to undo.
	if (tp->regfunc && !static_key_enabled(&tp->key))
		tp->regfunc();
	rcu_assign_pointer(tp->funcs, fresh);
	if (!static_key_enabled(&tp->key))
		static_key_slow_inc(&tp->key);
	release_probes(old);
	return 0;
}
EXPORT_SYMBOL_GPL(tracepoint_probe_register);

extern "C" int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data)
{
	MutexGuard guard(tracepoints_mutex);
	struct tracepoint_func *old = tp->funcs;
	if (WARN_ON_ONCE(!old))
		return -ENOENT;
	const size_t n = count_probes(old);
	// A null probe matches every entry: detaching it removes them all.
	auto matches = [&](const struct tracepoint_func &f) {
		return !probe || (f.func == probe && f.data == data);
	};
	size_t removed = 0;
	for (size_t i = 0; i < n; i++)
		removed += matches(old[i]);

	struct tracepoint_func *fresh = nullptr;
	if (n - removed > 0) {
		fresh = allocate_probes(n - removed + 1);
		if (WARN_ON_ONCE(!fresh))
			return -ENOMEM;
		size_t j = 0;
		for (size_t i = 0; i < n; i++) {
			if (!matches(old[i]))
				fresh[j++] = old[i];
		}
		fresh[j] = {nullptr, nullptr};
	}
	if (!fresh) {
		if (static_key_enabled(&tp->key)) {
			if (tp->unregfunc)
				tp->unregfunc();
			static_key_slow_dec(&tp->key);
		}
	}
	rcu_assign_pointer(tp->funcs, fresh);
	release_probes(old);
	return 0;
}
EXPORT_SYMBOL_GPL(tracepoint_probe_unregister);

// ---- Modules with tracepoints ----------------------------------------------

namespace {

// Guards tracepoint_module_list and calls of tracepoint_notify_list.
constinit struct mutex tracepoint_module_list_mutex = __MUTEX_INITIALIZER(tracepoint_module_list_mutex);
constinit LIST_HEAD(tracepoint_module_list);
constinit BLOCKING_NOTIFIER_HEAD(tracepoint_notify_list);

// Taint bits a module may carry and still have its tracepoints used.
constexpr unsigned TRACEPOINT_ACCEPTED_TAINTS =
	(1U << TAINT_CRAP) | (1U << TAINT_OOT_MODULE) | (1U << TAINT_UNSIGNED_MODULE);

int tracepoint_module_coming(struct module *mod)
{
	if (!mod->num_tracepoints || trace_module_has_bad_taint(mod))
		return 0;
	MutexGuard guard(tracepoint_module_list_mutex);
	auto *tp_mod = static_cast<struct tp_module *>(kmalloc(sizeof(struct tp_module), GFP_KERNEL));
	if (!tp_mod)
		return -ENOMEM;
	tp_mod->mod = mod;
	list_add_tail(&tp_mod->list, &tracepoint_module_list);
	blocking_notifier_call_chain(&tracepoint_notify_list, MODULE_STATE_COMING, tp_mod);
	return 0;
}

void tracepoint_module_going(struct module *mod)
{
	if (!mod->num_tracepoints)
		return;
	{
		MutexGuard guard(tracepoint_module_list_mutex);
		struct tp_module *tp_mod;
		list_for_each_entry(tp_mod, &tracepoint_module_list, list) {
			if (tp_mod->mod == mod) {
				blocking_notifier_call_chain(&tracepoint_notify_list, MODULE_STATE_GOING, tp_mod);
				list_del(&tp_mod->list);
				kfree(tp_mod);
				break;
			}
		}
	}
	// A user that kept a probe on the module's tracepoints would call
	// into freed code.
	for (unsigned i = 0; i < mod->num_tracepoints; i++) {
		auto *tp = static_cast<struct tracepoint *>(mod->tracepoints_ptrs[i]);
		WARN_ON_ONCE(tp->funcs);
	}
}

} // namespace

extern "C" bool trace_module_has_bad_taint(struct module *mod)
{
	return mod->taints & ~TRACEPOINT_ACCEPTED_TAINTS;
}

extern "C" int tracepoint_module_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *mod = static_cast<struct module *>(data);
	switch (val) {
	case MODULE_STATE_COMING:
		return tracepoint_module_coming(mod);
	case MODULE_STATE_GOING:
		tracepoint_module_going(mod);
		return 0;
	default:
		return 0;
	}
}

extern "C" int register_tracepoint_module_notifier(struct notifier_block *nb)
{
	MutexGuard guard(tracepoint_module_list_mutex);
	const int ret = blocking_notifier_chain_register(&tracepoint_notify_list, nb);
	if (ret)
		return ret;
	struct tp_module *tp_mod;
	list_for_each_entry(tp_mod, &tracepoint_module_list, list)
		nb->notifier_call(nb, MODULE_STATE_COMING, tp_mod);
	return 0;
}
EXPORT_SYMBOL_GPL(register_tracepoint_module_notifier);

extern "C" int unregister_tracepoint_module_notifier(struct notifier_block *nb)
{
	MutexGuard guard(tracepoint_module_list_mutex);
	const int ret = blocking_notifier_chain_unregister(&tracepoint_notify_list, nb);
	if (ret)
		return ret;
	struct tp_module *tp_mod;
	list_for_each_entry(tp_mod, &tracepoint_module_list, list)
		nb->notifier_call(nb, MODULE_STATE_GOING, tp_mod);
	return 0;
}
EXPORT_SYMBOL_GPL(unregister_tracepoint_module_notifier);

namespace {

constinit struct notifier_block tracepoint_module_nb = {tracepoint_module_notify, nullptr, 0};

} // namespace

extern "C" struct tracepoint *const __start___tracepoints_ptrs[];
extern "C" struct tracepoint *const __stop___tracepoints_ptrs[];

extern "C" void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv)
{
	for (struct tracepoint *const *iter = __start___tracepoints_ptrs; iter < __stop___tracepoints_ptrs; iter++)
		fct(*iter, priv);
}
EXPORT_SYMBOL_GPL(for_each_kernel_tracepoint);

static int __init init_tracepoints(void)
{
	const int ret = register_module_notifier(&tracepoint_module_nb);
	if (ret)
		pr_warn("Failed to register tracepoint module enter notifier\n");
	return ret;
}
device_initcall(init_tracepoints);

// ---- The system-call tracepoints ---------------------------------------------

namespace {

// Users of the two system-call tracepoints; changed only from their
// regfunc and unregfunc, that is under tracepoints_mutex.
int sys_tracepoint_refcount;

void set_syscall_tracepoint_flag_everywhere(bool on)
{
	ReadLockGuard tasklist(tasklist_lock);
	struct task_struct *g, *t;
	for_each_process(g) {
		t = g;
		do {
			if (on)
				set_tsk_thread_flag(t, TIF_SYSCALL_TRACEPOINT);
			else
				clear_tsk_thread_flag(t, TIF_SYSCALL_TRACEPOINT);
		} while_each_thread(g, t);
	}
}

} // namespace

extern "C" void syscall_regfunc(void)
{
	// New threads inherit the mark from the thread that creates them.
	if (!sys_tracepoint_refcount)
		set_syscall_tracepoint_flag_everywhere(true);
	sys_tracepoint_refcount++;
}

extern "C" void syscall_unregfunc(void)
{
	if (--sys_tracepoint_refcount == 0)
		set_syscall_tracepoint_flag_everywhere(false);
}

extern "C" {
constinit struct tracepoint __tracepoint_sys_enter = tracepoint_init("sys_enter", syscall_regfunc, syscall_unregfunc);
constinit struct tracepoint __tracepoint_sys_exit = tracepoint_init("sys_exit", syscall_regfunc, syscall_unregfunc);
}

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_sys_enter,
	&__tracepoint_sys_exit,
};
