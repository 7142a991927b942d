// Handlers the interrupt stubs call, in their place until their owners
// define them: an interrupt on a vector nobody has claimed is reported,
// not followed into a missing function.
#include <asm/hw_irq.h>
#include <asm/ptrace.h>
#include <varno/compiler.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>

namespace {

DEFINE_RATELIMIT_STATE(unexpected_vector_ratelimit, DEFAULT_RATELIMIT_INTERVAL,
		       DEFAULT_RATELIMIT_BURST);

void unexpected_vector(struct pt_regs *regs)
{
	if (__ratelimit(&unexpected_vector_ratelimit))
		printk(KERN_ERR "unexpected IRQ trap at vector %02lx\n", ~regs->orig_ax & 0xff);
}

} // namespace

#define UNCLAIMED_VECTOR_HANDLER(name)                                             \
	extern "C" __weak void name(struct pt_regs *regs)                          \
	{                                                                          \
		unexpected_vector(regs);                                           \
	}

UNCLAIMED_VECTOR_HANDLER(smp_irq_move_cleanup_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_apic_timer_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_trace_apic_timer_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_kvm_posted_intr_ipi)
UNCLAIMED_VECTOR_HANDLER(smp_irq_work_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_trace_irq_work_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_x86_platform_ipi)
UNCLAIMED_VECTOR_HANDLER(smp_trace_x86_platform_ipi)
UNCLAIMED_VECTOR_HANDLER(smp_reboot_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_call_function_single_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_trace_call_function_single_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_call_function_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_trace_call_function_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_reschedule_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_trace_reschedule_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_error_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_trace_error_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_spurious_interrupt)
UNCLAIMED_VECTOR_HANDLER(smp_trace_spurious_interrupt)

extern "C" __weak unsigned int do_IRQ(struct pt_regs *regs)
{
	unexpected_vector(regs);
	return 1;
}
