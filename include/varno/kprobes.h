// Kernel probes: handlers attached to an instruction of the running kernel
// or of a loaded module. A probe is registered at an address (or a symbol
// plus offset); its first byte becomes a breakpoint; on a hit the pre
// handler runs, the displaced instruction runs out of line, then the post
// handler. Return probes run a handler when the probed function returns;
// jump probes run a handler with the probed function's own arguments.
//
// A probe record is owned by its registrant and must stay alive until
// unregistering it has returned.
#pragma once

#include <asm/kprobes.h>
#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct kprobe;
struct kretprobe_instance;
struct pt_regs;
struct ftrace_ops;
struct task_struct;
struct ctl_table;

using kprobe_pre_handler_t = int (*)(struct kprobe *, struct pt_regs *);
using kprobe_break_handler_t = int (*)(struct kprobe *, struct pt_regs *);
using kprobe_post_handler_t = void (*)(struct kprobe *, struct pt_regs *, unsigned long flags);
using kprobe_fault_handler_t = int (*)(struct kprobe *, struct pt_regs *, int trapnr);
using kretprobe_handler_t = int (*)(struct kretprobe_instance *, struct pt_regs *);

struct kprobe {
	struct hlist_node hlist; // in a bucket of the probe table (address owners only)
	// A child: its link in the aggregate's list. An aggregate: the head.
	struct list_head list;
	unsigned long nmissed;
	kprobe_opcode_t *addr;
	const char *symbol_name;
	unsigned int offset;
	kprobe_pre_handler_t pre_handler;
	kprobe_post_handler_t post_handler;
	kprobe_fault_handler_t fault_handler;
	kprobe_break_handler_t break_handler;
	kprobe_opcode_t opcode; // the first byte before the breakpoint was written
	struct arch_specific_insn ainsn;
	u32 flags;
};

inline constexpr u32 KPROBE_FLAG_GONE = 1;	// the code under the probe was freed
inline constexpr u32 KPROBE_FLAG_DISABLED = 2;
inline constexpr u32 KPROBE_FLAG_OPTIMIZED = 4; // reached through a jump
inline constexpr u32 KPROBE_FLAG_FTRACE = 8;	// on a function-tracer call site

static inline bool kprobe_gone(const struct kprobe *p) { return p->flags & KPROBE_FLAG_GONE; }
// Disabled as every test means it: switched off or gone.
static inline bool kprobe_disabled(const struct kprobe *p)
{
	return p->flags & (KPROBE_FLAG_DISABLED | KPROBE_FLAG_GONE);
}
static inline bool kprobe_optimized(const struct kprobe *p) { return p->flags & KPROBE_FLAG_OPTIMIZED; }
static inline bool kprobe_ftrace(const struct kprobe *p) { return p->flags & KPROBE_FLAG_FTRACE; }

// The form every aggregate probe is allocated in.
struct optimized_kprobe {
	struct kprobe kp;
	struct list_head list; // on the optimizer's lists
	struct arch_optimized_insn {
		// The bytes at address + 1 .. + 4 that the jump's displacement
		// overwrites.
		kprobe_opcode_t copied_insn[RELATIVE_ADDR_SIZE];
		kprobe_opcode_t *insn; // the detour buffer, or none
		size_t size;	       // bytes the jump covers; 0: not optimisable
	} optinsn;
};

struct jprobe {
	struct kprobe kp;
	void *entry; // the handler, with the probed function's signature
};

struct kretprobe {
	struct kprobe kp;
	kretprobe_handler_t handler;
	kretprobe_handler_t entry_handler;
	int maxactive;
	int nmissed;
	size_t data_size;
	struct hlist_head free_instances; // under lock
	raw_spinlock_t lock;
};

struct kretprobe_instance {
	struct hlist_node hlist; // in the free list or in a task's bucket
	struct kretprobe *rp;	 // cleared when the probe goes while this is in use
	kprobe_opcode_t *ret_addr;
	struct task_struct *task;
	char data[];
};

struct kprobe_blacklist_entry {
	struct list_head list;
	unsigned long start_addr;
	unsigned long end_addr; // exclusive
};

// Fixed-size slots of executable memory within reach of kernel text: one
// 16-byte slot per breakpoint probe for its copied instruction, one detour
// buffer per optimized probe. A dirty slot may still be executing on some
// processor: it is reused only after every processor passed a scheduling
// point.
struct kprobe_insn_cache {
	struct mutex mutex;
	void *(*alloc)(void); // one executable page
	void (*free)(void *);
	struct list_head pages; // of kprobe_insn_page, under mutex
	size_t insn_size;
	int nr_garbage;
};

struct kprobe_insn_page {
	struct list_head list;
	kprobe_opcode_t *insns; // the executable page
	struct kprobe_insn_cache *cache;
	int nused; // slots used or dirty
	int ngarbage;
	char slot_used[]; // per slot: 0 clean, 1 dirty, 2 used
};

// Code a probe must never be placed in: its address goes into a section
// of its own, and the function's whole range is refused.
#define NOKPROBE_SYMBOL(fname)                                                     \
	static const decltype(&fname) __kprobe_blacklist_##fname __used          \
		__section("_kprobe_blacklist") __aligned(8) = &fname
// Code that runs while a probe is handled: kept in a text section of its own.
#define __kprobes __section(".kprobes.text")

DECLARE_PER_CPU(struct kprobe *, current_kprobe);
DECLARE_PER_CPU(struct kprobe_ctlblk, kprobe_ctlblk);

