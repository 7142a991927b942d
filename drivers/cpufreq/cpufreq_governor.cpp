// The sampling core of the load-driven governors: attaching a tunables
// instance to policies, starting and stopping the per-processor sampling
// work, the load computation and the re-arming of the work.
//
// Lock order: the core's policy semaphore (held around every governor
// event), then the instance mutex, then the managing processor's
// timer_mutex, then the core's cpufreq_governor_lock. The sampling work
// takes only the timer_mutex and the governor lock, so GOV_STOP may wait
// for it while holding the policy semaphore.
#include "cpufreq_governor.h"
#include "cpufreq_governor_rules.h"

#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kernel_stat.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/time.h>
#include <varno/timekeeping.h>

namespace rules = cpufreq_governor_rules;

namespace {

struct od_dbs_tuners *od_tuners_of(struct dbs_data *dbs_data)
{
	return static_cast<struct od_dbs_tuners *>(dbs_data->tuners);
}

struct od_cpu_dbs_info_s *od_info_of(struct dbs_data *dbs_data, int cpu)
{
	return static_cast<struct od_cpu_dbs_info_s *>(dbs_data->cdata->get_cpu_dbs_info_s(cpu));
}

struct attribute_group *tunables_group(struct dbs_data *dbs_data)
{
	return have_governor_per_policy() ? dbs_data->cdata->attr_group_gov_pol : dbs_data->cdata->attr_group_gov_sys;
}

void queue_on(struct dbs_data *dbs_data, int cpu, unsigned int delay)
{
	struct cpu_dbs_common_info *cdbs = dbs_data->cdata->get_cpu_cdbs(cpu);
	mod_delayed_work_on(cpu, system_wq, &cdbs->work, delay);
}

int policy_init(struct cpufreq_policy *policy, struct common_dbs_data *cdata, struct dbs_data *dbs_data)
{
	if (have_governor_per_policy()) {
		WARN_ON(dbs_data);
	} else if (dbs_data) {
		// Global tunables: a further policy only becomes a user.
		dbs_data->usage_count++;
		policy->governor_data = dbs_data;
		return 0;
	}

	dbs_data = static_cast<struct dbs_data *>(kzalloc(sizeof(*dbs_data), GFP_KERNEL));
	if (!dbs_data) {
		pr_err("cpufreq_governor: %s: POLICY_INIT: kzalloc failed\n", __func__);
		return -ENOMEM;
	}
	dbs_data->cdata = cdata;
	dbs_data->usage_count = 1;
	int rc = cdata->init(dbs_data);
	if (rc) {
		pr_err("cpufreq_governor: %s: POLICY_INIT: init() failed\n", __func__);
		kfree(dbs_data);
		return rc;
	}

	const bool global = !have_governor_per_policy();
	if (global)
		WARN_ON(!cpufreq_get_global_kobject());

	// The instance is complete and reachable before its files appear: a
	// read of a file as soon as it exists finds the instance through
	// gdbs_data or governor_data.
	struct od_dbs_tuners *tuners = od_tuners_of(dbs_data);
	const rules::sampling_rates rates =
		rules::attach_sampling_rates(dbs_data->min_sampling_rate, policy->cpuinfo.transition_latency);
	dbs_data->min_sampling_rate = rates.min_sampling_rate;
	tuners->sampling_rate = rates.sampling_rate;
	policy->governor_data = dbs_data;
	if (global)
		cdata->gdbs_data = dbs_data;

	rc = sysfs_create_group(get_governor_parent_kobj(policy), tunables_group(dbs_data));
	if (rc) {
		policy->governor_data = nullptr;
		// The use of the global directory taken above goes with the
		// instance, or the directory would outlive every governor.
		if (global) {
			cdata->gdbs_data = nullptr;
			cpufreq_put_global_kobject();
		}
		cdata->exit(dbs_data);
		kfree(dbs_data);
		return rc;
	}
	return 0;
}

void policy_exit(struct cpufreq_policy *policy, struct common_dbs_data *cdata, struct dbs_data *dbs_data)
{
	if (!--dbs_data->usage_count) {
		sysfs_remove_group(get_governor_parent_kobj(policy), tunables_group(dbs_data));
		if (!have_governor_per_policy())
			cpufreq_put_global_kobject();
		cdata->exit(dbs_data);
		kfree(dbs_data);
		cdata->gdbs_data = nullptr;
	}
	policy->governor_data = nullptr;
}

int governor_start(struct cpufreq_policy *policy, struct common_dbs_data *cdata, struct dbs_data *dbs_data)
{
	if (!policy->cur)
		return -EINVAL;

	struct od_dbs_tuners *tuners = od_tuners_of(dbs_data);
	const unsigned int cpu = policy->cpu;
	struct cpu_dbs_common_info *cpu_cdbs = cdata->get_cpu_cdbs(static_cast<int>(cpu));
	{
		MutexGuard guard(dbs_data->mutex);
		unsigned int j;
		for_each_cpu(j, &policy->cpus) {
			struct cpu_dbs_common_info *j_cdbs = cdata->get_cpu_cdbs(static_cast<int>(j));
			j_cdbs->cpu = static_cast<int>(j);
			j_cdbs->cur_policy = policy;
			j_cdbs->prev_cpu_idle = get_cpu_idle_time(j, &j_cdbs->prev_cpu_wall, static_cast<int>(tuners->io_is_busy));
			j_cdbs->prev_load = rules::initial_load(j_cdbs->prev_cpu_wall, j_cdbs->prev_cpu_idle);
			if (tuners->ignore_nice_load)
				j_cdbs->prev_cpu_nice = kcpustat_cpu(j).cpustat[CPUTIME_NICE];
			INIT_DEFERRABLE_WORK(&j_cdbs->work, cdata->gov_dbs_timer);
		}

		const struct od_ops *ops = static_cast<const struct od_ops *>(cdata->gov_ops);
		ops->powersave_bias_init_cpu(static_cast<int>(cpu));
		struct od_cpu_dbs_info_s *od_info = od_info_of(dbs_data, static_cast<int>(cpu));
		od_info->sample_type = OD_NORMAL_SAMPLE;
		od_info->rate_mult = 1;
	}

	cpu_cdbs->time_stamp = ktime_get();
	gov_queue_work(dbs_data, policy, static_cast<unsigned int>(dbs_sampling_delay(tuners->sampling_rate)), true);
	return 0;
}

void governor_stop(struct cpufreq_policy *policy, struct common_dbs_data *cdata, struct dbs_data *dbs_data)
{
	unsigned int j;
	for_each_cpu(j, &policy->cpus)
		cancel_delayed_work_sync(&cdata->get_cpu_cdbs(static_cast<int>(j))->work);

	// Every processor of the policy forgets it, not only the managing one:
	// the policy may be freed once stopped, and a record still naming it
	// would be read by the power-save bias walk.
	MutexGuard guard(dbs_data->mutex);
	for_each_cpu(j, &policy->cpus)
		cdata->get_cpu_cdbs(static_cast<int>(j))->cur_policy = nullptr;
}

void governor_limits(struct cpufreq_policy *policy, struct common_dbs_data *cdata, struct dbs_data *dbs_data)
{
	const int cpu = static_cast<int>(policy->cpu);
	struct cpu_dbs_common_info *cpu_cdbs = cdata->get_cpu_cdbs(cpu);

	MutexGuard guard(dbs_data->mutex);
	if (!cpu_cdbs->cur_policy)
		return;
	MutexGuard timer_guard(cpu_cdbs->timer_mutex);
	struct cpufreq_policy *cur_policy = cpu_cdbs->cur_policy;
	if (policy->max < cur_policy->cur)
		__cpufreq_driver_target(cur_policy, policy->max, RELATION_H);
	else if (policy->min > cur_policy->cur)
		__cpufreq_driver_target(cur_policy, policy->min, RELATION_L);
	dbs_check_cpu(dbs_data, cpu);
}

} // namespace

