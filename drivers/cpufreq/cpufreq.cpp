// The frequency-scaling core: binds the one platform frequency driver to
// the processors, groups processors that share a clock into policies, runs
// a governor for each policy, serialises and announces frequency
// transitions, and shows each policy in sysfs.
//
// Lock order: the processor-hotplug hold-off (get_online_cpus), then
// cpufreq_rwsem, then a policy's rwsem, then cpufreq_governor_mutex or
// cpufreq_governor_lock, then cpufreq_driver_lock. cpufreq_driver_lock is
// never held across a call into the driver or a governor.
#define pr_fmt(fmt) "cpufreq: " fmt

#include "cpufreq_internal.h"
#include "cpufreq_rules.h"

#include <trace/events/power.h>
#include <varno/bug.h>
#include <varno/clk.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel_stat.h>
#include <varno/kmod.h>
#include <varno/kobject.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/tick.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

namespace rules = cpufreq_rules;

// The governors are their own part of the system; the core reaches them by
// name, and does without them in an image built without them (a policy
// then has no default governor, and a too slow one no fallback).
extern "C" {
extern struct cpufreq_governor cpufreq_gov_performance __attribute__((weak));
extern struct cpufreq_governor cpufreq_gov_ondemand __attribute__((weak));
}

// The registered driver; guarded by cpufreq_driver_lock, like the per-CPU
// policy and fallback pointers, cpufreq_policy_list and the driver's
// boost_enabled. Interrupts are saved: the lock is cheap and readers may
// come from any context. (Outside the namespace below: the variable
// stands beside the record's name, as in the header's C spelling.)
static constinit struct cpufreq_driver *cpufreq_driver = nullptr;

// Guards every policy's governor_enabled; held only around the state
// test, never across the governor call. The sampling governors take it
// too, so that a sample racing with GOV_STOP does not re-arm its work.
extern "C" {
DEFINE_MUTEX(cpufreq_governor_lock);
}

namespace {

// Set once by disable_cpufreq; never cleared.
constinit bool cpufreq_off = false;

DEFINE_RWLOCK(cpufreq_driver_lock);
DEFINE_PER_CPU(struct cpufreq_policy *, cpufreq_cpu_data);
// A policy kept for its processor across system suspend.
DEFINE_PER_CPU(struct cpufreq_policy *, cpufreq_cpu_data_fallback);
LIST_HEAD(cpufreq_policy_list);

// The governor list and the remembered governor names; guarded by
// cpufreq_governor_mutex.
LIST_HEAD(cpufreq_governor_list);
DEFINE_MUTEX(cpufreq_governor_mutex);
DEFINE_PER_CPU(char[CPUFREQ_NAME_LEN], cpufreq_cpu_governor);

// Held for reading by every policy reference, for writing while the driver
// goes away.
DECLARE_RWSEM(cpufreq_rwsem);


// Set between cpufreq_suspend and cpufreq_resume: governor events do
// nothing and policies of processors taken offline are kept.
constinit bool cpufreq_suspended = false;

// The global "cpufreq" directory: made at start-up, in sysfs while it has
// users. cpufreq_global_kobject_mutex guards the count.
constinit struct kobject *cpufreq_global_kobject = nullptr;
constinit int cpufreq_global_kobject_usage = 0;
DEFINE_MUTEX(cpufreq_global_kobject_mutex);

// Notifier lists: transitions (sleepable readers, set up at the earliest
// initcall) and policy changes.
constinit struct srcu_notifier_head cpufreq_transition_notifier_list = {};
constinit bool init_cpufreq_transition_notifier_list_called = false;
BLOCKING_NOTIFIER_HEAD(cpufreq_policy_notifier_list);

// A read hold of a semaphore taken only if it is free at once.
class TryReadSem {
public:
	[[nodiscard]] explicit TryReadSem(struct rw_semaphore &sem) : sem_(&sem), held_(down_read_trylock(&sem)) {}
	~TryReadSem()
	{
		if (held_)
			up_read(sem_);
	}
	TryReadSem(const TryReadSem &) = delete;
	TryReadSem &operator=(const TryReadSem &) = delete;
	bool held() const { return held_; }

private:
	struct rw_semaphore *sem_;
	bool held_;
};

// Lets go of a write hold the caller's caller took, for a call that must
// not run under it, and takes it back at the end of the scope.
class WriteSemDrop {
public:
	[[nodiscard]] explicit WriteSemDrop(struct rw_semaphore &sem) : sem_(&sem) { up_write(sem_); }
	~WriteSemDrop() { down_write(sem_); }
	WriteSemDrop(const WriteSemDrop &) = delete;
	WriteSemDrop &operator=(const WriteSemDrop &) = delete;

private:
	struct rw_semaphore *sem_;
};

// A policy reference for the length of a scope.
class PolicyRef {
public:
	[[nodiscard]] explicit PolicyRef(unsigned int cpu) : policy_(cpufreq_cpu_get(cpu)) {}
	~PolicyRef()
	{
		if (policy_)
			cpufreq_cpu_put(policy_);
	}
	PolicyRef(const PolicyRef &) = delete;
	PolicyRef &operator=(const PolicyRef &) = delete;
	struct cpufreq_policy *get() const { return policy_; }

private:
	struct cpufreq_policy *policy_;
};

struct cpufreq_driver *current_driver()
{
	ReadLockIrqSaveGuard guard(cpufreq_driver_lock);
	return cpufreq_driver;
}

bool has_target()
{
	const struct cpufreq_driver *drv = cpufreq_driver;
	return drv && (drv->target || drv->target_index);
}

// A target driver's policy that runs a governor. One whose governor failed
// to start has none, and a processor's coming and going sends it no
// governor events (they could only fail and leave the policy behind).
bool governed(const struct cpufreq_policy *policy) { return has_target() && policy->governor; }

bool is_setpolicy()
{
	const struct cpufreq_driver *drv = cpufreq_driver;
	return drv && drv->setpolicy;
}

// Governor lookup by name; the caller holds cpufreq_governor_mutex.
struct cpufreq_governor *__find_governor_locked(const char *name)
{
	lockdep_assert_held(&cpufreq_governor_mutex);
	struct cpufreq_governor *t;
	list_for_each_entry(t, &cpufreq_governor_list, governor_list)
		if (rules::same_name(name, t->name))
			return t;
	return nullptr;
}

inline struct cpufreq_policy *to_policy(struct kobject *kobj) { return container_of(kobj, struct cpufreq_policy, kobj); }

// ------------------------------------------------------------ transitions

void __cpufreq_notify_transition(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs, unsigned int state)
{
	pr_debug("notification %u of frequency transition to %u kHz\n", state, freqs->new_);
	switch (state) {
	case TRANSITION_PRECHANGE:
		// A managing processor whose frequency the core knows corrects
		// the announced start, unless delay loops do not care.
		if (!(freqs->flags & DRV_CONST_LOOPS) && policy->cpu == freqs->cpu && policy->cur &&
		    policy->cur != freqs->old) {
			pr_debug("Warning: CPU frequency is %u, cpufreq assumed %u kHz\n", freqs->old, policy->cur);
			freqs->old = policy->cur;
		}
		srcu_notifier_call_chain(&cpufreq_transition_notifier_list, TRANSITION_PRECHANGE, freqs);
		break;
	case TRANSITION_POSTCHANGE:
		trace_cpu_frequency(freqs->new_, freqs->cpu);
		srcu_notifier_call_chain(&cpufreq_transition_notifier_list, TRANSITION_POSTCHANGE, freqs);
		if (policy->cpu == freqs->cpu)
			policy->cur = freqs->new_;
		break;
	}
}

// One transition from old to new on the processor's policy, so that the
// listeners and cur follow what the hardware says.
void cpufreq_out_of_sync(unsigned int cpu, unsigned int old_freq, unsigned int new_freq)
{
	pr_debug("Warning: CPU frequency out of sync: cpufreq and timing core thinks of %u, is %u kHz\n", old_freq,
		 new_freq);
	struct cpufreq_policy *policy = cpufreq_cpu_get_raw(cpu);
	if (!policy)
		return;
	struct cpufreq_freqs freqs = {.cpu = cpu, .old = old_freq, .new_ = new_freq, .flags = 0};
	cpufreq_freq_transition_begin(policy, &freqs);
	cpufreq_freq_transition_end(policy, &freqs, 0);
}

// The driver's reading of the frequency; a reading that disagrees with cur
// is taken as the truth and the user's policy re-applied later.
unsigned int __cpufreq_get(unsigned int cpu)
{
	struct cpufreq_policy *policy = cpufreq_cpu_get_raw(cpu);
	if (!cpufreq_driver->get || !policy)
		return 0;
	const unsigned int freq = cpufreq_driver->get(cpu);
	if (freq && policy->cur && !(cpufreq_driver->flags & DRV_CONST_LOOPS) && freq != policy->cur) {
		cpufreq_out_of_sync(cpu, policy->cur, freq);
		schedule_work(&policy->update);
	}
	return freq;
}

// A switch to an intermediate frequency before entry `index`; freqs->new_
// is 0 when the driver wants none.
int __target_intermediate(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs, unsigned int index)
{
	freqs->new_ = cpufreq_driver->get_intermediate(policy, index);
	if (!freqs->new_)
		return 0;
	pr_debug("%s: cpu: %u, switching to intermediate freq: oldfreq: %u, intermediate freq: %u\n", __func__,
		 policy->cpu, freqs->old, freqs->new_);
	cpufreq_freq_transition_begin(policy, freqs);
	const int ret = cpufreq_driver->target_intermediate(policy, index);
	cpufreq_freq_transition_end(policy, freqs, ret);
	if (ret)
		pr_err("%s: Failed to change to intermediate frequency: %d\n", __func__, ret);
	return ret;
}

int __target_index(struct cpufreq_policy *policy, struct cpufreq_frequency_table *freq_table, unsigned int index)
{
	struct cpufreq_freqs freqs = {.cpu = policy->cpu, .old = policy->cur, .new_ = 0, .flags = 0};
	unsigned int intermediate_freq = 0;
	const bool notify = !(cpufreq_driver->flags & DRV_ASYNC_NOTIFY);
	if (notify) {
		if (cpufreq_driver->get_intermediate) {
			if (int ret = __target_intermediate(policy, &freqs, index))
				return ret;
			intermediate_freq = freqs.new_;
			if (intermediate_freq)
				freqs.old = freqs.new_;
		}
		freqs.new_ = freq_table[index].frequency;
		pr_debug("%s: cpu: %u, oldfreq: %u, new freq: %u\n", __func__, policy->cpu, freqs.old, freqs.new_);
		cpufreq_freq_transition_begin(policy, &freqs);
	}
	const int ret = cpufreq_driver->target_index(policy, index);
	if (ret)
		pr_err("%s: Failed to change cpu frequency: %d\n", __func__, ret);
	if (notify) {
		cpufreq_freq_transition_end(policy, &freqs, ret);
		// Failed after the intermediate step: the processor went back
		// from there to where it started.
		if (intermediate_freq && ret) {
			freqs.old = intermediate_freq;
			freqs.new_ = policy->restore_freq;
			cpufreq_freq_transition_begin(policy, &freqs);
			cpufreq_freq_transition_end(policy, &freqs, 0);
		}
	}
	return ret;
}

// ------------------------------------------------------------ policies

int cpufreq_parse_governor(const char *str_governor, unsigned int *policy, struct cpufreq_governor **governor)
{
	struct cpufreq_driver *drv = current_driver();
	if (!drv)
		return -EINVAL;
	if (drv->setpolicy) {
		if (rules::same_name(str_governor, "performance")) {
			*policy = SETPOLICY_PERFORMANCE;
			return 0;
		}
		if (rules::same_name(str_governor, "powersave")) {
			*policy = SETPOLICY_POWERSAVE;
			return 0;
		}
		return -EINVAL;
	}
	MutexGuard guard(cpufreq_governor_mutex);
	struct cpufreq_governor *t = __find_governor_locked(str_governor);
	if (!t) {
		// The module that would bring it registers it under this
		// mutex.
		guard.unlock();
		request_module("cpufreq_%s", str_governor);
		guard.relock();
		t = __find_governor_locked(str_governor);
	}
	if (!t)
		return -EINVAL;
	*governor = t;
	return 0;
}

// Applies new_policy; the caller holds policy->rwsem for writing, which is
// let go around the detach of a governor (its files go, and their
// readers may be waiting for the semaphore).
int cpufreq_set_policy(struct cpufreq_policy *policy, struct cpufreq_policy *new_policy)
{
	new_policy->cpuinfo = policy->cpuinfo;
	if (new_policy->min > policy->max || new_policy->max < policy->min)
		return -EINVAL;
	pr_debug("setting new policy for CPU %u: %u - %u kHz\n", new_policy->cpu, new_policy->min, new_policy->max);
	if (int ret = cpufreq_driver->verify(new_policy))
		return ret;
	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, POLICY_ADJUST, new_policy);
	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, POLICY_INCOMPATIBLE, new_policy);
	if (int ret = cpufreq_driver->verify(new_policy))
		return ret;
	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, POLICY_NOTIFY, new_policy);
	policy->min = new_policy->min;
	policy->max = new_policy->max;
	pr_debug("new min and max freqs are %u - %u kHz\n", policy->min, policy->max);

	if (cpufreq_driver->setpolicy) {
		policy->policy = new_policy->policy;
		pr_debug("setting range\n");
		return cpufreq_driver->setpolicy(new_policy);
	}
	if (new_policy->governor == policy->governor)
		return __cpufreq_governor(policy, GOV_LIMITS);

	struct cpufreq_governor *old_gov = policy->governor;
	if (old_gov) {
		__cpufreq_governor(policy, GOV_STOP);
		WriteSemDrop drop(policy->rwsem);
		__cpufreq_governor(policy, GOV_POLICY_EXIT);
	}
	policy->governor = new_policy->governor;
	if (!__cpufreq_governor(policy, GOV_POLICY_INIT)) {
		if (!__cpufreq_governor(policy, GOV_START))
			return __cpufreq_governor(policy, GOV_LIMITS);
		WriteSemDrop drop(policy->rwsem);
		__cpufreq_governor(policy, GOV_POLICY_EXIT);
	}
	pr_debug("starting governor %s failed\n", policy->governor ? policy->governor->name : "(none)");
	// The failed governor is detached: the policy keeps the old one, or
	// none, never a governor it is not attached to.
	policy->governor = old_gov;
	if (old_gov) {
		__cpufreq_governor(policy, GOV_POLICY_INIT);
		__cpufreq_governor(policy, GOV_START);
	}
	return -EINVAL;
}

