// The broadcast device: a stand-in global device becomes the broadcast
// device, takes over the event of a processor whose local timer stops in
// deep idle, wakes it through the timer's broadcast operation, and hands
// the event back when the processor leaves idle.
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/hrtimer.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/tick.h>
#include <varno/timekeeping.h>

#include "tick-internal.h"

namespace {

// The stand-in broadcast device: a global one-shot device that takes
// absolute times and fires only when the test, playing its hardware, calls
// its handler once the programmed time has come.
struct Standin {
	int programmed;                 // set_next_ktime calls
	enum clock_event_mode last_mode;
	int refuse;                     // answer set_next_ktime with -EINVAL
	int refused;                    // and how often it did
} standin_state;

int standin_set_next_ktime(ktime_t, struct clock_event_device *)
{
	if (standin_state.refuse) {
		standin_state.refused++;
		return -EINVAL;
	}
	standin_state.programmed++;
	return 0;
}

void standin_set_mode(enum clock_event_mode mode, struct clock_event_device *)
{
	standin_state.last_mode = mode;
}

// Registered once and kept: a broadcast device cannot be unbound.
struct clock_event_device standin = {
	.event_handler = nullptr,
	.set_next_event = nullptr,
	.set_next_ktime = standin_set_next_ktime,
	.next_event = KTIME_MAX,
	.max_delta_ns = ~0ULL >> 1,
	.min_delta_ns = 1,
	.mult = 1,
	.shift = 0,
	.mode = CLOCK_EVT_MODE_UNUSED,
	.features = CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_KTIME,
	.retries = 0,
	.broadcast = nullptr,
	.set_mode = standin_set_mode,
	.suspend = nullptr,
	.resume = nullptr,
	.min_delta_ticks = 1,
	.max_delta_ticks = ~0UL,
	.name = "broadcast-standin",
	.rating = 400,
	.irq = -1,
	.bound_on = -1,
	.cpumask = nullptr,
	.list = {nullptr, nullptr},
	.owner = nullptr,
};

// The broadcast operation of the idle processor's own device, wrapped so
// that the test sees each wake-up the broadcast device sends.
void (*saved_broadcast)(const struct cpumask *);
int broadcasts_to_other;
int other_cpu;

void counting_broadcast(const struct cpumask *mask)
{
	if (cpumask_test_cpu(other_cpu, mask))
		__atomic_add_fetch(&broadcasts_to_other, 1, __ATOMIC_RELAXED);
	saved_broadcast(mask);
}

// What the idle processor does and sees, each step run on it.
struct IdleSide {
	struct hrtimer timer;
	ktime_t expires;
	int fired;          // the timer's callback ran
	int fired_on;       // and on which processor
	int result;         // of the notification
	enum clock_event_mode mode; // its device's mode after it
};

enum hrtimer_restart idle_timer_fn(struct hrtimer *timer)
{
	auto *side = container_of(timer, IdleSide, timer);
	side->fired_on = raw_smp_processor_id();
	__atomic_store_n(&side->fired, 1, __ATOMIC_RELEASE);
	return HRTIMER_NORESTART;
}

// Arms a timer 20 ms ahead on this processor and goes into "deep idle":
// the broadcast device takes over its events and its own timer stops.
void enter_deep_idle(void *arg)
{
	auto *side = static_cast<IdleSide *>(arg);
	side->expires = ktime_add_ns(ktime_get(), 20 * NSEC_PER_MSEC);
	hrtimer_start(&side->timer, side->expires, HRTIMER_MODE_ABS_PINNED);
	int cpu = smp_processor_id();
	side->result = clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu);
	side->mode = this_cpu_ptr(&tick_cpu_device)->evtdev->mode;
}

void leave_deep_idle(void *arg)
{
	auto *side = static_cast<IdleSide *>(arg);
	int cpu = smp_processor_id();
	side->result = clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
	side->mode = this_cpu_ptr(&tick_cpu_device)->evtdev->mode;
}

