// Kernel probes, the architecture-independent part: the probe table, where
// a probe may be placed, several probes on one address (an aggregate probe
// with the probes as its children), enabling and disabling, two-phase
// unregistration, module load and unload, the global arm switch, the
// debugfs files, return probes and jump probes, the executable slot
// caches the copied instructions live in, and the background optimizer
// that replaces breakpoints by jumps.
//
// Lock order: kprobe_mutex, then the jump-label lock, then CPU hot-plug
// exclusion, then text_mutex; the optimizer takes kprobe_mutex, then
// module_mutex, then the same inner locks. The table buckets and the child lists are
// read without locks from breakpoint and debug-exception context: records
// are published complete at a list head, unlinked, and freed only after a
// scheduler synchronisation (no handler can still be running on them).
#include <asm/alternative.h>
#include <asm/insn.h>
#include <asm/kdebug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/fs.h>
#include <varno/ftrace.h>
#include <varno/hash.h>
#include <varno/init.h>
#include <varno/jump_label.h>
#include <varno/kallsyms.h>
#include <varno/kprobes.h>
#include <varno/libfs.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

#include "module_parts.h"

namespace {

constexpr unsigned int KPROBE_HASH_BITS = 6;
constexpr unsigned int KPROBE_TABLE_SIZE = 1u << KPROBE_HASH_BITS;

// One lock per bucket of in-use return-probe instances, each on a cache
// line of its own.
struct alignas(64) kretprobe_bucket_lock {
	raw_spinlock_t lock;
};

constinit struct hlist_head kprobe_table[KPROBE_TABLE_SIZE];
constinit struct hlist_head kretprobe_inst_table[KPROBE_TABLE_SIZE];
constinit kretprobe_bucket_lock kretprobe_table_locks[KPROBE_TABLE_SIZE];

constinit struct list_head kprobe_blacklist = LIST_HEAD_INIT(kprobe_blacklist);

// Every change of the probe set and of the global switches.
DEFINE_MUTEX(kprobe_mutex);

constinit bool kprobes_all_disarmed;
constinit bool kprobes_initialized;
// Whether probes may be optimized (debug.kprobes-optimization); under
// kprobe_mutex.
constinit bool kprobes_allow_optimization;

// Probes on function-tracer call sites share one callback set with the
// register frame; its filter holds their addresses, and it is registered
// while any of them is armed.
constinit int kprobe_ftrace_enabled;
constinit struct ftrace_ops kprobe_ftrace_ops =
	FTRACE_OPS_INIT(kprobe_ftrace_ops, kprobe_ftrace_handler, FTRACE_OPS_FL_SAVE_REGS);

// Functions a return probe may not be placed on.
struct kretprobe_blackpoint {
	const char *name;
	void *addr;
};
constinit kretprobe_blackpoint kretprobe_blacklist[] = {
	{"__switch_to", nullptr},
	{nullptr, nullptr},
};

} // namespace

DEFINE_PER_CPU(struct kprobe *, current_kprobe);
DEFINE_PER_CPU(struct kprobe_ctlblk, kprobe_ctlblk);
// The child whose handler an aggregate probe runs now on this processor.
static DEFINE_PER_CPU(struct kprobe *, kprobe_instance);

// ---------------------------------------------------------------- slot caches

namespace {

void *alloc_insn_page() { return module_alloc(PAGE_SIZE); }
void free_insn_page(void *page) { module_memfree(page); }

enum class slot_state : char { clean = 0, dirty = 1, used = 2 };

int slots_per_page(const struct kprobe_insn_cache *c) { return int(PAGE_SIZE / c->insn_size); }

// Releases one slot; 1 when that emptied and freed its page.
int collect_one_slot(struct kprobe_insn_page *kip, int idx)
{
	kip->slot_used[idx] = char(slot_state::clean);
	kip->nused--;
	if (kip->nused != 0)
		return 0;
	// The only page of the cache is kept for the next probe.
	if (!list_is_singular(&kip->list)) {
		list_del(&kip->list);
		kip->cache->free(kip->insns);
		kfree(kip);
	}
	return 1;
}

int collect_garbage_slots_locked(struct kprobe_insn_cache *c)
{
	lockdep_assert_held(&c->mutex);
	// No processor may still be executing a dirty slot.
	synchronize_sched();
	struct kprobe_insn_page *kip, *next;
	list_for_each_entry_safe(kip, next, &c->pages, list) {
		if (kip->ngarbage == 0)
			continue;
		kip->ngarbage = 0;
		for (int i = 0; i < slots_per_page(c); i++) {
			if (kip->slot_used[i] == char(slot_state::dirty) && collect_one_slot(kip, i))
				break;
		}
	}
	c->nr_garbage = 0;
	return 0;
}

} // namespace

constinit struct kprobe_insn_cache kprobe_insn_slots = {
	__MUTEX_INITIALIZER(kprobe_insn_slots.mutex),
	alloc_insn_page,
	free_insn_page,
	LIST_HEAD_INIT(kprobe_insn_slots.pages),
	KPROBE_SLOT_SIZE,
	0,
};

// The slot size is set at start-up to the detour buffer's.
constinit struct kprobe_insn_cache kprobe_optinsn_slots = {
	__MUTEX_INITIALIZER(kprobe_optinsn_slots.mutex),
	alloc_insn_page,
	free_insn_page,
	LIST_HEAD_INIT(kprobe_optinsn_slots.pages),
	0,
	0,
};

kprobe_opcode_t *__get_insn_slot(struct kprobe_insn_cache *c)
{
	MutexGuard guard(c->mutex);
	const int per_page = slots_per_page(c);
	for (;;) {
		struct kprobe_insn_page *kip;
		list_for_each_entry(kip, &c->pages, list) {
			if (kip->nused >= per_page)
				continue;
			for (int i = 0; i < per_page; i++) {
				if (kip->slot_used[i] == char(slot_state::clean)) {
					kip->slot_used[i] = char(slot_state::used);
					kip->nused++;
					return kip->insns + i * c->insn_size;
				}
			}
			// The page said it had room but has no clean slot.
			kip->nused = per_page;
			WARN_ON(1);
		}
		if (c->nr_garbage == 0)
			break;
		collect_garbage_slots_locked(c);
	}

	auto *kip = static_cast<struct kprobe_insn_page *>(
		kmalloc(sizeof(struct kprobe_insn_page) + per_page, GFP_KERNEL));
	if (!kip)
		return nullptr;
	kip->insns = static_cast<kprobe_opcode_t *>(c->alloc());
	if (!kip->insns) {
		kfree(kip);
		return nullptr;
	}
	INIT_LIST_HEAD(&kip->list);
	memset(kip->slot_used, char(slot_state::clean), per_page);
	kip->slot_used[0] = char(slot_state::used);
	kip->nused = 1;
	kip->ngarbage = 0;
	kip->cache = c;
	list_add(&kip->list, &c->pages);
	return kip->insns;
}

void __free_insn_slot(struct kprobe_insn_cache *c, kprobe_opcode_t *slot, int dirty)
{
	MutexGuard guard(c->mutex);
	const int per_page = slots_per_page(c);
	struct kprobe_insn_page *kip;
	list_for_each_entry(kip, &c->pages, list) {
		const long idx = (slot - kip->insns) / long(c->insn_size);
		if (slot < kip->insns || idx >= per_page)
			continue;
		WARN_ON(kip->slot_used[idx] != char(slot_state::used));
		if (dirty) {
			kip->slot_used[idx] = char(slot_state::dirty);
			kip->ngarbage++;
			if (++c->nr_garbage > per_page)
				collect_garbage_slots_locked(c);
		} else {
			collect_one_slot(kip, int(idx));
		}
		return;
	}
	WARN_ON(1); // not a slot of this cache
}

