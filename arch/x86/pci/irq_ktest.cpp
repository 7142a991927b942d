// BIOS interrupt routing on the pc machine: the "$PIR" table SeaBIOS
// builds is found, the PIIX3 is recognised as the router, and reading each
// function's link through the router gives the IRQ the function was
// programmed with. With "noapic" the routing code itself decides, and a
// synthetic table over a stand-in function tries the choices no firmware
// table shows: hard-wired links, displays left alone, penalty ties.
#include "../../../drivers/pci/standin_ktest.h"

#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/pci_irq_rules.h>
#include <asm/pci_x86.h>
#include <varno/acpi.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

bool io_apic_routes() { return mp_irq_entries && !skip_ioapic_setup && io_apic_irqs; }

// When ACPI routes PCI interrupts ("_PRT"), the BIOS table and its router
// are never set up: their cases run on boots with "pci=noacpi".
bool acpi_routes() { return pcibios_enable_irq == acpi_pci_irq_enable; }

const struct irq_info *slot_entry(const struct irq_routing_table *rt, const struct pci_dev *dev)
{
	const int n = (rt->size - 32) / 16;
	for (int i = 0; i < n; i++)
		if (rt->slots[i].bus == dev->bus->number && PCI_SLOT(rt->slots[i].devfn) == PCI_SLOT(dev->devfn))
			return &rt->slots[i];
	return nullptr;
}

} // namespace

KTEST(pci_irq, seabios_table_is_found_with_its_router)
{
	if (acpi_routes())
		KT_SKIP("ACPI routes PCI interrupts (boot with pci=noacpi)");
	struct pci_dev *piix = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7000, nullptr);
	if (!piix)
		KT_SKIP("no PIIX3 (the pc machine)");
	const struct irq_routing_table *rt = pirq_find_routing_table();
	KT_ASSERT(rt != nullptr);
	KT_EXPECT_EQ(rt->signature, PIRQ_SIGNATURE);
	KT_EXPECT_EQ(rt->version, PIRQ_VERSION);
	KT_EXPECT(rt->size >= 32 && rt->size % 16 == 0);
	KT_EXPECT(pirq_table_valid(reinterpret_cast<const u8 *>(rt), rt->size));
	KT_EXPECT_EQ(rt->rtr_bus, piix->bus->number);
	KT_EXPECT_EQ(rt->rtr_devfn, piix->devfn);
	KT_EXPECT_STREQ(pirq_router.name, "PIIX/ICH");
	KT_EXPECT(pirq_router_dev == piix);
	// The table stays in use only while the IO-APIC does not route.
	KT_EXPECT_EQ(pirq_table == nullptr, io_apic_routes());
	pci_dev_put(piix);
}

// Every function with a pin in a slot: its slot's link, read through the
// router, is the IRQ the firmware wrote into the function's interrupt
// line.
KTEST(pci_irq, router_links_give_the_irq_each_function_sees)
{
	if (acpi_routes())
		KT_SKIP("ACPI routes PCI interrupts (boot with pci=noacpi)");
	struct pci_dev *piix = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7000, nullptr);
	if (!piix)
		KT_SKIP("no PIIX3 (the pc machine)");
	const struct irq_routing_table *rt = pirq_find_routing_table();
	KT_ASSERT(rt != nullptr && pirq_router.get != nullptr);
	int checked = 0;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		u8 pin = 0, line = 0;
		pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
		pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
		// The router's own slot carries the chipset's functions, whose
		// lines firmware sets apart (the power-management function has
		// the ACPI interrupt).
		if (!pin || dev->bus->number != 0 || PCI_SLOT(dev->devfn) == PCI_SLOT(piix->devfn))
			continue;
		// The firmware's table covers the slots it knows of only.
		const struct irq_info *info = slot_entry(rt, dev);
		if (!info)
			continue;
		const int link = info->irq[pin - 1].link;
		if (!link)
			continue;
		KT_EXPECT_EQ(pirq_router.get(piix, dev, link), line);
		KT_EXPECT(info->irq[pin - 1].bitmap & (1u << line));
		checked++;
	}
	// A link moved through the router reads back, and is put back.
	const int link = rt->slots[0].irq[0].link;
	const int old = pirq_router.get(piix, nullptr, link);
	const int other = old == 10 ? 11 : 10;
	KT_EXPECT_EQ(pirq_router.set(piix, nullptr, link, other), 1);
	KT_EXPECT_EQ(pirq_router.get(piix, nullptr, link), other);
	pirq_router.set(piix, nullptr, link, old);
	KT_EXPECT_EQ(pirq_router.get(piix, nullptr, link), old);
	pci_dev_put(piix);
	if (!checked)
		KT_SKIP("no pinned function in a slot of the table (-device edu)");
}

