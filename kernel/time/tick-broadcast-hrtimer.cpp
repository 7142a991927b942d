// The emulated broadcast device, for a machine without a global timer: a
// high-resolution timer on one processor plays the device. The processor
// that carries the timer is refused deep idle (the one-shot broadcast code
// answers -EBUSY there), so its local timer keeps running and fires the
// emulation for the others.
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/rcupdate.h>
#include <varno/smp.h>
#include <varno/tick.h>

#include "tick-internal.h"

namespace {

struct hrtimer bctimer;

// The callers may run in the idle loop, where RCU does not watch the
// processor: the timer code's locks and lookups need it to.
class RcuNonIdleSection {
public:
	[[nodiscard]] RcuNonIdleSection() { rcu_irq_enter(); }
	~RcuNonIdleSection() { rcu_irq_exit(); }
	RcuNonIdleSection(const RcuNonIdleSection &) = delete;
	RcuNonIdleSection &operator=(const RcuNonIdleSection &) = delete;
};

int bc_set_next(ktime_t expires, struct clock_event_device *bc)
{
	RcuNonIdleSection rcu;
	const int cpu = smp_processor_id();
	// Started afresh here, the timer binds the device to this processor.
	if (hrtimer_try_to_cancel(&bctimer) >= 0 && hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS_PINNED) == 0) {
		bc->bound_on = cpu;
	} else if (bc->bound_on == cpu) {
		// Called from the running callback (through the broadcast
		// handler): the callback restarts the timer at the new time.
		hrtimer_set_expires(&bctimer, expires);
	}
	return 0;
}

void bc_set_mode(enum clock_event_mode mode, struct clock_event_device *)
{
	if (mode == CLOCK_EVT_MODE_SHUTDOWN)
		hrtimer_try_to_cancel(&bctimer);
}

constinit struct clock_event_device ce_broadcast_hrtimer = {
	.event_handler = nullptr,
	.set_next_event = nullptr,
	.set_next_ktime = bc_set_next,
	.next_event = KTIME_MAX,
	.max_delta_ns = KTIME_MAX,
	.min_delta_ns = 1,
	.mult = 1,
	.shift = 0,
	.mode = CLOCK_EVT_MODE_UNUSED,
	.features = CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_KTIME | CLOCK_EVT_CAP_HRTIMER,
	.retries = 0,
	.broadcast = nullptr,
	.set_mode = bc_set_mode,
	.suspend = nullptr,
	.resume = nullptr,
	.min_delta_ticks = 1,
	.max_delta_ticks = ~0UL,
	.name = nullptr,
	.rating = 0,
	// No interrupt line of its own: the timer runs in the local timer's.
	.irq = -1,
	.bound_on = -1,
	.cpumask = nullptr,
	.list = {nullptr, nullptr},
	.owner = nullptr,
};
static_assert((CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_KTIME | CLOCK_EVT_CAP_HRTIMER) == 0x86);

enum hrtimer_restart bc_handler(struct hrtimer *)
{
	ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);
	return ce_broadcast_hrtimer.next_event != KTIME_MAX ? HRTIMER_RESTART : HRTIMER_NORESTART;
}

bool registered;

} // namespace

// Registers the emulated broadcast device once; a later call changes
// nothing. It becomes the broadcast device only where no other device
// serves (its rating is the lowest).
extern "C" void tick_setup_hrtimer_broadcast(void)
{
	if (__atomic_exchange_n(&registered, true, __ATOMIC_ACQ_REL))
		return;
	hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	bctimer.function = bc_handler;
	ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
	clockevents_register_device(&ce_broadcast_hrtimer);
}
