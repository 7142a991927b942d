// The node memory blocks the discovery methods collect (adding, trimming,
// merging, the coverage check) and the node distance table. Boot-time and
// single-threaded; the routines read only max_pfn and the boot allocator's
// absent-page counts, so the host tests run them as they stand.
#include "numa_internal.h"

#include <asm/numa.h>
#include <asm/setup.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/printk.h>

extern "C" {
int numa_off;
int acpi_numa;
s16 __apicid_to_node[MAX_LOCAL_APIC];
struct numa_meminfo numa_meminfo;
nodemask_t numa_nodes_parsed;
u8 *numa_distance;
int numa_distance_cnt;
}

namespace {

// Marks an allocation that failed; not retried until the table is reset.
u8 *const distance_alloc_failed = reinterpret_cast<u8 *>(1);

constexpr u64 pfn_bytes(unsigned long pfn) { return static_cast<u64>(pfn) << PAGE_SHIFT; }

} // namespace

extern "C" int numa_add_memblk_to(int nid, u64 start, u64 end, struct numa_meminfo *mi)
{
	if (start == end)
		return 0;
	if (start > end || nid < 0 || nid >= MAX_NUMNODES) {
		printk(KERN_WARNING "NUMA: Warning: invalid memblk node %d [mem %#010Lx-%#010Lx]\n", nid,
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1));
		return 0;
	}
	if (mi->nr_blks >= NR_NODE_MEMBLKS) {
		printk(KERN_ERR "NUMA: too many memblk ranges\n");
		return -EINVAL;
	}
	mi->blk[mi->nr_blks] = {start, end, nid};
	mi->nr_blks++;
	return 0;
}

extern "C" int numa_add_memblk(int nid, u64 start, u64 end)
{
	return numa_add_memblk_to(nid, start, end, &numa_meminfo);
}

extern "C" void numa_remove_memblk_from(int idx, struct numa_meminfo *mi)
{
	mi->nr_blks--;
	for (int i = idx; i < mi->nr_blks; i++)
		mi->blk[i] = mi->blk[i + 1];
}

extern "C" int numa_cleanup_meminfo(struct numa_meminfo *mi)
{
	const u64 high = pfn_bytes(max_pfn);

	for (int i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *bi = &mi->blk[i];
		bi->end = min(bi->end, high);
		if (bi->start >= bi->end)
			numa_remove_memblk_from(i--, mi);
	}

	for (int i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *bi = &mi->blk[i];
		for (int j = i + 1; j < mi->nr_blks; j++) {
			struct numa_memblk *bj = &mi->blk[j];
			if (bi->end > bj->start && bi->start < bj->end) {
				if (bi->nid != bj->nid) {
					printk(KERN_ERR "NUMA: node %d [mem %#010Lx-%#010Lx] overlaps with node %d [mem %#010Lx-%#010Lx]\n",
					       bi->nid, static_cast<unsigned long long>(bi->start),
					       static_cast<unsigned long long>(bi->end - 1), bj->nid,
					       static_cast<unsigned long long>(bj->start),
					       static_cast<unsigned long long>(bj->end - 1));
					return -EINVAL;
				}
				printk(KERN_WARNING "NUMA: Warning: node %d [mem %#010Lx-%#010Lx] overlaps with itself [mem %#010Lx-%#010Lx]\n",
				       bi->nid, static_cast<unsigned long long>(bi->start),
				       static_cast<unsigned long long>(bi->end - 1),
				       static_cast<unsigned long long>(bj->start),
				       static_cast<unsigned long long>(bj->end - 1));
			}
			if (bi->nid != bj->nid)
				continue;
			// Two blocks of one node merge unless another node's memory
			// lies in the span they would cover together.
			const u64 start = min(bi->start, bj->start);
			const u64 end = max(bi->end, bj->end);
			bool blocked = false;
			for (int k = 0; k < mi->nr_blks && !blocked; k++) {
				const struct numa_memblk *bk = &mi->blk[k];
				blocked = bk->nid != bi->nid && bk->end > start && bk->start < end;
			}
			if (blocked)
				continue;
			printk(KERN_INFO "NUMA: Node %d [mem %#010Lx-%#010Lx] + [mem %#010Lx-%#010Lx] -> [mem %#010Lx-%#010Lx]\n",
			       bi->nid, static_cast<unsigned long long>(bi->start),
			       static_cast<unsigned long long>(bi->end - 1),
			       static_cast<unsigned long long>(bj->start),
			       static_cast<unsigned long long>(bj->end - 1),
			       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1));
			bi->start = start;
			bi->end = end;
			numa_remove_memblk_from(j--, mi);
		}
	}

	for (int i = mi->nr_blks; i < NR_NODE_MEMBLKS; i++)
		mi->blk[i] = {0, 0, NUMA_NO_NODE};
	return 0;
}

