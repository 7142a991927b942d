// Function tracing, the generic half: one record per traceable call site
// of the image and of every module, the callback sets that want them, and
// the conversion of the records' wanted states into code changes through
// the x86 half (arch/x86/kernel/ftrace.cpp).
//
// Lock order: a set's regex_lock, then ftrace_lock, then text_mutex (taken
// by the x86 half around its writes). The trampolines and the dispatch
// routines below take no lock: lists are published with release barriers,
// hashes are swapped and freed after an RCU-sched grace period, and a set
// that is not static data is freed only after every processor ran
// ftrace_sync.
//
// Any inconsistency kills function tracing for good (ftrace_kill): the call
// sites keep whatever state they had and nothing is patched again.
#include <asm/alternative.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/ftrace.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sort.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/trace_clock.h>
#include <varno/workqueue.h>

#include "ftrace_internal.h"

extern "C" {
extern unsigned long __start_mcount_loc[], __stop_mcount_loc[];

DEFINE_MUTEX(ftrace_lock);

int ftrace_disabled; // set once, never cleared
int ftrace_enabled;  // the sysctl
int last_ftrace_enabled;
int ftrace_start_up;
unsigned long ftrace_update_tot_cnt;
u64 ftrace_update_time;

ftrace_func_t ftrace_trace_function = ftrace_stub;
ftrace_func_t ftrace_pid_function = ftrace_stub;
ftrace_func_t saved_ftrace_func;
struct ftrace_ops *function_trace_op;
struct ftrace_ops *set_function_trace_op;

struct ftrace_page *ftrace_pages_start;
struct ftrace_page *ftrace_pages;

constinit struct ftrace_ops ftrace_list_end =
	FTRACE_OPS_INIT(ftrace_list_end, ftrace_stub, FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_STUB);
struct ftrace_ops *ftrace_ops_list = &ftrace_list_end;
struct ftrace_ops *ftrace_control_list = &ftrace_list_end;
}

namespace {

// ---- Kill switch -------------------------------------------------------------------

void clear_ftrace_function_all()
{
	ftrace_trace_function = ftrace_stub;
	ftrace_pid_function = ftrace_stub;
}

} // namespace

extern "C" {

void clear_ftrace_function(void)
{
	clear_ftrace_function_all();
}

void ftrace_kill(void)
{
	ftrace_disabled = 1;
	ftrace_enabled = 0;
	clear_ftrace_function_all();
}

int ftrace_is_dead(void)
{
	return ftrace_disabled;
}

void ftrace_bug(int failed, unsigned long ip)
{
	switch (failed) {
	case -EFAULT:
		FTRACE_WARN_ON_ONCE(1);
		printk(KERN_INFO "ftrace faulted on modifying ");
		pr_cont("[<%p>] %pS\n", reinterpret_cast<void *>(ip), reinterpret_cast<void *>(ip));
		break;
	case -EINVAL: {
		FTRACE_WARN_ON_ONCE(1);
		unsigned char actual[MCOUNT_INSN_SIZE] = {};
		probe_kernel_read(actual, reinterpret_cast<void *>(ip), MCOUNT_INSN_SIZE);
		printk(KERN_INFO "ftrace failed to modify ");
		pr_cont("[<%p>] %pS", reinterpret_cast<void *>(ip), reinterpret_cast<void *>(ip));
		pr_cont(" actual: %02x:%02x:%02x:%02x:%02x\n", actual[0], actual[1], actual[2], actual[3],
		       actual[4]);
		break;
	}
	case -EPERM:
		FTRACE_WARN_ON_ONCE(1);
		printk(KERN_INFO "ftrace faulted on writing ");
		pr_cont("[<%p>] %pS\n", reinterpret_cast<void *>(ip), reinterpret_cast<void *>(ip));
		break;
	default:
		FTRACE_WARN_ON_ONCE(1);
		printk(KERN_INFO "ftrace faulted on unknown error ");
		pr_cont("[<%p>] %pS\n", reinterpret_cast<void *>(ip), reinterpret_cast<void *>(ip));
		break;
	}
}

// ---- Record lookups ------------------------------------------------------------------

unsigned long ftrace_get_addr_new(struct dyn_ftrace *rec)
{
	return reinterpret_cast<unsigned long>(rec->flags & FTRACE_FL_REGS ? ftrace_regs_caller : ftrace_caller);
}

unsigned long ftrace_get_addr_curr(struct dyn_ftrace *rec)
{
	return reinterpret_cast<unsigned long>(rec->flags & FTRACE_FL_REGS_EN ? ftrace_regs_caller : ftrace_caller);
}

// Walked without the lock from the breakpoint handler and from probes:
// blocks are only appended, and freed only when their module goes.
notrace unsigned long ftrace_location_range(unsigned long start, unsigned long end)
{
	for (struct ftrace_page *pg = READ_ONCE(ftrace_pages_start); pg; pg = READ_ONCE(pg->next)) {
		if (pg->index <= 0)
			continue;
		if (end < pg->records[0].ip || start >= pg->records[pg->index - 1].ip + MCOUNT_INSN_SIZE)
			continue;
		int lo = 0, hi = pg->index - 1;
		while (lo <= hi) {
			const int mid = lo + (hi - lo) / 2;
			const unsigned long ip = pg->records[mid].ip;
			if (end < ip)
				hi = mid - 1;
			else if (start >= ip + MCOUNT_INSN_SIZE)
				lo = mid + 1;
			else
				return ip;
		}
	}
	return 0;
}

notrace unsigned long ftrace_location(unsigned long ip)
{
	return ftrace_location_range(ip, ip);
}

int ftrace_text_reserved(const void *start, const void *end)
{
	return ftrace_location_range(reinterpret_cast<unsigned long>(start), reinterpret_cast<unsigned long>(end)) !=
	       0;
}

// ---- Record actions -----------------------------------------------------------------

} // extern "C"

