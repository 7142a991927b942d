// Function tracing: every traceable function begins with a 5-byte call
// to __fentry__, kept as a 5-byte no-op until a registered callback set
// wants the function, then patched into a call to a trampoline that calls
// the callbacks.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/trace_regex.h>
#include <varno/types.h>

struct pt_regs;
struct module;
struct seq_file;
struct ctl_table;
struct notifier_block;
struct ftrace_ops;

// Which processors' trace buffers ftrace_dump prints.
enum ftrace_dump_mode {
	DUMP_NONE = 0,
	DUMP_ALL = 1,
	DUMP_ORIG = 2,
};

// The tracing switches other subsystems use: the top-level trace's on/off
// switch, and the stop of tracing on a kernel warning.
extern "C" {
void tracing_on(void);
void tracing_off(void);
int tracing_is_on(void);
// Called by the warning path: switches tracing off when the boot option
// "traceoff_on_warning=" was given, so the trace ends at the warning.
void disable_trace_on_warning(void);
// Freezes the top-level trace into its snapshot buffer now (any context
// but NMI); without an allocated snapshot it notes so and stops tracing.
void tracing_snapshot(void);
// Allocates the top-level snapshot buffer: 0 or an error.
int tracing_alloc_snapshot(void);
// Both: allocates, then takes a snapshot.
void tracing_snapshot_alloc(void);
}

// Called with the address of the call site, the traced function's return
// address, the set and the register frame (none unless the set asked).
using ftrace_func_t = void (*)(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			       struct pt_regs *regs);

inline constexpr int MCOUNT_INSN_SIZE = 5;

// ---- Call-site records ------------------------------------------------------

// Bits 0..28 of flags count the enabled sets that want the site.
inline constexpr unsigned long FTRACE_FL_ENABLED = 1UL << 29; // the site calls a trampoline
inline constexpr unsigned long FTRACE_FL_REGS = 1UL << 30;    // some set wants full registers
inline constexpr unsigned long FTRACE_FL_REGS_EN = 1UL << 31; // the site calls ftrace_regs_caller
inline constexpr unsigned long FTRACE_FL_MASK = 0xe0000000UL;
inline constexpr unsigned long FTRACE_REF_MAX = ~FTRACE_FL_MASK & 0xffffffffUL;

struct dyn_ftrace {
	unsigned long ip;
	unsigned long flags;
};
static_assert(sizeof(struct dyn_ftrace) == 16);

static inline unsigned long ftrace_rec_count(const struct dyn_ftrace *rec)
{
	return rec->flags & ~FTRACE_FL_MASK;
}

struct ftrace_page {
	struct ftrace_page *next;
	struct dyn_ftrace *records;
	int index;
	int size;
};

inline constexpr int ENTRY_SIZE = sizeof(struct dyn_ftrace);
inline constexpr int ENTRIES_PER_PAGE = 4096 / ENTRY_SIZE;

enum {
	FTRACE_UPDATE_IGNORE = 0,
	FTRACE_UPDATE_MAKE_CALL = 1,
	FTRACE_UPDATE_MODIFY_CALL = 2,
	FTRACE_UPDATE_MAKE_NOP = 3,
};

enum {
	FTRACE_UPDATE_CALLS = 1,
	FTRACE_DISABLE_CALLS = 2,
	FTRACE_UPDATE_TRACE_FUNC = 4,
	FTRACE_START_FUNC_RET = 8,
	FTRACE_STOP_FUNC_RET = 16,
};

struct ftrace_rec_iter {
	struct ftrace_page *pg;
	int index;
};

// ---- Hashes of call-site addresses and callback sets ------------------------

struct ftrace_func_entry {
	struct hlist_node hlist;
	unsigned long ip;
};

struct ftrace_hash {
	unsigned long size_bits;
	struct hlist_head *buckets;
	unsigned long count;
	struct rcu_head rcu;
};

