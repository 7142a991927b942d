// The x86 PCI platform's fix-ups: host bridges whose secondary buses the
// firmware does not report, chipset bugs of old PCs, BARs that must not
// move, the shadowed video ROM, a root-port family whose ASPM control bits
// must not be written, and laptop corrections chosen by DMI.
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/pci_x86.h>
#include <varno/dmi.h>
#include <varno/ioport.h>
#include <varno/pci.h>
#include <varno/pci_quirks_rules.h>
#include <varno/printk.h>
#include <varno/vgaarb.h>

extern "C" {

void pci_fixup_i450nx(struct pci_dev *d)
{
	// The i450NX has up to two expansion bridges whose buses the firmware
	// leaves out.
	dev_warn(&d->dev, "Searching for i450NX host bridges\n");
	const int reg_base = 0xd0;
	for (int pxb = 0; pxb < 2; pxb++) {
		u8 busno = 0, suba = 0, subb = 0;
		pci_read_config_byte(d, reg_base + 3 * pxb, &busno);
		pci_read_config_byte(d, reg_base + 3 * pxb + 1, &suba);
		pci_read_config_byte(d, reg_base + 3 * pxb + 2, &subb);
		dev_printk(KERN_DEBUG, &d->dev, "i450NX PXB %d: %02x/%02x/%02x\n", pxb, busno, suba, subb);
		const pci_i450nx_buses buses = pci_i450nx_scan(busno, suba, subb);
		if (buses.first >= 0)
			pcibios_scan_root(buses.first);
		if (buses.second >= 0)
			pcibios_scan_root(buses.second);
	}
	pcibios_last_bus = -1;
}

void pci_fixup_i450gx(struct pci_dev *d)
{
	u8 busno = 0;
	pci_read_config_byte(d, 0x4a, &busno);
	dev_info(&d->dev, "i440KX/GX host bridge; secondary bus %02x\n", busno);
	pcibios_scan_root(busno);
	pcibios_last_bus = -1;
}

void pci_fixup_umc_ide(struct pci_dev *d)
{
	// The UMC 8673F reports its I/O BARs without the I/O bit.
	dev_warn(&d->dev, "Fixing base address flags\n");
	for (int i = 0; i < 4; i++)
		d->resource[i].flags |= PCI_BASE_ADDRESS_SPACE_IO;
}

void pci_fixup_ncr53c810(struct pci_dev *d)
{
	if (!d->class_) {
		dev_warn(&d->dev, "Fixing NCR 53C810 class code\n");
		d->class_ = PCI_CLASS_STORAGE_SCSI << 8;
	}
}

void pci_fixup_latency(struct pci_dev *d)
{
	// SiS 5597 and 5598 misbehave with long latency timers.
	dev_printk(KERN_DEBUG, &d->dev, "Setting max latency to 32\n");
	pcibios_max_latency = 32;
}

void pci_fixup_piix4_acpi(struct pci_dev *d)
{
	// The PIIX4's ACPI function interrupts on IRQ 9 whatever its header says.
	d->irq = 9;
}

void pci_fixup_via_northbridge_bug(struct pci_dev *d)
{
	if (d->device == 0x3099)
		pci_write_config_byte(d, PCI_LATENCY_TIMER, 0);
	const pci_via_write_queue q = pci_via_write_queue_register(d->device, d->revision);
	u8 v = 0;
	pci_read_config_byte(d, q.reg, &v);
	if (v & ~q.mask) {
		dev_warn(&d->dev, "Disabling VIA memory write queue (PCI ID %04x, rev %02x): [%02x] %02x & %02x -> %02x\n",
			 d->device, d->revision, q.reg, v, q.mask, v & q.mask);
		v &= q.mask;
		pci_write_config_byte(d, q.reg, v);
	}
}

void pci_fixup_transparent_bridge(struct pci_dev *dev)
{
	if ((dev->device & 0xff00) == 0x2400)
		dev->transparent = 1;
}

void pci_fixup_nforce2(struct pci_dev *dev)
{
	// Without C1 halt disconnect the nForce2 locks up in idle.
	u32 val = 0;
	pci_read_config_dword(dev, 0x6c, &val);
	if ((val & 0x00ff0000) != 0x00010000) {
		dev_warn(&dev->dev, "nForce2 C1 Halt Disconnect fixup\n");
		pci_write_config_dword(dev, 0x6c, (val & 0xff00ffff) | 0x00010000);
	}
}

void pci_siemens_interrupt_controller(struct pci_dev *dev) { dev->resource[0].flags |= RESF_PCI_FIXED; }

void sb600_hpet_quirk(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[1];
	if ((r->flags & RESF_MEM) && r->start == hpet_address) {
		r->flags |= RESF_PCI_FIXED;
		dev_info(&dev->dev, "reg 0x14 contains HPET; making it immovable\n");
	}
}

void sb600_disable_hpet_bar(struct pci_dev *dev)
{
	if (dev->revision > 0x2e)
		return;
	// The power-management index port hides the HPET BAR behind bit 7 of
	// index 0x55.
	outb(0x55, 0xcd6);
	const u8 val = inb(0xcd7);
	outb(0x55, 0xcd6);
	outb(val | 0x80, 0xcd7);
}

void twinhead_reserve_killing_zone(struct pci_dev *dev)
{
	if (dev->subsystem_vendor == 0x14ff && dev->subsystem_device == 0xa003) {
		dev_info(&dev->dev, "Reserving memory on Twinhead H12Y\n");
		// The board hangs when anything is placed here.
		request_mem_region(0xffb00000, 0x100000, "twinhead");
	}
}

void pci_early_fixup_cyrix_5530(struct pci_dev *dev)
{
	u8 r = 0;
	pci_read_config_byte(dev, 0x42, &r);
	r &= 0xfd;
	pci_write_config_byte(dev, 0x42, r);
}

} // extern "C"

