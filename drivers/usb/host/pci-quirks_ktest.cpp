// The USB hand-off on the controllers QEMU emulates (UHCI, OHCI, EHCI,
// xHCI): each is left stopped, quiet and owned by the system, the UHCI
// check resets exactly the states it must, an EHCI controller whose
// firmware never lets go is taken after a second with its SMIs off, and
// an xHCI controller without a legacy capability is halted. Memory stands
// in for xHCI registers with a legacy capability and for a controller
// that does not answer; a configuration space of its own stands in for an
// Intel xHCI controller's port routing and for the AMD southbridge and
// northbridge, which QEMU's chipsets do not have.
#include "pci-quirks.h"

#include <asm/io.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/iomap.h>
#include <varno/err.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/usb-pci-quirks.h>

namespace {

// A line of the device's own form: "pci 0000:00:05.0: <text>".
struct DevLine {
	char text[160];
	DevLine(struct pci_dev *pdev, const char *what)
	{
		snprintf(text, sizeof(text), "%s %s: %s", dev_driver_string(&pdev->dev), dev_name(&pdev->dev), what);
	}
};

int dev_lines_since(unsigned long long seq, struct pci_dev *pdev, const char *what)
{
	return ktest_log_records_since(seq, DevLine(pdev, what).text);
}

// The first controller of the class (and vendor, unless any), referenced.
struct pci_dev *find_controller(u32 class_, u32 vendor = PCI_ANY_ID)
{
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_class(class_, pdev)))
		if (vendor == PCI_ANY_ID || pdev->vendor == vendor)
			return pdev;
	return nullptr;
}

class DevRef {
public:
	explicit DevRef(struct pci_dev *pdev) : pdev_(pdev) {}
	~DevRef() { pci_dev_put(pdev_); }
	DevRef(const DevRef &) = delete;
	DevRef &operator=(const DevRef &) = delete;
	struct pci_dev *get() const { return pdev_; }
	explicit operator bool() const { return pdev_ != nullptr; }

private:
	struct pci_dev *pdev_;
};

class BarMap {
public:
	explicit BarMap(struct pci_dev *pdev) : base_(static_cast<u8 __iomem *>(pci_ioremap_bar(pdev, 0))) {}
	~BarMap()
	{
		if (base_)
			iounmap(base_);
	}
	BarMap(const BarMap &) = delete;
	BarMap &operator=(const BarMap &) = delete;
	u8 __iomem *get() const { return base_; }

private:
	u8 __iomem *base_;
};

u16 uhci_io_base(struct pci_dev *pdev)
{
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
		if ((pci_resource_flags(pdev, i) & RESF_IO) && pci_resource_start(pdev, i))
			return static_cast<u16>(pci_resource_start(pdev, i));
	return 0;
}

// Waits (bounded) for (register & mask) == want.
bool wait_for(u8 __iomem *reg, u32 mask, u32 want)
{
	for (int i = 0; i < 1000; i++) {
		if ((ioread32(reg) & mask) == want)
			return true;
		msleep(1);
	}
	return false;
}

} // namespace

// The fix-up ran on every controller at start-up.
KTEST(usb_handoff, every_controller_went_through_the_fixup_at_start_up)
{
	int seen = 0;
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		if ((pdev->class_ >> 8) != PCI_CLASS_SERIAL_USB)
			continue;
		seen++;
		KT_EXPECT(ktest_log_count(DevLine(pdev, "calling quirk_usb_early_handoff").text) >= 1);
	}
	if (!seen)
		KT_SKIP("no USB host controller on this machine");
}

KTEST(usb_handoff, uhci_is_left_stopped_and_quiet)
{
	DevRef uhci(find_controller(PCI_CLASS_SERIAL_USB_UHCI));
	if (!uhci)
		KT_SKIP("no UHCI controller (-device piix3-usb-uhci)");
	const u16 base = uhci_io_base(uhci.get());
	KT_ASSERT(base != 0);
	u16 legsup = 0;
	pci_read_config_word(uhci.get(), uhci_regs::LEGSUP, &legsup);
	KT_EXPECT_EQ(legsup & ~(uhci_regs::LEGSUP_RO | uhci_regs::LEGSUP_RWC), 0);
	KT_EXPECT_EQ(inw(base + uhci_regs::USBCMD) & uhci_regs::USBCMD_RUN, 0);
	KT_EXPECT_EQ(inw(base + uhci_regs::USBINTR), 0);
}

// Which states the check leaves alone and which it resets, with the line
// that says why.
KTEST(usb_handoff, uhci_check_resets_every_state_but_the_quiet_one)
{
	using namespace uhci_regs;
	DevRef uhci(find_controller(PCI_CLASS_SERIAL_USB_UHCI));
	if (!uhci)
		KT_SKIP("no UHCI controller (-device piix3-usb-uhci)");
	struct pci_dev *pdev = uhci.get();
	const u16 base = uhci_io_base(pdev);
	KT_ASSERT(base != 0);
	struct Case {
		u16 legsup, cmd, intr;
		int reset;
		const char *line;
	};
	const Case cases[] = {
		{0, USBCMD_CONFIGURE | USBCMD_EGSM, USBINTR_RESUME, 0, nullptr},
		{LEGSUP_RWC, USBCMD_CONFIGURE | USBCMD_EGSM, 0, 0, nullptr},
		{0x2000, USBCMD_CONFIGURE | USBCMD_EGSM, 0, 1, "uhci_check_and_reset_hc: legsup = 0x2000"},
		{0, USBCMD_CONFIGURE, 0, 1, "uhci_check_and_reset_hc: cmd = 0x0040"},
		{0, USBCMD_EGSM, 0, 1, "uhci_check_and_reset_hc: cmd = 0x0008"},
		{0, USBCMD_CONFIGURE | USBCMD_EGSM | USBCMD_RUN, 0, 1, "uhci_check_and_reset_hc: cmd = 0x0049"},
		{0, USBCMD_CONFIGURE | USBCMD_EGSM, 0x0004, 1, "uhci_check_and_reset_hc: intr = 0x0004"},
	};
	for (const Case &c : cases) {
		pci_write_config_word(pdev, LEGSUP, c.legsup);
		outw(c.intr, base + USBINTR);
		outw(c.cmd, base + USBCMD);
		const unsigned long long seq = ktest_log_seq();
		KT_EXPECT_EQ(uhci_check_and_reset_hc(pdev, base), c.reset);
		KT_EXPECT_EQ(dev_lines_since(seq, pdev, "Performing full reset"), c.reset);
		if (c.line)
			KT_EXPECT_EQ(dev_lines_since(seq, pdev, c.line), 1);
		if (c.reset) {
			KT_EXPECT_EQ(inw(base + USBCMD), 0);
			KT_EXPECT_EQ(inw(base + USBINTR), 0);
			u16 legsup = 0;
			pci_read_config_word(pdev, LEGSUP, &legsup);
			KT_EXPECT_EQ(legsup & ~(LEGSUP_RO | LEGSUP_RWC), 0);
		}
	}
	uhci_reset_hc(pdev, base);
}

