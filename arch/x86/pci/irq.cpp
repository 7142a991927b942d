// Legacy PCI interrupt routing through the BIOS "$PIR" table: the table
// found in the BIOS area, the chipset interrupt router identified, link
// registers read and programmed, an IRQ chosen for each pin by penalty,
// chosen IRQs made level-triggered, and the MP table asked instead when
// the IO-APIC routes PCI interrupts. ACPI routing replaces the enable and
// disable hooks when ACPI is in use.
//
// All of it is set up once, single-threaded, at PCI start-up; the enable
// hook runs in the device-enable path without a lock of its own, and the
// penalty and edge/level updates are not locked.
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/page.h>
#include <asm/pci_irq_rules.h>
#include <asm/pci_x86.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dmi.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/pci.h>
#include <varno/printk.h>

namespace {

constinit int broken_hp_bios_irq9;
constinit int acer_tm360_irqrouting;

constinit u16 eisa_irq_mask;


struct irq_router_handler {
	u16 vendor;
	int (*probe)(struct irq_router *r, struct pci_dev *router, u16 device);
};

char pin_letter(int pin) { return static_cast<char>('A' + pin - 1); }

bool io_apic_routing_in_force() { return mp_irq_entries && !skip_ioapic_setup && io_apic_irqs; }

bool use_pirq_mask() { return pci_probe & PCI_USE_PIRQ_MASK; }

// ---------------------------------------------------------------- router registers

u8 read_config_nybble(struct pci_dev *router, unsigned int offset, unsigned int nr)
{
	u8 x = 0;
	pci_read_config_byte(router, static_cast<int>(offset + pirq_nibble_offset(nr)), &x);
	return pirq_nibble_get(x, nr);
}

void write_config_nybble(struct pci_dev *router, unsigned int offset, unsigned int nr, unsigned int val)
{
	const int reg = static_cast<int>(offset + pirq_nibble_offset(nr));
	u8 x = 0;
	pci_read_config_byte(router, reg, &x);
	pci_write_config_byte(router, reg, pirq_nibble_put(x, nr, static_cast<u8>(val)));
}

// PIIX/ICH: the link value is the register itself; bit 7 disables.
int pirq_piix_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	u8 x = 0;
	pci_read_config_byte(router, pirq, &x);
	return x < 16 ? x : 0;
}

int pirq_piix_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	pci_write_config_byte(router, pirq, static_cast<u8>(irq));
	return 1;
}

constexpr u8 irqmap_ali[16] = {0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15};
constexpr u8 irqmap_ali_inverse[16] = {0, 8, 0, 2, 4, 5, 7, 6, 0, 1, 3, 9, 11, 0, 13, 15};

int pirq_ali_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	WARN_ON_ONCE(pirq > 16);
	return irqmap_ali[read_config_nybble(router, 0x48, static_cast<unsigned int>(pirq - 1)) & 0xf];
}

int pirq_ali_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	WARN_ON_ONCE(pirq > 16);
	const unsigned int val = irqmap_ali_inverse[irq & 15];
	if (!val)
		return 0;
	write_config_nybble(router, 0x48, static_cast<unsigned int>(pirq - 1), val);
	return 1;
}

constexpr u8 pirqmap_ite[4] = {1, 0, 2, 3};

int pirq_ite_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	WARN_ON_ONCE(pirq > 4);
	return read_config_nybble(router, 0x43, pirqmap_ite[(pirq - 1) & 3]);
}

int pirq_ite_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	WARN_ON_ONCE(pirq > 4);
	write_config_nybble(router, 0x43, pirqmap_ite[(pirq - 1) & 3], static_cast<unsigned int>(irq));
	return 1;
}

constexpr u8 pirqmap_via586[5] = {3, 2, 5, 1, 1};

int pirq_via586_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	WARN_ON_ONCE(pirq > 5);
	return read_config_nybble(router, 0x55, pirqmap_via586[(pirq - 1) % 5]);
}

