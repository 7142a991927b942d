// The ondemand governor: samples the processors' busy time and moves the
// frequency with the load, jumping to the maximum above the up threshold;
// with a power-save bias it aims below the chosen frequency by splitting
// each period between the two table frequencies around the aim.
#include "cpufreq_governor.h"
#include "cpufreq_governor_rules.h"

#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel_stat.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/tick.h>
#include <varno/time.h>

namespace rules = cpufreq_governor_rules;

DEFINE_PER_CPU(struct od_cpu_dbs_info_s, od_cpu_dbs_info);

namespace {

void ondemand_powersave_bias_init_cpu(int cpu);
unsigned int generic_powersave_bias_target(struct cpufreq_policy *policy, unsigned int freq_next,
					   unsigned int relation);
void dbs_freq_increase(struct cpufreq_policy *policy, unsigned int freq);

} // namespace

// The ondemand operations; a platform may replace the power-save target.
// (At file scope, where the record's name may stand beside its type's.)
static constinit struct od_ops od_ops = {
	.powersave_bias_init_cpu = ondemand_powersave_bias_init_cpu,
	.powersave_bias_target = generic_powersave_bias_target,
	.freq_increase = dbs_freq_increase,
};

namespace {

// The bias new instances start with; set by a platform's handler.
unsigned int default_powersave_bias;

struct od_cpu_dbs_info_s *od_info(int cpu) { return &per_cpu(od_cpu_dbs_info, cpu); }

struct od_dbs_tuners *tuners_of(struct dbs_data *dbs_data)
{
	return static_cast<struct od_dbs_tuners *>(dbs_data->tuners);
}

struct od_dbs_tuners *tuners_of(struct cpufreq_policy *policy)
{
	return tuners_of(static_cast<struct dbs_data *>(policy->governor_data));
}

void ondemand_powersave_bias_init_cpu(int cpu)
{
	struct od_cpu_dbs_info_s *dbs_info = od_info(cpu);
	dbs_info->freq_table = cpufreq_frequency_get_table(static_cast<unsigned int>(cpu));
	dbs_info->freq_lo = 0;
}

// The table frequency for `freq` by relation, or false when the table has
// none within the policy's limits.
bool table_freq(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table, unsigned int freq,
		unsigned int relation, unsigned int &out)
{
	unsigned int index = 0;
	if (cpufreq_frequency_table_target(policy, table, freq, relation, &index))
		return false;
	out = table[index].frequency;
	return true;
}

unsigned int generic_powersave_bias_target(struct cpufreq_policy *policy, unsigned int freq_next,
					   unsigned int relation)
{
	struct od_cpu_dbs_info_s *dbs_info = od_info(static_cast<int>(policy->cpu));
	struct od_dbs_tuners *tuners = tuners_of(policy);
	struct cpufreq_frequency_table *table = dbs_info->freq_table;

	unsigned int req = 0, avg = 0, lo = 0, hi = 0;
	// Without a table, or without an entry inside the limits, there is
	// nothing to split between: the plain target stands.
	bool found = table && table_freq(policy, table, freq_next, relation, req);
	if (found) {
		avg = rules::powersave_bias_average(req, tuners->powersave_bias);
		found = table_freq(policy, table, avg, RELATION_H, lo) && table_freq(policy, table, avg, RELATION_L, hi);
	}
	if (!found || lo == hi) {
		dbs_info->freq_lo = 0;
		dbs_info->freq_lo_jiffies = 0;
		return found ? hi : freq_next;
	}

	const unsigned int total = static_cast<unsigned int>(usecs_to_jiffies(tuners->sampling_rate));
	const rules::bias_split split = rules::powersave_bias_split(avg, lo, hi, total);
	dbs_info->freq_lo = lo;
	dbs_info->freq_lo_jiffies = split.lo_jiffies;
	dbs_info->freq_hi_jiffies = split.hi_jiffies;
	return hi;
}

void dbs_freq_increase(struct cpufreq_policy *policy, unsigned int freq)
{
	struct od_dbs_tuners *tuners = tuners_of(policy);
	if (tuners->powersave_bias) {
		freq = od_ops.powersave_bias_target(policy, freq, RELATION_H);
		__cpufreq_driver_target(policy, freq, RELATION_L);
		return;
	}
	if (policy->cur == policy->max)
		return;
	__cpufreq_driver_target(policy, freq, RELATION_H);
}

// Above the up threshold the frequency goes to the maximum (and stays for
// sampling_down_factor periods); below it, to the frequency proportional
// to the load.
void od_check_cpu(int cpu, unsigned int load)
{
	struct od_cpu_dbs_info_s *dbs_info = od_info(cpu);
	struct cpufreq_policy *policy = dbs_info->cdbs.cur_policy;
	struct od_dbs_tuners *tuners = tuners_of(policy);

	dbs_info->freq_lo = 0;
	if (load > tuners->up_threshold) {
		if (policy->cur < policy->max)
			dbs_info->rate_mult = tuners->sampling_down_factor;
		od_ops.freq_increase(policy, policy->max);
		return;
	}
	dbs_info->rate_mult = 1;
	unsigned int freq_next = rules::od_proportional_freq(load, policy->cpuinfo.max_freq);
	if (tuners->powersave_bias)
		freq_next = od_ops.powersave_bias_target(policy, freq_next, RELATION_L);
	__cpufreq_driver_target(policy, freq_next, RELATION_L);
}

void od_dbs_timer(struct work_struct *work)
{
	struct cpu_dbs_common_info *cdbs = container_of(work, struct cpu_dbs_common_info, work.work);
	struct cpufreq_policy *policy = cdbs->cur_policy;
	const int cpu = static_cast<int>(policy->cpu);
	struct od_cpu_dbs_info_s *core = od_info(cpu);
	struct dbs_data *dbs_data = static_cast<struct dbs_data *>(policy->governor_data);
	struct od_dbs_tuners *tuners = tuners_of(dbs_data);

	MutexGuard guard(core->cdbs.timer_mutex);
	const unsigned int sample_type = core->sample_type;
	unsigned int delay = 0;
	bool modify_all = true;

	if (!need_load_eval(&core->cdbs, tuners->sampling_rate)) {
		modify_all = false;
	} else {
		core->sample_type = OD_NORMAL_SAMPLE;
		if (sample_type == OD_SUB_SAMPLE) {
			delay = core->freq_lo_jiffies;
			__cpufreq_driver_target(core->cdbs.cur_policy, core->freq_lo, RELATION_H);
		} else {
			dbs_check_cpu(dbs_data, cpu);
			if (core->freq_lo) {
				core->sample_type = OD_SUB_SAMPLE;
				delay = core->freq_hi_jiffies;
			}
		}
	}
	if (!delay)
		delay = static_cast<unsigned int>(
			dbs_sampling_delay(rules::sample_period_us(tuners->sampling_rate, core->rate_mult)));
	gov_queue_work(dbs_data, policy, delay, modify_all);
}

// A shorter sampling rate takes effect at once: a sample due later than
// one period of the new rate from now is moved up.
void update_sampling_rate(struct dbs_data *dbs_data, unsigned int new_rate)
{
	struct od_dbs_tuners *tuners = tuners_of(dbs_data);
	new_rate = rules::clamp_sampling_rate(new_rate, dbs_data->min_sampling_rate);
	tuners->sampling_rate = new_rate;

	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct cpufreq_policy *policy = cpufreq_cpu_get(cpu);
		if (!policy)
			continue;
		const bool ondemand = policy->governor == &cpufreq_gov_ondemand;
		cpufreq_cpu_put(policy);
		if (!ondemand)
			continue;

		struct od_cpu_dbs_info_s *dbs_info = od_info(static_cast<int>(cpu));
		MutexGuard guard(dbs_info->cdbs.timer_mutex);
		if (!delayed_work_pending(&dbs_info->cdbs.work))
			continue;
		const unsigned long next_sampling = jiffies + usecs_to_jiffies(new_rate);
		const unsigned long appointed_at = dbs_info->cdbs.work.timer.expires;
		if (!time_before(next_sampling, appointed_at))
			continue;
		// The work takes this mutex: let it go while waiting for it.
		guard.unlock();
		cancel_delayed_work_sync(&dbs_info->cdbs.work);
		guard.relock();
		// A stop between the two left the processor without a policy.
		if (dbs_info->cdbs.cur_policy)
			gov_queue_work(dbs_data, dbs_info->cdbs.cur_policy,
				       static_cast<unsigned int>(usecs_to_jiffies(new_rate)), true);
	}
}

