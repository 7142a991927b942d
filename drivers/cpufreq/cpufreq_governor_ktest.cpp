// The performance and ondemand governors over a test frequency driver with
// a three-entry table and one policy per processor. The ondemand decision
// and the sampling step are driven directly, with the policy's sampling
// serialised through its timer mutex or its work cancelled, so that the
// real periodic samples cannot change what a case looks at.
#include "cpufreq_governor.h"
#include "cpufreq_ktest_files.h"
#include "cpufreq_internal.h"
#include "cpufreq_ktest.h"

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/cpufreq.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_wait.h>
#include <varno/kernel_stat.h>
#include <varno/scope_exit.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/tick.h>
#include <varno/time.h>

namespace {

constexpr unsigned int low_khz = 800000, mid_khz = 1600000, high_khz = 2400000;

constinit struct cpufreq_frequency_table test_table[] = {
	{0, 0, low_khz},
	{0, 1, mid_khz},
	{0, 2, high_khz},
	{0, 0, TABLE_END},
};

// What the test driver was asked, per processor: the current frequency
// and a log of the frequencies it moved processor 0 to.
constinit unsigned int test_cur[64];
constinit unsigned int test_latency_ns;
constexpr int log_size = 64;
constinit unsigned int cpu0_log[log_size];
constinit atomic_t cpu0_log_len = ATOMIC_INIT(0);

int test_init(struct cpufreq_policy *policy)
{
	const int ret = cpufreq_table_validate_and_show(policy, test_table);
	if (ret)
		return ret;
	policy->cpuinfo.transition_latency = test_latency_ns;
	cpumask_clear(&policy->cpus);
	cpumask_set_cpu(static_cast<int>(policy->cpu), &policy->cpus);
	if (!test_cur[policy->cpu])
		test_cur[policy->cpu] = low_khz;
	return 0;
}

int test_verify(struct cpufreq_policy *policy) { return cpufreq_generic_frequency_table_verify(policy); }

int test_target_index(struct cpufreq_policy *policy, unsigned int index)
{
	test_cur[policy->cpu] = test_table[index].frequency;
	if (policy->cpu == 0) {
		const int n = atomic_read(&cpu0_log_len);
		if (n < log_size) {
			WRITE_ONCE(cpu0_log[n], test_table[index].frequency);
			atomic_set(&cpu0_log_len, n + 1);
		}
	}
	return 0;
}

unsigned int test_get(unsigned int cpu) { return READ_ONCE(test_cur[cpu]); }

constinit struct cpufreq_driver test_driver = {
	.name = "gov_ktest",
	.flags = 0,
	.init = test_init,
	.verify = test_verify,
	.setpolicy = nullptr,
	.target = nullptr,
	.target_index = test_target_index,
	.get_intermediate = nullptr,
	.target_intermediate = nullptr,
	.get = test_get,
};

// The test driver registered for a scope, with sysfs mounted to reach its
// files.
class GovernedDriver {
public:
	[[nodiscard]] explicit GovernedDriver(u8 flags = 0, unsigned int latency_ns = 0) : sysfs_("/kcpufreq_sys")
	{
		memset(test_cur, 0, sizeof(test_cur));
		atomic_set(&cpu0_log_len, 0);
		test_latency_ns = latency_ns;
		test_driver.flags = flags;
		// Each case starts from the default governor, not from the one
		// an earlier case left its processors with.
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			cpufreq_remember_governor(cpu, "");
		registered_ = cpufreq_register_driver(&test_driver) == 0;
	}
	~GovernedDriver()
	{
		if (registered_)
			cpufreq_unregister_driver(&test_driver);
	}
	GovernedDriver(const GovernedDriver &) = delete;
	GovernedDriver &operator=(const GovernedDriver &) = delete;
	bool registered() const { return registered_ && sysfs_.mounted() && policy0(); }
	bool ok() const { return registered() && policy0()->governor_data; }