int pirq_via586_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	WARN_ON_ONCE(pirq > 5);
	write_config_nybble(router, 0x55, pirqmap_via586[(pirq - 1) % 5], static_cast<unsigned int>(irq));
	return 1;
}

unsigned int via_nibble(int pirq) { return pirq == 4 ? 5u : static_cast<unsigned int>(pirq); }

int pirq_via_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	return read_config_nybble(router, 0x55, via_nibble(pirq));
}

int pirq_via_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0x55, via_nibble(pirq), static_cast<unsigned int>(irq));
	return 1;
}

int pirq_opti_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	return read_config_nybble(router, 0xb8, static_cast<unsigned int>(pirq) >> 4);
}

int pirq_opti_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0xb8, static_cast<unsigned int>(pirq) >> 4, static_cast<unsigned int>(irq));
	return 1;
}

int sis_register(int pirq) { return pirq >= 1 && pirq <= 4 ? pirq + 0x40 : pirq; }

int pirq_sis_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	u8 x = 0;
	pci_read_config_byte(router, sis_register(pirq), &x);
	return (x & 0x80) ? 0 : (x & 0x0f);
}

int pirq_sis_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	const int reg = sis_register(pirq);
	u8 x = 0;
	pci_read_config_byte(router, reg, &x);
	x &= static_cast<u8>(~(0x80 | 0x0f));
	x |= irq ? static_cast<u8>(irq) : 0x80;
	pci_write_config_byte(router, reg, x);
	return 1;
}

int pirq_cyrix_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	return read_config_nybble(router, 0x5c, static_cast<unsigned int>((pirq - 1) ^ 1));
}

int pirq_cyrix_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	write_config_nybble(router, 0x5c, static_cast<unsigned int>((pirq - 1) ^ 1), static_cast<unsigned int>(irq));
	return 1;
}

int pirq_vlsi_get(struct pci_dev *router, struct pci_dev *, int pirq)
{
	WARN_ON_ONCE(pirq >= 9);
	if (pirq > 8) {
		dev_info(&router->dev, "VLSI router PIRQ escape (%d)\n", pirq);
		return 0;
	}
	return read_config_nybble(router, 0x74, static_cast<unsigned int>(pirq - 1));
}

int pirq_vlsi_set(struct pci_dev *router, struct pci_dev *, int pirq, int irq)
{
	WARN_ON_ONCE(pirq >= 9);
	if (pirq > 8) {
		dev_info(&router->dev, "VLSI router PIRQ escape (%d)\n", pirq);
		return 0;
	}
	write_config_nybble(router, 0x74, static_cast<unsigned int>(pirq - 1), static_cast<unsigned int>(irq));
	return 1;
}

int pirq_serverworks_get(struct pci_dev *, struct pci_dev *, int pirq)
{
	outb(static_cast<u8>(pirq), 0xc00);
	return inb(0xc01) & 0xf;
}

int pirq_serverworks_set(struct pci_dev *, struct pci_dev *, int pirq, int irq)
{
	outb(static_cast<u8>(pirq), 0xc00);
	outb(static_cast<u8>(irq), 0xc01);
	return 1;
}

int pirq_amd756_get(struct pci_dev *router, struct pci_dev *dev, int pirq)
{
	int irq = 0;
	if (pirq <= 4)
		irq = read_config_nybble(router, 0x56, static_cast<unsigned int>(pirq - 1));
	dev_info(&dev->dev, "AMD756: dev [%04x:%04x], router PIRQ %d get IRQ %d\n", dev->vendor, dev->device, pirq,
		 irq);
	return irq;
}

int pirq_amd756_set(struct pci_dev *router, struct pci_dev *dev, int pirq, int irq)
{
	dev_info(&dev->dev, "AMD756: dev [%04x:%04x], router PIRQ %d set IRQ %d\n", dev->vendor, dev->device, pirq,
		 irq);
	if (pirq <= 4)
		write_config_nybble(router, 0x56, static_cast<unsigned int>(pirq - 1), static_cast<unsigned int>(irq));
	return 1;
}

