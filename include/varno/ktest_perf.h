// Helpers of the in-kernel tests of performance events: the core's
// sample-rate settings written as their files would be, a guard that
// holds the full rate for a scope, and a kernel counter for a case.
#pragma once

#include <varno/err.h>
#include <varno/perf_event.h>
#include <varno/sprintf.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>

// Writes "perf_event_max_sample_rate" (`handler` perf_proc_update_handler)
// or "perf_cpu_time_max_percent" through its handler, with its bounds.
inline int ktest_write_perf_rate_setting(int *data, proc_handler_fn *handler, int value)
{
	static int zero = 0, one = 1, hundred = 100;
	const bool rate = handler == perf_proc_update_handler;
	struct ctl_table table{"", data, sizeof(int), 0644, nullptr, handler, nullptr, rate ? &one : &zero,
			       rate ? nullptr : &hundred};
	char text[16];
	size_t len = static_cast<size_t>(scnprintf(text, sizeof(text), "%d", value));
	loff_t pos = 0;
	KernelAddrLimitGuard kernel_buffer;
	return handler(&table, 1, text, &len, &pos);
}

// The full sample rate, 400 samples an event per tick, with no lowering
// while the scope lasts: how long the NMIs of earlier cases took on a
// loaded host must not throttle a case's second overflow in one tick. The
// settings in force come back after.
class ktest_full_sample_rate {
public:
	static constexpr int FULL_RATE = 100000;
	ktest_full_sample_rate()
		: rate_(sysctl_perf_event_sample_rate), percent_(sysctl_perf_cpu_time_max_percent)
	{
		ktest_write_perf_rate_setting(&sysctl_perf_cpu_time_max_percent, perf_cpu_time_max_percent_handler, 0);
		ktest_write_perf_rate_setting(&sysctl_perf_event_sample_rate, perf_proc_update_handler, FULL_RATE);
	}
	~ktest_full_sample_rate()
	{
		ktest_write_perf_rate_setting(&sysctl_perf_event_sample_rate, perf_proc_update_handler, rate_);
		ktest_write_perf_rate_setting(&sysctl_perf_cpu_time_max_percent, perf_cpu_time_max_percent_handler,
					      percent_);
	}
	ktest_full_sample_rate(const ktest_full_sample_rate &) = delete;
	ktest_full_sample_rate &operator=(const ktest_full_sample_rate &) = delete;

private:
	int rate_, percent_;
};

// A kernel counter on one processor (default_cpu unless named), released
// at the end of the case.
template <int default_cpu>
struct ktest_kernel_counter {
	struct perf_event *event;
	explicit ktest_kernel_counter(struct perf_event_attr attr, int cpu = default_cpu)
		: event(perf_event_create_kernel_counter(&attr, cpu, nullptr, nullptr, nullptr))
	{
	}
	~ktest_kernel_counter()
	{
		if (!IS_ERR(event))
			perf_event_release_kernel(event);
	}
	ktest_kernel_counter(const ktest_kernel_counter &) = delete;
	ktest_kernel_counter &operator=(const ktest_kernel_counter &) = delete;
	bool ok() const { return !IS_ERR(event); }
	long error() const { return IS_ERR(event) ? PTR_ERR(event) : 0; }
	bool active() const { return ok() && event->state == PERF_EVENT_STATE_ACTIVE; }
	u64 value() const
	{
		u64 enabled, running;
		return perf_event_read_value(event, &enabled, &running);
	}
};