	static struct cpufreq_policy *policy0() { return cpufreq_cpu_get_raw(0); }
	static struct dbs_data *dbs() { return static_cast<struct dbs_data *>(policy0()->governor_data); }
	static struct od_dbs_tuners *tuners() { return static_cast<struct od_dbs_tuners *>(dbs()->tuners); }
	static struct od_cpu_dbs_info_s *info(int cpu)
	{
		return static_cast<struct od_cpu_dbs_info_s *>(dbs()->cdata->get_cpu_dbs_info_s(cpu));
	}

private:
	// First in, last out: the fake transitions of the whole scope leave
	// the system's clock alone.
	ConstantTscWhileTesting constant_tsc_;
	KtestSysfsMount sysfs_;
	bool registered_ = false;
	KernelAddrLimitGuard kds_;
};

constexpr char policy0_dir[] = "/kcpufreq_sys/devices/system/cpu/cpu0/cpufreq/";
constexpr char global_ondemand_dir[] = "/kcpufreq_sys/devices/system/cpu/cpufreq/ondemand/";

using cpufreq_ktest::path_of;
using cpufreq_ktest::read_number;
using cpufreq_ktest::write_file;

struct decision {
	unsigned int khz;
	unsigned int rate_mult;
};

// Runs the ondemand decision for processor 0 with a given load while no
// sample of the policy can run, and what it chose before one can.
decision decide(unsigned int load)
{
	struct od_cpu_dbs_info_s *core = GovernedDriver::info(0);
	MutexGuard guard(core->cdbs.timer_mutex);
	GovernedDriver::dbs()->cdata->gov_check_cpu(0, load);
	return {test_get(0), core->rate_mult};
}

} // namespace