void update_policy_cpu(struct cpufreq_policy *policy, unsigned int cpu)
{
	if (WARN_ON(cpu == policy->cpu))
		return;
	{
		WriteSemGuard guard(policy->rwsem);
		policy->last_cpu = policy->cpu;
		policy->cpu = cpu;
	}
	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, POLICY_UPDATE_CPU, policy);
}

void handle_update(struct work_struct *work)
{
	struct cpufreq_policy *policy = container_of(work, struct cpufreq_policy, update);
	pr_debug("handle_update for cpu %u called\n", policy->cpu);
	cpufreq_update_policy(policy->cpu);
}

// The governor remembered for the managing processor when it is still
// registered, else the default; applied as the first policy.
void cpufreq_init_policy(struct cpufreq_policy *policy)
{
	struct cpufreq_policy new_policy = *policy;
	struct cpufreq_governor *gov;
	{
		MutexGuard guard(cpufreq_governor_mutex);
		gov = __find_governor_locked(per_cpu(cpufreq_cpu_governor, policy->cpu));
	}
	if (gov)
		pr_debug("Restoring governor %s for cpu %d\n", gov->name, policy->cpu);
	else
		gov = &cpufreq_gov_ondemand;
	new_policy.governor = gov;
	if (cpufreq_driver->setpolicy && gov)
		cpufreq_parse_governor(gov->name, &new_policy.policy, nullptr);
	if (cpufreq_set_policy(policy, &new_policy)) {
		pr_debug("setting policy failed\n");
		if (cpufreq_driver->exit)
			cpufreq_driver->exit(policy);
	}
}

struct cpufreq_policy *cpufreq_policy_alloc()
{
	auto *policy = static_cast<struct cpufreq_policy *>(kzalloc(sizeof(struct cpufreq_policy), GFP_KERNEL));
	if (!policy)
		return nullptr;
	INIT_LIST_HEAD(&policy->policy_list);
	init_rwsem(&policy->rwsem);
	spin_lock_init(&policy->transition_lock);
	init_waitqueue_head(&policy->transition_wait);
	return policy;
}

// Drops the policy's directory and waits until nothing refers to it.
void cpufreq_policy_put_kobj(struct cpufreq_policy *policy)
{
	blocking_notifier_call_chain(&cpufreq_policy_notifier_list, POLICY_REMOVE, policy);
	{
		// Whoever still works under the semaphore finishes first.
		ReadSemGuard guard(policy->rwsem);
	}
	kobject_put(&policy->kobj);
	// The release completes it once the last sysfs user is gone.
	wait_for_completion(&policy->kobj_unregister);
	pr_debug("wait complete\n");
}

// A re-check queued by a frequency read must not run on a freed policy.
void cpufreq_policy_free(struct cpufreq_policy *policy)
{
	cancel_work_sync(&policy->update);
	kfree(policy);
}

// ------------------------------------------------------------ sysfs files

ssize_t show_cpuinfo_min_freq(struct cpufreq_policy *policy, char *buf)
{
	return sprintf(buf, "%u\n", policy->cpuinfo.min_freq);
}
ssize_t show_cpuinfo_max_freq(struct cpufreq_policy *policy, char *buf)
{
	return sprintf(buf, "%u\n", policy->cpuinfo.max_freq);
}
ssize_t show_cpuinfo_transition_latency(struct cpufreq_policy *policy, char *buf)
{
	return sprintf(buf, "%u\n", policy->cpuinfo.transition_latency);
}
ssize_t show_scaling_min_freq(struct cpufreq_policy *policy, char *buf) { return sprintf(buf, "%u\n", policy->min); }
ssize_t show_scaling_max_freq(struct cpufreq_policy *policy, char *buf) { return sprintf(buf, "%u\n", policy->max); }