static inline struct kprobe *kprobe_running() { return __this_cpu_read(current_kprobe); }
static inline void reset_current_kprobe() { __this_cpu_write(current_kprobe, nullptr); }
static inline struct kprobe_ctlblk *get_kprobe_ctlblk() { return this_cpu_ptr(&kprobe_ctlblk); }

extern "C" {
// Registration: 0, or -EINVAL (bad address, registered already, not text,
// blacklisted), -ENOENT (unknown symbol, module going), -EILSEQ (not an
// instruction boundary), -EEXIST (a second break handler), -ENOMEM.
// A pre handler that returns non-zero has set the resumption point itself
// and must clear the current probe and re-enable preemption.
int register_kprobe(struct kprobe *p);
void unregister_kprobe(struct kprobe *p);
int register_kprobes(struct kprobe **kps, int num);
void unregister_kprobes(struct kprobe **kps, int num);
int enable_kprobe(struct kprobe *kp);
int disable_kprobe(struct kprobe *kp);
struct kprobe *get_kprobe(void *addr);
void kprobes_inc_nmissed_count(struct kprobe *p);
void dump_kprobe(struct kprobe *kp);
bool within_kprobe_blacklist(unsigned long addr);

int register_kretprobe(struct kretprobe *rp);
void unregister_kretprobe(struct kretprobe *rp);
int register_kretprobes(struct kretprobe **rps, int num);
void unregister_kretprobes(struct kretprobe **rps, int num);
void kretprobe_hash_lock(struct task_struct *tsk, struct hlist_head **head, unsigned long *flags);
void kretprobe_hash_unlock(struct task_struct *tsk, unsigned long *flags);
void recycle_rp_inst(struct kretprobe_instance *ri, struct hlist_head *head);
// A dead task's pending return-probe instances, after its last switch.
void kprobe_flush_task(struct task_struct *tk);

int register_jprobe(struct jprobe *p);
void unregister_jprobe(struct jprobe *p);
int register_jprobes(struct jprobe **jps, int num);
void unregister_jprobes(struct jprobe **jps, int num);
void jprobe_return(void);

extern struct kprobe_insn_cache kprobe_insn_slots;
extern struct kprobe_insn_cache kprobe_optinsn_slots;
kprobe_opcode_t *__get_insn_slot(struct kprobe_insn_cache *c);
void __free_insn_slot(struct kprobe_insn_cache *c, kprobe_opcode_t *slot, int dirty);
int collect_garbage_slots(struct kprobe_insn_cache *c);

// Architecture hooks.
int arch_prepare_kprobe(struct kprobe *p);
void arch_arm_kprobe(struct kprobe *p);
void arch_disarm_kprobe(struct kprobe *p);
void arch_remove_kprobe(struct kprobe *p);
int arch_prepare_kprobe_ftrace(struct kprobe *p);
// The function tracer's callback for probes on its call sites: ip is the
// site, regs the frame the tracer saved.
void kprobe_ftrace_handler(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops,
			   struct pt_regs *regs);
bool arch_within_kprobe_blacklist(unsigned long addr);
int arch_trampoline_kprobe(struct kprobe *p);
int arch_init_kprobes(void);
void arch_prepare_kretprobe(struct kretprobe_instance *ri, struct pt_regs *regs);
int setjmp_pre_handler(struct kprobe *p, struct pt_regs *regs);
int longjmp_break_handler(struct kprobe *p, struct pt_regs *regs);
int pre_handler_kretprobe(struct kprobe *p, struct pt_regs *regs);
void kretprobe_trampoline(void);
int can_boost(kprobe_opcode_t *opcodes, unsigned long addr);

// Jump optimisation. The architecture prepares an aggregate's detour buffer
// (0, or -EILSEQ, -ENOMEM, -ERANGE, -EINVAL, -EBUSY: then it stays a
// breakpoint probe), checks that no other enabled probe lies inside the
// bytes the jump covers (-EEXIST), and writes and removes jumps, all under
// kprobe_mutex; the writing ones also under text_mutex with CPU hot-plug
// held off.
int arch_prepare_optimized_kprobe(struct optimized_kprobe *op);
int arch_check_optimized_kprobe(struct optimized_kprobe *op);
bool arch_within_optimized_kprobe(struct optimized_kprobe *op, unsigned long addr);
void arch_remove_optimized_kprobe(struct optimized_kprobe *op);
void arch_optimize_kprobes(struct list_head *oplist);
void arch_unoptimize_kprobe(struct optimized_kprobe *op);
void arch_unoptimize_kprobes(struct list_head *oplist, struct list_head *done_list);
// The prepared aggregate whose jump covers addr (not at its first byte),
// or none.
struct kprobe *get_optimized_kprobe(unsigned long addr);
// Whether a hit on p's breakpoint must go through its detour buffer: p has
// its jump, or waits for the optimizer to write or remove it, so that the
// bytes after the breakpoint may be the jump's. Read without locks, from
// the breakpoint path.
bool kprobe_takes_detour(struct kprobe *p);
// Runs every enabled child's pre handler, ignoring their answers: what the
// detour buffer's callback does.
int opt_pre_handler(struct kprobe *p, struct pt_regs *regs);
// Returns once no probe waits for its jump to be written or removed.
void wait_for_kprobe_optimizer(void);
// debug.kprobes-optimization: 1 while probes may be optimized.
extern int sysctl_kprobes_optimization;
int proc_kprobes_optimization_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
				      loff_t *ppos);
}