namespace {

int ftrace_check_record(struct dyn_ftrace *rec, int enable, bool update)
{
	unsigned long flag = 0;
	if (enable && ftrace_rec_count(rec))
		flag = FTRACE_FL_ENABLED;
	// A regs change: the wanted trampoline differs from the one called.
	if (flag && !(rec->flags & FTRACE_FL_REGS) != !(rec->flags & FTRACE_FL_REGS_EN))
		flag |= FTRACE_FL_REGS;
	if ((rec->flags & FTRACE_FL_ENABLED) == flag)
		return FTRACE_UPDATE_IGNORE;
	if (flag) {
		const bool was_enabled = rec->flags & FTRACE_FL_ENABLED;
		if (update) {
			rec->flags |= FTRACE_FL_ENABLED;
			if (flag & FTRACE_FL_REGS) {
				if (rec->flags & FTRACE_FL_REGS)
					rec->flags |= FTRACE_FL_REGS_EN;
				else
					rec->flags &= ~FTRACE_FL_REGS_EN;
			}
		}
		return was_enabled ? FTRACE_UPDATE_MODIFY_CALL : FTRACE_UPDATE_MAKE_CALL;
	}
	if (update) {
		if (!ftrace_rec_count(rec))
			rec->flags = 0;
		else
			rec->flags &= ~FTRACE_FL_ENABLED;
	}
	return FTRACE_UPDATE_MAKE_NOP;
}

constinit struct ftrace_rec_iter ftrace_rec_iter_state;

} // namespace

extern "C" {

int ftrace_test_record(struct dyn_ftrace *rec, int enable)
{
	return ftrace_check_record(rec, enable, false);
}

int ftrace_update_record(struct dyn_ftrace *rec, int enable)
{
	return ftrace_check_record(rec, enable, true);
}

struct ftrace_rec_iter *ftrace_rec_iter_start(void)
{
	struct ftrace_rec_iter *iter = &ftrace_rec_iter_state;
	iter->pg = ftrace_pages_start;
	iter->index = 0;
	while (iter->pg && !iter->pg->index)
		iter->pg = iter->pg->next;
	return iter->pg ? iter : nullptr;
}

struct ftrace_rec_iter *ftrace_rec_iter_next(struct ftrace_rec_iter *iter)
{
	iter->index++;
	if (iter->index >= iter->pg->index) {
		iter->pg = iter->pg->next;
		iter->index = 0;
		while (iter->pg && !iter->pg->index)
			iter->pg = iter->pg->next;
	}
	return iter->pg ? iter : nullptr;
}

struct dyn_ftrace *ftrace_rec_iter_record(struct ftrace_rec_iter *iter)
{
	return &iter->pg->records[iter->index];
}

// ---- Code update ------------------------------------------------------------------------

} // extern "C"