// A limit written as "%u" into a copy of the policy, then applied; the
// user's limit follows what the policy ends with, even after a failure.
template <bool Max>
ssize_t store_scaling_limit(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	struct cpufreq_policy new_policy;
	if (cpufreq_get_policy(&new_policy, policy->cpu))
		return -EINVAL;
	if (sscanf(buf, "%u", Max ? &new_policy.max : &new_policy.min) != 1)
		return -EINVAL;
	const int ret = cpufreq_set_policy(policy, &new_policy);
	if (Max)
		policy->user_policy.max = policy->max;
	else
		policy->user_policy.min = policy->min;
	return ret ? ret : static_cast<ssize_t>(count);
}
ssize_t store_scaling_min_freq(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	return store_scaling_limit<false>(policy, buf, count);
}
ssize_t store_scaling_max_freq(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	return store_scaling_limit<true>(policy, buf, count);
}

// A governor or driver name on a line of its own: the longest name (one
// short of CPUFREQ_NAME_LEN) keeps its newline, and the terminating NUL
// still fits.
constexpr size_t name_line_size = CPUFREQ_NAME_LEN + 1;

ssize_t show_cpus(const struct cpumask *mask, char *buf)
{
	size_t i = 0;
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		if (i)
			i += static_cast<size_t>(scnprintf(&buf[i], PAGE_SIZE - i - 2, " "));
		i += static_cast<size_t>(scnprintf(&buf[i], PAGE_SIZE - i - 2, "%u", cpu));
		if (i >= rules::cpu_list_limit)
			break;
	}
	i += static_cast<size_t>(sprintf(&buf[i], "\n"));
	return static_cast<ssize_t>(i);
}
ssize_t show_affected_cpus(struct cpufreq_policy *policy, char *buf) { return show_cpus(&policy->cpus, buf); }
ssize_t show_related_cpus(struct cpufreq_policy *policy, char *buf) { return show_cpus(&policy->related_cpus, buf); }

ssize_t show_scaling_governor(struct cpufreq_policy *policy, char *buf)
{
	if (policy->policy == SETPOLICY_POWERSAVE)
		return sprintf(buf, "powersave\n");
	if (policy->policy == SETPOLICY_PERFORMANCE)
		return sprintf(buf, "performance\n");
	if (policy->governor)
		return scnprintf(buf, name_line_size, "%s\n", policy->governor->name);
	return -EINVAL;
}

ssize_t store_scaling_governor(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	struct cpufreq_policy new_policy;
	if (cpufreq_get_policy(&new_policy, policy->cpu))
		return -EINVAL;
	char str_governor[CPUFREQ_NAME_LEN];
	if (sscanf(buf, "%15s", str_governor) != 1)
		return -EINVAL;
	if (cpufreq_parse_governor(str_governor, &new_policy.policy, &new_policy.governor))
		return -EINVAL;
	const int ret = cpufreq_set_policy(policy, &new_policy);
	policy->user_policy.policy = policy->policy;
	policy->user_policy.governor = policy->governor;
	return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t show_scaling_driver(struct cpufreq_policy *, char *buf)
{
	return scnprintf(buf, name_line_size, "%s\n", cpufreq_driver->name);
}

ssize_t show_scaling_available_governors(struct cpufreq_policy *, char *buf)
{
	size_t i = 0;
	if (is_setpolicy()) {
		i += static_cast<size_t>(sprintf(buf, "performance powersave"));
	} else {
		MutexGuard guard(cpufreq_governor_mutex);
		struct cpufreq_governor *t;
		list_for_each_entry(t, &cpufreq_governor_list, governor_list) {
			if (i >= rules::governor_list_limit)
				break;
			i += static_cast<size_t>(scnprintf(&buf[i], CPUFREQ_NAME_LEN + 2, "%s ", t->name));
		}
	}
	i += static_cast<size_t>(sprintf(&buf[i], "\n"));
	return static_cast<ssize_t>(i);
}

ssize_t show_scaling_setspeed(struct cpufreq_policy *policy, char *buf)
{
	if (!policy->governor || !policy->governor->show_setspeed)
		return sprintf(buf, "<unsupported>\n");
	return policy->governor->show_setspeed(policy, buf);
}

ssize_t store_scaling_setspeed(struct cpufreq_policy *policy, const char *buf, size_t count)
{
	if (!policy->governor || !policy->governor->store_setspeed)
		return -EINVAL;
	unsigned int freq = 0;
	if (sscanf(buf, "%u", &freq) != 1)
		return -EINVAL;
	// A speed the governor refuses is not reported as written.
	if (int ret = policy->governor->store_setspeed(policy, freq); ret < 0)
		return ret;
	return static_cast<ssize_t>(count);
}

ssize_t show_cpuinfo_cur_freq(struct cpufreq_policy *policy, char *buf)
{
	const unsigned int cur_freq = __cpufreq_get(policy->cpu);
	if (!cur_freq)
		return sprintf(buf, "<unknown>\n");
	return sprintf(buf, "%u\n", cur_freq);
}

ssize_t show_scaling_cur_freq(struct cpufreq_policy *policy, char *buf)
{
	if (cpufreq_driver->setpolicy && cpufreq_driver->get)
		return sprintf(buf, "%u\n", cpufreq_driver->get(policy->cpu));
	return sprintf(buf, "%u\n", policy->cur);
}

ssize_t show_bios_limit(struct cpufreq_policy *policy, char *buf)
{
	unsigned int limit;
	if (cpufreq_driver->bios_limit && !cpufreq_driver->bios_limit(static_cast<int>(policy->cpu), &limit))
		return sprintf(buf, "%u\n", limit);
	return sprintf(buf, "%u\n", policy->cpuinfo.max_freq);
}

constexpr struct freq_attr make_attr(const char *name, u16 mode, ssize_t (*show)(struct cpufreq_policy *, char *),
				     ssize_t (*store)(struct cpufreq_policy *, const char *, size_t) = nullptr)
{
	return {.attr = {.name = name, .mode = mode}, .show = show, .store = store};
}

constinit struct freq_attr cpuinfo_min_freq = make_attr("cpuinfo_min_freq", 0444, show_cpuinfo_min_freq);
constinit struct freq_attr cpuinfo_max_freq = make_attr("cpuinfo_max_freq", 0444, show_cpuinfo_max_freq);
constinit struct freq_attr cpuinfo_transition_latency =
	make_attr("cpuinfo_transition_latency", 0444, show_cpuinfo_transition_latency);
constinit struct freq_attr scaling_min_freq =
	make_attr("scaling_min_freq", 0644, show_scaling_min_freq, store_scaling_min_freq);
constinit struct freq_attr scaling_max_freq =
	make_attr("scaling_max_freq", 0644, show_scaling_max_freq, store_scaling_max_freq);
constinit struct freq_attr affected_cpus = make_attr("affected_cpus", 0444, show_affected_cpus);
constinit struct freq_attr related_cpus = make_attr("related_cpus", 0444, show_related_cpus);
constinit struct freq_attr scaling_governor =
	make_attr("scaling_governor", 0644, show_scaling_governor, store_scaling_governor);
constinit struct freq_attr scaling_driver = make_attr("scaling_driver", 0444, show_scaling_driver);
constinit struct freq_attr scaling_available_governors =
	make_attr("scaling_available_governors", 0444, show_scaling_available_governors);
constinit struct freq_attr scaling_setspeed =
	make_attr("scaling_setspeed", 0644, show_scaling_setspeed, store_scaling_setspeed);
constinit struct freq_attr cpuinfo_cur_freq = make_attr("cpuinfo_cur_freq", 0400, show_cpuinfo_cur_freq);
constinit struct freq_attr scaling_cur_freq = make_attr("scaling_cur_freq", 0444, show_scaling_cur_freq);
constinit struct freq_attr bios_limit = make_attr("bios_limit", 0444, show_bios_limit);

constinit struct attribute *default_attrs[] = {
	&cpuinfo_min_freq.attr,
	&cpuinfo_max_freq.attr,
	&cpuinfo_transition_latency.attr,
	&scaling_min_freq.attr,
	&scaling_max_freq.attr,
	&affected_cpus.attr,
	&related_cpus.attr,
	&scaling_governor.attr,
	&scaling_driver.attr,
	&scaling_available_governors.attr,
	&scaling_setspeed.attr,
	nullptr,
};

// Reads give up when the driver is going away (cpufreq_rwsem contended).
ssize_t show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct cpufreq_policy *policy = to_policy(kobj);
	struct freq_attr *fattr = container_of(attr, struct freq_attr, attr);
	TryReadSem core(cpufreq_rwsem);
	if (!core.held())
		return -EINVAL;
	ReadSemGuard guard(policy->rwsem);
	return fattr->show ? fattr->show(policy, buf) : -EIO;
}

