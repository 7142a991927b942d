// The frequency-scaling core with a stand-in driver over a fake table and
// a recording governor: registration, policies and their limits,
// governor starts and stops, transitions and their order, the sysfs files
// with bad input, boost, suspend and processor hotplug.
#include "cpufreq_internal.h"
#include "cpufreq_ktest.h"

#include <asm/processor.h>
#include <asm/tsc.h>
#include <trace/events/kmem.h>
#include <trace/events/module.h>
#include <trace/events/power.h>
#include <varno/clk-provider.h>
#include <varno/clk.h>
#include <varno/cpu.h>
#include <varno/err.h>
#include <varno/cpufreq.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kernfs.h>
#include <varno/kmod.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_seq.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_tracepoint.h>
#include <varno/ktest_wait.h>
#include <varno/notifier.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/rwsem.h>
#include <varno/scope_exit.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include <initializer_list>

// Present once the governors are in the image.
extern "C" struct cpufreq_governor cpufreq_gov_performance __attribute__((weak));

namespace {

// ------------------------------------------------------------ what happened

enum class Kind { gov, pre, post, target, exit, suspend, resume };

struct Event {
	Kind kind;
	unsigned int a, b, c, cpu; // gov: event; transitions: old, new; target: index
};

struct Log {
	raw_spinlock_t lock = __RAW_SPIN_LOCK_UNLOCKED(lock); // guards the rest
	Event events[128] = {};
	unsigned int count = 0;

	void add(Event e)
	{
		RawSpinLockIrqSaveGuard guard(lock);
		if (count < ARRAY_SIZE(events))
			events[count] = e;
		count++;
	}
	void clear()
	{
		RawSpinLockIrqSaveGuard guard(lock);
		count = 0;
	}
	unsigned int seen()
	{
		RawSpinLockIrqSaveGuard guard(lock);
		return count;
	}
	// The events of one kind, in order (at most n).
	unsigned int of(Kind k, Event *out, unsigned int n)
	{
		RawSpinLockIrqSaveGuard guard(lock);
		unsigned int found = 0;
		for (unsigned int i = 0; i < count && i < ARRAY_SIZE(events) && found < n; i++)
			if (events[i].kind == k)
				out[found++] = events[i];
		return found;
	}
	// The governor events sent for cpu's policy, as one number each.
	unsigned int gov_events(unsigned int cpu, unsigned int *out, unsigned int n)
	{
		RawSpinLockIrqSaveGuard guard(lock);
		unsigned int found = 0;
		for (unsigned int i = 0; i < count && i < ARRAY_SIZE(events) && found < n; i++)
			if (events[i].kind == Kind::gov && events[i].cpu == cpu)
				out[found++] = events[i].a;
		return found;
	}
};

constinit Log log;

// ------------------------------------------------------------ the stand-ins

constexpr unsigned int MAX_KT_CPUS = 8;

constinit struct cpufreq_frequency_table kt_table[] = {
	{0, 0, 800000},
	{0, 1, 1600000},
	{0, 2, ENTRY_INVALID},
	{0, 3, 2400000},
	{BOOST_FREQ, 4, 3000000},
	{0, 0, TABLE_END},
};

// The stand-in hardware: each processor's frequency, and the driver's
// behaviour the test chooses.
struct FakeHardware {
	unsigned int freq[MAX_KT_CPUS];
	bool shared;         // one policy for every processor
	int fail_target;     // target_index answers this when non-zero
	int fail_init;       // init answers this when non-zero
	unsigned int intermediate; // kHz of an intermediate step, 0: none
	unsigned int latency;      // ns
	int exits;
	int stray_gets; // readings asked for a processor beyond the fake ones
};
constinit FakeHardware hw = {};

unsigned int kt_get(unsigned int cpu)
{
	if (cpu >= MAX_KT_CPUS) {
		hw.stray_gets++;
		return 0;
	}
	return hw.freq[cpu];
}

int kt_init(struct cpufreq_policy *policy)
{
	if (hw.fail_init)
		return hw.fail_init;
	if (int ret = cpufreq_generic_init(policy, kt_table, hw.latency))
		return ret;
	if (!hw.shared)
		cpumask_copy(&policy->cpus, cpumask_of(policy->cpu));
	return 0;
}

int kt_verify(struct cpufreq_policy *policy) { return cpufreq_generic_frequency_table_verify(policy); }

void set_policy_freq(struct cpufreq_policy *policy, unsigned int freq)
{
	unsigned int cpu;
	for_each_cpu(cpu, &policy->cpus)
		if (cpu < MAX_KT_CPUS)
			hw.freq[cpu] = freq;
}

int kt_target_index(struct cpufreq_policy *policy, unsigned int index)
{
	log.add({Kind::target, index, 0, 0, policy->cpu});
	if (hw.fail_target)
		return hw.fail_target;
	set_policy_freq(policy, kt_table[index].frequency);
	return 0;
}

unsigned int kt_get_intermediate(struct cpufreq_policy *, unsigned int) { return hw.intermediate; }

int kt_target_intermediate(struct cpufreq_policy *policy, unsigned int)
{
	set_policy_freq(policy, hw.intermediate);
	return 0;
}

int kt_exit(struct cpufreq_policy *)
{
	hw.exits++;
	return 0;
}

int kt_suspend(struct cpufreq_policy *policy)
{
	log.add({Kind::suspend, 0, 0, 0, policy->cpu});
	return 0;
}

int kt_resume(struct cpufreq_policy *policy)
{
	log.add({Kind::resume, 0, 0, 0, policy->cpu});
	return 0;
}

struct cpufreq_driver make_driver(u8 flags = 0)
{
	struct cpufreq_driver d = {};
	strlcpy(d.name, "kt_freq", sizeof(d.name));
	d.flags = flags;
	d.init = kt_init;
	d.verify = kt_verify;
	d.target_index = kt_target_index;
	d.get = kt_get;
	d.exit = kt_exit;
	d.suspend = kt_suspend;
	d.resume = kt_resume;
	d.attr = cpufreq_generic_attr;
	return d;
}

// A governor that records its events and may be told to refuse one.
constinit unsigned int gov_refuse_event = 0;

int kt_governor(struct cpufreq_policy *policy, unsigned int event)
{
	log.add({Kind::gov, event, 0, 0, policy->cpu});
	if (event == gov_refuse_event)
		return -EIO;
	return 0;
}

int kt_governor2(struct cpufreq_policy *policy, unsigned int event) { return kt_governor(policy, event); }

constinit struct cpufreq_governor kt_gov = {
	.name = "kt_gov",
	.initialized = 0,
	.governor = kt_governor,
	.show_setspeed = nullptr,
	.store_setspeed = nullptr,
	.max_transition_latency = 0,
	.governor_list = {},
	.owner = nullptr,
};
constinit struct cpufreq_governor kt_gov2 = {
	.name = "kt_gov2",
	.initialized = 0,
	.governor = kt_governor2,
	.show_setspeed = nullptr,
	.store_setspeed = nullptr,
	.max_transition_latency = 0,
	.governor_list = {},
	.owner = nullptr,
};

int kt_transition(struct notifier_block *, unsigned long event, void *data)
{
	auto *f = static_cast<struct cpufreq_freqs *>(data);
	log.add({event == TRANSITION_PRECHANGE ? Kind::pre : Kind::post, f->old, f->new_, f->flags, f->cpu});
	return NOTIFY_OK;
}

constinit struct notifier_block kt_transition_nb = {.notifier_call = kt_transition, .next = nullptr, .priority = 0};

// One test's world: the governors registered and remembered for every
// processor, the listener on the transition chain, the hardware at
// 1600000 kHz; all undone at the end, the driver first.
class Fixture {
public:
	explicit Fixture(bool shared = false)
	{
		log.clear();
		hw = {};
		hw.shared = shared;
		for (unsigned int &f : hw.freq)
			f = 1600000;
		gov_refuse_event = 0;
		ok_ = cpufreq_register_governor(&kt_gov) == 0 && cpufreq_register_governor(&kt_gov2) == 0 &&
		      cpufreq_register_notifier(&kt_transition_nb, NOTIFY_LIST_TRANSITION) == 0;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			cpufreq_remember_governor(cpu, "kt_gov");
	}
	~Fixture()
	{
		if (registered_)
			cpufreq_unregister_driver(&driver);
		cpufreq_unregister_notifier(&kt_transition_nb, NOTIFY_LIST_TRANSITION);
		cpufreq_unregister_governor(&kt_gov2);
		cpufreq_unregister_governor(&kt_gov);
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			cpufreq_remember_governor(cpu, "");
	}
	Fixture(const Fixture &) = delete;
	Fixture &operator=(const Fixture &) = delete;

