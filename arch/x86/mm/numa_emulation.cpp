// Node emulation: "numa=fake=" carves the machine's node memory into more
// nodes than the firmware describes, interleaving the emulated nodes over
// the physical ones. Runs once inside a discovery attempt, on the boot
// processor; it reads only max_pfn, the boot allocator's absent-page counts
// and the distance table, so the host tests run it as it stands.
#include "numa_emulation_rules.h"
#include "numa_internal.h"

#include <asm/numa.h>
#include <asm/setup.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
// Emulated node to the physical node it was carved from; the identity
// without emulation. Read by numa_add_cpu for the life of the system.
int emu_nid_to_phys[MAX_NUMNODES];
}

namespace {

using numa_emu::dma32_end;
using numa_emu::node_grain;

// The text after "fake=", advanced as it is read; null without emulation.
char *emu_cmdline;

// The emulated blocks being built and the physical blocks consumed from
// the front as memory is carved off.
struct numa_meminfo emu_info __initdata;
struct numa_meminfo phys_info __initdata;

// Bytes of absent pages in [start, end), on any node.
u64 mem_hole_size(u64 start, u64 end)
{
	const unsigned long start_pfn = static_cast<unsigned long>((start + PAGE_SIZE - 1) >> PAGE_SHIFT);
	const unsigned long end_pfn = static_cast<unsigned long>(end >> PAGE_SHIFT);
	if (start_pfn >= end_pfn)
		return 0;
	return static_cast<u64>(__absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn)) << PAGE_SHIFT;
}

u64 usable_bytes(u64 start, u64 end) { return end - start - mem_hole_size(start, end); }

int emu_find_memblk_by_nid(int nid, const struct numa_meminfo *mi)
{
	for (int i = 0; i < mi->nr_blks; i++)
		if (mi->blk[i].nid == nid)
			return i;
	return -ENOENT;
}

int emu_setup_memblk(struct numa_meminfo *ei, struct numa_meminfo *pi, int nid, int phys_blk, u64 size)
{
	if (ei->nr_blks >= NR_NODE_MEMBLKS) {
		printk(KERN_ERR "NUMA: Too many emulated memblks, failing emulation\n");
		return -EINVAL;
	}
	struct numa_memblk *eb = &ei->blk[ei->nr_blks++];
	struct numa_memblk *pb = &pi->blk[phys_blk];
	*eb = {pb->start, pb->start + size, nid};
	if (emu_nid_to_phys[nid] == NUMA_NO_NODE)
		emu_nid_to_phys[nid] = nid;

	pb->start += size;
	if (pb->start >= pb->end) {
		WARN_ON_ONCE(pb->start > pb->end);
		numa_remove_memblk_from(phys_blk, pi);
	}
	printk(KERN_INFO "Faking node %d at [mem %#018Lx-%#018Lx] (%LuMB)\n", nid,
	       static_cast<unsigned long long>(eb->start), static_cast<unsigned long long>(eb->end - 1),
	       static_cast<unsigned long long>((eb->end - eb->start) >> 20));
	return 0;
}

// Where a node carved from [start, limit) ends, given the split's own
// first guess (a callable of start and limit).
template <typename FirstEnd>
int split_interleaved(struct numa_meminfo *ei, struct numa_meminfo *pi, u64 size, int nr_nodes,
		      FirstEnd first_end)
{
	nodemask_t physnode_mask = NODE_MASK_NONE;
	for (int i = 0; i < pi->nr_blks; i++)
		node_set(pi->blk[i].nid, physnode_mask);

	int nid = 0;
	while (!nodes_empty(physnode_mask)) {
		int i;
		for_each_node_mask(i, physnode_mask) {
			const int phys_blk = emu_find_memblk_by_nid(i, pi);
			if (phys_blk < 0) {
				node_clear(i, physnode_mask);
				continue;
			}
			const u64 start = pi->blk[phys_blk].start;
			const u64 limit = pi->blk[phys_blk].end;
			u64 end = first_end(nid, start, limit);
			// Too little left below 4 GiB for a node of its own.
			if (end < dma32_end && usable_bytes(end, dma32_end) < node_grain)
				end = dma32_end;
			// Too little left in the block for another node.
			if (usable_bytes(end, limit) < size)
				end = limit;
			if (int ret = emu_setup_memblk(ei, pi, nid++ % nr_nodes, phys_blk, min(end, limit) - start);
			    ret < 0)
				return ret;
		}
	}
	return 0;
}

