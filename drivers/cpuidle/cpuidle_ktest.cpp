// The idle core with a test driver whose states are plain halts: what
// registration refuses, the polling state it installs, the broadcast
// timer for a timer-stopping state, the driver's reference count, the
// idle loops entering the states on every processor, selection's
// refusals, the deepest-state mode, failed entries, governor rating and
// names, parking a dead processor, pausing (also by system sleep), and
// "cpuidle.off".
#include "cpuidle_ktest.h"

#include "../../kernel/time/tick-internal.h"
#include "../base/power/power.h"

#include <varno/clockchips.h>
#include <varno/cpu.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_printk.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_wait.h>
#include <varno/pm.h>
#include <varno/preempt.h>
#include <varno/tick.h>

using namespace cpuidle_ktest;

namespace {

int failing_enter(struct cpuidle_device *, struct cpuidle_driver *, int) { return -EIO; }
int noop_enter(struct cpuidle_device *, struct cpuidle_driver *, int index) { return index; }
int shallower_enter(struct cpuidle_device *, struct cpuidle_driver *, int) { return 1; }

// A driver on its own, registered without devices.
struct BareDriver {
	struct cpuidle_driver drv;
	struct cpumask mask;
	explicit BareDriver(const char *name)
	{
		fill_driver(drv, name);
		cpumask_copy(&mask, cpu_online_mask);
		drv.cpumask = &mask;
	}
};

unsigned long long total_usage(const struct cpuidle_device *dev, int count)
{
	unsigned long long n = 0;
	for (int i = 0; i < count; i++)
		n += READ_ONCE(dev->states_usage[i].usage);
	return n;
}

} // namespace

KTEST(cpuidle, driver_registration_refuses_bad_drivers_and_a_second_one)
{
	KT_EXPECT_EQ(cpuidle_register_driver(nullptr), -EINVAL);
	static BareDriver empty("ktest_empty");
	empty.drv.state_count = 0;
	KT_EXPECT_EQ(cpuidle_register_driver(&empty.drv), -EINVAL);
	static BareDriver oversized("ktest_big");
	oversized.drv.state_count = CPUIDLE_STATE_MAX + 1;
	KT_EXPECT_EQ(cpuidle_register_driver(&oversized.drv), -EINVAL);

	TestIdleDriver fixture;
	if (!fixture_ready(KT_CURRENT, fixture))
		return;
	static BareDriver second("ktest_second");
	KT_EXPECT_EQ(cpuidle_register_driver(&second.drv), -EBUSY);
	KT_EXPECT(cpuidle_get_driver() == fixture.drv());
	cpuidle_unregister_driver(&second.drv); // not current: nothing changes
	KT_EXPECT(cpuidle_get_driver() == fixture.drv());
}

KTEST(cpuidle, registration_installs_the_polling_state_at_index_0)
{
	if (cpuidle_disabled() || cpuidle_get_driver())
		KT_SKIP("the framework is off or another driver is registered");
	static BareDriver bare("ktest_bare");
	memset(&bare.drv.states[0], 0x5a, sizeof(bare.drv.states[0]));
	bare.drv.cpumask = nullptr;
	KT_ASSERT_EQ(cpuidle_register_driver(&bare.drv), 0);
	const struct cpuidle_state &poll = bare.drv.states[0];
	KT_EXPECT_STREQ(poll.name, "POLL");
	KT_EXPECT_STREQ(poll.desc, "CPUIDLE CORE POLL IDLE");
	KT_EXPECT_EQ(poll.flags, STATE_TIME_VALID);
	KT_EXPECT_EQ(poll.exit_latency, 0u);
	KT_EXPECT_EQ(poll.target_residency, 0u);
	KT_EXPECT_EQ(poll.power_usage, -1);
	KT_EXPECT(!poll.disabled);
	KT_EXPECT(poll.enter == poll_idle);
	KT_EXPECT(poll.enter_dead == nullptr);
	// A null mask stands for every possible processor.
	KT_EXPECT(bare.drv.cpumask == cpu_possible_mask);
	KT_EXPECT_EQ(static_cast<int>(bare.drv.bctimer), 0);
	KT_EXPECT(cpuidle_get_driver() == &bare.drv);
	KT_EXPECT(cpuidle_get_cpu_driver(nullptr) == nullptr);
	cpuidle_unregister_driver(&bare.drv);
	KT_EXPECT(cpuidle_get_driver() == nullptr);
}

