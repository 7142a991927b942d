// Helper of the in-kernel tests that read trace events back from the
// ring buffer: a guard that turns one event of the top instance on for
// its scope.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/mutex.h>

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
