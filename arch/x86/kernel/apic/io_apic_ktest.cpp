// In-kernel tests of the IO-APIC routing against the machine's own
// IO-APIC: redirection entries as built for an interrupt, the interrupt
// source table, GSI look-up, saving and masking around sleep, pins
// programmed once, affinity refusals and the MSI message layout.
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/irqflags.h>
#include <asm/mpspec.h>
#include <asm/msr.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/msi.h>
#include <varno/string.h>

namespace {

bool ioapic_in_use()
{
	return nr_ioapics > 0 && !skip_ioapic_setup;
}

// The highest pin of the first IO-APIC, at GSI 16 or above, that no
// interrupt source names and that has no interrupt yet: free to program.
int spare_gsi()
{
	const struct mp_ioapic_gsi *gsi = mp_ioapic_gsi_routing(0);
	for (u32 g = gsi->gsi_end; g >= gsi->gsi_base && g >= NR_LEGACY_IRQS; g--) {
		int trigger, polarity;
		if (acpi_get_override_irq(g, &trigger, &polarity) == 0)
			continue;
		if (static_cast<int>(g) >= nr_irqs || irq_to_desc(g))
			continue;
		return static_cast<int>(g);
	}
	return -1;
}

bool same_routing(const struct IO_APIC_route_entry &a, const struct IO_APIC_route_entry &b)
{
	return a.vector == b.vector && a.delivery_mode == b.delivery_mode && a.dest_mode == b.dest_mode &&
	       a.polarity == b.polarity && a.trigger == b.trigger && a.mask == b.mask && a.dest == b.dest;
}

} // namespace

KTEST(io_apic, entry_takes_mode_from_the_driver_and_masks_level_pins)
{
	struct Case {
		int trigger, polarity;
		unsigned int dest;
		int vector;
		u32 want_trigger, want_mask, want_dest;
	};
	constexpr Case cases[] = {
		{0, 0, 0x01, 0x41, 0, 0, 0x01},
		{1, 1, 0x02, 0x51, 1, 1, 0x02},
		// Automatic trigger is level: masked until the flow starts it.
		{-1, 0, 0x0f, 0x61, 1, 1, 0x0f},
		// Only the low eight bits of the destination fit the entry.
		{0, 1, 0x1ff, 0x71, 0, 0, 0xff},
	};
	for (const Case &c : cases) {
		struct io_apic_irq_attr attr;
		set_io_apic_irq_attr(&attr, 0, 3, c.trigger, c.polarity);
		struct IO_APIC_route_entry e;
		memset(&e, 0xff, sizeof(e));
		KT_ASSERT_EQ(native_setup_ioapic_entry(40, &e, c.dest, c.vector, &attr), 0);
		KT_EXPECT_EQ(e.vector, static_cast<u32>(c.vector));
		KT_EXPECT_EQ(e.trigger, c.want_trigger);
		KT_EXPECT_EQ(e.mask, c.want_mask);
		KT_EXPECT_EQ(e.polarity, static_cast<u32>(c.polarity & 1));
		KT_EXPECT_EQ(e.dest, c.want_dest);
		KT_EXPECT_EQ(e.delivery_mode, apic->irq_delivery_mode & 7);
		KT_EXPECT_EQ(e.dest_mode, apic->irq_dest_mode & 1);
		KT_EXPECT_EQ(e.irr, 0u);
		KT_EXPECT_EQ(e.delivery_status, 0u);
	}
}

KTEST(io_apic, interrupt_source_stored_twice_is_kept_once)
{
	if (mp_irq_entries == 0)
		KT_SKIP("no interrupt sources registered");
	int before = mp_irq_entries;
	struct mpc_intsrc copy = mp_irqs[before - 1];
	mp_save_irq(&copy);
	KT_EXPECT_EQ(mp_irq_entries, before);
}

KTEST(io_apic, gsi_lookup_finds_the_pin_and_refuses_gsis_past_the_last_ioapic)
{
	if (!ioapic_in_use())
		KT_SKIP("no IO-APIC in use");
	const struct mp_ioapic_gsi *gsi = mp_ioapic_gsi_routing(0);
	KT_EXPECT_EQ(mp_find_ioapic(gsi->gsi_base), 0);
	KT_EXPECT_EQ(mp_find_ioapic(gsi->gsi_end), 0);
	KT_EXPECT_EQ(mp_find_ioapic_pin(0, gsi->gsi_base + 3), 3);
	// gsi_top is one past every registered GSI.
	KT_EXPECT_EQ(mp_find_ioapic(gsi_top), -1);
	KT_EXPECT(nr_irqs_gsi >= static_cast<int>(gsi_top) + NR_LEGACY_IRQS);
}