namespace {

// The enabled interrupt sources; QEMU's controller reset sets the master
// enable (bit 31), which with no source raises nothing.
u32 interrupt_sources(u8 __iomem *regs) { return ioread32(regs + ohci_regs::INTRENABLE) & ~(1u << 31); }

} // namespace

// The interrupts are off, the frame interval survives the reset, and a
// firmware that does not answer the ownership request is warned about.
KTEST(usb_handoff, ohci_handoff_keeps_the_frame_interval_and_warns_on_a_deaf_firmware)
{
	using namespace ohci_regs;
	DevRef ohci(find_controller(PCI_CLASS_SERIAL_USB_OHCI));
	if (!ohci)
		KT_SKIP("no OHCI controller (-device pci-ohci)");
	struct pci_dev *pdev = ohci.get();
	BarMap map(pdev);
	KT_ASSERT(map.get() != nullptr);
	u8 __iomem *regs = map.get();
	KT_EXPECT_EQ(interrupt_sources(regs), 0u);
	KT_EXPECT_EQ(ioread32(regs + CONTROL) & CTRL_IR, 0u);

	const u32 fminterval = ioread32(regs + FMINTERVAL);
	iowrite32(INTR_OC | 0x3, regs + INTRENABLE);
	unsigned long long seq = ktest_log_seq();
	quirk_usb_early_handoff(pdev);
	KT_EXPECT_EQ(interrupt_sources(regs), 0u);
	KT_EXPECT_EQ(ioread32(regs + FMINTERVAL), fminterval);
	KT_EXPECT_EQ(dev_lines_since(seq, pdev, "OHCI: BIOS handoff failed"), 0);

	// QEMU's controller has no firmware behind the routing bit: the
	// request goes unanswered for the whole half second.
	iowrite32(ioread32(regs + CONTROL) | CTRL_IR, regs + CONTROL);
	if (!(ioread32(regs + CONTROL) & CTRL_IR))
		KT_SKIP("the routing bit does not stick on this controller");
	seq = ktest_log_seq();
	const unsigned long start = jiffies;
	quirk_usb_early_handoff(pdev);
	KT_EXPECT(jiffies - start >= msecs_to_jiffies(450));
	KT_EXPECT_EQ(dev_lines_since(seq, pdev, "OHCI: BIOS handoff failed (BIOS bug?) "), 1);
	KT_EXPECT_EQ(interrupt_sources(regs), 0u);
	iowrite32(ioread32(regs + CONTROL) & ~CTRL_IR, regs + CONTROL);
}

namespace {

// The EHCI legacy-support capability's offset in configuration space, or 0.
int ehci_legacy_offset(struct pci_dev *pdev, u8 __iomem *regs)
{
	int offset = ehci_regs::hcc_ext_caps(ioread32(regs + ehci_regs::HCCPARAMS));
	for (int steps = 0; offset && steps < 64; steps++) {
		u32 cap = 0;
		pci_read_config_dword(pdev, offset, &cap);
		if (ehci_regs::cap_id(cap) == ehci_regs::CAP_ID_LEGACY)
			return offset;
		offset = ehci_regs::cap_next(cap);
	}
	return 0;
}

} // namespace

KTEST(usb_handoff, ehci_is_halted_and_quiet_after_start_up)
{
	using namespace ehci_regs;
	DevRef ehci(find_controller(PCI_CLASS_SERIAL_USB_EHCI));
	if (!ehci)
		KT_SKIP("no EHCI controller (-device usb-ehci)");
	BarMap map(ehci.get());
	KT_ASSERT(map.get() != nullptr);
	u8 __iomem *op = map.get() + ioread8(map.get() + CAPLENGTH);
	KT_EXPECT(ioread32(op + USBSTS) & STS_HALT);
	KT_EXPECT_EQ(ioread32(op + USBCMD) & CMD_RUN, 0u);
	KT_EXPECT_EQ(ioread32(op + USBINTR), 0u);
	const int offset = ehci_legacy_offset(ehci.get(), map.get());
	if (offset) {
		u32 smi = 1;
		pci_read_config_dword(ehci.get(), offset + USBLEGCTLSTS, &smi);
		KT_EXPECT_EQ(smi, 0u);
	}
}

