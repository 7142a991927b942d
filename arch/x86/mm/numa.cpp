// Memory nodes: the discovery at boot (firmware methods in a fixed order,
// then one node holding all memory), the node records, and which
// processors belong to which node.
//
// Everything up to init_cpu_to_node runs once on the boot processor before
// the others start; the node-to-processor masks change later only under
// the processor hot-plug lock, with atomic bit operations.
#include "numa_internal.h"

#include <asm/apic.h>
#include <asm/numa.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/topology.h>

extern "C" {
// One more than the highest possible node number: every node may exist
// until the memory nodes are known.
int nr_node_ids = MAX_NUMNODES;

struct cpumask node_to_cpumask_map[MAX_NUMNODES];
}

DEFINE_EARLY_PER_CPU(int, x86_cpu_to_node_map, NUMA_NO_NODE);

// The node of each processor as the memory allocators read it.
DEFINE_PER_CPU(int, numa_node) = NUMA_NO_NODE;

extern "C" int early_cpu_to_node(int cpu)
{
	return early_per_cpu(x86_cpu_to_node_map, cpu);
}

extern "C" void set_cpu_numa_node(int cpu, int node)
{
	per_cpu(numa_node, cpu) = node;
}

extern "C" int cpu_to_node(int cpu)
{
	return per_cpu(numa_node, cpu);
}

extern "C" const struct cpumask *cpumask_of_node(int node)
{
	return &node_to_cpumask_map[node];
}

// "numa=off", "numa=noacpi", "numa=fake=...": each prefix that matches
// applies.
static int __init numa_setup(char *opt)
{
	if (!opt)
		return -EINVAL;
	if (!strncmp(opt, "off", 3))
		numa_off = 1;
	if (!strncmp(opt, "fake=", 5))
		numa_emu_cmdline(opt + 5);
	if (!strncmp(opt, "noacpi", 6))
		acpi_numa = -1;
	return 0;
}
early_param("numa", numa_setup);

extern "C" u8 *__init numa_alloc_distance_table(size_t size)
{
	const phys_addr_t phys = memblock_find_in_range(0, static_cast<phys_addr_t>(max_pfn_mapped) << PAGE_SHIFT, size, PAGE_SIZE);
	if (!phys || memblock_reserve(phys, size))
		return nullptr;
	return static_cast<u8 *>(__va(phys));
}

extern "C" void __init numa_free_distance_table(u8 *table, size_t size)
{
	WARN_ON(memblock_free(__pa(table), size));
}

extern "C" int numa_cpu_node(int cpu)
{
	const int apicid = early_per_cpu(x86_cpu_to_apicid, cpu);
	if (apicid == BAD_APICID)
		return NUMA_NO_NODE;
	return __apicid_to_node[apicid];
}

extern "C" int apicid_to_node(int apicid)
{
	if (apicid < 0 || apicid >= MAX_LOCAL_APIC)
		return NUMA_NO_NODE;
	return __apicid_to_node[apicid];
}

extern "C" void numa_set_node(int cpu, int node)
{
	int *early_map = early_per_cpu_ptr(x86_cpu_to_node_map);
	if (early_map) {
		early_map[cpu] = node;
		return;
	}
	per_cpu(x86_cpu_to_node_map, cpu) = node;
	set_cpu_numa_node(cpu, node);
}

extern "C" void numa_clear_node(int cpu)
{
	numa_set_node(cpu, NUMA_NO_NODE);
}

namespace {

int __init numa_register_memblks(struct numa_meminfo *mi)
{
	node_states[N_POSSIBLE] = numa_nodes_parsed;
	for (int i = 0; i < mi->nr_blks; i++)
		if (mi->blk[i].start != mi->blk[i].end)
			node_set(mi->blk[i].nid, node_states[N_POSSIBLE]);
	if (WARN_ON(nodes_empty(node_states[N_POSSIBLE])))
		return -EINVAL;

	for (int i = 0; i < mi->nr_blks; i++) {
		const struct numa_memblk *mb = &mi->blk[i];
		WARN_ON(memblock_set_node(mb->start, mb->end - mb->start, &memblock.memory, mb->nid));
	}

	if (!numa_meminfo_cover_memory(mi))
		return -EINVAL;
	return 0;
}

// The node record lives in the node's own memory when it has room.
void __init setup_node_data(int nid, u64 start, u64 end)
{
	const size_t nd_size = round_up(sizeof(pg_data_t), PAGE_SIZE);
	start = round_up(start, 0x800000ULL);
	printk(KERN_INFO "Initmem setup node %d [mem %#010Lx-%#010Lx]\n", nid,
	       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1));

