// Chipset and resource fix-ups: the transfer-hazard flags video-capture and
// AGP drivers read, chipset registers the firmware left wrong, the boards
// that hide the ICH SMBus, fixed I/O regions chipsets decode without a
// BAR, and BARs that report the wrong size or type.
//
// Every hook runs from the fix-up runner in its caller's context; the
// resume-early ones run with interrupts off and do not sleep.
#include "quirks_internal.h"

#include <varno/errno.h>
#include <varno/export.h>
#include <asm/io.h>
#include <varno/ioport.h>
#include <varno/iomap.h>
#include <varno/pci.h>
#include <varno/pci_quirks_rules.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/string.h>

extern "C" {
constinit int pci_pci_problems;
EXPORT_SYMBOL(pci_pci_problems);
constinit int isa_dma_bridge_buggy;
EXPORT_SYMBOL(isa_dma_bridge_buggy);
constinit int asus_hides_smbus;
constinit void __iomem *asus_rcba_base;
}

namespace pci_quirks {

void set_pci_problems(struct pci_dev *dev, int bits, const char *message)
{
	if ((pci_pci_problems & bits) != bits)
		dev_info(&dev->dev, "%s", message);
	pci_pci_problems |= bits;
}

} // namespace pci_quirks

using pci_quirks::set_pci_problems;

extern "C" {

// Transfer hazards.
void quirk_nopcipci(struct pci_dev *dev) { set_pci_problems(dev, PCIPCI_FAIL, "Disabling direct PCI/PCI transfers\n"); }
void quirk_nopciamd(struct pci_dev *dev)
{
	u8 rev = 0;
	pci_read_config_byte(dev, PCI_REVISION_ID, &rev);
	if (rev == 0x13)
		set_pci_problems(dev, PCIAGP_FAIL, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
}
void quirk_triton(struct pci_dev *dev) { set_pci_problems(dev, PCIPCI_TRITON, "Limiting direct PCI/PCI transfers\n"); }
void quirk_natoma(struct pci_dev *dev) { set_pci_problems(dev, PCIPCI_NATOMA, "Limiting direct PCI/PCI transfers\n"); }
void quirk_alimagik(struct pci_dev *dev)
{
	set_pci_problems(dev, PCIPCI_ALIMAGIK | PCIPCI_TRITON, "Limiting direct PCI/PCI transfers\n");
}
void quirk_vsfx(struct pci_dev *dev) { set_pci_problems(dev, PCIPCI_VSFX, "Limiting direct PCI/PCI transfers\n"); }
void quirk_viaetbf(struct pci_dev *dev) { set_pci_problems(dev, PCIPCI_VIAETBF, "Limiting direct PCI/PCI transfers\n"); }
void quirk_isa_dma_hangs(struct pci_dev *dev)
{
	if (!isa_dma_bridge_buggy) {
		isa_dma_bridge_buggy = 1;
		dev_info(&dev->dev, "Activating ISA DMA hang workarounds\n");
	}
}

} // extern "C"

DECLARE_PCI_FIXUP_FINAL(0x1039, 0x5597, quirk_nopcipci);
DECLARE_PCI_FIXUP_FINAL(0x1039, 0x0496, quirk_nopcipci);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7454, quirk_nopciamd);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x122d, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1250, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7030, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7100, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1237, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7180, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7181, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7190, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7191, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7192, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0x1647, quirk_alimagik);
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0x1651, quirk_alimagik);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0576, quirk_vsfx);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0597, quirk_viaetbf);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0586, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0596, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7000, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0x1533, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1033, 0x0001, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1033, 0x002d, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1033, 0x003b, quirk_isa_dma_hangs);

namespace {

// How many devices with these ids exist; the search's references are
// dropped as it goes.
int count_devices(unsigned int vendor, unsigned int device)
{
	int n = 0;
	struct pci_dev *d = nullptr;
	while ((d = pci_get_device(vendor, device, d)))
		n++;
	return n;
}

// The revision of the first device with these ids, or -1 when none exists.
int first_revision(unsigned int vendor, unsigned int device)
{
	struct pci_dev *d = pci_get_device(vendor, device, nullptr);
	if (!d)
		return -1;
	const int rev = d->revision;
	pci_dev_put(d);
	return rev;
}

} // namespace

