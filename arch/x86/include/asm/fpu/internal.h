// The FPU state machinery shared by the switch, the traps, task copy and
// exit, and kernel use of the FPU.
//
// Ownership: a task "has the FPU" (fpu.has_fpu) while this processor's
// registers hold its live state; fpu_owner_task names the task whose state
// was last loaded here and is kept across a switch that saves it, so that
// the task's next switch-in on this processor may skip the restore. Every
// ownership change runs with preemption (and, in the switch, interrupts)
// off.
#pragma once

#include <asm/fpu/types.h>
#include <asm/sigcontext.h>
#include <asm/processor.h>
#include <varno/compiler.h>
#include <varno/extable.h>
#include <varno/percpu.h>
#include <varno/sched.h>

DECLARE_PER_CPU(struct task_struct *, fpu_owner_task);

// Control-register 0 bits of the FPU.
#define X86_CR0_MP 0x00000002UL
#define X86_CR0_EM 0x00000004UL
#define X86_CR0_TS 0x00000008UL

#define MXCSR_DEFAULT 0x1f80U
#define FCW_DEFAULT 0x037fU

// How FPU state follows tasks: "auto" lets the processor decide (eager
// with XSAVEOPT or components that need it), "on" and "off" force it.
enum class eagerfpu_setting : int { AUTO = 0, ENABLE = 1, DISABLE = 2 };

extern "C" {
// Bytes of a task's state area: 512 without XSAVE, else what the processor
// reports for the enabled components.
extern unsigned int xstate_size;
// The enabled component mask.
extern u64 pcntxt_mask;
// Component slots: the position of the highest enabled bit plus one.
extern unsigned int xstate_features;
// Place and size of each component from 2 up (CPUID leaf 0xD).
extern unsigned int *xstate_offsets;
extern unsigned int *xstate_sizes;
// Every component in its initial state.
extern union thread_xstate *init_xstate_buf;
// The signal-frame descriptors of 64-bit and 32-bit frames.
extern struct _fpx_sw_bytes fx_sw_reserved;
extern struct _fpx_sw_bytes fx_sw_reserved_ia32;
// The MXCSR bits this processor implements.
extern unsigned int mxcsr_feature_mask;
extern struct kmem_cache *task_xstate_cachep;

void fpu_detect(struct cpuinfo_x86 *c);
void fpu_init(void);
void xsave_init(void);
void xstate_enable(void);
void eager_fpu_init(void);
void setup_init_fpu_buf(void);
int init_fpu(struct task_struct *tsk);
void fpu_finit(struct fpu *fpu);
void unlazy_fpu(struct task_struct *tsk);
void __sanitize_i387_state(struct task_struct *tsk);
void math_state_restore(void);
int save_xstate_sig(void __user *buf, void __user *buf_fx, int size);
int __restore_xstate_sig(void __user *buf, void __user *buf_fx, int size);
int dump_fpu(struct pt_regs *regs, struct user_i387_ia32_struct *fpu);

int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
void arch_release_task_struct(struct task_struct *tsk);
void free_thread_xstate(struct task_struct *tsk);
void arch_task_cache_init(void);
void exit_thread(void);
// An exec in the current task: what the old program set in its thread
// state (breakpoints, TLS descriptors, FPU registers) is gone.
void flush_thread(void);
}

static inline bool use_eager_fpu() { return static_cpu_has_safe(X86_FEATURE_EAGER_FPU); }
static inline bool use_xsaveopt() { return static_cpu_has_safe(X86_FEATURE_XSAVEOPT); }
static inline bool use_xsave() { return static_cpu_has_safe(X86_FEATURE_XSAVE); }
static inline bool use_fxsr() { return static_cpu_has_safe(X86_FEATURE_FXSR); }

// The used-math task flag: the task's state area holds valid state.
static inline bool tsk_used_math(const struct task_struct *tsk) { return tsk->flags & PF_USED_MATH; }
static inline bool used_math() { return tsk_used_math(current); }
static inline void set_tsk_used_math(struct task_struct *tsk) { tsk->flags |= PF_USED_MATH; }
static inline void clear_tsk_used_math(struct task_struct *tsk) { tsk->flags &= ~PF_USED_MATH; }

