// Rules of the small Xen hooks other subsystems call: whether the ACPI
// sleep control values fit the hypervisor's record, and whether two block
// I/O segments may be merged. Freestanding, so that host tests prove the
// routines the kernel runs.
#pragma once

#include <varno/types.h>

namespace xen_hooks_rules {

// The control values fit 16 bits, or 8 in the extended form; the bit
// count the warning names.
constexpr unsigned int sleep_value_bits(bool extended) { return extended ? 8 : 16; }

constexpr bool sleep_values_fit(u32 val_a, u32 val_b, bool extended)
{
	const u32 limit = 1u << sleep_value_bits(extended);
	return val_a < limit && val_b < limit;
}

// Two segments merge when the first ends where the second begins in the
// guest's physical memory and the second's page is the same machine frame
// as the first's or the next one.
constexpr bool biovec_mergeable(u64 end1, u64 start2, unsigned long mfn1, unsigned long mfn2)
{
	return end1 == start2 && (mfn1 == mfn2 || mfn1 + 1 == mfn2);
}

} // namespace xen_hooks_rules