int collect_garbage_slots(struct kprobe_insn_cache *c)
{
	MutexGuard guard(c->mutex);
	return collect_garbage_slots_locked(c);
}

// ---------------------------------------------------------------- probe table

struct kprobe *get_kprobe(void *addr)
{
	struct hlist_head *head = &kprobe_table[hash_ptr(addr, KPROBE_HASH_BITS)];
	struct kprobe *p;
	hlist_for_each_entry_rcu(p, head, hlist) {
		if (p->addr == addr)
			return p;
	}
	return nullptr;
}
NOKPROBE_SYMBOL(get_kprobe);

namespace {

int aggr_pre_handler(struct kprobe *p, struct pt_regs *regs);
void aggr_post_handler(struct kprobe *p, struct pt_regs *regs, unsigned long flags);
int aggr_fault_handler(struct kprobe *p, struct pt_regs *regs, int trapnr);
int aggr_break_handler(struct kprobe *p, struct pt_regs *regs);

bool kprobe_aggrprobe(const struct kprobe *p) { return p->pre_handler == aggr_pre_handler; }

void set_kprobe_instance(struct kprobe *kp) { __this_cpu_write(kprobe_instance, kp); }
void reset_kprobe_instance() { __this_cpu_write(kprobe_instance, nullptr); }

// The children run in order; the first non-zero pre handler ends the walk.
int aggr_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
	struct kprobe *kp;
	list_for_each_entry_rcu(kp, &p->list, list) {
		if (kp->pre_handler && !kprobe_disabled(kp)) {
			set_kprobe_instance(kp);
			if (kp->pre_handler(kp, regs))
				return 1;
		}
		reset_kprobe_instance();
	}
	return 0;
}
NOKPROBE_SYMBOL(aggr_pre_handler);

void aggr_post_handler(struct kprobe *p, struct pt_regs *regs, unsigned long flags)
{
	struct kprobe *kp;
	list_for_each_entry_rcu(kp, &p->list, list) {
		if (kp->post_handler && !kprobe_disabled(kp)) {
			set_kprobe_instance(kp);
			kp->post_handler(kp, regs, flags);
			reset_kprobe_instance();
		}
	}
}
NOKPROBE_SYMBOL(aggr_post_handler);

int aggr_fault_handler(struct kprobe *, struct pt_regs *regs, int trapnr)
{
	struct kprobe *cur = __this_cpu_read(kprobe_instance);
	// The child whose handler faulted gets the fault.
	if (cur && cur->fault_handler && cur->fault_handler(cur, regs, trapnr))
		return 1;
	return 0;
}
NOKPROBE_SYMBOL(aggr_fault_handler);

int aggr_break_handler(struct kprobe *, struct pt_regs *regs)
{
	struct kprobe *cur = __this_cpu_read(kprobe_instance);
	int ret = 0;
	if (cur && cur->break_handler && cur->break_handler(cur, regs))
		ret = 1;
	reset_kprobe_instance();
	return ret;
}
NOKPROBE_SYMBOL(aggr_break_handler);

} // namespace

int opt_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
	struct kprobe *kp;
	list_for_each_entry_rcu(kp, &p->list, list) {
		if (kp->pre_handler && !kprobe_disabled(kp)) {
			set_kprobe_instance(kp);
			kp->pre_handler(kp, regs);
		}
		reset_kprobe_instance();
	}
	return 0;
}
NOKPROBE_SYMBOL(opt_pre_handler);

void kprobes_inc_nmissed_count(struct kprobe *p)
{
	if (!kprobe_aggrprobe(p)) {
		p->nmissed++;
		return;
	}
	struct kprobe *kp;
	list_for_each_entry_rcu(kp, &p->list, list)
		kp->nmissed++;
}
NOKPROBE_SYMBOL(kprobes_inc_nmissed_count);

void dump_kprobe(struct kprobe *kp)
{
	printk(KERN_WARNING "Dumping kprobe:\n");
	printk(KERN_WARNING "Name: %s\nAddress: %p\nOffset: %x\n", kp->symbol_name, kp->addr,
	       kp->offset);
}
NOKPROBE_SYMBOL(dump_kprobe);

