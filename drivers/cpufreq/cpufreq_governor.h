// The sampling core of the load-driven governors: the tunables instance
// (one global set, or one per policy when the driver asks for that), the
// per-processor sampling records, and the operations a governor type
// plugs into the core. Ondemand is the only type.
#pragma once

#include <varno/cpufreq.h>
#include <varno/ktime.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/sysfs.h>
#include <varno/types.h>
#include <varno/workqueue.h>

// Governor types.
inline constexpr int GOV_ONDEMAND = 0;

// Kinds of ondemand sample.
inline constexpr unsigned int OD_NORMAL_SAMPLE = 0;
inline constexpr unsigned int OD_SUB_SAMPLE = 1;

// One processor's sampling state. The fields of the policy's managing
// processor are the policy's: its timer_mutex serialises every sample of
// the policy, its cur_policy says whether the policy is sampling.
struct cpu_dbs_common_info {
	int cpu;
	u64 prev_cpu_idle; // µs
	u64 prev_cpu_wall; // µs
	u64 prev_cpu_nice; // jiffies of nice time
	unsigned int prev_load; // percent; 0 once reused after a long sleep
	// The policy being governed; NULL while stopped. Set and cleared under
	// the instance mutex.
	struct cpufreq_policy *cur_policy;
	struct delayed_work work; // deferrable; runs the type's gov_dbs_timer
	// Set up once by the governor type when it registers, not at each
	// start: a tunables write of another policy may hold it meanwhile.
	struct mutex timer_mutex;
	ktime_t time_stamp; // the policy's last load evaluation
};

struct od_cpu_dbs_info_s {
	struct cpu_dbs_common_info cdbs;
	struct cpufreq_frequency_table *freq_table; // for the power-save bias
	unsigned int freq_lo; // kHz of the low sub-sample; 0: none
	unsigned int freq_lo_jiffies;
	unsigned int freq_hi_jiffies;
	unsigned int rate_mult; // multiplier of the sampling period
	unsigned int sample_type : 1;
};

// Ondemand tunables; written by the files without a governor lock, read by
// the samples as plain 32-bit values.
struct od_dbs_tuners {
	unsigned int ignore_nice_load;
	unsigned int sampling_rate; // µs
	unsigned int sampling_down_factor;
	unsigned int up_threshold; // percent
	unsigned int powersave_bias; // per mille
	unsigned int io_is_busy;
};

struct dbs_data;

// One per governor type, static.
struct common_dbs_data {
	int governor; // type
	struct attribute_group *attr_group_gov_sys; // files of the global directory
	struct attribute_group *attr_group_gov_pol; // the same in a policy directory
	// The shared instance while tunables are global; under the core's
	// policy semaphore of the policy being attached or detached.
	struct dbs_data *gdbs_data;

	struct cpu_dbs_common_info *(*get_cpu_cdbs)(int cpu);
	void *(*get_cpu_dbs_info_s)(int cpu);
	void (*gov_dbs_timer)(struct work_struct *work);
	void (*gov_check_cpu)(int cpu, unsigned int load);
	int (*init)(struct dbs_data *dbs_data);
	void (*exit)(struct dbs_data *dbs_data);

	void *gov_ops; // the type's own operations
};

// A tunables instance.
struct dbs_data {
	struct common_dbs_data *cdata;
	unsigned int min_sampling_rate; // µs
	int usage_count; // policies using it
	void *tuners;
	struct mutex mutex; // serialises starts, stops and limit changes
};

struct od_ops {
	void (*powersave_bias_init_cpu)(int cpu);
	unsigned int (*powersave_bias_target)(struct cpufreq_policy *policy, unsigned int freq_next,
					      unsigned int relation);
	void (*freq_increase)(struct cpufreq_policy *policy, unsigned int freq);
};

extern "C" {
int cpufreq_governor_dbs(struct cpufreq_policy *policy, struct common_dbs_data *cdata, unsigned int event);
void dbs_check_cpu(struct dbs_data *dbs_data, int cpu);
bool need_load_eval(struct cpu_dbs_common_info *cdbs, unsigned int sampling_rate);
void gov_queue_work(struct dbs_data *dbs_data, struct cpufreq_policy *policy, unsigned int delay, bool all_cpus);

void od_register_powersave_bias_handler(unsigned int (*f)(struct cpufreq_policy *, unsigned int, unsigned int),
					unsigned int powersave_bias);
void od_unregister_powersave_bias_handler(void);

}

// The delay in jiffies of a sample `period_us` from now (common boundaries
// on several processors).
unsigned long dbs_sampling_delay(unsigned int period_us);