// PicoPower: an index port and a data port, two links per register.
int pirq_pico_get(struct pci_dev *, struct pci_dev *, int pirq)
{
	const unsigned int p = static_cast<unsigned int>(pirq - 1);
	outb(static_cast<u8>(0x10 + (p >> 1)), 0x24);
	const u8 x = inb(0x26);
	return (p & 1) ? x >> 4 : x & 0xf;
}

int pirq_pico_set(struct pci_dev *, struct pci_dev *, int pirq, int irq)
{
	const unsigned int p = static_cast<unsigned int>(pirq - 1);
	outb(static_cast<u8>(0x10 + (p >> 1)), 0x24);
	u8 x = inb(0x26);
	x = (p & 1) ? static_cast<u8>((x & 0x0f) | (irq << 4)) : static_cast<u8>((x & 0xf0) | (irq & 0xf));
	outb(x, 0x26);
	return 1;
}

// ---------------------------------------------------------------- router probes

bool in_list(u16 device, const u16 *ids, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		if (ids[i] == device)
			return true;
	return false;
}

constexpr u16 intel_router_ids[] = {
	0x122e, 0x1234, 0x1d40, 0x1d41, 0x2410, 0x2420, 0x2440, 0x244c, 0x2450, 0x2480, 0x248c, 0x24c0, 0x24d0,
	0x25a1, 0x2640, 0x2641, 0x2670, 0x27b0, 0x27b8, 0x27b9, 0x27bc, 0x27bd, 0x2810, 0x2811, 0x2812, 0x2814,
	0x2815, 0x2910, 0x2912, 0x2913, 0x2914, 0x2917, 0x2919, 0x3a14, 0x3a16, 0x3a18, 0x3a1a, 0x5031, 0x7000,
	0x7110, 0x7198,
};

int intel_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	// The 440GX has a PIIX4 whose routing the BIOS table describes wrongly.
	struct pci_dev *gx = pci_get_device(PCI_VENDOR_ID_INTEL, 0x71a0, nullptr);
	if (!gx)
		gx = pci_get_device(PCI_VENDOR_ID_INTEL, 0x71a2, nullptr);
	if (gx) {
		pci_dev_put(gx);
		return 0;
	}
	const bool known = in_list(device, intel_router_ids, sizeof(intel_router_ids) / sizeof(intel_router_ids[0])) ||
			   (device >= 0x1c41 && device <= 0x1c5f) || (device >= 0x1e40 && device <= 0x1e5f) ||
			   (device >= 0x2310 && device <= 0x231f) || (device >= 0x3b00 && device <= 0x3b1f);
	if (!known)
		return 0;
	r->name = "PIIX/ICH";
	r->get = pirq_piix_get;
	r->set = pirq_piix_set;
	return 1;
}

int ali_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x1533 && device != 0x1563)
		return 0;
	r->name = "ALI";
	r->get = pirq_ali_get;
	r->set = pirq_ali_set;
	return 1;
}

int ite_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0xe886)
		return 0;
	r->name = "ITE";
	r->get = pirq_ite_get;
	r->set = pirq_ite_set;
	return 1;
}

bool via_router_is_686_class(const struct pci_dev *router)
{
	return router->device == 0x0686 || router->device == 0x3227 || router->device == 0x3177;
}

int via586_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	if (device != 0x0586 || via_router_is_686_class(router))
		return 0;
	r->name = "VIA";
	r->get = pirq_via586_get;
	r->set = pirq_via586_set;
	return 1;
}

int via_router_probe(struct irq_router *r, struct pci_dev *router, u16 device)
{
	constexpr u16 ids[] = {0x0596, 0x0686, 0x8231, 0x3147, 0x3227, 0x3177};
	if (!in_list(device, ids, 6) && !(device == 0x0586 && via_router_is_686_class(router)))
		return 0;
	r->name = "VIA";
	r->get = pirq_via_get;
	r->set = pirq_via_set;
	return 1;
}