namespace {

// The first EHCI controller, with its registers mapped and the offset of
// its legacy-support capability; skip() says why a test cannot use it.
class EhciUnderTest {
public:
	EhciUnderTest()
		: ehci_(find_controller(PCI_CLASS_SERIAL_USB_EHCI)),
		  regs_(ehci_ ? static_cast<u8 __iomem *>(pci_ioremap_bar(ehci_.get(), 0)) : nullptr)
	{
		if (regs_) {
			op_ = regs_ + ioread8(regs_ + ehci_regs::CAPLENGTH);
			offset_ = ehci_legacy_offset(ehci_.get(), regs_);
		}
	}
	~EhciUnderTest()
	{
		if (regs_)
			iounmap(regs_);
	}
	EhciUnderTest(const EhciUnderTest &) = delete;
	EhciUnderTest &operator=(const EhciUnderTest &) = delete;
	// Null when the test can run.
	const char *skip() const
	{
		if (!ehci_)
			return "no EHCI controller (-device usb-ehci)";
		if (!regs_)
			return "the EHCI controller's registers could not be mapped";
		if (!offset_)
			return "this EHCI controller has no legacy-support capability";
		return nullptr;
	}
	struct pci_dev *pdev() const { return ehci_.get(); }
	u8 __iomem *op() const { return op_; }
	int offset() const { return offset_; }
	u32 legacy() const { return config_dword(offset_); }
	u32 smi_enables() const { return config_dword(offset_ + ehci_regs::USBLEGCTLSTS); }
	// The firmware's side of the semaphore and its SMI enables.
	void set_firmware(bool owned, u32 smi_enables) const
	{
		pci_write_config_byte(ehci_.get(), offset_ + 3, 0);
		pci_write_config_byte(ehci_.get(), offset_ + 2, owned ? 1 : 0);
		pci_write_config_dword(ehci_.get(), offset_ + ehci_regs::USBLEGCTLSTS, smi_enables);
	}

private:
	u32 config_dword(int where) const
	{
		u32 value = ~0u;
		pci_read_config_dword(ehci_.get(), where, &value);
		return value;
	}

	DevRef ehci_;
	u8 __iomem *regs_;
	u8 __iomem *op_ = nullptr;
	int offset_ = 0;
};

} // namespace

// A running controller is stopped; one whose firmware never gives up
// ownership is taken after a second anyway, with every SMI off and its
// ports back with the companion controllers.
KTEST(usb_handoff, ehci_with_firmware_that_never_lets_go_is_taken_after_a_second)
{
	using namespace ehci_regs;
	const EhciUnderTest ehci;
	if (const char *why = ehci.skip())
		KT_SKIP(why);
	struct pci_dev *pdev = ehci.pdev();
	u8 __iomem *op = ehci.op();

	// The firmware's part: it owns the controller with SMIs on, and the
	// controller runs with its ports routed to it.
	ehci.set_firmware(true, 0x3f);
	if (!(ehci.legacy() & LEGSUP_FIRMWARE_OWNED))
		KT_SKIP("the firmware-owned bit does not stick on this controller");
	iowrite32(1, op + CONFIGFLAG);
	iowrite32(0x3f, op + USBINTR);
	iowrite32(ioread32(op + USBCMD) | CMD_RUN, op + USBCMD);
	KT_ASSERT(wait_for(op + USBSTS, STS_HALT, 0));

	const unsigned long long seq = ktest_log_seq();
	const unsigned long start = jiffies;
	quirk_usb_early_handoff(pdev);
	KT_EXPECT(jiffies - start >= msecs_to_jiffies(950));
	KT_EXPECT_EQ(dev_lines_since(seq, pdev, "EHCI: BIOS handoff"), 2);
	KT_EXPECT_EQ(dev_lines_since(seq, pdev, "EHCI: BIOS handoff failed (BIOS bug?) "), 1);
	KT_EXPECT_EQ(ehci.legacy() & LEGSUP_FIRMWARE_OWNED, 0u);
	KT_EXPECT(ehci.legacy() & (1u << 24));
	KT_EXPECT_EQ(ehci.smi_enables(), 0u);
	KT_EXPECT_EQ(ioread32(op + CONFIGFLAG), 0u);
	KT_EXPECT_EQ(ioread32(op + USBINTR), 0u);
	KT_EXPECT(wait_for(op + USBSTS, STS_HALT, STS_HALT));
	// Leave it as the start-up pass did: owned by the system.
	KT_EXPECT_EQ(ioread32(op + USBCMD) & CMD_RUN, 0u);
}

namespace {

// A firmware that answers: it gives the controller up once the system
// asks (sets the OS-owned byte), as the firmware's SMI handler would.
struct AnsweringFirmware {
	struct pci_dev *pdev;
	int offset;
	bool released;
};

int answering_firmware(void *data)
{
	auto *fw = static_cast<AnsweringFirmware *>(data);
	while (!kthread_should_stop()) {
		u8 os_owned = 0;
		pci_read_config_byte(fw->pdev, fw->offset + 3, &os_owned);
		if ((os_owned & 1) && !fw->released) {
			pci_write_config_byte(fw->pdev, fw->offset + 2, 0);
			fw->released = true;
		}
		msleep(1);
	}
	return 0;
}

} // namespace

