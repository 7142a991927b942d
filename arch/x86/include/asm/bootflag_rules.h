// The Simple Boot Flag byte in CMOS RAM: which values are valid, and the
// value written back once the system is up.
#pragma once

#include <varno/types.h>

namespace bootflag_rules {

inline constexpr u8 SBF_PNPOS = 0x01; // a PnP operating system runs
inline constexpr u8 SBF_BOOTING = 0x02; // the last boot has not finished
inline constexpr u8 SBF_DIAG = 0x04; // firmware diagnostics were asked for
inline constexpr u8 SBF_RESERVED = 0x78;
inline constexpr u8 SBF_PARITY = 0x80; // makes the whole byte's parity odd

constexpr bool parity_is_odd(u8 v)
{
	unsigned int ones = 0;
	for (; v; v = static_cast<u8>(v >> 1))
		ones += v & 1;
	return ones & 1;
}

constexpr bool sbf_value_valid(u8 v)
{
	return !(v & SBF_RESERVED) && parity_is_odd(v);
}

// The booting and diagnostics bits are cleared, the PnP bit stays as it
// was read (it is never set here), and the parity bit is made right.
constexpr u8 sbf_value_after_boot(u8 v)
{
	v = static_cast<u8>(v & ~(SBF_RESERVED | SBF_BOOTING | SBF_DIAG | SBF_PARITY));
	if (!parity_is_odd(v))
		v = static_cast<u8>(v | SBF_PARITY);
	return v;
}

static_assert(!sbf_value_valid(0x03));
static_assert(sbf_value_after_boot(0x03) == 0x01);
static_assert(sbf_value_after_boot(0x06) == 0x80);

} // namespace bootflag_rules
