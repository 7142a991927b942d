// USB host controllers taken away from the firmware before any driver
// binds: the firmware may still own them for its legacy keyboard and
// mouse emulation, with SMIs enabled, and may leave them running and
// raising interrupts. A final fix-up of every USB host controller stops
// UHCI, OHCI, EHCI and xHCI controllers, claims them from the firmware
// and turns their SMIs off. The file also holds the chipset knowledge the
// USB drivers ask for: the AMD southbridge and northbridge with their PLL
// work-around, and the routing of Intel ports from EHCI to xHCI.
//
// The fix-up runs single-threaded during the PCI start-up pass; the
// chipset record is shared with the drivers and guarded by amd_lock.
#include "pci-quirks.h"

#include <asm/io.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/iomap.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/timer.h>
#include <varno/usb-pci-quirks_rules.h>

using namespace usb_pci_quirks_rules;

extern "C" {
constinit struct amd_chipset_info amd_chipset;
DEFINE_SPINLOCK(amd_lock); // guards amd_chipset; taken with interrupts saved
}

// Boards whose firmware breaks when the EHCI hand-off is attempted.
constinit const struct dmi_system_id ehci_no_handoff_boards[] = {
	{nullptr, nullptr, {dmi_match_entry(DMI_BOARD_NAME, "EXOPG06411"), dmi_match_entry(DMI_BIOS_VERSION, "Lucid-CE-133")},
	 nullptr},
	{nullptr, nullptr, {dmi_match_entry(DMI_BOARD_NAME, "M11JB"), dmi_match_entry(DMI_BIOS_VERSION, "Lucid-")},
	 nullptr},
	{nullptr, nullptr, {dmi_match_entry(DMI_BOARD_NAME, "Ordissimo"), dmi_match_entry(DMI_BIOS_VERSION, "Lucid-")},
	 nullptr},
	{nullptr,
	 nullptr,
	 {dmi_match_entry(DMI_BOARD_VENDOR, "HASEE"), dmi_match_entry(DMI_BOARD_NAME, "E210"),
	  dmi_match_entry(DMI_BIOS_VERSION, "6.00")},
	 nullptr},
	{},
};