namespace {

// Jump optimisation, below.
void optimize_kprobe(struct kprobe *p);
void unoptimize_kprobe(struct kprobe *p, bool force);
struct kprobe *optimized_cover(struct kprobe *p);
bool kprobe_queued(struct kprobe *p);
void init_aggr_kprobe(struct kprobe *ap, struct kprobe *p);

// A probe on a function-tracer call site is not a breakpoint: the site
// stays the tracer's, and the shared callback set below wants it.
void arm_kprobe_ftrace(struct kprobe *p)
{
	const auto ip = reinterpret_cast<unsigned long>(p->addr);
	int ret = ftrace_set_filter_ip(&kprobe_ftrace_ops, ip, 0, 0);
	WARN(ret < 0, "Failed to arm kprobe-ftrace at %p (%d)\n", p->addr, ret);
	kprobe_ftrace_enabled++;
	if (kprobe_ftrace_enabled == 1) {
		ret = register_ftrace_function(&kprobe_ftrace_ops);
		WARN(ret < 0, "Failed to init kprobe-ftrace (%d)\n", ret);
	}
}

void disarm_kprobe_ftrace(struct kprobe *p)
{
	kprobe_ftrace_enabled--;
	if (kprobe_ftrace_enabled == 0) {
		const int ret = unregister_ftrace_function(&kprobe_ftrace_ops);
		WARN(ret < 0, "Failed to unregister kprobe-ftrace (%d)\n", ret);
	}
	const int ret = ftrace_set_filter_ip(&kprobe_ftrace_ops, reinterpret_cast<unsigned long>(p->addr), 1, 0);
	WARN(ret < 0, "Failed to disarm kprobe-ftrace at %p (%d)\n", p->addr, ret);
}

int prepare_kprobe(struct kprobe *p)
{
	if (kprobe_ftrace(p))
		return arch_prepare_kprobe_ftrace(p);
	return arch_prepare_kprobe(p);
}

// Writes the breakpoint: an optimized probe whose jump covers the address
// goes back to breakpoint form first; then this probe is offered to the
// optimizer.
void arm_kprobe(struct kprobe *kp)
{
	if (kprobe_ftrace(kp)) {
		arm_kprobe_ftrace(kp);
		return;
	}
	// Forcing a covering jump off needs CPU hot-plug held off, and that
	// comes before text_mutex: a processor coming up patches its lock
	// prefixes under text_mutex while it holds hot-plug exclusion.
	OnlineCpusGuard cpus;
	MutexGuard text(text_mutex);
	if (struct kprobe *cover = optimized_cover(kp))
		unoptimize_kprobe(cover, true);
	arch_arm_kprobe(kp);
	optimize_kprobe(kp);
}

// Puts the saved byte back, unless the probe waits for the optimizer (which
// then does it); with reopt, an optimized probe whose jump this probe
// blocked is offered to the optimizer again. While every probe is
// disarmed the jump goes at once, so that no breakpoint stays behind.
void disarm_kprobe(struct kprobe *kp, bool reopt)
{
	if (kprobe_ftrace(kp)) {
		disarm_kprobe_ftrace(kp);
		return;
	}
	OnlineCpusGuard cpus; // before text_mutex, as in arm_kprobe
	MutexGuard text(text_mutex);
	unoptimize_kprobe(kp, kprobes_all_disarmed);
	if (kprobe_queued(kp))
		return;
	arch_disarm_kprobe(kp);
	if (struct kprobe *cover = optimized_cover(kp); cover && reopt)
		optimize_kprobe(cover);
}

// Whether every child of the aggregate is disabled.
bool aggr_kprobe_disabled(struct kprobe *ap)
{
	struct kprobe *kp;
	list_for_each_entry_rcu(kp, &ap->list, list) {
		if (!kprobe_disabled(kp))
			return false;
	}
	return true;
}

// The table entry at p's address when p is that entry or one of its
// children, else none.
struct kprobe *__get_valid_kprobe(struct kprobe *p)
{
	struct kprobe *ap = get_kprobe(p->addr);
	if (!ap)
		return nullptr;
	if (p != ap) {
		struct kprobe *kp;
		list_for_each_entry_rcu(kp, &ap->list, list) {
			if (kp == p)
				return ap;
		}
		return nullptr;
	}
	return ap;
}

void copy_kprobe(const struct kprobe *ap, struct kprobe *p)
{
	memcpy(&p->opcode, &ap->opcode, sizeof(kprobe_opcode_t));
	memcpy(&p->ainsn, &ap->ainsn, sizeof(struct arch_specific_insn));
}

// Every aggregate is allocated in the optimizable form, its detour buffer
// prepared when the architecture accepts the address.
struct kprobe *alloc_aggr_kprobe(struct kprobe *p)
{
	auto *op = static_cast<struct optimized_kprobe *>(kzalloc(sizeof(struct optimized_kprobe), GFP_KERNEL));
	if (!op)
		return nullptr;
	INIT_LIST_HEAD(&op->list);
	op->kp.addr = p->addr;
	arch_prepare_optimized_kprobe(op);
	return &op->kp;
}

void free_aggr_kprobe(struct kprobe *p)
{
	auto *op = container_of(p, struct optimized_kprobe, kp);
	arch_remove_optimized_kprobe(op);
	arch_remove_kprobe(p);
	kfree(op);
}

// ---------------------------------------------------------------- jump optimisation
//
// An aggregate whose detour buffer is prepared may have its first five
// bytes replaced by a jump to that buffer. The jump is written and removed
// by a delayed worker, one scheduler synchronisation per batch: no
// processor may still be running inside (or be interrupted inside) the
// bytes the jump replaces. The lists and the optimized bit change only
// under kprobe_mutex; an aggregate is on at most one list.

LIST_HEAD(optimizing_list);   // waiting for their jump
LIST_HEAD(unoptimizing_list); // waiting to lose it
LIST_HEAD(freeing_list);      // unused aggregates, freed after a synchronisation

constinit struct delayed_work optimizing_work; // runs kprobe_optimizer, set up at start-up
constexpr unsigned long OPTIMIZE_DELAY = 5; // jiffies

struct optimized_kprobe *to_optimized(struct kprobe *p)
{
	return container_of(p, struct optimized_kprobe, kp);
}

// An aggregate that is disabled and has no children: the optimizer frees it.
bool kprobe_unused(struct kprobe *p)
{
	return kprobe_aggrprobe(p) && kprobe_disabled(p) && list_empty(&p->list);
}

bool kprobe_optready(struct kprobe *p)
{
	return kprobe_aggrprobe(p) && to_optimized(p)->optinsn.size;
}

// Disabled, and waiting for no change of its code.
bool kprobe_disarmed(struct kprobe *p)
{
	if (!kprobe_aggrprobe(p))
		return kprobe_disabled(p);
	return kprobe_disabled(p) && list_empty(&to_optimized(p)->list);
}

bool kprobe_queued(struct kprobe *p)
{
	return kprobe_aggrprobe(p) && !list_empty(&to_optimized(p)->list);
}

void kick_kprobe_optimizer()
{
	schedule_delayed_work(&optimizing_work, OPTIMIZE_DELAY);
}

// Queues a prepared, enabled aggregate without post or break handlers for
// its jump. Under kprobe_mutex.
void optimize_kprobe(struct kprobe *p)
{
	lockdep_assert_held(&kprobe_mutex);
	if (!kprobe_optready(p) || !kprobes_allow_optimization || kprobe_disabled(p) || kprobes_all_disarmed)
		return;
	// The jump skips the single step the post and break handlers need.
	if (p->post_handler || p->break_handler)
		return;
	struct optimized_kprobe *op = to_optimized(p);
	if (arch_check_optimized_kprobe(op) < 0)
		return;
	if (p->flags & KPROBE_FLAG_OPTIMIZED)
		return;
	p->flags |= KPROBE_FLAG_OPTIMIZED;
	if (!list_empty(&op->list)) {
		// Queued for losing its jump, which it still has.
		list_del_init(&op->list);
	} else {
		list_add(&op->list, &optimizing_list);
		kick_kprobe_optimizer();
	}
}

// The jump goes at once; a disabled probe loses its breakpoint too. Under
// kprobe_mutex and text_mutex, with CPU hot-plug already held off by the
// caller (taken here it would come after text_mutex, against the order):
// the guard here only nests in the caller's.
void force_unoptimize_kprobe(struct optimized_kprobe *op)
{
	lockdep_assert_held(&text_mutex);
	OnlineCpusGuard cpus;
	arch_unoptimize_kprobe(op);
	if (kprobe_disabled(&op->kp))
		arch_disarm_kprobe(&op->kp);
}

// Takes an aggregate back to breakpoint form: queued, or with force at
// once (force needs text_mutex). Under kprobe_mutex.
void unoptimize_kprobe(struct kprobe *p, bool force)
{
	lockdep_assert_held(&kprobe_mutex);
	if (!kprobe_aggrprobe(p) || kprobe_disarmed(p))
		return;
	struct optimized_kprobe *op = to_optimized(p);
	// While the jump is being removed at once, the probe stays queued or
	// optimized, so that a hit meanwhile goes through its detour buffer.
	if (!kprobe_optimized(p)) {
		// Waiting on the unoptimizing list: done now when forced.
		if (force && !list_empty(&op->list)) {
			force_unoptimize_kprobe(op);
			list_del_init(&op->list);
		}
		return;
	}
	if (!list_empty(&op->list)) {
		// Its jump was never written.
		p->flags &= ~KPROBE_FLAG_OPTIMIZED;
		list_del_init(&op->list);
		return;
	}
	if (force) {
		force_unoptimize_kprobe(op);
		p->flags &= ~KPROBE_FLAG_OPTIMIZED;
	} else {
		p->flags &= ~KPROBE_FLAG_OPTIMIZED;
		list_add(&op->list, &unoptimizing_list);
		kick_kprobe_optimizer();
	}
}

// A probe added where an unused aggregate waits to be freed: it lives on.
void reuse_unused_kprobe(struct kprobe *ap)
{
	struct optimized_kprobe *op = to_optimized(ap);
	if (unlikely(list_empty(&op->list)))
		printk(KERN_WARNING "Warning: found a stray unused aggrprobe@%p\n", ap->addr);
	ap->flags &= ~KPROBE_FLAG_DISABLED;
	if (WARN_ON(!kprobe_optready(ap)))
		return;
	optimize_kprobe(ap);
}

// The code under the aggregate was freed: off every list, and freed by the
// optimizer when it has no children left. Its code is not touched.
void kill_optimized_kprobe(struct kprobe *p)
{
	struct optimized_kprobe *op = to_optimized(p);
	if (!list_empty(&op->list))
		list_del_init(&op->list);
	p->flags &= ~KPROBE_FLAG_OPTIMIZED;
	if (kprobe_unused(p)) {
		list_add(&op->list, &freeing_list);
		hlist_del_rcu(&p->hlist);
	}
	arch_remove_optimized_kprobe(op);
}

// A new probe at a plain probe's address: the probe becomes the first
// child of an aggregate queued for its jump, when the architecture
// prepared one. Under kprobe_mutex.
void try_to_optimize_kprobe(struct kprobe *p)
{
	if (kprobe_ftrace(p))
		return;
	jump_label_lock();
	{
		OnlineCpusGuard cpus;
		struct kprobe *ap = alloc_aggr_kprobe(p);
		if (ap) {
			struct optimized_kprobe *op = to_optimized(ap);
			if (!op->optinsn.size) {
				arch_remove_optimized_kprobe(op);
				kfree(op);
			} else {
				init_aggr_kprobe(ap, p);
				optimize_kprobe(ap);
			}
		}
	}
	jump_label_unlock();
}

void do_unoptimize_kprobes()
{
	if (list_empty(&unoptimizing_list))
		return;
	{
		OnlineCpusGuard cpus;
		MutexGuard text(text_mutex);
		arch_unoptimize_kprobes(&unoptimizing_list, &freeing_list);
		struct optimized_kprobe *op, *tmp;
		list_for_each_entry_safe(op, tmp, &freeing_list, list) {
			if (kprobe_disabled(&op->kp)) {
				arch_disarm_kprobe(&op->kp);
				// A jump it blocked is written in this same run.
				if (struct kprobe *cover = optimized_cover(&op->kp))
					optimize_kprobe(cover);
			}
			if (kprobe_unused(&op->kp))
				hlist_del_rcu(&op->kp.hlist); // freed below, after a synchronisation
			else
				list_del_init(&op->list);
		}
	}
}

void do_optimize_kprobes()
{
	if (kprobes_all_disarmed || !kprobes_allow_optimization || list_empty(&optimizing_list))
		return;
	OnlineCpusGuard cpus;
	MutexGuard text(text_mutex);
	arch_optimize_kprobes(&optimizing_list);
}

void do_free_cleaned_kprobes()
{
	struct optimized_kprobe *op, *tmp;
	list_for_each_entry_safe(op, tmp, &freeing_list, list) {
		BUG_ON(!kprobe_unused(&op->kp));
		list_del_init(&op->list);
		free_aggr_kprobe(&op->kp);
	}
}

void kprobe_optimizer(struct work_struct *)
{
	bool again;
	{
		MutexGuard guard(kprobe_mutex);
		MutexGuard modules(module_mutex);
		do_unoptimize_kprobes();
		// No processor may still run inside the bytes about to be
		// replaced, nor in a freed detour buffer.
		synchronize_sched();
		do_optimize_kprobes();
		do_free_cleaned_kprobes();
		again = !list_empty(&optimizing_list) || !list_empty(&unoptimizing_list);
	}
	if (again)
		kick_kprobe_optimizer();
}

// The probe that arming p at its address must first take back to
// breakpoint form: an optimized one whose jump covers the address.
struct kprobe *optimized_cover(struct kprobe *p)
{
	return get_optimized_kprobe(reinterpret_cast<unsigned long>(p->addr));
}

void optimize_all_kprobes()
{
	MutexGuard guard(kprobe_mutex);
	if (kprobes_allow_optimization)
		return;
	kprobes_allow_optimization = true;
	for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		struct kprobe *p;
		hlist_for_each_entry_rcu(p, &kprobe_table[i], hlist) {
			if (!kprobe_disabled(p))
				optimize_kprobe(p);
		}
	}
	printk(KERN_INFO "Kprobes globally optimized\n");
}