	phys_addr_t nd_pa = memblock_alloc_nid(nd_size, 64, nid);
	if (!nd_pa)
		nd_pa = __memblock_alloc_base(nd_size, 64, MEMBLOCK_ALLOC_ACCESSIBLE);
	if (!nd_pa) {
		printk(KERN_ERR "Cannot find %zu bytes in node %d\n", nd_size, nid);
		return;
	}
	auto *nd = static_cast<pg_data_t *>(__va(nd_pa));
	printk(KERN_INFO "  NODE_DATA [mem %#010Lx-%#010Lx]\n", static_cast<unsigned long long>(nd_pa),
	       static_cast<unsigned long long>(nd_pa + nd_size - 1));
	const int tnid = early_pfn_to_nid(static_cast<unsigned long>(nd_pa >> PAGE_SHIFT));
	if (tnid != nid)
		printk(KERN_INFO "    NODE_DATA(%d) on node %d\n", nid, tnid);

	node_data[nid] = nd;
	memset(nd, 0, sizeof(*nd));
	nd->node_id = nid;
	nd->node_start_pfn = static_cast<unsigned long>(start >> PAGE_SHIFT);
	nd->node_spanned_pages = static_cast<unsigned long>((end - start) >> PAGE_SHIFT);
	node_set_online(nid);
}

void __init setup_online_nodes(const struct numa_meminfo *mi)
{
	int nid;
	for_each_node_mask(nid, node_states[N_POSSIBLE]) {
		u64 start = static_cast<u64>(max_pfn) << PAGE_SHIFT;
		u64 end = 0;
		for (int i = 0; i < mi->nr_blks; i++) {
			if (mi->blk[i].nid != nid)
				continue;
			start = min(mi->blk[i].start, start);
			end = max(mi->blk[i].end, end);
		}
		if (start >= end)
			continue;
		// A node too small to hold its record and the kernel's
		// per-node data is left out.
		if (end && end - start < 0x400000ULL)
			continue;
		setup_node_data(nid, start, end);
	}
}

// Processors still without a node are spread over the online nodes.
void __init numa_init_array()
{
	int rr = first_node(node_states[N_ONLINE]);
	for (int i = 0; i < nr_cpu_ids; i++) {
		if (early_cpu_to_node(i) != NUMA_NO_NODE)
			continue;
		numa_set_node(i, rr);
		rr = next_node(rr, node_states[N_ONLINE]);
		if (rr == MAX_NUMNODES)
			rr = first_node(node_states[N_ONLINE]);
	}
}

// Memory of a node that holds kernel data cannot be taken away again.
void __init numa_clear_kernel_node_hotplug()
{
	nodemask_t kernel_nodes = NODE_MASK_NONE;
	for (int i = 0; i < numa_meminfo.nr_blks; i++) {
		const struct numa_memblk *mb = &numa_meminfo.blk[i];
		WARN_ON(memblock_set_node(mb->start, mb->end - mb->start, &memblock.reserved, mb->nid));
	}
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const int nid = memblock.reserved.regions[i].nid;
		if (nid >= 0 && nid < MAX_NUMNODES)
			node_set(nid, kernel_nodes);
	}
	for (int i = 0; i < numa_meminfo.nr_blks; i++) {
		const struct numa_memblk *mb = &numa_meminfo.blk[i];
		if (node_isset(mb->nid, kernel_nodes))
			WARN_ON(memblock_clear_hotplug(mb->start, mb->end - mb->start));
	}
}