unsigned long dbs_sampling_delay(unsigned int period_us)
{
	return rules::sampling_delay(usecs_to_jiffies(period_us), num_online_cpus(), jiffies);
}

extern "C" void dbs_check_cpu(struct dbs_data *dbs_data, int cpu)
{
	struct common_dbs_data *cdata = dbs_data->cdata;
	struct cpu_dbs_common_info *cdbs = cdata->get_cpu_cdbs(cpu);
	struct cpufreq_policy *policy = cdbs->cur_policy;
	struct od_dbs_tuners *tuners = od_tuners_of(dbs_data);
	const unsigned int period = rules::sample_period_us(tuners->sampling_rate, od_info_of(dbs_data, cpu)->rate_mult);
	const unsigned int ignore_nice = tuners->ignore_nice_load;
	const int io_busy = static_cast<int>(tuners->io_is_busy);

	unsigned int max_load = 0;
	unsigned int j;
	for_each_cpu(j, &policy->cpus) {
		struct cpu_dbs_common_info *j_cdbs = cdata->get_cpu_cdbs(static_cast<int>(j));
		u64 cur_wall;
		const u64 cur_idle = get_cpu_idle_time(j, &cur_wall, io_busy);

		const u32 wall = static_cast<u32>(cur_wall - j_cdbs->prev_cpu_wall);
		j_cdbs->prev_cpu_wall = cur_wall;
		u32 idle = static_cast<u32>(cur_idle - j_cdbs->prev_cpu_idle);
		j_cdbs->prev_cpu_idle = cur_idle;

		if (ignore_nice) {
			const u64 cur_nice = kcpustat_cpu(j).cpustat[CPUTIME_NICE];
			idle += jiffies_to_usecs(static_cast<unsigned long>(cur_nice - j_cdbs->prev_cpu_nice));
			j_cdbs->prev_cpu_nice = cur_nice;
		}

		const int load = rules::cpu_load(wall, idle, period, j_cdbs->prev_load);
		if (load > static_cast<int>(max_load))
			max_load = static_cast<unsigned int>(load);
	}
	cdata->gov_check_cpu(cpu, max_load);
}
EXPORT_SYMBOL_GPL(dbs_check_cpu);