// The firmware that lets go when asked: the hand-off says so, warns of
// nothing, turns SMIs off and gives the ports back to the companions.
KTEST(usb_handoff, ehci_firmware_that_answers_hands_the_controller_over)
{
	using namespace ehci_regs;
	const EhciUnderTest ehci;
	if (const char *why = ehci.skip())
		KT_SKIP(why);
	struct pci_dev *pdev = ehci.pdev();
	ehci.set_firmware(true, 0x3f);
	iowrite32(1, ehci.op() + CONFIGFLAG);
	AnsweringFirmware fw = {pdev, ehci.offset(), false};
	struct task_struct *firmware = kthread_run(answering_firmware, &fw, "ktest-ehci-fw");
	KT_ASSERT(!IS_ERR(firmware));
	const unsigned long long seq = ktest_log_seq();
	quirk_usb_early_handoff(pdev);
	kthread_stop(firmware);
	KT_EXPECT(fw.released);
	KT_EXPECT_EQ(dev_lines_since(seq, pdev, "EHCI: BIOS handoff"), 1);
	KT_EXPECT_EQ(dev_lines_since(seq, pdev, "EHCI: BIOS handoff failed"), 0);
	KT_EXPECT_EQ(ehci.legacy() & LEGSUP_FIRMWARE_OWNED, 0u);
	KT_EXPECT(ehci.legacy() & (1u << 24));
	KT_EXPECT_EQ(ehci.smi_enables(), 0u);
	KT_EXPECT_EQ(ioread32(ehci.op() + CONFIGFLAG), 0u);
}

// A controller the firmware does not own is not asked for, yet its SMIs
// go off and its ports still go back to the companion controllers: the
// firmware may have routed them to EHCI without keeping the controller.
KTEST(usb_handoff, ehci_not_owned_by_firmware_still_gives_its_ports_to_the_companions)
{
	using namespace ehci_regs;
	const EhciUnderTest ehci;
	if (const char *why = ehci.skip())
		KT_SKIP(why);
	struct pci_dev *pdev = ehci.pdev();
	ehci.set_firmware(false, 0x3f);
	iowrite32(1, ehci.op() + CONFIGFLAG);
	KT_ASSERT(ioread32(ehci.op() + CONFIGFLAG) & 1);
	const unsigned long long seq = ktest_log_seq();
	quirk_usb_early_handoff(pdev);
	KT_EXPECT_EQ(dev_lines_since(seq, pdev, "EHCI: BIOS handoff"), 0);
	KT_EXPECT_EQ(ehci.legacy() & (LEGSUP_FIRMWARE_OWNED | (1u << 24)), 0u);
	KT_EXPECT_EQ(ehci.smi_enables(), 0u);
	KT_EXPECT_EQ(ioread32(ehci.op() + CONFIGFLAG), 0u);
}

// Without a legacy capability the hand-off goes straight to the halt: a
// running controller stops with its interrupts off, and nothing is
// warned about.
KTEST(usb_handoff, xhci_without_legacy_capability_is_halted)
{
	using namespace xhci_regs;
	int seen = 0;
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_class(PCI_CLASS_SERIAL_USB_XHCI, pdev))) {
		seen++;
		BarMap map(pdev);
		KT_ASSERT(map.get() != nullptr);
		u8 __iomem *op = map.get() + cap_length(ioread32(map.get() + CAPLENGTH));
		KT_EXPECT(ioread32(op + USBSTS) & STS_HALT);
		iowrite32(ioread32(op + USBCMD) | CMD_RUN | CMD_EIE | CMD_HSEIE, op + USBCMD);
		KT_ASSERT(wait_for(op + USBSTS, STS_HALT, 0));
		const unsigned long long seq = ktest_log_seq();
		quirk_usb_early_handoff(pdev);
		KT_EXPECT(ioread32(op + USBSTS) & STS_HALT);
		KT_EXPECT_EQ(ioread32(op + USBCMD) & (CMD_RUN | CMD_EIE | CMD_HSEIE | CMD_EWE), 0u);
		KT_EXPECT_EQ(dev_lines_since(seq, pdev, "xHCI"), 0);
	}
	if (!seen)
		KT_SKIP("no xHCI controller (-device qemu-xhci)");
}

namespace {

// A function no driver or fix-up knows, for messages and ids; on a bus
// whose configuration space is `config` below.
constexpr u16 STAND_IN_VENDOR = 0xfffe;

constinit u8 config[2][256]; // by slot: 0 the controller or the SMBus device, 1 the northbridge
// The northbridge's index register and the indexed words behind its data
// register.
struct IndexedWord {
	u32 index;
	u32 value;
};
constinit IndexedWord nb_words[4];
constinit u32 nb_index;
constinit int nb_index_writes;
constexpr unsigned int NB_SLOT = 1;

u32 *nb_word(u32 index)
{
	for (IndexedWord &w : nb_words)
		if (w.index == index)
			return &w.value;
	return nullptr;
}

int standin_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
	const unsigned int slot = PCI_SLOT(devfn);
	if (PCI_FUNC(devfn) || slot > NB_SLOT || where < 0 || where + size > 256)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (slot == NB_SLOT && where == 0xe4) {
		const u32 *w = nb_word(nb_index);
		*val = w ? *w : ~0u;
		return PCIBIOS_SUCCESSFUL;
	}
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v |= static_cast<u32>(config[slot][where + i]) << (8 * i);
	*val = v;
	return PCIBIOS_SUCCESSFUL;
}

int standin_write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
	const unsigned int slot = PCI_SLOT(devfn);
	if (PCI_FUNC(devfn) || slot > NB_SLOT || where < 0 || where + size > 256)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (slot == NB_SLOT && where == 0xe0) {
		nb_index = val;
		nb_index_writes++;
		return PCIBIOS_SUCCESSFUL;
	}
	if (slot == NB_SLOT && where == 0xe4) {
		if (u32 *w = nb_word(nb_index))
			*w = val;
		return PCIBIOS_SUCCESSFUL;
	}
	for (int i = 0; i < size; i++)
		config[slot][where + i] = static_cast<u8>(val >> (8 * i));
	return PCIBIOS_SUCCESSFUL;
}

u32 config_dword(unsigned int slot, int where)
{
	u32 v = 0;
	for (int i = 0; i < 4; i++)
		v |= static_cast<u32>(config[slot][where + i]) << (8 * i);
	return v;
}