DECLARE_PCI_FIXUP_HEADER(0x8086, 0x84ca, pci_fixup_i450nx);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x84c4, pci_fixup_i450gx);
DECLARE_PCI_FIXUP_HEADER(0x1060, 0x673a, pci_fixup_umc_ide);
DECLARE_PCI_FIXUP_HEADER(0x1000, 0x0001, pci_fixup_ncr53c810);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x5597, pci_fixup_latency);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x5598, pci_fixup_latency);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x7113, pci_fixup_piix4_acpi);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x0305, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3099, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3102, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3112, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x0305, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x3099, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x3102, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x3112, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_CLASS_HEADER(0x8086, 0xffff, PCI_CLASS_BRIDGE_PCI, 8, pci_fixup_transparent_bridge);
DECLARE_PCI_FIXUP_HEADER(0x10de, 0x01e0, pci_fixup_nforce2);
DECLARE_PCI_FIXUP_RESUME(0x10de, 0x01e0, pci_fixup_nforce2);
DECLARE_PCI_FIXUP_HEADER(0x110a, 0x0015, pci_siemens_interrupt_controller);
DECLARE_PCI_FIXUP_HEADER(0x1002, 0x4385, sb600_hpet_quirk);
DECLARE_PCI_FIXUP_EARLY(0x1002, 0x4385, sb600_disable_hpet_bar);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b9, twinhead_reserve_killing_zone);
DECLARE_PCI_FIXUP_EARLY(0x1078, 0x0100, pci_early_fixup_cyrix_5530);
DECLARE_PCI_FIXUP_RESUME(0x1078, 0x0100, pci_early_fixup_cyrix_5530);

// Laptops chosen by DMI.
namespace {

constinit const struct dmi_system_id toshiba_ohci1394_dmi_table[] = {
	{nullptr, "Toshiba PS5 based laptop",
	 {dmi_match_entry(DMI_SYS_VENDOR, "TOSHIBA"), dmi_match_entry(DMI_PRODUCT_VERSION, "PS5")}, nullptr},
	{nullptr, "Toshiba PSM4 based laptop",
	 {dmi_match_entry(DMI_SYS_VENDOR, "TOSHIBA"), dmi_match_entry(DMI_PRODUCT_VERSION, "PSM4")}, nullptr},
	{nullptr, "Toshiba A40 based laptop",
	 {dmi_match_entry(DMI_SYS_VENDOR, "TOSHIBA"), dmi_match_entry(DMI_PRODUCT_VERSION, "PSA40U")}, nullptr},
	{},
};

constinit const struct dmi_system_id msi_k8t_dmi_table[] = {
	{nullptr, "MSI-K8T-Neo2Fir",
	 {dmi_match_entry(DMI_SYS_VENDOR, "MSI"), dmi_match_entry(DMI_PRODUCT_NAME, "MS-6702E")}, nullptr},
	{},
};

} // namespace

extern "C" {

constinit u16 toshiba_line_size;

void pci_pre_fixup_toshiba_ohci1394(struct pci_dev *dev)
{
	if (!dmi_check_system(toshiba_ohci1394_dmi_table))
		return;
	// The controller comes up powered down and forgets its line size.
	dev->current_state = PCI_D3cold;
	pci_read_config_word(dev, PCI_CACHE_LINE_SIZE, &toshiba_line_size);
}

void pci_post_fixup_toshiba_ohci1394(struct pci_dev *dev)
{
	if (!dmi_check_system(toshiba_ohci1394_dmi_table))
		return;
	pci_write_config_word(dev, PCI_CACHE_LINE_SIZE, toshiba_line_size);
	u8 irq = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	dev->irq = irq;
	pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, static_cast<u32>(pci_resource_start(dev, 0)));
	pci_write_config_dword(dev, PCI_BASE_ADDRESS_1, static_cast<u32>(pci_resource_start(dev, 1)));
}