KTEST(cpuidle, a_timer_stopping_last_state_turns_broadcast_on_for_every_processor)
{
	if (cpuidle_disabled() || cpuidle_get_driver())
		KT_SKIP("the framework is off or another driver is registered");
	static BareDriver bare("ktest_bctimer");
	bare.drv.states[3].flags |= STATE_TIMER_STOP;
	KT_ASSERT_EQ(cpuidle_register_driver(&bare.drv), 0);
	KT_EXPECT_EQ(static_cast<int>(bare.drv.bctimer), 1);
	// Where the local timers stop in deep states and a broadcast device
	// stands in, every processor of the mask is now in its mask.
	struct tick_device *bc = tick_get_broadcast_device();
	const bool broadcast_capable = bc && bc->evtdev && this_cpu_ptr(&tick_cpu_device)->evtdev &&
				       (this_cpu_ptr(&tick_cpu_device)->evtdev->features & CLOCK_EVT_CAP_C3STOP);
	unsigned int cpu;
	if (broadcast_capable) {
		for_each_cpu(cpu, &bare.mask)
			KT_EXPECT(cpumask_test_cpu(static_cast<int>(cpu), tick_get_broadcast_mask()));
	}
	cpuidle_unregister_driver(&bare.drv);
	KT_EXPECT_EQ(static_cast<int>(bare.drv.bctimer), 0);
	if (broadcast_capable) {
		for_each_cpu(cpu, &bare.mask)
			KT_EXPECT(!cpumask_test_cpu(static_cast<int>(cpu), tick_get_broadcast_mask()));
	}
}

KTEST(cpuidle, a_referenced_driver_stays_and_unbalanced_references_only_warn)
{
	if (cpuidle_disabled() || cpuidle_get_driver())
		KT_SKIP("the framework is off or another driver is registered");
	static BareDriver bare("ktest_ref");
	KT_ASSERT_EQ(cpuidle_register_driver(&bare.drv), 0);
	KT_EXPECT(cpuidle_driver_ref() == &bare.drv);
	KT_EXPECT_EQ(bare.drv.refcnt, 1);
	// Warnings are counted by the records stored since each step: a
	// window of the log's last bytes slides as the boot goes on.
	unsigned long long seq = ktest_log_seq();
	cpuidle_unregister_driver(&bare.drv);
	KT_EXPECT(cpuidle_get_driver() == &bare.drv);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "WARNING:"), 1);
	cpuidle_driver_unref();
	KT_EXPECT_EQ(bare.drv.refcnt, 0);
	seq = ktest_log_seq();
	cpuidle_driver_unref();
	KT_EXPECT_EQ(bare.drv.refcnt, 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "WARNING:"), 1);
	cpuidle_unregister_driver(&bare.drv);
	KT_EXPECT(cpuidle_get_driver() == nullptr);
}

KTEST(cpuidle, device_registration_refusals)
{
	KT_EXPECT_EQ(cpuidle_register_device(nullptr), -EINVAL);
	static struct cpuidle_device lone;
	memset(&lone, 0, sizeof(lone));
	if (!cpuidle_get_driver())
		KT_EXPECT_EQ(cpuidle_register_device(&lone), -EINVAL); // no driver

	TestIdleDriver fixture;
	if (!fixture_ready(KT_CURRENT, fixture))
		return;
	struct cpuidle_device *dev = fixture.dev(0);
	KT_ASSERT(dev != nullptr);
	KT_EXPECT_EQ(cpuidle_register_device(dev), -EBUSY);
	memset(&lone, 0, sizeof(lone));
	lone.cpu = static_cast<unsigned int>(nr_cpu_ids);
	KT_EXPECT_EQ(cpuidle_register_device(&lone), -EINVAL);
	// Unregistering what was never registered does nothing.
	memset(&lone, 0, sizeof(lone));
	cpuidle_unregister_device(&lone);
	cpuidle_unregister_device(nullptr);
	KT_EXPECT(fixture.dev(0) == dev);
}

