// Processors' memory nodes on x86.
#pragma once

#include <varno/percpu.h>

#define NUMA_NO_NODE (-1)
#define LOCAL_DISTANCE 10
#define REMOTE_DISTANCE 20

DECLARE_EARLY_PER_CPU(int, x86_cpu_to_node_map);
DECLARE_PER_CPU(int, numa_node);

extern "C" {
// The node recorded for a processor at start-up (NUMA_NO_NODE when none).
int early_cpu_to_node(int cpu);
void set_cpu_numa_node(int cpu, int node);
// The memory node of a possible processor.
int cpu_to_node(int cpu);

// Distance between two memory nodes (10 for a node to itself).
int __node_distance(int from, int to);
// The node discovery at boot: firmware tables, then the AMD northbridge,
// then one node holding all memory.
void initmem_init(void);
void x86_numa_init(void);
// After the discovery: every processor with a known APIC id gets its node.
void init_cpu_to_node(void);
void setup_node_to_cpumask_map(void);
// A processor joins (identified) or leaves (unplugged) its node's mask.
void numa_add_cpu(int cpu);
void numa_remove_cpu(int cpu);
// The node of a processor from its APIC id (NUMA_NO_NODE when unknown).
int numa_cpu_node(int cpu);
// The node the firmware gave an APIC id (NUMA_NO_NODE when none, or when
// the id is out of the map's range).
int apicid_to_node(int apicid);
void numa_set_node(int cpu, int node);
void numa_clear_node(int cpu);
// The node that owns a physical address, for memory hot-plug.
int memory_add_physaddr_to_nid(u64 start);
}
static inline int node_distance(int from, int to) { return __node_distance(from, to); }