// Grows end by grains until [start, end) holds size usable bytes, never
// past limit.
u64 grow_to_usable(u64 start, u64 end, u64 limit, u64 size)
{
	while (usable_bytes(start, end) < size) {
		end += node_grain;
		if (end > limit)
			return limit;
	}
	return end;
}

int split_nodes_interleave(struct numa_meminfo *ei, struct numa_meminfo *pi, u64 max_addr, unsigned long n)
{
	if (n < 1)
		return -1;
	int nr_nodes = static_cast<int>(min(n, static_cast<unsigned long>(MAX_NUMNODES)));
	if (n > MAX_NUMNODES)
		printk(KERN_INFO "numa=fake=%d too large, reducing to %d\n", static_cast<int>(n), MAX_NUMNODES);

	const numa_emu::count_plan plan =
		numa_emu::plan_count_split(usable_bytes(0, max_addr) >> PAGE_SHIFT, static_cast<u64>(nr_nodes));
	if (!plan.size) {
		printk(KERN_ERR "Not enough memory for each node.  NUMA emulation disabled.\n");
		return -1;
	}
	return split_interleaved(ei, pi, plan.size, nr_nodes, [&](int nid, u64 start, u64 limit) {
		u64 end = start + plan.size;
		if (static_cast<u64>(nid) < plan.big)
			end += node_grain;
		return grow_to_usable(start, end, limit, plan.size);
	});
}

u64 find_end_of_node(u64 start, u64 max_addr, u64 size)
{
	return grow_to_usable(start, start + size, max_addr, size);
}

int split_nodes_size_interleave(struct numa_meminfo *ei, struct numa_meminfo *pi, u64 max_addr, u64 size)
{
	if (!size)
		return -1;
	const u64 min_size = numa_emu::size_split_minimum(usable_bytes(0, max_addr));
	if (size < min_size) {
		printk(KERN_ERR "Fake node size %LuMB too small, increasing to %LuMB\n",
		       static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(min_size >> 20));
		size = min_size;
	}
	size &= ~(node_grain - 1);
	return split_interleaved(ei, pi, size, MAX_NUMNODES, [&](int, u64 start, u64 limit) {
		return find_end_of_node(start, limit, size);
	});
}

void set_identity_map()
{
	for (int i = 0; i < MAX_NUMNODES; i++)
		emu_nid_to_phys[i] = i;
}

// The physical distances, kept while the table is rebuilt for the
// emulated nodes; freed on every path.
class PhysDistanceCopy {
public:
	explicit PhysDistanceCopy(int cnt) : cnt_(cnt) {}
	PhysDistanceCopy(const PhysDistanceCopy &) = delete;
	PhysDistanceCopy &operator=(const PhysDistanceCopy &) = delete;
	~PhysDistanceCopy()
	{
		if (table_)
			numa_free_distance_table(table_, bytes());
	}

	bool fill()
	{
		table_ = numa_alloc_distance_table(bytes());
		if (!table_)
			return false;
		for (int i = 0; i < cnt_; i++)
			for (int j = 0; j < cnt_; j++)
				table_[i * cnt_ + j] = static_cast<u8>(__node_distance(i, j));
		return true;
	}

