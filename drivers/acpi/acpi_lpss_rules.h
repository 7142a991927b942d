// The LPSS private registers' arithmetic: the latency tolerance word a
// value in microseconds becomes, and the clock register's first value.
#pragma once

#include <varno/types.h>

namespace acpi_lpss_rules {

inline constexpr u32 LPSS_CLK = 0x00;
inline constexpr u32 LPSS_CLK_GATE = 1u << 0;
inline constexpr u32 LPSS_CLK_DIVIDER_DEFAULT = 0x10002; // M = 1, N = 1
inline constexpr u32 LPSS_RESETS = 0x04;
inline constexpr u32 LPSS_RESETS_RESET_FUNC = 1u << 0;
inline constexpr u32 LPSS_RESETS_RESET_APB = 1u << 1;
inline constexpr u32 LPSS_GENERAL = 0x08;
inline constexpr u32 LPSS_GENERAL_LTR_MODE_SW = 1u << 2;
inline constexpr u32 LPSS_GENERAL_UART_RTS_OVRD = 1u << 3;
inline constexpr u32 LPSS_SW_LTR = 0x10;
inline constexpr u32 LPSS_AUTO_LTR = 0x14;
inline constexpr u32 LPSS_LTR_SNOOP_REQ = 1u << 15;
inline constexpr u32 LPSS_LTR_SNOOP_MASK = 0x0000ffff;
inline constexpr u32 LPSS_LTR_SNOOP_LAT_1US = 0x800;
inline constexpr u32 LPSS_LTR_SNOOP_LAT_32US = 0xc00;
inline constexpr u32 LPSS_LTR_SNOOP_LAT_SHIFT = 5;
inline constexpr u32 LPSS_LTR_SNOOP_LAT_CUTOFF = 3000;
inline constexpr u32 LPSS_LTR_MAX_VAL = 0x3ff;
inline constexpr u32 LPSS_TX_INT = 0x20;
inline constexpr u32 LPSS_TX_INT_MASK = 1u << 1;
inline constexpr u32 LPSS_PRV_REG_COUNT = 9;
inline constexpr u32 LPSS_LTR_SIZE = 0x18;

// The software LTR register holding a tolerance of `us` microseconds
// (non-negative), its bits 16-31 kept from `old`.
constexpr u32 ltr_register_value(u32 old, s32 us)
{
	u32 ltr = old & ~LPSS_LTR_SNOOP_MASK;
	const u32 val = static_cast<u32>(us);
	if (val >= LPSS_LTR_SNOOP_LAT_CUTOFF) {
		ltr |= LPSS_LTR_SNOOP_LAT_32US;
		ltr |= LPSS_LTR_MAX_VAL;
	} else if (val > LPSS_LTR_MAX_VAL) {
		ltr |= LPSS_LTR_SNOOP_LAT_32US | LPSS_LTR_SNOOP_REQ;
		ltr |= val >> LPSS_LTR_SNOOP_LAT_SHIFT;
	} else {
		ltr |= LPSS_LTR_SNOOP_LAT_1US | LPSS_LTR_SNOOP_REQ;
		ltr |= val;
	}
	return ltr;
}

// A clock register that reads 0 gets M = N = 1 before its divider is
// registered; any other value stays.
constexpr bool clock_needs_default(u32 clock_register)
{
	return clock_register == 0;
}

} // namespace acpi_lpss_rules