KTEST(cpuidle, every_online_processor_idles_in_the_driver_states)
{
	TestIdleDriver fixture;
	if (!fixture_ready(KT_CURRENT, fixture))
		return;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct cpuidle_device *dev = fixture.dev(cpu);
		KT_ASSERT(dev != nullptr);
		KT_EXPECT(dev->registered && dev->enabled);
		KT_EXPECT_EQ(dev->cpu, cpu);
		bool listed = false;
		{
			MutexGuard guard(cpuidle_lock);
			struct cpuidle_device *d;
			list_for_each_entry(d, &cpuidle_detected_devices, device_list)
				listed |= d == dev;
		}
		KT_EXPECT(listed);
	}
	// Each processor's idle loop goes through select, enter and reflect:
	// its statistics grow.
	for_each_online_cpu(cpu) {
		struct cpuidle_device *dev = fixture.dev(cpu);
		KT_EXPECT(ktest_wait_bounded([&] { return total_usage(dev, test_state_count) >= 3; }));
	}
}

KTEST(cpuidle, a_zero_latency_requirement_keeps_idle_processors_polling_until_work_arrives)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second processor");
	TestIdleDriver fixture;
	if (!fixture_ready(KT_CURRENT, fixture))
		return;
	const unsigned int other = static_cast<unsigned int>(ktest_other_online_cpu(0));
	struct cpuidle_device *dev = fixture.dev(other);
	KT_ASSERT(dev != nullptr);
	LatencyRequirement none(0);
	// The other processor now spins in the polling state; each visit of
	// this task wakes it through its flags word and ends one period.
	// Periods last at least until the next visit, a tick later: time
	// accumulates too.
	const unsigned long long before = READ_ONCE(dev->states_usage[0].usage);
	const unsigned long long time_before = READ_ONCE(dev->states_usage[0].time);
	KT_EXPECT(ktest_wait_bounded([&] {
		KtestStayOnProcessor visit(other);
		return READ_ONCE(dev->states_usage[0].usage) >= before + 3;
	}));
	KT_EXPECT(READ_ONCE(dev->states_usage[0].time) > time_before);
}

KTEST(cpuidle, selection_refuses_without_an_enabled_device_or_while_paused)
{
	TestIdleDriver fixture;
	if (!fixture_ready(KT_CURRENT, fixture))
		return;
	preempt_disable();
	struct cpuidle_device *dev = fixture.dev(static_cast<unsigned int>(smp_processor_id()));
	const int with_both = select_here(fixture.drv(), dev);
	const int without_driver = select_here(nullptr, dev);
	const int without_device = select_here(fixture.drv(), nullptr);
	static struct cpuidle_device idle_one;
	memset(&idle_one, 0, sizeof(idle_one));
	idle_one.cpu = dev->cpu;
	const int not_enabled = select_here(fixture.drv(), &idle_one);
	preempt_enable();
	KT_EXPECT(with_both >= 0 && with_both < test_state_count);
	KT_EXPECT_EQ(without_driver, -EBUSY);
	KT_EXPECT_EQ(without_device, -EBUSY);
	KT_EXPECT_EQ(not_enabled, -EBUSY);

	{
		CpuidlePausedAndLocked paused;
		KT_EXPECT(mutex_is_locked(&cpuidle_lock));
		KT_EXPECT_EQ(select_here(fixture.drv(), fixture.dev(0)), -ENODEV);
	}
	{
		PausedScope paused;
		KT_EXPECT_EQ(select_here(fixture.drv(), fixture.dev(0)), -ENODEV);
	}
	preempt_disable();
	dev = fixture.dev(static_cast<unsigned int>(smp_processor_id()));
	KT_EXPECT(select_here(fixture.drv(), dev) >= 0);
	preempt_enable();
}