inline constexpr int FTRACE_HASH_DEFAULT_BITS = 10;
inline constexpr int FTRACE_HASH_MAX_BITS = 12;

struct ftrace_ops_hash {
	struct ftrace_hash *notrace_hash;
	struct ftrace_hash *filter_hash;
	struct mutex regex_lock; // serialises edits of this pair
};

enum {
	FTRACE_OPS_FL_ENABLED = 1 << 0,
	FTRACE_OPS_FL_DYNAMIC = 1 << 1,
	FTRACE_OPS_FL_CONTROL = 1 << 2,
	FTRACE_OPS_FL_SAVE_REGS = 1 << 3,
	FTRACE_OPS_FL_SAVE_REGS_IF_SUPPORTED = 1 << 4,
	FTRACE_OPS_FL_RECURSION_SAFE = 1 << 5,
	FTRACE_OPS_FL_STUB = 1 << 6,
	FTRACE_OPS_FL_INITIALIZED = 1 << 7,
	FTRACE_OPS_FL_DELETED = 1 << 8,
};

struct ftrace_ops {
	ftrace_func_t func;
	struct ftrace_ops *next;
	unsigned long flags;
	int *disabled; // per CPU, control sets only
	void *private_data;
	struct ftrace_ops_hash local_hash;
	struct ftrace_ops_hash *func_hash; // the pair in use: local_hash or global_ops'
	struct mutex regex_lock;
};

// A static set: its hash pair starts as its own, empty.
#define FTRACE_OPS_INIT(name, callback, set_flags)                                  \
	{                                                                           \
		.func = (callback), .next = nullptr, .flags = (set_flags),          \
		.disabled = nullptr, .private_data = nullptr,                       \
		.local_hash = {nullptr, nullptr, __MUTEX_INITIALIZER(name.local_hash.regex_lock)}, \
		.func_hash = &name.local_hash, .regex_lock = __MUTEX_INITIALIZER(name.regex_lock), \
	}

// ---- Filter-file commands and function probes -------------------------------

struct ftrace_func_command {
	struct list_head list;
	const char *name;
	int (*func)(struct ftrace_hash *hash, char *func, char *cmd, char *params, int enable);
};

struct ftrace_probe_ops {
	void (*func)(unsigned long ip, unsigned long parent_ip, void **data);
	int (*init)(struct ftrace_probe_ops *ops, unsigned long ip, void **data);
	void (*free)(struct ftrace_probe_ops *ops, unsigned long ip, void **data);
	int (*print)(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *ops, void *data);
};

inline constexpr int PROBE_TEST_FUNC = 1;
inline constexpr int PROBE_TEST_DATA = 2;

