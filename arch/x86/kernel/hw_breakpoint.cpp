// Breakpoint events on the x86 debug registers: the checks that turn a
// breakpoint's generic fields into x86 codes, installing and removing it
// in a free register of the processor that runs it, the debug-exception
// handler that counts hits, and the restore of the registers after the
// processor lost them.
//
// Install and remove run on the owning processor with interrupts off (the
// source's add and del); the exception handler reads bp_per_reg under RCU,
// since events are freed only after a grace period.
#include <asm/hw_breakpoint.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/user32.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/hw_breakpoint.h>
#include <varno/kdebug.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>

extern "C" unsigned long task_size_current(void);

namespace {

// This processor's DR7 as written, its address registers as written, and
// the event that owns each address register.
DEFINE_PER_CPU(unsigned long, cpu_dr7);
DEFINE_PER_CPU(unsigned long[HBP_NUM], cpu_debugreg);
DEFINE_PER_CPU(struct perf_event *[HBP_NUM], bp_per_reg);

// The notifier value that lets the debug handler go on, and the one that
// ends the handling.
constexpr int NOTIFIER_DONE = NOTIFY_DONE;
constexpr int NOTIFIER_STOP = NOTIFY_STOP;
static_assert(NOTIFIER_STOP == 0x8001);

int hw_breakpoint_handler(struct die_args *args)
{
	auto *dr6_p = reinterpret_cast<unsigned long *>(args->err);
	const unsigned long dr6 = *dr6_p;
	// Single steps and traps with no breakpoint bit belong to others.
	if ((dr6 & DR_STEP) || !(dr6 & DR_TRAP_BITS))
		return NOTIFIER_DONE;

	// No breakpoint may fire while the hits are handled.
	const unsigned long dr7 = get_debugreg(7);
	set_debugreg(0UL, 7);
	// A handler that wants the tracer's signal sets its bit again.
	current->thread.debugreg6 &= ~DR_TRAP_BITS;

	for (int i = 0; i < HBP_NUM; ++i) {
		if (!(dr6 & (DR_TRAP0 << i)))
			continue;
		*dr6_p &= ~(DR_TRAP0 << i);
		RcuReadGuard rcu;
		struct perf_event *bp = rcu_dereference((*this_cpu_ptr(&bp_per_reg))[i]);
		// The registers of a task switched away, or an event being
		// removed: nothing to count.
		if (!bp)
			break;
		perf_bp_event(bp, args->regs);
		// Returning re-executes the instruction without its
		// breakpoint trapping again.
		if (bp->hw.info.type == X86_BP_EXECUTE)
			args->regs->flags |= X86_EFLAGS_RF;
	}

	int rc = NOTIFIER_STOP;
	if ((current->thread.debugreg6 & DR_TRAP_BITS) || (*dr6_p & ~DR_TRAP_BITS))
		rc = NOTIFIER_DONE;
	set_debugreg(dr7, 7);
	return rc;
}

} // namespace

extern "C" {

struct notifier_block hw_breakpoint_exceptions_nb = {
	.notifier_call = hw_breakpoint_exceptions_notify,
	.next = nullptr,
	// Breakpoint hits are taken before any other listener sees them.
	.priority = 0x7fffffff,
};

int arch_validate_hwbkpt_settings(struct perf_event *bp)
{
	x86_breakpoint::settings settings{};
	const int ret = x86_breakpoint::build_settings(bp->attr.bp_type, bp->attr.bp_len, bp->attr.bp_addr,
						       &settings);
	if (ret)
		return ret;
	struct arch_hw_breakpoint *info = counter_arch_bp(bp);
	info->address = settings.address;
	info->len = settings.len;
	info->type = settings.type;
	info->mask = 0;
	return 0;
}

int arch_check_bp_in_kernelspace(struct perf_event *bp)
{
	const struct arch_hw_breakpoint *info = counter_arch_bp(bp);
	return x86_breakpoint::in_kernel_space(info->address, info->len, task_size_current());
}

int arch_install_hw_breakpoint(struct perf_event *bp)
{
	struct arch_hw_breakpoint *info = counter_arch_bp(bp);
	struct perf_event **slots = *this_cpu_ptr(&bp_per_reg);
	int i = 0;
	for (; i < HBP_NUM; i++) {
		if (!slots[i]) {
			slots[i] = bp;
			break;
		}
	}
	if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
		return -EBUSY;
	set_debugreg(info->address, i);
	(*this_cpu_ptr(&cpu_debugreg))[i] = info->address;
	unsigned long *dr7 = this_cpu_ptr(&cpu_dr7);
	*dr7 |= encode_dr7(i, info->len, info->type);
	set_debugreg(*dr7, 7);
	return 0;
}

void arch_uninstall_hw_breakpoint(struct perf_event *bp)
{
	struct arch_hw_breakpoint *info = counter_arch_bp(bp);
	struct perf_event **slots = *this_cpu_ptr(&bp_per_reg);
	int i = 0;
	for (; i < HBP_NUM; i++) {
		if (slots[i] == bp) {
			slots[i] = nullptr;
			break;
		}
	}
	if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
		return;
	// The exact-breakpoint bit stays: other registers may use it.
	unsigned long *dr7 = this_cpu_ptr(&cpu_dr7);
	*dr7 &= ~__encode_dr7(i, info->len, info->type);
	set_debugreg(*dr7, 7);
}

int hw_breakpoint_exceptions_notify(struct notifier_block *, unsigned long val, void *data)
{
	if (val != DIE_DEBUG)
		return NOTIFIER_DONE;
	return hw_breakpoint_handler(static_cast<struct die_args *>(data));
}

void hw_breakpoint_pmu_read(struct perf_event *)
{
}

void hw_breakpoint_restore(void)
{
	const unsigned long *addresses = *this_cpu_ptr(&cpu_debugreg);
	for (int i = 0; i < HBP_NUM; i++)
		set_debugreg(addresses[i], i);
	set_debugreg(current->thread.debugreg6, 6);
	set_debugreg(this_cpu_read(cpu_dr7), 7);
}

void flush_ptrace_hw_breakpoint(struct task_struct *tsk)
{
	struct thread_struct *t = &tsk->thread;
	for (int i = 0; i < HBP_NUM; i++) {
		unregister_hw_breakpoint(t->ptrace_bps[i]);
		t->ptrace_bps[i] = nullptr;
	}
	t->debugreg6 = 0;
	t->ptrace_dr7 = 0;
}

void aout_dump_debugregs(struct user32 *dump)
{
	struct thread_struct *thread = &current->thread;
	unsigned long dr7 = 0;
	for (int i = 0; i < HBP_NUM; i++) {
		struct perf_event *bp = thread->ptrace_bps[i];
		if (bp && !bp->attr.disabled) {
			dump->u_debugreg[i] = static_cast<int>(bp->attr.bp_addr);
			dr7 |= encode_dr7(i, counter_arch_bp(bp)->len, counter_arch_bp(bp)->type);
		} else {
			dump->u_debugreg[i] = 0;
		}
	}
	dump->u_debugreg[4] = 0;
	dump->u_debugreg[5] = 0;
	dump->u_debugreg[6] = static_cast<int>(thread->debugreg6);
	dump->u_debugreg[7] = static_cast<int>(dr7);
}

} // extern "C"