void arm_timer(void *arg)
{
	auto *side = static_cast<IdleSide *>(arg);
	side->expires = ktime_add_ns(ktime_get(), 10 * NSEC_PER_MSEC);
	hrtimer_start(&side->timer, side->expires, HRTIMER_MODE_ABS_PINNED);
}

// Waits until the other processor's tick device has gone one-shot with
// broadcasting in one-shot mode too; whether that came before the limit.
bool wait_until_oneshot_broadcast()
{
	return ktest_wait_bounded(
		[] { return tick_get_device(other_cpu)->mode == TICKDEV_MODE_ONESHOT && tick_broadcast_oneshot_active(); });
}

// Once the other processor runs one-shot behind the broadcast device, has
// its broadcasts counted (counting_broadcast hands them on to the one
// saved) and readies side's timer; "" when done, else what failed.
const char *count_broadcasts_of(struct clock_event_device *local, IdleSide &side)
{
	if (!wait_until_oneshot_broadcast())
		return "the other processor did not go one-shot behind the broadcast device";
	// A case that stopped early left the counting in place: wrapping it
	// again would hand each broadcast on to itself.
	if (local->broadcast != counting_broadcast)
		saved_broadcast = local->broadcast;
	if (!saved_broadcast)
		return "the local timer has no broadcast to hand on to";
	local->broadcast = counting_broadcast;
	hrtimer_init(&side.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	side.timer.function = idle_timer_fn;
	return "";
}

// The broadcast device's interrupt, once its time has come.
void play_standin_interrupt()
{
	IrqSaveGuard irqs_off;
	if (ktime_get() >= standin.next_event)
		standin.event_handler(&standin);
}

// Looks once a jiffy: a wait that ends on its bound must fail the case,
// not hold the processor from the soft-lockup watchdog.
bool wait_until_fired(IdleSide &side, bool play_broadcast)
{
	return ktest_wait_bounded([&] {
		if (__atomic_load_n(&side.fired, __ATOMIC_ACQUIRE))
			return true;
		if (play_broadcast)
			play_standin_interrupt();
		return __atomic_load_n(&side.fired, __ATOMIC_ACQUIRE) != 0;
	});
}

// Picks the other processor and gives its own timer in *local (nullptr
// when it has none); why the test cannot run here, or nullptr.
const char *choose_other_cpu(struct clock_event_device **local)
{
	other_cpu = ktest_other_online_cpu();
	if (other_cpu < 0)
		return "needs a second online processor";
	*local = tick_get_device(other_cpu)->evtdev;
	if (*local && !((*local)->features & CLOCK_EVT_CAP_C3STOP))
		return "the local timer keeps running in deep idle (ARAT)";
	return nullptr;
}

// Registers the stand-in once for the cases that share it: a broadcast
// device cannot be unbound, nor registered twice.
void install_standin()
{
	static bool registered;
	if (registered)
		return;
	registered = true;
	standin.cpumask = cpu_possible_mask;
	clockevents_register_device(&standin);
}

// The start of the cases that share the stand-in: the other processor
// chosen as choose_other_cpu does and, where the case can run, the
// stand-in registered.
const char *choose_other_cpu_for_standin(struct clock_event_device **local)
{
	const char *why = choose_other_cpu(local);
	if (!why && *local)
		install_standin();
	return why;
}

// Once the other processor is out of the broadcast masks its own timer
// wakes it: no broadcast is played, none is sent, and a new timer still
// fires there.
void expect_woken_by_its_own_timer(struct ktest *__kt, IdleSide &side)
{
	const int broadcasts = __atomic_load_n(&broadcasts_to_other, __ATOMIC_RELAXED);
	side.fired = 0;
	KT_ASSERT_EQ(smp_call_function_single(other_cpu, arm_timer, &side, 1), 0);
	KT_EXPECT(wait_until_fired(side, false));
	KT_EXPECT_EQ(side.fired_on, other_cpu);
	KT_EXPECT_EQ(__atomic_load_n(&broadcasts_to_other, __ATOMIC_RELAXED), broadcasts);
}

} // namespace