void set_config_dword(unsigned int slot, int where, u32 v)
{
	for (int i = 0; i < 4; i++)
		config[slot][where + i] = static_cast<u8>(v >> (8 * i));
}

constinit struct pci_ops standin_ops = {standin_read, standin_write};
constinit struct pci_bus standin_bus;

void release_standin(struct device *dev) { kfree(to_pci_dev(dev)); }

// One stand-in function; added to the "pci" bus (so that searches find
// it) when asked, removed at the end of the scope.
class StandIn {
public:
	StandIn(unsigned int slot, u16 vendor, u16 device, u32 class_, u8 revision, bool add)
	{
		standin_bus.ops = &standin_ops;
		standin_bus.number = 0x7d;
		INIT_LIST_HEAD(&standin_bus.devices);
		INIT_LIST_HEAD(&standin_bus.children);
		memset(config[slot], 0, sizeof(config[slot]));
		dev_ = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
		if (!dev_)
			return;
		INIT_LIST_HEAD(&dev_->bus_list);
		dev_->bus = &standin_bus;
		dev_->devfn = PCI_DEVFN(slot, 0);
		dev_->vendor = vendor;
		dev_->device = device;
		dev_->class_ = class_;
		dev_->revision = revision;
		dev_->current_state = PCI_D0;
		device_initialize(&dev_->dev);
		dev_->dev.release = release_standin;
		dev_->dev.bus = &pci_bus_type;
		dev_set_name(&dev_->dev, "0000:7d:%02x.0", slot);
		if (add)
			added_ = device_add(&dev_->dev) == 0;
		ready_ = !add || added_;
	}
	~StandIn()
	{
		if (!dev_)
			return;
		if (added_)
			device_del(&dev_->dev);
		put_device(&dev_->dev);
	}
	StandIn(const StandIn &) = delete;
	StandIn &operator=(const StandIn &) = delete;
	bool ready() const { return dev_ && ready_; }
	struct pci_dev *get() const { return dev_; }

private:
	struct pci_dev *dev_ = nullptr;
	bool added_ = false;
	bool ready_ = false;
};

// xHCI registers in memory: capability length 0x20, extended
// capabilities from 0x800.
constexpr unsigned long XHCI_WINDOW = 0x1000;
constexpr unsigned int XHCI_OP = 0x20;
constexpr unsigned int XHCI_EXT = 0x800;

struct XhciMemory {
	u32 *words;
	XhciMemory() : words(static_cast<u32 *>(kzalloc(XHCI_WINDOW, GFP_KERNEL)))
	{
		if (!words)
			return;
		words[0] = XHCI_OP;
		words[xhci_regs::HCCPARAMS / 4] = (XHCI_EXT / 4) << 16;
	}
	~XhciMemory() { kfree(words); }
	XhciMemory(const XhciMemory &) = delete;
	XhciMemory &operator=(const XhciMemory &) = delete;
	u32 &at(unsigned int offset) { return words[offset / 4]; }
	void __iomem *base() { return words; }
};

} // namespace

// A legacy capability behind another one: the firmware that keeps it
// past the 5 ms is overruled, every SMI enable goes and the events are
// cleared; a controller that never halts is warned about with the time
// it was given.
KTEST(usb_handoff, xhci_legacy_capability_is_taken_and_smis_turned_off)
{
	StandIn pdev(0, STAND_IN_VENDOR, 0x0330, PCI_CLASS_SERIAL_USB_XHCI, 0, false);
	KT_ASSERT(pdev.ready());
	XhciMemory mem;
	KT_ASSERT(mem.words != nullptr);
	mem.at(XHCI_EXT) = 0x02 | (4u << 8);			  // supported protocol, next 16 bytes on
	mem.at(XHCI_EXT + 16) = xhci_regs::EXT_CAP_ID_LEGACY | xhci_regs::FIRMWARE_OWNED;
	mem.at(XHCI_EXT + 16 + xhci_regs::LEGACY_CONTROL) = ~0u;
	mem.at(XHCI_OP + xhci_regs::USBCMD) = 0x44d; // run, the three interrupt enables and bit 6
	const unsigned long long seq = ktest_log_seq();
	xhci_handoff_mapped(pdev.get(), mem.base(), XHCI_WINDOW);
	KT_EXPECT_EQ(dev_lines_since(seq, pdev.get(), "xHCI BIOS handoff failed (BIOS bug ?) 01010001"), 1);
	KT_EXPECT_EQ(mem.at(XHCI_EXT + 16), 0x01000001u);
	KT_EXPECT_EQ(mem.at(XHCI_EXT + 16 + xhci_regs::LEGACY_CONTROL), 0xe00e1feeu);
	KT_EXPECT_EQ(mem.at(XHCI_OP + xhci_regs::USBCMD), 0x40u);
	KT_EXPECT_EQ(dev_lines_since(seq, pdev.get(), "xHCI HW did not halt within 16000 usec status = 0x0"), 1);
	KT_EXPECT_EQ(dev_lines_since(seq, pdev.get(), "xHCI HW not ready"), 0);
}

