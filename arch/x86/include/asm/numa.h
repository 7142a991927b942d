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
// No-NUMA boot: all memory belongs to node 0, which is online.
void initmem_init(void);
}
static inline int node_distance(int from, int to) { return __node_distance(from, to); }
