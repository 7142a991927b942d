// Helper of the in-kernel tests that read trace events back from the
// ring buffer: a guard that turns one event of the top instance on for
// its scope.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/ring_buffer.h>
#include <varno/smp.h>
#include <varno/string.h>

#include "../../kernel/trace/trace.h"

// Enables the event `system`:`name` of the top instance; ok() says
// whether it is on. The destructor turns it off again only when this
// guard turned it on.
class KtestEnabledEvent {
public:
	KtestEnabledEvent(const char *system, const char *name)
	{
		MutexGuard guard(event_mutex);
		file_ = find_event_file(top_trace_array(), system, name);
		if (file_ && trace_event_enable_disable(file_, 1, 0))
			file_ = nullptr;
	}
	~KtestEnabledEvent()
	{
		if (!file_)
			return;
		MutexGuard guard(event_mutex);
		trace_event_enable_disable(file_, 0, 0);
	}
	KtestEnabledEvent(const KtestEnabledEvent &) = delete;
	KtestEnabledEvent &operator=(const KtestEnabledEvent &) = delete;
	bool ok() const { return file_ != nullptr; }
	struct ftrace_event_call &call() const { return *file_->event_call; }
	int type() const { return file_->event_call->event.type; }

private:
	struct ftrace_event_file *file_;
};

// Consumes every record left on processor `cpu`, copying into `out` (at
// most `room` bytes) the first of the event type `type` that `match`
// accepts; its length. With `found` already nonzero (a record copied
// before, from another processor) nothing more is copied and `found` is
// answered.
template <typename Match>
size_t ktest_consume_records(int cpu, int type, Match match, u8 *out, size_t room, size_t found = 0)
{
	struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
	while (struct ring_buffer_event *event = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
		auto *rec = static_cast<const u8 *>(ring_buffer_event_data(event));
		if (found || reinterpret_cast<const struct trace_entry *>(rec)->type != type || !match(rec))
			continue;
		found = ring_buffer_event_length(event);
		if (found > room)
			found = room;
		memcpy(out, rec, found);
	}
	return found;
}

// Fires `fire` on this processor and copies into `out` (at most `room`
// bytes) the first record of the event type `type` that `match` accepts;
// its length, or 0 when none came. Every record the firing left on this
// processor is consumed.
template <typename Fire, typename Match>
size_t ktest_record_of(int type, Fire fire, Match match, u8 *out, size_t room)
{
	PreemptDisableGuard on_this_cpu;
	const int cpu = smp_processor_id();
	fire();
	return ktest_consume_records(cpu, type, match, out, room);
}