// A firmware that answers keeps nothing but the OS-owned bit; a
// controller not ready for the whole 5 seconds is warned about.
KTEST(usb_handoff, xhci_not_ready_is_warned_about_after_five_seconds)
{
	StandIn pdev(0, STAND_IN_VENDOR, 0x0330, PCI_CLASS_SERIAL_USB_XHCI, 0, false);
	KT_ASSERT(pdev.ready());
	XhciMemory mem;
	KT_ASSERT(mem.words != nullptr);
	mem.at(XHCI_EXT) = xhci_regs::EXT_CAP_ID_LEGACY;
	mem.at(XHCI_EXT + xhci_regs::LEGACY_CONTROL) = 0x00010001;
	mem.at(XHCI_OP + xhci_regs::USBSTS) = xhci_regs::STS_CNR | xhci_regs::STS_HALT;
	const unsigned long long seq = ktest_log_seq();
	const unsigned long start = jiffies;
	xhci_handoff_mapped(pdev.get(), mem.base(), XHCI_WINDOW);
	// The delay loop is only roughly calibrated under emulation.
	KT_EXPECT(jiffies - start >= msecs_to_jiffies(1000));
	KT_EXPECT_EQ(mem.at(XHCI_EXT), static_cast<u32>(xhci_regs::EXT_CAP_ID_LEGACY));
	KT_EXPECT_EQ(mem.at(XHCI_EXT + xhci_regs::LEGACY_CONTROL), 0xe0000000u);
	KT_EXPECT_EQ(dev_lines_since(seq, pdev.get(), "xHCI BIOS handoff failed"), 0);
	KT_EXPECT_EQ(dev_lines_since(seq, pdev.get(), "xHCI HW not ready after 5 sec (HC bug?) status = 0x801"), 1);
	KT_EXPECT_EQ(dev_lines_since(seq, pdev.get(), "xHCI HW did not halt"), 0);
}

// Registers read past the window (all ones from a controller that does
// not answer, or a capability list running off) end the hand-off before
// anything is written.
KTEST(usb_handoff, xhci_failing_to_respond_is_left_alone)
{
	StandIn pdev(0, STAND_IN_VENDOR, 0x0330, PCI_CLASS_SERIAL_USB_XHCI, 0, false);
	KT_ASSERT(pdev.ready());
	struct Case {
		u32 hccparams;
		unsigned int cap_offset; // 0: none
		u32 cap;
	};
	constexpr unsigned int last = XHCI_WINDOW - 4;
	const Case cases[] = {
		{~0u, 0, 0},				       // nobody answers
		{(XHCI_WINDOW / 4) << 16, 0, 0},	       // the first capability past the end
		{(last / 4) << 16, last, 0x02 | (1u << 8)},    // the next one past the end
		{(last / 4) << 16, last, xhci_regs::EXT_CAP_ID_LEGACY}, // its control word past the end
	};
	for (const Case &c : cases) {
		XhciMemory mem;
		KT_ASSERT(mem.words != nullptr);
		mem.at(xhci_regs::HCCPARAMS) = c.hccparams;
		if (c.cap_offset)
			mem.at(c.cap_offset) = c.cap;
		mem.at(XHCI_OP + xhci_regs::USBCMD) = xhci_regs::CMD_RUN;
		const unsigned long long seq = ktest_log_seq();
		xhci_handoff_mapped(pdev.get(), mem.base(), XHCI_WINDOW);
		KT_EXPECT_EQ(dev_lines_since(seq, pdev.get(), "xHCI controller failing to respond"), 1);
		KT_EXPECT_EQ(mem.at(XHCI_OP + xhci_regs::USBCMD), xhci_regs::CMD_RUN);
	}
}

// Ports go to xHCI only beside an Intel EHCI controller, and not on the
// one board that routes them itself; giving them back clears both masks.
KTEST(usb_handoff, intel_ports_are_routed_to_xhci_beside_an_intel_ehci)
{
	using namespace xhci_regs;
	DevRef intel_ehci(find_controller(PCI_CLASS_SERIAL_USB_EHCI, PCI_VENDOR_ID_INTEL));
	struct Case {
		u16 subsystem_vendor, subsystem_device;
		bool routed;
	};
	const Case cases[] = {{0x8086, 0x7270, true}, {0x104d, 0x90a8, false}, {0x104d, 0x90a9, true}};
	for (const Case &c : cases) {
		StandIn pdev(0, PCI_VENDOR_ID_INTEL, 0x1e31, PCI_CLASS_SERIAL_USB_XHCI, 4, false);
		KT_ASSERT(pdev.ready());
		pdev.get()->subsystem_vendor = c.subsystem_vendor;
		pdev.get()->subsystem_device = c.subsystem_device;
		set_config_dword(0, INTEL_USB3PRM, 0xf);
		set_config_dword(0, INTEL_USB2PRM, 0x3fff);
		const unsigned long long seq = ktest_log_seq();
		usb_enable_intel_xhci_ports(pdev.get());
		const bool routed = c.routed && intel_ehci;
		KT_EXPECT_EQ(config_dword(0, INTEL_USB3_PSSEN), routed ? 0xfu : 0u);
		KT_EXPECT_EQ(config_dword(0, INTEL_USB2PR), routed ? 0x3fffu : 0u);
		KT_EXPECT_EQ(dev_lines_since(seq, pdev.get(), "Configurable ports to enable SuperSpeed: 0xf"), routed);
		KT_EXPECT_EQ(dev_lines_since(seq, pdev.get(), "USB 3.0 ports that are now enabled under xHCI: 0xf"),
			     routed);
		KT_EXPECT_EQ(dev_lines_since(seq, pdev.get(), "Configurable USB 2.0 ports to hand over to xCHI: 0x3fff"),
			     routed);
		KT_EXPECT_EQ(dev_lines_since(seq, pdev.get(), "USB 2.0 ports that are now switched over to xHCI: 0x3fff"),
			     routed);
		set_config_dword(0, INTEL_USB3_PSSEN, 0xf);
		set_config_dword(0, INTEL_USB2PR, 0x3fff);
		usb_disable_xhci_ports(pdev.get());
		KT_EXPECT_EQ(config_dword(0, INTEL_USB3_PSSEN), 0u);
		KT_EXPECT_EQ(config_dword(0, INTEL_USB2PR), 0u);
	}
}

