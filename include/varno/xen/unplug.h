// The emulated devices a hardware-virtual Xen guest unplugs, as the boot
// option xen_emul_unplug= names them and xen_platform_pci_unplug holds
// them: all IDE disks, all network cards, the auxiliary IDE disks;
// "unnecessary" runs paravirtual and emulated devices both (no unplug is
// needed), "never" unplugs nothing.
#pragma once

#include <varno/types.h>

inline constexpr u32 XEN_UNPLUG_ALL_IDE_DISKS = 0x1;
inline constexpr u32 XEN_UNPLUG_ALL_NICS = 0x2;
inline constexpr u32 XEN_UNPLUG_AUX_IDE_DISKS = 0x4;
inline constexpr u32 XEN_UNPLUG_ALL = 0x7;
inline constexpr u32 XEN_UNPLUG_UNNECESSARY = 0x10000;
inline constexpr u32 XEN_UNPLUG_NEVER = 0x20000;