// Writes hold processors in place, and give up when the managing
// processor is offline or the driver is going away.
ssize_t store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct cpufreq_policy *policy = to_policy(kobj);
	struct freq_attr *fattr = container_of(attr, struct freq_attr, attr);
	OnlineCpusGuard online;
	if (!cpu_online(policy->cpu))
		return -EINVAL;
	TryReadSem core(cpufreq_rwsem);
	if (!core.held())
		return -EINVAL;
	WriteSemGuard guard(policy->rwsem);
	return fattr->store ? fattr->store(policy, buf, count) : -EIO;
}

void cpufreq_sysfs_release(struct kobject *kobj)
{
	struct cpufreq_policy *policy = to_policy(kobj);
	pr_debug("last reference is dropped\n");
	complete(&policy->kobj_unregister);
}

constinit const struct sysfs_ops sysfs_ops = {show, store};

constinit const struct kobj_type ktype_cpufreq = {
	.release = cpufreq_sysfs_release,
	.sysfs_ops = &sysfs_ops,
	.default_attrs = default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// The global directory's files are global_attr records.
ssize_t global_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct global_attr *gattr = container_of(attr, struct global_attr, attr);
	return gattr->show ? gattr->show(kobj, attr, buf) : -EIO;
}

ssize_t global_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct global_attr *gattr = container_of(attr, struct global_attr, attr);
	return gattr->store ? gattr->store(kobj, attr, buf, count) : -EIO;
}

constinit const struct sysfs_ops global_sysfs_ops = {global_show, global_store};

// The global directory lives as long as the system: nothing to free.
void cpufreq_global_release(struct kobject *) {}

constinit const struct kobj_type ktype_cpufreq_global = {
	.release = cpufreq_global_release,
	.sysfs_ops = &global_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

ssize_t show_boost(struct kobject *, struct attribute *, char *buf)
{
	return sprintf(buf, "%d\n", cpufreq_driver->boost_enabled ? 1 : 0);
}

ssize_t store_boost(struct kobject *, struct attribute *, const char *buf, size_t count)
{
	int enable;
	if (sscanf(buf, "%d", &enable) != 1 || enable < 0 || enable > 1)
		return -EINVAL;
	if (cpufreq_boost_trigger_state(enable)) {
		pr_err("%s: Cannot %s BOOST!\n", __func__, enable ? "enable" : "disable");
		return -EINVAL;
	}
	pr_debug("%s: cpufreq BOOST %s\n", __func__, enable ? "enabled" : "disabled");
	return static_cast<ssize_t>(count);
}

constinit struct global_attr boost = {
	.attr = {.name = "boost", .mode = 0644},
	.show = show_boost,
	.store = store_boost,
};

// The processor's directory link to its policy; the policy's files beyond
// the default ones.
int cpufreq_add_dev_symlink(struct cpufreq_policy *policy)
{
	unsigned int j;
	for_each_cpu(j, &policy->cpus) {
		if (j == policy->cpu)
			continue;
		pr_debug("Adding link for CPU: %u\n", j);
		struct device *cpu_dev = get_cpu_device(j);
		if (!cpu_dev)
			continue;
		if (int ret = sysfs_create_link(&cpu_dev->kobj, &policy->kobj, "cpufreq")) {
			// No link is left pointing at a directory that goes.
			unsigned int k;
			for_each_cpu(k, &policy->cpus) {
				if (k == j)
					break;
				if (k == policy->cpu)
					continue;
				if (struct device *dev = get_cpu_device(k))
					sysfs_remove_link(&dev->kobj, "cpufreq");
			}
			return ret;
		}
	}
	return 0;
}

// Makes the policy's directory and its files. The kobject holds a count
// (and its name) from its init on, even when adding it fails: on any
// failure the caller drops it and waits for its release, once the
// processors no longer point at the policy and its semaphore is free (a
// reader of its files may be waiting for that semaphore, and the drop
// waits for the reader).
int cpufreq_add_dev_interface(struct cpufreq_policy *policy, struct device *dev)
{
	if (int ret = kobject_init_and_add(&policy->kobj, &ktype_cpufreq, &dev->kobj, "cpufreq"))
		return ret;
	if (struct freq_attr **drv_attr = cpufreq_driver->attr) {
		for (; *drv_attr; drv_attr++)
			if (int ret = sysfs_create_file(&policy->kobj, &(*drv_attr)->attr))
				return ret;
	}
	if (cpufreq_driver->get)
		if (int ret = sysfs_create_file(&policy->kobj, &cpuinfo_cur_freq.attr))
			return ret;
	if (int ret = sysfs_create_file(&policy->kobj, &scaling_cur_freq.attr))
		return ret;
	if (cpufreq_driver->bios_limit)
		if (int ret = sysfs_create_file(&policy->kobj, &bios_limit.attr))
			return ret;
	return cpufreq_add_dev_symlink(policy);
}

// ------------------------------------------------------------ processors

int cpufreq_add_policy_cpu(struct cpufreq_policy *policy, unsigned int cpu, struct device *dev)
{
	if (governed(policy)) {
		if (int ret = __cpufreq_governor(policy, GOV_STOP)) {
			pr_err("%s: Failed to stop governor\n", __func__);
			return ret;
		}
	}
	{
		WriteSemGuard guard(policy->rwsem);
		WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
		cpumask_set_cpu(cpu, &policy->cpus);
		per_cpu(cpufreq_cpu_data, cpu) = policy;
	}
	if (governed(policy)) {
		int ret = __cpufreq_governor(policy, GOV_START);
		if (!ret)
			ret = __cpufreq_governor(policy, GOV_LIMITS);
		if (ret) {
			pr_err("%s: Failed to start governor\n", __func__);
			return ret;
		}
	}
	return sysfs_create_link(&dev->kobj, &policy->kobj, "cpufreq");
}

// The policy of the group the processor belongs to, if there is one.
struct cpufreq_policy *cpufreq_group_policy(unsigned int cpu)
{
	ReadLockIrqSaveGuard lock(cpufreq_driver_lock);
	struct cpufreq_policy *p;
	list_for_each_entry(p, &cpufreq_policy_list, policy_list) {
		if (cpumask_test_cpu(cpu, &p->related_cpus))
			return p;
	}
	return nullptr;
}

// The policy a processor takes: a processor coming back during suspend
// takes its old one (*recovered is then true), any other a new one; null
// when none can be allocated.
struct cpufreq_policy *cpufreq_policy_for_cpu(unsigned int cpu, struct device *dev, bool *recovered)
{
	struct cpufreq_policy *policy = nullptr;
	bool recover_policy = false;
	if (cpufreq_suspended) {
		ReadLockIrqSaveGuard lock(cpufreq_driver_lock);
		policy = per_cpu(cpufreq_cpu_data_fallback, cpu);
		recover_policy = policy != nullptr;
	}
	if (recover_policy) {
		// Taken: the pointer must not outlive the policy.
		WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
		per_cpu(cpufreq_cpu_data_fallback, cpu) = nullptr;
	}
	if (recover_policy) {
		policy->governor = nullptr;
		if (cpu != policy->cpu) {
			update_policy_cpu(policy, cpu);
			WARN_ON(kobject_move(&policy->kobj, &dev->kobj));
		}
	} else {
		policy = cpufreq_policy_alloc();
		if (!policy)
			return nullptr;
		policy->cpu = cpu;
	}
	*recovered = recover_policy;
	return policy;
}

int __cpufreq_add_dev(struct device *dev, struct subsys_interface *)
{
	const unsigned int cpu = dev->id;
	pr_debug("adding CPU %u\n", cpu);
	if (!cpu_online(cpu))
		return 0;
	if (struct cpufreq_policy *existing = cpufreq_cpu_get(cpu)) {
		cpufreq_cpu_put(existing);
		return 0;
	}
	TryReadSem core(cpufreq_rwsem);
	if (!core.held())
		return 0;

	// A processor of an existing group joins it.
	if (struct cpufreq_policy *joined = cpufreq_group_policy(cpu))
		return cpufreq_add_policy_cpu(joined, cpu, dev);

	bool recover_policy = false;
	struct cpufreq_policy *policy = cpufreq_policy_for_cpu(cpu, dev, &recover_policy);
	if (!policy)
		return -ENOMEM;

	cpumask_copy(&policy->cpus, cpumask_of(cpu));
	init_completion(&policy->kobj_unregister);
	// A kept policy's re-check is set up already and may still be
	// queued: setting it up again would cut it out of the queue.
	if (!recover_policy)
		INIT_WORK(&policy->update, handle_update);

	// Undone on failure, newest first.
	bool committed = false;
	UndoUnless undo_policy(committed, [policy, recover_policy, cpu] {
		if (recover_policy) {
			{
				WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
				per_cpu(cpufreq_cpu_data_fallback, cpu) = nullptr;
			}
			cpufreq_policy_put_kobj(policy);
		}
		cpufreq_policy_free(policy);
	});

	if (int ret = cpufreq_driver->init(policy)) {
		pr_debug("initialization failed\n");
		return ret;
	}

	cpumask_or(&policy->related_cpus, &policy->related_cpus, &policy->cpus);
	cpumask_and(&policy->cpus, &policy->cpus, cpu_online_mask);
	if (!recover_policy) {
		policy->user_policy.min = policy->min;
		policy->user_policy.max = policy->max;
	}

	{
		WriteSemGuard policy_sem(policy->rwsem);
		{
			WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
			unsigned int j;
			for_each_cpu(j, &policy->cpus)
				per_cpu(cpufreq_cpu_data, j) = policy;
		}
		bool directory_made = false;
		UndoUnless undo_pointers(committed, [policy, &directory_made] {
			{
				WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
				unsigned int j;
				for_each_cpu(j, &policy->cpus)
					per_cpu(cpufreq_cpu_data, j) = nullptr;
			}
			// The directory and the driver's exit go without the
			// semaphore: readers of the files finish first.
			WriteSemDrop drop(policy->rwsem);
			if (directory_made) {
				kobject_put(&policy->kobj);
				wait_for_completion(&policy->kobj_unregister);
			}
			if (cpufreq_driver->exit)
				cpufreq_driver->exit(policy);
		});

		if (cpufreq_driver->get && !cpufreq_driver->setpolicy) {
			policy->cur = cpufreq_driver->get(policy->cpu);
			if (!policy->cur) {
				pr_err("%s: ->get() failed\n", __func__);
				return -EIO;
			}
		}

		// A policy never starts at a frequency its table does not list.
		if ((cpufreq_driver->flags & DRV_INITIAL_FREQ_CHECK) && has_target() &&
		    cpufreq_frequency_table_get_index(policy, policy->cur) == -EINVAL) {
			pr_warn("%s: CPU%d: Running at unlisted freq: %u KHz\n", __func__, policy->cpu, policy->cur);
			const int ret = __cpufreq_driver_target(policy, policy->cur - 1, RELATION_L);
			if (ret || cpufreq_frequency_table_get_index(policy, policy->cur) < 0) {
				pr_err("%s: CPU%d: unable to leave unlisted freq: %u KHz\n", __func__, policy->cpu,
				       policy->cur);
				return ret ? ret : -EINVAL;
			}
			pr_warn("%s: CPU%d: Unlisted initial frequency changed to: %u KHz\n", __func__, policy->cpu,
				policy->cur);
		}

		blocking_notifier_call_chain(&cpufreq_policy_notifier_list, POLICY_START, policy);

		if (!recover_policy) {
			directory_made = true;
			if (int ret = cpufreq_add_dev_interface(policy, dev))
				return ret;
			blocking_notifier_call_chain(&cpufreq_policy_notifier_list, POLICY_CREATE, policy);
		}

		{
			WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
			list_add(&policy->policy_list, &cpufreq_policy_list);
		}
		committed = true;

		cpufreq_init_policy(policy);
		if (!recover_policy) {
			policy->user_policy.policy = policy->policy;
			policy->user_policy.governor = policy->governor;
		}
	}
	kobject_uevent(&policy->kobj, KOBJ_ADD);
	pr_debug("initialization complete\n");
	return 0;
}

} // namespace