void pci_fixup_msi_k8t_onboard_sound(struct pci_dev *dev)
{
	if (!dmi_check_system(msi_k8t_dmi_table))
		return;
	u8 val = 0;
	pci_read_config_byte(dev, 0x50, &val);
	if (val & 0x40) {
		pci_write_config_byte(dev, 0x50, val & ~0x40);
		// The BIOS may lock the bit; say whether it took.
		pci_read_config_byte(dev, 0x50, &val);
		if (val & 0x40)
			dev_info(&dev->dev, "Detected MSI K8T Neo2-FIR; can't enable onboard soundcard!\n");
		else
			dev_info(&dev->dev, "Detected MSI K8T Neo2-FIR; enabled onboard soundcard\n");
	}
}

} // extern "C"

DECLARE_PCI_FIXUP_HEADER(0x104c, 0x8032, pci_pre_fixup_toshiba_ohci1394);
DECLARE_PCI_FIXUP_ENABLE(0x104c, 0x8032, pci_post_fixup_toshiba_ohci1394);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3227, pci_fixup_msi_k8t_onboard_sound);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x3227, pci_fixup_msi_k8t_onboard_sound);

// The shadowed video ROM: the display the firmware started keeps its BIOS
// image at 0xC0000, which only holds if every bridge above forwards VGA.
extern "C" void pci_fixup_video(struct pci_dev *pdev)
{
	for (struct pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (bridge && (bridge->hdr_type == PCI_HEADER_TYPE_BRIDGE || bridge->hdr_type == PCI_HEADER_TYPE_CARDBUS)) {
			u16 config = 0;
			pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &config);
			if (!(config & PCI_BRIDGE_CTL_VGA))
				return;
		}
	}
	struct pci_dev *default_vga = vga_default_device();
	if (default_vga && default_vga != pdev)
		return;
	u16 config = 0;
	pci_read_config_word(pdev, PCI_COMMAND, &config);
	if (config & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
		pdev->resource[PCI_ROM_RESOURCE].flags |= RESF_ROM_SHADOW;
		dev_printk(KERN_DEBUG, &pdev->dev, "Video device with shadowed ROM\n");
	}
}
DECLARE_PCI_FIXUP_CLASS_FINAL(0xffff, 0xffff, PCI_CLASS_DISPLAY_VGA, 8, pci_fixup_video);

// Root ports 0x3595-0x359a must not have ASPM turned on below them: the
// buses behind them get accessors that drop writes to the ASPM control
// bits of each device's Link Control register.
extern "C" {

constinit int quirk_aspm_offset[(0x359a - 0x3595 + 1) * 8];

int quirk_pcie_aspm_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return raw_pci_read(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

int quirk_pcie_aspm_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	const int index = bus->self ? pci_aspm_offset_index(bus->self->device, PCI_FUNC(devfn)) : -1;
	if (index >= 0)
		value = pci_aspm_filtered_write(quirk_aspm_offset[index], where, value);
	return raw_pci_write(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

constinit struct pci_ops quirk_pcie_aspm_ops = {quirk_pcie_aspm_read, quirk_pcie_aspm_write};

void pcie_rootport_aspm_quirk(struct pci_dev *pdev)
{
	struct pci_bus *pbus = pdev->subordinate;
	if (!pbus)
		return;
	const int base = pci_aspm_offset_index(pdev->device, 0);
	if (base < 0)
		return;
	if (list_empty(&pbus->devices)) {
		// Nothing below any more (the card went): the bus gets its
		// parent's accessors back.
		for (int i = 0; i < 8; i++)
			quirk_aspm_offset[base + i] = 0;
		pci_bus_set_ops(pbus, pbus->parent->ops);
		return;
	}
	struct pci_dev *dev = nullptr;
	list_for_each_entry(dev, &pbus->devices, bus_list)
		quirk_aspm_offset[base + static_cast<int>(PCI_FUNC(dev->devfn))] = dev->pcie_cap + PCI_EXP_LNKCTL;
	pci_bus_set_ops(pbus, &quirk_pcie_aspm_ops);
	dev_info(&pbus->dev, "writes to ASPM control bits will be ignored\n");
}

} // extern "C"

DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3595, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3596, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3597, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3598, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3599, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x359a, pcie_rootport_aspm_quirk);