namespace {

void ftrace_sync(struct work_struct *) {}
void ftrace_sync_ipi(void *) {}

} // namespace

extern "C" {

void ftrace_modify_all_code(int command)
{
	const bool update = command & FTRACE_UPDATE_TRACE_FUNC;
	// While the sites change, the list function checks every set's hashes,
	// so that no callback sees a function it did not ask for.
	if (update && FTRACE_WARN_ON(ftrace_update_ftrace_func(ftrace_ops_list_func)))
		return;
	if (command & FTRACE_UPDATE_CALLS)
		ftrace_replace_code(1);
	else if (command & FTRACE_DISABLE_CALLS)
		ftrace_replace_code(0);
	if (update && ftrace_trace_function != ftrace_ops_list_func) {
		WRITE_ONCE(function_trace_op, set_function_trace_op);
		smp_wmb();
		// Every processor sees the new set before the direct call to its
		// callback is patched in.
		if (!irqs_disabled())
			smp_call_function(ftrace_sync_ipi, nullptr, 1);
		if (FTRACE_WARN_ON(ftrace_update_ftrace_func(ftrace_trace_function)))
			return;
	}
	if (command & FTRACE_START_FUNC_RET)
		FTRACE_WARN_ON(ftrace_enable_ftrace_graph_caller());
	else if (command & FTRACE_STOP_FUNC_RET)
		FTRACE_WARN_ON(ftrace_disable_ftrace_graph_caller());
}

void ftrace_run_update_code(int command)
{
	if (FTRACE_WARN_ON(ftrace_arch_code_modify_prepare()))
		return;
	WRITE_ONCE(function_trace_stop, function_trace_stop + 1);
	arch_ftrace_update_code(command);
	WRITE_ONCE(function_trace_stop, function_trace_stop - 1);
	FTRACE_WARN_ON(ftrace_arch_code_modify_post_process());
}

void ftrace_startup_enable(int command)
{
	if (saved_ftrace_func != ftrace_trace_function) {
		saved_ftrace_func = ftrace_trace_function;
		command |= FTRACE_UPDATE_TRACE_FUNC;
	}
	if (!command || !ftrace_enabled)
		return;
	ftrace_run_update_code(command);
}

// The single-record form, for the sites of a module being loaded.
int __ftrace_replace_code(struct dyn_ftrace *rec, int enable)
{
	const unsigned long ftrace_addr = ftrace_get_addr_new(rec);
	const unsigned long ftrace_old_addr = ftrace_get_addr_curr(rec);
	switch (ftrace_update_record(rec, enable)) {
	case FTRACE_UPDATE_IGNORE:
		return 0;
	case FTRACE_UPDATE_MAKE_CALL:
		return ftrace_make_call(rec, ftrace_addr);
	case FTRACE_UPDATE_MAKE_NOP:
		return ftrace_make_nop(nullptr, rec, ftrace_old_addr);
	case FTRACE_UPDATE_MODIFY_CALL:
		return ftrace_modify_call(rec, ftrace_old_addr, ftrace_addr);
	}
	return -1;
}

} // extern "C"

// ---- Recording call sites ---------------------------------------------------------------

