// The x86 idle routines, their choice and the "idle=" option, and the idle
// notifier chain.
#include <asm/cacheflush.h>
#include <asm/idle.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/mwait.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/tsc.h>
#include <uapi/varno/personality.h>
#include <varno/clockchips.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/memory.h>
#include <varno/mm_types.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/string.h>

enum idle_boot_override { IDLE_NO_OVERRIDE = 0, IDLE_HALT, IDLE_NOMWAIT, IDLE_POLL };

extern "C" {
unsigned long boot_option_idle_override = IDLE_NO_OVERRIDE;
EXPORT_SYMBOL(boot_option_idle_override);
}

// The chosen routine; the first choice stands for every processor.
static void (*x86_idle)(void);

// Events of the idle notifier chain.
#define IDLE_START 1
#define IDLE_END 2

static ATOMIC_NOTIFIER_HEAD(idle_notifier);
// Bit 0 set while this processor runs its idle routine.
static DEFINE_PER_CPU(unsigned long, is_idle);

extern "C" void idle_notifier_register(struct notifier_block *n)
{
	atomic_notifier_chain_register(&idle_notifier, n);
}
EXPORT_SYMBOL_GPL(idle_notifier_register);

extern "C" void idle_notifier_unregister(struct notifier_block *n)
{
	atomic_notifier_chain_unregister(&idle_notifier, n);
}
EXPORT_SYMBOL_GPL(idle_notifier_unregister);

extern "C" void enter_idle(void)
{
	this_cpu_write(is_idle, 1);
	atomic_notifier_call_chain(&idle_notifier, IDLE_START, nullptr);
}

static void __exit_idle()
{
	// The idle loop and the timer interrupt both end an idle period: the
	// test and the clear are one step, so only one of them reports it.
	{
		IrqSaveGuard irqs;
		if (!(this_cpu_read(is_idle) & 1))
			return;
		this_cpu_write(is_idle, 0);
	}
	atomic_notifier_call_chain(&idle_notifier, IDLE_END, nullptr);
}

// Called by interrupt handlers on entry: an interrupt ends the idle
// period of an idle task.
extern "C" void exit_idle(void)
{
	if (current->pid)
		return;
	__exit_idle();
}

// Halts with interrupts enabled in the same instruction pair, so that a
// wake-up interrupt cannot slip in between the check and the halt.
extern "C" void default_idle(void)
{
	arch_safe_halt();
}
EXPORT_SYMBOL(default_idle);

extern "C" void arch_cpu_idle_prepare(void)
{
}

extern "C" void arch_cpu_idle_enter(void)
{
	local_touch_nmi();
	enter_idle();
}

// The idle task of a processor taken offline ends here.
extern "C" void arch_cpu_idle_dead(void)
{
	smp_ops.play_dead();
}

extern "C" void arch_cpu_idle_exit(void)
{
	__exit_idle();
}

// Returns with interrupts enabled.
extern "C" void arch_cpu_idle(void)
{
	if (x86_idle)
		x86_idle();
	else
		default_idle();
}

namespace {

// C1E halts the time-stamp counter and the local APIC timer on processors
// with the AMD erratum 400: once it is seen in use, each processor that
// idles moves its tick to the broadcast device first. The mask holds the
// processors already moved.
bool amd_e400_c1e_detected;
struct cpumask amd_e400_c1e_mask;

} // namespace

// Sleeps on the cache line of this task's flags word: a wake-up that sets
// TIF_NEED_RESCHED there ends the wait without an interrupt, which is why
// TIF_POLLING is set for its duration. Entered with interrupts off,
// returns with them on, as every idle routine does.
extern "C" void mwait_idle(void)
{
	// Interrupts come on in either case: the idle routine's return state.
	mwait_on_thread_flags([] { sti_mwait(); }, [] { local_irq_enable(); });
}

