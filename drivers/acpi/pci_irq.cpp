// ACPI PCI interrupt routing: a device's interrupt pin is looked up in
// the "_PRT" of its bus's bridge (or, with the pin swizzled, in that of a
// bridge above), which names either a fixed GSI or an interrupt link whose
// IRQ is then allocated; the GSI is registered and becomes the device's
// IRQ. Nothing is kept between calls: each enable and disable reads "_PRT"
// again. Called in process context from the device enable and disable
// paths; the link code serialises its own state.
#include <acpi/acpi_bus.h>
#include <asm/io_apic.h>
#include <asm/pci_x86.h>
#include <varno/acpi.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pci.h>
#include <varno/pci_regs.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "pci_irq.h"
#include "pci_irq_rules.h"

namespace {

using pci_irq_rules::pin_letter;

struct acpi_pci_id {
	u16 segment;
	u16 bus;
	u16 device;
	u16 function;
};

struct acpi_prt_entry {
	struct acpi_pci_id id;
	u8 pin;		  // 1 INTA .. 4 INTD
	acpi_handle link; // null for a fixed GSI
	u32 index;	  // the link's interrupt index, or the GSI
};

// Frees an entry on every way out.
struct EntryGuard {
	struct acpi_prt_entry *entry;
	~EntryGuard() { kfree(entry); }
};

struct prt_quirk {
	const struct dmi_system_id *system;
	unsigned int segment;
	unsigned int bus;
	unsigned int device;
	u8 pin;
	const char *source;	   // the link the firmware reports
	const char *actual_source; // the one it is wired to
};

constinit const struct dmi_system_id medion_md9580[] = {
	{nullptr,
	 "Medion MD9580-F laptop",
	 {dmi_match_entry(DMI_SYS_VENDOR, "MEDIONNB"), dmi_match_entry(DMI_PRODUCT_NAME, "A555")},
	 nullptr},
	{nullptr, nullptr, {}, nullptr},
};

constinit const struct dmi_system_id dell_optiplex[] = {
	{nullptr,
	 "Dell Optiplex GX1",
	 {dmi_match_entry(DMI_SYS_VENDOR, "Dell Computer Corporation"),
	  dmi_match_entry(DMI_PRODUCT_NAME, "OptiPlex GX1 600S+")},
	 nullptr},
	{nullptr, nullptr, {}, nullptr},
};

constinit const struct dmi_system_id hp_t5710[] = {
	{nullptr,
	 "HP t5710",
	 {dmi_match_entry(DMI_SYS_VENDOR, "Hewlett-Packard"), dmi_match_entry(DMI_PRODUCT_NAME, "hp t5000 series"),
	  dmi_match_entry(DMI_BOARD_NAME, "098Ch")},
	 nullptr},
	{nullptr, nullptr, {}, nullptr},
};

constexpr u8 PIN_A = 1;

constinit const struct prt_quirk prt_quirks[] = {
	{medion_md9580, 0, 0, 9, PIN_A, "\\_SB_.PCI0.ISA_.LNKA", "\\_SB_.PCI0.ISA_.LNKB"},
	{dell_optiplex, 0, 0, 0xd, PIN_A, "\\_SB_.LNKB", "\\_SB_.LNKA"},
	{hp_t5710, 0, 0, 0x1, PIN_A, "\\_SB_.PCI0.LNK1", "\\_SB_.PCI0.LNK3"},
};

void do_prt_fixups(struct acpi_prt_entry *entry, struct acpi_pci_routing_table *prt)
{
	for (const struct prt_quirk &quirk : prt_quirks) {
		if (!dmi_check_system(quirk.system))
			continue;
		if (entry->id.segment != quirk.segment || entry->id.bus != quirk.bus ||
		    entry->id.device != quirk.device || entry->pin != quirk.pin)
			continue;
		// The record's room for the name is what its length leaves.
		const size_t room = prt->length - __builtin_offsetof(struct acpi_pci_routing_table, source);
		if (strcmp(prt->source, quirk.source) || strlen(prt->source) < strlen(quirk.actual_source) ||
		    strlen(quirk.actual_source) >= room)
			continue;
		printk(KERN_WARNING "ACPI: firmware reports %04x:%02x:%02x PCI INT %c connected to %s; changing to %s\n",
		       quirk.segment, quirk.bus, quirk.device, pin_letter(quirk.pin), prt->source, quirk.actual_source);
		strcpy(prt->source, quirk.actual_source);
	}
}

// The entry for (dev, pin) in the "_PRT" of dev's own bus: -ENODEV when
// the bus's bridge has no ACPI node or no readable "_PRT", else 0 with
// the entry (or none).
int acpi_pci_irq_find_prt_entry(struct pci_dev *dev, int pin, struct acpi_prt_entry **entry_ptr)
{
	*entry_ptr = nullptr;
	acpi_handle handle = dev->bus->bridge ? ACPI_HANDLE(dev->bus->bridge) : nullptr;
	if (!handle)
		return -ENODEV;
	struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
	if (ACPI_FAILURE(acpi_get_irq_routing_table(handle, &buffer))) {
		kfree(buffer.pointer);
		return -ENODEV;
	}
	auto *base = static_cast<u8 *>(buffer.pointer);
	const size_t total = static_cast<size_t>(buffer.length);
	size_t offset = 0;
	while (base && offset + sizeof(struct acpi_pci_routing_table) <= total) {
		auto *prt = reinterpret_cast<struct acpi_pci_routing_table *>(base + offset);
		if (prt->length < sizeof(struct acpi_pci_routing_table) || prt->length > total - offset)
			break;
		if (!*entry_ptr && pci_irq_rules::prt_matches(prt->address, prt->pin, PCI_SLOT(dev->devfn),
							      static_cast<unsigned>(pin))) {
			auto *entry = static_cast<struct acpi_prt_entry *>(kzalloc(sizeof(struct acpi_prt_entry), GFP_KERNEL));
			if (entry) {
				entry->id.segment = static_cast<u16>(pci_domain_nr(dev->bus));
				entry->id.bus = dev->bus->number;
				entry->id.device = static_cast<u16>(pci_irq_rules::adr_slot(prt->address));
				entry->pin = static_cast<u8>(prt->pin + 1);
				do_prt_fixups(entry, prt);
				entry->index = prt->source_index;
				if (prt->source[0])
					acpi_get_handle(handle, prt->source, &entry->link);
				*entry_ptr = entry;
			}
		}
		offset += prt->length;
	}
	kfree(buffer.pointer);
	return 0;
}

// The Intel boot-interrupt variant moves the GSI of a device below a
// rerouting bridge to the legacy IRQ of its pin.
void acpi_reroute_boot_interrupt(struct pci_dev *dev, struct acpi_prt_entry *entry)
{
	if (noioapicquirk || noioapicreroute)
		return;
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (!bridge)
			return;
		switch (bridge->irq_reroute_variant) {
		case 0:
			continue;
		case 1: {
			const u32 legacy = pci_irq_rules::rerouted_index(entry->index);
			dev_info(&dev->dev, "PCI IRQ %d -> rerouted to legacy IRQ %d\n", static_cast<int>(entry->index),
				 static_cast<int>(legacy));
			entry->index = legacy;
			return;
		}
		default:
			dev_warn(&dev->dev, "Cannot reroute IRQ %d to legacy IRQ: unknown mapping\n",
				 static_cast<int>(entry->index));
			return;
		}
	}
}

