// Callback sets of function tracing: their hashes turned into per-record
// reference counts, starting and stopping them, replacing a live set's
// hash, and the dispatch routines the trampolines call when more than one
// set (or a per-task or per-processor condition) is involved.
//
// Lock order: a set's regex_lock, then ftrace_lock.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "ftrace_internal.h"
#include "trace.h"

extern "C" {
constinit struct ftrace_ops global_ops =
	FTRACE_OPS_INIT(global_ops, ftrace_stub, FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_INITIALIZED);
constinit struct ftrace_ops control_ops = FTRACE_OPS_INIT(
	control_ops, ftrace_ops_control_func, FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_INITIALIZED);
int ftrace_graph_active;
LIST_HEAD(ftrace_pids);
}

namespace {

// ---- Reference counts ---------------------------------------------------------------

bool in_hash(struct ftrace_hash *hash, unsigned long ip)
{
	return ftrace_lookup_ip(hash, ip) != nullptr;
}

void __ftrace_hash_rec_update(struct ftrace_ops *ops, bool filter_hash, bool inc)
{
	if (!(ops->flags & FTRACE_OPS_FL_ENABLED))
		return;
	struct ftrace_hash *hash, *other_hash;
	bool all = false;
	unsigned long count = 0;
	if (filter_hash) {
		hash = ops->func_hash->filter_hash;
		other_hash = ops->func_hash->notrace_hash;
		all = ops_hash_empty(hash);
	} else {
		inc = !inc;
		hash = ops->func_hash->notrace_hash;
		other_hash = ops->func_hash->filter_hash;
		if (ops_hash_empty(hash))
			return;
	}
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next) {
		for (int i = 0; i < pg->index; i++) {
			struct dyn_ftrace *rec = &pg->records[i];
			bool match;
			if (all)
				match = !in_hash(other_hash, rec->ip);
			else if (filter_hash)
				match = in_hash(hash, rec->ip) && !in_hash(other_hash, rec->ip);
			else
				match = in_hash(hash, rec->ip) &&
					(ops_hash_empty(other_hash) || in_hash(other_hash, rec->ip));
			if (!match)
				continue;
			if (inc) {
				if (FTRACE_WARN_ON(ftrace_rec_count(rec) == FTRACE_REF_MAX - 1))
					return;
				rec->flags++;
				if (ops->flags & FTRACE_OPS_FL_SAVE_REGS)
					rec->flags |= FTRACE_FL_REGS;
			} else {
				if (FTRACE_WARN_ON(ftrace_rec_count(rec) == 0))
					return;
				rec->flags--;
			}
			count++;
			if (!all && count == hash->count)
				return;
		}
	}
}

void ftrace_hash_rec_update_modify(struct ftrace_ops *ops, bool filter_hash, bool inc)
{
	__ftrace_hash_rec_update(ops, filter_hash, inc);
	if (ops->func_hash != &global_ops.local_hash)
		return;
	// The other sets that share the top-level pair.
	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next)
		if (op != ops && op->func_hash == &global_ops.local_hash)
			__ftrace_hash_rec_update(op, filter_hash, inc);
}

void add_ftrace_ops(struct ftrace_ops **list, struct ftrace_ops *ops)
{
	ops->next = *list;
	// Lock-free walkers must see the set's link before the set.
	rcu_assign_pointer(*(list), ops);
}

} // namespace