// ---------------------------------------------------------------------
// Tunable files. Each operation works on an instance; the templates below
// make the global-directory and the policy-directory forms of it.

bool parse_u32(const char *buf, unsigned int &out) { return sscanf(buf, "%u", &out) == 1; }

ssize_t show_value(char *buf, unsigned int v) { return sprintf(buf, "%u\n", v); }

ssize_t show_sampling_rate_min(struct dbs_data *d, char *buf) { return show_value(buf, d->min_sampling_rate); }
ssize_t show_sampling_rate(struct dbs_data *d, char *buf) { return show_value(buf, tuners_of(d)->sampling_rate); }
ssize_t show_up_threshold(struct dbs_data *d, char *buf) { return show_value(buf, tuners_of(d)->up_threshold); }
ssize_t show_sampling_down_factor(struct dbs_data *d, char *buf)
{
	return show_value(buf, tuners_of(d)->sampling_down_factor);
}
ssize_t show_ignore_nice_load(struct dbs_data *d, char *buf) { return show_value(buf, tuners_of(d)->ignore_nice_load); }
ssize_t show_powersave_bias(struct dbs_data *d, char *buf) { return show_value(buf, tuners_of(d)->powersave_bias); }
ssize_t show_io_is_busy(struct dbs_data *d, char *buf) { return show_value(buf, tuners_of(d)->io_is_busy); }