int opti_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0xc700)
		return 0;
	r->name = "OPTI";
	r->get = pirq_opti_get;
	r->set = pirq_opti_set;
	return 1;
}

int sis_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0008)
		return 0;
	r->name = "SIS";
	r->get = pirq_sis_get;
	r->set = pirq_sis_set;
	return 1;
}

int cyrix_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0002)
		return 0;
	r->name = "NatSemi";
	r->get = pirq_cyrix_get;
	r->set = pirq_cyrix_set;
	return 1;
}

int vlsi_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0102)
		return 0;
	r->name = "VLSI 82C534";
	r->get = pirq_vlsi_get;
	r->set = pirq_vlsi_set;
	return 1;
}

int serverworks_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	if (device != 0x0200 && device != 0x0201)
		return 0;
	r->name = "ServerWorks";
	r->get = pirq_serverworks_get;
	r->set = pirq_serverworks_set;
	return 1;
}

int amd_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	switch (device) {
	case 0x740b:
		r->name = "AMD756";
		break;
	case 0x7413:
		r->name = "AMD766";
		break;
	case 0x7443:
		r->name = "AMD768";
		break;
	default:
		return 0;
	}
	r->get = pirq_amd756_get;
	r->set = pirq_amd756_set;
	return 1;
}

int pico_router_probe(struct irq_router *r, struct pci_dev *, u16 device)
{
	switch (device) {
	case 0x0002:
		r->name = "PicoPower PT86C523";
		break;
	case 0x8002:
		r->name = "PicoPower PT86C523 rev. BB+";
		break;
	default:
		return 0;
	}
	r->get = pirq_pico_get;
	r->set = pirq_pico_set;
	return 1;
}

constinit const struct irq_router_handler pirq_routers[] = {
	{0x8086, intel_router_probe}, {0x10b9, ali_router_probe},	 {0x1283, ite_router_probe},
	{0x1106, via586_router_probe}, {0x1106, via_router_probe},	 {0x1045, opti_router_probe},
	{0x1039, sis_router_probe},	 {0x1078, cyrix_router_probe}, {0x1004, vlsi_router_probe},
	{0x1166, serverworks_router_probe}, {0x1022, amd_router_probe}, {0x1066, pico_router_probe},
	{0, nullptr},
};

// ---------------------------------------------------------------- table and router

const struct irq_info *pirq_get_info(struct pci_dev *dev)
{
	const struct irq_routing_table *rt = pirq_table;
	const int entries = (rt->size - static_cast<int>(sizeof(struct irq_routing_table))) /
			    static_cast<int>(sizeof(struct irq_info));
	for (int i = 0; i < entries; i++) {
		const struct irq_info *info = &rt->slots[i];
		if (info->bus == dev->bus->number && PCI_SLOT(info->devfn ^ dev->devfn) == 0)
			return info;
	}
	return nullptr;
}

// The peer buses the table names that no scan found yet become roots.
void pirq_peer_trick()
{
	bool busmap[256] = {};
	const struct irq_routing_table *rt = pirq_table;
	const int entries = (rt->size - static_cast<int>(sizeof(struct irq_routing_table))) /
			    static_cast<int>(sizeof(struct irq_info));
	for (int i = 0; i < entries; i++)
		busmap[rt->slots[i].bus] = true;
	for (int i = 1; i < 256; i++)
		if (busmap[i] && !pci_find_bus(0, i))
			pcibios_scan_root(i);
	pcibios_last_bus = -1;
}

void pirq_find_router(struct irq_router *r)
{
	const struct irq_routing_table *rt = pirq_table;
	r->name = "default";
	r->get = nullptr;
	r->set = nullptr;
	pirq_router_dev = pci_get_domain_bus_and_slot(0, rt->rtr_bus, rt->rtr_devfn);
	if (!pirq_router_dev)
		return;
	for (const struct irq_router_handler *h = pirq_routers; h->vendor; h++) {
		if (rt->rtr_vendor == h->vendor && h->probe(r, pirq_router_dev, rt->rtr_device))
			break;
		if (pirq_router_dev->vendor == h->vendor && h->probe(r, pirq_router_dev, pirq_router_dev->device))
			break;
	}
	dev_info(&pirq_router_dev->dev, "%s IRQ router [%04x:%04x]\n", r->name, pirq_router_dev->vendor,
		 pirq_router_dev->device);
}

