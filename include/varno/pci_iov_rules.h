// Plain decisions of SR-IOV: where virtual function n sits (bus offset
// and devfn from the physical function's devfn, the first VF offset and
// the stride), which counts an enable accepts, and the system page size
// chosen from the supported sizes. The SR-IOV code calls them; the host
// tests check them as tables.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

struct pci_vf_place {
	unsigned int bus_offset; // added to the PF's bus number
	unsigned int devfn;
};

// Routing ID = PF devfn + offset + stride x n; the bus advances by its
// high byte.
constexpr pci_vf_place pci_vf_location(unsigned int pf_devfn, u16 offset, u16 stride, unsigned int n)
{
	const unsigned int rid = pf_devfn + offset + static_cast<unsigned int>(stride) * n;
	return {rid >> 8, rid & 0xff};
}

// Whether the capability's VF offset and stride can place `count` VFs.
constexpr bool pci_vf_offsets_valid(u16 offset, u16 stride, unsigned int count)
{
	return offset != 0 && !(count > 1 && stride == 0);
}

// The checks of an enable of `n` VFs before anything is written: -EIO for
// an inconsistent capability (initial VFs above total, or initial not
// total without VF migration), -EINVAL for a count it cannot serve.
constexpr int pci_sriov_enable_check(int n, u16 total, u16 initial, bool migration)
{
	if (initial > total || (!migration && initial != total))
		return -EIO;
	if (n < 0 || n > total || (!migration && n > initial))
		return -EINVAL;
	return 0;
}

// The system page size register value: the smallest supported size (in
// units of 4 KiB, one bit per size); 0 when none is supported.
constexpr u32 pci_sriov_page_size(u32 supported) { return supported & (~supported + 1); }
