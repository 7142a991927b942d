// The registers of Intel host bridges and integrated graphics that the
// Intel AGP bridge driver (intel-agp.cpp) and the graphics translation
// table (intel-gtt.cpp) program.
#pragma once

#include "intel_gtt_rules.h"

#include <varno/types.h>

namespace intel_agp {

// Host-bridge configuration registers of the AGP chipsets.
inline constexpr int INTEL_APBASE = 0x10;
inline constexpr int INTEL_NBXCFG = 0x50;  // word; bit 9 GART on, bit 10 (440) off
inline constexpr int INTEL_I8XX_CFG = 0x51; // byte; bit 1 GART on (815, 820, 845)
inline constexpr int INTEL_ERRSTS = 0x92;
inline constexpr int INTEL_AGPCTRL = 0xB0; // bit 7 translation cache on
inline constexpr int INTEL_APSIZE = 0xB4;
inline constexpr int INTEL_ATTBASE = 0xB8;
inline constexpr int INTEL_I8XX_ERRSTS = 0xC8;

inline constexpr u16 NBXCFG_GART_ENABLE = 1u << 9;
inline constexpr u16 NBXCFG_440_DISABLE = 1u << 10;
inline constexpr u8 I8XX_CFG_GART_ENABLE = 1u << 1;
inline constexpr u32 AGPCTRL_TLB_ENABLE = 1u << 7;

// Host bridges the translation table tells apart.
inline constexpr u16 PCI_DEVICE_ID_INTEL_82830_HB = 0x3575;
inline constexpr u16 PCI_DEVICE_ID_INTEL_82845G_HB = 0x2560;
// Graphics devices whose GTT is mapped uncached while the VT-d driver
// translates their DMA.
inline constexpr u16 uncached_gtt_when_iommu_mapped[] = {0x0044, 0x0046};

// Host-bridge registers of the graphics chipsets.
inline constexpr int I830_GMCH_CTRL = 0x52; // word
inline constexpr int I810_SMRAM_MISCC = 0x70; // gen 1: bit 16 a 32 MB window
inline constexpr int I965_IFPADDR = 0x70;     // G33, gen 4 and 5: flush page low
inline constexpr int I965_IFPADDR_HIGH = 0x74;
inline constexpr int I915_IFPADDR = 0x60;     // other gen 3

// Registers in the graphics device's register window.
inline constexpr u32 I810_PGETBL_CTL = 0x2020;
inline constexpr u32 I810_PGETBL_ENABLED = 1;
inline constexpr u32 GEN5_PGETBL_CTL2 = 0x20C4;
inline constexpr u32 GFX_FLSH_CNTL = 0x2170;
inline constexpr u32 I810_DRAM_CTL = 0x3000;
inline constexpr u32 I810_DRAM_ROW_0_SDRAM = 1;
inline constexpr u32 I830_RDRAM_CHANNEL_TYPE = 0x3010;
inline constexpr u32 I830_HIC = 0x70;

// Windows of the graphics BARs.
inline constexpr unsigned long KB = 1024;
inline constexpr unsigned long MB = 1024 * KB;
inline constexpr unsigned long I810_REGISTERS = 64 * KB; // gen 1 and 2, BAR 1
inline constexpr unsigned long I810_GTT_OFFSET = 0x10000;
inline constexpr unsigned long I915_REGISTERS = 512 * KB; // BAR 0
inline constexpr unsigned long I965_GTT_OFFSET = 512 * KB;
inline constexpr unsigned long GEN5_GTT_OFFSET = 2 * MB;
inline constexpr unsigned int I810_GTT_ORDER = 4; // the gen 1 table's 64 KB

} // namespace intel_agp