void unoptimize_all_kprobes()
{
	{
		MutexGuard guard(kprobe_mutex);
		if (!kprobes_allow_optimization)
			return;
		kprobes_allow_optimization = false;
		for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
			struct kprobe *p;
			hlist_for_each_entry_rcu(p, &kprobe_table[i], hlist) {
				if (!kprobe_disabled(p))
					unoptimize_kprobe(p, false);
			}
		}
	}
	wait_for_kprobe_optimizer();
	printk(KERN_INFO "Kprobes globally unoptimized\n");
}

DEFINE_MUTEX(kprobe_sysctl_mutex);

// The old probe becomes the aggregate's first child; the aggregate takes
// its place in the table.
void init_aggr_kprobe(struct kprobe *ap, struct kprobe *p)
{
	copy_kprobe(p, ap);
	ap->addr = p->addr;
	ap->flags = p->flags & ~KPROBE_FLAG_OPTIMIZED;
	ap->pre_handler = aggr_pre_handler;
	ap->fault_handler = aggr_fault_handler;
	if (p->post_handler && !kprobe_gone(p))
		ap->post_handler = aggr_post_handler;
	if (p->break_handler && !kprobe_gone(p))
		ap->break_handler = aggr_break_handler;
	INIT_LIST_HEAD(&ap->list);
	INIT_HLIST_NODE(&ap->hlist);
	list_add_rcu(&p->list, &ap->list);
	hlist_replace_rcu(&p->hlist, &ap->hlist);
}

int add_new_kprobe(struct kprobe *ap, struct kprobe *p)
{
	// Post and break handlers need the single step the jump skips.
	if (p->post_handler || p->break_handler)
		unoptimize_kprobe(ap, true);
	if (p->break_handler) {
		// One break handler per address.
		if (ap->break_handler)
			return -EEXIST;
		list_add_tail_rcu(&p->list, &ap->list);
		ap->break_handler = aggr_break_handler;
	} else {
		list_add_rcu(&p->list, &ap->list);
	}
	if (p->post_handler && !ap->post_handler)
		ap->post_handler = aggr_post_handler;
	return 0;
}

// A second probe at an address that has a table entry.
int register_aggr_kprobe(struct kprobe *orig_p, struct kprobe *p)
{
	lockdep_assert_held(&kprobe_mutex);
	struct kprobe *ap = orig_p;
	int ret = 0;
	{
		jump_label_lock();
		OnlineCpusGuard cpus;
		MutexGuard text(text_mutex);
		if (!kprobe_aggrprobe(orig_p)) {
			ap = alloc_aggr_kprobe(orig_p);
			if (!ap) {
				jump_label_unlock();
				return -ENOMEM;
			}
			init_aggr_kprobe(ap, orig_p);
		} else if (kprobe_unused(ap)) {
			reuse_unused_kprobe(ap);
		}
		if (kprobe_gone(ap)) {
			// Its module went and another came at the same place: the
			// instruction there is a new one.
			ret = prepare_kprobe(ap);
			if (!ret) {
				arch_prepare_optimized_kprobe(to_optimized(ap));
				ap->flags = (ap->flags & ~KPROBE_FLAG_GONE) | KPROBE_FLAG_DISABLED;
			}
		}
		if (!ret) {
			copy_kprobe(ap, p);
			ret = add_new_kprobe(ap, p);
		}
		jump_label_unlock();
	}
	if (ret == 0 && kprobe_disabled(ap) && !kprobe_disabled(p)) {
		ap->flags &= ~KPROBE_FLAG_DISABLED;
		if (!kprobes_all_disarmed)
			arm_kprobe(ap);
	}
	return ret;
}


// The probed address: a symbol plus offset, or the address given.
kprobe_opcode_t *kprobe_addr(struct kprobe *p)
{
	if ((p->symbol_name && p->addr) || (!p->symbol_name && !p->addr))
		return ERR_PTR<kprobe_opcode_t>(-EINVAL);
	kprobe_opcode_t *addr = p->addr;
	if (p->symbol_name) {
		const unsigned long sym = kallsyms_lookup_name(p->symbol_name);
		if (!sym)
			return ERR_PTR<kprobe_opcode_t>(-ENOENT);
		addr = reinterpret_cast<kprobe_opcode_t *>(sym);
	}
	addr = reinterpret_cast<kprobe_opcode_t *>(reinterpret_cast<unsigned long>(addr) + p->offset);
	if (!addr)
		return ERR_PTR<kprobe_opcode_t>(-EINVAL);
	return addr;
}