// The nodes must hold the machine's RAM, less one page short of 1 MiB at
// most (firmware holes that the memory map and the tables count apart).
extern "C" bool numa_meminfo_cover_memory(const struct numa_meminfo *mi)
{
	unsigned long numaram = 0;
	for (int i = 0; i < mi->nr_blks; i++) {
		const unsigned long s = static_cast<unsigned long>(mi->blk[i].start >> PAGE_SHIFT);
		const unsigned long e = static_cast<unsigned long>(mi->blk[i].end >> PAGE_SHIFT);
		const unsigned long absent = __absent_pages_in_range(mi->blk[i].nid, s, e);
		numaram += e - s;
		numaram = numaram >= absent ? numaram - absent : 0;
	}
	const unsigned long all = __absent_pages_in_range(MAX_NUMNODES, 0, max_pfn);
	const unsigned long e820ram = max_pfn >= all ? max_pfn - all : 0;
	constexpr unsigned long slack = (1UL << 20) >> PAGE_SHIFT;
	if (e820ram > numaram && e820ram - numaram >= slack) {
		printk(KERN_ERR "NUMA: nodes only cover %LuMB of your %LuMB e820 RAM. Not used.\n",
		       static_cast<unsigned long long>(pfn_bytes(numaram) >> 20),
		       static_cast<unsigned long long>(pfn_bytes(e820ram) >> 20));
		return false;
	}
	return true;
}

extern "C" void numa_reset_distance(void)
{
	if (numa_distance_cnt)
		numa_free_distance_table(numa_distance, static_cast<size_t>(numa_distance_cnt) *
								  static_cast<size_t>(numa_distance_cnt));
	numa_distance_cnt = 0;
	numa_distance = nullptr;
}

namespace {

// The table covers every node reported so far: parsed nodes and the nodes
// of the blocks.
int numa_alloc_distance()
{
	nodemask_t nodes = numa_nodes_parsed;
	for (int i = 0; i < numa_meminfo.nr_blks; i++)
		node_set(numa_meminfo.blk[i].nid, nodes);
	int cnt = 0;
	int nid;
	for_each_node_mask(nid, nodes)
		cnt = nid;
	cnt++;

	const size_t size = static_cast<size_t>(cnt) * static_cast<size_t>(cnt);
	u8 *table = numa_alloc_distance_table(size);
	if (!table) {
		printk(KERN_WARNING "NUMA: Warning: can't allocate distance table!\n");
		numa_distance = distance_alloc_failed;
		return -ENOMEM;
	}
	numa_distance = table;
	numa_distance_cnt = cnt;
	for (int i = 0; i < cnt; i++)
		for (int j = 0; j < cnt; j++)
			numa_distance[i * cnt + j] = i == j ? LOCAL_DISTANCE : REMOTE_DISTANCE;
	printk(KERN_DEBUG "NUMA: Initialized distance table, cnt=%d\n", cnt);
	return 0;
}

bool warned_out_of_bound;
bool warned_invalid_distance;

} // namespace

extern "C" void numa_set_distance(int from, int to, int distance)
{
	if (!numa_distance && numa_alloc_distance() < 0)
		return;
	if (from < 0 || to < 0 || from >= numa_distance_cnt || to >= numa_distance_cnt) {
		if (!warned_out_of_bound) {
			warned_out_of_bound = true;
			printk(KERN_WARNING "NUMA: Warning: node ids are out of bound, from=%d to=%d distance=%d\n",
			       from, to, distance);
		}
		return;
	}
	if (static_cast<unsigned int>(distance) > 0xff || (from == to && distance != LOCAL_DISTANCE)) {
		if (!warned_invalid_distance) {
			warned_invalid_distance = true;
			printk(KERN_WARNING "NUMA: Warning: invalid distance parameter, from=%d to=%d distance=%d\n",
			       from, to, distance);
		}
		return;
	}
	numa_distance[from * numa_distance_cnt + to] = static_cast<u8>(distance);
}

extern "C" int __node_distance(int from, int to)
{
	if (from >= numa_distance_cnt || to >= numa_distance_cnt || from < 0 || to < 0)
		return from == to ? LOCAL_DISTANCE : REMOTE_DISTANCE;
	return numa_distance[from * numa_distance_cnt + to];
}

extern "C" int memory_add_physaddr_to_nid(u64 start)
{
	const struct numa_meminfo *mi = &numa_meminfo;
	int nid = mi->blk[0].nid;
	for (int i = 0; i < mi->nr_blks; i++)
		if (mi->blk[i].start <= start && mi->blk[i].end > start)
			nid = mi->blk[i].nid;
	return nid;
}