ssize_t store_sampling_rate(struct dbs_data *d, const char *buf, size_t count)
{
	unsigned int input;
	if (!parse_u32(buf, input))
		return -EINVAL;
	update_sampling_rate(d, input);
	return static_cast<ssize_t>(count);
}

ssize_t store_up_threshold(struct dbs_data *d, const char *buf, size_t count)
{
	unsigned int input;
	if (!parse_u32(buf, input) || !rules::up_threshold_valid(input))
		return -EINVAL;
	tuners_of(d)->up_threshold = input;
	return static_cast<ssize_t>(count);
}

ssize_t store_sampling_down_factor(struct dbs_data *d, const char *buf, size_t count)
{
	unsigned int input;
	if (!parse_u32(buf, input) || !rules::sampling_down_factor_valid(input))
		return -EINVAL;
	tuners_of(d)->sampling_down_factor = input;
	unsigned int j;
	for_each_online_cpu(j)
		od_info(static_cast<int>(j))->rate_mult = 1;
	return static_cast<ssize_t>(count);
}

// Readings taken anew after a change of what counts as idle, so that the
// next sample does not mix the two rules.
void reread_idle_times(struct od_dbs_tuners *tuners)
{
	unsigned int j;
	for_each_online_cpu(j) {
		struct cpu_dbs_common_info *cdbs = &od_info(static_cast<int>(j))->cdbs;
		cdbs->prev_cpu_idle = get_cpu_idle_time(j, &cdbs->prev_cpu_wall, static_cast<int>(tuners->io_is_busy));
		if (tuners->ignore_nice_load)
			cdbs->prev_cpu_nice = kcpustat_cpu(j).cpustat[CPUTIME_NICE];
	}
}

ssize_t store_ignore_nice_load(struct dbs_data *d, const char *buf, size_t count)
{
	unsigned int input;
	if (!parse_u32(buf, input))
		return -EINVAL;
	input = rules::clamp_ignore_nice_load(input);
	struct od_dbs_tuners *tuners = tuners_of(d);
	if (input == tuners->ignore_nice_load)
		return static_cast<ssize_t>(count);
	tuners->ignore_nice_load = input;
	reread_idle_times(tuners);
	return static_cast<ssize_t>(count);
}

ssize_t store_powersave_bias(struct dbs_data *d, const char *buf, size_t count)
{
	unsigned int input;
	if (!parse_u32(buf, input))
		return -EINVAL;
	tuners_of(d)->powersave_bias = rules::clamp_powersave_bias(input);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		ondemand_powersave_bias_init_cpu(static_cast<int>(cpu));
	return static_cast<ssize_t>(count);
}

ssize_t store_io_is_busy(struct dbs_data *d, const char *buf, size_t count)
{
	unsigned int input;
	if (!parse_u32(buf, input))
		return -EINVAL;
	struct od_dbs_tuners *tuners = tuners_of(d);
	tuners->io_is_busy = input != 0;
	unsigned int j;
	for_each_online_cpu(j) {
		struct cpu_dbs_common_info *cdbs = &od_info(static_cast<int>(j))->cdbs;
		cdbs->prev_cpu_idle = get_cpu_idle_time(j, &cdbs->prev_cpu_wall, static_cast<int>(tuners->io_is_busy));
	}
	return static_cast<ssize_t>(count);
}

