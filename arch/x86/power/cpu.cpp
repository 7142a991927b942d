// The processor's privileged state across suspend to RAM and hibernation:
// control registers, descriptor tables, segment selectors and bases, the
// MSRs the kernel set, FPU ownership. The boot processor alone runs this,
// interrupts off, the others offline.
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/fpu/api.h>
#include <asm/fpu/internal.h>
#include <asm/mmu_context.h>
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/suspend_64.h>
#include <asm/x86_init.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/suspend.h>

constinit struct saved_context saved_context = {};

extern "C" void perf_restore_debug_store(void);

namespace {

constexpr unsigned int SUSPEND_GDT_SIZE = GDT_ENTRIES * 8 - 1;
static_assert(SUSPEND_GDT_SIZE == 127);
constexpr unsigned int SUSPEND_TSS_LIMIT = IO_BITMAP_OFFSET + IO_BITMAP_BYTES + sizeof(long) - 1;
static_assert(SUSPEND_TSS_LIMIT == 0x2087);

inline void xcr0_write(u64 value)
{
	asm volatile("xsetbv" : : "c"(0), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)));
}

inline void ss_load(unsigned int selector)
{
	asm volatile("mov %0, %%ss" : : "r"(selector) : "memory");
}

inline unsigned int ss_read()
{
	unsigned int selector;
	asm volatile("mov %%ss, %0" : "=r"(selector));
	return selector;
}

void save_processor_state_into(struct saved_context *ctxt)
{
	kernel_fpu_begin();
	desc_ptr idt{};
	store_idt(&idt);
	ctxt->idt_limit = idt.size;
	ctxt->idt_base = idt.address;
	ctxt->gdt_desc.size = SUSPEND_GDT_SIZE;
	ctxt->gdt_desc.address = reinterpret_cast<unsigned long>(get_cpu_gdt_table(smp_processor_id()));
	ctxt->tr = store_tr();
	ctxt->ds = static_cast<u16>(savesegment<segment_register::ds>());
	ctxt->es = static_cast<u16>(savesegment<segment_register::es>());
	ctxt->fs = static_cast<u16>(savesegment<segment_register::fs>());
	ctxt->gs = static_cast<u16>(savesegment<segment_register::gs>());
	ctxt->ss = static_cast<u16>(ss_read());
	// The members are packed: each MSR is read into a local first.
	unsigned long msr;
	rdmsrl(MSR_FS_BASE, msr);
	ctxt->fs_base = msr;
	rdmsrl(MSR_GS_BASE, msr);
	ctxt->gs_base = msr;
	rdmsrl(MSR_KERNEL_GS_BASE, msr);
	ctxt->gs_kernel_base = msr;
	mtrr_save_fixed_ranges(nullptr);
	rdmsrl(MSR_EFER, msr);
	ctxt->efer = msr;
	ctxt->cr0 = read_cr0();
	ctxt->cr2 = read_cr2();
	ctxt->cr3 = read_cr3();
	ctxt->cr4 = read_cr4();
	ctxt->cr8 = read_cr8();
	u64 misc_enable = 0;
	ctxt->misc_enable_saved = !rdmsrl_safe(MSR_IA32_MISC_ENABLE, &misc_enable);
	ctxt->misc_enable = misc_enable;
}

} // namespace

// The TSS descriptor was marked busy when the task register was loaded:
// rewrite it as available before loading the register again.
extern "C" void fix_processor_context(void)
{
	const unsigned int cpu = smp_processor_id();
	const struct tss_struct *t = &per_cpu(init_tss, cpu);
	ldttss_desc64 tss = make_tssldt_descriptor(reinterpret_cast<unsigned long>(t), DESC_TSS, SUSPEND_TSS_LIMIT);
	write_gdt_entry(get_cpu_gdt_table(cpu), GDT_ENTRY_TSS, &tss, DESC_TSS);
	syscall_init();
	load_TR_desc();
	struct mm_struct *mm = current->active_mm;
	if (mm)
		load_LDT_nolock(&mm->context);
	else
		set_ldt(nullptr, 0);
}

extern "C" void save_processor_state(void)
{
	save_processor_state_into(&saved_context);
	if (x86_platform.save_sched_clock_state)
		x86_platform.save_sched_clock_state();
}
EXPORT_SYMBOL(save_processor_state);

extern "C" void restore_processor_state(void)
{
	struct saved_context *ctxt = &saved_context;
	if (ctxt->misc_enable_saved)
		wrmsrl(MSR_IA32_MISC_ENABLE, ctxt->misc_enable);
	wrmsrl(MSR_EFER, ctxt->efer);
	write_cr8(ctxt->cr8);
	write_cr4(ctxt->cr4);
	write_cr3(ctxt->cr3);
	write_cr2(ctxt->cr2);
	write_cr0(ctxt->cr0);
	desc_ptr idt{};
	idt.size = ctxt->idt_limit;
	idt.address = ctxt->idt_base;
	load_idt(&idt);
	loadsegment<segment_register::ds>(ctxt->ds);
	loadsegment<segment_register::es>(ctxt->es);
	loadsegment<segment_register::fs>(ctxt->fs);
	load_gs_index(ctxt->gs);
	ss_load(ctxt->ss);
	// The selector loads cleared the bases: the MSRs put them back.
	wrmsrl(MSR_FS_BASE, ctxt->fs_base);
	wrmsrl(MSR_GS_BASE, ctxt->gs_base);
	wrmsrl(MSR_KERNEL_GS_BASE, ctxt->gs_kernel_base);
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		xcr0_write(pcntxt_mask);
	fix_processor_context();
	kernel_fpu_end();
	if (x86_platform.restore_sched_clock_state)
		x86_platform.restore_sched_clock_state();
	mtrr_bp_restore();
	perf_restore_debug_store();
}
EXPORT_SYMBOL(restore_processor_state);

namespace {

// Suspend and hibernation come back on processor 0: without it online
// they are refused.
int bsp_pm_callback(struct notifier_block *, unsigned long action, void *)
{
	if (action != PM_SUSPEND_PREPARE && action != PM_HIBERNATION_PREPARE)
		return NOTIFY_OK;
	if (cpumask_first(cpu_online_mask) != 0) {
		pr_warn("CPU0 is offline.\n");
		return notifier_from_errno(-ENODEV);
	}
	return NOTIFY_OK;
}

constinit struct notifier_block bsp_pm_nb = {
	.notifier_call = bsp_pm_callback,
	.next = nullptr,
	// After every other callback.
	.priority = -2147483647,
};

int __init bsp_pm_check_init(void)
{
	return register_pm_notifier(&bsp_pm_nb);
}

} // namespace

core_initcall(bsp_pm_check_init);
