// USB host controllers taken over from the firmware before their drivers
// bind, and the chipset knowledge those drivers ask for: the AMD
// southbridge and northbridge, their PLL work-around, and the routing of
// Intel ports from EHCI to xHCI.
#pragma once

#include <varno/types.h>

struct pci_dev;
struct device;

// PCI classes of the USB host controllers (base class, subclass and
// programming interface).
inline constexpr u32 PCI_CLASS_SERIAL_USB = 0x0c03;
inline constexpr u32 PCI_CLASS_SERIAL_USB_UHCI = 0x0c0300;
inline constexpr u32 PCI_CLASS_SERIAL_USB_OHCI = 0x0c0310;
inline constexpr u32 PCI_CLASS_SERIAL_USB_EHCI = 0x0c0320;
inline constexpr u32 PCI_CLASS_SERIAL_USB_XHCI = 0x0c0330;

// UHCI: the legacy-support register in configuration space and the I/O
// registers the reset touches.
namespace uhci_regs {
inline constexpr int LEGSUP = 0xc0;
inline constexpr u16 LEGSUP_RO = 0x5040;  // read-only bits
inline constexpr u16 LEGSUP_RWC = 0x8f00; // write 1 to clear; writing it turns SMIs and routing off
inline constexpr u16 USBCMD = 0;
inline constexpr u16 USBCMD_RUN = 0x0001;
inline constexpr u16 USBCMD_HCRESET = 0x0002;
inline constexpr u16 USBCMD_EGSM = 0x0008; // global suspend
inline constexpr u16 USBCMD_CONFIGURE = 0x0040;
inline constexpr u16 USBINTR = 4;
inline constexpr u16 USBINTR_RESUME = 0x0002;
} // namespace uhci_regs
static_assert((uhci_regs::LEGSUP_RO & uhci_regs::LEGSUP_RWC) == 0);

// OHCI: registers of the window BAR 0 maps.
namespace ohci_regs {
inline constexpr unsigned int CONTROL = 0x04;
inline constexpr u32 CTRL_HCFS = 3u << 6; // functional state; 0 is reset
inline constexpr u32 CTRL_IR = 1u << 8;	  // interrupts routed to the firmware's SMI
inline constexpr u32 CTRL_RWC = 1u << 9;  // remote wake-up connected
inline constexpr unsigned int CMDSTATUS = 0x08;
inline constexpr u32 HCR = 1u << 0; // controller reset
inline constexpr u32 OCR = 1u << 3; // ownership change request
inline constexpr unsigned int INTRENABLE = 0x10;
inline constexpr unsigned int INTRDISABLE = 0x14;
inline constexpr u32 INTR_OC = 1u << 30; // ownership change
inline constexpr unsigned int FMINTERVAL = 0x34;
} // namespace ohci_regs

// EHCI: capability registers, operational registers (at the capability
// length) and the legacy-support capability in configuration space.
namespace ehci_regs {
inline constexpr unsigned int CAPLENGTH = 0x00;
inline constexpr unsigned int HCCPARAMS = 0x08;
constexpr int hcc_ext_caps(u32 params) { return (params >> 8) & 0xff; }
inline constexpr unsigned int USBCMD = 0x00;
inline constexpr u32 CMD_RUN = 1u << 0;
inline constexpr unsigned int USBSTS = 0x04;
inline constexpr u32 STS_HALT = 1u << 12;
inline constexpr u32 STS_CLEAR = 0x3f; // the write-1-to-clear status bits
inline constexpr unsigned int USBINTR = 0x08;
inline constexpr unsigned int CONFIGFLAG = 0x40;
// Extended capability dword: id, next offset, and for id 1 the owners.
inline constexpr u8 CAP_ID_LEGACY = 1;
inline constexpr u32 LEGSUP_FIRMWARE_OWNED = 1u << 16;
inline constexpr int LEGSUP_OS_BYTE = 3;  // its bit 0 is the OS-owned semaphore
inline constexpr int LEGSUP_SMI_BYTE = 2; // low SMI-enable byte of the control dword, byte-addressed from the capability
inline constexpr int USBLEGCTLSTS = 4;	  // SMI enables and status
constexpr u8 cap_id(u32 cap) { return cap & 0xff; }
constexpr int cap_next(u32 cap) { return (cap >> 8) & 0xff; }
} // namespace ehci_regs

