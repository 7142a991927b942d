// The northbridge list over a stand-in PCI bus (QEMU has no AMD
// northbridge): two family-15h nodes, each with misc and link functions
// whose GART cache-control register finishes a flush at once and counts
// it, and whose L3 registers keep what is written.
#include <asm/amd_nb.h>
#include <asm/processor.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>

using namespace amd_nb_rules;

namespace {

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
StandInNode nodes[NODES];

u32 *dword_of(unsigned devfn, int where)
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

int stand_in_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
	u32 *d = dword_of(devfn, where & ~3);
	const u32 v = d ? *d : 0xffffffff;
	const int shift = (where & 3) * 8;
	*val = size == 4 ? v : (v >> shift) & (size == 2 ? 0xffff : 0xff);
	return 0;
}

int stand_in_write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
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

struct pci_ops stand_in_ops = {stand_in_read, stand_in_write};
struct pci_sysdata stand_in_sysdata = {0x7a, -1, nullptr, nullptr};

void stand_in_reset()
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

bool stand_in_bus_ready()
{
	static struct pci_bus *bus;
	stand_in_reset();
	if (!bus)
		bus = pci_scan_bus(0, &stand_in_ops, &stand_in_sysdata);
	return bus != nullptr;
}

} // namespace

KTEST(amd_nb, northbridges_are_listed_in_pci_order_with_their_links)
{
	KT_ASSERT(stand_in_bus_ready());
	ListScope list;
	KT_ASSERT_EQ(amd_cache_northbridges(), 0);
	KT_ASSERT_EQ(amd_nb_num(), NODES);
	for (int i = 0; i < NODES; i++) {
		struct amd_northbridge *nb = node_to_amd_nb(i);
		KT_ASSERT(nb != nullptr && nb->misc != nullptr && nb->link != nullptr);
		KT_EXPECT_EQ(nb->misc->devfn, PCI_DEVFN(FIRST_SLOT + i, 3));
		KT_EXPECT_EQ(nb->link->devfn, PCI_DEVFN(FIRST_SLOT + i, 4));
		KT_EXPECT_EQ(nb->misc_read(nb, AMD64_GARTCACHECTL), 0x50u);
	}
	KT_EXPECT(node_to_amd_nb(NODES) == nullptr);
	KT_EXPECT(node_to_amd_nb(-1) == nullptr);
	// Already listed: a second call changes nothing.
	struct amd_northbridge *first = amd_northbridges.nb;
	KT_EXPECT_EQ(amd_cache_northbridges(), 0);
	KT_EXPECT(amd_northbridges.nb == first);
}

KTEST(amd_nb, next_northbridge_walks_only_matching_functions)
{
	KT_ASSERT(stand_in_bus_ready());
	const pci_device_id link_row[] = {{PCI_VENDOR_ID_AMD, 0x1604, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};
	int seen = 0;
	for (struct pci_dev *dev = nullptr; (dev = next_northbridge(dev, link_row));) {
		if (dev->bus && pci_domain_nr(dev->bus) == stand_in_sysdata.domain) {
			KT_EXPECT_EQ(PCI_FUNC(dev->devfn), 4u);
			seen++;
		}
	}
	KT_EXPECT_EQ(seen, NODES);
}

KTEST(amd_nb, gart_flush_writes_every_node_and_waits)
{
	KT_ASSERT(stand_in_bus_ready());
	ListScope list;
	KT_ASSERT_EQ(amd_cache_northbridges(), 0);
	amd_northbridges.flags = AMD_NB_GART;
	KT_ASSERT_EQ(amd_cache_gart(), 0);
	amd_flush_garts();
	for (const StandInNode &n : nodes) {
		KT_EXPECT_EQ(n.flushes, 1);
		KT_EXPECT_EQ(n.misc[AMD64_GARTCACHECTL / 4], 0x50u);
	}
	// Without the GART flag nothing is written.
	amd_northbridges.flags = 0;
	amd_flush_garts();
	KT_EXPECT_EQ(nodes[0].flushes, 1);
}

KTEST(amd_nb, subcaches_need_partitioning_and_a_four_bit_mask)
{
	KT_ASSERT(stand_in_bus_ready());
	ListScope list;
	KT_ASSERT_EQ(amd_cache_northbridges(), 0);
	amd_northbridges.flags = 0;
	KT_EXPECT_EQ(amd_set_subcaches(0, 0x3), -22);
	KT_EXPECT_EQ(amd_get_subcaches(0), 0);
	amd_northbridges.flags = AMD_NB_L3_PARTITIONING;
	KT_EXPECT_EQ(amd_set_subcaches(0, 0x10), -22);
	struct amd_northbridge *nb = node_to_amd_nb(amd_get_nb_id(0));
	if (!nb)
		KT_SKIP("processor 0's northbridge node is outside the stand-in");
	const unsigned cu = cpu_data(0).compute_unit_id;
	StandInNode &n = nodes[nb - amd_northbridges.nb];
	n.link[AMD_L3_SUBCACHE_REG / 4] = 0xffff;
	n.misc[63] = AMD_BAN_MASK;
	KT_EXPECT_EQ(amd_set_subcaches(0, 0x3), 0);
	KT_EXPECT_EQ(n.link[AMD_L3_SUBCACHE_REG / 4], subcache_write_value(0x3, cu));
	KT_EXPECT_EQ(n.misc[63] & AMD_BAN_MASK, 0u); // BAN off for a partial mask
	KT_EXPECT_EQ(amd_get_subcaches(0), 0x3);
}

KTEST(amd_nb, early_identification_uses_the_misc_table)
{
	KT_EXPECT(early_is_amd_nb(0x12031022));
	KT_EXPECT(!early_is_amd_nb(0x16041022));
	KT_EXPECT(!early_is_amd_nb(0xffffffff));
}
