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
	if (!old)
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
