// Wake-up sources report their activation and deactivation as trace
// events, with the combined event counter after each change.
#include "pm_device_ktest.h"

#include <trace/events/power.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_tracepoint.h>
#include <varno/ktest_seq.h>
#include <varno/ktest_wait.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>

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

namespace {

unsigned int registered_events()
{
	unsigned int count;
	pm_get_wakeup_count(&count, false);
	return count;
}

struct WakeupTestDevice {
	struct device dev;
	explicit WakeupTestDevice(const char *name)
	{
		pm_ktest::init_device(&dev, name);
	}
	~WakeupTestDevice()
	{
		device_init_wakeup(&dev, false);
		pm_runtime_remove(&dev);
		put_device(&dev);
	}
};

// The listing of all sources, in a buffer the caller frees.
char *wakeup_sources_listing()
{
	return ktest_seq_show(16384, [](struct seq_file *m) { wakeup_sources_stats_show(m, nullptr); });
}

struct count_reader {
	unsigned int count;
	bool idle;
	bool done;
};

int read_count_blocking(void *data)
{
	auto *r = static_cast<count_reader *>(data);
	r->idle = pm_get_wakeup_count(&r->count, true);
	__atomic_store_n(&r->done, true, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

// A source registered for one test, relaxed and unregistered on every
// way out: one left active would keep an event in progress for every
// later test.
struct TestSource {
	struct wakeup_source *ws;
	explicit TestSource(const char *name) : ws(wakeup_source_register(name)) {}
	~TestSource()
	{
		if (ws) {
			__pm_relax(ws);
			wakeup_source_unregister(ws);
		}
	}
	TestSource(const TestSource &) = delete;
	TestSource &operator=(const TestSource &) = delete;
};

} // namespace

KTEST(wakeup_source, a_saved_count_is_overtaken_by_the_next_event)
{
	TestSource source("ktest_saved_ws");
	struct wakeup_source *ws = source.ws;
	KT_ASSERT(ws != nullptr);
	// A count that is not current is refused and leaves checking off.
	KT_EXPECT(!pm_save_wakeup_count(registered_events() + 1));
	KT_EXPECT(!pm_wakeup_pending());

	// Other sources may be active or signal meanwhile: wait until a save
	// holds.
	KT_ASSERT(ktest_wait_bounded([] { return pm_save_wakeup_count(registered_events()); }));
	const unsigned long before = ws->wakeup_count;
	__pm_wakeup_event(ws, 0);
	// The event counts as one that came while checking was armed.
	KT_EXPECT_EQ(ws->wakeup_count, before + 1);
	KT_EXPECT(pm_wakeup_pending());
	// The pending wakeup disarmed checking.
	KT_EXPECT(!events_check_enabled);
	KT_EXPECT(!pm_wakeup_pending());
	__pm_wakeup_event(ws, 0);
	KT_EXPECT_EQ(ws->wakeup_count, before + 1);
}

KTEST(wakeup_source, reading_the_count_waits_for_events_in_progress)
{
	TestSource source("ktest_reader_ws");
	struct wakeup_source *ws = source.ws;
	KT_ASSERT(ws != nullptr);
	__pm_stay_awake(ws);
	unsigned int count;
	KT_EXPECT(!pm_get_wakeup_count(&count, false));

	static count_reader reader;
	reader = {};
	struct task_struct *t = ktest_start_bound_thread(read_count_blocking, &reader, "ktest_wakecount",
							 raw_smp_processor_id());
	KT_ASSERT(!IS_ERR(t));
	// Blocked until the event ends.
	KT_EXPECT(ktest_wait_bounded([&] { return READ_ONCE(t->state) == TASK_INTERRUPTIBLE; }));
	KT_EXPECT(!__atomic_load_n(&reader.done, __ATOMIC_ACQUIRE));
	const unsigned int held = registered_events();
	__pm_relax(ws);
	KT_EXPECT(ktest_wait_bounded([&] { return __atomic_load_n(&reader.done, __ATOMIC_ACQUIRE); }));
	kthread_stop(t);
	put_task_struct(t);
	// The reader woke when the last event in progress ended; it saw ours
	// registered (others may have come and gone since).
	KT_EXPECT(reader.count - held < 0x8000u && reader.count != held);

	// A pending signal ends the wait at once; events remain in progress.
	__pm_stay_awake(ws);
	set_ti_thread_flag(task_thread_info(current), TIF_SIGPENDING);
	const bool idle = pm_get_wakeup_count(&count, true);
	clear_ti_thread_flag(task_thread_info(current), TIF_SIGPENDING);
	KT_EXPECT(!idle);
}

KTEST(wakeup_source, device_wakeup_enable_and_disable)
{
	KT_EXPECT_EQ(device_wakeup_enable(nullptr), -EINVAL);
	KT_EXPECT_EQ(device_init_wakeup(nullptr, true), -EINVAL);
	pm_stay_awake(nullptr);
	pm_relax(nullptr);
	pm_wakeup_event(nullptr, 0);

	WakeupTestDevice t("ktest-wake-dev");
	struct device *dev = &t.dev;
	// Not capable: nothing to enable, and no source to signal.
	KT_EXPECT_EQ(device_wakeup_enable(dev), -EINVAL);
	KT_EXPECT_EQ(device_set_wakeup_enable(dev, true), -EINVAL);
	KT_EXPECT_EQ(device_wakeup_disable(dev), -EINVAL);
	pm_wakeup_event(dev, 0);
	KT_EXPECT(!device_may_wakeup(dev));

	KT_ASSERT_EQ(device_init_wakeup(dev, true), 0);
	KT_EXPECT(device_may_wakeup(dev));
	struct wakeup_source *ws = dev->power.wakeup;
	KT_ASSERT(ws != nullptr);
	KT_EXPECT_STREQ(ws->name, "ktest-wake-dev");
	// Twice: the first source stays.
	KT_EXPECT_EQ(device_wakeup_enable(dev), -EEXIST);
	KT_EXPECT(dev->power.wakeup == ws);

	pm_stay_awake(dev);
	KT_EXPECT(ws->active);
	pm_relax(dev);
	KT_EXPECT(!ws->active);
	pm_wakeup_event(dev, 0);
	KT_EXPECT_EQ(ws->event_count, 2ul);
	KT_EXPECT_EQ(ws->relax_count, 2ul);

	KT_EXPECT_EQ(device_set_wakeup_enable(dev, false), 0);
	KT_EXPECT(dev->power.wakeup == nullptr);
	KT_EXPECT(dev->power.can_wakeup);
	KT_EXPECT(!device_may_wakeup(dev));
	KT_EXPECT_EQ(device_set_wakeup_enable(dev, true), 0);
	KT_EXPECT_EQ(device_init_wakeup(dev, false), 0);
	KT_EXPECT(dev->power.wakeup == nullptr);
	KT_EXPECT(!dev->power.can_wakeup);
}

KTEST(wakeup_source, the_listing_shows_an_activation_still_running)
{
	TestSource source("ktest_listed_ws");
	struct wakeup_source *ws = source.ws;
	KT_ASSERT(ws != nullptr);
	__pm_stay_awake(ws);
	// Let the activation run for more than a millisecond.
	const ktime_t started = ws->last_time;
	KT_ASSERT(ktest_wait_bounded([&] { return ktime_to_ns(ktime_sub(ktime_get(), started)) > 3 * NSEC_PER_MSEC; }));
	char *text = wakeup_sources_listing();
	__pm_relax(ws);
	KT_ASSERT(text != nullptr);
	constexpr char header[] = "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\t"
				  "total_time\tmax_time\tlast_change\tprevent_suspend_time\n";
	KT_EXPECT(strncmp(text, header, sizeof(header) - 1) == 0);
	const char *line = strstr(text, "ktest_listed_ws\t");
	KT_ASSERT(line != nullptr);
	unsigned long active_count = 0, event_count = 0;
	long long active_since = 0, total_time = 0, max_time = 0;
	KT_ASSERT_EQ(sscanf(line, "ktest_listed_ws\t%lu\t\t%lu\t\t%*u\t\t%*u\t\t%lld\t\t%lld\t\t%lld", &active_count,
			    &event_count, &active_since, &total_time, &max_time),
		     5);
	KT_EXPECT_EQ(active_count, 1ul);
	KT_EXPECT_EQ(event_count, 1ul);
	KT_EXPECT(active_since >= 3);
	KT_EXPECT(total_time >= active_since);
	KT_EXPECT(max_time >= active_since);
	kfree(text);
}