KTEST(cpufreq_governors, ondemand_is_the_default_and_both_governors_are_listed)
{
	GovernedDriver drv;
	KT_ASSERT(drv.ok());
	char buf[64];
	KT_ASSERT(ktest_read_text(path_of(policy0_dir, "scaling_governor"), buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "ondemand\n");
	// Newest first: ondemand registered after performance.
	KT_ASSERT(ktest_read_text(path_of(policy0_dir, "scaling_available_governors"), buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "ondemand performance \n");
	// The global tunables serve both per-processor policies.
	if (num_online_cpus() > 1)
		KT_EXPECT_EQ(GovernedDriver::dbs()->usage_count, static_cast<int>(num_online_cpus()));
}

KTEST(cpufreq_governors, the_performance_governor_holds_the_highest_allowed_frequency)
{
	GovernedDriver drv;
	KT_ASSERT(drv.ok());
	KT_ASSERT(write_file(policy0_dir, "scaling_governor", "performance") > 0);
	KT_EXPECT(GovernedDriver::policy0()->governor == &cpufreq_gov_performance);
	KT_EXPECT_EQ(test_get(0), high_khz);
	KT_EXPECT_EQ(GovernedDriver::policy0()->cur, high_khz);
	// New limits move it to the new highest frequency.
	KT_ASSERT(write_file(policy0_dir, "scaling_max_freq", "1600000") > 0);
	KT_EXPECT_EQ(test_get(0), mid_khz);
	KT_ASSERT(write_file(policy0_dir, "scaling_max_freq", "2400000") > 0);
	KT_EXPECT_EQ(test_get(0), high_khz);
	// Back to ondemand: the tunables instance is made afresh.
	KT_ASSERT(write_file(policy0_dir, "scaling_governor", "ondemand") > 0);
	KT_EXPECT(GovernedDriver::policy0()->governor == &cpufreq_gov_ondemand);
	KT_EXPECT(GovernedDriver::policy0()->governor_data != nullptr);
}

KTEST(cpufreq_governors, a_load_above_the_up_threshold_goes_to_the_maximum_and_one_at_it_goes_proportionally)
{
	GovernedDriver drv;
	KT_ASSERT(drv.ok());
	KT_ASSERT(write_file(global_ondemand_dir, "up_threshold", "50") > 0);
	KT_ASSERT(write_file(global_ondemand_dir, "sampling_down_factor", "7") > 0);

	struct Case {
		unsigned int load, want_khz, want_rate_mult;
	} cases[] = {
		// 50 % of 2.4 GHz is 1.2 GHz: the lowest entry at or above it.
		{50, mid_khz, 1},
		{10, low_khz, 1},
		// Above the threshold: the maximum, held for sampling_down_factor
		// periods when it was not there already.
		{51, high_khz, 7},
		// Already at the maximum: the multiplier stays as it was.
		{100, high_khz, 7},
		{0, low_khz, 1},
	};
	for (const Case &c : cases) {
		const decision d = decide(c.load);
		KT_EXPECT_EQ(d.khz, c.want_khz);
		KT_EXPECT_EQ(d.rate_mult, c.want_rate_mult);
	}
}

KTEST(cpufreq_governors, sampling_rates_follow_the_transition_latency)
{
	const bool precise_idle = get_cpu_idle_time_us(0, nullptr) != ~0ULL;
	const unsigned int base_min = precise_idle ? 10000u : 2u * jiffies_to_usecs(10);
	struct Case {
		unsigned int latency_ns, want_min, want_rate;
	} cases[] = {
		{0, base_min, base_min},
		{100000, base_min, base_min > 100000 ? base_min : 100000},
	};
	for (const Case &c : cases) {
		GovernedDriver drv(0, c.latency_ns);
		KT_ASSERT(drv.ok());
		KT_EXPECT_EQ(read_number(global_ondemand_dir, "sampling_rate_min"), c.want_min);
		KT_EXPECT_EQ(read_number(global_ondemand_dir, "sampling_rate"), c.want_rate);
		KT_EXPECT_EQ(read_number(global_ondemand_dir, "up_threshold"), precise_idle ? 95u : 80u);
	}
}

KTEST(cpufreq_governors, a_transition_latency_beyond_ondemands_bound_falls_back_to_performance)
{
	GovernedDriver drv(0, 20000000);
	KT_ASSERT(drv.registered());
	KT_EXPECT(GovernedDriver::policy0()->governor == &cpufreq_gov_performance);
	KT_EXPECT_EQ(test_get(0), high_khz);
}

KTEST(cpufreq_governors, tunable_writes_are_checked_or_clamped)
{
	GovernedDriver drv;
	KT_ASSERT(drv.ok());
	const unsigned int rate_min = read_number(global_ondemand_dir, "sampling_rate_min");
	char rate_min_text[16];
	snprintf(rate_min_text, sizeof(rate_min_text), "%u", rate_min);

	struct Case {
		const char *file, *text;
		bool accepted;
		const char *read_back; // nullptr: the value before the write
	} cases[] = {
		{"sampling_rate", "1", true, rate_min_text},
		{"sampling_rate", "123456", true, "123456"},
		{"up_threshold", "10", false, nullptr},
		{"up_threshold", "11", true, "11"},
		{"up_threshold", "100", true, "100"},
		{"up_threshold", "101", false, nullptr},
		{"up_threshold", "many", false, nullptr},
		{"sampling_down_factor", "0", false, nullptr},
		{"sampling_down_factor", "100000", true, "100000"},
		{"sampling_down_factor", "100001", false, nullptr},
		{"ignore_nice_load", "5", true, "1"},
		{"ignore_nice_load", "0", true, "0"},
		{"powersave_bias", "2000", true, "1000"},
		{"powersave_bias", "0", true, "0"},
		{"io_is_busy", "7", true, "1"},
		{"io_is_busy", "0", true, "0"},
		{"io_is_busy", "x", false, nullptr},
	};
	for (const Case &c : cases) {
		char before[32], after[32];
		ktest_read_text(path_of(global_ondemand_dir, c.file), before, sizeof(before));
		const long ret = write_file(global_ondemand_dir, c.file, c.text);
		if (c.accepted)
			KT_EXPECT_EQ(ret, static_cast<long>(strlen(c.text)));
		else
			KT_EXPECT_EQ(ret, -EINVAL);
		ktest_read_text(path_of(global_ondemand_dir, c.file), after, sizeof(after));
		char want[32];
		snprintf(want, sizeof(want), "%s\n", c.read_back ? c.read_back : "");
		if (c.read_back)
			KT_EXPECT_STREQ(after, want);
		else
			KT_EXPECT_STREQ(after, before);
	}
	// Changing sampling_down_factor resets every processor's multiplier.
	GovernedDriver::info(0)->rate_mult = 9;
	KT_ASSERT(write_file(global_ondemand_dir, "sampling_down_factor", "3") > 0);
	KT_EXPECT_EQ(GovernedDriver::info(0)->rate_mult, 1u);
}

KTEST(cpufreq_governors, tunables_per_policy_live_in_each_policy_directory)
{
	GovernedDriver drv(DRV_GOV_PER_POLICY);
	KT_ASSERT(drv.ok());
	KT_EXPECT_EQ(read_number(global_ondemand_dir, "up_threshold"), ~0u);
	KT_ASSERT(write_file(policy0_dir, "ondemand/up_threshold", "42") > 0);
	KT_EXPECT_EQ(read_number(policy0_dir, "ondemand/up_threshold"), 42u);
	KT_EXPECT_EQ(GovernedDriver::dbs()->usage_count, 1);
	if (num_online_cpus() > 1) {
		struct cpufreq_policy *p1 = cpufreq_cpu_get_raw(1);
		KT_ASSERT(p1 && p1->governor_data && p1->governor_data != GovernedDriver::dbs());
		KT_EXPECT(static_cast<struct od_dbs_tuners *>(static_cast<struct dbs_data *>(p1->governor_data)->tuners)
				  ->up_threshold != 42);
	}
}

KTEST(cpufreq_governors, new_limits_move_the_frequency_inside_them)
{
	GovernedDriver drv;
	KT_ASSERT(drv.ok());
	KT_ASSERT_EQ(decide(100).khz, high_khz);
	KT_ASSERT(write_file(policy0_dir, "scaling_max_freq", "1600000") > 0);
	KT_EXPECT(test_get(0) <= mid_khz);
	KT_EXPECT_EQ(decide(100).khz, mid_khz);
	KT_ASSERT(write_file(policy0_dir, "scaling_max_freq", "2400000") > 0);
	KT_ASSERT(write_file(policy0_dir, "scaling_min_freq", "2400000") > 0);
	KT_EXPECT_EQ(test_get(0), high_khz);
	KT_EXPECT_EQ(decide(0).khz, high_khz);
}

KTEST(cpufreq_governors, a_processor_that_slept_through_two_periods_reports_its_previous_load_once)
{
	GovernedDriver drv;
	KT_ASSERT(drv.ok());
	struct od_cpu_dbs_info_s *core = GovernedDriver::info(0);
	const unsigned int period = GovernedDriver::tuners()->sampling_rate;

	MutexGuard guard(core->cdbs.timer_mutex);
	u64 wall;
	const u64 idle = get_cpu_idle_time(0, &wall, static_cast<int>(GovernedDriver::tuners()->io_is_busy));
	// The last sample, seen as three periods ago with a load of 40 %.
	core->cdbs.prev_cpu_wall = wall - 3 * period;
	core->cdbs.prev_cpu_idle = idle;
	core->cdbs.prev_load = 40;
	core->rate_mult = 1;
	dbs_check_cpu(GovernedDriver::dbs(), 0);
	// 40 % of 2.4 GHz is 960 MHz: the middle entry.
	KT_EXPECT_EQ(test_get(0), mid_khz);
	KT_EXPECT_EQ(core->cdbs.prev_load, 0u);
}

KTEST(cpufreq_governors, a_powersave_bias_splits_the_period_between_two_table_frequencies)
{
	GovernedDriver drv;
	KT_ASSERT(drv.ok());
	// 10 % below 2.4 GHz is 2.16 GHz, 70 % of the way from 1.6 to 2.4.
	KT_ASSERT(write_file(global_ondemand_dir, "powersave_bias", "100") > 0);
	struct od_cpu_dbs_info_s *core = GovernedDriver::info(0);
	KT_EXPECT(core->freq_table == test_table);
	const unsigned int total = static_cast<unsigned int>(usecs_to_jiffies(GovernedDriver::tuners()->sampling_rate));

	{
		MutexGuard guard(core->cdbs.timer_mutex);
		GovernedDriver::dbs()->cdata->gov_check_cpu(0, 100);
		KT_EXPECT_EQ(test_get(0), high_khz);
		KT_EXPECT_EQ(core->freq_lo, mid_khz);
		KT_EXPECT_EQ(core->freq_hi_jiffies + core->freq_lo_jiffies, total);
		KT_EXPECT_EQ(core->freq_hi_jiffies, (7 * total + 5) / 10);
	}

	// The whole bias aims at 0 kHz: both lookups give the lowest entry, so
	// the period is not split.
	KT_ASSERT(write_file(global_ondemand_dir, "powersave_bias", "1000") > 0);
	{
		MutexGuard guard(core->cdbs.timer_mutex);
		GovernedDriver::dbs()->cdata->gov_check_cpu(0, 100);
		KT_EXPECT_EQ(test_get(0), low_khz);
		KT_EXPECT_EQ(core->freq_lo, 0u);
		KT_EXPECT_EQ(core->freq_lo_jiffies, 0u);
	}
	KT_ASSERT(write_file(global_ondemand_dir, "powersave_bias", "100") > 0);

	// The sampling step: a full-load sample goes high and asks for a low
	// sub-sample, which the next run of the work makes.
	cancel_delayed_work_sync(&core->cdbs.work);
	{
		MutexGuard guard(core->cdbs.timer_mutex);
		u64 wall;
		const u64 idle = get_cpu_idle_time(0, &wall, static_cast<int>(GovernedDriver::tuners()->io_is_busy));
		core->cdbs.prev_cpu_wall = wall - 100 * GovernedDriver::tuners()->sampling_rate;
		core->cdbs.prev_cpu_idle = idle;
		core->cdbs.prev_load = 100;
		core->sample_type = OD_NORMAL_SAMPLE;
		core->rate_mult = 1;
		// Anything but the high frequency, so that the sample moves.
		__cpufreq_driver_target(GovernedDriver::policy0(), low_khz, RELATION_L);
	}
	const int logged = atomic_read(&cpu0_log_len);
	GovernedDriver::dbs()->cdata->gov_dbs_timer(&core->cdbs.work.work);
	KT_ASSERT(ktest_wait_bounded([&] { return atomic_read(&cpu0_log_len) >= logged + 2; }));
	KT_EXPECT_EQ(READ_ONCE(cpu0_log[logged]), high_khz);
	KT_EXPECT_EQ(READ_ONCE(cpu0_log[logged + 1]), mid_khz);
}

KTEST(cpufreq_governors, with_ignore_nice_load_nice_time_counts_as_idle)
{
	GovernedDriver drv;
	KT_ASSERT(drv.ok());
	struct od_cpu_dbs_info_s *core = GovernedDriver::info(0);
	const unsigned int period = 3 * GovernedDriver::tuners()->sampling_rate;

	const bool settings[] = {false, true};
	for (const bool ignore_nice : settings) {
		KT_ASSERT(write_file(global_ondemand_dir, "ignore_nice_load", ignore_nice ? "1" : "0") > 0);
		MutexGuard guard(core->cdbs.timer_mutex);
		u64 wall;
		const u64 idle = get_cpu_idle_time(0, &wall, static_cast<int>(GovernedDriver::tuners()->io_is_busy));
		// Three busy periods, all of them nice time.
		core->cdbs.prev_cpu_wall = wall - period;
		core->cdbs.prev_cpu_idle = idle;
		core->cdbs.prev_load = 0;
		core->cdbs.prev_cpu_nice = kcpustat_cpu(0).cpustat[CPUTIME_NICE] - usecs_to_jiffies(period);
		core->rate_mult = 1;
		dbs_check_cpu(GovernedDriver::dbs(), 0);
		KT_EXPECT_EQ(test_get(0), ignore_nice ? low_khz : high_khz);
	}
}

namespace {

constinit atomic_t handler_calls = ATOMIC_INIT(0);

unsigned int platform_bias_target(struct cpufreq_policy *, unsigned int, unsigned int)
{
	atomic_inc(&handler_calls);
	return mid_khz;
}

} // namespace

KTEST(cpufreq_governors, a_platform_power_save_handler_sets_the_bias_of_every_policy)
{
	GovernedDriver drv;
	KT_ASSERT(drv.ok());
	od_register_powersave_bias_handler(platform_bias_target, 300);
	ScopeExit unregister([] { od_unregister_powersave_bias_handler(); });
	KT_EXPECT_EQ(read_number(global_ondemand_dir, "powersave_bias"), 300u);
	const int calls = atomic_read(&handler_calls);
	KT_EXPECT_EQ(decide(100).khz, mid_khz);
	KT_EXPECT_EQ(decide(30).khz, mid_khz);
	KT_EXPECT(atomic_read(&handler_calls) >= calls + 2);

	od_unregister_powersave_bias_handler();
	KT_EXPECT_EQ(read_number(global_ondemand_dir, "powersave_bias"), 0u);
	KT_EXPECT_EQ(decide(100).khz, high_khz);
}

namespace {

bool dir_exists(const char *path)
{
	const long fd = sys_open(path, O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0)
		return false;
	sys_close(static_cast<unsigned int>(fd));
	return true;
}

constexpr char global_dir[] = "/kcpufreq_sys/devices/system/cpu/cpufreq";

} // namespace

KTEST(cpufreq_governors, a_tunables_directory_that_cannot_be_made_leaves_nothing_of_the_attach_behind)
{
	GovernedDriver drv;
	KT_ASSERT(drv.ok());
	// Every policy leaves ondemand: the shared instance and the global
	// directory go with the last one.
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		char dir[64];
		snprintf(dir, sizeof(dir), "/kcpufreq_sys/devices/system/cpu/cpu%u/cpufreq/", cpu);
		KT_ASSERT(write_file(dir, "scaling_governor", "performance") > 0);
	}
	KT_ASSERT(!dir_exists(global_dir));

	{
		// A stray "ondemand" entry where the tunables' directory would go,
		// in the global directory held by a use of this test's own.
		struct kobject *global = cpufreq_get_global_kobject();
		ScopeExit put_global([] { cpufreq_put_global_kobject(); });
		struct kobject *stray = kobject_create_and_add("ondemand", global);
		KT_ASSERT(stray);
		ScopeExit put_stray([stray] { kobject_put(stray); });
		KT_EXPECT(write_file(policy0_dir, "scaling_governor", "ondemand") < 0);
		// The old governor again, and no trace of the failed instance.
		KT_EXPECT(GovernedDriver::policy0()->governor == &cpufreq_gov_performance);
		KT_EXPECT(GovernedDriver::policy0()->governor_data == nullptr);
	}
	// The failed attach gave its use of the global directory back.
	KT_EXPECT(!dir_exists(global_dir));

	// Nothing in the way: the governor attaches afresh.
	KT_ASSERT(write_file(policy0_dir, "scaling_governor", "ondemand") > 0);
	KT_EXPECT(GovernedDriver::policy0()->governor_data != nullptr);
	KT_EXPECT_EQ(read_number(global_ondemand_dir, "sampling_down_factor"), 1u);
}
