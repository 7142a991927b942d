// What the function-tracing files share among themselves.
#pragma once

#include <varno/bug.h>
#include <varno/ftrace.h>
#include <varno/mutex.h>
#include <varno/sched.h>

struct work_struct;
struct inode;
struct file;
struct dentry;
struct trace_array;

extern "C" {
// Guards the records, the set lists, the pid list and every code update.
extern struct mutex ftrace_lock;
extern int ftrace_disabled;
extern int last_ftrace_enabled;
extern int ftrace_start_up;
extern u64 ftrace_update_time;
extern ftrace_func_t saved_ftrace_func;
extern struct ftrace_ops *set_function_trace_op;
extern struct ftrace_page *ftrace_pages_start;
extern struct ftrace_page *ftrace_pages;
extern struct ftrace_ops ftrace_list_end;
extern struct ftrace_ops *ftrace_ops_list;
extern struct ftrace_ops *ftrace_control_list;
extern struct ftrace_ops control_ops;
// Non-empty while the pid filter selects tasks (under ftrace_lock).
extern struct list_head ftrace_pids;

void clear_ftrace_function(void);
void ftrace_run_update_code(int command);
void ftrace_startup_enable(int command);
int ftrace_startup(struct ftrace_ops *ops, int command);
int ftrace_shutdown(struct ftrace_ops *ops, int command);
void update_ftrace_function(void);
int remove_ftrace_ops(struct ftrace_ops **list, struct ftrace_ops *ops);
int ftrace_hash_move(struct ftrace_ops *ops, int enable, struct ftrace_hash **dst, struct ftrace_hash *src);
void ftrace_ops_update_code(struct ftrace_ops *ops);
void ftrace_sync_all(void);
void set_ftrace_early_filters(void);
int ftrace_ops_test(struct ftrace_ops *ops, unsigned long ip, void *regs);
// Adds (or with not_ removes) the records whose name matches the pattern
// (and, with mod, that lie in that module) to hash: 1 if any matched, 0
// if none, -ENOMEM.
int match_records(struct ftrace_hash *hash, char *buff, int len, const char *mod, int not_);

inline constexpr int FTRACE_GRAPH_MAX_FUNCS = 32;
extern struct mutex graph_lock;
extern unsigned long ftrace_graph_funcs[FTRACE_GRAPH_MAX_FUNCS];
extern int ftrace_graph_count;
extern unsigned long ftrace_graph_notrace_funcs[FTRACE_GRAPH_MAX_FUNCS];
extern int ftrace_graph_notrace_count;
int ftrace_set_func(unsigned long *array, int *idx, int size, char *buffer);

// The filter files of a callback set, for any directory that shows one:
// open with FTRACE_ITER_FILTER or FTRACE_ITER_NOTRACE (truncation empties
// the set's filter), write patterns and commands, and install the edited
// hash on release.
enum : unsigned long {
	FTRACE_ITER_FILTER = 1,
	FTRACE_ITER_NOTRACE = 2,
	FTRACE_ITER_PRINTALL = 4,
	FTRACE_ITER_DO_HASH = 8,
	FTRACE_ITER_HASH = 16,
	FTRACE_ITER_ENABLED = 32,
};
int ftrace_regex_open(struct ftrace_ops *ops, unsigned long flag, struct inode *inode, struct file *file);
ssize_t ftrace_filter_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos);
int ftrace_regex_release(struct inode *inode, struct file *file);
// Applies a comma-separated boot-time pattern list to a set before it is
// registered: its filter (enable 1) or its notrace hash (0).
void ftrace_set_early_filter(struct ftrace_ops *ops, char *buf, int enable);

// An instance's set_ftrace_filter and set_ftrace_notrace in its directory;
// and, when the instance goes, its set stopped and marked deleted.
void ftrace_create_filter_files(struct ftrace_ops *ops, struct dentry *parent);
void ftrace_destroy_filter_files(struct ftrace_ops *ops);

// The graph's callback set (it shares the top-level set's hashes), and
// the choice of the entry hook the graph trampoline calls.
extern struct ftrace_ops graph_ops;
void update_function_graph_func(void);
int ftrace_graph_entry_test(struct ftrace_graph_ent *trace);
void ftrace_graph_probe_sched_switch(void *unused, bool preempt, struct task_struct *prev,
				     struct task_struct *next);
int ftrace_suspend_notifier_call(struct notifier_block *nb, unsigned long state, void *unused);

void ftrace_init_global_array_ops(struct trace_array *tr);
void ftrace_init_array_ops(struct trace_array *tr, ftrace_func_t func);
void ftrace_reset_array_ops(struct trace_array *tr);

void ftrace_ops_list_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct pt_regs *regs);
void ftrace_ops_control_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			     struct pt_regs *regs);
void ftrace_pid_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct pt_regs *regs);
}

// A consistency failure: warn with the source location, then kill.
#define FTRACE_WARN_ON(cond)                     \
	({                                       \
		const bool ftrace_warn_ = !!(cond); \
		if (WARN_ON(ftrace_warn_))       \
			ftrace_kill();           \
		ftrace_warn_;                    \
	})
#define FTRACE_WARN_ON_ONCE(cond)                \
	({                                       \
		const bool ftrace_warn_ = !!(cond); \
		if (WARN_ON_ONCE(ftrace_warn_))  \
			ftrace_kill();           \
		ftrace_warn_;                    \
	})

// Recursion bits of a task's trace_recursion word, one per context.
enum : unsigned {
	TRACE_FTRACE_BIT = 4, // function tracer: 4 NMI, 5 irq, 6 softirq, 7 task
	TRACE_LIST_START = 8, // list dispatcher: 8 NMI, 9 irq, 10 softirq, 11 task
	TRACE_CONTROL_BIT = 12,
};

// The context's offset from a recursion group's first bit.
static inline unsigned trace_context_offset()
{
	if (in_nmi())
		return 0;
	if (in_irq())
		return 1;
	if (in_softirq())
		return 2;
	return 3;
}

static inline bool ops_hash_empty(const struct ftrace_hash *hash)
{
	return !hash || !hash->count;
}

// A set that traces every function: both hashes empty.
static inline bool ops_traces_all(const struct ftrace_ops *ops)
{
	return ops_hash_empty(ops->func_hash->filter_hash) && ops_hash_empty(ops->func_hash->notrace_hash);
}

// Whether the function at addr is in set_graph_notrace; read without the
// table's lock from the hooks.
static inline notrace bool ftrace_graph_notrace_addr(unsigned long addr)
{
	const int count = READ_ONCE(ftrace_graph_notrace_count);
	for (int i = 0; i < count; i++)
		if (READ_ONCE(ftrace_graph_notrace_funcs[i]) == addr)
			return true;
	return false;
}