	bool ok() const { return ok_; }
	int register_driver(u8 flags = 0) { return install(make_driver(flags)); }
	// The world set up and the driver registered: 0, or why not.
	int start(u8 flags = 0) { return ok_ ? register_driver(flags) : -EAGAIN; }
	// Likewise with a driver that can boost.
	int start_boosting()
	{
		struct cpufreq_driver d = make_driver();
		d.boost_supported = true;
		return ok_ ? install(d) : -EAGAIN;
	}
	void unregister_driver()
	{
		if (registered_)
			cpufreq_unregister_driver(&driver);
		registered_ = false;
	}

	struct cpufreq_driver driver = {};

private:
	int install(const struct cpufreq_driver &d)
	{
		driver = d;
		const int ret = cpufreq_register_driver(&driver);
		registered_ = ret == 0;
		return ret;
	}

	ConstantTscWhileTesting constant_tsc_;
	bool ok_ = false;
	bool registered_ = false;
};

// A policy reference for a scope.
class Policy {
public:
	explicit Policy(unsigned int cpu) : p_(cpufreq_cpu_get(cpu)) {}
	~Policy()
	{
		if (p_)
			cpufreq_cpu_put(p_);
	}
	Policy(const Policy &) = delete;
	Policy &operator=(const Policy &) = delete;
	struct cpufreq_policy *operator->() const { return p_; }
	struct cpufreq_policy *get() const { return p_; }

private:
	struct cpufreq_policy *p_;
};

// Brings a processor that a test takes offline back online when the scope
// ends, however the test left it; a negative number names no processor.
class [[nodiscard]] OnlineAgain {
public:
	explicit OnlineAgain(int cpu) : cpu_(cpu) {}
	explicit OnlineAgain(unsigned int cpu) : cpu_(static_cast<int>(cpu)) {}
	~OnlineAgain()
	{
		if (cpu_ >= 0 && !cpu_online(cpu_))
			cpu_up(static_cast<unsigned int>(cpu_));
	}
	OnlineAgain(const OnlineAgain &) = delete;
	OnlineAgain &operator=(const OnlineAgain &) = delete;

private:
	int cpu_;
};

bool same_events(const unsigned int *got, unsigned int n, std::initializer_list<unsigned int> want)
{
	if (n != want.size())
		return false;
	unsigned int i = 0;
	for (unsigned int w : want)
		if (got[i++] != w)
			return false;
	return true;
}

struct kernfs_node *cpu_dir(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	return dev ? dev->kobj.sd : nullptr;
}

} // namespace

// ------------------------------------------------------------ registration

KTEST(cpufreq, registration_refuses_contradictory_or_second_drivers)
{
	Fixture fx;
	KT_ASSERT(fx.ok());
	struct Case {
		const char *what;
		void (*edit)(struct cpufreq_driver &);
	};
	static constexpr Case cases[] = {
		{"both setpolicy and target_index", [](struct cpufreq_driver &d) { d.setpolicy = kt_verify; }},
		{"no setting operation", [](struct cpufreq_driver &d) { d.target_index = nullptr; }},
		{"intermediate without its target",
		 [](struct cpufreq_driver &d) { d.get_intermediate = kt_get_intermediate; }},
		{"no verify", [](struct cpufreq_driver &d) { d.verify = nullptr; }},
		{"no init", [](struct cpufreq_driver &d) { d.init = nullptr; }},
	};
	for (const Case &c : cases) {
		struct cpufreq_driver d = make_driver();
		c.edit(d);
		KT_EXPECT_EQ(cpufreq_register_driver(&d), -EINVAL);
		KT_EXPECT(cpufreq_get_current_driver() == nullptr);
	}
	KT_EXPECT_EQ(cpufreq_register_driver(nullptr), -EINVAL);

	KT_ASSERT_EQ(fx.register_driver(), 0);
	KT_EXPECT_STREQ(cpufreq_get_current_driver(), "kt_freq");
	struct cpufreq_driver second = make_driver();
	KT_EXPECT_EQ(cpufreq_register_driver(&second), -EEXIST);
	KT_EXPECT_EQ(cpufreq_unregister_driver(&second), -EINVAL);
	fx.unregister_driver();
	KT_EXPECT(cpufreq_get_current_driver() == nullptr);
	KT_EXPECT(cpufreq_cpu_get(0) == nullptr);
}

KTEST(cpufreq, driver_that_initialises_no_processor_is_not_kept_unless_sticky)
{
	Fixture fx;
	KT_ASSERT(fx.ok());
	hw.fail_init = -EIO;
	KT_EXPECT_EQ(fx.register_driver(), -ENODEV);
	KT_EXPECT(cpufreq_get_current_driver() == nullptr);
	KT_EXPECT_EQ(fx.register_driver(DRV_STICKY), 0);
	KT_EXPECT_STREQ(cpufreq_get_current_driver(), "kt_freq");
	KT_EXPECT(cpufreq_cpu_get_raw(0) == nullptr);
}

KTEST(cpufreq, notifier_lists_other_than_the_two_are_refused)
{
	struct notifier_block nb = {.notifier_call = kt_transition, .next = nullptr, .priority = 0};
	KT_EXPECT_EQ(cpufreq_register_notifier(&nb, 2), -EINVAL);
	KT_EXPECT_EQ(cpufreq_unregister_notifier(&nb, 2), -EINVAL);
	KT_EXPECT_EQ(cpufreq_register_governor(nullptr), -EINVAL);
	KT_EXPECT_EQ(cpufreq_register_governor(&kt_gov), 0);
	// Names compare without regard to case.
	struct cpufreq_governor upper = kt_gov2;
	strlcpy(upper.name, "KT_GOV", sizeof(upper.name));
	KT_EXPECT_EQ(cpufreq_register_governor(&upper), -EBUSY);
	cpufreq_unregister_governor(&kt_gov);
}

// ------------------------------------------------------------ policies

KTEST(cpufreq, every_online_processor_gets_a_policy_with_table_limits_and_a_started_governor)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start(), 0);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		Policy p(cpu);
		KT_ASSERT(p.get() != nullptr);
		KT_EXPECT_EQ(p->cpu, cpu);
		// Boost entries are out while boost is off; the invalid one
		// is skipped.
		KT_EXPECT_EQ(p->cpuinfo.min_freq, 800000u);
		KT_EXPECT_EQ(p->cpuinfo.max_freq, 2400000u);
		KT_EXPECT_EQ(p->min, 800000u);
		KT_EXPECT_EQ(p->max, 2400000u);
		KT_EXPECT_EQ(p->cur, 1600000u);
		KT_EXPECT(p->governor == &kt_gov);
		KT_EXPECT(p->governor_enabled);
		KT_EXPECT(p->freq_table == kt_table);
		KT_EXPECT_EQ(cpufreq_quick_get(cpu), 1600000u);
		KT_EXPECT_EQ(cpufreq_quick_get_max(cpu), 2400000u);
		KT_EXPECT_EQ(cpufreq_get(cpu), 1600000u);
		unsigned int ev[8];
		const unsigned int n = log.gov_events(cpu, ev, 8);
		KT_EXPECT(same_events(ev, n, {GOV_POLICY_INIT, GOV_START, GOV_LIMITS}));

		struct kernfs_node *dir = ktest_sysfs_child(cpu_dir(cpu), "cpufreq");
		KT_ASSERT(dir != nullptr);
		for (const char *name : {"cpuinfo_min_freq", "cpuinfo_max_freq", "cpuinfo_transition_latency",
					 "scaling_min_freq", "scaling_max_freq", "affected_cpus", "related_cpus",
					 "scaling_governor", "scaling_driver", "scaling_available_governors",
					 "scaling_setspeed", "cpuinfo_cur_freq", "scaling_cur_freq",
					 "scaling_available_frequencies"})
			KT_EXPECT(ktest_sysfs_has(dir, name));
		KT_EXPECT(!ktest_sysfs_has(dir, "bios_limit"));
	}
	KT_EXPECT_EQ(kt_gov.initialized, static_cast<int>(num_online_cpus()));
	// Registering it again is refused and leaves its count of users.
	KT_EXPECT_EQ(cpufreq_register_governor(&kt_gov), -EBUSY);
	KT_EXPECT_EQ(kt_gov.initialized, static_cast<int>(num_online_cpus()));
	struct cpufreq_policy copy;
	KT_EXPECT_EQ(cpufreq_get_policy(&copy, 0), 0);
	KT_EXPECT_EQ(copy.max, 2400000u);
	KT_EXPECT_EQ(cpufreq_get_policy(nullptr, 0), -EINVAL);

	log.clear();
	fx.unregister_driver();
	for_each_online_cpu(cpu) {
		unsigned int ev[8];
		const unsigned int n = log.gov_events(cpu, ev, 8);
		KT_EXPECT(same_events(ev, n, {GOV_STOP, GOV_POLICY_EXIT}));
		KT_EXPECT(!ktest_sysfs_has(cpu_dir(cpu), "cpufreq"));
	}
	KT_EXPECT_EQ(hw.exits, static_cast<int>(num_online_cpus()));
	KT_EXPECT_EQ(kt_gov.initialized, 0);
}

