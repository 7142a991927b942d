// The nodes the discovery set up, as the rest of the kernel uses them:
// each online node's record and zones, pages allocated on a node coming
// from it, distances, and each processor in its node's mask. On a machine
// of one node the same checks cover node 0 alone.
#include "numa_internal.h"

#include <asm/numa.h>
#include <varno/cpumask.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/topology.h>

KTEST(numa, node_records_match_the_discovered_blocks)
{
	int nid;
	int nodes = 0;
	for_each_online_node(nid) {
		nodes++;
		const pg_data_t *pgdat = NODE_DATA(nid);
		KT_ASSERT(pgdat);
		KT_EXPECT_EQ(pgdat->node_id, nid);
		KT_EXPECT(pgdat->node_present_pages > 0);
		KT_EXPECT(node_state(nid, N_MEMORY));
		// Every block of the node lies within the node's span.
		for (int i = 0; i < numa_meminfo.nr_blks; i++) {
			const struct numa_memblk *mb = &numa_meminfo.blk[i];
			if (mb->nid != nid)
				continue;
			const unsigned long end_pfn = pgdat->node_start_pfn + pgdat->node_spanned_pages;
			KT_EXPECT(mb->end >> PAGE_SHIFT <= end_pfn);
		}
	}
	KT_EXPECT(nodes >= 1);
	KT_EXPECT_EQ(nr_node_ids, first_node(node_states[N_POSSIBLE]) + nodes);
}

KTEST(numa, pages_allocated_on_a_node_come_from_it)
{
	int nid;
	for_each_online_node(nid) {
		struct page *page = alloc_pages_node(nid, static_cast<gfp_t>(GFP_KERNEL) | GFP_THISNODE, 0);
		KT_ASSERT(page);
		KT_EXPECT_EQ(page_to_nid(page), nid);
		KT_EXPECT_EQ(page_zone(page)->zone_pgdat, NODE_DATA(nid));
		__free_pages(page, 0);
		// A higher order comes from the node's own free lists too.
		struct page *block = alloc_pages_node(nid, static_cast<gfp_t>(GFP_KERNEL) | GFP_THISNODE, 3);
		KT_ASSERT(block);
		KT_EXPECT_EQ(page_to_nid(block), nid);
		KT_EXPECT_EQ(page_to_nid(block + 7), nid);
		__free_pages(block, 3);
	}
}

KTEST(numa, distances_are_local_on_the_diagonal_and_symmetric)
{
	int a, b;
	for_each_online_node(a) {
		KT_EXPECT_EQ(node_distance(a, a), LOCAL_DISTANCE);
		for_each_online_node(b) {
			KT_EXPECT_EQ(node_distance(a, b), node_distance(b, a));
			if (a != b)
				KT_EXPECT(node_distance(a, b) > LOCAL_DISTANCE);
		}
	}
}

KTEST(numa, each_online_processor_is_in_its_nodes_mask_only)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const int nid = cpu_to_node(static_cast<int>(cpu));
		KT_ASSERT(node_online(nid));
		int n;
		for_each_online_node(n)
			KT_EXPECT_EQ(cpumask_test_cpu(cpu, cpumask_of_node(n)), n == nid);
	}
}