namespace {

int ftrace_cmp_ips(const void *a, const void *b)
{
	const unsigned long x = *static_cast<const unsigned long *>(a);
	const unsigned long y = *static_cast<const unsigned long *>(b);
	return x < y ? -1 : x > y ? 1 : 0;
}

void ftrace_swap_ips(void *a, void *b, int)
{
	auto *x = static_cast<unsigned long *>(a);
	auto *y = static_cast<unsigned long *>(b);
	const unsigned long t = *x;
	*x = *y;
	*y = t;
}

// Whether the address words are in ascending order already. The image's
// table comes from the link in address order, and one pass over its tens
// of thousands of words costs far less than the heap sort's compares.
// Two words a step, each compared with the one before it.
bool ips_ascending(const unsigned long *start, unsigned long count)
{
	if (count < 2)
		return true;
	unsigned long prev = start[0], i = 1;
	for (; i + 1 < count; i += 2) {
		const unsigned long a = start[i], b = start[i + 1];
		if (prev > a || a > b)
			return false;
		prev = b;
	}
	return i == count || prev <= start[i];
}

unsigned int order_for_pages(unsigned long pages)
{
	unsigned int order = 0;
	while ((1UL << order) < pages)
		order++;
	return order;
}

void free_ftrace_pages(struct ftrace_page *pg)
{
	while (pg) {
		struct ftrace_page *next = pg->next;
		if (pg->records)
			free_pages(reinterpret_cast<unsigned long>(pg->records),
				   order_for_pages(static_cast<unsigned long>(pg->size) / ENTRIES_PER_PAGE));
		kfree(pg);
		pg = next;
	}
}

// Blocks for `count` records: each the smallest power of two pages that
// holds the rest, shrunk while a whole spare page would stay unused.
struct ftrace_page *ftrace_allocate_pages(unsigned long count)
{
	struct ftrace_page *start = nullptr, **link = &start;
	unsigned long remaining = count;
	while (remaining) {
		auto *pg = static_cast<struct ftrace_page *>(kzalloc(sizeof(struct ftrace_page), GFP_KERNEL));
		if (!pg)
			break;
		unsigned int order = order_for_pages(DIV_ROUND_UP(remaining, ENTRIES_PER_PAGE));
		while (order && (4096UL << order) / ENTRY_SIZE >= remaining + ENTRIES_PER_PAGE)
			order--;
		for (;;) {
			pg->records = reinterpret_cast<struct dyn_ftrace *>(
				__get_free_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO, order));
			if (pg->records || !order)
				break;
			order >>= 1;
		}
		if (!pg->records) {
			kfree(pg);
			break;
		}
		pg->size = static_cast<int>((4096UL << order) / ENTRY_SIZE);
		*link = pg;
		link = &pg->next;
		remaining -= remaining < static_cast<unsigned long>(pg->size) ? remaining
									     : static_cast<unsigned long>(pg->size);
	}
	if (remaining) {
		free_ftrace_pages(start);
		printk(KERN_INFO "ftrace: FAILED to allocate memory for functions\n");
		return nullptr;
	}
	return start;
}

// The code that lives as long as its records: the image's permanent
// text, or a module's core text.
struct PermanentText {
	unsigned long start;
	unsigned long size;

	bool holds(unsigned long ip) const { return ip - start < size; }
};

PermanentText permanent_text(struct module *mod)
{
	if (!mod)
		return {reinterpret_cast<unsigned long>(_text),
			reinterpret_cast<unsigned long>(_etext) - reinterpret_cast<unsigned long>(_text)};
	return {reinterpret_cast<unsigned long>(mod->module_core), mod->core_text_size};
}

// Fills the group's blocks, from `pg` on, with the table's addresses in
// order, skipping the padding between tables and sites in code freed
// after start-up; a block is left for the next when it is full. Answers
// the last block filled. The records are written through a cursor, as
// the table has tens of thousands of words and a block's count is only
// needed once it is done.
struct ftrace_page *fill_records(struct ftrace_page *pg, const unsigned long *p, const unsigned long *end,
				 const PermanentText text)
{
	struct dyn_ftrace *rec = pg->records + pg->index;
	struct dyn_ftrace *rec_end = pg->records + pg->size;
	for (; p < end; p++) {
		const unsigned long addr = *p;
		if (!addr || !text.holds(addr))
			continue;
		if (rec == rec_end) {
			pg->index = static_cast<int>(rec - pg->records);
			if (WARN_ON(!pg->next))
				return pg;
			pg = pg->next;
			rec = pg->records + pg->index;
			rec_end = pg->records + pg->size;
		}
		rec->ip = addr;
		rec++;
	}
	pg->index = static_cast<int>(rec - pg->records);
	return pg;
}

int referencing_sets_for_module(bool *per_record)
{
	int ref = 0;
	*per_record = false;
	for (struct ftrace_ops *ops = ftrace_ops_list; ops != &ftrace_list_end; ops = ops->next) {
		if (!(ops->flags & FTRACE_OPS_FL_ENABLED))
			continue;
		if (ops_traces_all(ops))
			ref++;
		else
			*per_record = true;
	}
	return ref;
}