KTEST(cpufreq, an_unlisted_starting_frequency_moves_to_the_next_listed_one)
{
	Fixture fx;
	KT_ASSERT(fx.ok());
	for (unsigned int &f : hw.freq)
		f = 1000000;
	KT_ASSERT_EQ(fx.register_driver(DRV_INITIAL_FREQ_CHECK), 0);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	KT_EXPECT_EQ(p->cur, 1600000u);
	KT_EXPECT_EQ(hw.freq[0], 1600000u);
}

KTEST(cpufreq, a_failing_governor_start_leaves_the_policy_without_one)
{
	Fixture fx;
	KT_ASSERT(fx.ok());
	gov_refuse_event = GOV_START;
	KT_ASSERT_EQ(fx.register_driver(), 0);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	KT_EXPECT(p->governor == nullptr);
	KT_EXPECT(!p->governor_enabled);
	KT_EXPECT_EQ(kt_gov.initialized, 0);
	unsigned int ev[8];
	const unsigned int n = log.gov_events(0, ev, 8);
	KT_EXPECT(same_events(ev, n, {GOV_POLICY_INIT, GOV_START, GOV_POLICY_EXIT}));
	// The driver's exit ran after the failed initial policy.
	KT_EXPECT(hw.exits >= 1);
}

KTEST(cpufreq, governor_events_from_the_wrong_state_are_busy)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start(), 0);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	log.clear();
	KT_EXPECT_EQ(__cpufreq_governor(p.get(), GOV_START), -EBUSY);
	KT_EXPECT_EQ(__cpufreq_governor(p.get(), GOV_STOP), 0);
	KT_EXPECT_EQ(__cpufreq_governor(p.get(), GOV_STOP), -EBUSY);
	KT_EXPECT_EQ(__cpufreq_governor(p.get(), GOV_LIMITS), -EBUSY);
	KT_EXPECT_EQ(__cpufreq_governor(p.get(), GOV_START), 0);
	unsigned int ev[8];
	const unsigned int n = log.gov_events(0, ev, 8);
	KT_EXPECT(same_events(ev, n, {GOV_STOP, GOV_START}));
	// A failed start leaves it stopped.
	KT_EXPECT_EQ(__cpufreq_governor(p.get(), GOV_STOP), 0);
	gov_refuse_event = GOV_START;
	KT_EXPECT_EQ(__cpufreq_governor(p.get(), GOV_START), -EIO);
	KT_EXPECT(!p->governor_enabled);
	gov_refuse_event = 0;
	KT_EXPECT_EQ(__cpufreq_governor(p.get(), GOV_START), 0);
}

// ------------------------------------------------------------ transitions

KTEST(cpufreq, a_transition_is_announced_before_and_after_on_every_processor_of_the_policy)
{
	Fixture fx(true);
	KT_ASSERT_EQ(fx.start(), 0);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	log.clear();
	// Above max: clamped to max, the highest entry.
	KT_ASSERT_EQ(cpufreq_driver_target(p.get(), 9000000, RELATION_L), 0);
	KT_EXPECT_EQ(p->cur, 2400000u);
	KT_EXPECT_EQ(hw.freq[0], 2400000u);
	Event pre[MAX_KT_CPUS], post[MAX_KT_CPUS], target[4];
	const unsigned int online = num_online_cpus();
	KT_EXPECT_EQ(log.of(Kind::pre, pre, MAX_KT_CPUS), online);
	KT_EXPECT_EQ(log.of(Kind::post, post, MAX_KT_CPUS), online);
	KT_EXPECT_EQ(log.of(Kind::target, target, 4), 1u);
	KT_EXPECT_EQ(target[0].a, 3u);
	for (unsigned int i = 0; i < online && i < MAX_KT_CPUS; i++) {
		KT_EXPECT_EQ(pre[i].a, 1600000u);
		KT_EXPECT_EQ(pre[i].b, 2400000u);
		KT_EXPECT_EQ(post[i].b, 2400000u);
	}
	// Every pre-change comes before every post-change.
	{
		RawSpinLockIrqSaveGuard guard(log.lock);
		bool seen_post = false;
		for (unsigned int i = 0; i < log.count && i < ARRAY_SIZE(log.events); i++) {
			if (log.events[i].kind == Kind::post)
				seen_post = true;
			if (log.events[i].kind == Kind::pre)
				KT_EXPECT(!seen_post);
		}
	}

	// A target that lands on cur calls nothing and announces nothing.
	log.clear();
	KT_EXPECT_EQ(cpufreq_driver_target(p.get(), 2400000, RELATION_H), 0);
	KT_EXPECT_EQ(cpufreq_driver_target(p.get(), 2500000, RELATION_H), 0);
	KT_EXPECT_EQ(log.seen(), 0u);
	// Relation H below an entry picks the one beneath.
	KT_ASSERT_EQ(cpufreq_driver_target(p.get(), 2000000, RELATION_H), 0);
	KT_EXPECT_EQ(p->cur, 1600000u);
}

extern "C" const struct seq_operations cpuinfo_op;

// /proc/cpuinfo's "cpu MHz" is the policy's current frequency while a
// driver runs the processor, and the calibrated TSC rate once none does.
KTEST(cpufreq, cpuinfo_shows_the_policy_frequency_and_the_tsc_rate_without_one)
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		KT_SKIP("no TSC: cpuinfo has no cpu MHz line");
	char want[48];
	{
		Fixture fx;
		KT_ASSERT_EQ(fx.start(), 0);
		Policy p(0);
		KT_ASSERT(p.get() != nullptr);
		KT_ASSERT_EQ(cpufreq_driver_target(p.get(), 800000, RELATION_L), 0);
		char *text = ktest_seq_show(8192, [](struct seq_file *m) { cpuinfo_op.show(m, &cpu_data(0)); });
		KT_ASSERT(text != nullptr);
		KT_EXPECT(strstr(text, "cpu MHz\t\t: 800.000\n") != nullptr);
		kfree(text);
	}
	snprintf(want, sizeof(want), "cpu MHz\t\t: %u.%03u\n", cpu_khz / 1000, cpu_khz % 1000);
	char *text = ktest_seq_show(8192, [](struct seq_file *m) { cpuinfo_op.show(m, &cpu_data(0)); });
	KT_ASSERT(text != nullptr);
	KT_EXPECT(strstr(text, want) != nullptr);
	kfree(text);
}