extern "C" {

// Chipset register fixes.
void quirk_passive_release(struct pci_dev *dev)
{
	struct pci_dev *d = nullptr;
	while ((d = pci_get_device(0x8086, 0x7000, d))) {
		u8 dlc = 0;
		pci_read_config_byte(d, 0x82, &dlc);
		if (!(dlc & 1 << 1)) {
			dev_info(&d->dev, "PIIX3: Enabling Passive Release\n");
			dlc |= 1 << 1;
			pci_write_config_byte(d, 0x82, dlc);
		}
	}
	(void)dev;
}

void quirk_vialatency(struct pci_dev *dev)
{
	// The 686 decides when present; only without one does the 8231.
	const int rev686 = first_revision(0x1106, 0x0686);
	if (rev686 >= 0) {
		if (rev686 < 0x40 || rev686 > 0x42)
			return;
	} else {
		const int rev8231 = first_revision(0x1106, 0x8231);
		if (rev8231 < 0x10 || rev8231 > 0x12)
			return;
	}
	u8 busarb = 0;
	pci_read_config_byte(dev, 0x76, &busarb);
	busarb &= ~(1 << 5);
	busarb |= 1 << 4;
	pci_write_config_byte(dev, 0x76, busarb);
	dev_info(&dev->dev, "Applying VIA southbridge workaround\n");
}

void quirk_amd_ordering(struct pci_dev *dev)
{
	u32 pcic = 0;
	pci_read_config_dword(dev, 0x4c, &pcic);
	if ((pcic & 6) != 6) {
		pcic |= 6;
		dev_warn(&dev->dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
		pci_write_config_dword(dev, 0x4c, pcic);
		pci_read_config_dword(dev, 0x84, &pcic);
		pcic |= 1u << 23;
		pci_write_config_dword(dev, 0x84, pcic);
	}
}

void quirk_mediagx_master(struct pci_dev *dev)
{
	u8 reg = 0;
	pci_read_config_byte(dev, 0x41, &reg);
	if (reg & 2) {
		reg &= ~2;
		dev_info(&dev->dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
		pci_write_config_byte(dev, 0x41, reg);
	}
}

void quirk_disable_pxb(struct pci_dev *dev)
{
	if (dev->revision != 0x04)
		return;
	u16 config = 0;
	pci_read_config_word(dev, 0x40, &config);
	if (config & (1 << 6)) {
		config &= ~(1 << 6);
		pci_write_config_word(dev, 0x40, config);
		dev_info(&dev->dev, "C0 revision 450NX. Disabling PCI restreaming\n");
	}
}

void quirk_via_cx700_pci_parking_caching(struct pci_dev *dev)
{
	// Only the CX700 with its two USB controllers has the broken parking.
	if (count_devices(0x1106, 0x3104) < 2)
		return;
	u8 b = 0;
	if (pci_read_config_byte(dev, 0x76, &b) == 0 && (b & 0x40)) {
		pci_write_config_byte(dev, 0x76, b ^ 0x40);
		dev_info(&dev->dev, "Disabling VIA CX700 PCI parking\n");
	}
	if (pci_read_config_byte(dev, 0x72, &b) == 0 && b != 0) {
		pci_write_config_byte(dev, 0x72, 0x0);
		pci_write_config_byte(dev, 0x75, 0x1);
		pci_write_config_byte(dev, 0x77, 0x0);
		dev_info(&dev->dev, "Disabling VIA CX700 PCI caching\n");
	}
}

void quirk_intel_mc_errata(struct pci_dev *dev)
{
	if (pcie_bus_config == PCIE_BUS_TUNE_OFF)
		return;
	u16 rcc = 0;
	if (pci_read_config_word(dev, 0x48, &rcc)) {
		dev_err(&dev->dev, "Error attempting to read the read completion coalescing register\n");
		return;
	}
	if (!(rcc & (1 << 10)))
		return;
	rcc &= ~(1 << 10);
	if (pci_write_config_word(dev, 0x48, rcc)) {
		dev_err(&dev->dev, "Error attempting to write the read completion coalescing register\n");
		return;
	}
	// One line for the system, on the first device it applies to.
	static constinit bool logged;
	if (!logged) {
		logged = true;
		dev_info(&dev->dev, "Read completion coalescing disabled due to hardware errata relating to 256B MPS\n");
	}
}

void quirk_unhide_mch_dev6(struct pci_dev *dev)
{
	u8 reg = 0;
	if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
		dev_info(&dev->dev, "Enabling MCH 'Overflow' Device\n");
		pci_write_config_byte(dev, 0xf4, reg | 0x02);
	}
}

void quirk_vt82c598_id(struct pci_dev *dev)
{
	pci_write_config_byte(dev, 0xfc, 0);
	pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}

void quirk_sis_96x_smbus(struct pci_dev *dev)
{
	u8 val = 0;
	pci_read_config_byte(dev, 0x77, &val);
	if (val & 0x10) {
		dev_info(&dev->dev, "Enabling SiS 96x SMBus\n");
		pci_write_config_byte(dev, 0x77, val & ~0x10);
	}
}

void quirk_sis_503(struct pci_dev *dev)
{
	u8 reg = 0;
	pci_read_config_byte(dev, 0x40, &reg);
	pci_write_config_byte(dev, 0x40, reg | (1 << 6));
	u16 devid = 0;
	pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
	if ((devid & 0xfff0) != 0x0960 && devid != 0x0018) {
		pci_write_config_byte(dev, 0x40, reg);
		return;
	}
	// The LPC bridge showed its real id: it is a 96x.
	dev->device = devid;
	quirk_sis_96x_smbus(dev);
}

void quirk_tigerpoint_bm_sts(struct pci_dev *dev)
{
	u32 pmbase = 0;
	pci_read_config_dword(dev, 0x40, &pmbase);
	pmbase &= 0xff80;
	const u16 pm1a = inw(static_cast<u16>(pmbase));
	if (pm1a & 0x10) {
		dev_info(&dev->dev, "[Firmware Bug]: TigerPoint LPC.BM_STS cleared\n");
		outw(0x10, static_cast<u16>(pmbase));
	}
}

void vtd_mask_spec_errors(struct pci_dev *dev)
{
	u32 word = 0;
	pci_read_config_dword(dev, 0x1ac, &word);
	pci_write_config_dword(dev, 0x1ac, word | (1u << 31));
}

} // extern "C"

DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1237, quirk_passive_release);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x1237, quirk_passive_release);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0305, quirk_vialatency);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x8391, quirk_vialatency);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x3112, quirk_vialatency);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x0305, quirk_vialatency);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x8391, quirk_vialatency);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x3112, quirk_vialatency);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x700c, quirk_amd_ordering);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1022, 0x700c, quirk_amd_ordering);
DECLARE_PCI_FIXUP_FINAL(0x1078, 0x0001, quirk_mediagx_master);
DECLARE_PCI_FIXUP_RESUME(0x1078, 0x0001, quirk_mediagx_master);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x84cb, quirk_disable_pxb);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x84cb, quirk_disable_pxb);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x324e, quirk_via_cx700_pci_parking_caching);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25c0, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25d0, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25d4, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25d8, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e2, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e3, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e4, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e5, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e6, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25f7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25f8, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25f9, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25fa, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65c0, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e2, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e3, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e4, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e5, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e6, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65f7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65f8, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65f9, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65fa, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2570, quirk_unhide_mch_dev6);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2578, quirk_unhide_mch_dev6);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x0597, quirk_vt82c598_id);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0008, quirk_sis_503);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, 0x0008, quirk_sis_503);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0961, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0962, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0963, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0018, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, 0x0961, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, 0x0962, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, 0x0963, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, 0x0018, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27bc, quirk_tigerpoint_bm_sts);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x342e, vtd_mask_spec_errors);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x3c28, vtd_mask_spec_errors);