namespace {

// Moves the policy's directory to another processor of the group when its
// managing processor goes; the new managing processor's number, or an
// error with nothing changed.
int cpufreq_nominate_new_policy_cpu(struct cpufreq_policy *policy, unsigned int old_cpu)
{
	const int nominee = cpumask_any_but(&policy->cpus, old_cpu);
	struct device *cpu_dev = nominee < nr_cpu_ids ? get_cpu_device(static_cast<unsigned int>(nominee)) : nullptr;
	if (!cpu_dev)
		return -ENODEV;
	sysfs_remove_link(&cpu_dev->kobj, "cpufreq");
	if (int ret = kobject_move(&policy->kobj, &cpu_dev->kobj)) {
		pr_err("%s: Failed to move kobj: %d\n", __func__, ret);
		{
			WriteSemGuard guard(policy->rwsem);
			cpumask_set_cpu(old_cpu, &policy->cpus);
		}
		if (sysfs_create_link(&cpu_dev->kobj, &policy->kobj, "cpufreq"))
			pr_err("%s: Failed to restore the link of CPU%d\n", __func__, nominee);
		return -EINVAL;
	}
	return nominee;
}

// First half of a processor's removal: stops the governor and hands the
// directory on. The processor stays in the policy until the second half.
int __cpufreq_remove_dev_prepare(struct device *dev, struct subsys_interface *)
{
	const unsigned int cpu = dev->id;
	pr_debug("%s: unregistering CPU %u\n", __func__, cpu);
	struct cpufreq_policy *policy;
	{
		WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
		policy = per_cpu(cpufreq_cpu_data, cpu);
		// Kept for when the processor comes back from suspend.
		if (cpufreq_suspended)
			per_cpu(cpufreq_cpu_data_fallback, cpu) = policy;
	}
	if (!policy) {
		pr_debug("%s: No cpu_data found\n", __func__);
		return -EINVAL;
	}
	if (governed(policy)) {
		if (int ret = __cpufreq_governor(policy, GOV_STOP)) {
			pr_err("%s: Failed to stop governor\n", __func__);
			return ret;
		}
	}
	if (!cpufreq_driver->setpolicy && policy->governor) {
		MutexGuard guard(cpufreq_governor_mutex);
		strlcpy(per_cpu(cpufreq_cpu_governor, cpu), policy->governor->name, CPUFREQ_NAME_LEN);
	}

	unsigned int cpus;
	{
		ReadSemGuard guard(policy->rwsem);
		cpus = cpumask_weight(&policy->cpus);
	}
	if (cpu != policy->cpu) {
		sysfs_remove_link(&dev->kobj, "cpufreq");
	} else if (cpus > 1) {
		const int new_cpu = cpufreq_nominate_new_policy_cpu(policy, cpu);
		if (new_cpu >= 0) {
			update_policy_cpu(policy, static_cast<unsigned int>(new_cpu));
			pr_debug("%s: policy Kobject moved to cpu: %d from: %u\n", __func__, new_cpu, cpu);
		}
	} else if (cpufreq_driver->stop_cpu && cpufreq_driver->setpolicy) {
		cpufreq_driver->stop_cpu(policy);
	}
	return 0;
}

// Second half: the processor leaves the policy; the last one takes the
// policy with it (kept with its directory while suspended).
int __cpufreq_remove_dev_finish(struct device *dev, struct subsys_interface *)
{
	const unsigned int cpu = dev->id;
	struct cpufreq_policy *policy;
	{
		WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
		policy = per_cpu(cpufreq_cpu_data, cpu);
		per_cpu(cpufreq_cpu_data, cpu) = nullptr;
	}
	if (!policy) {
		pr_debug("%s: No cpu_data found\n", __func__);
		return -EINVAL;
	}
	unsigned int cpus;
	{
		WriteSemGuard guard(policy->rwsem);
		cpus = cpumask_weight(&policy->cpus);
		if (cpus > 1)
			cpumask_clear_cpu(cpu, &policy->cpus);
	}
	if (cpus == 1) {
		if (governed(policy)) {
			if (int ret = __cpufreq_governor(policy, GOV_POLICY_EXIT)) {
				pr_err("%s: Failed to exit governor\n", __func__);
				return ret;
			}
		}
		if (!cpufreq_suspended)
			cpufreq_policy_put_kobj(policy);
		if (cpufreq_driver->exit)
			cpufreq_driver->exit(policy);
		{
			WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
			list_del(&policy->policy_list);
		}
		if (!cpufreq_suspended)
			cpufreq_policy_free(policy);
	} else if (governed(policy)) {
		int ret = __cpufreq_governor(policy, GOV_START);
		if (!ret)
			ret = __cpufreq_governor(policy, GOV_LIMITS);
		if (ret) {
			pr_err("%s: Failed to start governor\n", __func__);
			return ret;
		}
	}
	return 0;
}

int cpufreq_add_dev(struct device *dev, struct subsys_interface *sif) { return __cpufreq_add_dev(dev, sif); }

// An offline refused after its first half: the processor never left its
// policy, so adding it finds nothing to do, yet the first half stopped the
// governor and took the processor's link away (or handed the directory
// on). Both come back here.
void cpufreq_cancel_remove_dev_prepare(struct device *dev)
{
	const unsigned int cpu = dev->id;
	struct cpufreq_policy *policy = cpufreq_cpu_get_raw(cpu);
	if (!policy)
		return;
	if (cpu != policy->cpu) {
		const int err = sysfs_create_link_nowarn(&dev->kobj, &policy->kobj, "cpufreq");
		if (err && err != -EEXIST)
			pr_err("%s: Failed to restore the link of CPU%u: %d\n", __func__, cpu, err);
	}
	if (!governed(policy))
		return;
	bool stopped;
	{
		MutexGuard guard(cpufreq_governor_lock);
		stopped = !policy->governor_enabled;
	}
	if (!stopped)
		return;
	int ret = __cpufreq_governor(policy, GOV_START);
	if (!ret)
		ret = __cpufreq_governor(policy, GOV_LIMITS);
	if (ret)
		pr_err("%s: Failed to start governor\n", __func__);
}

// The interface's removal of a processor: both halves at once.
void cpufreq_remove_dev(struct device *dev, struct subsys_interface *sif)
{
	if (!cpu_online(dev->id))
		return;
	if (!__cpufreq_remove_dev_prepare(dev, sif))
		__cpufreq_remove_dev_finish(dev, sif);
}

int cpufreq_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	const auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	struct device *dev = get_cpu_device(cpu);
	if (!dev)
		return NOTIFY_OK;
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_ONLINE:
		cpufreq_add_dev(dev, nullptr);
		break;
	case CPU_EV_DOWN_FAILED:
		cpufreq_add_dev(dev, nullptr);
		cpufreq_cancel_remove_dev_prepare(dev);
		break;
	case CPU_EV_DOWN_PREPARE:
		__cpufreq_remove_dev_prepare(dev, nullptr);
		break;
	case CPU_EV_POST_DEAD:
		__cpufreq_remove_dev_finish(dev, nullptr);
		break;
	}
	return NOTIFY_OK;
}