KTEST(cpufreq, a_failed_change_is_announced_back)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start(), 0);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	log.clear();
	hw.fail_target = -EIO;
	KT_EXPECT_EQ(cpufreq_driver_target(p.get(), 800000, RELATION_L), -EIO);
	KT_EXPECT_EQ(p->cur, 1600000u);
	Event e[8];
	const unsigned int n = log.of(Kind::pre, e, 8) + 0;
	KT_EXPECT_EQ(n, 2u);
	Event all[8];
	unsigned int k = 0;
	{
		RawSpinLockIrqSaveGuard guard(log.lock);
		for (unsigned int i = 0; i < log.count && k < 8; i++)
			if (log.events[i].kind == Kind::pre || log.events[i].kind == Kind::post)
				all[k++] = log.events[i];
	}
	KT_ASSERT_EQ(k, 4u);
	KT_EXPECT(all[0].kind == Kind::pre && all[0].a == 1600000 && all[0].b == 800000);
	KT_EXPECT(all[1].kind == Kind::post && all[1].a == 1600000 && all[1].b == 800000);
	KT_EXPECT(all[2].kind == Kind::pre && all[2].a == 800000 && all[2].b == 1600000);
	KT_EXPECT(all[3].kind == Kind::post && all[3].a == 800000 && all[3].b == 1600000);
}

KTEST(cpufreq, an_intermediate_step_is_announced_and_undone_after_a_failure)
{
	Fixture fx;
	KT_ASSERT(fx.ok());
	struct cpufreq_driver d = make_driver();
	d.get_intermediate = kt_get_intermediate;
	d.target_intermediate = kt_target_intermediate;
	fx.driver = d;
	KT_ASSERT_EQ(cpufreq_register_driver(&fx.driver), 0);
	ScopeExit unreg([&fx] { cpufreq_unregister_driver(&fx.driver); });
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	hw.intermediate = 1200000;
	log.clear();
	KT_ASSERT_EQ(cpufreq_driver_target(p.get(), 2400000, RELATION_L), 0);
	Event post[4];
	KT_ASSERT_EQ(log.of(Kind::post, post, 4), 2u);
	KT_EXPECT(post[0].a == 1600000 && post[0].b == 1200000);
	KT_EXPECT(post[1].a == 1200000 && post[1].b == 2400000);

	log.clear();
	hw.fail_target = -EIO;
	KT_EXPECT_EQ(cpufreq_driver_target(p.get(), 800000, RELATION_L), -EIO);
	Event posts[8];
	const unsigned int n = log.of(Kind::post, posts, 8);
	KT_ASSERT_EQ(n, 4u);
	// 2400000 -> 1200000, the failed 1200000 -> 800000 and its return,
	// then from the intermediate step back to where it started.
	KT_EXPECT(posts[3].a == 1200000 && posts[3].b == 2400000);
	KT_EXPECT_EQ(p->cur, 2400000u);
}

KTEST(cpufreq, a_driver_that_announces_itself_gets_no_announcements_from_the_core)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start(DRV_ASYNC_NOTIFY), 0);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	log.clear();
	KT_ASSERT_EQ(cpufreq_driver_target(p.get(), 800000, RELATION_L), 0);
	Event e[4];
	KT_EXPECT_EQ(log.of(Kind::target, e, 4), 1u);
	KT_EXPECT_EQ(log.of(Kind::pre, e, 4), 0u);
	KT_EXPECT_EQ(log.of(Kind::post, e, 4), 0u);
	// The driver's own announcement carries its flags.
	struct cpufreq_freqs freqs = {.cpu = 0, .old = 1600000, .new_ = 800000, .flags = 0};
	cpufreq_freq_transition_begin(p.get(), &freqs);
	cpufreq_freq_transition_end(p.get(), &freqs, 0);
	KT_ASSERT_EQ(log.of(Kind::post, e, 4), 1u);
	KT_EXPECT_EQ(e[0].c, static_cast<unsigned int>(DRV_ASYNC_NOTIFY));
	KT_EXPECT_EQ(p->cur, 800000u);
}

KTEST(cpufreq, a_reading_that_disagrees_with_the_core_is_announced)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start(), 0);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	log.clear();
	hw.freq[0] = 800000; // behind the core's back
	KT_EXPECT_EQ(cpufreq_get(0), 800000u);
	KT_EXPECT_EQ(p->cur, 800000u);
	Event post[4];
	KT_ASSERT(log.of(Kind::post, post, 4) >= 1u);
	KT_EXPECT(post[0].a == 1600000 && post[0].b == 800000);
	// The queued re-check re-applies the user's limits: the governor
	// hears of them.
	ktest_wait_until([] {
		unsigned int ev[16];
		const unsigned int n = log.gov_events(0, ev, 16);
		return n > 0 && ev[n - 1] == GOV_LIMITS;
	});
	KT_EXPECT_EQ(cpufreq_update_policy(0), 0);
	KT_EXPECT_EQ(cpufreq_update_policy(MAX_KT_CPUS + 100), -ENODEV);
}

// ------------------------------------------------------------ sysfs

namespace {

constexpr char SYS[] = "/kcpufreq";

long read_file(unsigned int cpu, const char *name, char *buf, size_t size)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/devices/system/cpu/cpu%u/cpufreq/%s", SYS, cpu, name);
	return ktest_read_text(path, buf, size);
}

long write_file(unsigned int cpu, const char *name, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/devices/system/cpu/cpu%u/cpufreq/%s", SYS, cpu, name);
	return ktest_write_text(path, text);
}

// The module requests made while it lives.
struct ModuleRequests {
	atomic_t count = ATOMIC_INIT(0);
	char last[64] = {};
};

void note_module_request(void *data, const char *name, bool, unsigned long)
{
	auto *r = static_cast<ModuleRequests *>(data);
	strlcpy(r->last, name, sizeof(r->last));
	atomic_inc(&r->count);
}

} // namespace

KTEST(cpufreq, sysfs_files_read_the_policy)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start(), 0);
	KtestPrivateFiles files;
	KtestSysfsMount mount(SYS);
	KT_ASSERT(mount.mounted());
	struct Case {
		const char *file;
		const char *text;
	};
	const Case cases[] = {
		{"cpuinfo_min_freq", "800000\n"},
		{"cpuinfo_max_freq", "2400000\n"},
		{"cpuinfo_transition_latency", "0\n"},
		{"scaling_min_freq", "800000\n"},
		{"scaling_max_freq", "2400000\n"},
		{"affected_cpus", "0\n"},
		{"related_cpus", "0\n"},
		{"scaling_governor", "kt_gov\n"},
		{"scaling_driver", "kt_freq\n"},
		{"scaling_setspeed", "<unsupported>\n"},
		{"cpuinfo_cur_freq", "1600000\n"},
		{"scaling_cur_freq", "1600000\n"},
		{"scaling_available_frequencies", "800000 1600000 2400000 \n"},
	};
	for (const Case &c : cases) {
		char buf[256];
		KT_EXPECT(read_file(0, c.file, buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(buf, c.text);
	}
	char buf[256];
	KT_EXPECT(read_file(0, "scaling_available_governors", buf, sizeof(buf)) > 0);
	KT_EXPECT(strstr(buf, "kt_gov ") != nullptr);
	KT_EXPECT(strstr(buf, "kt_gov2 ") != nullptr);
	KT_EXPECT_EQ(buf[strlen(buf) - 1], '\n');
	// A file without the operation asked for.
	KT_EXPECT(write_file(0, "scaling_driver", "x") < 0);
}

KTEST(cpufreq, the_longest_driver_and_governor_names_keep_their_newline)
{
	Fixture fx;
	KT_ASSERT(fx.ok());
	// Fifteen characters: the most a name holds with its NUL.
	struct cpufreq_governor long_gov = kt_gov2;
	strlcpy(long_gov.name, "kt_gov_fifteen_", sizeof(long_gov.name));
	KT_ASSERT_EQ(strlen(long_gov.name), CPUFREQ_NAME_LEN - 1);
	KT_ASSERT_EQ(cpufreq_register_governor(&long_gov), 0);
	ScopeExit unreg_gov([&long_gov] { cpufreq_unregister_governor(&long_gov); });
	fx.driver = make_driver();
	strlcpy(fx.driver.name, "kt_freq_fifteen", sizeof(fx.driver.name));
	KT_ASSERT_EQ(strlen(fx.driver.name), CPUFREQ_NAME_LEN - 1);
	KT_ASSERT_EQ(cpufreq_register_driver(&fx.driver), 0);
	ScopeExit unreg([&fx] { cpufreq_unregister_driver(&fx.driver); });
	KtestPrivateFiles files;
	KtestSysfsMount mount(SYS);
	KT_ASSERT(mount.mounted());
	char buf[64];
	KT_EXPECT(read_file(0, "scaling_driver", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "kt_freq_fifteen\n");
	KT_EXPECT_EQ(write_file(0, "scaling_governor", "kt_gov_fifteen_"), 15);
	KT_EXPECT(read_file(0, "scaling_governor", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "kt_gov_fifteen_\n");
	// Back to a governor that outlives this test's.
	KT_EXPECT_EQ(write_file(0, "scaling_governor", "kt_gov"), 6);
}

KTEST(cpufreq, sysfs_limit_writes_check_their_input)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start(), 0);
	KtestPrivateFiles files;
	KtestSysfsMount mount(SYS);
	KT_ASSERT(mount.mounted());
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);

	KT_EXPECT_EQ(write_file(0, "scaling_max_freq", "1600000"), 7);
	KT_EXPECT_EQ(p->max, 1600000u);
	KT_EXPECT_EQ(p->user_policy.max, 1600000u);
	KT_EXPECT_EQ(write_file(0, "scaling_min_freq", "1600000"), 7);
	KT_EXPECT_EQ(p->min, 1600000u);

	// Below min: refused, the limits stay, the user's max follows them.
	p->user_policy.max = 1;
	KT_EXPECT_EQ(write_file(0, "scaling_max_freq", "800000"), -EINVAL);
	KT_EXPECT_EQ(p->max, 1600000u);
	KT_EXPECT_EQ(p->min, 1600000u);
	KT_EXPECT_EQ(p->user_policy.max, 1600000u);

	for (const char *bad : {"abc", "-", " ", "x1"}) {
		KT_EXPECT_EQ(write_file(0, "scaling_max_freq", bad), -EINVAL);
		KT_EXPECT_EQ(write_file(0, "scaling_min_freq", bad), -EINVAL);
	}
	KT_EXPECT_EQ(p->max, 1600000u);
	KT_EXPECT_EQ(write_file(0, "scaling_setspeed", "800000"), -EINVAL);
	KT_EXPECT_EQ(write_file(0, "scaling_governor", " "), -EINVAL);
	// Between entries: the limits widen to one that lies inside.
	KT_EXPECT_EQ(write_file(0, "scaling_min_freq", "800000"), 6);
	KT_EXPECT_EQ(write_file(0, "scaling_max_freq", "2000000"), 7);
	KT_EXPECT_EQ(p->max, 2000000u);
	KT_EXPECT_EQ(write_file(0, "scaling_min_freq", "1700000"), 7);
	KT_EXPECT_EQ(p->min, 1700000u);
	KT_EXPECT_EQ(p->max, 2400000u);
}