// It masks every pin and writes back a snapshot, which would undo what
// another processor changed in between: run by name, in a boot of its own.
KTEST_MANUAL(io_apic, masking_keeps_the_saved_copies_and_restore_unmasks_what_was_unmasked)
{
	if (!ioapic_in_use())
		KT_SKIP("no IO-APIC in use");
	constexpr int max_pins = MP_MAX_IOAPIC_PIN + 1;
	struct IO_APIC_route_entry before[max_pins];
	struct IO_APIC_route_entry masked[max_pins];
	struct IO_APIC_route_entry after[max_pins];
	int pins = 0;
	{
		// No interrupt is taken while the pins are masked.
		IrqSaveGuard irqs_off;
		for (int pin = 0; pin < max_pins; pin++) {
			if (static_cast<u32>(pin) > mp_ioapic_gsi_routing(0)->gsi_end - mp_ioapic_gsi_routing(0)->gsi_base)
				break;
			before[pin] = ioapic_read_entry(0, pin);
			pins = pin + 1;
		}
		int saved = save_ioapic_entries();
		if (saved == 0) {
			mask_ioapic_entries();
			for (int pin = 0; pin < pins; pin++)
				masked[pin] = ioapic_read_entry(0, pin);
			KT_EXPECT_EQ(restore_ioapic_entries(), 0);
			for (int pin = 0; pin < pins; pin++)
				after[pin] = ioapic_read_entry(0, pin);
		}
		KT_ASSERT_EQ(saved, 0);
	}
	for (int pin = 0; pin < pins; pin++) {
		KT_EXPECT_EQ(masked[pin].mask, 1u);
		struct IO_APIC_route_entry want = before[pin];
		want.mask = 1;
		KT_EXPECT(same_routing(masked[pin], want));
		KT_EXPECT(same_routing(after[pin], before[pin]));
	}
	KT_EXPECT(pins > 0);
}

KTEST(io_apic, pin_programmed_once_refuses_another_trigger)
{
	if (!ioapic_in_use())
		KT_SKIP("no IO-APIC in use");
	int gsi = spare_gsi();
	if (gsi < 0)
		KT_SKIP("no spare IO-APIC pin above the legacy range");
	int pin = mp_find_ioapic_pin(0, static_cast<u32>(gsi));
	struct io_apic_irq_attr level_low;
	set_io_apic_irq_attr(&level_low, 0, pin, 1, 1);
	KT_ASSERT_EQ(io_apic_set_pci_routing(nullptr, gsi, &level_low), 0);

	struct IO_APIC_route_entry first = ioapic_read_entry(0, pin);
	struct irq_cfg *cfg = irq_cfg(static_cast<unsigned int>(gsi));
	KT_ASSERT(cfg != nullptr);
	KT_EXPECT(cfg->vector != 0);
	KT_EXPECT_EQ(first.vector, static_cast<u32>(cfg->vector));
	KT_EXPECT_EQ(first.trigger, 1u);
	KT_EXPECT_EQ(first.polarity, 1u);
	KT_EXPECT_EQ(first.mask, 1u); // level: unmasked only when started
	KT_EXPECT(irq_get_chip(static_cast<unsigned int>(gsi)) == &ioapic_chip);
	struct irq_desc *desc = irq_to_desc(static_cast<unsigned int>(gsi));
	KT_ASSERT(desc != nullptr);
	KT_EXPECT_STREQ(desc->name, "fasteoi");

	struct io_apic_irq_attr edge_high;
	set_io_apic_irq_attr(&edge_high, 0, pin, 0, 0);
	KT_EXPECT_EQ(io_apic_set_pci_routing(nullptr, gsi, &edge_high), -EBUSY);
	KT_EXPECT(same_routing(ioapic_read_entry(0, pin), first));
	// The same request again is no change and succeeds.
	KT_EXPECT_EQ(io_apic_set_pci_routing(nullptr, gsi, &level_low), 0);
	KT_EXPECT(same_routing(ioapic_read_entry(0, pin), first));
}

