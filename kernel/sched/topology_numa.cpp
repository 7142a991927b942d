// The NUMA levels of the scheduling domains: one level per distinct
// distance between memory nodes, each domain spanning the processors of
// the nodes within that distance of its processor's node. Node 0's row of
// the distance table stands for every row; with sched_debug the other
// rows are read too and checked against it.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/kernel.h>
#include <varno/nodemask.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/topology.h>

#include "domain_debug.h"
#include "sched.h"
#include "topology.h"

extern "C" {
constinit int sched_domains_numa_levels;
constinit int *sched_domains_numa_distance;
constinit struct cpumask ***sched_domains_numa_masks;
constinit int sched_domains_curr_level;

const struct cpumask *sd_numa_mask(int cpu)
{
	return sched_domains_numa_masks[sched_domains_curr_level][cpu_to_node(cpu)];
}

int cpu_numa_flags(void)
{
	return SD_NUMA;
}
}

void sched_numa_warn(const char *str)
{
	static constinit bool done;
	if (done)
		return;
	done = true;
	pr_warn("ERROR: %s\n\n", str);
	for (int i = 0; i < nr_node_ids; i++) {
		char row[3 * MAX_NUMNODES + 1];
		size_t len = 0;
		for (int j = 0; j < nr_node_ids; j++)
			len += static_cast<size_t>(scnprintf(row + len, sizeof(row) - len, "%02d ", node_distance(i, j)));
		pr_warn("  %s\n", row);
	}
	pr_warn("\n");
}

namespace {

bool is_numa_level(const int *distance, int levels, int d)
{
	for (int i = 0; i < levels; i++) {
		if (distance[i] == d)
			return true;
	}
	return false;
}

// Appends to distance[] the distances of row i larger than the largest
// found so far, ascending; returns the new count. With sched_debug the
// row is also checked against node 0's.
int scan_distance_row(int i, int *distance, int levels)
{
	if (sched_debug_enabled) {
		for (int j = 0; j < nr_node_ids; j++) {
			const int d = node_distance(i, j);
			if (d != node_distance(j, i))
				sched_numa_warn("Node-distance not symmetric");
			if (i && d != node_distance(0, 0) && !is_numa_level(distance, levels, d))
				sched_numa_warn("Node-0 not representative");
		}
	}
	int curr = levels ? distance[levels - 1] : node_distance(0, 0);
	// At most one level per node: a table with more distinct distances
	// (only possible across rows) keeps the nearest ones.
	while (levels < nr_node_ids) {
		int next = curr;
		for (int j = 0; j < nr_node_ids; j++) {
			const int d = node_distance(i, j);
			if (d > curr && (next == curr || d < next))
				next = d;
		}
		if (next == curr)
			break;
		distance[levels++] = next;
		curr = next;
	}
	return levels;
}

void free_numa_masks(struct cpumask ***masks, int levels)
{
	if (!masks)
		return;
	for (int i = 0; i < levels; i++) {
		if (!masks[i])
			continue;
		for (int j = 0; j < nr_node_ids; j++)
			kfree(masks[i][j]);
		kfree(masks[i]);
	}
	kfree(masks);
}

// Per level and node, the processors of the nodes within the level's
// distance; none without memory.
struct cpumask ***alloc_numa_masks(const int *distance, int levels)
{
	auto ***masks = static_cast<struct cpumask ***>(kcalloc(static_cast<size_t>(levels),
								     sizeof(struct cpumask **), GFP_KERNEL));
	if (!masks)
		return nullptr;
	for (int i = 0; i < levels; i++) {
		masks[i] = static_cast<struct cpumask **>(kcalloc(static_cast<size_t>(nr_node_ids),
								   sizeof(struct cpumask *), GFP_KERNEL));
		if (!masks[i]) {
			free_numa_masks(masks, levels);
			return nullptr;
		}
		for (int j = 0; j < nr_node_ids; j++) {
			auto *mask = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
			if (!mask) {
				free_numa_masks(masks, levels);
				return nullptr;
			}
			masks[i][j] = mask;
			for (int k = 0; k < nr_node_ids; k++) {
				if (node_distance(j, k) <= distance[i])
					cpumask_or(mask, mask, cpumask_of_node(k));
			}
		}
	}
	return masks;
}

} // namespace

extern "C" void sched_init_numa(void)
{
	auto *distance = static_cast<int *>(kcalloc(static_cast<size_t>(nr_node_ids), sizeof(int), GFP_KERNEL));
	if (!distance)
		return;
	const int rows = sched_debug_enabled ? nr_node_ids : 1;
	int levels = 0;
	for (int i = 0; i < rows; i++)
		levels = scan_distance_row(i, distance, levels);
	if (!levels) {
		kfree(distance);
		return;
	}
	struct cpumask ***masks = alloc_numa_masks(distance, levels);
	int existing = 0;
	while (sched_domain_topology[existing].mask)
		existing++;
	auto *tl = masks ? static_cast<struct sched_domain_topology_level *>(
				   kcalloc(static_cast<size_t>(existing + levels + 1),
					   sizeof(struct sched_domain_topology_level), GFP_KERNEL))
			 : nullptr;
	if (!tl) {
		free_numa_masks(masks, levels);
		kfree(distance);
		return;
	}
	for (int i = 0; i < existing; i++)
		tl[i] = sched_domain_topology[i];
	for (int i = 0; i < levels; i++)
		tl[existing + i] = {sd_numa_mask, cpu_numa_flags, SDTL_OVERLAP, i, "NUMA"};
	sched_domains_numa_distance = distance;
	sched_domains_numa_masks = masks;
	sched_domain_topology = tl;
	sched_domains_numa_levels = levels;
}

extern "C" int sched_domains_numa_masks_update(struct notifier_block *, unsigned long action, void *hcpu)
{
	const auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_ONLINE: {
		const int node = cpu_to_node(static_cast<int>(cpu));
		for (int i = 0; i < sched_domains_numa_levels; i++) {
			for (int j = 0; j < nr_node_ids; j++) {
				if (node_distance(j, node) <= sched_domains_numa_distance[i])
					cpumask_set_cpu(cpu, sched_domains_numa_masks[i][j]);
			}
		}
		return NOTIFY_OK;
	}
	case CPU_EV_DEAD:
		for (int i = 0; i < sched_domains_numa_levels; i++) {
			for (int j = 0; j < nr_node_ids; j++)
				cpumask_clear_cpu(cpu, sched_domains_numa_masks[i][j]);
		}
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}
