// Stand-ins for the idle framework's in-kernel tests: a test driver whose
// states are plain halts, registered for every online processor; a test
// governor that counts its calls; and scopes that switch governors or
// pause the framework for the length of a test.
#pragma once

#include "cpuidle.h"

#include <asm/idle.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/pm_qos.h>
#include <varno/smp.h>
#include <varno/string.h>

namespace cpuidle_ktest {

// Entered with interrupts off; the halt turns them on.
inline int halt_enter(struct cpuidle_device *, struct cpuidle_driver *, int index)
{
	default_idle();
	return index;
}

struct StateSpec {
	const char *name;
	const char *desc;
	unsigned int exit_latency;
	unsigned int target_residency;
	unsigned int flags;
};

// The test driver's real states: exit latency / target residency 2/8,
// 20/40, 100/400.
inline constexpr StateSpec test_states[] = {
	{"HALT1", "test halt 1", 2, 8, STATE_TIME_VALID},
	{"HALT2", "test halt 2", 20, 40, STATE_TIME_VALID},
	{"HALT3", "", 100, 400, STATE_TIME_VALID},
};
inline constexpr int test_state_count = 1 + sizeof(test_states) / sizeof(test_states[0]);

inline void fill_driver(struct cpuidle_driver &drv, const char *name)
{
	memset(&drv, 0, sizeof(drv));
	drv.name = name;
	drv.state_count = test_state_count;
	for (int i = 1; i < test_state_count; i++) {
		const StateSpec &s = test_states[i - 1];
		struct cpuidle_state &st = drv.states[i];
		strlcpy(st.name, s.name, CPUIDLE_NAME_LEN);
		strlcpy(st.desc, s.desc, CPUIDLE_DESC_LEN);
		st.exit_latency = s.exit_latency;
		st.target_residency = s.target_residency;
		st.flags = s.flags;
		st.power_usage = 100 * i;
		st.enter = halt_enter;
	}
}

// The test driver and a device for each online processor, for the length
// of a scope. When the framework is off or another driver is registered
// the scope holds nothing and says why.
class TestIdleDriver {
public:
	TestIdleDriver()
	{
		if (cpuidle_disabled()) {
			skip_ = "the idle framework is off";
			return;
		}
		if (cpuidle_get_driver()) {
			skip_ = "another idle driver is registered";
			return;
		}
		fill_driver(driver(), "ktest_idle");
		cpumask_copy(&mask(), cpu_online_mask);
		driver().cpumask = &mask();
		error_ = cpuidle_register(&driver(), nullptr);
		registered_ = error_ == 0;
	}
	~TestIdleDriver()
	{
		if (registered_)
			cpuidle_unregister(&driver());
	}
	TestIdleDriver(const TestIdleDriver &) = delete;
	TestIdleDriver &operator=(const TestIdleDriver &) = delete;

