// The topology table the domains are built from (topology.cpp), and the
// levels it gains for the distances between memory nodes
// (topology_numa.cpp).
#pragma once

#include <varno/cpumask.h>

struct notifier_block;

// The level's domains may overlap: their groups are built per processor.
constexpr int SDTL_OVERLAP = 0x01;

// The topology flags a level may give its domains.
constexpr int SD_TOPOLOGY_FLAGS = 0x0080 | 0x0100 | 0x0200 | 0x0800 | 0x4000;

// A NUMA level farther than this places no task away from its node at
// fork, exec or wake-up.
constexpr int numa_no_affine_distance = 30;

// One level of the topology table; the table ends with an entry without
// mask.
struct sched_domain_topology_level {
	const struct cpumask *(*mask)(int cpu);
	int (*sd_flags)(void);
	int flags;	// SDTL_OVERLAP
	int numa_level; // index into sched_domains_numa_distance
	const char *name;
};

extern "C" {
// The table in use; set_sched_topology replaces it before the domains are
// first built.
extern struct sched_domain_topology_level *sched_domain_topology;
void set_sched_topology(struct sched_domain_topology_level *tl);

// Distinct distances between nodes other than the local one, ascending,
// one NUMA level each; per level and node, the processors of the nodes
// within that distance. sched_domains_curr_level is the NUMA level being
// built (read by sd_numa_mask), under sched_domains_mutex.
extern int sched_domains_numa_levels;
extern int *sched_domains_numa_distance;
extern struct cpumask ***sched_domains_numa_masks;
extern int sched_domains_curr_level;

const struct cpumask *sd_numa_mask(int cpu);
int cpu_numa_flags(void);
// Finds the NUMA levels and appends them to the topology table.
void sched_init_numa(void);
// Hot-plug callback: keeps the NUMA levels' masks to the online
// processors.
int sched_domains_numa_masks_update(struct notifier_block *nfb, unsigned long action, void *hcpu);
}

struct sched_domain;

// Fills a new domain of table level `level` as built: its intervals from
// weight (the processors of the level's mask), its flags and balancing
// figures from the level's topology flags. Span, groups and links are the
// builder's.
void sd_init(struct sched_domain *sd, const struct sched_domain_topology_level &tl, int level, unsigned int weight);

// The warning of an inconsistent distance table: the text, then the table.
void sched_numa_warn(const char *str);