// The VIA V-Link: the bus-0 slots whose interrupt lines the south bridge
// carries, [via_vlink_dev_lo, via_vlink_dev_hi]; -1 until a bridge is seen.
extern "C" {
constinit int via_vlink_dev_lo = -1;
constinit int via_vlink_dev_hi = 18;

void quirk_via_bridge(struct pci_dev *dev)
{
	const int slot = static_cast<int>(PCI_SLOT(dev->devfn));
	const int low = pci_via_vlink_low_slot(dev->device, slot);
	if (low < 0)
		return;
	via_vlink_dev_lo = low;
	if (dev->device == 0x0686)
		via_vlink_dev_hi = slot;
}

void quirk_via_vlink(struct pci_dev *dev)
{
	if (!pci_via_vlink_applies(via_vlink_dev_lo, via_vlink_dev_hi, dev->irq, dev->bus->number,
				   PCI_SLOT(dev->devfn)))
		return;
	u8 irq = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	if (irq != dev->irq) {
		dev_info(&dev->dev, "VIA VLink IRQ fixup, from %d to %d\n", irq, dev->irq);
		udelay(15); // the V-Link needs a moment before the line is rewritten
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, static_cast<u8>(dev->irq));
	}
}
}

DECLARE_PCI_FIXUP_HEADER(0x1106, 0x0686, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3074, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3109, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3147, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3177, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3227, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3337, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x8231, quirk_via_bridge);
DECLARE_PCI_FIXUP_ENABLE(0x1106, 0xffff, quirk_via_vlink);

