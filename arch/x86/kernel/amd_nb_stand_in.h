// A stand-in PCI bus with AMD northbridges, for tests on machines without
// one (QEMU has none): two family-15h nodes at 00:18 and 00:19 of domain
// 0x7a, each with misc and link functions whose GART cache-control
// register finishes a flush at once and counts it, and whose other
// registers keep what is written. Shared by the northbridge and GART
// tests; one bus serves them all.
#pragma once

#include <asm/amd_nb.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace amd_nb_stand_in {

using namespace amd_nb_rules;

constexpr int NODES = 2;
constexpr unsigned FIRST_SLOT = 0x18;

// Northbridge functions are host bridges (class 0x060000, revision 0),
// as the fix-up tables and the class counts of other tests expect.
constexpr u32 HOST_BRIDGE_CLASS = 0x06000000;

struct StandInNode {
	u32 misc[64]; // dwords of function 3
	u32 link[128]; // dwords of function 4 (0x1d4 is dword 117)
	int flushes;
};
inline StandInNode nodes[NODES];

inline u32 *dword_of(unsigned devfn, int where)
{
	const unsigned slot = PCI_SLOT(devfn), func = PCI_FUNC(devfn);
	if (slot < FIRST_SLOT || slot >= FIRST_SLOT + NODES || where < 0)
		return nullptr;
	StandInNode &n = nodes[slot - FIRST_SLOT];
	static u32 header0[NODES][4];
	const unsigned index = static_cast<unsigned>(where) / 4;
	switch (func) {
	case 0:
		header0[slot - FIRST_SLOT][0] = 0x16001022;
		header0[slot - FIRST_SLOT][2] = HOST_BRIDGE_CLASS;
		header0[slot - FIRST_SLOT][3] = 0x00800000; // multi-function
		return index < 4 ? &header0[slot - FIRST_SLOT][index] : nullptr;
	case 3:
		if (index < 64)
			return &n.misc[index];
		return where == AMD_BAN_REG ? &n.misc[63] : nullptr;
	case 4:
		return index < 128 ? &n.link[index] : nullptr;
	}
	return nullptr;
}

inline int stand_in_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
	u32 *d = dword_of(devfn, where & ~3);
	const u32 v = d ? *d : 0xffffffff;
	const int shift = (where & 3) * 8;
	*val = size == 4 ? v : (v >> shift) & (size == 2 ? 0xffff : 0xff);
	return 0;
}

inline int stand_in_write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
	u32 *d = dword_of(devfn, where & ~3);
	if (!d || size != 4)
		return 0;
	if (PCI_FUNC(devfn) == 3 && where == AMD64_GARTCACHECTL && (val & GART_FLUSH)) {
		nodes[PCI_SLOT(devfn) - FIRST_SLOT].flushes++;
		val &= ~GART_FLUSH; // done at once
	}
	*d = val;
	return 0;
}

inline struct pci_ops stand_in_ops = {stand_in_read, stand_in_write};
inline struct pci_sysdata stand_in_sysdata = {0x7a, -1, nullptr, nullptr};

inline void stand_in_reset()
{
	memset(nodes, 0, sizeof(nodes));
	for (StandInNode &n : nodes) {
		n.misc[0] = 0x16031022;
		n.misc[2] = HOST_BRIDGE_CLASS;
		n.misc[AMD64_GARTCACHECTL / 4] = 0x50;
		n.link[0] = 0x16041022;
		n.link[2] = HOST_BRIDGE_CLASS;
	}
}

// The real list (empty on QEMU) comes back when the test ends.
struct ListScope {
	amd_northbridge_info saved = amd_northbridges;
	ListScope() { amd_northbridges = {}; }
	~ListScope()
	{
		for (int i = 0; i < amd_northbridges.num; i++) {
			pci_dev_put(amd_northbridges.nb[i].misc);
			pci_dev_put(amd_northbridges.nb[i].link);
		}
		kfree(amd_northbridges.nb);
		amd_northbridges = saved;
		// A test's GART flush words are the stand-in's: a machine whose
		// own northbridges have a GART reads its own again.
		amd_cache_gart();
	}
};

inline bool stand_in_bus_ready()
{
	static struct pci_bus *bus;
	stand_in_reset();
	if (!bus)
		bus = pci_scan_bus(0, &stand_in_ops, &stand_in_sysdata);
	return bus != nullptr;
}

} // namespace amd_nb_stand_in