static inline void stts() { write_cr0(read_cr0() | X86_CR0_TS); }

// The save and restore instructions. A restore of a corrupt image faults
// (#GP); the fault is fixed up into -1.
#define FPU_CHECKED(insn, ...)                                                     \
	asm volatile("1: " insn "\n\t"                                             \
		     "xorl %[err], %[err]\n"                                       \
		     "2:\n\t"                                                      \
		     ".pushsection .fixup, \"ax\"\n"                               \
		     "3: movl $-1, %[err]\n\t"                                     \
		     "jmp 2b\n\t"                                                  \
		     ".popsection\n\t"                                             \
		     EX_TABLE_ENTRY(1b, 3b) \
		     : [err] "=r"(err)                                             \
		     : __VA_ARGS__                                                 \
		     : "memory")

static __always_inline int fxrstor_checking(const struct i387_fxsave_struct *fx)
{
	int err;
	FPU_CHECKED("fxrstor64 %[fx]", [fx] "m"(*fx));
	return err;
}

static __always_inline int xrstor_checking(const struct xsave_struct *xs, u64 mask)
{
	int err;
	FPU_CHECKED("xrstor64 %[xs]", [xs] "m"(*xs), "a"(static_cast<u32>(mask)),
		    "d"(static_cast<u32>(mask >> 32)));
	return err;
}

static __always_inline void fpu_fxsave(struct i387_fxsave_struct *fx)
{
	asm volatile("fxsave64 %[fx]" : [fx] "=m"(*fx));
}

static __always_inline void xsave_state(struct xsave_struct *xs, u64 mask)
{
	asm volatile("xsave64 %[xs]"
		     : [xs] "+m"(*xs)
		     : "a"(static_cast<u32>(mask)), "d"(static_cast<u32>(mask >> 32))
		     : "memory");
}

static __always_inline void xsaveopt_state(struct xsave_struct *xs, u64 mask)
{
	asm volatile("xsaveopt64 %[xs]"
		     : [xs] "+m"(*xs)
		     : "a"(static_cast<u32>(mask)), "d"(static_cast<u32>(mask >> 32))
		     : "memory");
}

// An FWAIT whose pending-exception fault is ignored.
static __always_inline void fwait_ignoring_faults()
{
	int err;
	FPU_CHECKED("fwait", "i"(0));
	(void)err;
}

static inline void fpu_xsave(struct fpu *fpu)
{
	if (use_xsaveopt())
		xsaveopt_state(&fpu->state->xsave, ~0ULL);
	else
		xsave_state(&fpu->state->xsave, ~0ULL);
}

// Saves the live registers into the task's area. Returns 1 when the
// registers still match the area afterwards (the save was clean), 0 when
// pending x87 exceptions had to be cleared.
static inline int fpu_save_init(struct fpu *fpu)
{
	if (use_xsave()) {
		fpu_xsave(fpu);
		// The x87 part in its initial state: nothing pending.
		if (!(fpu->state->xsave.xsave_hdr.xstate_bv & XSTATE_FP))
			return 1;
	} else {
		fpu_fxsave(&fpu->state->fxsave);
	}
	if (fpu->state->fxsave.swd & 0x80) {
		asm volatile("fnclex");
		return 0;
	}
	return 1;
}

static inline int __save_init_fpu(struct task_struct *tsk) { return fpu_save_init(&tsk->thread.fpu); }

static inline int fpu_restore_checking(struct fpu *fpu)
{
	if (use_xsave())
		return xrstor_checking(&fpu->state->xsave, ~0ULL);
	return fxrstor_checking(&fpu->state->fxsave);
}

static inline int restore_fpu_checking(struct task_struct *tsk)
{
	// Processors that leak the last x87 pointers through FXSAVE get them
	// overwritten with harmless values first.
	if (static_cpu_has_safe(X86_FEATURE_FXSAVE_LEAK))
		asm volatile("fnclex\n\temms\n\tfildl %[word]" : : [word] "m"(tsk->thread.fpu.has_fpu));
	return fpu_restore_checking(&tsk->thread.fpu);
}

static inline bool __thread_has_fpu(const struct task_struct *tsk) { return tsk->thread.fpu.has_fpu; }