struct common_dbs_data *od_cdata();

using show_fn = ssize_t (*)(struct dbs_data *, char *);
using store_fn = ssize_t (*)(struct dbs_data *, const char *, size_t);

// Whether a file takes writes ("sampling_rate_min" does not).
template <store_fn Store>
inline constexpr bool has_store = true;
template <>
inline constexpr bool has_store<nullptr> = false;

// The global directory's file: the shared instance.
template <show_fn Show, store_fn Store>
struct sys_file {
	static ssize_t show(struct kobject *, struct attribute *, char *buf) { return Show(od_cdata()->gdbs_data, buf); }
	static ssize_t store(struct kobject *, struct attribute *, const char *buf, size_t count)
	{
		if constexpr (!has_store<Store>)
			return -EIO;
		else
			return Store(od_cdata()->gdbs_data, buf, count);
	}
	static constexpr struct global_attr make(const char *name, umode_t mode)
	{
		return {{name, mode}, show, has_store<Store> ? store : nullptr};
	}
};

// A policy directory's file: that policy's instance.
template <show_fn Show, store_fn Store>
struct pol_file {
	static ssize_t show(struct cpufreq_policy *policy, char *buf)
	{
		return Show(static_cast<struct dbs_data *>(policy->governor_data), buf);
	}
	static ssize_t store(struct cpufreq_policy *policy, const char *buf, size_t count)
	{
		if constexpr (!has_store<Store>)
			return -EIO;
		else
			return Store(static_cast<struct dbs_data *>(policy->governor_data), buf, count);
	}
	static constexpr struct freq_attr make(const char *name, umode_t mode)
	{
		return {{name, mode}, show, has_store<Store> ? store : nullptr};
	}
};

// One file of the group in both forms.
template <show_fn Show, store_fn Store>
struct tunable_file {
	struct global_attr sys;
	struct freq_attr pol;
};

template <show_fn Show, store_fn Store>
constexpr tunable_file<Show, Store> make_tunable(const char *name, umode_t mode)
{
	return {sys_file<Show, Store>::make(name, mode), pol_file<Show, Store>::make(name, mode)};
}

constinit auto sampling_rate_min_file = make_tunable<show_sampling_rate_min, nullptr>("sampling_rate_min", 0444);
constinit auto sampling_rate_file = make_tunable<show_sampling_rate, store_sampling_rate>("sampling_rate", 0644);
constinit auto up_threshold_file = make_tunable<show_up_threshold, store_up_threshold>("up_threshold", 0644);
constinit auto sampling_down_factor_file =
	make_tunable<show_sampling_down_factor, store_sampling_down_factor>("sampling_down_factor", 0644);
constinit auto ignore_nice_load_file =
	make_tunable<show_ignore_nice_load, store_ignore_nice_load>("ignore_nice_load", 0644);
constinit auto powersave_bias_file = make_tunable<show_powersave_bias, store_powersave_bias>("powersave_bias", 0644);
constinit auto io_is_busy_file = make_tunable<show_io_is_busy, store_io_is_busy>("io_is_busy", 0644);

constinit struct attribute *dbs_attributes_gov_sys[] = {
	&sampling_rate_min_file.sys.attr, &sampling_rate_file.sys.attr,	  &up_threshold_file.sys.attr,
	&sampling_down_factor_file.sys.attr, &ignore_nice_load_file.sys.attr, &powersave_bias_file.sys.attr,
	&io_is_busy_file.sys.attr,	     nullptr,
};
constinit struct attribute *dbs_attributes_gov_pol[] = {
	&sampling_rate_min_file.pol.attr, &sampling_rate_file.pol.attr,	  &up_threshold_file.pol.attr,
	&sampling_down_factor_file.pol.attr, &ignore_nice_load_file.pol.attr, &powersave_bias_file.pol.attr,
	&io_is_busy_file.pol.attr,	     nullptr,
};

constinit struct attribute_group od_attr_group_gov_sys = {.name = "ondemand", .attrs = dbs_attributes_gov_sys};
constinit struct attribute_group od_attr_group_gov_pol = {.name = "ondemand", .attrs = dbs_attributes_gov_pol};