KTEST(cpufreq, sysfs_governor_switch_and_an_unknown_name)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start(), 0);
	KtestPrivateFiles files;
	KtestSysfsMount mount(SYS);
	KT_ASSERT(mount.mounted());
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);

	log.clear();
	KT_EXPECT_EQ(write_file(0, "scaling_governor", "KT_GOV2\n"), 8);
	KT_EXPECT(p->governor == &kt_gov2);
	KT_EXPECT(p->user_policy.governor == &kt_gov2);
	unsigned int ev[8];
	const unsigned int n = log.gov_events(0, ev, 8);
	KT_EXPECT(same_events(ev, n, {GOV_STOP, GOV_POLICY_EXIT, GOV_POLICY_INIT, GOV_START, GOV_LIMITS}));

	// An unknown name asks for its module once, then is refused.
	char saved[sizeof(modprobe_path)];
	strlcpy(saved, modprobe_path, sizeof(saved));
	ScopeExit restore([&saved] { strlcpy(modprobe_path, saved, sizeof(modprobe_path)); });
	strlcpy(modprobe_path, "/kcpufreq_no_loader", sizeof(modprobe_path));
	ModuleRequests requests;
	{
		KtestProbe probe(trace_module_request, note_module_request, &requests);
		KT_ASSERT_EQ(probe.result(), 0);
		KT_EXPECT_EQ(write_file(0, "scaling_governor", "nosuch"), -EINVAL);
	}
	KT_EXPECT_EQ(atomic_read(&requests.count), 1);
	KT_EXPECT_STREQ(requests.last, "cpufreq_nosuch");
	KT_EXPECT(p->governor == &kt_gov2);
}

KTEST(cpufreq, boost_file_counts_the_boost_entries_in)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start_boosting(), 0);
	KtestPrivateFiles files;
	KtestSysfsMount mount(SYS);
	KT_ASSERT(mount.mounted());
	char path[96];
	snprintf(path, sizeof(path), "%s/devices/system/cpu/cpufreq/boost", SYS);
	char buf[32];
	KT_EXPECT(ktest_read_text(path, buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "0\n");
	for (const char *bad : {"2", "-1", "x", " "})
		KT_EXPECT_EQ(ktest_write_text(path, bad), -EINVAL);
	KT_EXPECT_EQ(ktest_write_text(path, "1"), 1);
	KT_EXPECT(cpufreq_boost_enabled());
	{
		Policy p(0);
		KT_ASSERT(p.get() != nullptr);
		KT_EXPECT_EQ(p->cpuinfo.max_freq, 3000000u);
		KT_EXPECT_EQ(p->user_policy.max, 3000000u);
		char freqs[64];
		KT_EXPECT(read_file(0, "scaling_boost_frequencies", freqs, sizeof(freqs)) < 0); // not in the list
	}
	KT_EXPECT_EQ(ktest_write_text(path, "0"), 1);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	KT_EXPECT_EQ(p->cpuinfo.max_freq, 2400000u);
}

namespace {
int hotpluggable_cpu();
} // namespace

KTEST(cpufreq, software_boost_reaches_each_live_policy_once)
{
	struct Case {
		const char *what;
		bool shared;
		bool take_one_offline;
	};
	static constexpr Case cases[] = {
		{"one policy for every processor", true, false},
		{"a policy each", false, false},
		{"a policy each, one processor offline", false, true},
	};
	for (const Case &c : cases) {
		const int victim = c.take_one_offline ? hotpluggable_cpu() : -1;
		if (c.take_one_offline && victim < 0)
			continue; // nothing to take offline on this machine
		Fixture fx(c.shared);
		KT_ASSERT_EQ(fx.start_boosting(), 0);
		if (victim >= 0)
			KT_ASSERT_EQ(cpu_down(static_cast<unsigned int>(victim)), 0);
		OnlineAgain back(victim);
		log.clear();
		KT_ASSERT_EQ(cpufreq_boost_trigger_state(1), 0);
		const unsigned int policies = c.shared ? 1 : num_online_cpus();
		unsigned int limits = 0;
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			unsigned int ev[8];
			const unsigned int n = log.gov_events(cpu, ev, 8);
			for (unsigned int i = 0; i < n; i++)
				limits += ev[i] == GOV_LIMITS;
			Policy p(cpu);
			KT_ASSERT(p.get() != nullptr);
			KT_EXPECT_EQ(p->cpuinfo.max_freq, 3000000u);
		}
		KT_EXPECT_EQ(limits, policies);
		KT_EXPECT_EQ(cpufreq_boost_trigger_state(0), 0);
	}
}

namespace {

// What a policy listener got when it asked for the policy being started.
struct EarlyLookup {
	unsigned int starts;
	unsigned int handed_out;
};
constinit EarlyLookup early_lookup = {};

int kt_lookup_at_start(struct notifier_block *, unsigned long event, void *data)
{
	if (event != POLICY_START)
		return NOTIFY_OK;
	auto *policy = static_cast<struct cpufreq_policy *>(data);
	early_lookup.starts++;
	if (struct cpufreq_policy *got = cpufreq_cpu_get(policy->cpu)) {
		early_lookup.handed_out++;
		cpufreq_cpu_put(got);
	}
	return NOTIFY_OK;
}

constinit struct notifier_block kt_lookup_nb = {.notifier_call = kt_lookup_at_start, .next = nullptr, .priority = 0};

} // namespace