namespace {

constexpr u16 PCI_VENDOR_ID_ATI = 0x1002;
constexpr u16 PCI_VENDOR_ID_AMD = 0x1022;
constexpr u16 PCI_VENDOR_ID_AL = 0x10b9;
constexpr u16 PCI_VENDOR_ID_SONY = 0x104d;
// Controllers of this vendor need no hand-off and must not be touched.
constexpr u16 PCI_VENDOR_ID_NETLOGIC = 0x184e;

constexpr u16 ATI_SMBUS_4385 = 0x4385;
constexpr u16 AMD_SMBUS_780B = 0x780b;
// The northbridges of the PLL work-around, by type.
struct Northbridge {
	u16 device;
	int type;
};
constinit const Northbridge amd_northbridges[] = {{0x9601, 1}, {0x1510, 2}, {0x9600, 3}};

// PM I/O registers of SB800 and later, read through an index and a data
// port: the base of the PLL register window.
constexpr u16 AMD_PM_INDEX = 0xcd6;
constexpr u16 AMD_PM_DATA = 0xcd7;
constexpr u8 AMD_PM_PLL_BASE_LOW = 0xe0;
constexpr u8 AMD_PM_PLL_BASE_HIGH = 0xe1;
// SB700: the window's base in the SMBus device's configuration space.
constexpr int SB700_PLL_BASE = 0xf0;
// The northbridge's index and data registers.
constexpr int NB_INDEX = 0xe0;
constexpr int NB_DATA = 0xe4;

// The SB800 prefetch control in the controller's configuration space.
constexpr int SB800_PREFETCH_REG = 0x50;
constexpr u16 SB800_PREFETCH_BITS = 0x0300;

void dev_debug(struct pci_dev *pdev, const char *fmt, ...) __printf(2, 3);
void dev_debug(struct pci_dev *pdev, const char *fmt, ...)
{
	char text[128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	dev_printk(KERN_DEBUG, &pdev->dev, "%s", text);
}

// BAR 0 mapped whole while the window lasts, when it is a memory window
// the firmware set up and the device decodes; otherwise nothing is.
class Bar0Window {
public:
	explicit Bar0Window(struct pci_dev *pdev)
	{
		u16 cmd = 0;
		pci_read_config_word(pdev, PCI_COMMAND, &cmd);
		if (!(cmd & PCI_COMMAND_MEMORY) || !(pci_resource_flags(pdev, 0) & RESF_MEM) ||
		    !pci_resource_start(pdev, 0))
			return;
		base_ = static_cast<u8 __iomem *>(pci_ioremap_bar(pdev, 0));
		len_ = base_ ? pci_resource_len(pdev, 0) : 0;
	}
	~Bar0Window()
	{
		if (base_)
			iounmap(base_);
	}
	Bar0Window(const Bar0Window &) = delete;
	Bar0Window &operator=(const Bar0Window &) = delete;
	u8 __iomem *regs() const { return base_; }
	unsigned long len() const { return len_; }

private:
	u8 __iomem *base_ = nullptr;
	unsigned long len_ = 0;
};

// Reads *reg until (value & mask) == done, `tries` times at most with
// `delay_us` between reads; false on time-out, with the last value read.
bool poll_register(void __iomem *reg, u32 mask, u32 done, unsigned long tries, unsigned long delay_us, u32 *last)
{
	for (;;) {
		*last = ioread32(reg);
		if ((*last & mask) == done)
			return true;
		if (tries-- == 0)
			return false;
		udelay(delay_us);
	}
}

// The southbridge, as the SMBus device names it; the device comes with a
// reference unless the chipset is not AMD.
void amd_southbridge_identify(struct amd_chipset_info *info)
{
	info->sb_type.gen = NOT_AMD_CHIPSET;
	struct pci_dev *smbus = pci_get_device(PCI_VENDOR_ID_ATI, ATI_SMBUS_4385, nullptr);
	AmdSmbus which = AmdSmbus::ati_4385;
	if (!smbus) {
		smbus = pci_get_device(PCI_VENDOR_ID_AMD, AMD_SMBUS_780B, nullptr);
		which = AmdSmbus::amd_780b;
	}
	if (!smbus)
		return;
	info->smbus_dev = smbus;
	info->sb_type.rev = smbus->revision;
	info->sb_type.gen = amd_southbridge_gen(which, smbus->revision);
}

// Identifies the chipset, counting no user: the result of a first
// identification, to be committed by the caller.
void amd_chipset_identify(struct amd_chipset_info *info)
{
	amd_southbridge_identify(info);
	if (info->sb_type.gen == NOT_AMD_CHIPSET)
		return;
	if (!amd_pll_fix_applies(info->sb_type)) {
		pci_dev_put(info->smbus_dev);
		info->smbus_dev = nullptr;
		return;
	}
	for (const Northbridge &nb : amd_northbridges) {
		info->nb_dev = pci_get_device(PCI_VENDOR_ID_AMD, nb.device, nullptr);
		if (info->nb_dev) {
			info->nb_type = nb.type;
			break;
		}
	}
	info->probe_result = 1;
	printk(KERN_DEBUG "QUIRK: Enable AMD PLL fix\n");
}

// The southbridge's PLL window base, or 0 for a chipset without one.
// Called under amd_lock.
u16 amd_pll_window_locked()
{
	lockdep_assert_held(&amd_lock);
	switch (amd_chipset.sb_type.gen) {
	case AMD_CHIPSET_SB800:
	case AMD_CHIPSET_HUDSON2:
	case AMD_CHIPSET_BOLTON: {
		outb_p(AMD_PM_PLL_BASE_LOW, AMD_PM_INDEX);
		const u16 low = inb_p(AMD_PM_DATA);
		outb_p(AMD_PM_PLL_BASE_HIGH, AMD_PM_INDEX);
		const u16 high = inb_p(AMD_PM_DATA);
		return static_cast<u16>((high << 8) | low);
	}
	case AMD_CHIPSET_SB700: {
		if (amd_chipset.sb_type.rev > AMD_SB700_LAST_PLL_REV || !amd_chipset.smbus_dev)
			return 0;
		u32 base = 0;
		pci_read_config_dword(amd_chipset.smbus_dev, SB700_PLL_BASE, &base);
		return static_cast<u16>(base);
	}
	default:
		return 0;
	}
}

void amd_nb_update(struct pci_dev *nb, u32 index, u32 (*change)(u32, bool), bool disable)
{
	pci_write_config_dword(nb, NB_INDEX, index);
	u32 value = 0;
	pci_read_config_dword(nb, NB_DATA, &value);
	pci_write_config_dword(nb, NB_DATA, change(value, disable));
}

void usb_amd_quirk_pll(bool disable)
{
	SpinLockIrqSaveGuard guard(amd_lock);
	amd_chipset.isoc_reqs += disable ? 1 : -1;
	if (!amd_pll_switch_now(amd_chipset.isoc_reqs, disable))
		return;
	const u16 base = amd_pll_window_locked();
	if (!base)
		return;
	outl(0x30, base);
	outl(0x40, base + 4);
	outl(0x34, base);
	outl(amd_pll_southbridge(inl(base + 4), disable), base + 4);

	struct pci_dev *nb = amd_chipset.nb_dev;
	if (!nb)
		return;
	if (amd_chipset.nb_type == 1 || amd_chipset.nb_type == 3) {
		amd_nb_update(nb, 0x10040, amd_pll_nb_first, disable);
		amd_nb_update(nb, 0x10002, amd_pll_nb_second, disable);
	} else if (amd_chipset.nb_type == 2) {
		constexpr u32 indexes[] = {0x1100012, 0x1100013};
		for (const u32 index : indexes)
			amd_nb_update(nb, index, amd_pll_nb_type2, disable);
	}
}

// The southbridge type as identification gives it, without keeping a
// user: the answer is read before the user taken here is dropped.
amd_chipset_type amd_identified_type()
{
	usb_amd_find_chipset_info();
	amd_chipset_type type;
	{
		SpinLockIrqSaveGuard guard(amd_lock);
		type = amd_chipset.sb_type;
	}
	usb_amd_dev_put();
	return type;
}

void uhci_handoff(struct pci_dev *pdev)
{
	u16 cmd = 0;
	pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_IO))
		return;
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
		if ((pci_resource_flags(pdev, i) & RESF_IO) && pci_resource_start(pdev, i)) {
			uhci_check_and_reset_hc(pdev, pci_resource_start(pdev, i));
			return;
		}
	}
}