// With the IO-APIC out of the way the routing code itself looked every
// pinned function up at start-up: each has the IRQ its link carries.
KTEST(pci_irq, noapic_lookup_routes_each_function)
{
	if (io_apic_routes() || !pirq_table)
		KT_SKIP("the IO-APIC routes PCI interrupts (boot with noapic)");
	struct pci_dev *dev = nullptr;
	int routed = 0;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		u8 pin = 0, line = 0;
		pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
		pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
		// Displays are never programmed; the router's slot is the
		// chipset's (see above).
		if (!pin || (dev->class_ >> 8) == 0x0300 || !pirq_router_dev ||
		    PCI_SLOT(dev->devfn) == PCI_SLOT(pirq_router_dev->devfn))
			continue;
		KT_EXPECT_EQ(pcibios_lookup_irq(dev, 1), 1);
		KT_EXPECT_EQ(dev->irq, line);
		KT_EXPECT_EQ(pirq_enable_irq(dev), 0);
		routed++;
	}
	KT_EXPECT(routed > 0);
}

// ---------------------------------------------------------------- synthetic table

namespace {

constinit int router_sets;
constinit int router_value;

int test_get(struct pci_dev *, struct pci_dev *, int) { return router_value; }
int test_set(struct pci_dev *, struct pci_dev *, int, int irq)
{
	router_sets++;
	router_value = irq;
	return 1;
}

// A table with one slot: the stand-in's INTA on `link` with `bitmap`.
struct irq_routing_table *make_table(u8 link, u16 bitmap)
{
	auto *rt = static_cast<struct irq_routing_table *>(kzalloc(48, GFP_KERNEL));
	if (!rt)
		return nullptr;
	rt->signature = PIRQ_SIGNATURE;
	rt->version = PIRQ_VERSION;
	rt->size = 48;
	rt->slots[0].bus = pci_standin::bus.number;
	rt->slots[0].devfn = 0;
	rt->slots[0].irq[0].link = link;
	rt->slots[0].irq[0].bitmap = bitmap;
	return rt;
}

// Puts a table and router in place for one case and the real ones back.
class RoutingCase {
public:
	RoutingCase(u8 link, u16 bitmap)
		: saved_table_(pirq_table), saved_router_(pirq_router), table_(make_table(link, bitmap))
	{
		memcpy(saved_penalty_, pirq_penalty, sizeof(saved_penalty_));
		pirq_table = table_;
		pirq_router = {"test", test_get, test_set};
		router_sets = 0;
		router_value = 0;
	}
	~RoutingCase()
	{
		pirq_table = saved_table_;
		pirq_router = saved_router_;
		memcpy(pirq_penalty, saved_penalty_, sizeof(saved_penalty_));
		kfree(table_);
	}
	bool ok() const { return table_ != nullptr; }

private:
	struct irq_routing_table *saved_table_;
	struct irq_router saved_router_;
	struct irq_routing_table *table_;
	int saved_penalty_[16];
};

} // namespace

