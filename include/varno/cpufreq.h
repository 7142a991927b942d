// Processor frequency scaling: the one platform frequency driver, the
// policies that group processors running at one frequency, the governors
// that pick frequencies for them, the frequency tables drivers describe
// their operating points with, and the notifier chains that tell listeners
// about transitions and policy changes.
//
// Units: frequencies in kHz, transition latencies in ns.
#pragma once

#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/rwsem.h>
#include <varno/spinlock_types.h>
#include <varno/sysfs.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

#include <cstddef>

struct clk;
struct module;
struct notifier_block;
struct task_struct;

// Length of driver and governor names, the terminating NUL included.
inline constexpr unsigned int CPUFREQ_NAME_LEN = 16;

// Kinds of policy a setpolicy driver chooses between.
inline constexpr unsigned int SETPOLICY_POWERSAVE = 1;
inline constexpr unsigned int SETPOLICY_PERFORMANCE = 2;

// Driver flag bits (`cpufreq_driver::flags`).
// Registration succeeds even when no processor could be initialised.
inline constexpr u8 DRV_STICKY = 0x01;
// Frequency changes leave delay loops alone; set on every setpolicy driver.
inline constexpr u8 DRV_CONST_LOOPS = 0x02;
inline constexpr u8 DRV_NO_PM_WARN = 0x04;
// Governor tunables live in each policy's directory, not the global one.
inline constexpr u8 DRV_GOV_PER_POLICY = 0x08;
// The driver announces its transitions itself.
inline constexpr u8 DRV_ASYNC_NOTIFY = 0x10;
// A new policy must start at a frequency of its table.
inline constexpr u8 DRV_INITIAL_FREQ_CHECK = 0x20;

// Governor events (the second argument of `cpufreq_governor::governor`).
inline constexpr unsigned int GOV_START = 1;
inline constexpr unsigned int GOV_STOP = 2;
inline constexpr unsigned int GOV_LIMITS = 3;
inline constexpr unsigned int GOV_POLICY_INIT = 4;
inline constexpr unsigned int GOV_POLICY_EXIT = 5;

// Relations of a target frequency to the one chosen.
inline constexpr unsigned int RELATION_L = 0; // lowest at or above the target
inline constexpr unsigned int RELATION_H = 1; // highest at or below the target

// Notifier lists.
inline constexpr unsigned int NOTIFY_LIST_TRANSITION = 0;
inline constexpr unsigned int NOTIFY_LIST_POLICY = 1;

// Events of the transition list; the data is the struct cpufreq_freqs.
inline constexpr unsigned long TRANSITION_PRECHANGE = 0;
inline constexpr unsigned long TRANSITION_POSTCHANGE = 1;

// Events of the policy list; the data is the policy (a copy being changed
// for the first three).
inline constexpr unsigned long POLICY_ADJUST = 0;       // may narrow min/max
inline constexpr unsigned long POLICY_INCOMPATIBLE = 1; // may narrow further
inline constexpr unsigned long POLICY_NOTIFY = 2;       // final; must not change
inline constexpr unsigned long POLICY_START = 3;
inline constexpr unsigned long POLICY_UPDATE_CPU = 4;
inline constexpr unsigned long POLICY_CREATE = 5;
inline constexpr unsigned long POLICY_REMOVE = 6;

// Frequency-table entry markers and flags.
inline constexpr u32 ENTRY_INVALID = 0xFFFFFFFFu; // an entry to skip
inline constexpr u32 TABLE_END = 0xFFFFFFFEu;     // ends the table
inline constexpr u32 BOOST_FREQ = 1u << 0;        // usable only with boost on

// The hardware limits of a policy.
struct cpufreq_cpuinfo {
	unsigned int max_freq; // kHz
	unsigned int min_freq; // kHz
	unsigned int transition_latency; // ns
};

// What the user last asked of a policy.
struct cpufreq_real_policy {
	unsigned int min; // kHz
	unsigned int max; // kHz
	unsigned int policy; // setpolicy kind
	struct cpufreq_governor *governor;
};