int fix_broken_hp_bios_irq9(const struct dmi_system_id *d)
{
	if (!broken_hp_bios_irq9) {
		broken_hp_bios_irq9 = 1;
		printk(KERN_INFO "%s detected - fixing broken IRQ routing\n", d->ident);
	}
	return 0;
}

int fix_acer_tm360_irqrouting(const struct dmi_system_id *d)
{
	if (!acer_tm360_irqrouting) {
		acer_tm360_irqrouting = 1;
		printk(KERN_INFO "%s detected - fixing broken IRQ routing\n", d->ident);
	}
	return 0;
}

constinit const struct dmi_system_id pciirq_dmi_table[] = {
	{fix_broken_hp_bios_irq9,
	 "HP Pavilion N5400 Series Laptop",
	 {dmi_match_entry(DMI_SYS_VENDOR, "Hewlett-Packard"), dmi_match_entry(DMI_BIOS_VERSION, "GE.M1.03"),
	  dmi_match_entry(DMI_PRODUCT_VERSION, "HP Pavilion Notebook Model GE"),
	  dmi_match_entry(DMI_BOARD_VERSION, "OmniBook N32N-736")},
	 nullptr},
	{fix_acer_tm360_irqrouting,
	 "Acer TravelMate 36x Laptop",
	 {dmi_match_entry(DMI_SYS_VENDOR, "Acer"), dmi_match_entry(DMI_PRODUCT_NAME, "TravelMate 360")},
	 nullptr},
	{},
};

} // namespace