KTEST(cpuidle, system_sleep_pauses_the_framework_until_resume)
{
	TestIdleDriver fixture;
	if (!fixture_ready(KT_CURRENT, fixture))
		return;
	// The phases walk empty lists: no device of the machine sleeps.
	static struct list_head registered, prepared, suspended, late_early, noirq;
	INIT_LIST_HEAD(&registered);
	INIT_LIST_HEAD(&prepared);
	INIT_LIST_HEAD(&suspended);
	INIT_LIST_HEAD(&late_early);
	INIT_LIST_HEAD(&noirq);
	static const struct dpm_phase_lists lists = {&registered, &prepared, &suspended, &late_early, &noirq};
	const struct dpm_phase_lists *before = dpm_walk_lists(&lists);
	constexpr pm_message_t suspend = {PMEV_SUSPEND}, resume = {PMEV_RESUME};
	const int ended = dpm_suspend_end(suspend);
	const int while_asleep = select_here(fixture.drv(), fixture.dev(0));
	if (ended == 0)
		dpm_resume_start(resume);
	(void)dpm_walk_lists(before);
	KT_EXPECT_EQ(ended, 0);
	KT_EXPECT_EQ(while_asleep, -ENODEV);
	KT_EXPECT(select_here(fixture.drv(), fixture.dev(0)) >= 0);
}

KTEST(cpuidle, the_deepest_state_mode_skips_disabled_states_and_reflection)
{
	TestIdleDriver fixture;
	if (!fixture_ready(KT_CURRENT, fixture))
		return;
	TestGovernor counter("ktest_count");
	KT_ASSERT_EQ(counter.result(), 0);
	GovernorScope scope(counter.gov());
	KT_ASSERT_EQ(scope.result(), 0);

	// A record of its own, enabled by hand: the processor's real device
	// stays as it is.
	static struct cpuidle_device dev;
	memset(&dev, 0, sizeof(dev));
	dev.enabled = 1;
	static struct cpuidle_driver drv;
	fill_driver(drv, "ktest_deep");
	drv.states[2].exit_latency = 100; // ties with state 3: the lower index wins
	struct Case {
		const char *what;
		unsigned long long disable[test_state_count];
		bool driver_disables_2;
		unsigned int state1_latency;
		int expected;
	} cases[] = {
		{"the greatest exit latency, lowest index on a tie", {}, false, 2, 2},
		{"a state the user disabled is passed over", {0, 0, 1, 0}, false, 2, 3},
		{"a state the driver disabled is passed over", {}, true, 2, 3},
		{"every state above polling disabled: polling", {0, 1, 1, 1}, false, 2, 0},
		{"a usable state without exit latency still beats polling", {0, 0, 1, 1}, false, 0, 1},
	};
	cpuidle_use_deepest_state(true);
	for (const Case &c : cases) {
		for (int i = 0; i < test_state_count; i++)
			dev.states_usage[i].disable = c.disable[i];
		drv.states[2].disabled = c.driver_disables_2;
		drv.states[1].exit_latency = c.state1_latency;
		KT_EXPECT_EQ(select_here(&drv, &dev), c.expected);
	}
	drv.states[1].exit_latency = 2;
	const int reflects = READ_ONCE(counter.reflects);
	cpuidle_reflect(&dev, 0);
	KT_EXPECT_EQ(READ_ONCE(counter.reflects), reflects);
	cpuidle_use_deepest_state(false);
	cpuidle_reflect(&dev, 1);
	KT_EXPECT(READ_ONCE(counter.reflects) > reflects);
	// Back to the governor's own choice.
	__atomic_store_n(&counter.choice, 2, __ATOMIC_RELAXED);
	KT_EXPECT_EQ(select_here(&drv, &dev), 2);
}