unsigned long record_references(unsigned long ref, bool per_record, unsigned long ip)
{
	unsigned long cnt = ref;
	if (!per_record)
		return cnt;
	for (struct ftrace_ops *ops = ftrace_ops_list; ops != &ftrace_list_end; ops = ops->next) {
		if (!(ops->flags & FTRACE_OPS_FL_ENABLED) || ops_traces_all(ops))
			continue;
		struct ftrace_hash *filter = ops->func_hash->filter_hash;
		if (filter && filter->count && ftrace_lookup_ip(filter, ip) &&
		    !ftrace_lookup_ip(ops->func_hash->notrace_hash, ip))
			cnt++;
	}
	return cnt;
}

// Turns the new group's calls to __fentry__ into no-ops, enabling at once
// those that started sets want.
void ftrace_update_code(struct module *mod, struct ftrace_page *new_pgs)
{
	const u64 start = trace_clock_local();
	unsigned long converted = 0;
	bool per_record = false;
	const unsigned long ref = mod ? static_cast<unsigned long>(referencing_sets_for_module(&per_record)) : 0;
	for (struct ftrace_page *pg = new_pgs; pg; pg = pg->next) {
		if (!mod) {
			// The image at start-up: its records count no sets (that is
			// for modules), so their flags stay the zero their block was
			// allocated with and none is enabled at once; the block is
			// converted in one pass.
			if (ftrace_disabled)
				goto out;
			int err;
			const int done = ftrace_make_nops_direct(pg->records, pg->index, &err);
			converted += static_cast<unsigned long>(done);
			if (err) {
				ftrace_bug(err, pg->records[done].ip);
				goto out;
			}
			continue;
		}
		for (int i = 0; i < pg->index; i++) {
			if (ftrace_disabled)
				goto out;
			struct dyn_ftrace *rec = &pg->records[i];
			rec->flags = record_references(ref, per_record, rec->ip);
			const int ret = ftrace_make_nop(mod, rec, reinterpret_cast<unsigned long>(__fentry__));
			if (ret) {
				ftrace_bug(ret, rec->ip);
				goto out;
			}
			converted++;
			if (ftrace_start_up && ftrace_rec_count(rec)) {
				const int err = __ftrace_replace_code(rec, 1);
				if (err)
					ftrace_bug(err, rec->ip);
			}
		}
	}
out:
	ftrace_update_tot_cnt += converted;
	ftrace_update_time = trace_clock_local() - start;
}

int ftrace_process_locs(struct module *mod, unsigned long *start, unsigned long *end)
{
	const unsigned long count = static_cast<unsigned long>(end - start);
	if (!count)
		return 0;
	if (!ips_ascending(start, count))
		sort(start, count, sizeof(*start), ftrace_cmp_ips, ftrace_swap_ips);

	struct ftrace_page *start_pg = ftrace_allocate_pages(count);
	if (!start_pg)
		return -ENOMEM;

	MutexGuard guard(ftrace_lock);
	if (!mod) {
		WARN_ON(ftrace_pages || ftrace_pages_start);
		ftrace_pages = ftrace_pages_start = start_pg;
	} else {
		if (!ftrace_pages) {
			free_ftrace_pages(start_pg);
			return -ENOMEM;
		}
		if (WARN_ON(ftrace_pages->next)) {
			while (ftrace_pages->next)
				ftrace_pages = ftrace_pages->next;
		}
	}

	struct ftrace_page *pg = fill_records(start_pg, start, end, permanent_text(mod));
	// Blocks that got nothing stay linked: empty blocks are skipped by
	// every walk and freed with their group.
	struct ftrace_page *last = pg;
	while (last->next)
		last = last->next;
	if (mod) {
		// Published after the records are filled: lock-free walkers see a
		// whole group or none of it.
		smp_wmb();
		WRITE_ONCE(ftrace_pages->next, start_pg);
	}
	ftrace_pages = last;

	if (!mod) {
		IrqSaveGuard irqs;
		ftrace_update_code(nullptr, start_pg);
	} else {
		ftrace_update_code(mod, start_pg);
	}
	return 0;
}

