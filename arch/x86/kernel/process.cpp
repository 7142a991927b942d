// The x86 idle routines, their choice and the "idle=" option, and the idle
// notifier chain.
#include <asm/idle.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <uapi/varno/personality.h>
#include <varno/cpu.h>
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

extern "C" void select_idle_routine(const struct cpuinfo_x86 *c)
{
	static bool warned;
	if (boot_option_idle_override == IDLE_POLL && c->x86_max_cores > 1 && !warned) {
		warned = true;
		pr_warn("process: WARNING: polling idle and HT enabled, performance may degrade\n");
	}
	if (x86_idle || boot_option_idle_override == IDLE_POLL)
		return;
	// Monitor-wait and the AMD C1E-aware routine come with the idle
	// drivers; halting serves every processor meanwhile.
	x86_idle = default_idle;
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