// This very probe is registered already.
bool kprobe_registered(struct kprobe *p)
{
	MutexGuard guard(kprobe_mutex);
	return __get_valid_kprobe(p) != nullptr;
}

// Text, not blacklisted, not a jump-label site; a module's code pins the
// module (the reference is the caller's to drop).
int check_kprobe_address_safe(struct kprobe *p, struct module **probed_mod)
{
	const auto addr = reinterpret_cast<unsigned long>(p->addr);
	*probed_mod = nullptr;
	jump_label_lock();
	int ret = 0;
	{
		PreemptDisableGuard preempt;
		if (!kernel_text_address(addr) || within_kprobe_blacklist(addr) ||
		    jump_label_text_reserved(p->addr, p->addr)) {
			ret = -EINVAL;
		} else if ((*probed_mod = __module_text_address(addr)) != nullptr) {
			if (!try_module_get(*probed_mod)) {
				*probed_mod = nullptr;
				ret = -ENOENT;
			} else if (within_module_init(addr, *probed_mod) &&
				   (*probed_mod)->state != MODULE_STATE_COMING) {
				// Its start-up code is freed, or about to be.
				module_put(*probed_mod);
				*probed_mod = nullptr;
				ret = -ENOENT;
			}
		}
	}
	jump_label_unlock();
	return ret;
}

} // namespace

bool within_kprobe_blacklist(unsigned long addr)
{
	if (arch_within_kprobe_blacklist(addr))
		return true;
	struct kprobe_blacklist_entry *ent;
	list_for_each_entry(ent, &kprobe_blacklist, list) {
		if (addr >= ent->start_addr && addr < ent->end_addr)
			return true;
	}
	return false;
}

int register_kprobe(struct kprobe *p)
{
	kprobe_opcode_t *addr = kprobe_addr(p);
	if (IS_ERR(addr))
		return int(PTR_ERR(addr));
	p->addr = addr;

	if (kprobe_registered(p))
		return -EINVAL;

	p->flags &= KPROBE_FLAG_DISABLED;
	p->nmissed = 0;
	INIT_LIST_HEAD(&p->list);

	// Inside a function-tracer call only its first byte can be probed,
	// and that probe goes through the tracer.
	const unsigned long ftrace_addr = ftrace_location(reinterpret_cast<unsigned long>(p->addr));
	if (ftrace_addr) {
		if (ftrace_addr != reinterpret_cast<unsigned long>(p->addr))
			return -EILSEQ;
		p->flags |= KPROBE_FLAG_FTRACE;
	}

	struct module *probed_mod;
	int ret = check_kprobe_address_safe(p, &probed_mod);
	if (ret)
		return ret;

	{
		MutexGuard guard(kprobe_mutex);
		struct kprobe *old_p = get_kprobe(p->addr);
		if (old_p) {
			ret = register_aggr_kprobe(old_p, p);
		} else {
			{
				MutexGuard text(text_mutex);
				ret = prepare_kprobe(p);
			}
			if (!ret) {
				INIT_HLIST_NODE(&p->hlist);
				hlist_add_head_rcu(&p->hlist, &kprobe_table[hash_ptr(p->addr, KPROBE_HASH_BITS)]);
				if (!kprobes_all_disarmed && !kprobe_disabled(p))
					arm_kprobe(p);
				try_to_optimize_kprobe(p);
			}
		}
	}
	// The probe does not pin the module: its unloading kills the probe.
	if (probed_mod)
		module_put(probed_mod);
	return ret;
}
EXPORT_SYMBOL_GPL(register_kprobe);

namespace {

// Disables p; returns the owner of its address, or none when p is not
// registered.
struct kprobe *__disable_kprobe(struct kprobe *p)
{
	struct kprobe *orig_p = __get_valid_kprobe(p);
	if (!orig_p)
		return nullptr;
	if (!kprobe_disabled(p)) {
		if (p != orig_p)
			p->flags |= KPROBE_FLAG_DISABLED;
		if (p == orig_p || aggr_kprobe_disabled(orig_p)) {
			if (!kprobes_all_disarmed)
				disarm_kprobe(orig_p, true);
			orig_p->flags |= KPROBE_FLAG_DISABLED;
			// Only now does it stop blocking the jump of a probe
			// whose jump would cover it.
			if (!kprobes_all_disarmed && !kprobe_queued(orig_p)) {
				if (struct kprobe *cover = optimized_cover(orig_p))
					optimize_kprobe(cover);
			}
		}
	}
	return orig_p;
}

// Phase one: out of the table (or out of the aggregate), disarmed.
int __unregister_kprobe_top(struct kprobe *p)
{
	lockdep_assert_held(&kprobe_mutex);
	struct kprobe *ap = __disable_kprobe(p);
	if (!ap)
		return -EINVAL;
	if (ap == p || (list_is_singular(&ap->list) && kprobe_disarmed(ap))) {
		hlist_del_rcu(&ap->hlist);
		return 0;
	}
	if (p->break_handler && !kprobe_gone(p))
		ap->break_handler = nullptr;
	if (p->post_handler && !kprobe_gone(p)) {
		bool other = false;
		struct kprobe *kp;
		list_for_each_entry(kp, &ap->list, list) {
			if (kp != p && kp->post_handler)
				other = true;
		}
		if (!other)
			ap->post_handler = nullptr;
	}
	list_del_rcu(&p->list);
	// What blocked the jump may be gone with the child.
	if (!kprobe_disabled(ap) && !kprobes_all_disarmed)
		optimize_kprobe(ap);
	return 0;
}

// Phase two, after no handler can be running on the records.
void __unregister_kprobe_bottom(struct kprobe *p)
{
	if (list_empty(&p->list)) {
		arch_remove_kprobe(p);
	} else if (list_is_singular(&p->list)) {
		// The last child frees the aggregate.
		struct kprobe *ap = list_entry(p->list.next, struct kprobe, list);
		list_del(&p->list);
		free_aggr_kprobe(ap);
	}
}

template <typename Probe, typename Bottom>
void unregister_batch(Probe **probes, int num, Bottom bottom)
{
	if (num <= 0)
		return;
	{
		MutexGuard guard(kprobe_mutex);
		for (int i = 0; i < num; i++) {
			if (__unregister_kprobe_top(&probes[i]->kp) < 0)
				probes[i]->kp.addr = nullptr;
		}
	}
	synchronize_sched();
	for (int i = 0; i < num; i++) {
		if (probes[i]->kp.addr)
			bottom(probes[i]);
	}
}

template <typename Probe, typename Register, typename Unregister>
int register_batch(Probe **probes, int num, Register reg, Unregister unreg)
{
	if (num <= 0)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		const int ret = reg(probes[i]);
		if (ret < 0) {
			if (i > 0)
				unreg(probes, i);
			return ret;
		}
	}
	return 0;
}

} // namespace

void unregister_kprobes(struct kprobe **kps, int num)
{
	if (num <= 0)
		return;
	{
		MutexGuard guard(kprobe_mutex);
		for (int i = 0; i < num; i++) {
			if (__unregister_kprobe_top(kps[i]) < 0)
				kps[i]->addr = nullptr;
		}
	}
	synchronize_sched();
	for (int i = 0; i < num; i++) {
		if (kps[i]->addr)
			__unregister_kprobe_bottom(kps[i]);
	}
}
EXPORT_SYMBOL_GPL(unregister_kprobes);

void unregister_kprobe(struct kprobe *p) { unregister_kprobes(&p, 1); }
EXPORT_SYMBOL_GPL(unregister_kprobe);

