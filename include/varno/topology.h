// Which processors belong to which memory node.
#pragma once

#include <asm/numa.h>
#include <varno/cpumask.h>
#include <varno/nodemask.h>

extern "C" {
// The processors of each node; bits change with processor hot-plug.
extern struct cpumask node_to_cpumask_map[MAX_NUMNODES];
const struct cpumask *cpumask_of_node(int node);
}