// Registers the stand-in for the rest of the boot: run by name.
KTEST_MANUAL(tick_broadcast, a_processor_whose_timer_stops_is_woken_by_the_broadcast_device)
{
	KtestStayOnProcessor pinned;
	struct clock_event_device *local = nullptr;
	// A global one-shot device of higher rating than the one there
	// becomes the broadcast device.
	if (const char *why = choose_other_cpu_for_standin(&local))
		KT_SKIP(why);
	KT_ASSERT(local != nullptr);
	KT_ASSERT(tick_is_broadcast_device(&standin));
	KT_EXPECT(tick_broadcast_oneshot_available());
	// With it, the processors whose timer stops may go one-shot.
	static IdleSide side;
	KT_ASSERT_STREQ(count_broadcasts_of(local, side), "");

	// Deep idle: the processor's own timer is shut down and the broadcast
	// device is programmed for no later than its event. The broadcast
	// device fires (the test is its hardware) and wakes the idle
	// processor, whose own timer runs there. Anything else that wakes that
	// processor meanwhile (an interrupt for other work, while this one
	// waits to be run by a loaded host) runs its expired timer on the way
	// out of idle, and the round is played again.
	constexpr int ROUNDS = 10;
	for (int round = 0; round < ROUNDS; round++) {
		const int programmed = standin_state.programmed;
		side.fired = 0;
		KT_ASSERT_EQ(smp_call_function_single(other_cpu, enter_deep_idle, &side, 1), 0);
		KT_EXPECT_EQ(side.result, 0);
		KT_EXPECT_EQ(side.mode, CLOCK_EVT_MODE_SHUTDOWN);
		KT_EXPECT(cpumask_test_cpu(other_cpu, tick_get_broadcast_oneshot_mask()));
		// In a later round the device may still hold an earlier event of
		// the round before, which serves this one too.
		if (round == 0)
			KT_EXPECT(standin_state.programmed > programmed);
		KT_EXPECT_EQ(standin_state.last_mode, CLOCK_EVT_MODE_ONESHOT);
		KT_EXPECT(standin.next_event <= side.expires);

		KT_EXPECT(wait_until_fired(side, true));
		KT_EXPECT_EQ(side.fired_on, other_cpu);
		if (__atomic_load_n(&broadcasts_to_other, __ATOMIC_RELAXED) > 0)
			break;
		KT_ASSERT_EQ(smp_call_function_single(other_cpu, leave_deep_idle, &side, 1), 0);
	}
	KT_EXPECT(__atomic_load_n(&broadcasts_to_other, __ATOMIC_RELAXED) > 0);

	// The hand-back: leaving idle takes the processor out of the broadcast
	// masks and its own device is in one-shot mode again.
	KT_ASSERT_EQ(smp_call_function_single(other_cpu, leave_deep_idle, &side, 1), 0);
	KT_EXPECT_EQ(side.result, 0);
	KT_EXPECT_EQ(side.mode, CLOCK_EVT_MODE_ONESHOT);
	KT_EXPECT(!cpumask_test_cpu(other_cpu, tick_get_broadcast_oneshot_mask()));

	// From now on its own timer wakes it.
	expect_woken_by_its_own_timer(KT_CURRENT, side);
	local->broadcast = saved_broadcast;
}

