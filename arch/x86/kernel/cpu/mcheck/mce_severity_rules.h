// Grading of a machine-check record: the severity table searched in
// order (first match wins), the kernel-context escalation, and the bank
// facts the exception handler decides on. Pure logic over register
// values; the handler and the host tests call these same routines.
#pragma once

#include <varno/types.h>

namespace mce_rules {

// MCi_STATUS bits.
inline constexpr u64 MCI_STATUS_VAL = 1ULL << 63;
inline constexpr u64 MCI_STATUS_OVER = 1ULL << 62;
inline constexpr u64 MCI_STATUS_UC = 1ULL << 61;
inline constexpr u64 MCI_STATUS_EN = 1ULL << 60;
inline constexpr u64 MCI_STATUS_MISCV = 1ULL << 59;
inline constexpr u64 MCI_STATUS_ADDRV = 1ULL << 58;
inline constexpr u64 MCI_STATUS_PCC = 1ULL << 57;
inline constexpr u64 MCI_STATUS_S = 1ULL << 56;
inline constexpr u64 MCI_STATUS_AR = 1ULL << 55;
// The MCA error code, compared with its filtering bit (12) masked out.
inline constexpr u64 MCACOD = 0xefff;

// MCG_STATUS bits.
inline constexpr u64 MCG_STATUS_RIPV = 1ULL << 0;
inline constexpr u64 MCG_STATUS_EIPV = 1ULL << 1;
inline constexpr u64 MCG_STATUS_MCIP = 1ULL << 2;

// MCi_MISC fields describing the address.
inline constexpr u64 MCI_MISC_ADDR_LSB_MASK = 0x3f;
inline constexpr u64 MCI_MISC_ADDR_MODE_SHIFT = 6;
inline constexpr u64 MCI_MISC_ADDR_MODE_MASK = 0x7;
inline constexpr u64 MCI_MISC_ADDR_PHYS = 2;

} // namespace mce_rules

enum severity_level {
	MCE_NO_SEVERITY = 0,
	MCE_KEEP_SEVERITY = 1,
	MCE_SOME_SEVERITY = 2,
	MCE_AO_SEVERITY = 3,
	MCE_UC_SEVERITY = 4,
	MCE_AR_SEVERITY = 5,
	MCE_PANIC_SEVERITY = 6,
};

