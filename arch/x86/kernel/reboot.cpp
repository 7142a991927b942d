// The machine operations: restart, halt, power-off, shutdown and the
// emergency restart, which walks the reset chain (the ACPI reset register,
// the keyboard controller, the firmware, the chipset's reset control port,
// a triple fault) from the method "reboot=" chose until one resets the
// machine. Also the NMI shoot-down that stops the other processors from a
// crashed one.
#include <acpi/acpixf.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/qemu_debug_exit.h>
#include <asm/realmode.h>
#include <asm/rtc.h>
#include <acpi/sleep.h>
#include <asm/reboot.h>
#include <asm/x86_init.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/smp.h>
#include <varno/spinlock.h>

int reboot_emergency;
bool port_cf9_safe;

static constexpr u16 kbd_status_port = 0x64;
static constexpr u8 kbd_input_full = 0x02;
static constexpr u8 kbd_pulse_reset = 0xfe;

// Waits, for a bounded time, until the controller accepts a command.
static void kb_wait()
{
	for (int i = 0; i < 0x10000; i++) {
		if (!(inb(kbd_status_port) & kbd_input_full))
			break;
		udelay(2);
	}
}

extern "C" void mach_reboot_fixups(void)
{
}

static void kbd_reset()
{
	mach_reboot_fixups();
	for (int i = 0; i < 10; i++) {
		kb_wait();
		udelay(50);
		outb(kbd_pulse_reset, kbd_status_port);
		udelay(50);
	}
}

// The FADT's reset register, when the ACPI tables allow it.
static void acpi_reboot_method()
{
	acpi_reboot();
	udelay(50);
}

// No firmware runtime services are used on this system.
static bool efi_reset(enum reboot_mode)
{
	return false;
}

// What the jump into the real-mode area goes through lives in the image,
// which the trampoline's page table maps (unlike the stack and the
// per-processor GDT): the far pointer, and a GDT whose selector 8 is the
// flat 32-bit code the area is entered with.
static struct [[gnu::packed]] {
	u32 offset;
	u16 selector;
} real_restart_entry;

alignas(16) static const u64 real_restart_gdt[2] = {0, 0x00cf9b000000ffffULL};
static_assert(REAL_MODE_RESTART_SEG == 8, "the reboot path enters through the GDT's second slot");

// CMOS shutdown-status byte: 0 asks the BIOS for a proper reset. Written
// with the NMI-disable bit set in the index.
static constexpr u8 cmos_shutdown_status = 0x0f;
static constexpr u8 cmos_nmi_disable = 0x80;

extern "C" void machine_real_restart(unsigned int kind)
{
	local_irq_disable();
	{
		SpinLockIrqSaveGuard guard(rtc_lock);
		rtc_cmos_write(0x00, cmos_nmi_disable | cmos_shutdown_status);
	}
	const struct real_mode_header *h = real_mode_header;
	real_restart_entry.offset = h->machine_real_restart_asm;
	real_restart_entry.selector = static_cast<u16>(h->machine_real_restart_seg);
	const struct desc_ptr gdt = {sizeof(real_restart_gdt) - 1, reinterpret_cast<unsigned long>(real_restart_gdt)};
	// After the switch only the image and low memory are mapped; the code
	// in the area leaves paging and protected mode and does not come back.
	asm volatile("lgdt %3\n\t"
		     "movq %0, %%cr3\n\t"
		     "ljmpl *%1"
		     :
		     : "r"(static_cast<u64>(h->trampoline_pgd)), "m"(real_restart_entry), "D"(kind), "m"(gdt)
		     : "memory");
	__builtin_unreachable();
}

// The BIOS reset, in real mode through the area secondary processors start
// from; without that area the chain goes on to the next method.
static bool bios_reset()
{
	if (!real_mode_header)
		return false;
	machine_real_restart(0);
}

// The chipset's reset control register: request a hard reset, then give
// the code (0x06 warm, 0x0E cold).
static constexpr u16 reset_control_port = 0xcf9;

static void cf9_reset(u8 code)
{
	u8 cf9 = inb(reset_control_port) & ~code;
	outb(cf9 | 2, reset_control_port);
	udelay(50);
	outb(cf9 | code, reset_control_port);
	udelay(50);
}

// An empty IDT turns the breakpoint into a triple fault.
static void triple_fault()
{
	static const struct desc_ptr no_idt = {0, 0};
	native_load_idt(&no_idt);
	asm volatile("int3");
}

extern "C" void reboot_chain_run(const struct reboot_methods *m, enum reboot_type type, enum reboot_mode mode,
				 bool *cf9_safe, unsigned int max_steps)
{
	const enum reboot_type first = type;
	bool attempted = false;
	for (unsigned int step = 0; !max_steps || step < max_steps; step++) {
		switch (type) {
		case BOOT_ACPI:
			m->acpi();
			type = BOOT_KBD;
			break;
		case BOOT_KBD:
			m->kbd();
			// From the default method, ACPI gets a second chance.
			if (!attempted && first == BOOT_ACPI) {
				attempted = true;
				type = BOOT_ACPI;
			} else {
				type = BOOT_EFI;
			}
			break;
		case BOOT_EFI:
			m->efi(mode);
			type = BOOT_BIOS;
			break;
		case BOOT_BIOS:
			m->bios();
			// Only without the real-mode path: the chipset, then a
			// triple fault.
			type = BOOT_CF9_SAFE;
			break;
		case BOOT_CF9_FORCE:
			*cf9_safe = true;
			type = BOOT_CF9_SAFE;
			break;
		case BOOT_CF9_SAFE:
			if (*cf9_safe)
				m->cf9(mode == REBOOT_WARM ? 0x06 : 0x0e);
			type = BOOT_TRIPLE;
			break;
		case BOOT_TRIPLE:
			m->triple();
			type = BOOT_KBD;
			break;
		default:
			break;
		}
	}
}