KTEST(cpuidle, entering_counts_usage_and_time_of_the_state_really_entered)
{
	static struct cpuidle_device dev;
	memset(&dev, 0, sizeof(dev));
	static struct cpuidle_driver drv;
	fill_driver(drv, "ktest_enter");
	drv.states[1].enter = failing_enter;
	drv.states[2].enter = noop_enter;
	drv.states[3].enter = shallower_enter; // reports state 1 entered

	dev.last_residency = 77;
	// Entered as from the idle loop, interrupts off.
	IrqSaveGuard irqs;
	KT_EXPECT_EQ(cpuidle_enter(&drv, &dev, 1), -EIO);
	KT_EXPECT_EQ(dev.last_residency, 0);
	for (int i = 0; i < test_state_count; i++) {
		KT_EXPECT_EQ(dev.states_usage[i].usage, 0ull);
		KT_EXPECT_EQ(dev.states_usage[i].time, 0ull);
	}
	KT_EXPECT_EQ(cpuidle_enter(&drv, &dev, 2), 2);
	KT_EXPECT_EQ(dev.states_usage[2].usage, 1ull);
	KT_EXPECT(dev.last_residency >= 0);
	KT_EXPECT_EQ(dev.states_usage[2].time, static_cast<unsigned long long>(dev.last_residency));
	KT_EXPECT_EQ(cpuidle_enter(&drv, &dev, 2), 2);
	KT_EXPECT_EQ(dev.states_usage[2].usage, 2ull);
	// The index the state returns is the one counted.
	KT_EXPECT_EQ(cpuidle_enter(&drv, &dev, 3), 1);
	KT_EXPECT_EQ(dev.states_usage[1].usage, 1ull);
	KT_EXPECT_EQ(dev.states_usage[3].usage, 0ull);
	// The core enables interrupts after the state, whatever it left.
	KT_EXPECT(!irqs_disabled());
}

KTEST(cpuidle, governors_are_chosen_by_rating_and_names_are_unique)
{
	KT_EXPECT_EQ(cpuidle_register_governor(nullptr), -EINVAL);
	static struct cpuidle_governor no_select;
	memset(&no_select, 0, sizeof(no_select));
	strlcpy(no_select.name, "ktest_noselect", CPUIDLE_NAME_LEN);
	KT_EXPECT_EQ(cpuidle_register_governor(&no_select), -EINVAL);
	if (cpuidle_disabled())
		KT_SKIP("the idle framework is off");

	struct cpuidle_governor *in_use = READ_ONCE(cpuidle_curr_governor);
	KT_ASSERT(in_use != nullptr);
	{
		// The name of a registered governor in other letters.
		TestGovernor same_name("MENU");
		KT_EXPECT_EQ(same_name.result(), -EEXIST);
	}
	{
		TestGovernor lower("ktest_lower", in_use->rating - 1);
		KT_EXPECT_EQ(lower.result(), 0);
		KT_EXPECT(READ_ONCE(cpuidle_curr_governor) == in_use);
		TestGovernor equal("ktest_equal", in_use->rating);
		KT_EXPECT_EQ(equal.result(), 0);
		KT_EXPECT(READ_ONCE(cpuidle_curr_governor) == in_use);
		// New governors join at the tail.
		MutexGuard guard(cpuidle_lock);
		KT_EXPECT(list_last_entry(&cpuidle_governors, struct cpuidle_governor, governor_list) == equal.gov());
	}
	// The start-up registrations: ladder (10) first, then menu (20),
	// which took over.
	MutexGuard guard(cpuidle_lock);
	struct cpuidle_governor *first = list_first_entry(&cpuidle_governors, struct cpuidle_governor, governor_list);
	KT_EXPECT_STREQ(first->name, "ladder");
	KT_EXPECT_EQ(first->rating, 10u);
	KT_EXPECT_STREQ(cpuidle_curr_governor->name, "menu");
	KT_EXPECT_EQ(cpuidle_curr_governor->rating, 20u);
}