constinit struct notifier_block cpufreq_cpu_notifier = {
	.notifier_call = cpufreq_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

constinit struct subsys_interface cpufreq_interface = {
	.name = "cpufreq",
	.subsys = &cpu_subsys,
	.node = {},
	.add_dev = cpufreq_add_dev,
	.remove_dev = cpufreq_remove_dev,
};

// Boost without a driver operation: the limits of every policy with a
// table are worked out again with boost entries counted or not.
//
// The policies are reached through their online processors, each holding a
// reference while it is worked on: the last processor of a policy leaves
// it (and frees it) after the hotplug hold-off is let go, so a bare walk
// of cpufreq_policy_list could step onto a freed policy.
int cpufreq_boost_set_sw(int)
{
	int ret = -EINVAL;
	OnlineCpusGuard online;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		PolicyRef ref(cpu);
		struct cpufreq_policy *policy = ref.get();
		if (!policy || !policy->freq_table)
			continue;
		WriteSemGuard guard(policy->rwsem);
		// Each policy once, through its first online processor.
		if (cpumask_first_and(&policy->cpus, cpu_online_mask) != cpu)
			continue;
		ret = cpufreq_frequency_table_cpuinfo(policy, policy->freq_table);
		if (ret) {
			pr_err("%s: Policy frequency update failed\n", __func__);
			break;
		}
		policy->user_policy.max = policy->max;
		__cpufreq_governor(policy, GOV_LIMITS);
	}
	return ret;
}

// Idle time from the tick counters when the tick layer keeps none.
u64 get_cpu_idle_time_jiffy(unsigned int cpu, u64 *wall)
{
	const u64 cur_wall_time = jiffies_64;
	const u64 *stat = kcpustat_cpu(cpu).cpustat;
	const u64 busy_time = stat[CPUTIME_USER] + stat[CPUTIME_SYSTEM] + stat[CPUTIME_IRQ] + stat[CPUTIME_SOFTIRQ] +
			      stat[CPUTIME_STEAL] + stat[CPUTIME_NICE];
	const u64 idle_time = cur_wall_time - busy_time;
	if (wall)
		*wall = rules::ticks_to_usecs(cur_wall_time, HZ);
	return rules::ticks_to_usecs(idle_time, HZ);
}

} // namespace

// ------------------------------------------------------------ interfaces

extern "C" void disable_cpufreq(void) { cpufreq_off = true; }

extern "C" bool cpufreq_core_suspended(void) { return cpufreq_suspended; }

extern "C" void cpufreq_remember_governor(unsigned int cpu, const char *name)
{
	MutexGuard guard(cpufreq_governor_mutex);
	strlcpy(per_cpu(cpufreq_cpu_governor, cpu), name, CPUFREQ_NAME_LEN);
}

extern "C" bool have_governor_per_policy(void)
{
	struct cpufreq_driver *drv = current_driver();
	return drv && (drv->flags & DRV_GOV_PER_POLICY);
}
EXPORT_SYMBOL_GPL(have_governor_per_policy);

extern "C" struct kobject *get_governor_parent_kobj(struct cpufreq_policy *policy)
{
	return have_governor_per_policy() ? &policy->kobj : cpufreq_global_kobject;
}
EXPORT_SYMBOL_GPL(get_governor_parent_kobj);

extern "C" u64 get_cpu_idle_time(unsigned int cpu, u64 *wall, int io_busy)
{
	u64 idle_time = get_cpu_idle_time_us(static_cast<int>(cpu), io_busy ? wall : nullptr);
	if (idle_time == ~0ULL)
		return get_cpu_idle_time_jiffy(cpu, wall);
	if (!io_busy)
		idle_time += get_cpu_iowait_time_us(static_cast<int>(cpu), wall);
	return idle_time;
}
EXPORT_SYMBOL_GPL(get_cpu_idle_time);

extern "C" struct cpufreq_policy *cpufreq_cpu_get_raw(unsigned int cpu)
{
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids))
		return nullptr;
	ReadLockIrqSaveGuard lock(cpufreq_driver_lock);
	return per_cpu(cpufreq_cpu_data, cpu);
}
EXPORT_SYMBOL_GPL(cpufreq_cpu_get_raw);

extern "C" struct cpufreq_policy *cpufreq_cpu_get(unsigned int cpu)
{
	if (cpufreq_off || cpu >= static_cast<unsigned int>(nr_cpu_ids))
		return nullptr;
	if (!down_read_trylock(&cpufreq_rwsem))
		return nullptr;
	struct cpufreq_policy *policy = nullptr;
	{
		ReadLockIrqSaveGuard lock(cpufreq_driver_lock);
		if (cpufreq_driver) {
			policy = per_cpu(cpufreq_cpu_data, cpu);
			// A policy being made points its processors at itself
			// before its directory's kobject holds a count, and one
			// whose directory failed drops that count before the
			// pointers go: neither may be handed out, as its
			// creation can still fail and free it.
			if (policy && !kobject_get_unless_zero(&policy->kobj))
				policy = nullptr;
		}
	}
	// The read hold of cpufreq_rwsem goes with the reference.
	if (!policy)
		up_read(&cpufreq_rwsem);
	return policy;
}
EXPORT_SYMBOL_GPL(cpufreq_cpu_get);

extern "C" void cpufreq_cpu_put(struct cpufreq_policy *policy)
{
	kobject_put(&policy->kobj);
	up_read(&cpufreq_rwsem);
}
EXPORT_SYMBOL_GPL(cpufreq_cpu_put);

extern "C" struct cpufreq_frequency_table *cpufreq_frequency_get_table(unsigned int cpu)
{
	struct cpufreq_policy *policy = cpufreq_cpu_get_raw(cpu);
	return policy ? policy->freq_table : nullptr;
}
EXPORT_SYMBOL_GPL(cpufreq_frequency_get_table);

extern "C" unsigned int cpufreq_get(unsigned int cpu)
{
	PolicyRef ref(cpu);
	if (!ref.get())
		return 0;
	ReadSemGuard guard(ref.get()->rwsem);
	return __cpufreq_get(cpu);
}
EXPORT_SYMBOL(cpufreq_get);

extern "C" unsigned int cpufreq_quick_get(unsigned int cpu)
{
	// A processor without a policy (or no processor at all) is not put
	// to the driver.
	PolicyRef ref(cpu);
	if (!ref.get())
		return 0;
	if (cpufreq_driver->setpolicy && cpufreq_driver->get)
		return cpufreq_driver->get(cpu);
	return ref.get()->cur;
}
EXPORT_SYMBOL(cpufreq_quick_get);

extern "C" unsigned int cpufreq_quick_get_max(unsigned int cpu)
{
	PolicyRef ref(cpu);
	return ref.get() ? ref.get()->max : 0;
}
EXPORT_SYMBOL(cpufreq_quick_get_max);

extern "C" int cpufreq_get_policy(struct cpufreq_policy *policy, unsigned int cpu)
{
	if (!policy)
		return -EINVAL;
	PolicyRef ref(cpu);
	if (!ref.get())
		return -EINVAL;
	*policy = *ref.get();
	return 0;
}
EXPORT_SYMBOL(cpufreq_get_policy);

extern "C" int cpufreq_update_policy(unsigned int cpu)
{
	PolicyRef ref(cpu);
	struct cpufreq_policy *policy = ref.get();
	if (!policy)
		return -ENODEV;
	WriteSemGuard guard(policy->rwsem);
	pr_debug("updating policy for CPU %u\n", cpu);
	struct cpufreq_policy new_policy = *policy;
	new_policy.min = policy->user_policy.min;
	new_policy.max = policy->user_policy.max;
	new_policy.policy = policy->user_policy.policy;
	new_policy.governor = policy->user_policy.governor;
	// The hardware's word is the truth: listeners hear of a difference.
	if (cpufreq_driver->get && !cpufreq_driver->setpolicy) {
		new_policy.cur = cpufreq_driver->get(cpu);
		if (WARN_ON(!new_policy.cur))
			return -EIO;
		if (!policy->cur) {
			pr_debug("Driver did not initialize current freq\n");
			policy->cur = new_policy.cur;
		} else if (policy->cur != new_policy.cur && has_target()) {
			cpufreq_out_of_sync(cpu, policy->cur, new_policy.cur);
		}
	}
	return cpufreq_set_policy(policy, &new_policy);
}
EXPORT_SYMBOL(cpufreq_update_policy);