extern "C" {
// ---- x86 half -----------------------------------------------------------------
extern atomic_t modifying_ftrace_code;
extern unsigned long ftrace_update_func;
extern int function_trace_stop;
extern struct ftrace_ops *function_trace_op;

void __fentry__(void);
void ftrace_caller(void);
void ftrace_regs_caller(void);
void ftrace_call(void);
void ftrace_regs_call(void);
void ftrace_graph_call(void);
void ftrace_stub(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct pt_regs *regs);

// Whether a callback whose return address is `ret` was called by a
// trampoline itself, not through the list dispatcher (whose frame then
// stands between them): the callbacks' stack records skip one frame more
// in the second case. The call sites are what counts, not the function
// the trampolines are set to call, which changes before they are patched.
inline bool ftrace_called_from_trampoline(unsigned long ret)
{
	return ret == reinterpret_cast<unsigned long>(ftrace_call) + MCOUNT_INSN_SIZE ||
	       ret == reinterpret_cast<unsigned long>(ftrace_regs_call) + MCOUNT_INSN_SIZE;
}

int ftrace_make_nop(struct module *mod, struct dyn_ftrace *rec, unsigned long addr);
int ftrace_make_nops_direct(struct dyn_ftrace *recs, int count, int *err);
int ftrace_make_call(struct dyn_ftrace *rec, unsigned long addr);
int ftrace_modify_call(struct dyn_ftrace *rec, unsigned long old_addr, unsigned long addr);
int ftrace_modify_code_direct(unsigned long ip, const unsigned char *old_code, const unsigned char *new_code);
int ftrace_int3_handler(struct pt_regs *regs);
void ftrace_replace_code(int enable);
int ftrace_update_ftrace_func(ftrace_func_t func);
int update_ftrace_func(unsigned long ip, const unsigned char *new_code);
void arch_ftrace_update_code(int command);
int ftrace_arch_code_modify_prepare(void);
int ftrace_arch_code_modify_post_process(void);
int ftrace_dyn_arch_init(void);
// Writes the architecture's own text for dyn_ftrace_total_info into `buf`
// (`size` bytes): the length written.
int ftrace_arch_read_dyn_info(char *buf, int size);
void run_sync(void);
// The 5-byte no-op the sites hold while not traced.
const unsigned char *ftrace_nop_replace(void);

// ---- Call-site records --------------------------------------------------------
extern int ftrace_enabled;
extern ftrace_func_t ftrace_trace_function;
extern ftrace_func_t ftrace_pid_function;
extern unsigned long ftrace_update_tot_cnt;

void ftrace_init(void);
void ftrace_module_init(struct module *mod);
void ftrace_release_mod(struct module *mod);
unsigned long ftrace_location(unsigned long ip);
unsigned long ftrace_location_range(unsigned long start, unsigned long end);
int ftrace_text_reserved(const void *start, const void *end);
int ftrace_test_record(struct dyn_ftrace *rec, int enable);
int ftrace_update_record(struct dyn_ftrace *rec, int enable);
unsigned long ftrace_get_addr_new(struct dyn_ftrace *rec);
unsigned long ftrace_get_addr_curr(struct dyn_ftrace *rec);
struct ftrace_rec_iter *ftrace_rec_iter_start(void);
struct ftrace_rec_iter *ftrace_rec_iter_next(struct ftrace_rec_iter *iter);
struct dyn_ftrace *ftrace_rec_iter_record(struct ftrace_rec_iter *iter);
void ftrace_modify_all_code(int command);
void ftrace_bug(int failed, unsigned long ip);
void ftrace_kill(void);
int ftrace_is_dead(void);
int ftrace_enable_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
// kernel.stack_tracer_enabled: the stack tracer's switch.
extern int stack_tracer_enabled;
int stack_trace_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// ---- Hashes and callback sets -------------------------------------------------
extern struct ftrace_ops global_ops;
extern struct ftrace_hash empty_hash;

struct ftrace_hash *alloc_ftrace_hash(int size_bits);
struct ftrace_hash *alloc_and_copy_ftrace_hash(int size_bits, struct ftrace_hash *hash);
int add_hash_entry(struct ftrace_hash *hash, unsigned long ip);
void __add_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry);
void free_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry);
struct ftrace_func_entry *ftrace_lookup_ip(struct ftrace_hash *hash, unsigned long ip);
void ftrace_hash_clear(struct ftrace_hash *hash);
void free_ftrace_hash(struct ftrace_hash *hash);
void free_ftrace_hash_rcu(struct ftrace_hash *hash);
// The hash bits an installed copy of `count` entries gets.
int ftrace_hash_bits_for(unsigned long count);

void ftrace_ops_init(struct ftrace_ops *ops);
int register_ftrace_function(struct ftrace_ops *ops);
int unregister_ftrace_function(struct ftrace_ops *ops);
int ftrace_nr_registered_ops(void);
int ftrace_set_filter(struct ftrace_ops *ops, unsigned char *buf, int len, int reset);
int ftrace_set_notrace(struct ftrace_ops *ops, unsigned char *buf, int len, int reset);
int ftrace_set_filter_ip(struct ftrace_ops *ops, unsigned long ip, int remove, int reset);
void ftrace_set_global_filter(unsigned char *buf, int len, int reset);
void ftrace_set_global_notrace(unsigned char *buf, int len, int reset);
void ftrace_free_filter(struct ftrace_ops *ops);