// The broadcast handler programs the device for the earliest event it
// still has to deliver and goes round again only when that time has
// passed meanwhile: a device that refuses the time for another reason
// would refuse it on every round, with interrupts off and the lock held.
// Shares the stand-in of the case above: run by name.
KTEST_MANUAL(tick_broadcast, a_device_that_refuses_its_event_does_not_hold_the_handler)
{
	KtestStayOnProcessor pinned;
	struct clock_event_device *local = nullptr;
	if (const char *why = choose_other_cpu_for_standin(&local))
		KT_SKIP(why);
	KT_ASSERT(local != nullptr);
	KT_ASSERT(tick_is_broadcast_device(&standin));
	static IdleSide side;
	KT_ASSERT_STREQ(count_broadcasts_of(local, side), "");

	side.fired = 0;
	KT_ASSERT_EQ(smp_call_function_single(other_cpu, enter_deep_idle, &side, 1), 0);
	KT_EXPECT_EQ(side.result, 0);
	bool due_already;
	{
		// The device's interrupt before any event is due: nothing to
		// deliver, one event to program, and the device refuses it.
		IrqSaveGuard irqs_off;
		// The idle processor's earliest event, which the handler serves:
		// its timer's or an earlier one it had (a tick, a timer-list
		// expiry), never later than the timer's.
		const ktime_t event = READ_ONCE(local->next_event);
		standin_state.refused = 0;
		__atomic_store_n(&standin_state.refuse, 1, __ATOMIC_RELAXED);
		standin.event_handler(&standin);
		__atomic_store_n(&standin_state.refuse, 0, __ATOMIC_RELAXED);
		due_already = ktime_get() >= event;
	}
	// A host slow enough to pass that event before the handler ran leaves
	// it delivered and nothing to program: no refusal to count.
	if (!due_already) {
		KT_EXPECT_EQ(standin_state.refused, 1);
		KT_EXPECT(standin.next_event <= side.expires);
	}

	// Leaving idle hands the event back to the processor's own timer.
	KT_ASSERT_EQ(smp_call_function_single(other_cpu, leave_deep_idle, &side, 1), 0);
	KT_EXPECT_EQ(side.result, 0);
	KT_EXPECT(wait_until_fired(side, true));
	KT_EXPECT_EQ(side.fired_on, other_cpu);
	// The refused time stays the device's event: once it has passed, its
	// interrupt finds nobody to serve and leaves the device idle for the
	// cases that follow.
	KT_EXPECT(ktest_wait_bounded([] {
		play_standin_interrupt();
		return standin.next_event == KTIME_MAX;
	}));
	local->broadcast = saved_broadcast;
}

namespace {

// The idle processor woken by something else, that leaves idle only once
// an event its own device took meanwhile has passed.
struct LateExit {
	IdleSide *early;        // the timer of that earlier event
	ktime_t event;          // its own device's event before the exit
	ktime_t broadcast_at;   // the broadcast device's event before the exit
	ktime_t broadcast_then; // and after it
	int result;
	int forced;             // left in the force mask
};

void leave_after_an_earlier_event(void *arg)
{
	auto *late = static_cast<LateExit *>(arg);
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	// The interrupt that woke it: its own device runs one-shot again and
	// takes an event before the broadcast device's.
	tick_check_oneshot_broadcast_this_cpu();
	late->early->expires = ktime_add_ns(ktime_get(), 200 * NSEC_PER_USEC);
	hrtimer_start(&late->early->timer, late->early->expires, HRTIMER_MODE_ABS_PINNED);
	late->event = dev->next_event;
	late->broadcast_at = standin.next_event;
	// Interrupts stay off: the exit comes after that event, before its
	// interrupt. The bound only keeps a fault from holding the processor.
	const ktime_t bound = ktime_add_ns(late->event, NSEC_PER_SEC);
	while (ktime_get() <= late->event && ktime_get() < bound)
		cpu_relax();
	int cpu = smp_processor_id();
	late->result = clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
	late->broadcast_then = standin.next_event;
	late->forced = tick_check_broadcast_expired();
}

void ask_forced(void *arg)
{
	*static_cast<int *>(arg) = tick_check_broadcast_expired();
}

// Plays the broadcast device until it has sent the other processor a
// wake-up beyond `before`; whether that came before the limit.
bool wait_until_broadcast_beyond(int before)
{
	return ktest_wait_bounded([before] {
		if (__atomic_load_n(&broadcasts_to_other, __ATOMIC_RELAXED) > before)
			return true;
		play_standin_interrupt();
		return false;
	});
}

} // namespace