extern "C" {

int remove_ftrace_ops(struct ftrace_ops **list, struct ftrace_ops *ops)
{
	if (*list == ops && ops->next == &ftrace_list_end) {
		WRITE_ONCE(*list, &ftrace_list_end);
		return 0;
	}
	struct ftrace_ops **p;
	for (p = list; *p != &ftrace_list_end; p = &(*p)->next)
		if (*p == ops)
			break;
	if (*p != ops)
		return -1;
	WRITE_ONCE(*p, (*p)->next);
	return 0;
}

void ftrace_ops_init(struct ftrace_ops *ops)
{
	if (ops->flags & FTRACE_OPS_FL_INITIALIZED)
		return;
	mutex_init(&ops->local_hash.regex_lock);
	mutex_init(&ops->regex_lock);
	ops->func_hash = &ops->local_hash;
	ops->flags |= FTRACE_OPS_FL_INITIALIZED;
}

int ftrace_hash_move(struct ftrace_ops *ops, int enable, struct ftrace_hash **dst, struct ftrace_hash *src)
{
	lockdep_assert_held(&ftrace_lock);
	const bool filter_hash = enable;
	// The references of the current hashes go first.
	ftrace_hash_rec_update_modify(ops, filter_hash, false);

	struct ftrace_hash *old_hash = *dst;
	struct ftrace_hash *new_hash;
	int ret = 0;
	if (ops_hash_empty(src)) {
		new_hash = &empty_hash;
	} else {
		new_hash = alloc_ftrace_hash(ftrace_hash_bits_for(src->count));
		if (!new_hash) {
			ret = -ENOMEM;
			new_hash = nullptr;
		} else {
			const unsigned long size = 1UL << src->size_bits;
			for (unsigned long i = 0; i < size; i++) {
				struct hlist_node *node = src->buckets[i].first;
				while (node) {
					struct hlist_node *next = node->next;
					auto *entry = container_of(node, struct ftrace_func_entry, hlist);
					hlist_del(&entry->hlist);
					src->count--;
					__add_hash_entry(new_hash, entry);
					node = next;
				}
			}
		}
	}
	if (new_hash) {
		rcu_assign_pointer(*(dst), new_hash);
		free_ftrace_hash_rcu(old_hash);
	}
	ftrace_hash_rec_update_modify(ops, filter_hash, true);
	return ret;
}

void ftrace_ops_update_code(struct ftrace_ops *ops)
{
	if ((ops->flags & FTRACE_OPS_FL_ENABLED) && ftrace_enabled)
		ftrace_run_update_code(FTRACE_UPDATE_CALLS);
}

// A set wants ip if its filter is empty or holds ip, and its notrace hash
// does not. Read without locks: hashes are freed after a grace period.
notrace int ftrace_ops_test(struct ftrace_ops *ops, unsigned long ip, void *regs)
{
	if (!regs && (ops->flags & FTRACE_OPS_FL_SAVE_REGS))
		return 0;
	struct ftrace_hash *filter = rcu_dereference(ops->func_hash->filter_hash);
	struct ftrace_hash *skip = rcu_dereference(ops->func_hash->notrace_hash);
	return (ops_hash_empty(filter) || ftrace_lookup_ip(filter, ip)) &&
	       (ops_hash_empty(skip) || !ftrace_lookup_ip(skip, ip));
}

void update_ftrace_function(void)
{
	ftrace_func_t func;
	struct ftrace_ops *first = ftrace_ops_list;
	if (first == &ftrace_list_end ||
	    (first->next == &ftrace_list_end && !(first->flags & FTRACE_OPS_FL_DYNAMIC) &&
	     (first->flags & FTRACE_OPS_FL_RECURSION_SAFE))) {
		set_function_trace_op = first;
		func = first->func;
	} else {
		set_function_trace_op = &ftrace_list_end;
		func = ftrace_ops_list_func;
	}
	update_function_graph_func();
	if (ftrace_trace_function == func)
		return;
	ftrace_trace_function = func;
}

int ftrace_startup(struct ftrace_ops *ops, int command)
{
	lockdep_assert_held(&ftrace_lock);
	if (ftrace_disabled)
		return -ENODEV;
	if (ops->flags & FTRACE_OPS_FL_DELETED)
		return -EINVAL;
	if (WARN_ON(ops->flags & FTRACE_OPS_FL_ENABLED))
		return -EBUSY;
	if (!core_kernel_data(reinterpret_cast<unsigned long>(ops)))
		ops->flags |= FTRACE_OPS_FL_DYNAMIC;
	if (ops->flags & FTRACE_OPS_FL_CONTROL) {
		auto *disabled = static_cast<int *>(__alloc_percpu(sizeof(int), alignof(int)));
		if (!disabled)
			return -ENOMEM;
		int cpu;
		for_each_possible_cpu(cpu)
			*per_cpu_ptr(disabled, cpu) = 1;
		ops->disabled = disabled;
		if (ftrace_control_list == &ftrace_list_end)
			add_ftrace_ops(&ftrace_ops_list, &control_ops);
		add_ftrace_ops(&ftrace_control_list, ops);
	} else {
		add_ftrace_ops(&ftrace_ops_list, ops);
	}
	if (ftrace_enabled)
		update_ftrace_function();
	ops->flags |= FTRACE_OPS_FL_ENABLED;
	ftrace_start_up++;
	__ftrace_hash_rec_update(ops, true, true);
	ftrace_startup_enable(command | FTRACE_UPDATE_CALLS);
	return 0;
}

int ftrace_shutdown(struct ftrace_ops *ops, int command)
{
	lockdep_assert_held(&ftrace_lock);
	if (ftrace_disabled)
		return -ENODEV;
	if (WARN_ON(!(ops->flags & FTRACE_OPS_FL_ENABLED)))
		return -EBUSY;
	int ret;
	if (ops->flags & FTRACE_OPS_FL_CONTROL) {
		ret = remove_ftrace_ops(&ftrace_control_list, ops);
		if (!ret && ftrace_control_list == &ftrace_list_end)
			ret = remove_ftrace_ops(&ftrace_ops_list, &control_ops);
	} else {
		ret = remove_ftrace_ops(&ftrace_ops_list, ops);
	}
	if (ret < 0)
		return ret;
	if (ftrace_enabled)
		update_ftrace_function();

	ftrace_start_up--;
	WARN_ON_ONCE(ftrace_start_up < 0);
	__ftrace_hash_rec_update(ops, true, false);
	ops->flags &= ~FTRACE_OPS_FL_ENABLED;

	command |= FTRACE_UPDATE_CALLS;
	if (saved_ftrace_func != ftrace_trace_function) {
		saved_ftrace_func = ftrace_trace_function;
		command |= FTRACE_UPDATE_TRACE_FUNC;
	}
	if (!ftrace_enabled) {
		if (ops->flags & FTRACE_OPS_FL_CONTROL) {
			free_percpu(ops->disabled);
			ops->disabled = nullptr;
		}
		return 0;
	}
	ftrace_run_update_code(command);
	if (ops->flags & (FTRACE_OPS_FL_DYNAMIC | FTRACE_OPS_FL_CONTROL)) {
		// A plain grace period is not enough: callbacks also run where
		// RCU does not watch.
		ftrace_sync_all();
		if (ops->flags & FTRACE_OPS_FL_CONTROL) {
			free_percpu(ops->disabled);
			ops->disabled = nullptr;
		}
	}
	return 0;
}

int register_ftrace_function(struct ftrace_ops *ops)
{
	ftrace_ops_init(ops);
	MutexGuard guard(ftrace_lock);
	return ftrace_startup(ops, 0);
}
EXPORT_SYMBOL(register_ftrace_function);

int unregister_ftrace_function(struct ftrace_ops *ops)
{
	MutexGuard guard(ftrace_lock);
	return ftrace_shutdown(ops, 0);
}
EXPORT_SYMBOL(unregister_ftrace_function);

int ftrace_nr_registered_ops(void)
{
	MutexGuard guard(ftrace_lock);
	int cnt = 0;
	for (struct ftrace_ops *ops = ftrace_ops_list; ops != &ftrace_list_end; ops = ops->next)
		cnt++;
	return cnt;
}

// ---- Dispatch ------------------------------------------------------------------------

notrace void ftrace_ops_list_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *,
				  struct pt_regs *regs)
{
	if (READ_ONCE(function_trace_stop))
		return;
	const unsigned long bit = 1UL << (TRACE_LIST_START + trace_context_offset());
	struct task_struct *task = current;
	if (task->trace_recursion & bit)
		return;
	task->trace_recursion |= bit;
	{
		PreemptDisableGuard preempt;
		for (struct ftrace_ops *op = rcu_dereference(ftrace_ops_list); op != &ftrace_list_end;
		     op = READ_ONCE(op->next)) {
			if (!ftrace_ops_test(op, ip, regs))
				continue;
			if (WARN_ON_ONCE(!op->func)) {
				WRITE_ONCE(function_trace_stop, 1);
				printk("op=%p %pS\n", static_cast<void *>(op), static_cast<void *>(op));
				break;
			}
			op->func(ip, parent_ip, op, regs);
		}
	}
	task->trace_recursion &= ~bit;
}

