// The AMD IOMMU's entry points for drivers: the feature queries, the
// page-request (PPR) listeners and their answers, and the performance
// counters as the performance events use them.
#pragma once

#include <varno/types.h>

struct notifier_block;
struct pci_dev;

// What a PPR listener receives (action 0) for each page request a device
// sent through the IOMMU.
struct amd_iommu_fault {
	u64 address;
	u32 pasid;
	u16 device_id;
	u16 tag;
	u16 flags;
};

extern "C" {
// True when some IOMMU has guest translation and page requests.
bool amd_iommu_v2_supported(void);
// Nonzero when the AMD IOMMUs can remap interrupts.
int amd_iommu_supported(void);
// Listeners for page requests; they run in the IOMMU's interrupt thread
// and must not sleep.
int amd_iommu_register_ppr_notifier(struct notifier_block *nb);
int amd_iommu_unregister_ppr_notifier(struct notifier_block *nb);
// Answers a page request: status 4 bits, tag 9 bits.
int amd_iommu_complete_ppr(struct pci_dev *pdev, int pasid, int status, int tag);

// True when the IOMMU's performance counters were found at IOMMU start.
bool amd_iommu_pc_supported(void);
// The number of counter banks, and of counters per bank, of the IOMMU that
// serves a PCI device id; 0 when none serves it.
u8 amd_iommu_pc_get_max_banks(u16 devid);
u8 amd_iommu_pc_get_max_counters(u16 devid);
// Reads or writes one 64-bit counter register (function offset 0x00 to
// 0x28, a multiple of 8) of a bank's counter: 0, -ENODEV without counters,
// an IOMMU for the device id or a valid offset, -EINVAL for a bank or
// counter beyond the IOMMU's numbers.
int amd_iommu_pc_get_set_reg_val(u16 devid, u8 bank, u8 cntr, u8 fxn, u64 *value, bool is_write);
}
