// The northbridge list over the stand-in PCI bus (QEMU has no AMD
// northbridge).
#include "amd_nb_stand_in.h"
#include <asm/processor.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>

using namespace amd_nb_stand_in;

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