KTEST(usb_handoff, sb800_prefetch_switches_bits_9_and_8)
{
	StandIn pdev(0, STAND_IN_VENDOR, 0x0310, PCI_CLASS_SERIAL_USB_OHCI, 0, false);
	KT_ASSERT(pdev.ready());
	config[0][0x50] = 0x12;
	config[0][0x51] = 0x84;
	sb800_prefetch(&pdev.get()->dev, 1);
	KT_EXPECT_EQ(config[0][0x51], 0x87);
	KT_EXPECT_EQ(config[0][0x50], 0x12);
	sb800_prefetch(&pdev.get()->dev, 0);
	KT_EXPECT_EQ(config[0][0x51], 0x84);
	KT_EXPECT_EQ(config[0][0x50], 0x12);
}

namespace {

constexpr u16 ATI = 0x1002, AMD = 0x1022;
constexpr u32 SMBUS_CLASS = 0x0c0500, HOST_BRIDGE_CLASS = 0x060000;

bool machine_has_amd_southbridge()
{
	const u16 ids[][2] = {{ATI, 0x4385}, {AMD, 0x780b}};
	for (const auto &id : ids) {
		if (struct pci_dev *pdev = pci_get_device(id[0], id[1], nullptr)) {
			pci_dev_put(pdev);
			return true;
		}
	}
	return false;
}

// Drops every user the test took, so that the next test identifies anew.
void forget_chipset()
{
	while (amd_chipset.probe_count > 0)
		usb_amd_dev_put();
}

} // namespace

// Each southbridge by its SMBus device and revision, with the answers of
// the work-around questions; the PLL fix holds on to the devices only
// where it applies.
KTEST(usb_amd, chipset_identified_by_smbus_device_and_revision)
{
	if (machine_has_amd_southbridge())
		KT_SKIP("this machine has an AMD southbridge of its own");
	KT_ASSERT_EQ(amd_chipset.probe_count, 0);
	struct Case {
		u16 vendor, device;
		u8 rev;
		u16 nb_device; // 0: no northbridge
		amd_chipset_gen gen;
		int pll, nb_type;
		bool hang, prefetch, wakeup;
	};
	const Case cases[] = {
		{ATI, 0x4385, 0x14, 0x9601, AMD_CHIPSET_SB600, 0, 0, true, false, false},
		{ATI, 0x4385, 0x3a, 0x9601, AMD_CHIPSET_SB700, 1, 1, true, false, false},
		{ATI, 0x4385, 0x3b, 0x1510, AMD_CHIPSET_SB700, 1, 2, true, false, false},
		{ATI, 0x4385, 0x39, 0x9600, AMD_CHIPSET_SB700, 1, 3, false, false, false},
		{ATI, 0x4385, 0x3c, 0x9601, AMD_CHIPSET_SB700, 0, 0, false, false, false},
		{ATI, 0x4385, 0x42, 0, AMD_CHIPSET_SB800, 1, 0, false, true, false},
		{ATI, 0x4385, 0x50, 0x9601, AMD_CHIPSET_UNKNOWN, 0, 0, false, false, false},
		{AMD, 0x780b, 0x11, 0x9601, AMD_CHIPSET_HUDSON2, 1, 1, false, false, false},
		{AMD, 0x780b, 0x18, 0, AMD_CHIPSET_BOLTON, 1, 0, false, false, false},
		{AMD, 0x780b, 0x3a, 0x9601, AMD_CHIPSET_YANGTZE, 0, 0, false, false, true},
		{AMD, 0x780b, 0x20, 0x9601, AMD_CHIPSET_UNKNOWN, 0, 0, false, false, false},
	};
	for (const Case &c : cases) {
		StandIn smbus(0, c.vendor, c.device, SMBUS_CLASS, c.rev, true);
		KT_ASSERT(smbus.ready());
		StandIn nb(NB_SLOT, AMD, c.nb_device ? c.nb_device : 0xfffe, HOST_BRIDGE_CLASS, 0, true);
		KT_ASSERT(nb.ready());
		const unsigned long long seq = ktest_log_seq();
		KT_EXPECT_EQ(usb_amd_find_chipset_info(), c.pll);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "QUIRK: Enable AMD PLL fix"), c.pll);
		KT_EXPECT_EQ(amd_chipset.sb_type.gen, c.gen);
		KT_EXPECT_EQ(amd_chipset.sb_type.rev, c.rev);
		KT_EXPECT_EQ(amd_chipset.nb_type, c.nb_type);
		KT_EXPECT(amd_chipset.smbus_dev == (c.pll ? smbus.get() : nullptr));
		KT_EXPECT(amd_chipset.nb_dev == (c.nb_type ? nb.get() : nullptr));
		KT_EXPECT_EQ(usb_amd_hang_symptom_quirk(), c.hang);
		KT_EXPECT_EQ(usb_amd_prefetch_quirk(), c.prefetch);
		const unsigned long long wakeup_seq = ktest_log_seq();
		KT_EXPECT_EQ(usb_hcd_amd_remote_wakeup_quirk(smbus.get()), c.wakeup);
		KT_EXPECT_EQ(dev_lines_since(wakeup_seq, smbus.get(), "QUIRK: Enable AMD remote wakeup fix"), c.wakeup);
		// The questions took no user of their own.
		KT_EXPECT_EQ(amd_chipset.probe_count, 1);
		usb_amd_dev_put();
		KT_EXPECT_EQ(amd_chipset.probe_count, 0);
		KT_EXPECT(amd_chipset.smbus_dev == nullptr && amd_chipset.nb_dev == nullptr);
		KT_EXPECT_EQ(amd_chipset.sb_type.gen, NOT_AMD_CHIPSET);
		forget_chipset();
	}
	// Without either SMBus device it is not an AMD chipset.
	KT_EXPECT_EQ(usb_amd_find_chipset_info(), 0);
	KT_EXPECT_EQ(amd_chipset.sb_type.gen, NOT_AMD_CHIPSET);
	forget_chipset();
}