// A processor that leaves deep idle after its event time is left for the
// broadcast handler to wake (it polls in idle meanwhile, and its next entry
// does not program the broadcast device). When another interrupt had woken
// it and its own device took an event earlier than the broadcast device's,
// leaving must bring the broadcast device forward, or nothing wakes it.
// Shares the stand-in of the case above: run by name.
KTEST_MANUAL(tick_broadcast, a_processor_that_leaves_idle_after_its_event_is_woken_by_the_broadcast_device)
{
	KtestStayOnProcessor pinned;
	struct clock_event_device *local = nullptr;
	if (const char *why = choose_other_cpu_for_standin(&local))
		KT_SKIP(why);
	KT_ASSERT(local != nullptr);
	KT_ASSERT(tick_is_broadcast_device(&standin));
	static IdleSide side, early;
	KT_ASSERT_STREQ(count_broadcasts_of(local, side), "");
	hrtimer_init(&early.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	early.timer.function = idle_timer_fn;

	// A try shows nothing when the broadcast device already waits for an
	// event no later than the early one (a tick of the other processor
	// that came first): it is played out and made again.
	LateExit late{};
	const unsigned long limit = jiffies + KTEST_WAIT_LIMIT;
	for (;;) {
		KT_ASSERT(time_before(jiffies, limit));
		side.fired = 0;
		early.fired = 0;
		KT_ASSERT_EQ(smp_call_function_single(other_cpu, enter_deep_idle, &side, 1), 0);
		KT_ASSERT_EQ(side.result, 0);
		late = LateExit{&early, 0, 0, 0, -1, 0};
		KT_ASSERT_EQ(smp_call_function_single(other_cpu, leave_after_an_earlier_event, &late, 1), 0);
		KT_EXPECT_EQ(late.result, 0);
		if (late.event < late.broadcast_at)
			break;
		KT_ASSERT(wait_until_fired(side, true));
		KT_ASSERT(wait_until_fired(early, true));
	}
	// Left after its event, not yet delivered: the handler will wake it,
	// and the broadcast device now fires for that event.
	KT_EXPECT(late.forced);
	KT_EXPECT(late.broadcast_then <= late.event);

	// The broadcast device fires and wakes the processor, which leaves
	// the force mask; both its timers run there.
	const int before = __atomic_load_n(&broadcasts_to_other, __ATOMIC_RELAXED);
	KT_EXPECT(wait_until_broadcast_beyond(before));
	int forced = -1;
	KT_ASSERT_EQ(smp_call_function_single(other_cpu, ask_forced, &forced, 1), 0);
	KT_EXPECT_EQ(forced, 0);
	KT_EXPECT(wait_until_fired(early, false));
	KT_EXPECT_EQ(early.fired_on, other_cpu);
	KT_EXPECT(wait_until_fired(side, false));
	KT_EXPECT_EQ(side.fired_on, other_cpu);
	hrtimer_cancel(&early.timer);
	hrtimer_cancel(&side.timer);
	local->broadcast = saved_broadcast;
}

// Switching broadcast on for a processor that is not online says so and
// changes nothing.
KTEST(tick_broadcast, broadcast_on_for_an_offline_processor_is_ignored)
{
	int cpu = nr_cpu_ids;
	if (cpu >= NR_CPUS)
		KT_SKIP("every processor number is possible");
	cpumask_t before;
	cpumask_copy(&before, tick_get_broadcast_mask());
	printk(KERN_INFO "ktest-expect: tick-broadcast: ignoring broadcast for offline CPU #%d\n", cpu);
	KT_EXPECT_EQ(clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ON, &cpu), 0);
	KT_EXPECT(cpumask_equal(&before, tick_get_broadcast_mask()));
}