notrace void ftrace_ops_control_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *,
				     struct pt_regs *regs)
{
	constexpr unsigned long bit = 1UL << TRACE_CONTROL_BIT;
	struct task_struct *task = current;
	if (task->trace_recursion & bit)
		return;
	task->trace_recursion |= bit;
	{
		PreemptDisableGuard preempt;
		if (rcu_is_watching()) {
			for (struct ftrace_ops *op = rcu_dereference(ftrace_control_list); op != &ftrace_list_end;
			     op = READ_ONCE(op->next)) {
				if (op->flags & FTRACE_OPS_FL_STUB)
					continue;
				if (WARN_ON_ONCE(!(op->flags & FTRACE_OPS_FL_CONTROL)) || !op->disabled)
					continue;
				if (*this_cpu_ptr(op->disabled))
					continue;
				if (ftrace_ops_test(op, ip, regs))
					op->func(ip, parent_ip, op, regs);
			}
		}
	}
	task->trace_recursion &= ~bit;
}

notrace void ftrace_pid_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			     struct pt_regs *regs)
{
	if (!(current->trace & 1))
		return;
	READ_ONCE(ftrace_pid_function)(ip, parent_ip, op, regs);
}

} // extern "C"

// ---- Editing a set's hashes ----------------------------------------------------------------

