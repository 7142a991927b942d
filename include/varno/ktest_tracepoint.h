// Helpers of the in-kernel tests of trace events: a probe that keeps the
// last records of one event class (filled by the class's own fill
// function), and a guard that attaches it for a scope.
#pragma once

#include <varno/jiffies.h>
#include <varno/ktest_wait.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/tracepoint.h>

// The last `N` records a probe kept; probes run on any processor and in
// any context, so the ring is written under an interrupt-saving lock.
template <typename Record, unsigned int N = 32>
struct ktest_trace_capture {
	raw_spinlock_t lock = __RAW_SPIN_LOCK_UNLOCKED(lock); // guards recs and count
	Record recs[N] = {};
	unsigned long count = 0;

	template <typename Fill>
	void add(Fill fill)
	{
		RawSpinLockIrqSaveGuard guard(lock);
		Record &r = recs[count % N];
		memset(&r, 0, sizeof(r));
		fill(r);
		count++;
	}
	// Copies into *out the newest kept record that `match` accepts.
	template <typename Match>
	bool find(Match match, Record *out)
	{
		RawSpinLockIrqSaveGuard guard(lock);
		const unsigned long kept = count < N ? count : N;
		for (unsigned long i = 0; i < kept; i++) {
			const Record &r = recs[(count - 1 - i) % N];
			if (match(r)) {
				*out = r;
				return true;
			}
		}
		return false;
	}
	unsigned long seen()
	{
		RawSpinLockIrqSaveGuard guard(lock);
		return count;
	}
};

// Attaches `probe` with `data` to an event for the guard's scope; no call
// of it is still running when the scope has ended.
template <typename Event>
class KtestProbe {
public:
	[[nodiscard]] KtestProbe(const Event &, typename Event::probe_type probe, void *data)
		: probe_(probe), data_(data)
	{
		result_ = Event::register_probe(probe_, data_);
	}
	// Detaching only stops new calls: a hook site on another processor
	// may still be running the probe with data_. The grace period waits
	// those out, so that the data (most often on the test's stack) is not
	// written after the scope ends.
	~KtestProbe()
	{
		if (result_ == 0) {
			Event::unregister_probe(probe_, data_);
			synchronize_sched();
		}
	}
	KtestProbe(const KtestProbe &) = delete;
	KtestProbe &operator=(const KtestProbe &) = delete;
	int result() const { return result_; }

private:
	typename Event::probe_type probe_;
	void *data_;
	int result_;
};

