// Each task's FPU state: first-use allocation, write-back, the device-not-
// available trap's restore, copy at fork, drop at exit, and kernel use of
// the FPU.
#include <asm/fpu/api.h>
#include <asm/fpu/internal.h>
#include <asm/hw_breakpoint.h>
#include <asm/io_bitmap.h>
#include <asm/irq_regs.h>
#include <asm/paravirt.h>
#include <asm/ptrace.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {
struct kmem_cache *task_xstate_cachep;
}

extern "C" void fpu_finit(struct fpu *fpu)
{
	memset(fpu->state, 0, xstate_size);
	fpu->state->fxsave.cwd = FCW_DEFAULT;
	fpu->state->fxsave.mxcsr = MXCSR_DEFAULT;
}
EXPORT_SYMBOL_GPL(fpu_finit);

static int fpu_alloc(struct fpu *fpu)
{
	if (fpu_allocated(fpu))
		return 0;
	fpu->state = static_cast<union thread_xstate *>(kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL));
	if (!fpu->state)
		return -ENOMEM;
	WARN_ON(reinterpret_cast<unsigned long>(fpu->state) & 15);
	return 0;
}

static void fpu_free(struct fpu *fpu)
{
	if (fpu->state) {
		kmem_cache_free(task_xstate_cachep, fpu->state);
		fpu->state = nullptr;
	}
}

// Writes back a task's live state so that its area is current; may sleep
// only to allocate the area of a task that never used the FPU.
extern "C" int init_fpu(struct task_struct *tsk)
{
	if (tsk_used_math(tsk)) {
		if (tsk == current)
			unlazy_fpu(tsk);
		// The area may be changed by the caller: the registers no longer
		// count as a copy of it.
		fpu_reset_state(tsk);
		return 0;
	}
	int ret = fpu_alloc(&tsk->thread.fpu);
	if (ret)
		return ret;
	fpu_finit(&tsk->thread.fpu);
	set_tsk_used_math(tsk);
	return 0;
}
EXPORT_SYMBOL_GPL(init_fpu);

extern "C" void unlazy_fpu(struct task_struct *tsk)
{
	preempt_disable();
	if (__thread_has_fpu(tsk)) {
		__save_init_fpu(tsk);
		__thread_fpu_end(tsk);
	} else {
		tsk->thread.fpu_counter = 0;
	}
	preempt_enable();
}
EXPORT_SYMBOL(unlazy_fpu);

// The device-not-available trap (lazy mode) and eager-mode reloads: gives
// the current task the FPU with its own state. Interrupts are off.
extern "C" void math_state_restore(void)
{
	struct task_struct *tsk = current;

	if (!tsk_used_math(tsk)) {
		local_irq_enable();
		if (init_fpu(tsk)) {
			// No memory for the area: the task cannot go on.
			force_sig(SIGKILL, tsk);
			local_irq_disable();
			return;
		}
		local_irq_disable();
	}

	__thread_fpu_begin(tsk);
	if (restore_fpu_checking(tsk)) {
		drop_init_fpu(tsk);
		force_sig(SIGSEGV, tsk);
		return;
	}
	tsk->thread.fpu_counter++;
}
EXPORT_SYMBOL_GPL(math_state_restore);

// The interrupted kernel code is not using the FPU: in eager mode its
// task still owns it (kernel use takes ownership away); in lazy mode
// nobody owns it and it traps.
static bool interrupted_kernel_fpu_idle()
{
	if (use_eager_fpu())
		return __thread_has_fpu(current);
	return !__thread_has_fpu(current) && (read_cr0() & X86_CR0_TS);
}

static bool interrupted_user_mode()
{
	struct pt_regs *regs = get_irq_regs();
	return regs && user_mode(regs);
}

extern "C" bool irq_fpu_usable(void)
{
	return !in_interrupt() || interrupted_user_mode() || interrupted_kernel_fpu_idle();
}
EXPORT_SYMBOL(irq_fpu_usable);

extern "C" void __kernel_fpu_begin(void)
{
	struct task_struct *me = current;
	if (__thread_has_fpu(me)) {
		__thread_clear_has_fpu(me);
		__save_init_fpu(me);
		// The end of kernel use sets TS (lazy) or reloads (eager).
	} else if (!use_eager_fpu()) {
		this_cpu_write(fpu_owner_task, static_cast<struct task_struct *>(nullptr));
		clts();
	}
}
EXPORT_SYMBOL(__kernel_fpu_begin);

extern "C" void __kernel_fpu_end(void)
{
	if (use_eager_fpu()) {
		// Interrupts off around the reload, as in the trap.
		if (used_math()) {
			IrqSaveGuard irqs_off;
			math_state_restore();
		}
	} else {
		stts();
	}
}
EXPORT_SYMBOL(__kernel_fpu_end);

// A new task starts as a copy of its creator, with its own copy of the
// creator's FPU state.
extern "C" int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	*dst = *src;
	dst->thread.fpu_counter = 0;
	if (!fpu_allocated(&src->thread.fpu))
		return 0;

	memset(&dst->thread.fpu, 0, sizeof(dst->thread.fpu));
	dst->thread.fpu.last_cpu = ~0U;
	int ret = fpu_alloc(&dst->thread.fpu);
	if (ret)
		return ret;

	if (use_eager_fpu()) {
		// The live registers are the creator's (the current task's).
		memset(dst->thread.fpu.state, 0, xstate_size);
		preempt_disable();
		if (use_xsave())
			xsave_state(&dst->thread.fpu.state->xsave, ~0ULL);
		else
			fpu_fxsave(&dst->thread.fpu.state->fxsave);
		preempt_enable();
	} else {
		unlazy_fpu(src);
		memcpy(dst->thread.fpu.state, src->thread.fpu.state, xstate_size);
	}
	return 0;
}

extern "C" void free_thread_xstate(struct task_struct *tsk)
{
	fpu_free(&tsk->thread.fpu);
}

extern "C" void arch_release_task_struct(struct task_struct *tsk)
{
	free_thread_xstate(tsk);
}

extern "C" void arch_task_cache_init(void)
{
	task_xstate_cachep = kmem_cache_create("task_xstate", xstate_size, 64, SLAB_PANIC, nullptr);
}

// A task's exit: its I/O bitmap is freed, its FPU state is dropped, the
// processor's registers no longer belong to it.
extern "C" void exit_thread(void)
{
	// The I/O permission bitmap goes with the thread (arch/x86/kernel/ioport.cpp).
	exit_thread_io_bitmap();
	preempt_disable();
	drop_fpu(current);
	preempt_enable();
}

extern "C" void flush_thread(void)
{
	struct task_struct *tsk = current;
	flush_ptrace_hw_breakpoint(tsk);
	memset(tsk->thread.tls_array, 0, sizeof(tsk->thread.tls_array));
	// The cleared slots reach this processor's GDT now: the new program
	// may run before a switch reloads them. The FPU registers' owner is
	// this processor's too, so it changes without a switch in between.
	PreemptDisableGuard no_preempt;
	load_TLS(&tsk->thread, static_cast<unsigned int>(smp_processor_id()));
	drop_init_fpu(tsk);
}