namespace mce_rules {

// Contexts of a record, and a row's requirement on software recovery.
inline constexpr u8 IN_KERNEL = 1;
inline constexpr u8 IN_USER = 2;
inline constexpr u8 SER_EITHER = 0;
inline constexpr u8 SER_REQUIRED = 1;
inline constexpr u8 SER_ABSENT = 2;

struct severity_row {
	u64 mask;
	u64 result;
	u8 sev;
	u8 mcgmask;
	u8 mcgres;
	u8 ser;
	u8 context;
	const char *msg;
};

inline constexpr u64 UC_SAR = MCI_STATUS_UC | MCI_STATUS_S | MCI_STATUS_AR;
inline constexpr u64 OVER_UC_SAR = MCI_STATUS_OVER | UC_SAR;
inline constexpr u64 AR_RECOVERABLE = MCI_STATUS_OVER | MCI_STATUS_UC | MCI_STATUS_MISCV | MCI_STATUS_ADDRV |
				      MCI_STATUS_S | MCI_STATUS_AR;
inline constexpr u64 AR_RECOVERABLE_SET = AR_RECOVERABLE & ~MCI_STATUS_OVER;

inline constexpr severity_row severities[] = {
	// {status mask, status result, severity, MCG_STATUS mask, MCG_STATUS result,
	//  recovery requirement, context, text}
	{MCI_STATUS_VAL, 0, MCE_NO_SEVERITY, 0, 0, SER_EITHER, 0, "Invalid"},
	{MCI_STATUS_EN, 0, MCE_NO_SEVERITY, 0, 0, SER_EITHER, 0, "Not enabled"},
	{MCI_STATUS_PCC, MCI_STATUS_PCC, MCE_PANIC_SEVERITY, 0, 0, SER_EITHER, 0, "Processor context corrupt"},
	{0, 0, MCE_PANIC_SEVERITY, MCG_STATUS_MCIP, 0, SER_EITHER, 0, "MCIP not set in MCA handler"},
	{0, 0, MCE_PANIC_SEVERITY, MCG_STATUS_RIPV | MCG_STATUS_EIPV, 0, SER_EITHER, 0,
	 "Neither restart nor error IP"},
	{0, 0, MCE_PANIC_SEVERITY, MCG_STATUS_RIPV, 0, SER_EITHER, IN_KERNEL, "In kernel and no restart IP"},
	{MCI_STATUS_UC, 0, MCE_KEEP_SEVERITY, 0, 0, SER_ABSENT, 0, "Corrected error"},
	{UC_SAR, MCI_STATUS_UC, MCE_KEEP_SEVERITY, 0, 0, SER_REQUIRED, 0, "Uncorrected no action required"},
	{OVER_UC_SAR, MCI_STATUS_UC | MCI_STATUS_AR, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0,
	 "Illegal combination (UCNA with AR=1)"},
	{MCI_STATUS_S, 0, MCE_KEEP_SEVERITY, 0, 0, SER_REQUIRED, 0, "Non signalled machine check"},
	{OVER_UC_SAR, OVER_UC_SAR, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0, "Action required with lost events"},
	{AR_RECOVERABLE, AR_RECOVERABLE_SET, MCE_KEEP_SEVERITY, MCG_STATUS_RIPV | MCG_STATUS_EIPV, MCG_STATUS_RIPV,
	 SER_REQUIRED, 0, "Action required but unaffected thread is continuable"},
	{AR_RECOVERABLE | MCACOD, AR_RECOVERABLE_SET | 0x134, MCE_AR_SEVERITY, 0, 0, SER_REQUIRED, IN_USER,
	 "Action required: data load error in a user process"},
	{AR_RECOVERABLE | MCACOD, AR_RECOVERABLE_SET | 0x150, MCE_AR_SEVERITY, 0, 0, SER_REQUIRED, IN_USER,
	 "Action required: instruction fetch error in a user process"},
	{OVER_UC_SAR, UC_SAR, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0, "Action required: unknown MCACOD"},
	{OVER_UC_SAR | (MCACOD & ~0xfULL), MCI_STATUS_UC | MCI_STATUS_S | 0xc0, MCE_AO_SEVERITY, 0, 0, SER_REQUIRED, 0,
	 "Action optional: memory scrubbing error"},
	{OVER_UC_SAR | MCACOD, MCI_STATUS_UC | MCI_STATUS_S | 0x17a, MCE_AO_SEVERITY, 0, 0, SER_REQUIRED, 0,
	 "Action optional: last level cache writeback error"},
	{OVER_UC_SAR, MCI_STATUS_UC | MCI_STATUS_S, MCE_SOME_SEVERITY, 0, 0, SER_REQUIRED, 0,
	 "Action optional: unknown MCACOD"},
	{OVER_UC_SAR, MCI_STATUS_OVER | MCI_STATUS_UC | MCI_STATUS_S, MCE_SOME_SEVERITY, 0, 0, SER_REQUIRED, 0,
	 "Action optional with lost events"},
	{MCI_STATUS_OVER | MCI_STATUS_UC, MCI_STATUS_OVER | MCI_STATUS_UC, MCE_PANIC_SEVERITY, 0, 0, SER_EITHER, 0,
	 "Overflowed uncorrected"},
	{MCI_STATUS_UC, MCI_STATUS_UC, MCE_UC_SEVERITY, 0, 0, SER_EITHER, 0, "Uncorrected"},
	{0, 0, MCE_SOME_SEVERITY, 0, 0, SER_EITHER, 0, "No match"},
};
inline constexpr int SEVERITY_ROWS = sizeof(severities) / sizeof(severities[0]);
static_assert(SEVERITY_ROWS == 22);
static_assert(severities[SEVERITY_ROWS - 1].mask == 0 && severities[SEVERITY_ROWS - 1].mcgmask == 0,
	      "the last row must match every record");

// The context of a record from its code segment: user when both low bits
// (the privilege level) are set.
constexpr u8 context_of(u8 cs)
{
	return (cs & 3) == 3 ? IN_USER : IN_KERNEL;
}

constexpr bool row_matches(const severity_row &r, u64 status, u64 mcgstatus, bool ser, u8 context)
{
	if ((status & r.mask) != r.result)
		return false;
	if ((mcgstatus & r.mcgmask) != r.mcgres)
		return false;
	if (r.ser == SER_REQUIRED && !ser)
		return false;
	if (r.ser == SER_ABSENT && ser)
		return false;
	return r.context == 0 || r.context == context;
}

// What one grading found: the severity and the row it came from.
struct grade {
	int severity;
	int row;
};

// Grades a record: the first matching row's severity, except that an
// error of UC or worse in kernel context is fatal when oopses panic or
// the tolerance is below 1.
constexpr grade grade_record(u64 status, u64 mcgstatus, u8 cs, bool ser, int tolerant, bool panic_on_oops)
{
	const u8 context = context_of(cs);
	for (int i = 0; i < SEVERITY_ROWS; i++) {
		const severity_row &r = severities[i];
		if (!row_matches(r, status, mcgstatus, ser, context))
			continue;
		if (r.sev >= MCE_UC_SEVERITY && context == IN_KERNEL && (panic_on_oops || tolerant < 1))
			return {MCE_PANIC_SEVERITY, i};
		return {r.sev, i};
	}
	return {MCE_SOME_SEVERITY, SEVERITY_ROWS - 1}; // unreachable: the last row matches all
}

// Whether an error is signalled through the exception (and so owned by the
// handler rather than polling): S with software recovery, UC without.
constexpr bool is_signalled(u64 status, bool ser)
{
	return ser ? (status & MCI_STATUS_S) != 0 : (status & MCI_STATUS_UC) != 0;
}

// An action-optional error's address is usable for memory-failure handling
// when both MISC and ADDR are valid and MISC describes a physical address
// with a granularity of at most a page.
constexpr bool ao_address_usable(u64 status, u64 misc)
{
	if ((status & (MCI_STATUS_MISCV | MCI_STATUS_ADDRV)) != (MCI_STATUS_MISCV | MCI_STATUS_ADDRV))
		return false;
	if ((misc & MCI_MISC_ADDR_LSB_MASK) > 12)
		return false;
	return ((misc >> MCI_MISC_ADDR_MODE_SHIFT) & MCI_MISC_ADDR_MODE_MASK) == MCI_MISC_ADDR_PHYS;
}

// The address as the handler logs it: with software recovery and a valid
// MISC, the bits below the reported granularity are not meaningful.
constexpr u64 trim_address(u64 addr, u64 status, u64 misc, bool ser)
{
	if (!ser || !(status & MCI_STATUS_MISCV))
		return addr;
	const u64 lsb = misc & MCI_MISC_ADDR_LSB_MASK;
	return lsb >= 64 ? 0 : (addr >> lsb) << lsb;
}

// The Sandy Bridge instruction-fetch quirk: bank 0 reporting exactly a
// recoverable instruction fetch error while neither IP is valid.
constexpr bool sandybridge_ifu_applies(int bank, u64 status, u64 mcgstatus)
{
	if (bank != 0)
		return false;
	if (mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV))
		return false;
	constexpr u64 compared = MCI_STATUS_OVER | MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV |
				 MCI_STATUS_ADDRV | MCI_STATUS_PCC | MCI_STATUS_S | MCI_STATUS_AR | MCACOD;
	constexpr u64 expected = MCI_STATUS_UC | MCI_STATUS_EN | MCI_STATUS_MISCV | MCI_STATUS_ADDRV | MCI_STATUS_S |
				 MCI_STATUS_AR | 0x150;
	return (status & compared) == expected;
}

} // namespace mce_rules