struct acpi_prt_entry *acpi_pci_irq_lookup(struct pci_dev *dev, int pin)
{
	struct acpi_prt_entry *entry = nullptr;
	if (!acpi_pci_irq_find_prt_entry(dev, pin, &entry) && entry) {
		acpi_reroute_boot_interrupt(dev, entry);
		return entry;
	}
	const int orig_pin = pin;
	struct pci_dev *walk = dev;
	while (walk->bus->self) {
		struct pci_dev *bridge = walk->bus->self;
		pin = pci_swizzle_interrupt_pin(walk, static_cast<u8>(pin));
		// A CardBus bridge routes its cards through its own pin.
		if ((bridge->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS) {
			if (!bridge->pin)
				return nullptr;
			pin = bridge->pin;
		}
		if (!acpi_pci_irq_find_prt_entry(bridge, pin, &entry) && entry)
			return entry;
		walk = bridge;
	}
	dev_warn(&walk->dev, "can't derive routing for PCI INT %c\n", pin_letter(static_cast<unsigned>(orig_pin)));
	return nullptr;
}

// Legacy-mode IDE controllers have fixed IRQs: no routing is expected.
bool legacy_ide(struct pci_dev *dev)
{
	return (dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE && !(dev->class_ & 0x05);
}

} // namespace

extern "C" {

int acpi_pci_irq_enable(struct pci_dev *dev)
{
	const int pin = dev->pin;
	if (!pin)
		return 0;
	EntryGuard guard{acpi_pci_irq_lookup(dev, pin)};
	struct acpi_prt_entry *entry = guard.entry;
	if (!entry) {
		if (!legacy_ide(dev))
			dev_warn(&dev->dev, "PCI INT %c: no GSI\n", pin_letter(static_cast<unsigned>(pin)));
		return 0;
	}
	int triggering = ACPI_LEVEL_SENSITIVE;
	int polarity = ACPI_ACTIVE_LOW;
	char *link = nullptr;
	int gsi;
	if (entry->link)
		gsi = acpi_pci_link_allocate_irq(entry->link, static_cast<int>(entry->index), &triggering, &polarity,
						 &link);
	else
		gsi = static_cast<int>(entry->index);
	if (gsi < 0) {
		if (!legacy_ide(dev))
			dev_warn(&dev->dev, "PCI INT %c: no GSI\n", pin_letter(static_cast<unsigned>(pin)));
		return 0;
	}
	const int irq = acpi_register_gsi(&dev->dev, static_cast<u32>(gsi), triggering, polarity);
	if (irq < 0) {
		dev_warn(&dev->dev, "PCI INT %c: failed to register GSI\n", pin_letter(static_cast<unsigned>(pin)));
		return irq;
	}
	dev->irq = static_cast<unsigned int>(irq);
	char link_desc[16];
	link_desc[0] = '\0';
	if (link)
		snprintf(link_desc, sizeof(link_desc), " -> Link[%s]", link);
	dev_dbg(&dev->dev, "PCI INT %c%s -> GSI %u (%s, %s) -> IRQ %d\n", pin_letter(static_cast<unsigned>(pin)),
		link_desc, static_cast<unsigned>(gsi), triggering == ACPI_LEVEL_SENSITIVE ? "level" : "edge",
		polarity == ACPI_ACTIVE_LOW ? "low" : "high", irq);
	return 0;
}
EXPORT_SYMBOL(acpi_pci_irq_enable);

void acpi_pci_irq_disable(struct pci_dev *dev)
{
	const int pin = dev->pin;
	if (!pin)
		return;
	struct acpi_prt_entry *entry = acpi_pci_irq_lookup(dev, pin);
	if (!entry)
		return;
	int gsi;
	if (entry->link)
		gsi = acpi_pci_link_free_irq(entry->link);
	else
		gsi = static_cast<int>(entry->index);
	kfree(entry);
	dev_dbg(&dev->dev, "PCI INT %c disabled\n", pin_letter(static_cast<unsigned>(pin)));
	if (gsi >= 0)
		acpi_unregister_gsi(static_cast<u32>(gsi));
}

} // extern "C"
