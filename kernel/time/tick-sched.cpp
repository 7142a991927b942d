// Tickless operation. Present form: the idle loop does not stop the tick
// yet, so a processor never leaves periodic ticking for one-shot mode by
// itself, and the high-resolution switch is not offered (the same as
// booting with "highres=off" and without "nohz").
#include <varno/clockchips.h>

#include "tick-internal.h"

// The tickless-idle switch ("nohz="): off until idle can stop the tick.
extern "C" {
int tick_nohz_enabled;
}

// A one-shot capable device arrived: the switch is checked from the timer
// softirq, which never takes it while tickless operation is absent.
extern "C" void tick_oneshot_notify(void)
{
}

extern "C" int tick_check_oneshot_change(int)
{
	return 0;
}

extern "C" void tick_setup_sched_timer(void)
{
}

extern "C" void tick_cancel_sched_timer(int)
{
}

extern "C" void tick_clock_notify(void)
{
}