extern "C" {

// Lower is preferred.
constinit int pirq_penalty[16] = {1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000,
				  0,	   0,	    0,	     0,	   1000, 100000, 100000, 100000};
constinit struct irq_routing_table *pirq_table;
constinit struct irq_router pirq_router = {"default", nullptr, nullptr};
constinit struct pci_dev *pirq_router_dev;
constinit unsigned int pcibios_irq_mask = 0xfff8;
int (*pcibios_enable_irq)(struct pci_dev *dev) = pirq_enable_irq;
void (*pcibios_disable_irq)(struct pci_dev *dev);

struct irq_routing_table *pirq_find_routing_table(void)
{
	for (unsigned long addr = 0xf0000; addr < 0x100000; addr += 16) {
		const u8 *p = static_cast<const u8 *>(__va(addr));
		if (pirq_table_valid(p, 0x100000 - addr))
			return reinterpret_cast<struct irq_routing_table *>(const_cast<u8 *>(p));
	}
	return nullptr;
}

void eisa_set_level_irq(unsigned int irq)
{
	const u16 mask = static_cast<u16>(1u << irq);
	if (irq >= 16 || (eisa_irq_mask & mask))
		return;
	eisa_irq_mask |= mask;
	printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", irq);
	const unsigned int port = 0x4d0 + (irq >> 3);
	const u8 val = inb(static_cast<u16>(port));
	if (!(val & (1u << (irq & 7))))
		outb(static_cast<u8>(val | (1u << (irq & 7))), static_cast<u16>(port));
}

int pcibios_lookup_irq(struct pci_dev *dev, int assign)
{
	u8 pin = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin) {
		dev_dbg(&dev->dev, "no interrupt pin\n");
		return 0;
	}
	if (io_apic_routing_in_force() || !pirq_table)
		return 0;
	const struct irq_info *info = pirq_get_info(dev);
	if (!info) {
		dev_dbg(&dev->dev, "PCI INT %c not found in routing table\n", pin_letter(pin));
		return 0;
	}
	int pirq = info->irq[pin - 1].link;
	u16 mask = info->irq[pin - 1].bitmap;
	if (!pirq) {
		dev_dbg(&dev->dev, "PCI INT %c not routed\n", pin_letter(pin));
		return 0;
	}
	dev_dbg(&dev->dev, "PCI INT %c -> PIRQ %02x, mask %04x, excl %04x", pin_letter(pin), pirq, mask,
		pirq_table->exclusive_irqs);
	mask &= static_cast<u16>(pcibios_irq_mask);

	struct irq_router *r = &pirq_router;
	if (broken_hp_bios_irq9 && pirq == 0x59 && dev->irq == 9) {
		dev->irq = 11;
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 11);
		if (r->set)
			r->set(pirq_router_dev, dev, pirq, 11);
	}
	if (acer_tm360_irqrouting && dev->irq == 11 && dev->vendor == 0x1217) {
		pirq = 0x68;
		mask = 0x400;
		if (r->get) {
			dev->irq = static_cast<unsigned int>(r->get(pirq_router_dev, dev, pirq));
			pci_write_config_byte(dev, PCI_INTERRUPT_LINE, static_cast<u8>(dev->irq));
		}
	}

	// Only ISA IRQs can be candidates; anything else is no candidate.
	int newirq = dev->irq < 16 ? static_cast<int>(dev->irq) : 0;
	if (newirq && !((1 << newirq) & mask)) {
		if (use_pirq_mask())
			newirq = 0;
		else
			dev_warn(&dev->dev, "IRQ %d doesn't match PIRQ mask %#x; try pci=usepirqmask\n", newirq, mask);
	}
	if (!newirq && assign) {
		newirq = pirq_choose_irq(newirq, mask, pirq_penalty,
					 [](int i) { return can_request_irq(static_cast<unsigned int>(i), IRQH_SHARED) != 0; });
		dev_dbg(&dev->dev, "PCI INT %c -> newirq %d", pin_letter(pin), newirq);
	}

	const char *msg = nullptr;
	int irq = 0;
	if ((pirq & 0xf0) == 0xf0) {
		irq = pirq & 0xf;
		msg = "hardcoded";
	} else if (r->get && (irq = r->get(pirq_router_dev, dev, pirq)) && (!use_pirq_mask() || ((1 << irq) & mask))) {
		msg = "found";
		eisa_set_level_irq(static_cast<unsigned int>(irq));
	} else if (newirq && r->set && (dev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA) {
		if (r->set(pirq_router_dev, dev, pirq, newirq)) {
			eisa_set_level_irq(static_cast<unsigned int>(newirq));
			msg = "assigned";
			irq = newirq;
		}
	}
	if (!irq) {
		if (newirq && mask == (1 << newirq)) {
			msg = "guessed";
			irq = newirq;
		} else {
			dev_dbg(&dev->dev, "can't route interrupt\n");
			return 0;
		}
	}
	dev_info(&dev->dev, "%s PCI INT %c -> IRQ %d\n", msg ? msg : "", pin_letter(pin), irq);

	// The function itself, then every other whose pin shares the link,
	// gets the IRQ.
	dev->irq = static_cast<unsigned int>(irq);
	pirq_penalty[irq & 15]++;
	struct pci_dev *dev2 = nullptr;
	while ((dev2 = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev2))) {
		if (dev2 == dev)
			continue;
		u8 pin2 = 0;
		pci_read_config_byte(dev2, PCI_INTERRUPT_PIN, &pin2);
		if (!pin2)
			continue;
		const struct irq_info *info2 = pirq_get_info(dev2);
		if (!info2 || info2->irq[pin2 - 1].link != pirq)
			continue;
		// A function that already has another IRQ the link allows keeps it.
		if (dev2->irq && static_cast<int>(dev2->irq) != irq &&
		    (!use_pirq_mask() || (dev2->irq < 16 && ((1 << dev2->irq) & mask))))
			continue;
		dev2->irq = static_cast<unsigned int>(irq);
		pirq_penalty[irq & 15]++;
		dev_info(&dev->dev, "sharing IRQ %d with %s\n", irq, dev_name(&dev2->dev));
	}
	return 1;
}