KTEST(cpuidle, a_governor_switch_disables_and_enables_every_device)
{
	TestIdleDriver fixture;
	if (!fixture_ready(KT_CURRENT, fixture))
		return;
	TestGovernor counter("ktest_switch");
	KT_ASSERT_EQ(counter.result(), 0);
	const int online = num_online_cpus();
	const unsigned long long seq = ktest_log_seq();
	{
		GovernorScope scope(counter.gov());
		KT_ASSERT_EQ(scope.result(), 0);
		KT_EXPECT_EQ(READ_ONCE(counter.enables), online);
		KT_EXPECT(READ_ONCE(cpuidle_curr_governor) == counter.gov());
		// The idle loops now ask the test governor.
		KT_EXPECT(ktest_wait_bounded([&] { return READ_ONCE(counter.selects) > 0; }));
		KT_EXPECT(ktest_log_records_since(seq, "cpuidle: using governor ktest_switch") == 1);
		// Switching to the current governor does nothing.
		MutexGuard guard(cpuidle_lock);
		KT_EXPECT_EQ(cpuidle_switch_governor(counter.gov()), 0);
		KT_EXPECT_EQ(READ_ONCE(counter.enables), online);
	}
	KT_EXPECT_EQ(READ_ONCE(counter.disables), online);
	KT_EXPECT_STREQ(READ_ONCE(cpuidle_curr_governor)->name, "menu");
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KT_EXPECT(fixture.dev(cpu)->enabled);
}

KTEST(cpuidle, a_dead_processor_is_parked_in_the_deepest_state_that_can_take_it)
{
	if (!cpuidle_get_driver()) {
		preempt_disable();
		const int none = cpuidle_play_dead();
		preempt_enable();
		KT_EXPECT_EQ(none, -ENODEV);
	}
	TestIdleDriver fixture;
	if (!fixture_ready(KT_CURRENT, fixture))
		return;
	auto play_dead = [] {
		preempt_disable();
		const int ret = cpuidle_play_dead();
		preempt_enable();
		return ret;
	};
	KT_EXPECT_EQ(play_dead(), -ENODEV);
	struct cpuidle_driver *drv = fixture.drv();
	// Stand-ins that return instead of parking the processor.
	drv->states[1].enter_dead = [](struct cpuidle_device *, int index) { return 100 + index; };
	drv->states[2].enter_dead = [](struct cpuidle_device *, int index) { return 200 + index; };
	KT_EXPECT_EQ(play_dead(), 202);
	drv->states[2].enter_dead = nullptr;
	KT_EXPECT_EQ(play_dead(), 101);
	drv->states[1].enter_dead = nullptr;
	// The polling state is never used for it.
	drv->states[0].enter_dead = [](struct cpuidle_device *, int) { return 0; };
	KT_EXPECT_EQ(play_dead(), -ENODEV);
	drv->states[0].enter_dead = nullptr;
}

// Runs in the boot with "cpuidle.off=1".
KTEST(cpuidle, off_refuses_drivers_governors_and_selection)
{
	if (!cpuidle_disabled())
		KT_SKIP("booted without cpuidle.off");
	static BareDriver bare("ktest_off");
	KT_EXPECT_EQ(cpuidle_register_driver(&bare.drv), -ENODEV);
	KT_EXPECT(cpuidle_get_driver() == nullptr);
	static struct cpuidle_governor gov;
	memset(&gov, 0, sizeof(gov));
	strlcpy(gov.name, "ktest_off", CPUIDLE_NAME_LEN);
	gov.select = [](struct cpuidle_driver *, struct cpuidle_device *) { return 0; };
	KT_EXPECT_EQ(cpuidle_register_governor(&gov), -ENODEV);
	// Not even the start-up governors got in.
	KT_EXPECT(READ_ONCE(cpuidle_curr_governor) == nullptr);
	static struct cpuidle_device dev;
	memset(&dev, 0, sizeof(dev));
	dev.enabled = 1;
	KT_EXPECT_EQ(select_here(&bare.drv, &dev), -ENODEV);
	// The start-up made no sysfs group.
	KT_EXPECT(!ktest_sysfs_has(cpu_subsys.dev_root->kobj.sd, "cpuidle"));
}