int register_kprobes(struct kprobe **kps, int num)
{
	return register_batch(kps, num, register_kprobe, unregister_kprobes);
}
EXPORT_SYMBOL_GPL(register_kprobes);

int disable_kprobe(struct kprobe *kp)
{
	MutexGuard guard(kprobe_mutex);
	return __disable_kprobe(kp) ? 0 : -EINVAL;
}
EXPORT_SYMBOL_GPL(disable_kprobe);

int enable_kprobe(struct kprobe *kp)
{
	MutexGuard guard(kprobe_mutex);
	struct kprobe *p = __get_valid_kprobe(kp);
	if (!p || kprobe_gone(kp))
		return -EINVAL;
	if (p != kp)
		kp->flags &= ~KPROBE_FLAG_DISABLED;
	if (!kprobes_all_disarmed && kprobe_disabled(p)) {
		p->flags &= ~KPROBE_FLAG_DISABLED;
		arm_kprobe(p);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(enable_kprobe);

// ---------------------------------------------------------------- return probes

namespace {

void kretprobe_table_lock(unsigned long hash, unsigned long *flags)
{
	raw_spin_lock_irqsave(&kretprobe_table_locks[hash].lock, *flags);
}
NOKPROBE_SYMBOL(kretprobe_table_lock);

void kretprobe_table_unlock(unsigned long hash, unsigned long *flags)
{
	raw_spin_unlock_irqrestore(&kretprobe_table_locks[hash].lock, *flags);
}
NOKPROBE_SYMBOL(kretprobe_table_unlock);

void free_rp_inst(struct kretprobe *rp)
{
	struct kretprobe_instance *ri;
	struct hlist_node *next;
	hlist_for_each_entry_safe(ri, next, &rp->free_instances, hlist) {
		hlist_del(&ri->hlist);
		kfree(ri);
	}
}

// The instances still in use lose their probe: they are freed when their
// calls return or their tasks die.
void cleanup_rp_inst(struct kretprobe *rp)
{
	for (unsigned long hash = 0; hash < KPROBE_TABLE_SIZE; hash++) {
		unsigned long flags;
		kretprobe_table_lock(hash, &flags);
		struct kretprobe_instance *ri;
		hlist_for_each_entry(ri, &kretprobe_inst_table[hash], hlist) {
			if (ri->rp == rp)
				ri->rp = nullptr;
		}
		kretprobe_table_unlock(hash, &flags);
	}
	free_rp_inst(rp);
}
NOKPROBE_SYMBOL(cleanup_rp_inst);

} // namespace

void kretprobe_hash_lock(struct task_struct *tsk, struct hlist_head **head, unsigned long *flags)
{
	const unsigned long hash = hash_ptr(tsk, KPROBE_HASH_BITS);
	*head = &kretprobe_inst_table[hash];
	kretprobe_table_lock(hash, flags);
}
NOKPROBE_SYMBOL(kretprobe_hash_lock);

void kretprobe_hash_unlock(struct task_struct *tsk, unsigned long *flags)
{
	kretprobe_table_unlock(hash_ptr(tsk, KPROBE_HASH_BITS), flags);
}
NOKPROBE_SYMBOL(kretprobe_hash_unlock);

void recycle_rp_inst(struct kretprobe_instance *ri, struct hlist_head *head)
{
	hlist_del(&ri->hlist);
	INIT_HLIST_NODE(&ri->hlist);
	if (ri->rp) {
		RawSpinLockIrqSaveGuard guard(ri->rp->lock);
		hlist_add_head(&ri->hlist, &ri->rp->free_instances);
	} else {
		// Its probe is gone: the caller frees it after the bucket lock.
		hlist_add_head(&ri->hlist, head);
	}
}
NOKPROBE_SYMBOL(recycle_rp_inst);

void kprobe_flush_task(struct task_struct *tk)
{
	if (!READ_ONCE(kprobes_initialized))
		return;
	struct hlist_head empty_rp;
	INIT_HLIST_HEAD(&empty_rp);
	struct hlist_head *head;
	unsigned long flags;
	struct kretprobe_instance *ri;
	struct hlist_node *next;
	kretprobe_hash_lock(tk, &head, &flags);
	hlist_for_each_entry_safe(ri, next, head, hlist) {
		if (ri->task == tk)
			recycle_rp_inst(ri, &empty_rp);
	}
	kretprobe_hash_unlock(tk, &flags);
	hlist_for_each_entry_safe(ri, next, &empty_rp, hlist) {
		hlist_del(&ri->hlist);
		kfree(ri);
	}
}
NOKPROBE_SYMBOL(kprobe_flush_task);

int pre_handler_kretprobe(struct kprobe *p, struct pt_regs *regs)
{
	auto *rp = container_of(p, struct kretprobe, kp);
	struct kretprobe_instance *ri = nullptr;
	{
		RawSpinLockIrqSaveGuard guard(rp->lock);
		if (!hlist_empty(&rp->free_instances)) {
			ri = hlist_entry(rp->free_instances.first, struct kretprobe_instance, hlist);
			hlist_del(&ri->hlist);
		}
	}
	if (!ri) {
		rp->nmissed++;
		return 0;
	}
	ri->rp = rp;
	ri->task = current;
	if (rp->entry_handler && rp->entry_handler(ri, regs)) {
		// This call is not tracked.
		RawSpinLockIrqSaveGuard guard(rp->lock);
		hlist_add_head(&ri->hlist, &rp->free_instances);
		return 0;
	}
	arch_prepare_kretprobe(ri, regs);
	INIT_HLIST_NODE(&ri->hlist);
	const unsigned long hash = hash_ptr(ri->task, KPROBE_HASH_BITS);
	unsigned long flags;
	kretprobe_table_lock(hash, &flags);
	hlist_add_head(&ri->hlist, &kretprobe_inst_table[hash]);
	kretprobe_table_unlock(hash, &flags);
	return 0;
}
NOKPROBE_SYMBOL(pre_handler_kretprobe);

int register_kretprobe(struct kretprobe *rp)
{
	kprobe_opcode_t *addr = kprobe_addr(&rp->kp);
	if (IS_ERR(addr))
		return int(PTR_ERR(addr));
	for (int i = 0; kretprobe_blacklist[i].name; i++) {
		if (kretprobe_blacklist[i].addr == addr)
			return -EINVAL;
	}

	rp->kp.pre_handler = pre_handler_kretprobe;
	rp->kp.post_handler = nullptr;
	rp->kp.fault_handler = nullptr;
	rp->kp.break_handler = nullptr;
	if (rp->maxactive <= 0)
		rp->maxactive = int(num_possible_cpus());
	raw_spin_lock_init(&rp->lock);
	INIT_HLIST_HEAD(&rp->free_instances);
	for (int i = 0; i < rp->maxactive; i++) {
		auto *inst = static_cast<struct kretprobe_instance *>(
			kmalloc(sizeof(struct kretprobe_instance) + rp->data_size, GFP_KERNEL));
		if (!inst) {
			free_rp_inst(rp);
			return -ENOMEM;
		}
		INIT_HLIST_NODE(&inst->hlist);
		hlist_add_head(&inst->hlist, &rp->free_instances);
	}
	rp->nmissed = 0;
	const int ret = register_kprobe(&rp->kp);
	if (ret != 0)
		free_rp_inst(rp);
	return ret;
}
EXPORT_SYMBOL_GPL(register_kretprobe);

void unregister_kretprobes(struct kretprobe **rps, int num)
{
	unregister_batch(rps, num, [](struct kretprobe *rp) {
		__unregister_kprobe_bottom(&rp->kp);
		cleanup_rp_inst(rp);
	});
}
EXPORT_SYMBOL_GPL(unregister_kretprobes);

void unregister_kretprobe(struct kretprobe *rp) { unregister_kretprobes(&rp, 1); }
EXPORT_SYMBOL_GPL(unregister_kretprobe);

int register_kretprobes(struct kretprobe **rps, int num)
{
	return register_batch(rps, num, register_kretprobe, unregister_kretprobes);
}
EXPORT_SYMBOL_GPL(register_kretprobes);

// ---------------------------------------------------------------- jump probes

int register_jprobe(struct jprobe *jp)
{
	// The handler stands in for the probed function: it must be a
	// function's start.
	const auto entry = reinterpret_cast<unsigned long>(jp->entry);
	unsigned long size, offset;
	if (!kallsyms_lookup_size_offset(entry, &size, &offset) || offset != 0)
		return -EINVAL;
	jp->kp.pre_handler = setjmp_pre_handler;
	jp->kp.break_handler = longjmp_break_handler;
	return register_kprobe(&jp->kp);
}
EXPORT_SYMBOL_GPL(register_jprobe);

void unregister_jprobes(struct jprobe **jps, int num)
{
	unregister_batch(jps, num, [](struct jprobe *jp) { __unregister_kprobe_bottom(&jp->kp); });
}
EXPORT_SYMBOL_GPL(unregister_jprobes);

void unregister_jprobe(struct jprobe *jp) { unregister_jprobes(&jp, 1); }
EXPORT_SYMBOL_GPL(unregister_jprobe);

int register_jprobes(struct jprobe **jps, int num)
{
	return register_batch(jps, num, register_jprobe, unregister_jprobes);
}
EXPORT_SYMBOL_GPL(register_jprobes);

// ---------------------------------------------------------------- modules

namespace {

// The code under the probe is freed: never armed again, never written.
void kill_kprobe(struct kprobe *p)
{
	// The tracer drops the site's record after this: the shared callback
	// set lets go of the address first, or it would stay wanted (and the
	// set registered) for good.
	if (kprobe_ftrace(p) && !kprobe_disabled(p) && !kprobes_all_disarmed)
		disarm_kprobe_ftrace(p);
	p->flags |= KPROBE_FLAG_GONE;
	if (kprobe_aggrprobe(p)) {
		struct kprobe *kp;
		list_for_each_entry_rcu(kp, &p->list, list)
			kp->flags |= KPROBE_FLAG_GONE;
		p->post_handler = nullptr;
		p->break_handler = nullptr;
		kill_optimized_kprobe(p);
	}
	arch_remove_kprobe(p);
}

int kprobes_module_callback(struct notifier_block *, unsigned long val, void *data)
{
	auto *mod = static_cast<struct module *>(data);
	if (val != MODULE_STATE_GOING && val != MODULE_STATE_LIVE)
		return NOTIFY_DONE;
	// A live module's start-up code is about to be freed; a going
	// module's whole code.
	const bool checkcore = val == MODULE_STATE_GOING;
	MutexGuard guard(kprobe_mutex);
	for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		struct kprobe *p;
		hlist_for_each_entry_rcu(p, &kprobe_table[i], hlist) {
			const auto addr = reinterpret_cast<unsigned long>(p->addr);
			if (!kprobe_gone(p) && (within_module_init(addr, mod) ||
						(checkcore && within_module_core(addr, mod))))
				kill_kprobe(p);
		}
	}
	return NOTIFY_DONE;
}

constinit struct notifier_block kprobe_module_nb = {kprobes_module_callback, nullptr, 0};

// ---------------------------------------------------------------- global switch

void arm_all_kprobes()
{
	MutexGuard guard(kprobe_mutex);
	if (!kprobes_all_disarmed)
		return;
	// Cleared first so that arming does not skip.
	kprobes_all_disarmed = false;
	for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		struct kprobe *p;
		hlist_for_each_entry_rcu(p, &kprobe_table[i], hlist) {
			if (!kprobe_disabled(p))
				arm_kprobe(p);
		}
	}
	printk(KERN_INFO "Kprobes globally enabled\n");
}

void disarm_all_kprobes()
{
	{
		MutexGuard guard(kprobe_mutex);
		if (kprobes_all_disarmed)
			return;
		kprobes_all_disarmed = true;
		printk(KERN_INFO "Kprobes globally disabled\n");
		for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
			struct kprobe *p;
			hlist_for_each_entry_rcu(p, &kprobe_table[i], hlist) {
				if (!kprobe_disabled(p))
					disarm_kprobe(p, false);
			}
		}
	}
	wait_for_kprobe_optimizer();
}