extern "C" void cpufreq_freq_transition_begin(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs)
{
	// A task that began a transition must end it before the next.
	WARN_ON(!(cpufreq_driver->flags & DRV_ASYNC_NOTIFY) && current == policy->transition_task);
	for (;;) {
		wait_event(policy->transition_wait, !READ_ONCE(policy->transition_ongoing));
		SpinLockGuard guard(policy->transition_lock);
		if (policy->transition_ongoing)
			continue; // another task won the race
		policy->transition_ongoing = true;
		policy->transition_task = current;
		break;
	}
	cpufreq_notify_transition(policy, freqs, TRANSITION_PRECHANGE);
}
EXPORT_SYMBOL_GPL(cpufreq_freq_transition_begin);

extern "C" void cpufreq_freq_transition_end(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs,
					    int transition_failed)
{
	if (WARN_ON(!READ_ONCE(policy->transition_ongoing)))
		return;
	cpufreq_notify_transition(policy, freqs, TRANSITION_POSTCHANGE);
	if (transition_failed) {
		// Announce the return to where the processor stayed.
		const unsigned int old_freq = freqs->old;
		freqs->old = freqs->new_;
		freqs->new_ = old_freq;
		cpufreq_notify_transition(policy, freqs, TRANSITION_PRECHANGE);
		cpufreq_notify_transition(policy, freqs, TRANSITION_POSTCHANGE);
	}
	{
		SpinLockGuard guard(policy->transition_lock);
		policy->transition_ongoing = false;
		policy->transition_task = nullptr;
	}
	wake_up(&policy->transition_wait);
}
EXPORT_SYMBOL_GPL(cpufreq_freq_transition_end);

extern "C" void cpufreq_notify_transition(struct cpufreq_policy *policy, struct cpufreq_freqs *freqs,
					  unsigned int state)
{
	// Listeners may sleep.
	WARN_ON(irqs_disabled());
	if (cpufreq_off)
		return;
	freqs->flags = cpufreq_driver->flags;
	pr_debug("notification %u of frequency transition to %u kHz\n", state, freqs->new_);
	unsigned int cpu;
	for_each_cpu(cpu, &policy->cpus) {
		freqs->cpu = cpu;
		__cpufreq_notify_transition(policy, freqs, state);
	}
}
EXPORT_SYMBOL_GPL(cpufreq_notify_transition);

extern "C" int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq,
				       unsigned int relation)
{
	if (cpufreq_off)
		return -ENODEV;
	target_freq = rules::clamp_target(target_freq, policy->min, policy->max);
	pr_debug("target for CPU %u: %u kHz, relation %u, requested %u kHz\n", policy->cpu, target_freq, relation,
		 target_freq);
	if (target_freq == policy->cur)
		return 0;
	policy->restore_freq = policy->cur;
	if (cpufreq_driver->target)
		return cpufreq_driver->target(policy, target_freq, relation);
	if (!cpufreq_driver->target_index)
		return -EINVAL;
	struct cpufreq_frequency_table *freq_table = policy->freq_table;
	if (!freq_table) {
		pr_err("%s: Unable to find freq_table\n", __func__);
		return -EINVAL;
	}
	unsigned int index;
	if (int ret = cpufreq_frequency_table_target(policy, freq_table, target_freq, relation, &index)) {
		pr_err("%s: Unable to find matching freq\n", __func__);
		return ret;
	}
	if (freq_table[index].frequency == policy->cur)
		return 0;
	return __target_index(policy, freq_table, index);
}
EXPORT_SYMBOL_GPL(__cpufreq_driver_target);

extern "C" int cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation)
{
	WriteSemGuard guard(policy->rwsem);
	return __cpufreq_driver_target(policy, target_freq, relation);
}
EXPORT_SYMBOL_GPL(cpufreq_driver_target);

extern "C" int __cpufreq_governor(struct cpufreq_policy *policy, unsigned int event)
{
	// Suspend stopped the governors; they stay as they are until resume.
	if (cpufreq_suspended)
		return 0;
	if (!policy->governor)
		return -EINVAL;
	if (policy->governor->max_transition_latency &&
	    policy->cpuinfo.transition_latency > policy->governor->max_transition_latency) {
		struct cpufreq_governor *gov = &cpufreq_gov_performance;
		if (!gov)
			return -EINVAL;
		pr_warn("%s governor failed, too long transition latency of HW, fallback to %s governor\n",
			policy->governor->name, gov->name);
		policy->governor = gov;
	}
	struct cpufreq_governor *gov = policy->governor;
	if (event == GOV_POLICY_INIT && !try_module_get(gov->owner))
		return -EINVAL;
	pr_debug("__cpufreq_governor for CPU %u, event %u\n", policy->cpu, event);

	{
		MutexGuard guard(cpufreq_governor_lock);
		if (!rules::governor_event_allowed(policy->governor_enabled, event)) {
			if (event == GOV_POLICY_INIT)
				module_put(gov->owner);
			return -EBUSY;
		}
		if (event == GOV_STOP)
			policy->governor_enabled = false;
		else if (event == GOV_START)
			policy->governor_enabled = true;
	}

	const int ret = gov->governor(policy, event);
	if (!ret) {
		if (event == GOV_POLICY_INIT)
			gov->initialized++;
		else if (event == GOV_POLICY_EXIT)
			gov->initialized--;
	} else if (event == GOV_START || event == GOV_STOP) {
		MutexGuard guard(cpufreq_governor_lock);
		policy->governor_enabled = event == GOV_STOP;
	}
	if ((event == GOV_POLICY_INIT && ret) || (event == GOV_POLICY_EXIT && !ret))
		module_put(gov->owner);
	return ret;
}
EXPORT_SYMBOL_GPL(__cpufreq_governor);

extern "C" int cpufreq_register_governor(struct cpufreq_governor *governor)
{
	if (!governor)
		return -EINVAL;
	if (cpufreq_off)
		return -ENODEV;
	MutexGuard guard(cpufreq_governor_mutex);
	// A refused second registration leaves the count of the one that
	// is in use alone.
	if (__find_governor_locked(governor->name))
		return -EBUSY;
	governor->initialized = 0;
	list_add(&governor->governor_list, &cpufreq_governor_list);
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_register_governor);

extern "C" void cpufreq_unregister_governor(struct cpufreq_governor *governor)
{
	if (!governor || cpufreq_off)
		return;
	MutexGuard guard(cpufreq_governor_mutex);
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (cpu_online(cpu))
			continue;
		if (!strcmp(per_cpu(cpufreq_cpu_governor, cpu), governor->name))
			per_cpu(cpufreq_cpu_governor, cpu)[0] = '\0';
	}
	list_del(&governor->governor_list);
}
EXPORT_SYMBOL_GPL(cpufreq_unregister_governor);

namespace {

// Adds a block to the list named, or takes it off.
template <bool Register>
int change_notifier(struct notifier_block *nb, unsigned int list)
{
	if (cpufreq_off)
		return -EINVAL;
	switch (list) {
	case NOTIFY_LIST_TRANSITION:
		return Register ? srcu_notifier_chain_register(&cpufreq_transition_notifier_list, nb)
				: srcu_notifier_chain_unregister(&cpufreq_transition_notifier_list, nb);
	case NOTIFY_LIST_POLICY:
		return Register ? blocking_notifier_chain_register(&cpufreq_policy_notifier_list, nb)
				: blocking_notifier_chain_unregister(&cpufreq_policy_notifier_list, nb);
	default:
		return -EINVAL;
	}
}

} // namespace

extern "C" int cpufreq_register_notifier(struct notifier_block *nb, unsigned int list)
{
	// The transition list is set up at the earliest start-up level.
	WARN_ON(!cpufreq_off && !init_cpufreq_transition_notifier_list_called);
	return change_notifier<true>(nb, list);
}
EXPORT_SYMBOL(cpufreq_register_notifier);

extern "C" int cpufreq_unregister_notifier(struct notifier_block *nb, unsigned int list)
{
	return change_notifier<false>(nb, list);
}
EXPORT_SYMBOL(cpufreq_unregister_notifier);

extern "C" struct kobject *cpufreq_get_global_kobject(void)
{
	MutexGuard guard(cpufreq_global_kobject_mutex);
	// Every use counts, even one whose adding failed, so that gets and
	// puts stay paired; the files of such a use fail to appear.
	if (!cpufreq_global_kobject_usage++)
		WARN_ON(kobject_add(cpufreq_global_kobject, &cpu_subsys.dev_root->kobj, "%s", "cpufreq"));
	return cpufreq_global_kobject;
}
EXPORT_SYMBOL(cpufreq_get_global_kobject);

extern "C" void cpufreq_put_global_kobject(void)
{
	MutexGuard guard(cpufreq_global_kobject_mutex);
	if (WARN_ON(cpufreq_global_kobject_usage <= 0))
		return;
	if (!--cpufreq_global_kobject_usage)
		kobject_del(cpufreq_global_kobject);
}
EXPORT_SYMBOL(cpufreq_put_global_kobject);