KTEST(pci_irq, synthetic_table_choices)
{
	if (io_apic_routes())
		KT_SKIP("the IO-APIC routes PCI interrupts (boot with noapic)");
	pci_standin::Function f;
	KT_ASSERT(f.added());
	struct pci_dev *dev = f.dev();
	pci_standin::bus.number = pci_standin::STANDIN_BUS;

	{
		// A hard-wired link needs no router.
		RoutingCase c(0xf5, 0x0020);
		KT_ASSERT(c.ok());
		dev->irq = 0;
		KT_EXPECT_EQ(pcibios_lookup_irq(dev, 1), 1);
		KT_EXPECT_EQ(dev->irq, 5u);
		KT_EXPECT_EQ(router_sets, 0);
	}
	{
		// The current IRQ, allowed by the link, is the candidate and is
		// programmed as it is.
		RoutingCase c(0x61, 0x0e00);
		KT_ASSERT(c.ok());
		dev->irq = 10;
		KT_EXPECT_EQ(pcibios_lookup_irq(dev, 1), 1);
		KT_EXPECT_EQ(dev->irq, 10u);
		KT_EXPECT_EQ(router_value, 10);
	}
	{
		// Choosing: equal penalties keep the lower IRQ.
		RoutingCase c(0x62, 0x0c00);
		KT_ASSERT(c.ok());
		pirq_penalty[10] = 7;
		pirq_penalty[11] = 7;
		dev->irq = 0;
		KT_EXPECT_EQ(pcibios_lookup_irq(dev, 1), 1);
		KT_EXPECT_EQ(dev->irq, 10u);
		KT_EXPECT_EQ(router_sets, 1);
		KT_EXPECT_EQ(pirq_penalty[10], 8);
	}
	{
		// A display is never programmed through the router.
		RoutingCase c(0x63, 0x0800);
		KT_ASSERT(c.ok());
		dev->class_ = 0x030000;
		dev->irq = 0;
		KT_EXPECT_EQ(pcibios_lookup_irq(dev, 1), 1); // guessed: the only IRQ the link allows
		KT_EXPECT_EQ(router_sets, 0);
		RoutingCase d(0x63, 0x0c00);
		dev->irq = 0;
		KT_EXPECT_EQ(pcibios_lookup_irq(dev, 1), 0);
		KT_EXPECT_EQ(router_sets, 0);
		dev->class_ = 0;
	}
	{
		// A pin register above INTD names no link of the slot entry, even
		// where the bytes after its four links would read as a
		// hard-wired one.
		RoutingCase c(0x61, 0x0e00);
		KT_ASSERT(c.ok());
		pirq_table->slots[0].slot = 0xf5;
		f.set_config(PCI_INTERRUPT_PIN, 1, 5);
		dev->irq = 0;
		KT_EXPECT_EQ(pcibios_lookup_irq(dev, 1), 0);
		KT_EXPECT_EQ(dev->irq, 0u);
		KT_EXPECT_EQ(router_sets, 0);
		f.set_config(PCI_INTERRUPT_PIN, 1, 1);
	}
	{
		// Not routed and not in the table.
		RoutingCase c(0, 0x0c00);
		KT_EXPECT_EQ(pcibios_lookup_irq(dev, 1), 0);
		pci_standin::bus.number = pci_standin::STANDIN_BUS - 1;
		KT_EXPECT_EQ(pcibios_lookup_irq(dev, 1), 0);
		pci_standin::bus.number = pci_standin::STANDIN_BUS;
	}
}

// An ISA IRQ above 15 changes no penalty when ACPI does not route.
KTEST(pci_irq, isa_penalty_out_of_range_is_ignored)
{
	const int saved_noirq = acpi_noirq;
	acpi_noirq = 1;
	int before[16];
	memcpy(before, pirq_penalty, sizeof(before));
	pcibios_penalize_isa_irq(20, 1);
	KT_EXPECT(memcmp(before, pirq_penalty, sizeof(before)) == 0);
	pcibios_penalize_isa_irq(9, 1);
	KT_EXPECT_EQ(pirq_penalty[9], before[9] + 1000);
	pcibios_penalize_isa_irq(9, 0);
	KT_EXPECT_EQ(pirq_penalty[9], before[9] + 1100);
	memcpy(pirq_penalty, before, sizeof(before));
	acpi_noirq = saved_noirq;
}

// With the IO-APIC routing, a function three bridges down whose bus the MP
// table does not list gets the IRQ of the first bridge the table knows,
// its pin swizzled at each bridge on the way.
KTEST(pci_irq, io_apic_routing_asks_the_bridges_above)
{
	if (!io_apic_routes())
		KT_SKIP("the IO-APIC does not route PCI interrupts");
	// The edu three bridges down, found among any others.
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(0x1234, 0x11e8, dev)))
		if (dev->bus->parent && dev->bus->parent->parent && dev->bus->parent->parent->parent)
			break;
	if (!dev)
		KT_SKIP("no edu three bridges down (-device pci-bridge x3)");
	u8 pin = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	KT_ASSERT(pin != 0);
	struct io_apic_irq_attr attr;
	KT_EXPECT(IO_APIC_get_PCI_irq_vector(dev->bus->number, static_cast<int>(PCI_SLOT(dev->devfn)), pin - 1,
					     &attr) < 0);
	// What the bridges above see: swizzled at each step up to bus 0.
	struct pci_dev *below = dev;
	u8 p = pin;
	while (below->bus->parent) {
		p = pci_swizzle_interrupt_pin(below, p);
		below = below->bus->self;
	}
	const int want = IO_APIC_get_PCI_irq_vector(0, static_cast<int>(PCI_SLOT(below->devfn)), p - 1, &attr);
	if (want < 0) {
		pci_dev_put(dev);
		KT_SKIP("the MP table lists no PCI interrupts (boot with acpi=off)");
	}
	dev->irq = 0;
	KT_EXPECT_EQ(pirq_enable_irq(dev), 0);
	KT_EXPECT_EQ(dev->irq, static_cast<unsigned int>(want));
	pci_dev_put(dev);
}