extern "C" void amd_e400_idle(void)
{
	if (!amd_e400_c1e_detected) {
		u32 lo, hi;
		rdmsr(MSR_K8_INT_PENDING_MSG, lo, hi);
		if (lo & K8_INTP_C1E_ACTIVE_MASK) {
			amd_e400_c1e_detected = true;
			if (!boot_cpu_has(X86_FEATURE_NONSTOP_TSC))
				mark_tsc_unstable("TSC halt in AMD C1E");
			pr_info("process: System has AMD C1E enabled\n");
		}
	}
	if (!amd_e400_c1e_detected) {
		default_idle();
		return;
	}
	int cpu = smp_processor_id();
	if (!cpumask_test_cpu(cpu, &amd_e400_c1e_mask)) {
		cpumask_set_cpu(cpu, &amd_e400_c1e_mask);
		clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_FORCE, &cpu);
		pr_info("process: Switch to broadcast mode on CPU%d\n", cpu);
	}
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu);
	default_idle();
	// The halt returned with interrupts on; the tick comes back to this
	// processor with them off.
	IrqSaveGuard irqs;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
}

extern "C" void __init init_amd_e400_c1e_mask(void)
{
	if (x86_idle == amd_e400_idle)
		cpumask_clear(&amd_e400_c1e_mask);
}

// A processor going offline starts over in its own tick mode when it
// comes back.
extern "C" void amd_e400_remove_cpu(int cpu)
{
	cpumask_clear_cpu(cpu, &amd_e400_c1e_mask);
}

extern "C" void (*idle_routine_for(const struct cpuinfo_x86 *c))(void)
{
	if (cpu_has(c, X86_BUG_AMD_APIC_C1E))
		return amd_e400_idle;
	if (c->x86_vendor == X86_VENDOR_INTEL && cpu_has(c, X86_FEATURE_MWAIT))
		return mwait_idle;
	return default_idle;
}

// The first choice stands for every processor.
extern "C" void select_idle_routine(const struct cpuinfo_x86 *c)
{
	static bool warned;
	if (boot_option_idle_override == IDLE_POLL && smp_num_siblings > 1 && !warned) {
		warned = true;
		pr_warn("process: WARNING: polling idle and HT enabled, performance may degrade\n");
	}
	if (x86_idle || boot_option_idle_override == IDLE_POLL)
		return;
	x86_idle = idle_routine_for(c);
	if (x86_idle == amd_e400_idle)
		pr_info("process: using AMD E400 aware idle routine\n");
	else if (x86_idle == mwait_idle)
		pr_info("process: using mwait in idle threads\n");
}

// A hypervisor's set-up asks for plain halting; whether a routine had
// been chosen already.
extern "C" bool xen_set_default_idle(void)
{
	bool had_one = x86_idle != nullptr;
	x86_idle = default_idle;
	return had_one;
}

static int __init idle_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "poll")) {
		pr_info("process: using polling idle threads\n");
		boot_option_idle_override = IDLE_POLL;
		cpu_idle_poll_ctrl(true);
	} else if (!strcmp(str, "halt")) {
		x86_idle = default_idle;
		boot_option_idle_override = IDLE_HALT;
	} else if (!strcmp(str, "nomwait")) {
		boot_option_idle_override = IDLE_NOMWAIT;
	} else {
		return -1;
	}
	return 0;
}
early_param("idle", idle_setup);

// ---- The layout of a new program -------------------------------------------

namespace {
// The most the stack top is lowered by, and the span a break may move up.
constexpr unsigned long STACK_RANDOM_SPAN = 8192;
constexpr unsigned long BRK_RANDOM_SPAN = 0x2000000;
} // namespace

extern "C" unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= get_random_int() % STACK_RANDOM_SPAN;
	return sp & ~0xfUL;
}

extern "C" unsigned long arch_randomize_brk(struct mm_struct *mm)
{
	const unsigned long range_end = mm->brk + BRK_RANDOM_SPAN;
	const unsigned long ret = randomize_range(mm->brk, range_end, 0);
	return ret ? ret : mm->brk;
}