// A device that stops in deep idle depends on broadcast; one without a
// broadcast operation is told so once, and the stand-in operation it gets
// reports its failure once however often it is called. In one-shot
// broadcast the set-up only clears the processor from the one-shot masks,
// so a processor number that is not possible changes nothing else.
KTEST(tick_broadcast, a_device_without_broadcast_operation_is_reported_once)
{
	int cpu = nr_cpu_ids;
	if (cpu >= NR_CPUS)
		KT_SKIP("every processor number is possible");
	if (!tick_broadcast_oneshot_active())
		KT_SKIP("broadcast is still periodic");
	static const char depends[] = "ktest-stops depends on broadcast, but no broadcast function available";
	static const char failed[] = "Failed to broadcast timer tick. Some CPUs may be unresponsive.";
	if (ktest_log_count(depends) < 0)
		KT_SKIP("the kernel log is not kept");
	if (ktest_log_count("depends on broadcast, but no broadcast function available") > 0 ||
	    ktest_log_count(failed) > 0)
		KT_SKIP("a device of this machine was reported already");
	struct clock_event_device first = {};
	first.name = "ktest-stops";
	first.features = CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_C3STOP;
	struct clock_event_device second = first;

	KT_EXPECT_EQ(tick_device_uses_broadcast(&first, cpu), 0);
	KT_EXPECT_EQ(tick_device_uses_broadcast(&second, cpu), 0);
	KT_ASSERT(first.broadcast != nullptr);
	KT_EXPECT(second.broadcast == first.broadcast);
	KT_EXPECT_EQ(ktest_log_count(depends), 1);

	first.broadcast(cpumask_of(0));
	second.broadcast(cpumask_of(0));
	KT_EXPECT_EQ(ktest_log_count(failed), 1);
	KT_EXPECT(!cpumask_test_cpu(cpu, tick_get_broadcast_mask()));
}

namespace {

// One step of the emulated-device case on a processor: with its next
// event at `at` (as a stopped tick leaves it, the test timer armed there
// when `timer` is given), it goes into "deep idle".
struct EmulatedStep {
	ktime_t at;
	IdleSide *timer;
	int result;
	enum clock_event_mode mode;
	int bound_on;
};

void enter_with_next_event(void *arg)
{
	auto *step = static_cast<EmulatedStep *>(arg);
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	if (step->timer)
		hrtimer_start(&step->timer->timer, step->at, HRTIMER_MODE_ABS_PINNED);
	clockevents_program_event(dev, step->at, true);
	int cpu = smp_processor_id();
	step->result = clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu);
	step->mode = dev->mode;
	step->bound_on = tick_get_broadcast_device()->evtdev->bound_on;
}

// The carrier's step runs on this processor: its own device is put back
// at once, since the carrier never sleeps.
void carrier_enter(EmulatedStep *step)
{
	IrqSaveGuard irqs_off;
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	const ktime_t own = dev->next_event;
	enter_with_next_event(step);
	clockevents_program_event(dev, own, true);
}

bool wait_until_idle_broadcast(struct clock_event_device *bc)
{
	return ktest_wait_bounded([bc] { return __atomic_load_n(&bc->next_event, __ATOMIC_RELAXED) == KTIME_MAX; });
}

} // namespace