static inline void __thread_clear_has_fpu(struct task_struct *tsk)
{
	tsk->thread.fpu.has_fpu = 0;
	this_cpu_write(fpu_owner_task, static_cast<struct task_struct *>(nullptr));
}

static inline void __thread_set_has_fpu(struct task_struct *tsk)
{
	tsk->thread.fpu.has_fpu = 1;
	this_cpu_write(fpu_owner_task, tsk);
}

// Ownership ends; lazy mode makes the next FPU instruction trap.
static inline void __thread_fpu_end(struct task_struct *tsk)
{
	__thread_clear_has_fpu(tsk);
	if (!use_eager_fpu())
		stts();
}

static inline void __thread_fpu_begin(struct task_struct *tsk)
{
	if (!use_eager_fpu())
		clts();
	__thread_set_has_fpu(tsk);
}

static inline bool fpu_allocated(const struct fpu *fpu) { return fpu->state != nullptr; }

static inline void fpu_reset_state(struct task_struct *tsk)
{
	tsk->thread.fpu.last_cpu = ~0U;
}

// The task leaves the FPU behind: its state is dropped, not saved.
static inline void drop_fpu(struct task_struct *tsk)
{
	tsk->thread.fpu_counter = 0;
	if (__thread_has_fpu(tsk)) {
		// Pending exceptions would only fault later in someone else.
		fwait_ignoring_faults();
		__thread_fpu_end(tsk);
	}
	clear_tsk_used_math(tsk);
}

static inline void restore_init_xstate()
{
	if (use_xsave())
		(void)xrstor_checking(&init_xstate_buf->xsave, ~0ULL);
	else
		(void)fxrstor_checking(&init_xstate_buf->fxsave);
}

// Eager mode keeps the task's registers live and puts them back to the
// initial state; lazy mode drops them.
static inline void drop_init_fpu(struct task_struct *tsk)
{
	if (!use_eager_fpu())
		drop_fpu(tsk);
	else
		restore_init_xstate();
}

// The registers of this processor still hold tsk's state.
static inline bool fpu_lazy_restore(struct task_struct *tsk, unsigned int cpu)
{
	return tsk == this_cpu_read(fpu_owner_task) && cpu == tsk->thread.fpu.last_cpu;
}

// What the first half of a task switch decided for the second.
struct fpu_switch_t {
	bool preload;
};

// First step of a task switch (interrupts off): the outgoing owner's state
// is saved, and whether the incoming task's state is loaded during the
// switch is decided: always in eager mode, in lazy mode only for a task
// that used the FPU in each of its last six runs.
static inline fpu_switch_t switch_fpu_prepare(struct task_struct *old, struct task_struct *next,
					      unsigned int cpu)
{
	fpu_switch_t fpu;
	fpu.preload = tsk_used_math(next) && (use_eager_fpu() || next->thread.fpu_counter > 5);
	if (__thread_has_fpu(old)) {
		if (!__save_init_fpu(old))
			cpu = ~0U;
		old->thread.fpu.last_cpu = cpu;
		// fpu_owner_task keeps naming old: its registers are still here.
		old->thread.fpu.has_fpu = 0;
		if (fpu.preload) {
			next->thread.fpu_counter++;
			__thread_set_has_fpu(next);
			__builtin_prefetch(next->thread.fpu.state);
		} else if (!use_eager_fpu()) {
			stts();
		}
	} else {
		old->thread.fpu_counter = 0;
		old->thread.fpu.last_cpu = ~0U;
		if (fpu.preload) {
			next->thread.fpu_counter++;
			if (!use_eager_fpu() && fpu_lazy_restore(next, cpu))
				fpu.preload = false;
			else
				__builtin_prefetch(next->thread.fpu.state);
			__thread_fpu_begin(next);
		}
	}
	return fpu;
}

// Last FPU step of a task switch: loads the incoming task's state when
// the first step said so. A corrupt image is dropped.
static inline void switch_fpu_finish(struct task_struct *next, fpu_switch_t fpu)
{
	if (fpu.preload && restore_fpu_checking(next))
		drop_init_fpu(next);
}

// The "eagerfpu=" setting as the extended-state set-up refines it.
eagerfpu_setting fpu_eagerfpu(void);
void fpu_set_eagerfpu(eagerfpu_setting setting);
