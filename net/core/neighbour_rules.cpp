// The neighbour resolution state machine (see <varno/neighbour_rules.h>).
#include <uapi/varno/neighbour.h>
#include <varno/neighbour_rules.h>

namespace {
constexpr bool before_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) <= 0; }
} // namespace

extern "C" {

int neigh_fsm_max_probes(const struct neigh_fsm_parms *p, u8 state)
{
	return p->ucast_probes + p->app_probes + ((state & NUD_PROBE) ? 0 : p->mcast_probes);
}

struct neigh_timer_result neigh_fsm_timer(const struct neigh_fsm_entry *e, const struct neigh_fsm_parms *p,
					  unsigned long now)
{
	struct neigh_timer_result r{};
	r.state = e->state;
	r.output = neigh_fsm_output::keep;
	r.next = now + p->hz;
	if (!(e->state & NUD_IN_TIMER))
		return r;
	r.in_timer = true;

	int probes = e->probes;
	if (e->state & NUD_REACHABLE) {
		if (before_eq(now, e->confirmed + p->reachable_time)) {
			r.next = e->confirmed + p->reachable_time;
		} else if (before_eq(now, e->used + p->delay_probe_time)) {
			r.state = NUD_DELAY;
			r.updated = true;
			r.output = neigh_fsm_output::suspect;
			r.next = now + p->delay_probe_time;
		} else {
			r.state = NUD_STALE;
			r.updated = true;
			r.output = neigh_fsm_output::suspect;
			r.notify = true;
		}
	} else if (e->state & NUD_DELAY) {
		if (before_eq(now, e->confirmed + p->delay_probe_time)) {
			r.state = NUD_REACHABLE;
			r.updated = true;
			r.output = neigh_fsm_output::connected;
			r.notify = true;
			r.next = e->confirmed + p->reachable_time;
		} else {
			r.state = NUD_PROBE;
			r.updated = true;
			r.reset_probes = true;
			probes = 0;
			r.next = now + p->retrans_time;
		}
	} else {
		// INCOMPLETE or PROBE: the next solicitation.
		r.next = now + p->retrans_time;
	}

	if ((r.state & (NUD_INCOMPLETE | NUD_PROBE)) && probes >= neigh_fsm_max_probes(p, r.state)) {
		r.state = NUD_FAILED;
		r.notify = true;
		r.failed = true;
	}
	if (r.state & NUD_IN_TIMER) {
		if (static_cast<long>(r.next - (now + p->hz / 2)) < 0)
			r.next = now + p->hz / 2;
		r.rearm = true;
	}
	r.probe = r.state & (NUD_INCOMPLETE | NUD_PROBE);
	return r;
}

struct neigh_event_result neigh_fsm_event(const struct neigh_fsm_entry *e, const struct neigh_fsm_parms *p,
					  unsigned long now)
{
	struct neigh_event_result r{};
	r.state = e->state;
	if (e->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		return r;
	if (!(e->state & (NUD_STALE | NUD_INCOMPLETE))) {
		if (p->mcast_probes + p->app_probes) {
			r.state = NUD_INCOMPLETE;
			r.set_probes = true;
			r.updated = true;
			const unsigned long wait = p->retrans_time > p->hz / 2 ? p->retrans_time : p->hz / 2;
			r.arm = true;
			r.next = now + wait;
			r.probe_now = true;
		} else {
			r.state = NUD_FAILED;
			r.updated = true;
			r.drop = true;
			return r;
		}
	} else if (e->state & NUD_STALE) {
		r.state = NUD_DELAY;
		r.updated = true;
		r.arm = true;
		r.next = now + p->delay_probe_time;
	}
	r.queue = r.state == NUD_INCOMPLETE;
	return r;
}

} // extern "C"