int __init numa_init(int (*init_func)())
{
	// Every processor starts on no node; NUMA_NO_NODE is all ones, so the
	// table is filled bytewise rather than one entry at a time.
	static_assert(static_cast<s16>(NUMA_NO_NODE) == static_cast<s16>(0xffff));
	memset(__apicid_to_node, 0xff, sizeof(__apicid_to_node));
	nodes_clear(numa_nodes_parsed);
	nodes_clear(node_states[N_POSSIBLE]);
	nodes_clear(node_states[N_ONLINE]);
	nr_online_nodes = 0;
	memset(&numa_meminfo, 0, sizeof(numa_meminfo));
	const phys_addr_t all = ~static_cast<phys_addr_t>(0);
	WARN_ON(memblock_set_node(0, all, &memblock.memory, MAX_NUMNODES));
	WARN_ON(memblock_set_node(0, all, &memblock.reserved, MAX_NUMNODES));
	WARN_ON(memblock_clear_hotplug(0, all));
	numa_reset_distance();

	if (int ret = init_func(); ret < 0)
		return ret;
	if (int ret = numa_cleanup_meminfo(&numa_meminfo); ret < 0)
		return ret;
	numa_emulation(&numa_meminfo, numa_distance_cnt);
	if (int ret = numa_register_memblks(&numa_meminfo); ret < 0)
		return ret;
	setup_online_nodes(&numa_meminfo);
	memblock_dump_all();

	for (int i = 0; i < nr_cpu_ids; i++) {
		const int nid = early_cpu_to_node(i);
		if (nid == NUMA_NO_NODE)
			continue;
		if (!node_online(nid))
			numa_clear_node(i);
	}
	numa_init_array();
	numa_clear_kernel_node_hotplug();
	return 0;
}

int __init dummy_numa_init()
{
	printk(KERN_INFO "%s\n", numa_off ? "NUMA turned off" : "No NUMA configuration found");
	const u64 end = static_cast<u64>(max_pfn) << PAGE_SHIFT;
	printk(KERN_INFO "Faking a node at [mem %#018Lx-%#018Lx]\n", 0ULL,
	       static_cast<unsigned long long>(end - 1));
	node_set(0, numa_nodes_parsed);
	numa_add_memblk(0, 0, end);
	return 0;
}

// The online node nearest to a node; ties go to the lowest number.
int __init find_near_online_node(int node)
{
	int best = NUMA_NO_NODE;
	int min_val = INT_MAX;
	int n;
	for_each_online_node(n) {
		const int val = node_distance(node, n);
		if (val < min_val) {
			min_val = val;
			best = n;
		}
	}
	return best;
}

} // namespace

extern "C" void __init x86_numa_init(void)
{
	if (!numa_off) {
		if (!numa_init(x86_acpi_numa_init))
			return;
		if (!numa_init(amd_numa_init))
			return;
	}
	numa_init(dummy_numa_init);
}

extern "C" void __init initmem_init(void)
{
	x86_numa_init();
}

extern "C" void __init init_cpu_to_node(void)
{
	BUG_ON(!early_per_cpu_ptr(x86_cpu_to_apicid));
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(static_cast<unsigned int>(cpu)))
			continue;
		const int apicid = early_per_cpu(x86_cpu_to_apicid, cpu);
		if (apicid == BAD_APICID)
			continue;
		int node = __apicid_to_node[apicid];
		if (node == NUMA_NO_NODE)
			continue;
		if (!node_online(node))
			node = find_near_online_node(node);
		numa_set_node(cpu, node);
	}
}

extern "C" void __init setup_node_to_cpumask_map(void)
{
	if (nr_node_ids == MAX_NUMNODES)
		setup_nr_node_ids();
	printk(KERN_DEBUG "Node to cpumask map for %d nodes\n", nr_node_ids);
}

extern "C" void numa_add_cpu(int cpu)
{
	const int nid = early_cpu_to_node(cpu);
	BUG_ON(nid == NUMA_NO_NODE || !node_online(nid));
	// Every emulated node carved from the processor's physical node.
	int i;
	for_each_online_node(i)
		if (emu_nid_to_phys[i] == emu_nid_to_phys[nid])
			cpumask_set_cpu(static_cast<unsigned int>(cpu), &node_to_cpumask_map[i]);
}

extern "C" void numa_remove_cpu(int cpu)
{
	int i;
	for_each_online_node(i)
		cpumask_clear_cpu(cpu, &node_to_cpumask_map[i]);
}
