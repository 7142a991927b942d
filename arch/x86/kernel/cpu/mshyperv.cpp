// Microsoft Hyper-V guest support: detection by CPUID signature, the
// published features and hints, the APIC timer frequency and reference
// counter MSRs, and the VMBus callback interrupt.
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hardirq.h>
#include <asm/hypervisor.h>
#include <asm/hypervisor_rules.h>
#include <asm/idle.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/irq_regs.h>
#include <asm/irq_vectors.h>
#include <asm/processor.h>
#include <varno/bitops.h>
#include <varno/clocksource.h>
#include <varno/compiler.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/jiffies.h>
#include <varno/printk.h>

using namespace hypervisor_rules;

namespace {

// Read in interrupt context, written by the VMBus driver: a plain pointer
// store is enough, the reader loads it once.
void (*vmbus_handler)(void);

cycle_t read_hv_clock(struct clocksource *)
{
	u64 value = 0;
	hypervisor_access.read_msr(HV_X64_MSR_TIME_REF_COUNT, &value);
	return value;
}

constinit struct clocksource hyperv_cs = {
	.read = read_hv_clock,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "hyperv_clocksource",
	.rating = 400,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

} // namespace

extern "C" {

struct ms_hyperv_info ms_hyperv;
EXPORT_SYMBOL_GPL(ms_hyperv);

u32 ms_hyperv_platform(void)
{
	if (!boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return 0;
	u32 eax, ebx, ecx, edx;
	hypervisor_access.cpuid(HYPERVISOR_CPUID_BASE, &eax, &ebx, &ecx, &edx);
	return ms_hyperv_answers(eax, ebx, ecx, edx) ? HYPERVISOR_CPUID_BASE : 0;
}

void ms_hyperv_init_platform(void)
{
	u32 ebx, ecx, edx;
	hypervisor_access.cpuid(HYPERV_CPUID_FEATURES, &ms_hyperv.features, &ebx, &ecx, &edx);
	hypervisor_access.cpuid(HYPERV_CPUID_ENLIGHTMENT_INFO, &ms_hyperv.hints, &ebx, &ecx, &edx);
	printk(KERN_INFO "HyperV: features 0x%x, hints 0x%x\n", ms_hyperv.features, ms_hyperv.hints);

	if (ms_hyperv.features & HV_X64_MSR_APIC_FREQUENCY_AVAILABLE) {
		u64 hz = 0;
		if (!hypervisor_access.read_msr(HV_X64_MSR_APIC_FREQUENCY, &hz)) {
			lapic_timer_frequency = ms_hyperv_lapic_per_tick(hz, HZ);
			printk(KERN_INFO "HyperV: LAPIC Timer Frequency: %#x\n", lapic_timer_frequency);
		}
	}
	if (ms_hyperv.features & HV_X64_MSR_TIME_REF_COUNT_AVAILABLE)
		hypervisor_access.register_clocksource(&hyperv_cs, HV_CLOCK_HZ);
	// The hypervisor's timer interrupt does not follow the IO-APIC
	// timer check's expectations.
	no_timer_check = 1;
}

const struct hypervisor_x86 x86_hyper_ms_hyperv = {
	"Microsoft HyperV", ms_hyperv_platform, nullptr, ms_hyperv_init_platform, nullptr,
};
EXPORT_SYMBOL(x86_hyper_ms_hyperv);

// The vector, once allocated, stays allocated; only the handler changes.
void hv_setup_vmbus_irq(void (*handler)(void))
{
	vmbus_handler = handler;
	if (!test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors))
		alloc_intr_gate(HYPERVISOR_CALLBACK_VECTOR, reinterpret_cast<const void *>(hyperv_callback_vector));
}
EXPORT_SYMBOL_GPL(hv_setup_vmbus_irq);

void hv_remove_vmbus_irq(void) { vmbus_handler = nullptr; }
EXPORT_SYMBOL_GPL(hv_remove_vmbus_irq);

void hyperv_vector_handler(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	irq_enter();
	exit_idle();
	inc_irq_stat(irq_hv_callback_count);
	if (auto handler = READ_ONCE(vmbus_handler))
		handler();
	irq_exit();
	set_irq_regs(old_regs);
}

} // extern "C"
