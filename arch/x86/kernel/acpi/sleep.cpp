// The x86 side of ACPI system sleep: the "acpi_sleep=" boot option, and
// suspend to RAM's low-level entry. The entry fills the real-mode
// trampoline's wake-up header, points the 64-bit secondary entry at the
// resume code (wakeup_64.S) and sleeps; the firmware wakes the machine at
// the trampoline's wake-up code, whose physical address is the waking
// vector.
#include <acpi/acpixf.h>
#include <acpi/sleep.h>
#include <asm/acpi_sleep.h>
#include <asm/acpi_sleep_option_rules.h>
#include <asm/acpi_wakeup_rules.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/desc.h>
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <asm/setup.h>
#include <asm/suspend_64.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/suspend.h>

extern "C" {
int (*acpi_suspend_lowlevel)(void) = x86_acpi_suspend_lowlevel;
constinit unsigned long wakeup_start = 0;
constinit unsigned long acpi_realmode_flags = 0;

// The hand-off to the secondary entry (head_64.S).
extern unsigned long initial_code, initial_gs, stack_start, early_gdt_descr_base;
// The resume side (wakeup_64.S).
extern u64 saved_magic;
void do_suspend_lowlevel(void);
void wakeup_long64(void);
}

// The stack between the 64-bit re-entry and the register restore.
alignas(16) static constinit u8 temp_stack[4096];

extern "C" acpi_status x86_acpi_enter_sleep_state(u8 state)
{
	return acpi_enter_sleep_state(state);
}

// The boot shim's loader number: the kernel came from QEMU's -kernel
// image, which QEMU's wake-up reset writes back into memory.
static constexpr u8 SHIM_LOADER = 0xff;

extern "C" bool acpi_wakeup_keeps_kernel(void)
{
	if (boot_params.hdr.type_of_loader != SHIM_LOADER)
		return true;
	const u64 start = __pa_symbol(_text);
	const u64 end = acpi_wakeup_rules::boot_image_end(__pa_symbol(__bss_start) - start);
	const bool ram = e820_any_mapped(acpi_wakeup_rules::BOOT_IMAGE_BASE, end, E820_RAM);
	if (acpi_wakeup_rules::wake_keeps_kernel(start, end, ram))
		return true;
	printk(KERN_ERR "ACPI: waking from S3 writes the boot image back over [mem %#010llx-%#010llx], which %s\n",
	       static_cast<unsigned long long>(acpi_wakeup_rules::BOOT_IMAGE_BASE), static_cast<unsigned long long>(end - 1),
	       start < end ? "holds the kernel" : "is usable RAM");
	return false;
}

extern "C" int x86_acpi_suspend_lowlevel(void)
{
	if (!real_mode_header)
		return -EINVAL;
	// Refused before the sleep: the wake would come back to a kernel
	// overwritten in place.
	if (!acpi_wakeup_keeps_kernel())
		return -EPERM;
	auto *header = static_cast<struct wakeup_header *>(__va(static_cast<unsigned long>(real_mode_header->wakeup_header)));
	if (header->signature != WAKEUP_HEADER_SIGNATURE) {
		printk(KERN_ERR "wakeup header does not match\n");
		return -EINVAL;
	}
	header->video_mode = static_cast<u16>(saved_video_mode);
	header->pmode_behavior = 0;
	header->pmode_cr0 = static_cast<u32>(read_cr0());
	if (boot_cpu_data.cpuid_level >= 0) {
		header->pmode_cr4 = static_cast<u32>(read_cr4());
		header->pmode_behavior |= WAKEUP_BEHAVIOR_RESTORE_CR4;
	}
	u64 misc_enable;
	if (!rdmsrl_safe(MSR_IA32_MISC_ENABLE, &misc_enable) && !wrmsrl_safe(MSR_IA32_MISC_ENABLE, misc_enable)) {
		header->pmode_misc_en_low = static_cast<u32>(misc_enable);
		header->pmode_misc_en_high = static_cast<u32>(misc_enable >> 32);
		header->pmode_behavior |= WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE;
	}
	header->realmode_flags = static_cast<u32>(acpi_realmode_flags);
	header->real_magic = WAKEUP_REAL_MAGIC;

	// The secondary entry takes the wake-up to wakeup_long64 on this
	// processor's GDT and per-CPU area, on a stack of its own.
	const unsigned int cpu = smp_processor_id();
	stack_start = reinterpret_cast<unsigned long>(temp_stack + sizeof(temp_stack));
	early_gdt_descr_base = reinterpret_cast<unsigned long>(get_cpu_gdt_table(cpu));
	initial_gs = per_cpu_offset(cpu);
	initial_code = reinterpret_cast<unsigned long>(wakeup_long64);
	saved_magic = WAKEUP_SAVED_MAGIC;

	do_suspend_lowlevel();
	return 0;
}

// The waking vector: the trampoline's wake-up code, once it is in place.
static int __init acpi_wakeup_vector_init(void)
{
	if (real_mode_header)
		wakeup_start = real_mode_header->wakeup_start;
	return 0;
}
arch_initcall(acpi_wakeup_vector_init);

namespace {

int __init acpi_sleep_setup(char *str)
{
	acpi_sleep_option_rules::acpi_sleep_options opts{};
	acpi_sleep_option_rules::parse_acpi_sleep(str, opts);
	acpi_realmode_flags |= opts.realmode_flags;
	if (opts.s4_nohwsig)
		acpi_no_s4_hw_signature();
	if (opts.nonvs)
		acpi_nvs_nosave();
	if (opts.nonvs_s3)
		acpi_nvs_nosave_s3();
	if (opts.old_ordering)
		acpi_old_suspend_ordering();
	return 1;
}

} // namespace

__setup("acpi_sleep=", acpi_sleep_setup);