extern "C" bool need_load_eval(struct cpu_dbs_common_info *cdbs, unsigned int sampling_rate)
{
	const unsigned int cpus = cpumask_weight(&cdbs->cur_policy->cpus);
	if (cpus <= 1)
		return true;
	const ktime_t now = ktime_get();
	if (!rules::load_eval_due(cpus, ktime_to_us(ktime_sub(now, cdbs->time_stamp)), sampling_rate))
		return false;
	cdbs->time_stamp = now;
	return true;
}
EXPORT_SYMBOL_GPL(need_load_eval);

extern "C" void gov_queue_work(struct dbs_data *dbs_data, struct cpufreq_policy *policy, unsigned int delay,
			       bool all_cpus)
{
	// The core clears governor_enabled under this lock before GOV_STOP
	// cancels the works, so a sample racing with the stop does not re-arm.
	MutexGuard guard(cpufreq_governor_lock);
	if (!policy->governor_enabled)
		return;
	if (!all_cpus) {
		queue_on(dbs_data, raw_smp_processor_id(), delay);
		return;
	}
	unsigned int i;
	for_each_cpu(i, &policy->cpus)
		queue_on(dbs_data, static_cast<int>(i), delay);
}
EXPORT_SYMBOL_GPL(gov_queue_work);

extern "C" int cpufreq_governor_dbs(struct cpufreq_policy *policy, struct common_dbs_data *cdata,
				    unsigned int event)
{
	struct dbs_data *dbs_data = have_governor_per_policy() ? static_cast<struct dbs_data *>(policy->governor_data)
							      : cdata->gdbs_data;
	if (event == GOV_POLICY_INIT)
		return policy_init(policy, cdata, dbs_data);
	if (WARN_ON(!dbs_data))
		return -EINVAL;

	switch (event) {
	case GOV_POLICY_EXIT:
		policy_exit(policy, cdata, dbs_data);
		return 0;
	case GOV_START:
		return governor_start(policy, cdata, dbs_data);
	case GOV_STOP:
		governor_stop(policy, cdata, dbs_data);
		return 0;
	case GOV_LIMITS:
		governor_limits(policy, cdata, dbs_data);
		return 0;
	default:
		return 0;
	}
}
EXPORT_SYMBOL_GPL(cpufreq_governor_dbs);