int od_init(struct dbs_data *dbs_data)
{
	struct od_dbs_tuners *tuners = static_cast<struct od_dbs_tuners *>(kzalloc(sizeof(*tuners), GFP_KERNEL));
	if (!tuners) {
		pr_err("cpufreq_ondemand: %s: kzalloc failed\n", __func__);
		return -ENOMEM;
	}
	const bool precise_idle = get_cpu_idle_time_us(raw_smp_processor_id(), nullptr) != rules::idle_time_unknown;
	tuners->up_threshold = rules::default_up_threshold_for(precise_idle);
	dbs_data->min_sampling_rate = rules::default_min_sampling_rate_for(precise_idle, jiffies_to_usecs(10));
	tuners->sampling_down_factor = 1;
	tuners->ignore_nice_load = 0;
	tuners->powersave_bias = default_powersave_bias;
	tuners->io_is_busy = rules::io_counts_as_busy(boot_cpu_data.x86_vendor == X86_VENDOR_INTEL, boot_cpu_data.x86,
						     boot_cpu_data.x86_model);
	dbs_data->tuners = tuners;
	mutex_init(&dbs_data->mutex);
	return 0;
}

void od_exit(struct dbs_data *dbs_data) { kfree(dbs_data->tuners); }

struct cpu_dbs_common_info *od_get_cpu_cdbs(int cpu) { return &od_info(cpu)->cdbs; }
void *od_get_cpu_dbs_info_s(int cpu) { return od_info(cpu); }

constinit struct common_dbs_data od_dbs_cdata = {
	.governor = GOV_ONDEMAND,
	.attr_group_gov_sys = &od_attr_group_gov_sys,
	.attr_group_gov_pol = &od_attr_group_gov_pol,
	.gdbs_data = nullptr,
	.get_cpu_cdbs = od_get_cpu_cdbs,
	.get_cpu_dbs_info_s = od_get_cpu_dbs_info_s,
	.gov_dbs_timer = od_dbs_timer,
	.gov_check_cpu = od_check_cpu,
	.init = od_init,
	.exit = od_exit,
	.gov_ops = &od_ops,
};

struct common_dbs_data *od_cdata() { return &od_dbs_cdata; }

// Stores the bias for new instances and gives it to every running
// ondemand policy, each policy once.
void od_set_powersave_bias(unsigned int powersave_bias)
{
	default_powersave_bias = powersave_bias;
	cpumask_t done;
	cpumask_clear(&done);

	OnlineCpusGuard hotplug;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpumask_test_cpu(static_cast<int>(cpu), &done))
			continue;
		struct cpufreq_policy *policy = od_info(static_cast<int>(cpu))->cdbs.cur_policy;
		if (!policy)
			continue;
		cpumask_or(&done, &done, &policy->cpus);
		if (policy->governor != &cpufreq_gov_ondemand)
			continue;
		tuners_of(policy)->powersave_bias = default_powersave_bias;
	}
}

int od_cpufreq_governor_dbs(struct cpufreq_policy *policy, unsigned int event)
{
	return cpufreq_governor_dbs(policy, &od_dbs_cdata, event);
}

} // namespace

extern "C" {

constinit struct cpufreq_governor cpufreq_gov_ondemand = {
	.name = "ondemand",
	.initialized = 0,
	.governor = od_cpufreq_governor_dbs,
	.show_setspeed = nullptr,
	.store_setspeed = nullptr,
	.max_transition_latency = 10000000,
	.governor_list = {nullptr, nullptr},
	.owner = nullptr,
};
EXPORT_SYMBOL_GPL(cpufreq_gov_ondemand);

void od_register_powersave_bias_handler(unsigned int (*f)(struct cpufreq_policy *, unsigned int, unsigned int),
					unsigned int powersave_bias)
{
	od_ops.powersave_bias_target = f;
	od_set_powersave_bias(powersave_bias);
}
EXPORT_SYMBOL_GPL(od_register_powersave_bias_handler);

void od_unregister_powersave_bias_handler(void)
{
	od_ops.powersave_bias_target = generic_powersave_bias_target;
	od_set_powersave_bias(0);
}
EXPORT_SYMBOL_GPL(od_unregister_powersave_bias_handler);

int cpufreq_gov_dbs_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		mutex_init(&od_info(static_cast<int>(cpu))->cdbs.timer_mutex);
	return cpufreq_register_governor(&cpufreq_gov_ondemand);
}
void cpufreq_gov_dbs_exit(void) { cpufreq_unregister_governor(&cpufreq_gov_ondemand); }
}

fs_initcall(cpufreq_gov_dbs_init);
module_exit(cpufreq_gov_dbs_exit);
