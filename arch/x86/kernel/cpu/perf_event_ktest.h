// What the in-kernel tests of the x86 performance-monitoring drivers share
// on the simulated PMU: kernel counters on one processor that release
// themselves, exact injection into their counters, and the write log.
#pragma once

#include <asm/pmu_sim.h>
#include <varno/err.h>
#include <varno/perf_event.h>
#include <varno/ktest_perf.h>
#include <varno/smp.h>

#include "perf_event.h"

namespace perf_ktest {

constexpr u64 UNDRIVEN = 0x77;
constexpr int TEST_CPU = 0;

inline bool have_driver() { return pmu_sim_active() && x86_pmu.handle_irq; }

inline struct perf_event_attr raw_attr(u64 config, u64 period = 0)
{
	struct perf_event_attr attr{};
	attr.type = PERF_TYPE_RAW;
	attr.size = sizeof(attr);
	attr.config = config;
	attr.pinned = 1;
	attr.sample_period = period;
	return attr;
}

// A kernel counter on TEST_CPU, released at the end of the case.
struct counter {
	ktest_full_sample_rate rate;
	struct perf_event *event;
	explicit counter(struct perf_event_attr attr, perf_overflow_handler_t handler = nullptr)
		: event(perf_event_create_kernel_counter(&attr, TEST_CPU, nullptr, handler, nullptr))
	{
	}
	counter(const counter &) = delete;
	counter &operator=(const counter &) = delete;
	~counter()
	{
		if (!IS_ERR(event))
			perf_event_release_kernel(event);
	}
	bool ok() const { return !IS_ERR(event); }
	u64 value() const
	{
		u64 enabled, running;
		return perf_event_read_value(event, &enabled, &running);
	}
};

struct inject_request {
	int idx;
	u64 n;
	pmu_sim_mode mode;
	u64 nmis;
};

inline void inject_on_cpu(void *info)
{
	auto *r = static_cast<inject_request *>(info);
	const u64 before = pmu_sim_nmis_raised();
	pmu_sim_count_events(static_cast<unsigned int>(r->idx), r->n, r->mode);
	r->nmis = pmu_sim_nmis_raised() - before;
}

// Adds n events to the counter's event; the overflow NMIs this raised.
inline u64 inject(const counter &c, u64 n, pmu_sim_mode mode = pmu_sim_mode::kernel)
{
	inject_request r{c.event->hw.idx, n, mode, 0};
	smp_call_function_single(TEST_CPU, inject_on_cpu, &r, 1);
	return r.nmis;
}

inline int overflows;

inline void count_overflow(struct perf_event *, struct perf_sample_data *, struct pt_regs *)
{
	__atomic_add_fetch(&overflows, 1, __ATOMIC_RELAXED);
}

// The last write to msr on TEST_CPU since sequence `from`, if any.
inline bool last_write(u64 from, u32 msr, u64 *value)
{
	bool found = false;
	for (u64 seq = from; seq < pmu_sim_log_sequence(); seq++) {
		pmu_sim_write w;
		if (pmu_sim_log_entry(seq, &w) && w.cpu == TEST_CPU && w.msr == msr) {
			*value = w.value;
			found = true;
		}
	}
	return found;
}


// A generic hardware event.
inline struct perf_event_attr hw_attr(u64 id)
{
	struct perf_event_attr attr = raw_attr(id);
	attr.type = PERF_TYPE_HARDWARE;
	return attr;
}

// The last value written to msr on TEST_CPU since sequence `from`, or all
// ones when there was none.
inline u64 written(u64 from, u32 msr)
{
	u64 v = ~0ULL;
	last_write(from, msr, &v);
	return v;
}

} // namespace perf_ktest
