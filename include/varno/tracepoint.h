// Tracepoints: named hooks compiled in at points of interest. While no
// probe is attached a hook site costs one load and a branch not taken (the
// count of the tracepoint's static key); once probes are attached the site
// calls each of them, in attach order, with its private data and the
// tracepoint's arguments.
//
// The probe array of a tracepoint is immutable once published: attaching
// and detaching build a new array under tracepoints_mutex and free the old
// one after an RCU-sched grace period, so hook sites in any context walk
// the array without locks.
#pragma once

#include <varno/compiler.h>
#include <varno/jump_label.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

// The return address of the function it is written in: the call site
// events record. It must expand in that function, hence a macro.
#define _RET_IP_ (reinterpret_cast<unsigned long>(__builtin_return_address(0)))

struct tracepoint_func {
	void *func;
	void *data;
};

struct tracepoint {
	const char *name;
	struct static_key key;
	// Called when the first probe is attached and after the last one is
	// detached; either may be null.
	void (*regfunc)(void);
	void (*unregfunc)(void);
	// The current probe array, ended by an entry whose func is null; null
	// when nothing is attached. Written under tracepoints_mutex.
	struct tracepoint_func *funcs;
};

// A tracepoint's definition, constant-initialised (no constructor runs).
consteval struct tracepoint tracepoint_init(const char *name, void (*regfunc)(void) = nullptr,
					    void (*unregfunc)(void) = nullptr)
{
	return {name, STATIC_KEY_INIT_FALSE, regfunc, unregfunc, nullptr};
}

struct module;
struct notifier_block;

// A loaded module that carries tracepoints, as the module notifiers of
// tracepoint users see it (MODULE_STATE_COMING and _GOING with this
// record as data).
struct tp_module {
	struct list_head list;
	struct module *mod;
};

extern "C" {
// 0, -EEXIST (the same probe and data are attached), -EINVAL (no probe),
// -ENOMEM.
int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data);
// 0, -ENOENT (nothing attached), -ENOMEM. A probe that is not attached
// leaves the others in place.
int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data);

// Subscribes to modules with tracepoints coming and going; a new
// subscriber is told at once of every such module already loaded (and an
// unsubscribing one of their going).
int register_tracepoint_module_notifier(struct notifier_block *nb);
int unregister_tracepoint_module_notifier(struct notifier_block *nb);
// Taint other than staging, out-of-tree or unsigned code: such a module's
// tracepoints are not used.
bool trace_module_has_bad_taint(struct module *mod);
// The module notifier that keeps the list of modules with tracepoints.
int tracepoint_module_notify(struct notifier_block *self, unsigned long val, void *data);
// Calls fct(tracepoint, priv) for every tracepoint of the kernel image, in
// the order of its table (each file that defines tracepoints adds them to
// the linker section __tracepoints_ptrs, as module images do).
void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv);

// The first probe of a system-call tracepoint marks every thread so that
// its system calls take the slow path that fires them; the last one
// clears the marks.
void syscall_regfunc(void);
void syscall_unregfunc(void);
}

// One event's hook. `Tp` is the tracepoint the event's call sites test;
// `Args` are what its emitters pass, and what each probe receives after
// its data pointer. Call sites read `trace_NAME(args...)`; probes are
// attached with `trace_NAME.register_probe(fn, data)`.
template <struct tracepoint &Tp, typename... Args>
struct tracepoint_event {
	using probe_type = void (*)(void *data, Args...);

	// The site reads the key's count as a plain flag rather than being
	// patched: the hooks sit on the scheduler's and the allocators' hot
	// paths, which other processors run with interrupts off while a
	// patch would wait for them.
	__always_inline void operator()(Args... args) const
	{
		if (unlikely(static_key_enabled(&Tp.key)))
			call_probes(args...);
	}

	// Whether a probe is attached: for a site that emits the event on a
	// path of its own.
	__always_inline bool enabled() const { return unlikely(static_key_enabled(&Tp.key)); }

	static int register_probe(probe_type probe, void *data)
	{
		return tracepoint_probe_register(&Tp, reinterpret_cast<void *>(probe), data);
	}
	static int unregister_probe(probe_type probe, void *data)
	{
		return tracepoint_probe_unregister(&Tp, reinterpret_cast<void *>(probe), data);
	}
	static struct tracepoint *tp() { return &Tp; }

private:
	static noinline notrace void call_probes(Args... args)
	{
		rcu_read_lock_sched_notrace();
		const struct tracepoint_func *it = rcu_dereference_sched(Tp.funcs);
		if (it) {
			for (; it->func; ++it)
				reinterpret_cast<probe_type>(it->func)(it->data, args...);
		}
		rcu_read_unlock_sched_notrace();
	}
};