// ---------------------------------------------------------------- start-up

extern "C" unsigned long __start_kprobe_blacklist[], __stop_kprobe_blacklist[];

int populate_kprobe_blacklist(unsigned long *start, unsigned long *end)
{
	for (unsigned long *iter = start; iter < end; iter++) {
		const unsigned long entry = *iter;
		unsigned long size, offset;
		if (!kernel_text_address(entry) || !kallsyms_lookup_size_offset(entry, &size, &offset)) {
			printk(KERN_ERR "Failed to find blacklist at %p\n", reinterpret_cast<void *>(entry));
			continue;
		}
		auto *ent = static_cast<struct kprobe_blacklist_entry *>(kmalloc(sizeof(struct kprobe_blacklist_entry), GFP_KERNEL));
		if (!ent)
			return -ENOMEM;
		ent->start_addr = entry - offset;
		ent->end_addr = entry - offset + size;
		INIT_LIST_HEAD(&ent->list);
		list_add_tail(&ent->list, &kprobe_blacklist);
	}
	return 0;
}

int kprobe_exceptions_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *args = static_cast<struct die_args *>(data);
	if (args->regs && user_mode(args->regs))
		return NOTIFY_DONE;
	if (val == DIE_GPF && kprobe_running() && kprobe_fault_handler(args->regs, args->trapnr))
		return NOTIFY_STOP;
	return NOTIFY_DONE;
}
NOKPROBE_SYMBOL(kprobe_exceptions_notify);

constinit struct notifier_block kprobe_exceptions_nb = {kprobe_exceptions_notify, nullptr, 0x7fffffff};

int __init init_kprobes()
{
	for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
		INIT_HLIST_HEAD(&kprobe_table[i]);
		INIT_HLIST_HEAD(&kretprobe_inst_table[i]);
		raw_spin_lock_init(&kretprobe_table_locks[i].lock);
	}
	const int err = populate_kprobe_blacklist(__start_kprobe_blacklist, __stop_kprobe_blacklist);
	if (err) {
		printk(KERN_ERR "kprobes: failed to populate blacklist: %d\n", err);
		printk(KERN_ERR "Please take care of using kprobes.\n");
	}
	for (int i = 0; kretprobe_blacklist[i].name; i++) {
		kretprobe_blacklist[i].addr =
			reinterpret_cast<void *>(kallsyms_lookup_name(kretprobe_blacklist[i].name));
		if (!kretprobe_blacklist[i].addr)
			printk("kretprobe: lookup failed: %s\n", kretprobe_blacklist[i].name);
	}
	kprobes_allow_optimization = true;
	kprobes_all_disarmed = false;
	INIT_DELAYED_WORK(&optimizing_work, kprobe_optimizer);
	// The detour buffer of an optimized probe.
	kprobe_optinsn_slots.insn_size = 120;
	arch_init_kprobes();
	register_die_notifier(&kprobe_exceptions_nb);
	register_module_notifier(&kprobe_module_nb);
	WRITE_ONCE(kprobes_initialized, true);
	return 0;
}
device_initcall(init_kprobes);

// ---------------------------------------------------------------- debugfs

