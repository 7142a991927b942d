// The power-management core: the mutex every system transition runs
// under, the notifier chain told before and after one, the /sys/power
// directory whose files start a sleep and tune the core, the statistics
// file in debugfs, and the work queue and settings the device phases read.
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/sprintf.h>
#include <varno/suspend.h>
#include <varno/suspend_rules.h>
#include <varno/sysfs.h>
#include <varno/workqueue.h>

DEFINE_MUTEX(pm_mutex);

static BLOCKING_NOTIFIER_HEAD(pm_chain_head);

constinit struct suspend_stats suspend_stats = {};
constinit int pm_async_enabled = 1;
constinit bool pm_print_times_enabled = false;
struct kobject *power_kobj;
EXPORT_SYMBOL_GPL(power_kobj);

// The task waiting here may be frozen meanwhile: the freezer does not
// wait for it.
extern "C" void lock_system_sleep(void)
{
	freezer_do_not_count();
	mutex_lock(&pm_mutex); // released by unlock_system_sleep (SystemSleepGuard)
}
EXPORT_SYMBOL_GPL(lock_system_sleep);

extern "C" void unlock_system_sleep(void)
{
	freezer_count();
	mutex_unlock(&pm_mutex); // taken by lock_system_sleep (SystemSleepGuard)
}
EXPORT_SYMBOL_GPL(unlock_system_sleep);

extern "C" int register_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&pm_chain_head, nb);
}
EXPORT_SYMBOL_GPL(register_pm_notifier);

extern "C" int unregister_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}
EXPORT_SYMBOL_GPL(unregister_pm_notifier);

extern "C" int pm_notifier_call_chain(unsigned long val)
{
	return notifier_to_errno(blocking_notifier_call_chain(&pm_chain_head, val, nullptr));
}

// The work queue runtime power management runs its requests on; frozen
// with the tasks when the system sleeps.
struct workqueue_struct *pm_wq;
EXPORT_SYMBOL_GPL(pm_wq);

namespace {

ssize_t return_count(size_t n)
{
	return static_cast<ssize_t>(n);
}

// A 0 or 1 written to a switch.
int parse_switch(const char *buf, unsigned long *val)
{
	if (kstrtoul(buf, 10, val) || *val > 1)
		return -EINVAL;
	return 0;
}

ssize_t state_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	char *s = buf;
	for (int i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++) {
		if (READ_ONCE(pm_states[i].state))
			s += sprintf(s, "%s ", pm_states[i].label);
	}
	if (hibernation_available())
		s += sprintf(s, "disk ");
	if (s != buf)
		*(s - 1) = '\n';
	return s - buf;
}

ssize_t state_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	const char *labels[suspend_rules::STATE_COUNT];
	int states[suspend_rules::STATE_COUNT];
	for (int i = 0; i < suspend_rules::STATE_COUNT; i++) {
		labels[i] = pm_states[i].label;
		states[i] = READ_ONCE(pm_states[i].state);
	}
	const int state = suspend_rules::decode_state(buf, n, labels, states);
	const int error = state == suspend_rules::STATE_DISK ? hibernate() : pm_suspend(state);
	return error ? error : return_count(n);
}

ssize_t pm_async_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", READ_ONCE(pm_async_enabled));
}

ssize_t pm_async_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned long val;
	if (parse_switch(buf, &val))
		return -EINVAL;
	WRITE_ONCE(pm_async_enabled, static_cast<int>(val));
	return return_count(n);
}

ssize_t wakeup_count_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	unsigned int val;
	if (!pm_get_wakeup_count(&val, true))
		return -EINTR;
	return sprintf(buf, "%u\n", val);
}

ssize_t wakeup_count_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned int val;
	if (kstrtouint(buf, 10, &val))
		return -EINVAL;
	if (pm_save_wakeup_count(val))
		return return_count(n);
	pm_print_active_wakeup_sources();
	return -EINVAL;
}

ssize_t pm_test_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	char *s = buf;
	const int current_level = READ_ONCE(pm_test_level);
	for (int level = TEST_NONE; level < __TEST_AFTER_LAST; level++)
		s += sprintf(s, level == current_level ? "[%s] " : "%s ", pm_tests[level]);
	*(s - 1) = '\n';
	return s - buf;
}