KTEST(cpufreq, a_policy_is_not_handed_out_before_its_directory_exists)
{
	Fixture fx;
	KT_ASSERT(fx.ok());
	early_lookup = {};
	KT_ASSERT_EQ(cpufreq_register_notifier(&kt_lookup_nb, NOTIFY_LIST_POLICY), 0);
	ScopeExit unreg_nb([] { cpufreq_unregister_notifier(&kt_lookup_nb, NOTIFY_LIST_POLICY); });
	KT_ASSERT_EQ(fx.register_driver(), 0);
	KT_EXPECT_EQ(early_lookup.starts, num_online_cpus());
	KT_EXPECT_EQ(early_lookup.handed_out, 0u);
	// Once made, it is.
	Policy p(0);
	KT_EXPECT(p.get() != nullptr);
}

namespace {

// Follows the frees of a policy that fails to get its directory: whether
// the directory's name was freed before the policy itself.
struct DirectoryNameFree {
	raw_spinlock_t lock = __RAW_SPIN_LOCK_UNLOCKED(lock); // guards the rest
	struct cpufreq_policy *policy = nullptr; // the one to follow
	const void *freed[1024] = {};            // the latest frees, a ring
	unsigned int next = 0;
	bool policy_freed = false;
	bool name_freed_first = false;
	// When the name went: whether the processor still pointed at the
	// policy, and whether its semaphore was held (a reader of its files
	// waiting for it would never let the drop finish).
	bool name_freed = false;
	bool pointer_left = false;
	bool semaphore_held = false;
};
constinit DirectoryNameFree dir_name_free;

void note_free(void *, unsigned long, const void *ptr)
{
	DirectoryNameFree &d = dir_name_free;
	RawSpinLockIrqSaveGuard guard(d.lock);
	if (d.policy && !d.policy_freed && ptr && ptr == d.policy->kobj.name && !d.name_freed) {
		d.name_freed = true;
		d.pointer_left = cpufreq_cpu_get_raw(0) != nullptr;
		d.semaphore_held = rwsem_is_locked(&d.policy->rwsem);
	}
	if (d.policy && ptr == d.policy && !d.policy_freed) {
		d.policy_freed = true;
		// Still readable: the event comes before the free.
		const void *name = d.policy->kobj.name;
		for (const void *f : d.freed)
			d.name_freed_first |= name && f == name;
		return;
	}
	d.freed[d.next++ % ARRAY_SIZE(d.freed)] = ptr;
}

int kt_follow_policy(struct notifier_block *, unsigned long event, void *data)
{
	auto *policy = static_cast<struct cpufreq_policy *>(data);
	if (event == POLICY_START && policy->cpu == 0) {
		RawSpinLockIrqSaveGuard guard(dir_name_free.lock);
		dir_name_free.policy = policy;
	}
	return NOTIFY_OK;
}

constinit struct notifier_block kt_follow_nb = {.notifier_call = kt_follow_policy, .next = nullptr, .priority = 0};

} // namespace

KTEST(cpufreq, a_directory_that_cannot_be_added_is_released_after_its_policy_is_unreachable)
{
	Fixture fx;
	KT_ASSERT(fx.ok());
	struct device *dev = get_cpu_device(0);
	KT_ASSERT(dev != nullptr);
	// Something already bears the directory's name.
	KT_ASSERT_EQ(sysfs_create_link(&dev->kobj, &dev->kobj, "cpufreq"), 0);
	ScopeExit unlink([dev] { sysfs_remove_link(&dev->kobj, "cpufreq"); });
	{
		RawSpinLockIrqSaveGuard guard(dir_name_free.lock);
		dir_name_free.policy = nullptr;
		dir_name_free.next = 0;
		dir_name_free.policy_freed = dir_name_free.name_freed_first = false;
		dir_name_free.name_freed = dir_name_free.pointer_left = dir_name_free.semaphore_held = false;
	}
	KT_ASSERT_EQ(cpufreq_register_notifier(&kt_follow_nb, NOTIFY_LIST_POLICY), 0);
	ScopeExit unreg_nb([] { cpufreq_unregister_notifier(&kt_follow_nb, NOTIFY_LIST_POLICY); });
	{
		KtestProbe probe(trace_kfree, note_free, nullptr);
		KT_ASSERT_EQ(probe.result(), 0);
		KT_ASSERT_EQ(fx.register_driver(DRV_STICKY), 0);
	}
	KT_EXPECT(cpufreq_cpu_get_raw(0) == nullptr);
	KT_ASSERT(dir_name_free.policy_freed);
	KT_EXPECT(dir_name_free.name_freed_first);
	KT_ASSERT(dir_name_free.name_freed);
	KT_EXPECT(!dir_name_free.pointer_left);
	KT_EXPECT(!dir_name_free.semaphore_held);
	KT_EXPECT_EQ(hw.exits, 1);
}

// ------------------------------------------------------------ suspend

KTEST(cpufreq, suspend_stops_the_governors_and_resume_restarts_them)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start(), 0);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	log.clear();
	cpufreq_suspend();
	KT_EXPECT(cpufreq_core_suspended());
	unsigned int ev[16];
	unsigned int n = log.gov_events(0, ev, 16);
	KT_EXPECT(same_events(ev, n, {GOV_STOP}));
	Event e[8];
	KT_EXPECT_EQ(log.of(Kind::suspend, e, 8), num_online_cpus());
	// Governor events are no-ops meanwhile.
	log.clear();
	KT_EXPECT_EQ(__cpufreq_governor(p.get(), GOV_START), 0);
	KT_EXPECT_EQ(__cpufreq_governor(p.get(), GOV_POLICY_EXIT), 0);
	KT_EXPECT_EQ(log.seen(), 0u);

	cpufreq_resume();
	KT_EXPECT(!cpufreq_core_suspended());
	KT_EXPECT_EQ(log.of(Kind::resume, e, 8), num_online_cpus());
	n = log.gov_events(0, ev, 16);
	KT_ASSERT(n >= 2u);
	KT_EXPECT_EQ(ev[0], GOV_START);
	KT_EXPECT_EQ(ev[1], GOV_LIMITS);
	KT_EXPECT(p->governor_enabled);
	// The queued re-check re-applies the limits once more.
	ktest_wait_until([] {
		unsigned int evs[16];
		return log.gov_events(0, evs, 16) >= 3;
	});

	// The generic suspend operation refuses a zero suspend frequency.
	{
		WriteSemGuard guard(p->rwsem);
		KT_EXPECT_EQ(cpufreq_generic_suspend(p.get()), -EINVAL);
		p->suspend_freq = 800000;
		KT_EXPECT_EQ(cpufreq_generic_suspend(p.get()), 0);
		KT_EXPECT_EQ(p->cur, 800000u);
	}
}

// ------------------------------------------------------------ hotplug

namespace {

// The highest-numbered processor that can go offline, or -1.
int hotpluggable_cpu()
{
	if (num_online_cpus() < 2)
		return -1;
	for (int cpu = nr_cpu_ids - 1; cpu > 0; cpu--)
		if (cpu < static_cast<int>(MAX_KT_CPUS) && cpu_online(cpu) && cpu_is_hotpluggable(cpu))
			return cpu;
	return -1;
}

} // namespace

KTEST(cpufreq, a_processor_alone_in_its_policy_comes_back_with_its_governor)
{
	const int victim = hotpluggable_cpu();
	if (victim < 0)
		KT_SKIP("no processor can go offline");
	const auto cpu = static_cast<unsigned int>(victim);
	Fixture fx;
	KT_ASSERT_EQ(fx.start(), 0);
	KtestPrivateFiles files;
	KtestSysfsMount mount(SYS);
	KT_ASSERT(mount.mounted());
	KT_ASSERT(write_file(cpu, "scaling_governor", "kt_gov2") > 0);
	KT_ASSERT_EQ(cpu_down(cpu), 0);
	OnlineAgain back(cpu);
	KT_EXPECT(cpufreq_cpu_get_raw(cpu) == nullptr);
	KT_EXPECT(!ktest_sysfs_has(cpu_dir(cpu), "cpufreq"));
	KT_ASSERT_EQ(cpu_up(cpu), 0);
	Policy p(cpu);
	KT_ASSERT(p.get() != nullptr);
	KT_EXPECT(p->governor == &kt_gov2);
	KT_EXPECT(ktest_sysfs_has(cpu_dir(cpu), "cpufreq"));
}