	// The derived distance between two emulated nodes' physical nodes.
	int distance(int physi, int physj) const
	{
		if (physi >= cnt_ || physj >= cnt_)
			return physi == physj ? LOCAL_DISTANCE : REMOTE_DISTANCE;
		return table_[physi * cnt_ + physj];
	}

private:
	size_t bytes() const { return static_cast<size_t>(cnt_) * static_cast<size_t>(cnt_); }

	int cnt_;
	u8 *table_ = nullptr;
};

// Rewrites every known APIC id's node from physical to emulated: the
// lowest emulated node carved from it, or node 0.
void remap_apicid_nodes()
{
	for (auto &node : __apicid_to_node) {
		if (node == NUMA_NO_NODE)
			continue;
		int j = 0;
		while (j < MAX_NUMNODES && emu_nid_to_phys[j] != node)
			j++;
		node = static_cast<s16>(j < MAX_NUMNODES ? j : 0);
	}
}

// Splits the physical blocks as the command line asks; 0 or negative.
int split_by_cmdline(u64 max_addr)
{
	int ret;
	if (numa_emu::cmdline_is_size(emu_cmdline)) {
		const u64 size = memparse(emu_cmdline, &emu_cmdline);
		ret = split_nodes_size_interleave(&emu_info, &phys_info, max_addr, size);
	} else {
		const unsigned long n = simple_strtoul(emu_cmdline, &emu_cmdline, 0);
		ret = split_nodes_interleave(&emu_info, &phys_info, max_addr, n);
	}
	if (*emu_cmdline == ':')
		emu_cmdline++;
	return ret;
}

} // namespace

extern "C" void __init numa_emu_cmdline(char *text)
{
	emu_cmdline = text;
}

extern "C" void __init numa_emulation(struct numa_meminfo *mi, int numa_dist_cnt)
{
	if (!emu_cmdline) {
		set_identity_map();
		return;
	}
	memset(&emu_info, 0, sizeof(emu_info));
	phys_info = *mi;
	for (int &phys : emu_nid_to_phys)
		phys = NUMA_NO_NODE;

	if (split_by_cmdline(static_cast<u64>(max_pfn) << PAGE_SHIFT) < 0) {
		set_identity_map();
		return;
	}
	if (numa_cleanup_meminfo(&emu_info) < 0) {
		printk(KERN_WARNING "NUMA: Warning: constructed meminfo invalid, disabling emulation\n");
		set_identity_map();
		return;
	}

	PhysDistanceCopy phys_dist(numa_dist_cnt);
	if (numa_dist_cnt && !phys_dist.fill()) {
		printk(KERN_WARNING "NUMA: Warning: can't allocate copy of distance table, disabling emulation\n");
		set_identity_map();
		return;
	}

	int max_emu_nid = 0;
	int dfl_phys_nid = NUMA_NO_NODE;
	for (int i = 0; i < MAX_NUMNODES; i++) {
		if (emu_nid_to_phys[i] == NUMA_NO_NODE)
			continue;
		max_emu_nid = i;
		if (dfl_phys_nid == NUMA_NO_NODE)
			dfl_phys_nid = emu_nid_to_phys[i];
	}
	if (dfl_phys_nid == NUMA_NO_NODE) {
		printk(KERN_WARNING "NUMA: Warning: can't determine default physical node, disabling emulation\n");
		set_identity_map();
		return;
	}

	*mi = emu_info;
	remap_apicid_nodes();
	for (int &phys : emu_nid_to_phys)
		if (phys == NUMA_NO_NODE)
			phys = dfl_phys_nid;

	// A value of the distance list counts only with a comma after it.
	numa_reset_distance();
	for (int i = 0; i <= max_emu_nid; i++) {
		for (int j = 0; j <= max_emu_nid; j++) {
			int dist;
			if (get_option(&emu_cmdline, &dist) != 2)
				dist = phys_dist.distance(emu_nid_to_phys[i], emu_nid_to_phys[j]);
			numa_set_distance(i, j, dist);
		}
	}
}
