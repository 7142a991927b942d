// All-processor back-traces from an NMI: every online processor (the
// caller optionally left out) prints its registers and stack.
#include <asm/apic.h>
#include <asm/kdebug.h>
#include <asm/nmi.h>
#include <asm/spinlock.h>
#include <varno/bitops.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/nmi.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/kprobes.h>

#define NMI_VECTOR 0x02

// Processors still to report; changed with atomic bit operations, also
// from NMI context.
static unsigned long backtrace_mask[NR_CPUS / 64];
// Bit 0 set while a request is in progress.
static unsigned long backtrace_flag;
// Orders the reports of several processors; taken only in NMI context.
static arch_spinlock_t backtrace_lock = __ARCH_SPIN_LOCK_UNLOCKED;

extern "C" void arch_trigger_all_cpu_backtrace(bool include_self)
{
	// The caller left out of the mask must be the one that waits.
	PreemptDisableGuard one_cpu;
	if (test_and_set_bit(0, &backtrace_flag))
		return; // a request is running
	int cpu = smp_processor_id();
	struct cpumask *mask = reinterpret_cast<struct cpumask *>(backtrace_mask);
	cpumask_copy(mask, cpu_online_mask);
	if (!include_self)
		cpumask_clear_cpu(cpu, mask);
	if (!cpumask_empty(mask)) {
		printk(KERN_INFO "sending NMI to %s CPUs:\n", include_self ? "all" : "other");
		apic->send_IPI_mask(mask, NMI_VECTOR);
	}
	// Up to 10 seconds for the reports.
	for (int i = 0; i < 10 * 1000; i++) {
		if (cpumask_empty(mask))
			break;
		mdelay(1);
		touch_softlockup_watchdog();
	}
	clear_bit(0, &backtrace_flag);
}

static int arch_trigger_all_cpu_backtrace_handler(unsigned int, struct pt_regs *regs)
{
	int cpu = smp_processor_id();
	struct cpumask *mask = reinterpret_cast<struct cpumask *>(backtrace_mask);
	if (!cpumask_test_cpu(cpu, mask))
		return 0;
	arch_spin_lock(&backtrace_lock);
	printk(KERN_WARNING "NMI backtrace for cpu %d\n", cpu);
	show_regs(regs);
	arch_spin_unlock(&backtrace_lock);
	cpumask_clear_cpu(cpu, mask);
	return 1;
}

static struct nmiaction backtrace_action = {
	.handler = arch_trigger_all_cpu_backtrace_handler,
	.name = "arch_bt",
};

static int __init register_trigger_all_cpu_backtrace(void)
{
	__register_nmi_handler(NMI_LOCAL, &backtrace_action);
	return 0;
}
early_initcall(register_trigger_all_cpu_backtrace);

// On the trap, fault and NMI paths a probe's own handling runs through:
// a probe here would recurse, so none may be placed.
NOKPROBE_SYMBOL(arch_trigger_all_cpu_backtrace_handler);
