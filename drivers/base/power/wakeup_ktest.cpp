// Wake-up sources report their activation and deactivation as trace
// events, with the combined event counter after each change.
#include <trace/events/power.h>
#include <varno/ktest.h>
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