// Boards that hide the SMBus.
extern "C" {

void asus_hides_smbus_hostbridge(struct pci_dev *dev)
{
	if (pci_host_bridge_hides_smbus(dev->device, dev->subsystem_vendor, dev->subsystem_device))
		asus_hides_smbus = 1;
}

void asus_hides_smbus_lpc(struct pci_dev *dev)
{
	if (!asus_hides_smbus)
		return;
	u16 val = 0;
	pci_read_config_word(dev, 0xf2, &val);
	if (val & 0x8) {
		pci_write_config_word(dev, 0xf2, val & ~0x8);
		pci_read_config_word(dev, 0xf2, &val);
		if (val & 0x8)
			dev_info(&dev->dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n", val);
		else
			dev_info(&dev->dev, "Enabled i801 SMBus device\n");
	}
}

// The ICH6 keeps the SMBus switch in its root-complex block: mapped on
// suspend, written early on resume, unmapped after.
void asus_hides_smbus_lpc_ich6_suspend(struct pci_dev *dev)
{
	if (!asus_hides_smbus)
		return;
	// A mapping left from an earlier suspend is kept rather than leaked.
	if (WARN_ON_ONCE(asus_rcba_base))
		return;
	u32 rcba = 0;
	pci_read_config_dword(dev, 0xf0, &rcba);
	asus_rcba_base = ioremap_nocache(rcba & 0xffffc000u, 0x4000);
}

void asus_hides_smbus_lpc_ich6_resume_early(struct pci_dev *)
{
	if (!asus_hides_smbus || !asus_rcba_base)
		return;
	// The function-disable register: bit 3 hides the SMBus.
	void __iomem *fd = pci_quirks::io_at(asus_rcba_base, 0x3418);
	iowrite32(ioread32(fd) & ~0x8u, fd);
}

void asus_hides_smbus_lpc_ich6_resume(struct pci_dev *dev)
{
	if (!asus_hides_smbus || !asus_rcba_base)
		return;
	iounmap(asus_rcba_base);
	asus_rcba_base = nullptr;
	dev_info(&dev->dev, "Enabled ICH6/i801 SMBus device\n");
}

void asus_hides_smbus_lpc_ich6(struct pci_dev *dev)
{
	asus_hides_smbus_lpc_ich6_suspend(dev);
	asus_hides_smbus_lpc_ich6_resume_early(dev);
	asus_hides_smbus_lpc_ich6_resume(dev);
}

void asus_hides_ac97_lpc(struct pci_dev *dev)
{
	if (dev->subsystem_vendor != 0x1043)
		return;
	u8 val = 0;
	pci_read_config_byte(dev, 0x50, &val);
	if (val & 0xc0) {
		pci_write_config_byte(dev, 0x50, val & ~0xc0);
		pci_read_config_byte(dev, 0x50, &val);
		if (val & 0xc0)
			dev_info(&dev->dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n",
				 val);
		else
			dev_info(&dev->dev, "Enabled onboard AC97/MC97 devices\n");
	}
}

} // extern "C"

DECLARE_PCI_FIXUP_HEADER(0x8086, 0x1132, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x1a30, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24c2, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2530, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x254c, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x255d, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2560, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2570, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2578, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2590, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x3340, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x3580, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x7123, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2410, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2440, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2480, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x248c, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24c0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24cc, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24d0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x2410, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x2440, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x2480, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x248c, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x24c0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x24cc, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x24d0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2641, asus_hides_smbus_lpc_ich6);
DECLARE_PCI_FIXUP_SUSPEND(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_suspend);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_resume);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_resume_early);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3227, asus_hides_ac97_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1106, 0x3227, asus_hides_ac97_lpc);

