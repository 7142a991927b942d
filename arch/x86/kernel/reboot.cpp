// The machine operations: restart by the method "reboot=" chose (the
// ACPI reset register, the keyboard controller, the chipset's reset
// control port, or a triple fault), halt, and power-off through
// pm_power_off; the immediate restart pulses the keyboard controller's
// reset line and, if the machine is still running, forces a triple fault.
#include <acpi/acpixf.h>
#include <asm/desc.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <varno/delay.h>
#include <varno/ktest.h>
#include <varno/reboot.h>
#include <varno/smp.h>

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

extern "C" void machine_emergency_restart(void)
{
	local_irq_disable();

	for (int i = 0; i < 10; i++) {
		kb_wait();
		udelay(50);
		outb(kbd_pulse_reset, kbd_status_port);
		udelay(50);
	}

	// An empty IDT turns the next exception into a triple fault.
	static const struct desc_ptr no_idt = {0, 0};
	native_load_idt(&no_idt);
	asm volatile("int3");

	halt_forever();
}

// The chipset's reset control register: a hard reset on 0x02 -> 0x06.
static constexpr u16 reset_control_port = 0xcf9;

static void cf9_restart()
{
	u8 cf9 = inb(reset_control_port) & ~6;
	outb(cf9 | 2, reset_control_port);
	udelay(50);
	outb(cf9 | 6, reset_control_port);
	udelay(50);
}

// The FADT's reset register, when it names one in I/O space.
static void acpi_reset()
{
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	if (!(f.flags & ACPI_FADT_RESET_REGISTER) || f.reset_register.space_id != ACPI_ADR_SPACE_SYSTEM_IO ||
	    !f.reset_register.address || f.reset_register.address > 0xffff)
		return;
	outb(f.reset_value, static_cast<u16>(f.reset_register.address));
	udelay(50);
}

static void stop_other_cpus()
{
	local_irq_disable();
	smp_send_stop();
}

extern "C" void machine_restart(char *)
{
	stop_other_cpus();
	switch (reboot_type) {
	case BOOT_ACPI:
		acpi_reset();
		break;
	case BOOT_CF9_FORCE:
	case BOOT_CF9_SAFE:
		cf9_restart();
		break;
	default:
		break;
	}
	// The keyboard controller, then a triple fault.
	machine_emergency_restart();
}

extern "C" void machine_halt(void)
{
	stop_other_cpus();
	halt_forever();
}

extern "C" void machine_power_off(void)
{
	stop_other_cpus();
	if (pm_power_off)
		pm_power_off();
	// Still here: the power stayed on.
	halt_forever();
}

// QEMU's ISA debug-exit device, which the test runners and make run add:
// writing v ends QEMU with status (v << 1) | 1. Without the device the
// write goes nowhere and the caller carries on.
static constexpr u16 debug_exit_port = 0x501;

extern "C" void arch_ktest_exit(bool passed)
{
	outb(passed ? 0 : 1, debug_exit_port);
}
