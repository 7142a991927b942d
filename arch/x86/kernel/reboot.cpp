// Immediate restart: pulse the reset line through the keyboard controller,
// and if the machine is still running, force a triple fault.
#include <asm/desc.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <varno/delay.h>
#include <varno/ktest.h>
#include <varno/reboot.h>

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

// QEMU's ISA debug-exit device, which the test runners and make run add:
// writing v ends QEMU with status (v << 1) | 1. Without the device the
// write goes nowhere and the caller carries on.
static constexpr u16 debug_exit_port = 0x501;

extern "C" void arch_ktest_exit(bool passed)
{
	outb(passed ? 0 : 1, debug_exit_port);
}