	const char *skip_reason() const { return skip_; }
	int error() const { return error_; }
	bool registered() const { return registered_; }
	struct cpuidle_driver *drv() { return &driver(); }
	static struct cpuidle_device *dev(unsigned int cpu) { return per_cpu(cpuidle_devices, cpu); }

private:
	static struct cpuidle_driver &driver()
	{
		static constinit struct cpuidle_driver drv;
		return drv;
	}
	static struct cpumask &mask()
	{
		static constinit struct cpumask m;
		return m;
	}
	const char *skip_ = nullptr;
	int error_ = 0;
	bool registered_ = false;
};

// Whether the test driver is registered. Otherwise the case is marked
// skipped (the framework is off, or another driver holds it) or failed
// (registration failed), and the caller returns.
inline bool fixture_ready(struct ktest *t, const TestIdleDriver &fixture)
{
	if (fixture.skip_reason()) {
		ktest_skip(t, __FILE__, __LINE__, fixture.skip_reason());
		return false;
	}
	if (fixture.error()) {
		ktest_fail_values(t, __FILE__, __LINE__, "registering the test driver", fixture.error(), 0);
		return false;
	}
	return true;
}

// A governor that selects a set index and counts its calls. Registered
// with a rating below every real one, so it is current only while a
// GovernorScope makes it so; taken off the list again at the end.
class TestGovernor {
public:
	explicit TestGovernor(const char *name, unsigned int rating = 1)
	{
		memset(&gov_, 0, sizeof(gov_));
		strlcpy(gov_.name, name, CPUIDLE_NAME_LEN);
		gov_.rating = rating;
		gov_.enable = [](struct cpuidle_driver *, struct cpuidle_device *) {
			__atomic_fetch_add(&self()->enables, 1, __ATOMIC_RELAXED);
			return 0;
		};
		gov_.disable = [](struct cpuidle_driver *, struct cpuidle_device *) {
			__atomic_fetch_add(&self()->disables, 1, __ATOMIC_RELAXED);
		};
		gov_.select = [](struct cpuidle_driver *, struct cpuidle_device *) {
			__atomic_fetch_add(&self()->selects, 1, __ATOMIC_RELAXED);
			return __atomic_load_n(&self()->choice, __ATOMIC_RELAXED);
		};
		gov_.reflect = [](struct cpuidle_device *, int) {
			__atomic_fetch_add(&self()->reflects, 1, __ATOMIC_RELAXED);
		};
		self() = this;
		result_ = cpuidle_register_governor(&gov_);
	}
	~TestGovernor()
	{
		if (result_ == 0) {
			MutexGuard guard(cpuidle_lock);
			if (cpuidle_curr_governor != &gov_)
				list_del(&gov_.governor_list);
		}
		self() = nullptr;
	}
	TestGovernor(const TestGovernor &) = delete;
	TestGovernor &operator=(const TestGovernor &) = delete;

	int result() const { return result_; }
	struct cpuidle_governor *gov() { return &gov_; }

	int enables = 0, disables = 0, selects = 0, reflects = 0;
	int choice = 1;

private:
	static TestGovernor *&self()
	{
		static constinit TestGovernor *current;
		return current;
	}
	struct cpuidle_governor gov_;
	int result_;
};

// Makes a governor current for a scope, then the one before it again.
class GovernorScope {
public:
	explicit GovernorScope(struct cpuidle_governor *gov)
	{
		MutexGuard guard(cpuidle_lock);
		before_ = cpuidle_curr_governor;
		result_ = cpuidle_switch_governor(gov);
	}
	~GovernorScope()
	{
		MutexGuard guard(cpuidle_lock);
		cpuidle_switch_governor(before_);
	}
	GovernorScope(const GovernorScope &) = delete;
	GovernorScope &operator=(const GovernorScope &) = delete;
	int result() const { return result_; }

private:
	struct cpuidle_governor *before_;
	int result_;
};

// The idle loops stay out of the framework for a scope, so that a test
// may drive a governor's records itself.
class PausedScope {
public:
	PausedScope() { cpuidle_pause(); }
	~PausedScope() { cpuidle_resume(); }
	PausedScope(const PausedScope &) = delete;
	PausedScope &operator=(const PausedScope &) = delete;
};

// A CPU DMA-latency requirement for a scope.
class LatencyRequirement {
public:
	explicit LatencyRequirement(s32 us)
	{
		memset(&req_, 0, sizeof(req_));
		pm_qos_add_request(&req_, PM_QOS_CPU_DMA_LATENCY, us);
	}
	~LatencyRequirement() { pm_qos_remove_request(&req_); }
	LatencyRequirement(const LatencyRequirement &) = delete;
	LatencyRequirement &operator=(const LatencyRequirement &) = delete;

private:
	struct pm_qos_request req_;
};

// cpuidle_select as the idle loop calls it: interrupts off, on the
// processor whose device it is.
inline int select_here(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	IrqSaveGuard irqs;
	return cpuidle_select(drv, dev);
}

} // namespace cpuidle_ktest