extern "C" int match_records(struct ftrace_hash *hash, char *buff, int len, const char *mod, int not_)
{
	char *search = buff;
	int type = MATCH_FULL;
	int search_len = 0;
	if (len) {
		type = filter_parse_regex(buff, len, &search, &not_);
		search_len = static_cast<int>(strlen(search));
	} else {
		search = const_cast<char *>("");
		type = MATCH_END_ONLY;
	}
	MutexGuard guard(ftrace_lock);
	if (ftrace_disabled)
		return 0;
	int found = 0;
	char name[KSYM_NAME_LEN];
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next) {
		for (int i = 0; i < pg->index; i++) {
			struct dyn_ftrace *rec = &pg->records[i];
			unsigned long size, offset;
			char *modname = nullptr;
			const char *sym = kallsyms_lookup(rec->ip, &size, &offset, &modname, name);
			if (!sym)
				continue;
			if (mod && (!modname || strcmp(modname, mod) != 0))
				continue;
			if (!ftrace_match(sym, search, search_len, type))
				continue;
			struct ftrace_func_entry *entry = ftrace_lookup_ip(hash, rec->ip);
			if (not_) {
				if (entry)
					free_hash_entry(hash, entry);
			} else if (!entry && add_hash_entry(hash, rec->ip) < 0) {
				return -ENOMEM;
			}
			found = 1;
		}
	}
	return found;
}

namespace {

int ftrace_set_hash(struct ftrace_ops *ops, unsigned char *buf, int len, unsigned long ip, int remove,
		    int reset, int enable)
{
	if (ftrace_disabled)
		return -ENODEV;
	ftrace_ops_init(ops);
	MutexGuard regex(ops->func_hash->regex_lock);
	struct ftrace_hash **orig_hash =
		enable ? &ops->func_hash->filter_hash : &ops->func_hash->notrace_hash;
	struct ftrace_hash *hash = alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, *orig_hash);
	if (!hash)
		return -ENOMEM;
	int ret = 0;
	if (reset) {
		MutexGuard guard(ftrace_lock);
		ftrace_hash_clear(hash);
	}
	if (buf) {
		const int found = match_records(hash, reinterpret_cast<char *>(buf), len, nullptr, 0);
		if (found < 0)
			ret = found;
		else if (!found)
			ret = -EINVAL;
	}
	if (!ret && ip) {
		if (!ftrace_location(ip) || ftrace_location(ip) != ip) {
			ret = -EINVAL;
		} else if (remove) {
			struct ftrace_func_entry *entry = ftrace_lookup_ip(hash, ip);
			if (!entry)
				ret = -ENOENT;
			else
				free_hash_entry(hash, entry);
		} else if (!ftrace_lookup_ip(hash, ip)) {
			ret = add_hash_entry(hash, ip);
		}
	}
	if (!ret) {
		MutexGuard guard(ftrace_lock);
		ret = ftrace_hash_move(ops, enable, orig_hash, hash);
		if (!ret)
			ftrace_ops_update_code(ops);
	}
	free_ftrace_hash(hash);
	return ret;
}

int ftrace_set_regex(struct ftrace_ops *ops, unsigned char *buf, int len, int reset, int enable)
{
	return ftrace_set_hash(ops, buf, len, 0, 0, reset, enable);
}

} // namespace