int ftrace_match(const char *str, const char *regex, int len, int type);

// ---- Commands and function probes ---------------------------------------------
int register_ftrace_command(struct ftrace_func_command *cmd);
int unregister_ftrace_command(struct ftrace_func_command *cmd);
int register_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data);
void unregister_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data);
void unregister_ftrace_function_probe_func(char *glob, struct ftrace_probe_ops *ops);
void unregister_ftrace_function_probe_all(char *glob);
}

// The first functions of hardware-interrupt handling: the graph listing
// marks where an interrupt came in.
#define __irq_entry __attribute__((section(".irqentry.text")))
extern "C" char __irqentry_text_start[], __irqentry_text_end[];

// ---- Function graph -----------------------------------------------------------------
//
// The graph trampoline replaces a traced function's return address by
// return_to_handler and keeps the true one on the task's return stack; the
// entry hook runs at each hooked entry and the return hook at each return.

struct task_struct;

// Entries of a task's return stack.
inline constexpr int FTRACE_RETFUNC_DEPTH = 50;
// Taken off curr_ret_stack while the task is inside a function excluded
// from the graph.
inline constexpr int FTRACE_NOTRACE_DEPTH = 65536;

// One hooked call.
struct ftrace_ret_stack {
	unsigned long ret;  // the true return address
	unsigned long func; // the function's call site
	unsigned long long calltime;
	unsigned long long subtime;
	unsigned long fp;
};
static_assert(sizeof(struct ftrace_ret_stack) == 40);

struct ftrace_graph_ent {
	unsigned long func;
	int depth;
};
static_assert(sizeof(struct ftrace_graph_ent) == 16);

struct ftrace_graph_ret {
	unsigned long func;
	unsigned long long calltime;
	unsigned long long rettime;
	unsigned long overrun;
	int depth;
};
static_assert(sizeof(struct ftrace_graph_ret) == 40);
static_assert(__builtin_offsetof(struct ftrace_graph_ret, depth) == 32);

// The entry hook answers non-zero when the function's return is to be
// hooked too.
using trace_func_graph_ent_t = int (*)(struct ftrace_graph_ent *trace);
using trace_func_graph_ret_t = void (*)(struct ftrace_graph_ret *trace);

extern "C" {
extern int ftrace_graph_active;
extern trace_func_graph_ret_t ftrace_graph_return;
extern trace_func_graph_ent_t ftrace_graph_entry;

void ftrace_graph_caller(void);
void return_to_handler(void);
// The graph trampoline's hook: parent is the traced function's
// return-address slot, self_addr its call site.
void prepare_ftrace_return(unsigned long *parent, unsigned long self_addr, unsigned long frame_pointer);
int ftrace_enable_ftrace_graph_caller(void);
int ftrace_disable_ftrace_graph_caller(void);

int register_ftrace_graph(trace_func_graph_ret_t retfunc, trace_func_graph_ent_t entryfunc);
void unregister_ftrace_graph(void);
int ftrace_push_return_trace(unsigned long ret, unsigned long func, int *depth, unsigned long frame_pointer);
unsigned long ftrace_return_to_handler(unsigned long frame_pointer);
void ftrace_graph_init_task(struct task_struct *t);
void ftrace_graph_exit_task(struct task_struct *t);
void ftrace_graph_init_idle_task(struct task_struct *t, int cpu);
void ftrace_graph_stop(void);
int ftrace_graph_entry_stub(struct ftrace_graph_ent *trace);
// Prints the trace buffers to the console and empties them: every
// processor's (DUMP_ALL) or only the one that called (DUMP_ORIG).
void ftrace_dump(enum ftrace_dump_mode oops_dump_mode);
}
