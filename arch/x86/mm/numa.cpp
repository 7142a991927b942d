// Processors' memory nodes. Until the NUMA discovery fills it, every
// processor's early node is NUMA_NO_NODE.
#include <asm/numa.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/percpu.h>

extern "C" {
// One more than the highest possible node number: every node may exist
// until the memory nodes are known.
int nr_node_ids = MAX_NUMNODES;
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

// Without a distance table, every other node is remote.
extern "C" int __node_distance(int from, int to)
{
	return from == to ? LOCAL_DISTANCE : REMOTE_DISTANCE;
}

// Smallest form of the NUMA discovery: one node holding all memory.
extern "C" void __init initmem_init(void)
{
	nodes_clear(node_states[N_POSSIBLE]);
	node_set(0, node_states[N_POSSIBLE]);
	// The whole range splits no region, so neither array has to grow.
	WARN_ON(memblock_set_node(0, ~static_cast<phys_addr_t>(0), &memblock.memory, 0));
	WARN_ON(memblock_set_node(0, ~static_cast<phys_addr_t>(0), &memblock.reserved, 0));
	node_set_online(0);
}
