// Wake-up sources report their activation and deactivation as trace
// events, with the combined event counter after each change.
#include <trace/events/power.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_tracepoint.h>
#include <varno/pm_wakeup.h>
#include <varno/string.h>

namespace {

struct wakeup_seen {
	int calls;
	const char *name;
	unsigned int count;
};

void on_wakeup_event(void *data, const char *name, unsigned int count)
{
	// Other sources may come and go meanwhile: only ours is counted.
	if (!name || strcmp(name, "ktest_ws") != 0)
		return;
	auto *seen = static_cast<wakeup_seen *>(data);
	seen->calls++;
	seen->name = name;
	seen->count = count;
}

} // namespace

KTEST(wakeup_source, activation_and_deactivation_are_traced)
{
	struct wakeup_source *ws = wakeup_source_register("ktest_ws");
	KT_ASSERT(ws != nullptr);
	wakeup_seen on = {}, off = {};
	KT_ASSERT_EQ(trace_wakeup_source_activate.register_probe(on_wakeup_event, &on), 0);
	KT_ASSERT_EQ(trace_wakeup_source_deactivate.register_probe(on_wakeup_event, &off), 0);
	__pm_stay_awake(ws);
	__pm_stay_awake(ws); // already active: no second activation
	__pm_relax(ws);
	trace_wakeup_source_deactivate.unregister_probe(on_wakeup_event, &off);
	trace_wakeup_source_activate.unregister_probe(on_wakeup_event, &on);
	KT_EXPECT_EQ(on.calls, 1);
	KT_EXPECT_EQ(off.calls, 1);
	// The counter after activation has an event in progress.
	KT_EXPECT((on.count & 0xffffu) != 0);
	wakeup_source_unregister(ws);
}

KTEST(wakeup_source, timed_event_holds_the_source_until_it_runs_out)
{
	struct wakeup_source *ws = wakeup_source_register("ktest_timed_ws");
	KT_ASSERT(ws != nullptr);

	// No time: one event, over at once.
	__pm_wakeup_event(ws, 0);
	KT_EXPECT_EQ(ws->event_count, 1ul);
	KT_EXPECT(!ws->active);
	KT_EXPECT_EQ(ws->relax_count, ws->active_count);

	// A timed event keeps it active until its timer ends it.
	__pm_wakeup_event(ws, 20);
	KT_EXPECT(ws->active);
	KT_EXPECT(ws->timer_expires != 0);
	KT_EXPECT(ktest_wait_bounded([&] { return !READ_ONCE(ws->active); }, 60 * HZ));
	KT_EXPECT_EQ(ws->expire_count, 1ul);
	KT_EXPECT_EQ(ws->timer_expires, 0ul);

	// The later of two expiries wins.
	__pm_wakeup_event(ws, 60000);
	const unsigned long later = ws->timer_expires;
	__pm_wakeup_event(ws, 10);
	KT_EXPECT_EQ(ws->timer_expires, later);
	KT_EXPECT(timer_pending(&ws->timer));

	// Held by hand: the timer no longer ends it.
	__pm_stay_awake(ws);
	KT_EXPECT(!timer_pending(&ws->timer));
	KT_EXPECT_EQ(ws->timer_expires, 0ul);
	KT_EXPECT(ws->active);
	__pm_relax(ws);
	KT_EXPECT(!ws->active);
	KT_EXPECT_EQ(ws->expire_count, 1ul);

	// Relaxed while a long event is armed: the event goes with it, and a
	// shorter one after it ends at its own time.
	__pm_wakeup_event(ws, 60000);
	__pm_relax(ws);
	KT_EXPECT(!ws->active);
	KT_EXPECT(!timer_pending(&ws->timer));
	KT_EXPECT_EQ(ws->timer_expires, 0ul);
	__pm_wakeup_event(ws, 20);
	KT_EXPECT(time_before_eq(ws->timer_expires, jiffies + msecs_to_jiffies(20) + 1));
	KT_EXPECT(ktest_wait_bounded([&] { return !READ_ONCE(ws->active); }, 60 * HZ));
	KT_EXPECT_EQ(ws->expire_count, 2ul);
	wakeup_source_unregister(ws);
}
