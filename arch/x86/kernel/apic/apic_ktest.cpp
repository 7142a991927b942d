// In-kernel tests of interrupt delivery through the controllers as set up
// at boot: the timer interrupt reaches its handler and is counted; a
// vector without a handler and a spurious-vector interrupt are reported
// and survived.
#include <acpi/acpixf.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/hardirq.h>
#include <asm/hypervisor.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <varno/acpi.h>
#include <varno/bitops.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/string.h>
#include <varno/preempt.h>

static bool lapic_in_use()
{
	return boot_cpu_has(X86_FEATURE_APIC) && !disable_apic;
}

KTEST(apic, timer_interrupt_is_delivered_and_counted)
{
	KT_EXPECT(!irqs_disabled());
	// On one processor, whose local APIC timer count is read before and
	// after.
	KtestStayOnProcessor stay(0);
	KT_ASSERT(stay.pinned());
	// The tick comes from IRQ 0 until the local APIC timer takes over.
	auto ticks = [] { return kstat_irqs(0) + this_cpu_ptr(&irq_stat)->apic_timer_irqs; };
	unsigned int before = ticks();
	unsigned long j = jiffies;
	// Waits for six ticks (24 ms at 250 Hz). The wait ends on the state;
	// its bound (a minute of delay loops) only turns a tick that never
	// comes into a failure, and is wide because a busy host can both
	// calibrate the delay loop short and hold the timer back.
	for (int ms = 0; ms < 60000 && !(ticks() > before + 5 && time_after(jiffies, j + 5)); ms++)
		mdelay(1);
	KT_EXPECT(ticks() > before + 5);
	KT_EXPECT(time_after(jiffies, j + 5));
}

KTEST(apic, vector_without_handler_is_acknowledged_and_survived)
{
	if (!lapic_in_use())
		KT_SKIP("no local APIC in use");
	int vector = 0;
	int *slots = *this_cpu_ptr(&vector_irq);
	for (int v = first_system_vector - 1; v > FIRST_EXTERNAL_VECTOR; v--) {
		if (slots[v] == VECTOR_UNDEFINED && !test_bit(v, used_vectors)) {
			vector = v;
			break;
		}
	}
	KT_ASSERT(vector != 0);
	apic->send_IPI_self(vector);
	mdelay(10);
	// do_IRQ acknowledged it: the vector is no longer in service.
	u32 isr = apic_read(APIC_ISR + (vector / 32) * 0x10);
	KT_EXPECT_EQ(isr & (1u << (vector % 32)), 0u);
	KT_EXPECT_EQ(slots[vector], VECTOR_UNDEFINED);
}

KTEST(apic, spurious_vector_is_counted)
{
	if (!lapic_in_use())
		KT_SKIP("no local APIC in use");
	// The count is this processor's: the test stays on it.
	PreemptDisableGuard stay_here;
	unsigned int before = this_cpu_ptr(&irq_stat)->irq_spurious_count;
	asm volatile("int $0xff" ::: "memory");
	KT_EXPECT_EQ(this_cpu_ptr(&irq_stat)->irq_spurious_count, before + 1);
}

KTEST(apic, legacy_vectors_are_bound_at_boot)
{
	int *slots = *this_cpu_ptr(&vector_irq);
	if (irq_get_chip(0) != &ioapic_chip) {
		for (int i = 0; i < nr_legacy_irqs(); i++)
			KT_EXPECT_EQ(slots[ISA_IRQ_VECTOR(i)], i);
		return;
	}
	// Through the IO-APIC, IRQ 0 keeps its boot vector and has its pin.
	struct irq_cfg *cfg = irq_cfg(0);
	KT_EXPECT(cfg != nullptr);
	if (cfg) {
		KT_EXPECT_EQ(cfg->vector, ISA_IRQ_VECTOR(0));
		KT_EXPECT(cfg->irq_2_pin != nullptr || timer_through_8259);
	}
}

KTEST(acpi, canonical_fadt_has_generic_addresses)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is disabled");
	KT_EXPECT(memcmp(acpi_gbl_FADT.header.signature, "FACP", 4) == 0);
	KT_EXPECT(acpi_gbl_FADT.pm_timer_block != 0);
	KT_EXPECT_EQ(acpi_gbl_FADT.xpm_timer_block.address, static_cast<u64>(acpi_gbl_FADT.pm_timer_block));
	KT_EXPECT_EQ(acpi_gbl_FADT.xpm_timer_block.space_id, ACPI_ADR_SPACE_SYSTEM_IO);
}

KTEST(apic, nmi_backtrace_reaches_this_processor)
{
	if (!lapic_in_use())
		KT_SKIP("no local APIC in use");
	// Without a report the request would wait ten seconds.
	unsigned long j = jiffies;
	arch_trigger_all_cpu_backtrace(true);
	KT_EXPECT(time_before(jiffies, j + HZ));
}

