// User-space probes: a breakpoint at a byte offset of a file, planted in
// a private copy of the page in every process that maps that part of the
// file executably. Consumers attach handlers that run in the probed thread
// on its way back to user mode; the replaced instruction is then emulated
// or executed from a slot of the process's out-of-line page.
#pragma once

#include <asm/uprobes.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

struct inode;
struct mm_struct;
struct pt_regs;
struct task_struct;
struct vm_area_struct;
struct page;
struct uprobe;
struct xol_area;
struct return_instance;

// Bits of mm->flags: the address space holds (or held) breakpoints; some
// were dropped and whether any remain is to be worked out again.
inline constexpr unsigned int MMF_HAS_UPROBES = 19;
inline constexpr unsigned int MMF_RECALC_UPROBES = 20;

// Why a consumer's filter is asked.
enum uprobe_filter_ctx {
	UPROBE_FILTER_REGISTER = 0,
	UPROBE_FILTER_UNREGISTER = 1,
	UPROBE_FILTER_MMAP = 2,
};

// A handler's answer: remove the breakpoint from this process.
inline constexpr int UPROBE_HANDLER_REMOVE = 1;
inline constexpr int UPROBE_HANDLER_MASK = 1;

// Owned by the client; linked into one probe's list while registered.
struct uprobe_consumer {
	int (*handler)(struct uprobe_consumer *self, struct pt_regs *regs);
	int (*ret_handler)(struct uprobe_consumer *self, unsigned long func, struct pt_regs *regs);
	bool (*filter)(struct uprobe_consumer *self, enum uprobe_filter_ctx ctx, struct mm_struct *mm);
	struct uprobe_consumer *next;
};

enum uprobe_task_state {
	UTASK_RUNNING = 0,
	UTASK_SSTEP = 1,
	UTASK_SSTEP_ACK = 2,
	UTASK_SSTEP_TRAPPED = 3,
};

// Per thread, allocated on first need; only the thread itself changes it.
struct uprobe_task {
	enum uprobe_task_state state;
	union {
		struct {
			struct arch_uprobe_task autask;
			unsigned long vaddr; // the probed instruction being stepped
		};
		// Right after fork: the child makes its own out-of-line page at
		// the parent's address.
		struct {
			struct callback_head dup_xol_work;
			unsigned long dup_xol_addr;
		};
	};
	struct uprobe *active_uprobe; // a reference held while stepping
	unsigned long xol_vaddr;      // the slot in use, 0 when none
	struct return_instance *return_instances; // newest first
	unsigned int depth;
};

// The part of an address space: its out-of-line page, made on first need.
struct uprobes_state {
	struct xol_area *xol_area;
};

extern "C" {
int uprobe_register(struct inode *inode, loff_t offset, struct uprobe_consumer *uc);
void uprobe_unregister(struct inode *inode, loff_t offset, struct uprobe_consumer *uc);
int uprobe_apply(struct inode *inode, loff_t offset, struct uprobe_consumer *uc, bool add);

int uprobe_mmap(struct vm_area_struct *vma);
void uprobe_munmap(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void uprobe_start_dup_mmap(void);
void uprobe_end_dup_mmap(void);
void uprobe_dup_mmap(struct mm_struct *oldmm, struct mm_struct *newmm);
void uprobe_clear_state(struct mm_struct *mm);

void uprobe_copy_process(struct task_struct *t, unsigned long flags);
void uprobe_free_utask(struct task_struct *t);
bool uprobe_deny_signal(void);
void uprobe_notify_resume(struct pt_regs *regs);
unsigned long uprobe_get_swbp_addr(struct pt_regs *regs);
unsigned long uprobe_get_trap_addr(struct pt_regs *regs);
int uprobe_pre_sstep_notifier(struct pt_regs *regs);
int uprobe_post_sstep_notifier(struct pt_regs *regs);

// What the architecture supplies (arch/x86/kernel/uprobes.cpp).
int arch_uprobe_analyze_insn(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long addr);
int arch_uprobe_pre_xol(struct arch_uprobe *auprobe, struct pt_regs *regs);
int arch_uprobe_post_xol(struct arch_uprobe *auprobe, struct pt_regs *regs);
bool arch_uprobe_xol_was_trapped(struct task_struct *tsk);
void arch_uprobe_abort_xol(struct arch_uprobe *auprobe, struct pt_regs *regs);
bool arch_uprobe_skip_sstep(struct arch_uprobe *auprobe, struct pt_regs *regs);
unsigned long arch_uretprobe_hijack_return_addr(unsigned long trampoline_vaddr, struct pt_regs *regs);
bool arch_uprobe_ignore(struct arch_uprobe *auprobe, struct pt_regs *regs);
void arch_uprobe_copy_ixol(struct page *page, unsigned long vaddr, const void *src, unsigned long len);
}