// One operating point; a table is an array of them ended by TABLE_END.
struct cpufreq_frequency_table {
	u32 flags;       // BOOST_FREQ
	u32 driver_data; // the driver's own value (register value, voltage index)
	u32 frequency;   // kHz, ENTRY_INVALID or TABLE_END
};
static_assert(sizeof(struct cpufreq_frequency_table) == 12);
static_assert(offsetof(struct cpufreq_frequency_table, flags) == 0);
static_assert(offsetof(struct cpufreq_frequency_table, driver_data) == 4);
static_assert(offsetof(struct cpufreq_frequency_table, frequency) == 8);

// One group of processors that share a clock. Owned by the core; freed when
// its last processor goes away.
struct cpufreq_policy {
	cpumask_t cpus;         // online processors of the policy
	cpumask_t related_cpus; // online and offline ones; grows, never shrinks
	unsigned int shared_type; // coordination type; drivers only
	unsigned int cpu;       // managing processor (owns the directory)
	unsigned int last_cpu;  // previous managing processor
	struct clk *clk;        // optional, for cpufreq_generic_get

	struct cpufreq_cpuinfo cpuinfo;

	unsigned int min; // kHz
	unsigned int max; // kHz
	unsigned int cur; // kHz as the core believes it; 0: unknown
	unsigned int restore_freq; // kHz before the transition in progress
	unsigned int suspend_freq; // kHz for cpufreq_generic_suspend

	unsigned int policy; // setpolicy kind
	struct cpufreq_governor *governor; // running governor (target drivers)
	void *governor_data; // owned by the governor
	bool governor_enabled; // guarded by cpufreq_governor_lock

	struct work_struct update; // runs handle_update

	struct cpufreq_real_policy user_policy;
	struct cpufreq_frequency_table *freq_table;

	struct list_head policy_list; // in cpufreq_policy_list, under cpufreq_driver_lock
	struct kobject kobj;          // the directory "cpufreq"
	struct completion kobj_unregister; // completed at the last kobject put

	// Serialises policy changes, sysfs stores and governor start/stop.
	struct rw_semaphore rwsem;

	bool transition_ongoing; // guarded by transition_lock
	spinlock_t transition_lock;
	wait_queue_head_t transition_wait;
	struct task_struct *transition_task; // owner of the transition in progress
};

// The record of one transition, handed to the transition chain.
struct cpufreq_freqs {
	unsigned int cpu;
	unsigned int old; // kHz
	unsigned int new_; // kHz
	u8 flags; // a copy of the driver's flags
};

// An extra per-policy file.
struct freq_attr {
	struct attribute attr;
	ssize_t (*show)(struct cpufreq_policy *policy, char *buf);
	ssize_t (*store)(struct cpufreq_policy *policy, const char *buf, size_t count);
};

// A file of the global "cpufreq" directory.
struct global_attr {
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

// The platform frequency driver; static, owned by the driver. A setpolicy
// driver fills `setpolicy`; a target driver fills `target` or
// `target_index`, never both kinds.
struct cpufreq_driver {
	char name[CPUFREQ_NAME_LEN];
	u8 flags;

