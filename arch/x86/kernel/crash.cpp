// The x86 crash path: before the crash kernel starts, every other
// processor is stopped by NMI and saves its registers as a crash note,
// hardware virtualisation is left, and the interrupt controllers and HPET
// are quieted so that the crash kernel starts cleanly.
#include <varno/export.h>
#include <varno/kexec.h>
#include <varno/smp.h>
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/io_apic.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/processor.h>
#include <asm/reboot.h>

extern "C" {
void (*crash_vmclear_loaded_vmcss)(void);
EXPORT_SYMBOL_GPL(crash_vmclear_loaded_vmcss);
}

namespace {

constexpr u32 MSR_VM_HSAVE_PA = 0xc0010117;
constexpr u64 EFER_SVME = 1ULL << 12;

void cpu_crash_vmclear_loaded_vmcss()
{
	void (*do_vmclear)(void) = __atomic_load_n(&crash_vmclear_loaded_vmcss, __ATOMIC_ACQUIRE);
	if (do_vmclear)
		do_vmclear();
}

// Leaves SVM: only an AMD processor that reports it has it.
void cpu_svm_off()
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || cpuid_eax(0x80000000) < 0x8000000a ||
	    !(cpuid_ecx(0x80000001) & (1u << 2)))
		return;
	wrmsrl(MSR_VM_HSAVE_PA, 0);
	u64 efer;
	rdmsrl(MSR_EFER, efer);
	wrmsrl(MSR_EFER, efer & ~EFER_SVME);
}

} // namespace

extern "C" {

void kdump_nmi_callback(int cpu, struct pt_regs *regs)
{
	crash_save_cpu(regs, cpu);
	cpu_crash_vmclear_loaded_vmcss();
	cpu_vmx_off();
	cpu_svm_off();
	disable_local_APIC();
}

void native_machine_crash_shutdown(struct pt_regs *regs)
{
	// Off for good: the crash kernel starts from here.
	local_irq_disable();
	nmi_shootdown_cpus(kdump_nmi_callback);
	disable_local_APIC();
	cpu_crash_vmclear_loaded_vmcss();
	cpu_vmx_off();
	cpu_svm_off();
	ioapic_zap_locks();
	disable_IO_APIC();
	lapic_shutdown();
	hpet_disable();
	crash_save_cpu(regs, smp_processor_id());
}

} // extern "C"
