// The neighbour resolution state machine as a transition table: each row
// is an entry state, its clock stamps and probe count, an event (the entry
// timer or a packet needing resolution) and what must follow.
#include <gtest/gtest.h>

#include <uapi/varno/neighbour.h>
#include <varno/neighbour_rules.h>

namespace {

// The defaults of the ARP table at 250 ticks a second.
constexpr neigh_fsm_parms DEFAULTS = {7500, 1250, 250, 3, 3, 0, 250};
constexpr unsigned long T0 = 100000;

struct TimerCase {
	const char *name;
	neigh_fsm_entry entry;
	unsigned long now;
	u8 want_state;
	bool want_probe;
	bool want_failed;
	bool want_notify;
	bool want_rearm;
	unsigned long want_next; // checked when rearmed
};

const TimerCase timer_cases[] = {
	{"reachable, confirmation fresh: waits for its end", {NUD_REACHABLE, T0, T0, 0}, T0 + 100, NUD_REACHABLE,
	 false, false, false, true, T0 + 7500},
	{"reachable, stale but used lately: delay", {NUD_REACHABLE, T0, T0 + 7000, 0}, T0 + 7501, NUD_DELAY, false,
	 false, false, true, T0 + 7501 + 1250},
	{"reachable, stale and unused: stale without timer", {NUD_REACHABLE, T0, T0, 0}, T0 + 9000, NUD_STALE, false,
	 false, true, false, 0},
	{"delay, confirmed meanwhile: reachable", {NUD_DELAY, T0 + 500, T0, 0}, T0 + 1250, NUD_REACHABLE, false,
	 false, true, true, T0 + 500 + 7500},
	{"delay, no confirmation: probe at once", {NUD_DELAY, T0, T0, 2}, T0 + 1251, NUD_PROBE, true, false, false,
	 true, T0 + 1251 + 250},
	{"incomplete below the maximum: another solicitation", {NUD_INCOMPLETE, 0, T0, 4}, T0 + 250, NUD_INCOMPLETE,
	 true, false, false, true, T0 + 500},
	{"incomplete at the maximum (3 unicast + 3 multicast): failed", {NUD_INCOMPLETE, 0, T0, 6}, T0 + 750,
	 NUD_FAILED, false, true, true, false, 0},
	{"probe at its maximum (3, no multicast): failed", {NUD_PROBE, 0, T0, 3}, T0 + 750, NUD_FAILED, false, true,
	 true, false, 0},
	{"probe below its maximum: another solicitation", {NUD_PROBE, 0, T0, 2}, T0 + 500, NUD_PROBE, true, false,
	 false, true, T0 + 750},
	{"stale has no timer: nothing changes", {NUD_STALE, T0, T0, 0}, T0 + 99999, NUD_STALE, false, false, false,
	 false, 0},
	{"permanent has no timer: nothing changes", {NUD_PERMANENT, T0, T0, 0}, T0 + 5, NUD_PERMANENT, false, false,
	 false, false, 0},
	{"a due time across the jiffies wrap still counts as fresh", {NUD_REACHABLE, ~0UL - 100, ~0UL - 100, 0}, 50,
	 NUD_REACHABLE, false, false, false, true, ~0UL - 100 + 7500},
};

TEST(NeighbourStateMachine, TimerTransitions)
{
	for (const TimerCase &c : timer_cases) {
		SCOPED_TRACE(c.name);
		const neigh_timer_result r = neigh_fsm_timer(&c.entry, &DEFAULTS, c.now);
		EXPECT_EQ(r.state, c.want_state);
		EXPECT_EQ(r.probe, c.want_probe);
		EXPECT_EQ(r.failed, c.want_failed);
		EXPECT_EQ(r.notify, c.want_notify);
		EXPECT_EQ(r.rearm, c.want_rearm);
		if (c.want_rearm) {
			EXPECT_EQ(r.next, c.want_next);
		}
	}
}

TEST(NeighbourStateMachine, ShortTimersAreRearmedHalfASecondAhead)
{
	neigh_fsm_parms fast = DEFAULTS;
	fast.retrans_time = 10;
	const neigh_fsm_entry e = {NUD_INCOMPLETE, 0, T0, 3};
	const neigh_timer_result r = neigh_fsm_timer(&e, &fast, T0);
	EXPECT_TRUE(r.rearm);
	EXPECT_EQ(r.next, T0 + 125);
}

struct EventCase {
	const char *name;
	neigh_fsm_parms parms;
	u8 state;
	u8 want_state;
	bool want_probe_now;
	bool want_queue;
	bool want_drop;
	unsigned long want_next; // 0: no timer armed
};

constexpr neigh_fsm_parms NO_MULTICAST = {7500, 1250, 250, 3, 0, 0, 250};
constexpr neigh_fsm_parms SHORT_RETRANS = {7500, 1250, 25, 3, 3, 0, 250};

const EventCase event_cases[] = {
	{"none: incomplete, first solicitation at once", DEFAULTS, NUD_NONE, NUD_INCOMPLETE, true, true, false,
	 T0 + 250},
	{"failed: resolves again", DEFAULTS, NUD_FAILED, NUD_INCOMPLETE, true, true, false, T0 + 250},
	{"retransmit below half a second waits half a second", SHORT_RETRANS, NUD_NONE, NUD_INCOMPLETE, true, true,
	 false, T0 + 125},
	{"no multicast or application probes: fails at first use", NO_MULTICAST, NUD_NONE, NUD_FAILED, false, false,
	 true, 0},
	{"stale: sends with the old address and waits in delay", DEFAULTS, NUD_STALE, NUD_DELAY, false, false, false,
	 T0 + 1250},
	{"incomplete: the packet queues, no new timer", DEFAULTS, NUD_INCOMPLETE, NUD_INCOMPLETE, false, true, false,
	 0},
	{"reachable: sends now", DEFAULTS, NUD_REACHABLE, NUD_REACHABLE, false, false, false, 0},
	{"probe: sends now", DEFAULTS, NUD_PROBE, NUD_PROBE, false, false, false, 0},
	{"no-ARP: sends now", DEFAULTS, NUD_NOARP, NUD_NOARP, false, false, false, 0},
};

TEST(NeighbourStateMachine, ResolutionStart)
{
	for (const EventCase &c : event_cases) {
		SCOPED_TRACE(c.name);
		const neigh_fsm_entry e = {c.state, 0, T0, 0};
		const neigh_event_result r = neigh_fsm_event(&e, &c.parms, T0);
		EXPECT_EQ(r.state, c.want_state);
		EXPECT_EQ(r.probe_now, c.want_probe_now);
		EXPECT_EQ(r.queue, c.want_queue);
		EXPECT_EQ(r.drop, c.want_drop);
		EXPECT_EQ(r.arm, c.want_next != 0);
		if (c.want_next) {
			EXPECT_EQ(r.next, c.want_next);
		}
	}
}

// The default round: probes start at the unicast count (3) against a
// maximum of 6, so solicitations go at 0 s, 1 s and 2 s and the entry
// fails at the 3 s expiry.
TEST(NeighbourStateMachine, DefaultRoundSolicitsThreeTimesThenFails)
{
	neigh_fsm_entry e = {NUD_NONE, 0, T0, 0};
	const neigh_event_result start = neigh_fsm_event(&e, &DEFAULTS, T0);
	ASSERT_TRUE(start.probe_now);
	e.state = start.state;
	e.probes = DEFAULTS.ucast_probes + 1; // the first solicitation went
	unsigned long now = start.next;
	int solicitations = 1;
	for (;;) {
		const neigh_timer_result r = neigh_fsm_timer(&e, &DEFAULTS, now);
		e.state = r.state;
		if (r.failed) {
			EXPECT_EQ(now, T0 + 3 * 250);
			break;
		}
		ASSERT_TRUE(r.probe);
		solicitations++;
		e.probes++;
		now = r.next;
		ASSERT_LT(solicitations, 10);
	}
	EXPECT_EQ(solicitations, 3);
}

} // namespace
