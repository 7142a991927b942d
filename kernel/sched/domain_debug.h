// Two views of the scheduling domains for administrators (domain_debug.cpp):
// with the boot option "sched_debug", each processor's chain is printed
// with consistency checks whenever it is attached; and
// /proc/sys/kernel/sched_domain/cpuN/domainM holds every domain's
// balancing parameters as writable entries, rebuilt around every
// repartition. Both run under sched_domains_mutex, which the rebuild
// (topology.cpp) holds.
#pragma once

#include <varno/cpumask.h>
#include <varno/mutex.h>
#include <varno/sysctl.h>
#include <varno/types.h>

struct sched_domain;

// Serialises building, partitioning, the printout and the sysctl tree
// (topology.cpp).
extern struct mutex sched_domains_mutex;
// Scratch mask of the printout; under sched_domains_mutex.
extern struct cpumask sched_domains_tmpmask;

// Where the printout goes instead of the log while set (under
// sched_domains_mutex): its lines with their level as "<7>" (debug) or
// "<3>" (error) in front, continuations without, cut at the end of buf.
struct sd_debug_capture {
	char *buf;
	size_t size;
	size_t len;
};
extern struct sd_debug_capture *sd_debug_capture;

extern "C" {
// Set by the early boot option "sched_debug".
extern int sched_debug_enabled;

// Prints cpu's chain from sd up when sched_debug_enabled; none prints the
// detached form.
void sched_domain_debug(struct sched_domain *sd, int cpu);
// One level (the level-th from the bottom) of cpu's chain; groupmask is
// scratch. -1: the walk stops here (the domain does not balance).
int sched_domain_debug_one(struct sched_domain *sd, int cpu, int level, struct cpumask *groupmask);

// Builds and registers the tree from the processors' current chains.
void register_sched_domain_sysctl(void);
// Unregisters the tree (waiting out calls in progress) and frees it: no
// entry points into a domain after it returns.
void unregister_sched_domain_sysctl(void);
// A zeroed table of n entries, or none (n negative, no memory).
struct ctl_table *sd_alloc_ctl_entry(int n);
// Frees a table built here with the names and tables below it; *tablep
// becomes none.
void sd_free_ctl_entry(struct ctl_table **tablep);
}

// The "sched_domain" directory entry; its child is the table of
// processors while a tree is built (under sched_domains_mutex).
extern struct ctl_table sd_ctl_dir[];
// The registered tree, or none.
extern struct ctl_table_header *sd_sysctl_header;
// Bounds of the load-history index entries.
extern int min_load_idx;
extern int max_load_idx;
// Files in each "domainN" directory.
inline constexpr int sd_ctl_domain_files = 13;