int ftrace_module_notify_exit(struct notifier_block *, unsigned long val, void *data)
{
	if (val == MODULE_STATE_GOING)
		ftrace_release_mod(static_cast<struct module *>(data));
	return 0;
}

struct notifier_block ftrace_module_exit_nb = {
	.notifier_call = ftrace_module_notify_exit,
	.next = nullptr,
	.priority = INT_MIN, // after every other user of the module
};

} // namespace

extern "C" {

void ftrace_module_init(struct module *mod)
{
	if (ftrace_disabled || !mod->num_ftrace_callsites)
		return;
	ftrace_process_locs(mod, mod->ftrace_callsites, mod->ftrace_callsites + mod->num_ftrace_callsites);
}

void ftrace_release_mod(struct module *mod)
{
	MutexGuard guard(ftrace_lock);
	if (ftrace_disabled)
		return;
	const auto core = reinterpret_cast<unsigned long>(mod->module_core);
	struct ftrace_page **last_pg = &ftrace_pages_start;
	struct ftrace_page *prev = nullptr;
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = *last_pg) {
		const bool is_mod = pg->index > 0 && pg->records[0].ip >= core &&
				    pg->records[0].ip < core + mod->core_size;
		// An empty block belongs with the group before it, never with
		// the image's first block.
		const bool empty_of_mod = !pg->index && prev && prev->index > 0 &&
					  prev->records[0].ip >= core &&
					  prev->records[0].ip < core + mod->core_size;
		if (is_mod || empty_of_mod) {
			if (FTRACE_WARN_ON(pg == ftrace_pages_start))
				return;
			if (pg == ftrace_pages)
				ftrace_pages = prev;
			*last_pg = pg->next;
			pg->next = nullptr;
			// Lock-free walkers of the list (the breakpoint handler)
			// may still be looking at the block.
			synchronize_sched();
			free_ftrace_pages(pg);
			continue;
		}
		prev = pg;
		last_pg = &pg->next;
	}
}

void __init ftrace_init(void)
{
	{
		IrqSaveGuard irqs;
		if (ftrace_dyn_arch_init())
			ftrace_disabled = 1;
	}
	if (ftrace_disabled)
		return;
	const unsigned long count = static_cast<unsigned long>(__stop_mcount_loc - __start_mcount_loc);
	if (!count) {
		printk(KERN_INFO "ftrace: No functions to be traced?\n");
		ftrace_disabled = 1;
		return;
	}
	printk(KERN_INFO "ftrace: allocating %ld entries in %ld pages\n", static_cast<long>(count),
	       static_cast<long>(count / ENTRIES_PER_PAGE + 1));
	last_ftrace_enabled = ftrace_enabled = 1;
	ftrace_process_locs(nullptr, __start_mcount_loc, __stop_mcount_loc);
	if (register_module_notifier(&ftrace_module_exit_nb))
		printk(KERN_WARNING "Failed to register trace ftrace module exit notifier\n");
	set_ftrace_early_filters();
}

// ---- The sysctl -----------------------------------------------------------------------

int ftrace_enable_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	MutexGuard guard(ftrace_lock);
	if (ftrace_disabled)
		return -ENODEV;
	const int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (ret || !write || last_ftrace_enabled == !!ftrace_enabled)
		return ret;
	last_ftrace_enabled = !!ftrace_enabled;
	if (ftrace_enabled) {
		if (ftrace_ops_list != &ftrace_list_end)
			update_ftrace_function();
		// The trampolines may point at the stub: patch them again.
		saved_ftrace_func = nullptr;
		if (ftrace_start_up)
			ftrace_startup_enable(FTRACE_UPDATE_CALLS |
					      (ftrace_graph_active ? FTRACE_START_FUNC_RET : 0));
	} else {
		ftrace_trace_function = ftrace_stub;
		if (ftrace_start_up)
			ftrace_run_update_code(FTRACE_DISABLE_CALLS |
					       (ftrace_graph_active ? FTRACE_STOP_FUNC_RET : 0));
	}
	return 0;
}

// Every processor has left any function-tracing callback once this
// returns (callbacks also run where RCU is not watching).
void ftrace_sync_all(void)
{
	schedule_on_each_cpu(ftrace_sync);
}

} // extern "C"