KTEST(apic, extended_lvt_offset_past_the_four_entries_is_refused)
{
	if (!lapic_in_use())
		KT_SKIP("no local APIC in use");
	// Offsets 4 and up name no extended entry; from 0xb0 the register
	// would lie past the mapped page.
	static constexpr u8 offsets[] = {4, 0x7f, 0xb0, 0xff};
	for (u8 offset : offsets)
		KT_EXPECT_EQ(setup_APIC_eilvt(offset, 0x40, 0 /* fixed */, 0), -EINVAL);
}

KTEST(apic, virtual_wire_reconnect_keeps_vectors_and_leaves_nmi_unmasked)
{
	if (!lapic_in_use())
		KT_SKIP("no local APIC in use");
	// Nothing may be delivered while the pins are rewired, and everything
	// is put back before interrupts return.
	PreemptDisableGuard stay_here;
	IrqSaveGuard irqs_off;
	const u32 spiv = apic_read(APIC_SPIV), lvt0 = apic_read(APIC_LVT0), lvt1 = apic_read(APIC_LVT1);
	constexpr u32 mode_bits = APIC_LVT_MASKED | APIC_LVT_LEVEL_TRIGGER | APIC_INPUT_POLARITY | APIC_DM_EXTINT;

	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_LVT_LEVEL_TRIGGER | APIC_DM_FIXED | 0x42);
	apic_write(APIC_LVT1, APIC_LVT_MASKED | APIC_DM_FIXED | 0x43);
	disconnect_bsp_APIC(0);
	const u32 spiv_wire = apic_read(APIC_SPIV), lvt0_wire = apic_read(APIC_LVT0), lvt1_wire = apic_read(APIC_LVT1);

	disconnect_bsp_APIC(1);
	const u32 lvt0_masked = apic_read(APIC_LVT0), lvt1_masked = apic_read(APIC_LVT1);

	apic_write(APIC_LVT0, lvt0);
	apic_write(APIC_LVT1, lvt1);
	apic_write(APIC_SPIV, spiv);

	KT_EXPECT_EQ(spiv_wire & (APIC_SPIV_APIC_ENABLED | APIC_VECTOR_MASK), APIC_SPIV_APIC_ENABLED | 0x0fu);
	// Edge, active high, unmasked ExtINT and NMI, vectors as found.
	KT_EXPECT_EQ(lvt0_wire & (mode_bits | APIC_VECTOR_MASK), APIC_DM_EXTINT | 0x42u);
	KT_EXPECT_EQ(lvt1_wire & (mode_bits | APIC_VECTOR_MASK), APIC_DM_NMI | 0x43u);
	// With the virtual wire through the IO-APIC, LINT0 is masked but
	// LINT1 still carries NMIs.
	KT_EXPECT_EQ(lvt0_masked & (mode_bits | APIC_VECTOR_MASK), APIC_LVT_MASKED);
	KT_EXPECT_EQ(lvt1_masked & mode_bits, APIC_DM_NMI);
}

// One table entry names the multi-chassis machine by vendor and product
// together; the answer for this machine follows its own DMI names and is
// the same each time it is asked.
KTEST(apic, clustered_box_is_the_summit2_by_its_dmi_names)
{
	static constexpr struct {
		const char *vendor;
		const char *product;
		bool match;
	} cases[] = {
		{"IBM", "Summit2", true},
		{"IBM", "x3850", false},
		{"QEMU", "Summit2", false},
	};
	for (const auto &c : cases) {
		const char *ident[DMI_STRING_MAX] = {};
		ident[DMI_SYS_VENDOR] = c.vendor;
		ident[DMI_PRODUCT_NAME] = c.product;
		KT_EXPECT_EQ(dmi_matches_idents(&multi_dmi_table[0], ident), c.match);
	}
	KT_EXPECT(multi_dmi_table[1].callback == nullptr);
	int answer = apic_is_clustered_box();
	KT_EXPECT_EQ(answer, dmi_check_system(multi_dmi_table) ? 1 : 0);
	KT_EXPECT_EQ(apic_is_clustered_box(), answer);
}

// A vSMP system counts as clustered only when its processors span more
// than one APIC cluster; QEMU numbers its APIC ids from 0, all in the
// first.
KTEST(apic, a_vsmp_box_is_clustered_only_across_apic_clusters)
{
	KT_EXPECT_EQ(apic_cluster_num(), 1);
	const int by_dmi = apic_is_clustered_box();
	RestoreOnExit<int> vsmp(is_vsmp);
	is_vsmp = 1;
	KT_EXPECT_EQ(apic_is_clustered_box(), by_dmi);
}
