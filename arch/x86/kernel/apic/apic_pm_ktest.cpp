// In-kernel tests of the local APIC across the system-core suspend and
// resume, driven on the running processor with interrupts off: suspend
// leaves the APIC disabled, resume gives back every saved register and
// the IO-APIC routing as it was.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/syscore_ops.h>

namespace {

struct saved_register {
	const char *name;
	u32 reg;
	int min_maxlvt; // read only when the APIC has this many LVT entries
	bool lvt;	// its delivery-status bit follows the hardware
	u32 before;
};

// The legacy pins, which every IO-APIC here has.
constexpr int checked_pins = 16;

} // namespace

KTEST(apic_pm, suspend_disables_and_resume_restores_the_registers)
{
	if (!boot_cpu_has(X86_FEATURE_APIC) || disable_apic)
		KT_SKIP("no local APIC in use");

	saved_register regs[] = {
		{"ID", APIC_ID, 0, false, 0},
		{"TASKPRI", APIC_TASKPRI, 0, false, 0},
		{"LDR", APIC_LDR, 0, false, 0},
		{"DFR", APIC_DFR, 0, false, 0},
		{"SPIV", APIC_SPIV, 0, false, 0},
		{"LVTT", APIC_LVTT, 0, true, 0},
		{"LVTPC", APIC_LVTPC, 4, true, 0},
		{"LVT0", APIC_LVT0, 0, true, 0},
		{"LVT1", APIC_LVT1, 0, true, 0},
		{"LVTERR", APIC_LVTERR, 0, true, 0},
		{"TMICT", APIC_TMICT, 0, false, 0},
		{"TDCR", APIC_TDCR, 0, false, 0},
		{"LVTTHMR", APIC_LVTTHMR, 5, true, 0},
	};
	struct IO_APIC_route_entry pins_before[checked_pins] = {};
	u32 spiv_suspended = 0;
	u32 after[sizeof(regs) / sizeof(regs[0])] = {};
	struct IO_APIC_route_entry pins_after[checked_pins] = {};
	int suspended;
	int maxlvt;
	u32 esr;
	unsigned int pic_masks_after = 0, pic_masks_cached = 0;
	{
		// Interrupts stay off from the first read to the last: the
		// processor is the one whose APIC is saved, and nothing runs
		// while its APIC is down.
		IrqSaveGuard irqs_off;
		maxlvt = lapic_get_maxlvt();
		// Values the boot set-up does not leave, so a register that is
		// not restored shows: a task priority that blocks no vector in
		// use, a masked thermal entry with its own vector.
		const u32 taskpri = apic_read(APIC_TASKPRI);
		const u32 thermal = maxlvt >= 5 ? apic_read(APIC_LVTTHMR) : 0;
		apic_write(APIC_TASKPRI, 0x10);
		if (maxlvt >= 5)
			apic_write(APIC_LVTTHMR, APIC_LVT_MASKED | 0xf3);

		for (auto &r : regs)
			if (maxlvt >= r.min_maxlvt)
				r.before = apic_read(r.reg);
		if (nr_ioapics)
			for (int pin = 0; pin < checked_pins; pin++)
				pins_before[pin] = ioapic_read_entry(0, pin);

		suspended = syscore_suspend();
		spiv_suspended = apic_read(APIC_SPIV);
		if (!suspended)
			syscore_resume();

		for (size_t i = 0; i < sizeof(regs) / sizeof(regs[0]); i++)
			if (maxlvt >= regs[i].min_maxlvt)
				after[i] = apic_read(regs[i].reg);
		if (nr_ioapics)
			for (int pin = 0; pin < checked_pins; pin++)
				pins_after[pin] = ioapic_read_entry(0, pin);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		esr = apic_read(APIC_ESR);

		apic_write(APIC_TASKPRI, taskpri);
		if (maxlvt >= 5)
			apic_write(APIC_LVTTHMR, thermal);
		// The APIC's resume closes the 8259's mask; the 8259's own
		// resume, after it, opens it again from the cache.
		if (legacy_pic == &default_legacy_pic) {
			pic_masks_after = static_cast<unsigned int>(inb(PIC_MASTER_IMR) | (inb(PIC_SLAVE_IMR) << 8));
			pic_masks_cached = cached_irq_mask;
		}
	}

	KT_ASSERT_EQ(suspended, 0);
	KT_EXPECT_EQ(spiv_suspended & APIC_SPIV_APIC_ENABLED, 0u);
	for (size_t i = 0; i < sizeof(regs) / sizeof(regs[0]); i++) {
		const auto &r = regs[i];
		if (maxlvt < r.min_maxlvt)
			continue;
		const u32 ignored = r.lvt ? APIC_SEND_PENDING : 0;
		if ((after[i] & ~ignored) != (r.before & ~ignored))
			printk(KERN_ERR "APIC %s: %08x after resume, %08x before\n", r.name, after[i], r.before);
		KT_EXPECT_EQ(after[i] & ~ignored, r.before & ~ignored);
	}
	KT_EXPECT_EQ(esr, 0u);
	KT_EXPECT_EQ(pic_masks_after, pic_masks_cached);
	for (int pin = 0; nr_ioapics && pin < checked_pins; pin++) {
		KT_EXPECT_EQ(pins_after[pin].mask, pins_before[pin].mask);
		KT_EXPECT_EQ(pins_after[pin].vector, pins_before[pin].vector);
		KT_EXPECT_EQ(pins_after[pin].dest, pins_before[pin].dest);
	}
}