void report_probe(struct seq_file *pi, struct kprobe *p, const char *sym, int offset,
		  const char *modname, struct kprobe *pp)
{
	const char *kind = "k";
	if (p->pre_handler == pre_handler_kretprobe)
		kind = "r";
	else if (p->pre_handler == setjmp_pre_handler)
		kind = "j";
	if (sym)
		seq_printf(pi, "%p  %s  %s+0x%x  %s ", p->addr, kind, sym, offset, modname ? modname : " ");
	else
		seq_printf(pi, "%p  %s  %p ", p->addr, kind, p->addr);
	if (!pp)
		pp = p;
	seq_printf(pi, "%s%s%s%s\n", kprobe_gone(p) ? "[GONE]" : "",
		   (kprobe_disabled(p) && !kprobe_gone(p)) ? "[DISABLED]" : "",
		   kprobe_optimized(pp) ? "[OPTIMIZED]" : "", kprobe_ftrace(pp) ? "[FTRACE]" : "");
}

// The position is the bucket.
void *kprobe_seq_start(struct seq_file *, loff_t *pos)
{
	return *pos < KPROBE_TABLE_SIZE ? pos : nullptr;
}

void *kprobe_seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos < KPROBE_TABLE_SIZE ? pos : nullptr;
}

void kprobe_seq_stop(struct seq_file *, void *) {}

int show_kprobe_addr(struct seq_file *pi, void *v)
{
	const auto i = static_cast<unsigned int>(*static_cast<loff_t *>(v));
	char namebuf[KSYM_NAME_LEN];
	MutexGuard guard(kprobe_mutex);
	struct kprobe *p;
	hlist_for_each_entry_rcu(p, &kprobe_table[i], hlist) {
		unsigned long size = 0, offset = 0;
		char *modname = nullptr;
		const char *sym = kallsyms_lookup(reinterpret_cast<unsigned long>(p->addr), &size,
						  &offset, &modname, namebuf);
		if (kprobe_aggrprobe(p)) {
			struct kprobe *kp;
			list_for_each_entry_rcu(kp, &p->list, list)
				report_probe(pi, kp, sym, int(offset), modname, p);
		} else {
			report_probe(pi, p, sym, int(offset), modname, nullptr);
		}
	}
	return 0;
}

constexpr struct seq_operations kprobes_seq_ops = {
	.start = kprobe_seq_start,
	.stop = kprobe_seq_stop,
	.next = kprobe_seq_next,
	.show = show_kprobe_addr,
};

int kprobes_open(struct inode *, struct file *filp) { return seq_open(filp, &kprobes_seq_ops); }

constexpr struct file_operations debugfs_kprobes_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kprobes_open,
	.release = seq_release,
};

void *kprobe_blacklist_seq_start(struct seq_file *, loff_t *pos)
{
	return seq_list_start(&kprobe_blacklist, *pos);
}

void *kprobe_blacklist_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	return seq_list_next(v, &kprobe_blacklist, pos);
}

int kprobe_blacklist_seq_show(struct seq_file *m, void *v)
{
	auto *ent = list_entry(static_cast<struct list_head *>(v), struct kprobe_blacklist_entry, list);
	seq_printf(m, "0x%p-0x%p\t%ps\n", reinterpret_cast<void *>(ent->start_addr),
		   reinterpret_cast<void *>(ent->end_addr), reinterpret_cast<void *>(ent->start_addr));
	return 0;
}

constexpr struct seq_operations kprobe_blacklist_seq_ops = {
	.start = kprobe_blacklist_seq_start,
	.stop = kprobe_seq_stop,
	.next = kprobe_blacklist_seq_next,
	.show = kprobe_blacklist_seq_show,
};

int kprobe_blacklist_open(struct inode *, struct file *filp)
{
	return seq_open(filp, &kprobe_blacklist_seq_ops);
}

constexpr struct file_operations debugfs_kprobe_blacklist_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kprobe_blacklist_open,
	.release = seq_release,
};

ssize_t read_enabled_file_bool(struct file *, char __user *user_buf, size_t count, loff_t *ppos)
{
	const char buf[3] = {kprobes_all_disarmed ? '0' : '1', '\n', 0};
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

ssize_t write_enabled_file_bool(struct file *, const char __user *user_buf, size_t count, loff_t *)
{
	char buf[32];
	const size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	buf[buf_size] = '\0';
	switch (buf[0]) {
	case 'y':
	case 'Y':
	case '1':
		arm_all_kprobes();
		break;
	case 'n':
	case 'N':
	case '0':
		disarm_all_kprobes();
		break;
	default:
		return -EINVAL;
	}
	return ssize_t(count);
}

constexpr struct file_operations fops_kp = {
	.llseek = default_llseek,
	.read = read_enabled_file_bool,
	.write = write_enabled_file_bool,
};

int __init debugfs_kprobe_init()
{
	struct dentry *dir = debugfs_create_dir("kprobes", nullptr);
	if (!dir)
		return -ENOMEM;
	if (!debugfs_create_file("list", 0444, dir, nullptr, &debugfs_kprobes_operations) ||
	    !debugfs_create_file("enabled", 0600, dir, nullptr, &fops_kp) ||
	    !debugfs_create_file("blacklist", 0444, dir, nullptr, &debugfs_kprobe_blacklist_ops)) {
		debugfs_remove_recursive(dir);
		return -ENOMEM;
	}
	return 0;
}
late_initcall(debugfs_kprobe_init);

} // namespace

// ---------------------------------------------------------------- jump optimisation, outside

struct kprobe *get_optimized_kprobe(unsigned long addr)
{
	// A jump covers at most the 5 bytes plus the rest of the last
	// instruction it cuts into.
	constexpr unsigned long MAX_OPTIMIZED_LENGTH = MAX_INSN_SIZE + RELATIVE_ADDR_SIZE;
	struct kprobe *p = nullptr;
	for (unsigned long i = 1; !p && i < MAX_OPTIMIZED_LENGTH; i++)
		p = get_kprobe(reinterpret_cast<void *>(addr - i));
	if (p && kprobe_optready(p) && arch_within_optimized_kprobe(to_optimized(p), addr))
		return p;
	return nullptr;
}

// A processor can meet the breakpoint outside the patcher's guard: its
// fetch of the breakpoint older than the patch that now writes or removes
// the jump's displacement behind it. Stepping the probe's own slot would
// then resume inside that displacement; the detour buffer runs every
// instruction the jump covers and is right in every state of the text. It
// is freed only after a scheduler synchronisation, as a queued probe is.
bool kprobe_takes_detour(struct kprobe *p)
{
	if (kprobe_optimized(p))
		return true;
	if (!kprobe_aggrprobe(p))
		return false;
	const struct optimized_kprobe *op = to_optimized(p);
	return READ_ONCE(op->optinsn.size) && READ_ONCE(op->list.next) != &op->list;
}
NOKPROBE_SYMBOL(kprobe_takes_detour);

void wait_for_kprobe_optimizer(void)
{
	for (;;) {
		{
			MutexGuard guard(kprobe_mutex);
			if (list_empty(&optimizing_list) && list_empty(&unoptimizing_list))
				return;
		}
		flush_delayed_work(&optimizing_work);
		cpu_relax();
	}
}

constinit int sysctl_kprobes_optimization;

int proc_kprobes_optimization_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
				      loff_t *ppos)
{
	MutexGuard guard(kprobe_sysctl_mutex);
	{
		MutexGuard probes(kprobe_mutex);
		sysctl_kprobes_optimization = kprobes_allow_optimization ? 1 : 0;
	}
	const int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (sysctl_kprobes_optimization)
		optimize_all_kprobes();
	else
		unoptimize_all_kprobes();
	return ret;
}