KTEST(io_apic, routing_to_an_unregistered_ioapic_or_missing_pin_is_refused)
{
	if (!ioapic_in_use())
		KT_SKIP("no IO-APIC in use");
	int gsi = spare_gsi();
	if (gsi < 0)
		KT_SKIP("no spare IO-APIC pin above the legacy range");
	const struct mp_ioapic_gsi *routing = mp_ioapic_gsi_routing(0);
	int pins = static_cast<int>(routing->gsi_end - routing->gsi_base) + 1;
	struct Case {
		int ioapic, pin;
	};
	const Case cases[] = {
		{nr_ioapics, 0}, {-1, 0}, {MAX_IO_APICS + 5, 0}, {0, pins}, {0, -1}, {0, MP_MAX_IOAPIC_PIN + 1},
	};
	for (const Case &c : cases) {
		struct io_apic_irq_attr attr;
		set_io_apic_irq_attr(&attr, c.ioapic, c.pin, 0, 0);
		KT_EXPECT_EQ(io_apic_set_pci_routing(nullptr, gsi, &attr), -EINVAL);
	}
	// Nothing was set up for the interrupt.
	KT_EXPECT(irq_to_desc(static_cast<unsigned int>(gsi)) == nullptr);
}

KTEST(io_apic, legacy_irq_outside_the_ioapic_is_refused)
{
	if (!ioapic_in_use())
		KT_SKIP("no IO-APIC in use");
	// The 8259 cascade never goes through the IO-APIC.
	if (IO_APIC_IRQ(2))
		KT_SKIP("every legacy interrupt goes through the IO-APIC here");
	struct io_apic_irq_attr attr;
	set_io_apic_irq_attr(&attr, 0, 2, 0, 0);
	KT_EXPECT_EQ(io_apic_set_pci_routing(nullptr, 2, &attr), -EINVAL);
}

KTEST(io_apic, affinity_without_online_processor_is_refused_unchanged)
{
	if (irq_get_chip(0) != &ioapic_chip)
		KT_SKIP("the timer does not go through the IO-APIC");
	struct irq_data *data = irq_get_irq_data(0);
	KT_ASSERT(data != nullptr);
	struct irq_cfg *cfg = irq_cfg(0);
	u8 vector = cfg->vector;
	struct cpumask none;
	cpumask_clear(&none);
	KT_EXPECT_EQ(native_ioapic_set_affinity(data, &none, false), -EINVAL);
	KT_EXPECT_EQ(cfg->vector, vector);
}

KTEST(io_apic, msi_message_carries_vector_and_destination)
{
	u64 apic_base;
	rdmsrl(MSR_IA32_APICBASE, apic_base);
	bool x2apic = apic_base & X2APIC_ENABLE;
	struct irq_cfg *cfg = irq_cfg(0);
	KT_ASSERT(cfg != nullptr);
	bool lowest = apic->irq_delivery_mode == dest_LowestPrio;
	constexpr unsigned int dests[] = {0x01, 0xff, 0x1234};
	for (unsigned int dest : dests) {
		struct msi_msg msg;
		memset(&msg, 0xa5, sizeof(msg));
		native_compose_msi_msg(nullptr, 0, dest, &msg, 0xff);
		KT_EXPECT_EQ(msg.address_lo & 0xfff00000u, 0xfee00000u);
		KT_EXPECT_EQ(msg.address_lo & 0xffff0u, (dest << 12) & 0xffff0u);
		KT_EXPECT_EQ((msg.address_lo >> 2) & 1, apic->irq_dest_mode ? 1u : 0u);
		KT_EXPECT_EQ((msg.address_lo >> 3) & 1, lowest ? 1u : 0u);
		KT_EXPECT_EQ(msg.address_hi, x2apic ? (dest & 0xffffff00u) : 0u);
		KT_EXPECT_EQ(msg.data, 0x4000u | (lowest ? 0x100u : 0u) | cfg->vector);
	}
}

KTEST(io_apic, multi_vector_msi_is_refused_with_one)
{
	KT_EXPECT_EQ(native_setup_msi_irqs(nullptr, 2, PCI_CAP_ID_MSI), 1);
	KT_EXPECT_EQ(native_setup_msi_irqs(nullptr, 32, PCI_CAP_ID_MSI), 1);
}