	int (*init)(struct cpufreq_policy *policy);
	int (*verify)(struct cpufreq_policy *policy);
	int (*setpolicy)(struct cpufreq_policy *policy);
	int (*target)(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
	int (*target_index)(struct cpufreq_policy *policy, unsigned int index);
	// kHz of the step to take before the entry `index`; 0: none.
	unsigned int (*get_intermediate)(struct cpufreq_policy *policy, unsigned int index);
	int (*target_intermediate)(struct cpufreq_policy *policy, unsigned int index);
	// kHz; 0: failure.
	unsigned int (*get)(unsigned int cpu);
	int (*bios_limit)(int cpu, unsigned int *limit);
	int (*exit)(struct cpufreq_policy *policy);
	void (*stop_cpu)(struct cpufreq_policy *policy);
	int (*suspend)(struct cpufreq_policy *policy);
	int (*resume)(struct cpufreq_policy *policy);

	struct freq_attr **attr; // NULL-terminated: extra per-policy files

	bool boost_supported;
	bool boost_enabled; // guarded by cpufreq_driver_lock
	int (*set_boost)(int state);
};

struct cpufreq_governor {
	char name[CPUFREQ_NAME_LEN];
	int initialized; // policies using it
	int (*governor)(struct cpufreq_policy *policy, unsigned int event);
	ssize_t (*show_setspeed)(struct cpufreq_policy *policy, char *buf);
	int (*store_setspeed)(struct cpufreq_policy *policy, unsigned int freq);
	unsigned int max_transition_latency; // ns; 0: any
	struct list_head governor_list; // in cpufreq_governor_list
	struct module *owner;
};

extern "C" {
// Guards every policy's governor_enabled; the core and the sampling
// governors hold it only around the state test.
extern struct mutex cpufreq_governor_lock;

// Switches frequency scaling off for good (a hypervisor owns it).
void disable_cpufreq(void);

int cpufreq_register_driver(struct cpufreq_driver *driver_data);
int cpufreq_unregister_driver(struct cpufreq_driver *driver);
int cpufreq_register_governor(struct cpufreq_governor *governor);
void cpufreq_unregister_governor(struct cpufreq_governor *governor);
int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list);
int cpufreq_unregister_notifier(struct notifier_block *nb, unsigned int list);

// The processor's policy with a reference (dropped by cpufreq_cpu_put), or
// NULL.
struct cpufreq_policy *cpufreq_cpu_get(unsigned int cpu);
void cpufreq_cpu_put(struct cpufreq_policy *policy);
// The processor's policy without a reference.
struct cpufreq_policy *cpufreq_cpu_get_raw(unsigned int cpu);

unsigned int cpufreq_get(unsigned int cpu);
unsigned int cpufreq_quick_get(unsigned int cpu);
unsigned int cpufreq_quick_get_max(unsigned int cpu);
int cpufreq_get_policy(struct cpufreq_policy *policy, unsigned int cpu);
int cpufreq_update_policy(unsigned int cpu);

int cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
// The same for callers that hold the policy's rwsem for writing.
int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
int __cpufreq_governor(struct cpufreq_policy *policy, unsigned int event);

// For drivers that announce their transitions themselves.
void cpufreq_freq_transition_begin(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs);
void cpufreq_freq_transition_end(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs, int transition_failed);
void cpufreq_notify_transition(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs, unsigned int state);

// System suspend: before devices suspend, and after they resume.
void cpufreq_suspend(void);
void cpufreq_resume(void);

int cpufreq_boost_trigger_state(int state);
int cpufreq_boost_supported(void);
int cpufreq_boost_enabled(void);

// Services for drivers and governors.
int cpufreq_generic_init(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table,
			 unsigned int transition_latency);
unsigned int cpufreq_generic_get(unsigned int cpu);
int cpufreq_generic_suspend(struct cpufreq_policy *policy);
// Idle time of a processor in µs since boot; its wall time in *wall.
u64 get_cpu_idle_time(unsigned int cpu, u64 *wall, int io_busy);
bool have_governor_per_policy(void);
struct kobject *get_governor_parent_kobj(struct cpufreq_policy *policy);
struct kobject *cpufreq_get_global_kobject(void);
void cpufreq_put_global_kobject(void);
int cpufreq_sysfs_create_file(const struct attribute *attr);
void cpufreq_sysfs_remove_file(const struct attribute *attr);
const char *cpufreq_get_current_driver(void);

// Frequency tables.
int cpufreq_frequency_table_cpuinfo(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table);
int cpufreq_table_validate_and_show(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table);
int cpufreq_frequency_table_verify(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table);
int cpufreq_generic_frequency_table_verify(struct cpufreq_policy *policy);
int cpufreq_frequency_table_target(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table,
				   unsigned int target_freq, unsigned int relation, unsigned int *index);
int cpufreq_frequency_table_get_index(struct cpufreq_policy *policy, unsigned int freq);
struct cpufreq_frequency_table *cpufreq_frequency_get_table(unsigned int cpu);

// Files "scaling_available_frequencies" and "scaling_boost_frequencies",
// and the ready list holding only the first.
extern struct freq_attr cpufreq_freq_attr_scaling_available_freqs;
extern struct freq_attr cpufreq_freq_attr_scaling_boost_freqs;
extern struct freq_attr *cpufreq_generic_attr[];

// The governors: "performance" (the fallback of a governor the hardware is
// too slow for) and "ondemand" (the default).
extern struct cpufreq_governor cpufreq_gov_performance;
extern struct cpufreq_governor cpufreq_gov_ondemand;
}