ssize_t pm_test_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	SystemSleepGuard guard;
	const int level = suspend_rules::decode_test_level(buf, n, pm_tests);
	if (level < 0)
		return -EINVAL;
	WRITE_ONCE(pm_test_level, level);
	return return_count(n);
}

ssize_t pm_print_times_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", READ_ONCE(pm_print_times_enabled) ? 1 : 0);
}

ssize_t pm_print_times_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned long val;
	if (parse_switch(buf, &val))
		return -EINVAL;
	WRITE_ONCE(pm_print_times_enabled, val != 0);
	return return_count(n);
}

ssize_t pm_freeze_timeout_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", READ_ONCE(freeze_timeout_msecs));
}

ssize_t pm_freeze_timeout_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned long val;
	if (kstrtoul(buf, 10, &val))
		return -EINVAL;
	WRITE_ONCE(freeze_timeout_msecs, static_cast<unsigned int>(val));
	return return_count(n);
}

struct kobj_attribute state_attr = {{"state", 0644}, state_show, state_store};
struct kobj_attribute pm_async_attr = {{"pm_async", 0644}, pm_async_show, pm_async_store};
struct kobj_attribute wakeup_count_attr = {{"wakeup_count", 0644}, wakeup_count_show, wakeup_count_store};
struct kobj_attribute pm_test_attr = {{"pm_test", 0644}, pm_test_show, pm_test_store};
struct kobj_attribute pm_print_times_attr = {{"pm_print_times", 0644}, pm_print_times_show, pm_print_times_store};
struct kobj_attribute pm_freeze_timeout_attr = {{"pm_freeze_timeout", 0644}, pm_freeze_timeout_show,
						 pm_freeze_timeout_store};

struct attribute *power_attrs[] = {
	&state_attr.attr,	   &pm_async_attr.attr,	     &wakeup_count_attr.attr, &pm_test_attr.attr,
	&pm_print_times_attr.attr, &pm_freeze_timeout_attr.attr, nullptr,
};

constinit const struct attribute_group power_attr_group = {
	.attrs = power_attrs,
};

int suspend_stats_show(struct seq_file *s, void *)
{
	const struct suspend_stats &st = suspend_stats;
	const struct {
		const char *name;
		int value;
	} counters[] = {
		{"success", st.success},
		{"fail", st.fail},
		{"failed_freeze", st.failed_freeze},
		{"failed_prepare", st.failed_prepare},
		{"failed_suspend", st.failed_suspend},
		{"failed_suspend_late", st.failed_suspend_late},
		{"failed_suspend_noirq", st.failed_suspend_noirq},
		{"failed_resume", st.failed_resume},
		{"failed_resume_early", st.failed_resume_early},
		{"failed_resume_noirq", st.failed_resume_noirq},
	};
	for (const auto &c : counters)
		seq_printf(s, "%s: %d\n", c.name, c.value);
	using suspend_rules::ring_slot;
	seq_printf(s, "failures:\n  last_failed_dev:\t%-s\n", st.failed_devs[ring_slot(st.last_failed_dev, 0)]);
	seq_printf(s, "\t\t\t%-s\n", st.failed_devs[ring_slot(st.last_failed_dev, 1)]);
	seq_printf(s, "  last_failed_errno:\t%-d\n", st.errno[ring_slot(st.last_failed_errno, 0)]);
	seq_printf(s, "\t\t\t%-d\n", st.errno[ring_slot(st.last_failed_errno, 1)]);
	seq_printf(s, "  last_failed_step:\t%-s\n",
		   suspend_rules::step_name(st.failed_steps[ring_slot(st.last_failed_step, 0)]));
	seq_printf(s, "\t\t\t%-s\n", suspend_rules::step_name(st.failed_steps[ring_slot(st.last_failed_step, 1)]));
	return 0;
}

int __init pm_init(void)
{
	pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
	if (!pm_wq)
		return -ENOMEM;
	power_kobj = kobject_create_and_add("power", nullptr);
	if (!power_kobj)
		return -ENOMEM;
	if (int error = sysfs_create_group(power_kobj, &power_attr_group))
		return error;
	pm_print_times_enabled = initcall_debug;
	return 0;
}

int __init pm_debugfs_init(void)
{
	debugfs_create_file("suspend_stats", 0444, nullptr, nullptr, &single_show_file_fops<suspend_stats_show>);
	return 0;
}

} // namespace

core_initcall(pm_init);
late_initcall(pm_debugfs_init);