static const struct reboot_methods native_reboot_methods = {
	.acpi = acpi_reboot_method,
	.kbd = kbd_reset,
	.efi = efi_reset,
	.bios = bios_reset,
	.cf9 = cf9_reset,
	.triple = triple_fault,
};

// Leaves VMX operation on this processor, if it is in it.
extern "C" bool cpu_vmx_off(void)
{
	if (!(cpuid_ecx(1) & (1u << 5)) || !(native_read_cr4() & X86_CR4_VMXE))
		return false;
	asm volatile("vmxoff" ::: "cc", "memory");
	native_write_cr4(native_read_cr4() & ~X86_CR4_VMXE);
	return true;
}

static void vmxoff_nmi(int, struct pt_regs *)
{
	cpu_vmx_off();
}

// The BIOS warm-boot flag: 0x1234 skips the memory test.
static constexpr unsigned long bios_reboot_flag = 0x472;

extern "C" void native_machine_emergency_restart(void)
{
	if (reboot_emergency) {
		// Off for good, not a section: the machine restarts from here.
		local_irq_disable();
		if (cpu_vmx_off())
			nmi_shootdown_cpus(vmxoff_nmi);
	}
	*static_cast<volatile u16 *>(__va(bios_reboot_flag)) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;
	reboot_chain_run(&native_reboot_methods, reboot_type, reboot_mode, &port_cf9_safe, 0);
	halt_forever();
}

// Stops the other processors and waits for them.
static void stop_other_cpus()
{
	smp_send_stop();
}

extern "C" void native_machine_shutdown(void)
{
	// The IO-APIC goes quiet before the local APIC goes away.
	disable_IO_APIC();
	// Off for good, not a section: the machine is going down.
	local_irq_disable();
	stop_other_cpus();
	lapic_shutdown();
	hpet_disable();
	x86_platform.iommu_shutdown();
}

extern "C" void native_machine_restart(char *)
{
	printk(KERN_NOTICE "reboot: machine restart\n");
	if (!reboot_force)
		machine_shutdown();
	reboot_emergency = 0;
	machine_ops.emergency_restart();
}

extern "C" void native_machine_halt(void)
{
	machine_shutdown();
	halt_forever();
}

extern "C" void native_machine_power_off(void)
{
	if (!pm_power_off)
		return;
	if (!reboot_force)
		machine_shutdown();
	pm_power_off();
	// The power may go a little after the request (a virtual machine
	// acts on it asynchronously); with the machine shut down there is
	// nothing to return to.
	halt_forever();
}

struct machine_ops machine_ops = {
	.restart = native_machine_restart,
	.halt = native_machine_halt,
	.power_off = native_machine_power_off,
	.shutdown = native_machine_shutdown,
	.crash_shutdown = native_machine_crash_shutdown,
	.emergency_restart = native_machine_emergency_restart,
};

extern "C" void machine_restart(char *cmd)
{
	machine_ops.restart(cmd);
	halt_forever();
}

extern "C" void machine_halt(void)
{
	machine_ops.halt();
}

extern "C" void machine_power_off(void)
{
	machine_ops.power_off();
}

extern "C" void machine_shutdown(void)
{
	machine_ops.shutdown();
}

extern "C" void machine_crash_shutdown(struct pt_regs *regs)
{
	if (machine_ops.crash_shutdown)
		machine_ops.crash_shutdown(regs);
}

extern "C" void machine_emergency_restart(void)
{
	reboot_emergency = 1;
	machine_ops.emergency_restart();
	halt_forever();
}

// The shoot-down: the processor that started it, what the others run, and
// how many have not stopped yet.
static int crashing_cpu = -1;
static nmi_shootdown_cb shootdown_callback;
static atomic_t waiting_for_crash_ipi;

static constexpr int nmi_vector = 0x02;

static int crash_nmi_callback(unsigned int, struct pt_regs *regs)
{
	int cpu = smp_processor_id();
	if (cpu == crashing_cpu)
		return 1;
	// Off for good: this processor stops in the callback.
	local_irq_disable();
	shootdown_callback(cpu, regs);
	atomic_dec(&waiting_for_crash_ipi);
	halt_forever();
}

static struct nmiaction crash_action = {
	.handler = crash_nmi_callback,
	.flags = NMI_FLAG_FIRST,
	.name = "crash",
};

extern "C" void nmi_shootdown_cpus(nmi_shootdown_cb cb)
{
	// Off for good: the caller is taking the machine down.
	local_irq_disable();
	crashing_cpu = smp_processor_id();
	shootdown_callback = cb;
	atomic_set(&waiting_for_crash_ipi, static_cast<int>(num_online_cpus()) - 1);
	// The handler stays: the processors it stops never come back.
	if (__register_nmi_handler(NMI_LOCAL, &crash_action))
		return;
	smp_wmb();
	apic->send_IPI_allbutself(nmi_vector);
	for (int ms = 0; ms < 1000 && atomic_read(&waiting_for_crash_ipi) > 0; ms++)
		mdelay(1);
}

// Through QEMU's debug-exit device: status 1 passed, 3 failed.
extern "C" void arch_ktest_exit(bool passed)
{
	outb(passed ? 0 : 1, QEMU_DEBUG_EXIT_PORT);
}
