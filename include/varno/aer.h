// PCI Express Advanced Error Reporting: the capability's registers, the
// calls drivers use to enable, disable and clear error reporting, the
// firmware-first decision, and the queue through which the firmware's
// error records reach recovery.
#pragma once

#include <varno/types.h>

struct pci_dev;

// The extended capability id of AER.
inline constexpr int PCI_EXT_CAP_ID_ERR = 0x0001;

// Registers of the AER capability (offsets from it).
inline constexpr int PCI_ERR_UNCOR_STATUS = 0x04; // write 1 to clear
inline constexpr int PCI_ERR_UNCOR_MASK = 0x08;
inline constexpr int PCI_ERR_UNCOR_SEVER = 0x0c; // set bits are fatal
inline constexpr int PCI_ERR_COR_STATUS = 0x10;	 // write 1 to clear
inline constexpr int PCI_ERR_COR_MASK = 0x14;
inline constexpr int PCI_ERR_CAP = 0x18;
inline constexpr u32 PCI_ERR_CAP_FEP_MASK = 0x1f; // first error pointer
inline constexpr int PCI_ERR_HEADER_LOG = 0x1c;	  // four dwords
inline constexpr int PCI_ERR_ROOT_COMMAND = 0x2c;
inline constexpr u32 PCI_ERR_ROOT_CMD_COR_EN = 0x1;
inline constexpr u32 PCI_ERR_ROOT_CMD_NONFATAL_EN = 0x2;
inline constexpr u32 PCI_ERR_ROOT_CMD_FATAL_EN = 0x4;
inline constexpr u32 ROOT_PORT_INTR_ON_MESG_MASK = 0x7;
inline constexpr int PCI_ERR_ROOT_STATUS = 0x30;
inline constexpr u32 PCI_ERR_ROOT_COR_RCV = 0x01;
inline constexpr u32 PCI_ERR_ROOT_MULTI_COR_RCV = 0x02;
inline constexpr u32 PCI_ERR_ROOT_UNCOR_RCV = 0x04;
inline constexpr u32 PCI_ERR_ROOT_MULTI_UNCOR_RCV = 0x08;
inline constexpr u32 PCI_ERR_ROOT_FATAL_RCV = 0x40;
inline constexpr int PCI_ERR_ROOT_ERR_SRC = 0x34;

// Uncorrectable status bits.
inline constexpr u32 PCI_ERR_UNC_DLP = 0x00000010;
inline constexpr u32 PCI_ERR_UNC_POISON_TLP = 0x00001000;
inline constexpr u32 PCI_ERR_UNC_FCP = 0x00002000;
inline constexpr u32 PCI_ERR_UNC_COMP_TIME = 0x00004000;
inline constexpr u32 PCI_ERR_UNC_COMP_ABORT = 0x00008000;
inline constexpr u32 PCI_ERR_UNC_UNX_COMP = 0x00010000;
inline constexpr u32 PCI_ERR_UNC_RX_OVER = 0x00020000;
inline constexpr u32 PCI_ERR_UNC_MALF_TLP = 0x00040000;
inline constexpr u32 PCI_ERR_UNC_ECRC = 0x00080000;
inline constexpr u32 PCI_ERR_UNC_UNSUP = 0x00100000;
// Correctable status bits.
inline constexpr u32 PCI_ERR_COR_RCVR = 0x00000001;
inline constexpr u32 PCI_ERR_COR_BAD_TLP = 0x00000040;
inline constexpr u32 PCI_ERR_COR_BAD_DLLP = 0x00000080;
inline constexpr u32 PCI_ERR_COR_REP_ROLL = 0x00000100;
inline constexpr u32 PCI_ERR_COR_REP_TIMER = 0x00001000;
inline constexpr u32 PCI_ERR_COR_ADV_NFAT = 0x00002000;

// Severities.
inline constexpr int AER_NONFATAL = 0;
inline constexpr int AER_FATAL = 1;
inline constexpr int AER_CORRECTABLE = 2;

// The register snapshot a firmware error record carries.
struct aer_header_log_regs {
	u32 dw0, dw1, dw2, dw3;
};
static_assert(sizeof(aer_header_log_regs) == 16);

struct aer_capability_regs {
	u32 header;
	u32 uncor_status;
	u32 uncor_mask;
	u32 uncor_severity;
	u32 cor_status;
	u32 cor_mask;
	u32 cap_control;
	struct aer_header_log_regs header_log;
	u32 root_command;
	u32 root_status;
	u16 cor_err_source;
	u16 uncor_err_source;
};
static_assert(sizeof(aer_capability_regs) == 0x38);
static_assert(__builtin_offsetof(aer_capability_regs, uncor_status) == PCI_ERR_UNCOR_STATUS);
static_assert(__builtin_offsetof(aer_capability_regs, cor_status) == PCI_ERR_COR_STATUS);
static_assert(__builtin_offsetof(aer_capability_regs, header_log) == PCI_ERR_HEADER_LOG);
static_assert(__builtin_offsetof(aer_capability_regs, root_status) == PCI_ERR_ROOT_STATUS);
static_assert(__builtin_offsetof(aer_capability_regs, cor_err_source) == PCI_ERR_ROOT_ERR_SRC);

extern "C" {
// False after "pci=noaer" or with MSI switched off.
bool pci_aer_available(void);
// "pci=noaer".
void pci_no_aer(void);
// Device Control's four reporting enables: -EIO for a device whose
// errors the firmware handles (enabling also without the capability).
int pci_enable_pcie_error_reporting(struct pci_dev *dev);
int pci_disable_pcie_error_reporting(struct pci_dev *dev);
// Clears the set uncorrectable status bits; -EIO without the capability.
int pci_cleanup_aer_uncorrect_error_status(struct pci_dev *dev);
// Whether the firmware handles AER for this device (cached).
int pcie_aer_get_firmware_first(struct pci_dev *dev);
// Whether the firmware handles AER for any device (cached).
bool aer_acpi_firmware_first(void);
// Queues a firmware-reported error for recovery; any context.
void aer_recover_queue(int domain, unsigned int bus, unsigned int devfn, int severity,
		       struct aer_capability_regs *aer_regs);
// Prints a firmware record's register snapshot, then the trace event.
void cper_print_aer(struct pci_dev *dev, int cper_severity, struct aer_capability_regs *aer);
}