extern "C" {

int ftrace_set_filter_ip(struct ftrace_ops *ops, unsigned long ip, int remove, int reset)
{
	return ftrace_set_hash(ops, nullptr, 0, ip, remove, reset, 1);
}
EXPORT_SYMBOL(ftrace_set_filter_ip);

int ftrace_set_filter(struct ftrace_ops *ops, unsigned char *buf, int len, int reset)
{
	return ftrace_set_regex(ops, buf, len, reset, 1);
}
EXPORT_SYMBOL(ftrace_set_filter);

int ftrace_set_notrace(struct ftrace_ops *ops, unsigned char *buf, int len, int reset)
{
	return ftrace_set_regex(ops, buf, len, reset, 0);
}
EXPORT_SYMBOL(ftrace_set_notrace);

void ftrace_set_global_filter(unsigned char *buf, int len, int reset)
{
	ftrace_set_regex(&global_ops, buf, len, reset, 1);
}

void ftrace_set_global_notrace(unsigned char *buf, int len, int reset)
{
	ftrace_set_regex(&global_ops, buf, len, reset, 0);
}

void ftrace_free_filter(struct ftrace_ops *ops)
{
	ftrace_ops_init(ops);
	if (WARN_ON(ops->flags & FTRACE_OPS_FL_ENABLED))
		return;
	free_ftrace_hash(ops->func_hash->filter_hash);
	free_ftrace_hash(ops->func_hash->notrace_hash);
	ops->func_hash->filter_hash = nullptr;
	ops->func_hash->notrace_hash = nullptr;
}
EXPORT_SYMBOL(ftrace_free_filter);

} // extern "C"

// ---- Boot-time filters --------------------------------------------------------------------

namespace {

constexpr int FTRACE_FILTER_SIZE = 2048;
__initdata char ftrace_notrace_buf[FTRACE_FILTER_SIZE];
__initdata char ftrace_filter_buf[FTRACE_FILTER_SIZE];
__initdata char ftrace_graph_buf[FTRACE_FILTER_SIZE];
__initdata bool ftrace_filter_param;

int __init set_ftrace_notrace(char *str)
{
	ftrace_filter_param = true;
	strlcpy(ftrace_notrace_buf, str, FTRACE_FILTER_SIZE);
	return 1;
}
__setup("ftrace_notrace=", set_ftrace_notrace);

int __init set_ftrace_filter(char *str)
{
	ftrace_filter_param = true;
	strlcpy(ftrace_filter_buf, str, FTRACE_FILTER_SIZE);
	return 1;
}
__setup("ftrace_filter=", set_ftrace_filter);

int __init set_graph_function(char *str)
{
	strlcpy(ftrace_graph_buf, str, FTRACE_FILTER_SIZE);
	return 1;
}
__setup("ftrace_graph_filter=", set_graph_function);

void __init set_ftrace_early_graph(char *buf)
{
	while (buf) {
		char *func = strsep(&buf, ",");
		MutexGuard guard(graph_lock);
		if (ftrace_set_func(ftrace_graph_funcs, &ftrace_graph_count, FTRACE_GRAPH_MAX_FUNCS, func))
			printk(KERN_DEBUG "ftrace: function %s not traceable\n", func);
	}
}

} // namespace

extern "C" void __init ftrace_set_early_filter(struct ftrace_ops *ops, char *buf, int enable)
{
	ftrace_ops_init(ops);
	while (buf) {
		char *func = strsep(&buf, ",");
		if (ftrace_set_regex(ops, reinterpret_cast<unsigned char *>(func), static_cast<int>(strlen(func)), 0,
				     enable))
			printk(KERN_DEBUG "ftrace: function %s not traceable\n", func);
	}
}

extern "C" void __init set_ftrace_early_filters(void)
{
	if (ftrace_filter_buf[0])
		ftrace_set_early_filter(&global_ops, ftrace_filter_buf, 1);
	if (ftrace_notrace_buf[0])
		ftrace_set_early_filter(&global_ops, ftrace_notrace_buf, 0);
	if (ftrace_graph_buf[0])
		set_ftrace_early_graph(ftrace_graph_buf);
}

// ---- Trace instances' sets ---------------------------------------------------------------

extern "C" {

void ftrace_init_global_array_ops(struct trace_array *tr)
{
	tr->ops = &global_ops;
	tr->ops->private_data = tr;
}

void ftrace_init_array_ops(struct trace_array *tr, ftrace_func_t func)
{
	if (tr->flags & TRACE_ARRAY_FL_GLOBAL) {
		if (tr->ops->func != ftrace_stub)
			printk(KERN_WARNING "ftrace ops had %pS for function\n", reinterpret_cast<void *>(tr->ops->func));
		// The pid filter wraps the top level's callback.
		MutexGuard guard(ftrace_lock);
		if (!list_empty(&ftrace_pids)) {
			ftrace_pid_function = func;
			func = ftrace_pid_func;
		}
	}
	tr->ops->func = func;
	tr->ops->private_data = tr;
}

void ftrace_reset_array_ops(struct trace_array *tr)
{
	tr->ops->func = ftrace_stub;
}

} // extern "C"
