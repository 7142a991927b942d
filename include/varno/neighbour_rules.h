// The neighbour resolution state machine as pure arithmetic: what the
// entry timer and the resolution start do to an entry's state, given the
// clock and the entry's parameters. The neighbour core applies the result
// under the entry's lock.
#pragma once

#include <varno/types.h>

// Timing and probe parameters of the entry's set, in jiffies.
struct neigh_fsm_parms {
	unsigned long reachable_time;
	unsigned long delay_probe_time;
	unsigned long retrans_time;
	int ucast_probes;
	int mcast_probes;
	int app_probes;
	unsigned long hz; // one second: the shortest re-arm is half of it
};

struct neigh_fsm_entry {
	u8 state;
	unsigned long confirmed;
	unsigned long used;
	int probes;
};

enum class neigh_fsm_output : u8 {
	keep,      // the output operation stays
	connected, // install the connected output
	suspect,   // install the resolving output
};

// One expiry of the entry timer.
struct neigh_timer_result {
	u8 state;
	bool in_timer;  // the state was one with a timer at all
	bool updated;   // the state changed: stamp `updated`
	bool reset_probes;
	bool failed;    // resolution failed: report the queued packets
	bool notify;
	bool rearm;     // arm the timer at `next`
	bool probe;     // send a solicitation
	neigh_fsm_output output;
	unsigned long next;
};

// Resolution start for a packet (__neigh_event_send).
struct neigh_event_result {
	u8 state;
	bool updated;
	bool set_probes;  // probes = the unicast probe count
	bool arm;         // arm the timer at `next`
	bool probe_now;   // send the first solicitation at once
	bool drop;        // no probes allowed: the packet is freed
	bool queue;       // the packet waits on the entry (result 1)
	unsigned long next;
};

extern "C" {
// The most solicitations of a resolution round in a state.
int neigh_fsm_max_probes(const struct neigh_fsm_parms *p, u8 state);
struct neigh_timer_result neigh_fsm_timer(const struct neigh_fsm_entry *e, const struct neigh_fsm_parms *p,
					  unsigned long now);
struct neigh_event_result neigh_fsm_event(const struct neigh_fsm_entry *e, const struct neigh_fsm_parms *p,
					  unsigned long now);
}
