// The AMD IOMMU's performance-counter entry points, as the performance
// events use them.
#pragma once

#include <varno/types.h>

extern "C" {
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