void pcibios_fixup_irqs(void)
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		if (dev->irq >= 16) {
			dev_dbg(&dev->dev, "ignoring bogus IRQ %d\n", dev->irq);
			dev->irq = 0;
		}
		// A PCI device already owns the IRQ: the ISA penalty no longer
		// counts.
		if (pirq_penalty[dev->irq] >= 100 && pirq_penalty[dev->irq] < 100000)
			pirq_penalty[dev->irq] = 0;
		pirq_penalty[dev->irq]++;
	}
	if (io_apic_routing_in_force())
		return;
	dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		u8 pin = 0;
		pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
		if (pin && !dev->irq)
			pcibios_lookup_irq(dev, 0);
	}
}

void pcibios_irq_init(void)
{
	if (raw_pci_ops == nullptr)
		return;
	dmi_check_system(pciirq_dmi_table);
	pirq_table = pirq_find_routing_table();
	if (pirq_table) {
		pirq_peer_trick();
		pirq_find_router(&pirq_router);
		if (pirq_table->exclusive_irqs)
			for (int i = 0; i < 16; i++)
				if (!(pirq_table->exclusive_irqs & (1 << i)))
					pirq_penalty[i] += 100;
		// The IO-APIC routes PCI interrupts: the table is of no further
		// use.
		if (io_apic_routing_in_force())
			pirq_table = nullptr;
	}
	if (x86_init.pci.fixup_irqs)
		x86_init.pci.fixup_irqs();
	if (io_apic_routing_in_force() && pci_routeirq) {
		printk(KERN_INFO "PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
		struct pci_dev *dev = nullptr;
		while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
			pirq_enable_irq(dev);
	}
}

void pcibios_penalize_isa_irq(int irq, int active)
{
	if (!acpi_noirq && !acpi_disabled) {
		acpi_penalize_isa_irq(irq, active);
		return;
	}
	if (irq >= 0 && irq < 16)
		pirq_penalty[irq] += active ? 1000 : 100;
}
EXPORT_SYMBOL(pcibios_penalize_isa_irq);

int pirq_enable_irq(struct pci_dev *dev)
{
	u8 pin = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin || pcibios_lookup_irq(dev, 1))
		return 0;
	const char *msg = nullptr;
	if (io_apic_routing_in_force()) {
		struct io_apic_irq_attr attr;
		int p = pin - 1;
		int irq = IO_APIC_get_PCI_irq_vector(dev->bus->number, static_cast<int>(PCI_SLOT(dev->devfn)), p, &attr);
		struct pci_dev *temp_dev = dev;
		// Not in the MP table: ask for the bridges above, the pin
		// swizzled at each step.
		while (irq < 0 && temp_dev->bus->parent) {
			struct pci_dev *bridge = temp_dev->bus->self;
			p = pci_swizzle_interrupt_pin(temp_dev, static_cast<u8>(p + 1)) - 1;
			irq = IO_APIC_get_PCI_irq_vector(bridge->bus->number, static_cast<int>(PCI_SLOT(bridge->devfn)),
							 p, &attr);
			if (irq >= 0)
				dev_warn(&temp_dev->dev, "using bridge %s INT %c to get IRQ %d\n", dev_name(&bridge->dev),
					 'A' + p, irq);
			temp_dev = bridge;
		}
		if (irq >= 0) {
			io_apic_set_pci_routing(&dev->dev, irq, &attr);
			dev->irq = static_cast<unsigned int>(irq);
			dev_info(&dev->dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n", pin_letter(pin), irq);
			return 0;
		}
		msg = "; probably buggy MP table";
	} else if (dev->irq) {
		return 0;
	} else {
		msg = "; please try using pci=biosirq";
	}
	// A legacy-mode IDE controller has its fixed ISA interrupts.
	if ((dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE && !(dev->class_ & 0x5))
		return 0;
	dev_warn(&dev->dev, "can't find IRQ for PCI INT %c%s\n", pin_letter(pin), msg);
	return 0;
}

} // extern "C"