void ohci_handoff(struct pci_dev *pdev)
{
	using namespace ohci_regs;
	const Bar0Window window(pdev);
	u8 __iomem *regs = window.regs();
	if (!regs)
		return;
	const bool no_fminterval = pdev->vendor == PCI_VENDOR_ID_AL && pdev->device == 0x5237;

	u32 control = ioread32(regs + CONTROL);
	if (control & CTRL_IR) {
		iowrite32(INTR_OC, regs + INTRENABLE);
		iowrite32(OCR, regs + CMDSTATUS);
		int tries = 50;
		while (tries-- > 0 && (ioread32(regs + CONTROL) & CTRL_IR))
			msleep(10);
		control = ioread32(regs + CONTROL);
		if (control & CTRL_IR)
			dev_warn(&pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n", control);
	}
	// Nothing may interrupt from here on.
	iowrite32(~0u, regs + INTRDISABLE);
	if (control & CTRL_HCFS) {
		// Keep remote wake-up, go to reset and let it settle.
		iowrite32(control & CTRL_RWC, regs + CONTROL);
		ioread32(regs + CONTROL);
		msleep(50);
	}
	const u32 fminterval = no_fminterval ? 0 : ioread32(regs + FMINTERVAL);
	iowrite32(HCR, regs + CMDSTATUS);
	for (int tries = 30; tries > 0 && (ioread32(regs + CMDSTATUS) & HCR); tries--)
		udelay(1);
	if (!no_fminterval)
		iowrite32(fminterval, regs + FMINTERVAL);
}

void ehci_legacy_handoff(struct pci_dev *pdev, u8 __iomem *op_regs, u32 cap, int offset)
{
	using namespace ehci_regs;
	bool try_handoff = true;
	if (pdev->vendor == PCI_VENDOR_ID_INTEL && (pdev->device == 0x27cc || pdev->device == 0x283a) &&
	    dmi_check_system(ehci_no_handoff_boards))
		try_handoff = false;

	if (!try_handoff) {
		if (cap & LEGSUP_FIRMWARE_OWNED)
			pci_write_config_byte(pdev, offset + LEGSUP_SMI_BYTE, 0);
		pci_write_config_dword(pdev, offset + USBLEGCTLSTS, 0);
		return;
	}
	if (cap & LEGSUP_FIRMWARE_OWNED) {
		dev_debug(pdev, "EHCI: BIOS handoff\n");
		pci_write_config_byte(pdev, offset + LEGSUP_OS_BYTE, 1);
		for (int tries = 100; tries > 0 && (cap & LEGSUP_FIRMWARE_OWNED); tries--) {
			msleep(10);
			pci_read_config_dword(pdev, offset, &cap);
		}
		if (cap & LEGSUP_FIRMWARE_OWNED) {
			dev_warn(&pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
			pci_write_config_byte(pdev, offset + LEGSUP_SMI_BYTE, 0);
		}
	}
	// SMIs off whoever owns the controller now.
	pci_write_config_dword(pdev, offset + USBLEGCTLSTS, 0);
	// The hand-off was attempted: the ports go back to the companion
	// controllers, whether or not the firmware owned this one (it may
	// have routed them to EHCI all the same).
	iowrite32(0, op_regs + CONFIGFLAG);
}

void ehci_handoff(struct pci_dev *pdev)
{
	using namespace ehci_regs;
	const Bar0Window window(pdev);
	u8 __iomem *regs = window.regs();
	if (!regs)
		return;
	u8 __iomem *op_regs = regs + ioread8(regs + CAPLENGTH);

	int offset = hcc_ext_caps(ioread32(regs + HCCPARAMS));
	int steps = 64;
	for (; offset && steps > 0; steps--) {
		u32 cap = 0;
		pci_read_config_dword(pdev, offset, &cap);
		if (cap_id(cap) == CAP_ID_LEGACY) {
			ehci_legacy_handoff(pdev, op_regs, cap, offset);
		} else {
			dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", cap_id(cap));
			if (cap_id(cap) == 0)
				break;
		}
		offset = cap_next(cap);
	}
	if (offset && steps == 0)
		dev_debug(pdev, "EHCI: capability loop?\n");

	if (!(ioread32(op_regs + USBSTS) & STS_HALT)) {
		iowrite32(ioread32(op_regs + USBCMD) & ~CMD_RUN, op_regs + USBCMD);
		for (int tries = 20; tries > 0; tries--) {
			iowrite32(STS_CLEAR, op_regs + USBSTS);
			udelay(100);
			const u32 status = ioread32(op_regs + USBSTS);
			if (status == ~0u || (status & STS_HALT))
				break;
		}
	}
	iowrite32(0, op_regs + USBINTR);
	iowrite32(STS_CLEAR, op_regs + USBSTS);
}

// Time-outs of the xHCI hand-off, in microseconds between reads and reads.
constexpr unsigned long XHCI_OWNER_POLL_US = 10, XHCI_OWNER_POLLS = 500;
constexpr unsigned long XHCI_CNR_POLL_US = 10, XHCI_CNR_POLLS = 5000000 / XHCI_CNR_POLL_US;
constexpr unsigned long XHCI_HALT_POLL_US = 125, XHCI_HALT_POLLS = 128;
constexpr unsigned long XHCI_HALT_TIMEOUT_US = XHCI_HALT_POLL_US * XHCI_HALT_POLLS;
static_assert(XHCI_HALT_TIMEOUT_US == 16000);

void xhci_handoff(struct pci_dev *pdev)
{
	const Bar0Window window(pdev);
	if (window.regs())
		xhci_handoff_mapped(pdev, window.regs(), window.len());
}

} // namespace

// The steps after the mapping, apart for the tests that stand memory in
// for the registers.
void xhci_handoff_mapped(struct pci_dev *pdev, void __iomem *base, unsigned long len)
{
	using namespace xhci_regs;
	auto *regs = static_cast<u8 __iomem *>(base);
	// A register past the window means the controller answers all ones,
	// or does not answer.
	const auto fits = [len](unsigned long offset) { return offset + sizeof(u32) <= len; };
	if (!fits(HCCPARAMS)) {
		dev_warn(&pdev->dev, "xHCI controller failing to respond");
		return;
	}
	unsigned long offset = hcc_ext_caps(ioread32(regs + HCCPARAMS));
	unsigned long legacy = 0;
	while (offset) {
		if (!fits(offset)) {
			dev_warn(&pdev->dev, "xHCI controller failing to respond");
			return;
		}
		const u32 cap = ioread32(regs + offset);
		if (ext_cap_id(cap) == EXT_CAP_ID_LEGACY) {
			legacy = offset;
			break;
		}
		// Each step moves forward, so the walk ends at the window's end.
		const unsigned long next = ext_cap_next(cap);
		offset = next ? offset + next : 0;
	}

	if (legacy) {
		if (!fits(legacy + LEGACY_CONTROL)) {
			dev_warn(&pdev->dev, "xHCI controller failing to respond");
			return;
		}
		u32 value = ioread32(regs + legacy);
		if (value & FIRMWARE_OWNED) {
			iowrite32(value | OS_OWNED, regs + legacy);
			if (!poll_register(regs + legacy, FIRMWARE_OWNED, 0, XHCI_OWNER_POLLS, XHCI_OWNER_POLL_US, &value)) {
				dev_warn(&pdev->dev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", value);
				iowrite32(value & ~FIRMWARE_OWNED, regs + legacy);
			}
		}
		iowrite32(xhci_legacy_smi_off(ioread32(regs + legacy + LEGACY_CONTROL)), regs + legacy + LEGACY_CONTROL);
	}

	if (pdev->vendor == PCI_VENDOR_ID_INTEL)
		usb_enable_intel_xhci_ports(pdev);

	u8 __iomem *op_regs = regs + cap_length(ioread32(regs + CAPLENGTH));
	if (!fits(static_cast<unsigned long>(op_regs - regs) + USBSTS)) {
		dev_warn(&pdev->dev, "xHCI controller failing to respond");
		return;
	}
	u32 status = 0;
	if (!poll_register(op_regs + USBSTS, STS_CNR, 0, XHCI_CNR_POLLS, XHCI_CNR_POLL_US, &status))
		dev_warn(&pdev->dev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n", status);

	iowrite32(xhci_cmd_halted(ioread32(op_regs + USBCMD)), op_regs + USBCMD);
	if (!poll_register(op_regs + USBSTS, STS_HALT, STS_HALT, XHCI_HALT_POLLS, XHCI_HALT_POLL_US, &status))
		dev_warn(&pdev->dev, "xHCI HW did not halt within %d usec status = 0x%x\n",
			 static_cast<int>(XHCI_HALT_TIMEOUT_US), status);
}

extern "C" {

int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base)
{
	using namespace uhci_regs;
	u16 legsup = 0;
	pci_read_config_word(pdev, LEGSUP, &legsup);
	if (uhci_legsup_unexpected(legsup)) {
		dev_debug(pdev, "%s: legsup = 0x%04x\n", __func__, legsup);
	} else {
		const u16 cmd = inw(static_cast<u16>(base + USBCMD));
		if (uhci_cmd_unexpected(cmd)) {
			dev_debug(pdev, "%s: cmd = 0x%04x\n", __func__, cmd);
		} else {
			const u16 intr = inw(static_cast<u16>(base + USBINTR));
			if (!uhci_intr_unexpected(intr))
				return 0;
			dev_debug(pdev, "%s: intr = 0x%04x\n", __func__, intr);
		}
	}
	dev_debug(pdev, "Performing full reset\n");
	uhci_reset_hc(pdev, base);
	return 1;
}
EXPORT_SYMBOL_GPL(uhci_check_and_reset_hc);

void uhci_reset_hc(struct pci_dev *pdev, unsigned long base)
{
	using namespace uhci_regs;
	const u16 port = static_cast<u16>(base);
	// SMIs and interrupt routing off, the status bits cleared.
	pci_write_config_word(pdev, LEGSUP, LEGSUP_RWC);
	outw(USBCMD_HCRESET, port + USBCMD);
	udelay(5);
	if (inw(port + USBCMD) & USBCMD_HCRESET)
		dev_warn(&pdev->dev, "HCRESET not completed yet!\n");
	outw(0, port + USBINTR);
	outw(0, port + USBCMD);
}
EXPORT_SYMBOL_GPL(uhci_reset_hc);

void quirk_usb_early_handoff(struct pci_dev *pdev)
{
	if (pdev->vendor == PCI_VENDOR_ID_NETLOGIC)
		return;
	const u32 class_ = pdev->class_;
	if (class_ != PCI_CLASS_SERIAL_USB_UHCI && class_ != PCI_CLASS_SERIAL_USB_OHCI &&
	    class_ != PCI_CLASS_SERIAL_USB_EHCI && class_ != PCI_CLASS_SERIAL_USB_XHCI)
		return;
	if (pci_enable_device(pdev) < 0) {
		dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
		return;
	}
	switch (class_) {
	case PCI_CLASS_SERIAL_USB_UHCI:
		uhci_handoff(pdev);
		break;
	case PCI_CLASS_SERIAL_USB_OHCI:
		ohci_handoff(pdev);
		break;
	case PCI_CLASS_SERIAL_USB_EHCI:
		ehci_handoff(pdev);
		break;
	default:
		xhci_handoff(pdev);
		break;
	}
	pci_disable_device(pdev);
}

int usb_amd_find_chipset_info(void)
{
	{
		SpinLockIrqSaveGuard guard(amd_lock);
		if (amd_chipset.probe_count > 0) {
			amd_chipset.probe_count++;
			return amd_chipset.probe_result;
		}
	}
	// The PCI searches may sleep: identify outside the lock, then commit
	// unless another caller did meanwhile.
	struct amd_chipset_info info = {};
	amd_chipset_identify(&info);
	int result;
	{
		SpinLockIrqSaveGuard guard(amd_lock);
		if (amd_chipset.probe_count > 0) {
			amd_chipset.probe_count++;
			result = amd_chipset.probe_result;
		} else {
			info.probe_count = 1;
			amd_chipset = info;
			return info.probe_result;
		}
	}
	pci_dev_put(info.nb_dev);
	pci_dev_put(info.smbus_dev);
	return result;
}
EXPORT_SYMBOL_GPL(usb_amd_find_chipset_info);

void usb_amd_dev_put(void)
{
	struct pci_dev *nb, *smbus;
	{
		SpinLockIrqSaveGuard guard(amd_lock);
		amd_chipset.probe_count--;
		if (amd_chipset.probe_count > 0)
			return;
		nb = amd_chipset.nb_dev;
		smbus = amd_chipset.smbus_dev;
		const int probe_count = amd_chipset.probe_count;
		amd_chipset = {};
		amd_chipset.probe_count = probe_count;
	}
	pci_dev_put(nb);
	pci_dev_put(smbus);
}
EXPORT_SYMBOL_GPL(usb_amd_dev_put);

void usb_amd_quirk_pll_disable(void) { usb_amd_quirk_pll(true); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_disable);

void usb_amd_quirk_pll_enable(void) { usb_amd_quirk_pll(false); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_enable);

bool usb_amd_hang_symptom_quirk(void) { return amd_hang_symptom(amd_identified_type()); }
EXPORT_SYMBOL_GPL(usb_amd_hang_symptom_quirk);

bool usb_amd_prefetch_quirk(void) { return amd_identified_type().gen == AMD_CHIPSET_SB800; }
EXPORT_SYMBOL_GPL(usb_amd_prefetch_quirk);

bool usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev)
{
	if (amd_identified_type().gen != AMD_CHIPSET_YANGTZE)
		return false;
	dev_debug(pdev, "QUIRK: Enable AMD remote wakeup fix\n");
	return true;
}
EXPORT_SYMBOL_GPL(usb_hcd_amd_remote_wakeup_quirk);

void sb800_prefetch(struct device *dev, int on)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	u16 misc = 0;
	pci_read_config_word(pdev, SB800_PREFETCH_REG, &misc);
	misc = on ? misc | SB800_PREFETCH_BITS : misc & ~SB800_PREFETCH_BITS;
	pci_write_config_word(pdev, SB800_PREFETCH_REG, misc);
}
EXPORT_SYMBOL_GPL(sb800_prefetch);

void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev)
{
	using namespace xhci_regs;
	// Sony's VAIO T-series routes its ports itself.
	if (xhci_pdev->subsystem_vendor == PCI_VENDOR_ID_SONY && xhci_pdev->subsystem_device == 0x90a8)
		return;
	bool ehci_found = false;
	struct pci_dev *companion = nullptr;
	while ((companion = pci_get_class(PCI_CLASS_SERIAL_USB_EHCI, companion))) {
		if (companion->vendor == PCI_VENDOR_ID_INTEL) {
			ehci_found = true;
			pci_dev_put(companion);
			break;
		}
	}
	if (!ehci_found)
		return;

	u32 ports = 0;
	pci_read_config_dword(xhci_pdev, INTEL_USB3PRM, &ports);
	dev_debug(xhci_pdev, "Configurable ports to enable SuperSpeed: 0x%x\n", ports);
	pci_write_config_dword(xhci_pdev, INTEL_USB3_PSSEN, ports);
	pci_read_config_dword(xhci_pdev, INTEL_USB3_PSSEN, &ports);
	dev_debug(xhci_pdev, "USB 3.0 ports that are now enabled under xHCI: 0x%x\n", ports);

	pci_read_config_dword(xhci_pdev, INTEL_USB2PRM, &ports);
	dev_debug(xhci_pdev, "Configurable USB 2.0 ports to hand over to xCHI: 0x%x\n", ports);
	pci_write_config_dword(xhci_pdev, INTEL_USB2PR, ports);
	pci_read_config_dword(xhci_pdev, INTEL_USB2PR, &ports);
	dev_debug(xhci_pdev, "USB 2.0 ports that are now switched over to xHCI: 0x%x\n", ports);
}
EXPORT_SYMBOL_GPL(usb_enable_intel_xhci_ports);

void usb_disable_xhci_ports(struct pci_dev *xhci_pdev)
{
	pci_write_config_dword(xhci_pdev, xhci_regs::INTEL_USB3_PSSEN, 0);
	pci_write_config_dword(xhci_pdev, xhci_regs::INTEL_USB2PR, 0);
}
EXPORT_SYMBOL_GPL(usb_disable_xhci_ports);

} // extern "C"

DECLARE_PCI_FIXUP_CLASS_FINAL(0xffff, 0xffff, PCI_CLASS_SERIAL_USB, 8, quirk_usb_early_handoff);
