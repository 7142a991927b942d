// The performance governor: holds every policy at its highest allowed
// frequency. It is also the core's fallback for a governor the hardware's
// transition latency is too long for, so it registers first: both
// register at the file-system level, and this file sorts, and so links,
// before cpufreq_governor.cpp and cpufreq_ondemand.cpp.
#include <varno/cpufreq.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>

namespace {

int cpufreq_governor_performance(struct cpufreq_policy *policy, unsigned int event)
{
	if (event == GOV_START || event == GOV_LIMITS) {
		pr_debug("cpufreq_performance: setting to %u kHz because of event %u\n", policy->max, event);
		__cpufreq_driver_target(policy, policy->max, RELATION_H);
	}
	return 0;
}

} // namespace

extern "C" {

constinit struct cpufreq_governor cpufreq_gov_performance = {
	.name = "performance",
	.initialized = 0,
	.governor = cpufreq_governor_performance,
	.show_setspeed = nullptr,
	.store_setspeed = nullptr,
	.max_transition_latency = 0,
	.governor_list = {nullptr, nullptr},
	.owner = nullptr,
};
EXPORT_SYMBOL_GPL(cpufreq_gov_performance);

int cpufreq_gov_performance_init(void) { return cpufreq_register_governor(&cpufreq_gov_performance); }
void cpufreq_gov_performance_exit(void) { cpufreq_unregister_governor(&cpufreq_gov_performance); }
}

fs_initcall(cpufreq_gov_performance_init);
module_exit(cpufreq_gov_performance_exit);
