// The ATI SB4x0 (IXP4x0) south bridge, as both timer checks see it: the
// early one over direct configuration access, the late one over its PCI
// device.
#pragma once

#include <asm/io.h>
#include <varno/types.h>

// The power-management register file: index at 0xCD6, data at 0xCD7.
inline constexpr u16 ATI_PM_INDEX = 0xcd6;
inline constexpr u16 ATI_PM_DATA = 0xcd7;
inline constexpr u8 ATI_PM_TIMER_CFG = 0x72;

inline u8 ati_pm_read(u8 index)
{
	outb(index, ATI_PM_INDEX);
	return inb(ATI_PM_DATA);
}

inline void ati_pm_write(u8 index, u8 val)
{
	outb(index, ATI_PM_INDEX);
	outb(val, ATI_PM_DATA);
}

// Unhides the south bridge's registers (clears bit 5 of 0xAC, sets bit 8
// of 0x70) and reads its revision. Config gives read8/write8/read32/
// write32 of the bridge's configuration space at an offset.
template <typename Config>
u8 ati_ixp4x0_rev(Config &config)
{
	config.write8(0xac, static_cast<u8>(config.read8(0xac) & ~0x20));
	config.write32(0x70, config.read32(0x70) | 0x100);
	return static_cast<u8>(config.read32(0x08) & 0xff);
}