// Without a global timer, a high-resolution timer on a processor that stays
// awake plays the broadcast device. Replaces the broadcast device for the
// rest of the boot: run by name.
KTEST_MANUAL(tick_broadcast, the_emulated_device_wakes_a_processor_whose_timer_stops)
{
	KtestStayOnProcessor pinned;
	const int carrier = raw_smp_processor_id();
	struct clock_event_device *local = nullptr;
	if (const char *why = choose_other_cpu(&local))
		KT_SKIP(why);
	KT_ASSERT(local != nullptr);

	// A machine without a global timer: the global device there gives up
	// its place (its rating below the emulation's) while the emulation
	// registers, and is not offered again.
	struct clock_event_device *global = tick_get_broadcast_device()->evtdev;
	if (global && !(global->features & CLOCK_EVT_CAP_HRTIMER)) {
		const int rating = global->rating;
		global->rating = -1;
		tick_setup_hrtimer_broadcast();
		global->rating = rating;
	} else {
		tick_setup_hrtimer_broadcast();
	}
	struct clock_event_device *bc = tick_get_broadcast_device()->evtdev;
	KT_ASSERT(bc != nullptr);
	KT_ASSERT_EQ(bc->features, CLOCK_EVT_CAP_ONESHOT | CLOCK_EVT_CAP_KTIME | CLOCK_EVT_CAP_HRTIMER);
	KT_EXPECT_EQ(bc->rating, 0);
	KT_EXPECT(tick_broadcast_oneshot_available());
	// A second set-up changes nothing.
	tick_setup_hrtimer_broadcast();
	KT_EXPECT(tick_get_broadcast_device()->evtdev == bc);
	// Both the wait and the tries below end by this time.
	const unsigned long limit = jiffies + KTEST_WAIT_LIMIT;
	static IdleSide side;
	KT_ASSERT_STREQ(count_broadcasts_of(local, side), "");

	// The event of both steps lies `margin` ahead. A try proves nothing
	// and is made again when the emulation's timer fired before the other
	// processor entered (that one then found it idle and took it over: the
	// margin widens), or when another interrupt woke the other processor
	// first (its own device is then set going again, as on any wake-up,
	// and serves the event itself).
	bool shown = false;
	for (s64 margin = 20 * NSEC_PER_MSEC; !shown && time_before(jiffies, limit);) {
		KT_ASSERT(wait_until_idle_broadcast(bc));
		side.fired = 0;
		const int broadcasts = __atomic_load_n(&broadcasts_to_other, __ATOMIC_RELAXED);
		const ktime_t at = ktime_add_ns(ktime_get(), static_cast<u64>(margin));

		// The processor whose event comes first carries the emulation's
		// timer and is refused deep idle; its own device keeps running.
		EmulatedStep own{at, nullptr, 0, CLOCK_EVT_MODE_UNUSED, -2};
		carrier_enter(&own);
		KT_EXPECT_EQ(own.result, -EBUSY);
		KT_EXPECT_EQ(own.bound_on, carrier);
		KT_EXPECT_EQ(own.mode, CLOCK_EVT_MODE_ONESHOT);
		KT_EXPECT(!cpumask_test_cpu(carrier, tick_get_broadcast_oneshot_mask()));

		// The other processor's event comes no earlier: its own timer
		// stops and the emulation, bound to the carrier, serves it.
		EmulatedStep other{at, &side, 0, CLOCK_EVT_MODE_UNUSED, -2};
		KT_ASSERT_EQ(smp_call_function_single(other_cpu, enter_with_next_event, &other, 1), 0);
		if (other.result == 0) {
			KT_EXPECT_EQ(other.mode, CLOCK_EVT_MODE_SHUTDOWN);
			KT_EXPECT_EQ(other.bound_on, carrier);
		} else {
			// Too late: it carries the emulation itself now.
			KT_EXPECT_EQ(other.result, -EBUSY);
			KT_EXPECT_EQ(other.bound_on, other_cpu);
			margin *= 2;
		}

		// The other processor's timer runs there, and it leaves idle.
		KT_ASSERT(wait_until_fired(side, false));
		KT_EXPECT_EQ(side.fired_on, other_cpu);
		KT_ASSERT_EQ(smp_call_function_single(other_cpu, leave_deep_idle, &side, 1), 0);
		KT_EXPECT_EQ(side.result, 0);
		KT_EXPECT_EQ(side.mode, CLOCK_EVT_MODE_ONESHOT);
		KT_EXPECT(!cpumask_test_cpu(other_cpu, tick_get_broadcast_oneshot_mask()));
		shown = other.result == 0 && __atomic_load_n(&broadcasts_to_other, __ATOMIC_RELAXED) > broadcasts;
	}
	// The emulation's timer, on the carrier, woke the other processor.
	KT_ASSERT(shown);
	// Nothing left to deliver, the emulation's timer stops.
	KT_EXPECT(wait_until_idle_broadcast(bc));

	// Its own timer wakes it again: no broadcast is sent.
	expect_woken_by_its_own_timer(KT_CURRENT, side);
	local->broadcast = saved_broadcast;
}