// Fixed I/O regions.
extern "C" void quirk_io_region(struct pci_dev *dev, int port, unsigned int size, int nr, const char *name)
{
	u16 region = 0;
	pci_read_config_word(dev, port, &region);
	const u32 base = pci_io_region_base(region, size);
	if (!base)
		return;
	struct resource *res = &dev->resource[nr];
	res->name = dev_name(&dev->dev);
	res->flags = RESF_IO;
	struct pci_bus_region bus_region = {base, base + size - 1};
	pcibios_bus_to_resource(dev->bus, res, &bus_region);
	if (!pci_claim_resource(dev, nr))
		dev_info(&dev->dev, "quirk: %pR claimed by %s\n", res, name);
}

namespace {

void piix4_io_quirk(struct pci_dev *dev, const char *name, int port, u32 enable)
{
	u32 devres = 0;
	pci_read_config_dword(dev, port, &devres);
	const pci_decode_window w = pci_piix4_io_window(devres, enable);
	if (w.enabled)
		dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, w.base, w.base + w.size - 1);
}

void piix4_mem_quirk(struct pci_dev *dev, const char *name, int port)
{
	u32 devres = 0;
	pci_read_config_dword(dev, port, &devres);
	const pci_decode_window w = pci_piix4_mem_window(devres);
	if (w.enabled)
		dev_info(&dev->dev, "%s MMIO at %04x-%04x\n", name, w.base, w.base + w.size - 1);
}

void ich6_lpc_generic_decode(struct pci_dev *dev, int reg, const char *name, u32 size)
{
	u32 val = 0;
	pci_read_config_dword(dev, reg, &val);
	const pci_decode_window w = pci_ich6_generic_decode(val, size);
	if (w.enabled)
		dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, w.base, w.base + w.size - 1);
}

void ich7_lpc_generic_decode(struct pci_dev *dev, int reg, const char *name)
{
	u32 val = 0;
	pci_read_config_dword(dev, reg, &val);
	const pci_ich7_decode w = pci_ich7_generic_decode(val);
	if (w.enabled)
		dev_info(&dev->dev, "%s PIO at %04x (mask %04x)\n", name, w.base, w.mask);
}