KTEST(cpufreq, a_processor_of_a_shared_policy_leaves_and_joins_it)
{
	const int victim = hotpluggable_cpu();
	if (victim < 0)
		KT_SKIP("no processor can go offline");
	const auto cpu = static_cast<unsigned int>(victim);
	Fixture fx(true);
	KT_ASSERT_EQ(fx.start(), 0);
	struct cpufreq_policy *policy = cpufreq_cpu_get_raw(0);
	KT_ASSERT(policy != nullptr);
	KT_EXPECT(cpufreq_cpu_get_raw(cpu) == policy);
	KT_EXPECT_EQ(policy->cpu, 0u);
	KT_EXPECT_EQ(cpumask_weight(&policy->cpus), num_online_cpus());
	// The other processors link to the managing one's directory.
	struct kernfs_node *link = ktest_sysfs_child(cpu_dir(cpu), "cpufreq");
	KT_EXPECT(link != nullptr && kernfs_type(link) == KERNFS_LINK);

	log.clear();
	KT_ASSERT_EQ(cpu_down(cpu), 0);
	OnlineAgain back(cpu);
	KT_EXPECT(!cpumask_test_cpu(cpu, &policy->cpus));
	KT_EXPECT(cpumask_test_cpu(cpu, &policy->related_cpus));
	KT_EXPECT(!ktest_sysfs_has(cpu_dir(cpu), "cpufreq"));
	unsigned int ev[8];
	unsigned int n = log.gov_events(0, ev, 8);
	KT_EXPECT(same_events(ev, n, {GOV_STOP, GOV_START, GOV_LIMITS}));

	log.clear();
	KT_ASSERT_EQ(cpu_up(cpu), 0);
	KT_EXPECT(cpufreq_cpu_get_raw(cpu) == policy);
	KT_EXPECT(cpumask_test_cpu(cpu, &policy->cpus));
	KT_EXPECT(ktest_sysfs_has(cpu_dir(cpu), "cpufreq"));
	n = log.gov_events(0, ev, 8);
	KT_EXPECT(same_events(ev, n, {GOV_STOP, GOV_START, GOV_LIMITS}));
}

namespace {

// Refuses to let the chosen processor go offline, after the frequency
// core and the work queues (which unbind their workers at priority -5 and
// bind them again when the offline fails) have heard of the attempt.
constinit int refused_cpu = -1;

int kt_refuse_offline(struct notifier_block *, unsigned long action, void *hcpu)
{
	const auto cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	if ((action & ~CPU_EV_FROZEN) == CPU_EV_DOWN_PREPARE && cpu == refused_cpu)
		return notifier_from_errno(-EBUSY);
	return NOTIFY_OK;
}

constinit struct notifier_block kt_refuse_nb = {.notifier_call = kt_refuse_offline, .next = nullptr, .priority = -10};

} // namespace

KTEST(cpufreq, a_refused_offline_leaves_the_policy_running_with_its_link)
{
	const int victim = hotpluggable_cpu();
	if (victim < 0)
		KT_SKIP("no processor can go offline");
	const auto cpu = static_cast<unsigned int>(victim);
	for (bool shared : {false, true}) {
		Fixture fx(shared);
		KT_ASSERT_EQ(fx.start(), 0);
		refused_cpu = victim;
		register_cpu_notifier(&kt_refuse_nb);
		ScopeExit unreg([] {
			unregister_cpu_notifier(&kt_refuse_nb);
			refused_cpu = -1;
		});
		log.clear();
		KT_ASSERT(cpu_down(cpu) != 0);
		KT_ASSERT(cpu_online(victim));
		Policy p(cpu);
		KT_ASSERT(p.get() != nullptr);
		KT_EXPECT(p->governor == &kt_gov);
		KT_EXPECT(p->governor_enabled);
		unsigned int ev[8];
		const unsigned int n = log.gov_events(p->cpu, ev, 8);
		KT_EXPECT(same_events(ev, n, {GOV_STOP, GOV_START, GOV_LIMITS}));
		KT_EXPECT(ktest_sysfs_has(cpu_dir(cpu), "cpufreq"));
		KT_EXPECT(ktest_sysfs_has(cpu_dir(0), "cpufreq"));
		KT_EXPECT(cpumask_test_cpu(cpu, &p->cpus));
	}
}

KTEST(cpufreq, during_suspend_a_processor_going_offline_keeps_its_policy)
{
	const int victim = hotpluggable_cpu();
	if (victim < 0)
		KT_SKIP("no processor can go offline");
	const auto cpu = static_cast<unsigned int>(victim);
	Fixture fx;
	KT_ASSERT_EQ(fx.start(), 0);
	struct cpufreq_policy *before = cpufreq_cpu_get_raw(cpu);
	KT_ASSERT(before != nullptr);
	cpufreq_suspend();
	ScopeExit resume([] {
		if (cpufreq_core_suspended())
			cpufreq_resume();
	});
	KT_ASSERT_EQ(cpu_down(cpu), 0);
	OnlineAgain back(cpu);
	// Kept with its directory for the processor's return.
	KT_EXPECT(ktest_sysfs_has(cpu_dir(cpu), "cpufreq"));
	KT_ASSERT_EQ(cpu_up(cpu), 0);
	KT_EXPECT(cpufreq_cpu_get_raw(cpu) == before);
	KT_EXPECT(before->governor == &kt_gov);
	cpufreq_resume();
	KT_EXPECT(before->governor_enabled);
}

// ------------------------------------------------------------ services

KTEST(cpufreq, idle_time_never_exceeds_wall_time)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		for (int io_busy = 0; io_busy <= 1; io_busy++) {
			u64 wall = 0;
			const u64 idle = get_cpu_idle_time(cpu, &wall, io_busy);
			KT_EXPECT(wall > 0);
			KT_EXPECT(idle <= wall);
		}
	}
}

namespace {

constinit struct clk *kt_clk = nullptr;

int kt_clk_init(struct cpufreq_policy *policy)
{
	if (int ret = kt_init(policy))
		return ret;
	policy->clk = kt_clk;
	return 0;
}

} // namespace

KTEST(cpufreq, generic_get_reads_the_policy_clock_in_khz)
{
	KT_EXPECT_EQ(cpufreq_generic_get(0), 0u); // no policy
	Fixture fx;
	KT_ASSERT(fx.ok());
	kt_clk = clk_register_fixed_rate(nullptr, "kt_cpufreq_clk", nullptr, CLK_ROOT, 1600000000);
	KT_ASSERT(!IS_ERR_OR_NULL(kt_clk));
	ScopeExit drop_clk([] {
		clk_unregister(kt_clk);
		kt_clk = nullptr;
	});
	struct cpufreq_driver d = make_driver();
	d.init = kt_clk_init;
	d.get = cpufreq_generic_get;
	fx.driver = d;
	KT_ASSERT_EQ(cpufreq_register_driver(&fx.driver), 0);
	ScopeExit unreg([&fx] { cpufreq_unregister_driver(&fx.driver); });
	KT_EXPECT_EQ(cpufreq_generic_get(0), 1600000u);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	KT_EXPECT_EQ(p->cur, 1600000u);
	// An error pointer for a clock reads as no clock.
	struct clk *saved = p->clk;
	p->clk = ERR_PTR<struct clk>(-ENOENT);
	KT_EXPECT_EQ(cpufreq_generic_get(0), 0u);
	p->clk = saved;
}

// ------------------------------------------------------------ more drivers