extern "C" int cpufreq_sysfs_create_file(const struct attribute *attr)
{
	struct kobject *kobj = cpufreq_get_global_kobject();
	const int ret = sysfs_create_file(kobj, attr);
	if (ret)
		cpufreq_put_global_kobject();
	return ret;
}
EXPORT_SYMBOL(cpufreq_sysfs_create_file);

extern "C" void cpufreq_sysfs_remove_file(const struct attribute *attr)
{
	sysfs_remove_file(cpufreq_global_kobject, attr);
	cpufreq_put_global_kobject();
}
EXPORT_SYMBOL(cpufreq_sysfs_remove_file);

extern "C" const char *cpufreq_get_current_driver(void)
{
	struct cpufreq_driver *drv = current_driver();
	return drv ? drv->name : nullptr;
}
EXPORT_SYMBOL_GPL(cpufreq_get_current_driver);

extern "C" int cpufreq_boost_supported(void)
{
	struct cpufreq_driver *drv = current_driver();
	return drv && drv->boost_supported;
}
EXPORT_SYMBOL_GPL(cpufreq_boost_supported);

extern "C" int cpufreq_boost_enabled(void)
{
	ReadLockIrqSaveGuard lock(cpufreq_driver_lock);
	return cpufreq_driver && cpufreq_driver->boost_enabled;
}
EXPORT_SYMBOL_GPL(cpufreq_boost_enabled);

extern "C" int cpufreq_boost_trigger_state(int state)
{
	struct cpufreq_driver *drv = current_driver();
	if (!drv)
		return -ENODEV;
	if (drv->boost_enabled == (state != 0))
		return 0;
	{
		WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
		drv->boost_enabled = state != 0;
	}
	const int ret = drv->set_boost ? drv->set_boost(state) : -EINVAL;
	if (ret) {
		{
			WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
			drv->boost_enabled = state == 0;
		}
		pr_err("%s: Cannot %s BOOST\n", __func__, state ? "enable" : "disable");
	}
	return ret;
}
EXPORT_SYMBOL_GPL(cpufreq_boost_trigger_state);

extern "C" int cpufreq_generic_init(struct cpufreq_policy *policy, struct cpufreq_frequency_table *table,
				    unsigned int transition_latency)
{
	if (int ret = cpufreq_table_validate_and_show(policy, table)) {
		pr_err("%s: invalid frequency table: %d\n", __func__, ret);
		return ret;
	}
	policy->cpuinfo.transition_latency = transition_latency;
	// Every processor shares one clock.
	cpumask_setall(&policy->cpus);
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_generic_init);

extern "C" unsigned int cpufreq_generic_get(unsigned int cpu)
{
	struct cpufreq_policy *policy = cpufreq_cpu_get_raw(cpu);
	if (!policy || IS_ERR(policy->clk)) {
		pr_err("%s: No %s associated to cpu: %d\n", __func__, policy ? "clk" : "policy", cpu);
		return 0;
	}
	return static_cast<unsigned int>(clk_get_rate(policy->clk) / 1000);
}
EXPORT_SYMBOL_GPL(cpufreq_generic_get);

extern "C" int cpufreq_generic_suspend(struct cpufreq_policy *policy)
{
	if (!policy->suspend_freq) {
		pr_err("%s: suspend_freq can't be zero\n", __func__);
		return -EINVAL;
	}
	pr_debug("%s: Setting suspend-freq: %u\n", __func__, policy->suspend_freq);
	const int ret = __cpufreq_driver_target(policy, policy->suspend_freq, RELATION_H);
	if (ret)
		pr_err("%s: unable to set suspend-freq: %u. err: %d\n", __func__, policy->suspend_freq, ret);
	return ret;
}
EXPORT_SYMBOL(cpufreq_generic_suspend);

extern "C" void cpufreq_suspend(void)
{
	if (!cpufreq_driver)
		return;
	if (has_target()) {
		pr_debug("%s: Suspending Governors\n", __func__);
		struct cpufreq_policy *policy;
		list_for_each_entry(policy, &cpufreq_policy_list, policy_list) {
			if (__cpufreq_governor(policy, GOV_STOP))
				pr_err("%s: Failed to stop governor for policy: %p\n", __func__, policy);
			else if (cpufreq_driver->suspend && cpufreq_driver->suspend(policy))
				pr_err("%s: Failed to suspend driver: %p\n", __func__, policy);
		}
	}
	cpufreq_suspended = true;
}

extern "C" void cpufreq_resume(void)
{
	if (!cpufreq_driver)
		return;
	cpufreq_suspended = false;
	if (!has_target())
		return;
	pr_debug("%s: Resuming Governors\n", __func__);
	struct cpufreq_policy *policy;
	list_for_each_entry(policy, &cpufreq_policy_list, policy_list) {
		if (cpufreq_driver->resume && cpufreq_driver->resume(policy)) {
			pr_err("%s: Failed to resume driver: %p\n", __func__, policy);
		} else if (__cpufreq_governor(policy, GOV_START) || __cpufreq_governor(policy, GOV_LIMITS)) {
			pr_err("%s: Failed to start governor for policy: %p\n", __func__, policy);
		}
	}
	// The frequency may have changed while the system slept: the work
	// reads it and re-applies the user's policy.
	policy = cpufreq_cpu_get_raw(static_cast<unsigned int>(cpumask_first(cpu_online_mask)));
	if (WARN_ON(!policy))
		return;
	schedule_work(&policy->update);
}

extern "C" int cpufreq_register_driver(struct cpufreq_driver *driver_data)
{
	if (cpufreq_off)
		return -ENODEV;
	if (!driver_data ||
	    !rules::driver_ops_valid(driver_data->verify != nullptr, driver_data->init != nullptr,
				     driver_data->setpolicy != nullptr,
				     driver_data->target != nullptr || driver_data->target_index != nullptr,
				     driver_data->get_intermediate != nullptr, driver_data->target_intermediate != nullptr))
		return -EINVAL;
	pr_debug("trying to register driver %s\n", driver_data->name);
	if (driver_data->setpolicy)
		driver_data->flags |= DRV_CONST_LOOPS;
	{
		WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
		if (cpufreq_driver)
			return -EEXIST;
		cpufreq_driver = driver_data;
	}
	bool committed = false;
	UndoUnless undo_driver(committed, [] {
		WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
		cpufreq_driver = nullptr;
	});

	if (cpufreq_boost_supported()) {
		if (!cpufreq_driver->set_boost)
			cpufreq_driver->set_boost = cpufreq_boost_set_sw;
		if (int ret = cpufreq_sysfs_create_file(&boost.attr)) {
			pr_err("%s: cannot register global BOOST sysfs file\n", __func__);
			return ret;
		}
	}
	UndoUnless undo_boost(committed, [] {
		if (cpufreq_boost_supported())
			cpufreq_sysfs_remove_file(&boost.attr);
	});

	if (int ret = subsys_interface_register(&cpufreq_interface))
		return ret;
	UndoUnless undo_interface(committed, [] { subsys_interface_unregister(&cpufreq_interface); });

	if (!(cpufreq_driver->flags & DRV_STICKY)) {
		bool any = false;
		for (int i = 0; i < nr_cpu_ids && !any; i++)
			any = cpu_possible(i) && cpufreq_cpu_get_raw(static_cast<unsigned int>(i));
		if (!any) {
			pr_debug("no CPU initialized for driver %s\n", driver_data->name);
			return -ENODEV;
		}
	}

	register_cpu_notifier(&cpufreq_cpu_notifier);
	committed = true;
	pr_debug("driver %s up and running\n", driver_data->name);
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_register_driver);

extern "C" int cpufreq_unregister_driver(struct cpufreq_driver *driver)
{
	if (!driver || driver != current_driver())
		return -EINVAL;
	pr_debug("unregistering driver %s\n", driver->name);
	// The boost file goes first: a write to it walks the policies that
	// the interface's removal is about to free.
	if (cpufreq_boost_supported())
		cpufreq_sysfs_remove_file(&boost.attr);
	subsys_interface_unregister(&cpufreq_interface);
	unregister_cpu_notifier(&cpufreq_cpu_notifier);
	// Waits for every policy reference to go.
	WriteSemGuard guard(cpufreq_rwsem);
	WriteLockIrqSaveGuard lock(cpufreq_driver_lock);
	cpufreq_driver = nullptr;
	return 0;
}
EXPORT_SYMBOL_GPL(cpufreq_unregister_driver);

// ------------------------------------------------------------ start-up

static int __init init_cpufreq_transition_notifier_list(void)
{
	srcu_init_notifier_head(&cpufreq_transition_notifier_list);
	init_cpufreq_transition_notifier_list_called = true;
	return 0;
}
pure_initcall(init_cpufreq_transition_notifier_list);

static int __init cpufreq_core_init(void)
{
	if (cpufreq_off)
		return -ENODEV;
	auto *kobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
	if (!kobj)
		return -ENOMEM;
	kobject_init(kobj, &ktype_cpufreq_global);
	cpufreq_global_kobject = kobj;
	return 0;
}
core_initcall(cpufreq_core_init);