void ich6_lpc_acpi_gpio(struct pci_dev *dev)
{
	u8 enable = 0;
	pci_read_config_byte(dev, 0x44, &enable);
	if (enable & 0x80)
		quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
	pci_read_config_byte(dev, 0x4c, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x48, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

} // namespace

extern "C" {

void quirk_ali7101_acpi(struct pci_dev *dev)
{
	quirk_io_region(dev, 0xe0, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
	quirk_io_region(dev, 0xe2, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}

void quirk_piix4_acpi(struct pci_dev *dev)
{
	quirk_io_region(dev, 0x40, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
	quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
	// Device resource A says whether the E/F and G/H windows are in use.
	u32 res_a = 0;
	pci_read_config_dword(dev, 0x5c, &res_a);
	piix4_io_quirk(dev, "PIIX4 devres B", 0x60, 3 << 21);
	piix4_io_quirk(dev, "PIIX4 devres C", 0x64, 3 << 21);
	if (res_a & (1 << 29)) {
		piix4_io_quirk(dev, "PIIX4 devres E", 0x68, 1 << 20);
		piix4_mem_quirk(dev, "PIIX4 devres F", 0x6c);
	}
	if (res_a & (1 << 30)) {
		piix4_io_quirk(dev, "PIIX4 devres G", 0x70, 1 << 20);
		piix4_mem_quirk(dev, "PIIX4 devres H", 0x74);
	}
	piix4_io_quirk(dev, "PIIX4 devres I", 0x78, 1 << 20);
	piix4_io_quirk(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}

void quirk_ich4_lpc_acpi(struct pci_dev *dev)
{
	u8 enable = 0;
	pci_read_config_byte(dev, 0x44, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
	pci_read_config_byte(dev, 0x5c, &enable);
	if (enable & 0x10)
		quirk_io_region(dev, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}

void quirk_ich6_lpc(struct pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 128);
	ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 16);
}

void quirk_ich7_lpc(struct pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
	ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
	ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
	ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}

void quirk_vt82c586_acpi(struct pci_dev *dev)
{
	if (dev->revision & 0x10)
		quirk_io_region(dev, 0x48, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}

void quirk_vt82c686_acpi(struct pci_dev *dev)
{
	quirk_vt82c586_acpi(dev);
	quirk_io_region(dev, 0x70, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
	quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}

void quirk_vt8235_acpi(struct pci_dev *dev)
{
	quirk_io_region(dev, 0x88, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
	quirk_io_region(dev, 0xd0, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}

} // extern "C"

DECLARE_PCI_FIXUP_HEADER(0x10b9, 0x7101, quirk_ali7101_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x7113, quirk_piix4_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x719b, quirk_piix4_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2410, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2420, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2440, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x244c, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2480, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x248c, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24c0, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24cc, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24d0, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25a1, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2640, quirk_ich6_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2641, quirk_ich6_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b8, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b9, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27bd, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2810, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2811, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2812, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2814, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2815, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2912, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2914, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2916, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2918, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x3a16, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3040, quirk_vt82c586_acpi);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3057, quirk_vt82c686_acpi);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3177, quirk_vt8235_acpi);

// BARs that report the wrong size or type.
namespace {

// A BAR made to be assigned afresh: unset, at [0, size - 1].
void reset_bar(struct resource *r, resource_size_t size)
{
	r->flags |= RESF_UNSET;
	r->start = 0;
	r->end = size - 1;
}

} // namespace

extern "C" {

void quirk_cs5536_vsa(struct pci_dev *dev)
{
	static constexpr const char *name = "CS5536 ISA bridge";
	if (pci_resource_start(dev, 0) && pci_resource_len(dev, 0) == 8)
		return;
	// The VSA firmware hides the header; take the BARs from their
	// registers as fixed, size-aligned I/O ranges.
	static constexpr unsigned int sizes[] = {8, 256, 64};
	for (int i = 0; i < 3; i++) {
		const int reg = PCI_BASE_ADDRESS_0 + 4 * i;
		u32 bar = 0;
		pci_read_config_dword(dev, reg, &bar);
		struct resource *res = &dev->resource[i];
		res->name = dev_name(&dev->dev);
		res->start = (bar & PCI_BASE_ADDRESS_IO_MASK) & ~(sizes[i] - 1u);
		res->end = res->start + sizes[i] - 1;
		res->flags = RESF_IO | RESF_PCI_FIXED | RESF_SIZEALIGN;
		dev_info(&dev->dev, "[Firmware Bug]: %s quirk: reg 0x%x: %pR\n", name, reg, res);
	}
	dev_info(&dev->dev, "%s bug detected (incorrect header); workaround applied\n", name);
}

void quirk_s3_64M(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[0];
	if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff)
		reset_bar(r, 0x4000000);
}

void quirk_dunord(struct pci_dev *dev) { reset_bar(&dev->resource[1], 0x1000000); }

void quirk_tc86c001_ide(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[0];
	if (r->start & 0x8)
		reset_bar(r, 0x10);
}

void quirk_plx_pci9050(struct pci_dev *dev)
{
	if (dev->revision > 1)
		return;
	for (unsigned int bar = 0; bar <= 1; bar++)
		if (pci_resource_len(dev, static_cast<int>(bar)) == 0x80 && (pci_resource_start(dev, static_cast<int>(bar)) & 0x80)) {
			struct resource *r = &dev->resource[bar];
			dev_info(&dev->dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit 7 bug\n",
				 bar);
			reset_bar(r, 0x100);
		}
}

void quirk_extend_bar_to_page(struct pci_dev *dev)
{
	for (int i = 0; i <= 4; i++) {
		struct resource *r = &dev->resource[i];
		if ((r->flags & RESF_MEM) && r->end - r->start + 1 < 4096) {
			reset_bar(r, 4096);
			dev_info(&dev->dev, "expanded BAR %d to page size: %pR\n", i, r);
		}
	}
}

void quirk_intel_ntb(struct pci_dev *dev)
{
	u8 val = 0;
	if (pci_read_config_byte(dev, 0x00d0, &val) == 0)
		dev->resource[2].end = dev->resource[2].start + (resource_size_t{1} << (val & 0x3f)) - 1;
	if (pci_read_config_byte(dev, 0x00d1, &val) == 0)
		dev->resource[4].end = dev->resource[4].start + (resource_size_t{1} << (val & 0x3f)) - 1;
}

void quirk_alder_ioapic(struct pci_dev *dev)
{
	if ((dev->class_ >> 8) != 0xff00)
		return;
	// The IO-APIC's BAR holds it as firmware placed it; only claim it, and
	// drop the rest, which the chip reports but does not decode.
	if (pci_resource_start(dev, 0) && pci_resource_len(dev, 0))
		insert_resource(&iomem_resource, &dev->resource[0]);
	for (int i = 1; i < 6; i++)
		memset(&dev->resource[i], 0, sizeof(struct resource));
}

void quirk_ati_exploding_mce(struct pci_dev *dev)
{
	dev_info(&dev->dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
	// The northbridge machine-checks on these accesses; keep everyone off.
	request_region(0x3b0, 0x0c, "RadeonIGP");
	request_region(0x3d3, 0x01, "RadeonIGP");
}

} // extern "C"

DECLARE_PCI_FIXUP_HEADER(0x1022, 0x2090, quirk_cs5536_vsa);
DECLARE_PCI_FIXUP_HEADER(0x5333, 0x8880, quirk_s3_64M);
DECLARE_PCI_FIXUP_HEADER(0x5333, 0x88f0, quirk_s3_64M);
DECLARE_PCI_FIXUP_HEADER(0x5544, 0x0001, quirk_dunord);
DECLARE_PCI_FIXUP_HEADER(0x102f, 0x0105, quirk_tc86c001_ide);
DECLARE_PCI_FIXUP_HEADER(0x10b5, 0x9050, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(0x1402, 0x2000, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(0x1402, 0x2600, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(0x1014, 0x034a, quirk_extend_bar_to_page);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0e08, quirk_intel_ntb);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0e0d, quirk_intel_ntb);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0008, quirk_alder_ioapic);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0xcab0, quirk_ati_exploding_mce);
