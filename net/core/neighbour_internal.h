// What the neighbour core's files share: the entry timer, the probe
// arithmetic, and the statistics file kept by the netlink side.
#pragma once

#include <varno/neighbour.h>

extern "C" {
// The per-entry state timer; holds a reference while pending.
void neigh_timer_handler(unsigned long arg);
}

// The most solicitations of a resolution round: unicast and application
// probes, plus multicast probes unless the entry is re-checking (PROBE).
static inline int neigh_max_probes(const struct neighbour *n)
{
	const struct neigh_parms *p = n->parms;
	return neigh_var(p, NEIGH_VAR_UCAST_PROBES) + neigh_var(p, NEIGH_VAR_APP_PROBES) +
	       ((n->nud_state & NUD_PROBE) ? 0 : neigh_var(p, NEIGH_VAR_MCAST_PROBES));
}

// The table's statistics file under the initial namespace's "stat"
// directory; 0 or a negative error.
int neigh_stat_file_create(struct neigh_table *tbl);
void neigh_stat_file_remove(struct neigh_table *tbl);