namespace {

constinit unsigned int setpolicy_calls = 0;
constinit unsigned int last_setpolicy_kind = 0;

int kt_setpolicy(struct cpufreq_policy *policy)
{
	setpolicy_calls++;
	last_setpolicy_kind = policy->policy;
	return 0;
}

int kt_setpolicy_init(struct cpufreq_policy *policy)
{
	if (int ret = kt_init(policy))
		return ret;
	policy->policy = SETPOLICY_POWERSAVE;
	return 0;
}

int kt_bios_limit(int, unsigned int *limit)
{
	*limit = 1600000;
	return 0;
}

// The policy events of the policy list, in order.
struct PolicyEvents {
	unsigned long events[32];
	unsigned int count;
	unsigned int narrow_max; // ADJUST lowers max to this when non-zero
};
constinit PolicyEvents policy_events = {};

int kt_policy_event(struct notifier_block *, unsigned long event, void *data)
{
	if (policy_events.count < ARRAY_SIZE(policy_events.events))
		policy_events.events[policy_events.count++] = event;
	auto *policy = static_cast<struct cpufreq_policy *>(data);
	if (event == POLICY_ADJUST && policy_events.narrow_max && policy->max > policy_events.narrow_max)
		policy->max = policy_events.narrow_max;
	return NOTIFY_OK;
}

constinit struct notifier_block kt_policy_nb = {.notifier_call = kt_policy_event, .next = nullptr, .priority = 0};

struct FrequencyTrace {
	atomic_t count = ATOMIC_INIT(0);
	unsigned int freq = 0, cpu = ~0u;
};

void note_cpu_frequency(void *data, unsigned int freq, unsigned int cpu)
{
	auto *t = static_cast<FrequencyTrace *>(data);
	t->freq = freq;
	t->cpu = cpu;
	atomic_inc(&t->count);
}

} // namespace

KTEST(cpufreq, a_setpolicy_driver_chooses_between_powersave_and_performance)
{
	Fixture fx;
	KT_ASSERT(fx.ok());
	struct cpufreq_driver d = make_driver();
	d.target_index = nullptr;
	d.setpolicy = kt_setpolicy;
	d.init = kt_setpolicy_init;
	fx.driver = d;
	setpolicy_calls = 0;
	KT_ASSERT_EQ(cpufreq_register_driver(&fx.driver), 0);
	ScopeExit unreg([&fx] { cpufreq_unregister_driver(&fx.driver); });
	// Its delay loops are taken as unaffected.
	KT_EXPECT(fx.driver.flags & DRV_CONST_LOOPS);
	KT_EXPECT(setpolicy_calls >= 1u);
	KtestPrivateFiles files;
	KtestSysfsMount mount(SYS);
	KT_ASSERT(mount.mounted());
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	KT_EXPECT(p->governor == nullptr);
	char buf[64];
	KT_EXPECT(read_file(0, "scaling_governor", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "powersave\n");
	KT_EXPECT(read_file(0, "scaling_available_governors", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "performance powersave\n");
	KT_EXPECT_EQ(write_file(0, "scaling_governor", "Performance"), 11);
	KT_EXPECT_EQ(last_setpolicy_kind, SETPOLICY_PERFORMANCE);
	KT_EXPECT_EQ(p->user_policy.policy, SETPOLICY_PERFORMANCE);
	KT_EXPECT(read_file(0, "scaling_governor", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "performance\n");
	KT_EXPECT_EQ(write_file(0, "scaling_governor", "kt_gov"), -EINVAL);
	// The driver's reading, not the core's belief.
	hw.freq[0] = 2400000;
	KT_EXPECT(read_file(0, "scaling_cur_freq", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "2400000\n");
	KT_EXPECT_EQ(cpufreq_quick_get(0), 2400000u);
	// A processor that has no policy is not put to the driver.
	for (unsigned int stray : {static_cast<unsigned int>(nr_cpu_ids), 1000u, ~0u}) {
		KT_EXPECT_EQ(cpufreq_quick_get(stray), 0u);
		KT_EXPECT_EQ(hw.stray_gets, 0);
	}
}

KTEST(cpufreq, policy_listeners_hear_the_life_of_a_policy_and_may_narrow_it)
{
	Fixture fx;
	KT_ASSERT(fx.ok());
	policy_events = {};
	policy_events.narrow_max = 1600000;
	KT_ASSERT_EQ(cpufreq_register_notifier(&kt_policy_nb, NOTIFY_LIST_POLICY), 0);
	ScopeExit unreg_nb([] { cpufreq_unregister_notifier(&kt_policy_nb, NOTIFY_LIST_POLICY); });
	struct cpufreq_driver d = make_driver();
	d.bios_limit = kt_bios_limit;
	fx.driver = d;
	KT_ASSERT_EQ(cpufreq_register_driver(&fx.driver), 0);
	{
		ScopeExit unreg([&fx] { cpufreq_unregister_driver(&fx.driver); });
		Policy p(0);
		KT_ASSERT(p.get() != nullptr);
		KT_EXPECT_EQ(p->max, 1600000u);
		const unsigned long want[] = {POLICY_START, POLICY_CREATE, POLICY_ADJUST, POLICY_INCOMPATIBLE,
					      POLICY_NOTIFY};
		KT_ASSERT(policy_events.count >= ARRAY_SIZE(want));
		for (unsigned int i = 0; i < ARRAY_SIZE(want); i++)
			KT_EXPECT_EQ(policy_events.events[i], want[i]);

		KtestPrivateFiles files;
		KtestSysfsMount mount(SYS);
		KT_ASSERT(mount.mounted());
		char buf[32];
		KT_EXPECT(read_file(0, "bios_limit", buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(buf, "1600000\n");
		policy_events.count = 0;
	}
	bool removed = false;
	for (unsigned int i = 0; i < policy_events.count; i++)
		removed |= policy_events.events[i] == POLICY_REMOVE;
	KT_EXPECT(removed);
}

KTEST(cpufreq, every_completed_transition_is_traced)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start(), 0);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	FrequencyTrace trace;
	KtestProbe probe(trace_cpu_frequency, note_cpu_frequency, &trace);
	KT_ASSERT_EQ(probe.result(), 0);
	KT_ASSERT_EQ(cpufreq_driver_target(p.get(), 800000, RELATION_L), 0);
	KT_EXPECT_EQ(atomic_read(&trace.count), 1);
	KT_EXPECT_EQ(trace.freq, 800000u);
	KT_EXPECT_EQ(trace.cpu, 0u);
}

KTEST(cpufreq, global_files_hold_the_global_directory_while_they_exist)
{
	Fixture fx;
	KT_ASSERT_EQ(fx.start(DRV_GOV_PER_POLICY), 0);
	{
		Policy p(0);
		KT_ASSERT(p.get() != nullptr);
		KT_EXPECT(have_governor_per_policy());
		KT_EXPECT(get_governor_parent_kobj(p.get()) == &p->kobj);
	}
	fx.unregister_driver();
	KT_ASSERT_EQ(fx.register_driver(), 0);
	KT_EXPECT(!have_governor_per_policy());
	struct kobject *global = cpufreq_get_global_kobject();
	KT_ASSERT(global != nullptr);
	{
		Policy q(0);
		KT_ASSERT(q.get() != nullptr);
		KT_EXPECT(get_governor_parent_kobj(q.get()) == global);
	}
	struct kernfs_node *cpu_root = cpu_subsys.dev_root->kobj.sd;
	KT_EXPECT(ktest_sysfs_has(cpu_root, "cpufreq"));
	static struct global_attr kt_file = {.attr = {.name = "kt_file", .mode = 0444}, .show = nullptr,
					     .store = nullptr};
	KT_EXPECT_EQ(cpufreq_sysfs_create_file(&kt_file.attr), 0);
	cpufreq_put_global_kobject();
	// The file's own use keeps the directory.
	KT_EXPECT(ktest_sysfs_has(ktest_sysfs_child(cpu_root, "cpufreq"), "kt_file"));
	cpufreq_sysfs_remove_file(&kt_file.attr);
	KT_EXPECT(!ktest_sysfs_has(cpu_root, "cpufreq"));
}

KTEST(cpufreq, hardware_too_slow_for_a_governor_falls_back_to_performance)
{
	if (!&cpufreq_gov_performance)
		KT_SKIP("no performance governor in this image");
	Fixture fx;
	KT_ASSERT(fx.ok());
	hw.latency = 100000;
	KT_ASSERT_EQ(fx.register_driver(), 0);
	Policy p(0);
	KT_ASSERT(p.get() != nullptr);
	kt_gov2.max_transition_latency = 1000;
	ScopeExit restore([] { kt_gov2.max_transition_latency = 0; });
	KtestPrivateFiles files;
	KtestSysfsMount mount(SYS);
	KT_ASSERT(mount.mounted());
	write_file(0, "scaling_governor", "kt_gov2");
	KT_EXPECT(p->governor == &cpufreq_gov_performance);
	KT_EXPECT_EQ(p->cur, p->max);
}
