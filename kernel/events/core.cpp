// Performance events. Present form: no counting hardware is driven, so
// kernel-owned counters cannot be created and their users (the hard
// lock-up detector) go without.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/perf_event.h>
#include <varno/slab.h>

extern "C" void __init perf_event_init(void)
{
}

extern "C" struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *, int, struct task_struct *,
							       perf_overflow_handler_t, void *)
{
	// No hardware source is registered: the event does not exist.
	return static_cast<struct perf_event *>(ERR_PTR(-ENOENT));
}
EXPORT_SYMBOL_GPL(perf_event_create_kernel_counter);

extern "C" void perf_event_enable(struct perf_event *event)
{
	event->state = PERF_EVENT_STATE_ACTIVE;
}
EXPORT_SYMBOL_GPL(perf_event_enable);

extern "C" void perf_event_disable(struct perf_event *event)
{
	event->state = PERF_EVENT_STATE_OFF;
}
EXPORT_SYMBOL_GPL(perf_event_disable);

extern "C" int perf_event_release_kernel(struct perf_event *event)
{
	kfree(event);
	return 0;
}
EXPORT_SYMBOL_GPL(perf_event_release_kernel);