// xHCI: capability and operational registers and the extended
// capabilities, all in the window BAR 0 maps.
namespace xhci_regs {
inline constexpr unsigned int CAPLENGTH = 0x00;
constexpr unsigned int cap_length(u32 dword0) { return dword0 & 0xff; }
inline constexpr unsigned int HCCPARAMS = 0x10;
constexpr unsigned int hcc_ext_caps(u32 params) { return (params >> 16) << 2; }
inline constexpr u8 EXT_CAP_ID_LEGACY = 1;
constexpr u8 ext_cap_id(u32 cap) { return cap & 0xff; }
constexpr unsigned int ext_cap_next(u32 cap) { return ((cap >> 8) & 0xff) << 2; }
inline constexpr u32 FIRMWARE_OWNED = 1u << 16;
inline constexpr u32 OS_OWNED = 1u << 24;
inline constexpr unsigned int LEGACY_CONTROL = 4; // from the legacy capability
inline constexpr u32 LEGACY_CONTROL_KEPT = 0x000e1fee; // bits kept: the SMI enables are cleared
inline constexpr u32 LEGACY_CONTROL_EVENTS = 0xe0000000;  // write-1-to-clear event bits
inline constexpr unsigned int USBCMD = 0x00;
inline constexpr u32 CMD_RUN = 1u << 0;
inline constexpr u32 CMD_EIE = 1u << 2;
inline constexpr u32 CMD_HSEIE = 1u << 3;
inline constexpr u32 CMD_EWE = 1u << 10;
inline constexpr unsigned int USBSTS = 0x04;
inline constexpr u32 STS_HALT = 1u << 0;
inline constexpr u32 STS_CNR = 1u << 11; // controller not ready
// Intel's port-routing registers in configuration space.
inline constexpr int INTEL_USB2PR = 0xd0;
inline constexpr int INTEL_USB2PRM = 0xd4;
inline constexpr int INTEL_USB3_PSSEN = 0xd8;
inline constexpr int INTEL_USB3PRM = 0xdc;
} // namespace xhci_regs
static_assert((xhci_regs::LEGACY_CONTROL_KEPT & xhci_regs::LEGACY_CONTROL_EVENTS) == 0);

// AMD southbridge generations, by the SMBus device's ids and revision.
enum amd_chipset_gen {
	NOT_AMD_CHIPSET = 0,
	AMD_CHIPSET_SB600 = 1,
	AMD_CHIPSET_SB700 = 2,
	AMD_CHIPSET_SB800 = 3,
	AMD_CHIPSET_HUDSON2 = 4,
	AMD_CHIPSET_BOLTON = 5,
	AMD_CHIPSET_YANGTZE = 6,
	AMD_CHIPSET_UNKNOWN = 7,
};

struct amd_chipset_type {
	enum amd_chipset_gen gen;
	u8 rev; // the SMBus device's revision
};

// What the chipset identification found; one instance, amd_chipset.
struct amd_chipset_info {
	struct pci_dev *nb_dev;	   // northbridge, a reference held
	struct pci_dev *smbus_dev; // southbridge SMBus device, a reference held
	int nb_type;		   // 1: AMD 0x9601, 2: AMD 0x1510, 3: AMD 0x9600, 0: none
	struct amd_chipset_type sb_type;
	int isoc_reqs;	 // users that asked for the PLL to stay on
	int probe_count; // users of the record
	int probe_result; // the PLL work-around applies
};

extern "C" {
// The fix-up run for every USB host controller before drivers bind.
void quirk_usb_early_handoff(struct pci_dev *pdev);

// 1 after a full reset when the UHCI controller at base was not quiet,
// else 0; and the reset itself.
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base);
void uhci_reset_hc(struct pci_dev *pdev, unsigned long base);

// Identifies the chipset once and counts a user: whether the PLL
// work-around applies. usb_amd_dev_put drops the user; the last one
// releases the devices.
int usb_amd_find_chipset_info(void);
void usb_amd_dev_put(void);
// The PLL held on (disable) for isochronous transfers, nested by count.
void usb_amd_quirk_pll_disable(void);
void usb_amd_quirk_pll_enable(void);
bool usb_amd_hang_symptom_quirk(void);
bool usb_amd_prefetch_quirk(void);
bool usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev);
void sb800_prefetch(struct device *dev, int on);

// Ports of an Intel xHCI controller taken from, and given back to, EHCI.
void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev);
void usb_disable_xhci_ports(struct pci_dev *xhci_pdev);
}