// A second user gets the stored answer without a new search: the
// southbridge the first identification saw has meanwhile changed.
KTEST(usb_amd, second_user_gets_the_stored_result)
{
	if (machine_has_amd_southbridge())
		KT_SKIP("this machine has an AMD southbridge of its own");
	KT_ASSERT_EQ(amd_chipset.probe_count, 0);
	StandIn smbus(0, ATI, 0x4385, SMBUS_CLASS, 0x42, true);
	KT_ASSERT(smbus.ready());
	KT_EXPECT_EQ(usb_amd_find_chipset_info(), 1);
	smbus.get()->revision = 0x14;
	KT_EXPECT_EQ(usb_amd_find_chipset_info(), 1);
	KT_EXPECT_EQ(amd_chipset.probe_count, 2);
	KT_EXPECT_EQ(amd_chipset.sb_type.gen, AMD_CHIPSET_SB800);
	usb_amd_dev_put();
	// One user left: the devices are still held.
	KT_EXPECT(amd_chipset.smbus_dev == smbus.get());
	usb_amd_dev_put();
	KT_EXPECT(amd_chipset.smbus_dev == nullptr);
	forget_chipset();
}

// Nested requests: only the first disable and the last enable touch the
// hardware. The SB700 window is put at I/O ports nothing decodes; the
// northbridge's indexed words show each switch.
KTEST(usb_amd, nested_pll_disables_need_as_many_enables)
{
	if (machine_has_amd_southbridge())
		KT_SKIP("this machine has an AMD southbridge of its own");
	KT_ASSERT_EQ(amd_chipset.probe_count, 0);
	StandIn smbus(0, ATI, 0x4385, SMBUS_CLASS, 0x3a, true);
	KT_ASSERT(smbus.ready());
	StandIn nb(NB_SLOT, AMD, 0x9601, HOST_BRIDGE_CLASS, 0, true);
	KT_ASSERT(nb.ready());
	set_config_dword(0, 0xf0, 0x3f00);
	nb_words[0] = {0x10040, 0x1009};
	nb_words[1] = {0x10002, 0x0100};
	nb_index_writes = 0;
	KT_ASSERT_EQ(usb_amd_find_chipset_info(), 1);

	usb_amd_quirk_pll_disable();
	KT_EXPECT_EQ(nb_index_writes, 2);
	KT_EXPECT_EQ(nb_words[0].value, 0x0210u);
	KT_EXPECT_EQ(nb_words[1].value, 0x0000u);
	usb_amd_quirk_pll_disable();
	KT_EXPECT_EQ(amd_chipset.isoc_reqs, 2);
	usb_amd_quirk_pll_enable();
	KT_EXPECT_EQ(nb_index_writes, 2);
	KT_EXPECT_EQ(nb_words[0].value, 0x0210u);
	usb_amd_quirk_pll_enable();
	KT_EXPECT_EQ(amd_chipset.isoc_reqs, 0);
	KT_EXPECT_EQ(nb_index_writes, 4);
	KT_EXPECT_EQ(nb_words[0].value, 0x1009u);
	KT_EXPECT_EQ(nb_words[1].value, 0x0100u);

	// Type 2: both indexed words lose or regain bits 12:7.
	forget_chipset();
	nb.get()->device = 0x1510;
	nb_words[2] = {0x1100012, 0xffffffff};
	nb_words[3] = {0x1100013, 0x00000001};
	KT_ASSERT_EQ(usb_amd_find_chipset_info(), 1);
	KT_EXPECT_EQ(amd_chipset.nb_type, 2);
	usb_amd_quirk_pll_disable();
	KT_EXPECT_EQ(nb_words[2].value, 0xffffe07fu);
	KT_EXPECT_EQ(nb_words[3].value, 0x00000001u);
	usb_amd_quirk_pll_enable();
	KT_EXPECT_EQ(nb_words[2].value, 0xffffffffu);
	KT_EXPECT_EQ(nb_words[3].value, 0x00001f81u);
	forget_chipset();
	nb_words[0] = nb_words[1] = nb_words[2] = nb_words[3] = {};
}

// The boards whose Intel EHCI controllers get no hand-off: by board name
// and a BIOS version that begins (or contains) the given text, and for
// one board also by vendor.
KTEST(usb_handoff, ehci_no_handoff_boards_match_by_board_and_bios)
{
	struct Case {
		const char *board_vendor, *board_name, *bios_version;
		bool matches;
	};
	const Case cases[] = {
		{"Any", "EXOPG06411", "Lucid-CE-133", true},
		{"Any", "EXOPG06411", "Lucid-CE-134", false},
		{nullptr, "M11JB", "Lucid-GE-133", true},
		{"Any", "Ordissimo", "Lucid-", true},
		{"Any", "Ordissimo", "Lucky-", false},
		{"HASEE", "E210", "6.00", true},
		{"Other", "E210", "6.00", false},
		{"HASEE", "E210", nullptr, false},
		{"QEMU", "Standard PC", "rel-1.16.1", false},
	};
	for (const Case &c : cases) {
		const char *ident[DMI_STRING_MAX] = {};
		ident[DMI_BOARD_VENDOR] = c.board_vendor;
		ident[DMI_BOARD_NAME] = c.board_name;
		ident[DMI_BIOS_VERSION] = c.bios_version;
		int matched = 0;
		for (const struct dmi_system_id *row = ehci_no_handoff_boards; row->matches[0].slot != DMI_NONE; row++)
			matched += dmi_matches_idents(row, ident);
		KT_EXPECT_EQ(matched, c.matches ? 1 : 0);
	}
	// QEMU's own board is none of them.
	KT_EXPECT_EQ(dmi_check_system(ehci_no_handoff_boards), 0);
}
