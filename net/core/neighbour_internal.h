// What the neighbour core's files share: the entry timer, the probe
// arithmetic, and the statistics file kept by the netlink side.
#pragma once

#include <varno/jiffies.h>
#include <varno/neighbour.h>
#include <varno/neighbour_rules.h>

extern "C" {
// The per-entry state timer; holds a reference while pending.
void neigh_timer_handler(unsigned long arg);
}

// The state machine's view of an entry's parameter set.
static inline struct neigh_fsm_parms neigh_fsm_parms_of(const struct neigh_parms *p)
{
	struct neigh_fsm_parms f{};
	f.reachable_time = static_cast<unsigned long>(p->reachable_time);
	f.delay_probe_time = static_cast<unsigned long>(neigh_var(p, NEIGH_VAR_DELAY_PROBE_TIME));
	f.retrans_time = static_cast<unsigned long>(neigh_var(p, NEIGH_VAR_RETRANS_TIME));
	f.ucast_probes = neigh_var(p, NEIGH_VAR_UCAST_PROBES);
	f.mcast_probes = neigh_var(p, NEIGH_VAR_MCAST_PROBES);
	f.app_probes = neigh_var(p, NEIGH_VAR_APP_PROBES);
	f.hz = HZ;
	return f;
}

// The most solicitations of a resolution round: unicast and application
// probes, plus multicast probes unless the entry is re-checking (PROBE).
static inline int neigh_max_probes(const struct neighbour *n)
{
	const struct neigh_fsm_parms f = neigh_fsm_parms_of(n->parms);
	return neigh_fsm_max_probes(&f, n->nud_state);
}

// The table's statistics file under the initial namespace's "stat"
// directory; 0 or a negative error.
int neigh_stat_file_create(struct neigh_table *tbl);
void neigh_stat_file_remove(struct neigh_table *tbl);
