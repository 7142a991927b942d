// The idle framework in sysfs: the global "cpuidle" group in the CPU
// subsystem's root (the current driver and governor, and with the boot
// option "cpuidle_sysfs_switch" the governor switch), and under each
// processor a "cpuidle" directory with one "stateN" directory per state.
//
// Every removal waits for the release of the directory's last reference
// before its record is freed: an open file may still be reading it.
#include "cpuidle.h"

#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

// A processor's "cpuidle" directory.
struct cpuidle_device_kobj {
	struct cpuidle_device *dev;
	struct completion kobj_unregister; // completed by the release
	struct kobject kobj;
};

// One "stateN" directory.
struct cpuidle_state_kobj {
	struct cpuidle_state *state;
	struct cpuidle_state_usage *state_usage;
	struct completion kobj_unregister; // completed by the release
	struct kobject kobj;
};

// Files of a processor's "cpuidle" directory (it has none of its own).
struct cpuidle_attr {
	struct attribute attr;
	ssize_t (*show)(struct cpuidle_device *dev, char *buf);
	ssize_t (*store)(struct cpuidle_device *dev, const char *buf, size_t count);
};

// Files of a state directory.
struct cpuidle_state_attr {
	struct attribute attr;
	ssize_t (*show)(struct cpuidle_state *state, struct cpuidle_state_usage *usage, char *buf);
	ssize_t (*store)(struct cpuidle_state *state, struct cpuidle_state_usage *usage, const char *buf,
			 size_t count);
};

namespace {

constinit bool sysfs_switch;

int __init cpuidle_sysfs_setup(char *)
{
	sysfs_switch = true;
	return 1;
}

// ---------------------------------------------------------------- global files

constexpr size_t GOVERNOR_LIST_LIMIT = PAGE_SIZE - CPUIDLE_NAME_LEN - 2;

ssize_t show_available_governors(struct device *, struct device_attribute *, char *buf)
{
	ssize_t i = 0;
	MutexGuard guard(cpuidle_lock);
	struct cpuidle_governor *gov;
	list_for_each_entry(gov, &cpuidle_governors, governor_list) {
		if (static_cast<size_t>(i) >= GOVERNOR_LIST_LIMIT)
			break;
		i += scnprintf(&buf[i], CPUIDLE_NAME_LEN + 1, "%s ", gov->name);
	}
	i += sprintf(&buf[i], "\n");
	return i;
}

ssize_t show_current_driver(struct device *, struct device_attribute *, char *buf)
{
	SpinLockGuard guard(cpuidle_driver_lock);
	struct cpuidle_driver *drv = cpuidle_get_driver();
	return sprintf(buf, "%s\n", drv ? drv->name : "none");
}

ssize_t show_current_governor(struct device *, struct device_attribute *, char *buf)
{
	MutexGuard guard(cpuidle_lock);
	return sprintf(buf, "%s\n", cpuidle_curr_governor ? cpuidle_curr_governor->name : "none");
}

ssize_t store_current_governor(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	if (count < 1 || count >= CPUIDLE_NAME_LEN)
		return -EINVAL;
	size_t len = count;
	if (buf[len - 1] == '\n')
		len--;

	MutexGuard guard(cpuidle_lock);
	struct cpuidle_governor *gov;
	list_for_each_entry(gov, &cpuidle_governors, governor_list) {
		if (strnlen(gov->name, CPUIDLE_NAME_LEN) == len && !strncmp(gov->name, buf, len)) {
			if (int ret = cpuidle_switch_governor(gov))
				return ret;
			return static_cast<ssize_t>(count);
		}
	}
	return -EINVAL;
}

constinit struct device_attribute dev_attr_current_driver = {{"current_driver", 0444}, show_current_driver, nullptr};
constinit struct device_attribute dev_attr_current_governor_ro = {
	{"current_governor_ro", 0444}, show_current_governor, nullptr};
constinit struct device_attribute dev_attr_available_governors = {
	{"available_governors", 0444}, show_available_governors, nullptr};
constinit struct device_attribute dev_attr_current_governor = {
	{"current_governor", 0644}, show_current_governor, store_current_governor};

constinit struct attribute *cpuidle_default_attrs[] = {
	&dev_attr_current_driver.attr,
	&dev_attr_current_governor_ro.attr,
	nullptr,
};

constinit struct attribute *cpuidle_switch_attrs[] = {
	&dev_attr_available_governors.attr,
	&dev_attr_current_driver.attr,
	&dev_attr_current_governor.attr,
	nullptr,
};

constinit struct attribute_group cpuidle_attr_group = {
	.name = "cpuidle",
	.is_visible = nullptr,
	.attrs = cpuidle_default_attrs,
	.bin_attrs = nullptr,
};

// ---------------------------------------------------------------- a processor's directory

struct cpuidle_device_kobj *to_cpuidle_device_kobj(struct kobject *kobj)
{
	return container_of(kobj, struct cpuidle_device_kobj, kobj);
}

ssize_t cpuidle_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *cattr = container_of(attr, struct cpuidle_attr, attr);
	if (!cattr->show)
		return -EIO;
	MutexGuard guard(cpuidle_lock);
	return cattr->show(to_cpuidle_device_kobj(kobj)->dev, buf);
}

ssize_t cpuidle_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *cattr = container_of(attr, struct cpuidle_attr, attr);
	if (!cattr->store)
		return -EIO;
	MutexGuard guard(cpuidle_lock);
	return cattr->store(to_cpuidle_device_kobj(kobj)->dev, buf, count);
}

constinit const struct sysfs_ops cpuidle_sysfs_ops = {cpuidle_show, cpuidle_store};

void cpuidle_sysfs_release(struct kobject *kobj)
{
	complete(&to_cpuidle_device_kobj(kobj)->kobj_unregister);
}

constinit const struct kobj_type ktype_cpuidle = {
	.release = cpuidle_sysfs_release,
	.sysfs_ops = &cpuidle_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// ---------------------------------------------------------------- state directories

ssize_t show_string(const char *s, char *buf)
{
	return sprintf(buf, "%s\n", s[0] ? s : "<null>");
}

ssize_t show_state_name(struct cpuidle_state *state, struct cpuidle_state_usage *, char *buf)
{
	return show_string(state->name, buf);
}

ssize_t show_state_desc(struct cpuidle_state *state, struct cpuidle_state_usage *, char *buf)
{
	return show_string(state->desc, buf);
}

ssize_t show_state_exit_latency(struct cpuidle_state *state, struct cpuidle_state_usage *, char *buf)
{
	return sprintf(buf, "%u\n", state->exit_latency);
}

ssize_t show_state_target_residency(struct cpuidle_state *state, struct cpuidle_state_usage *, char *buf)
{
	return sprintf(buf, "%u\n", state->target_residency);
}

ssize_t show_state_power_usage(struct cpuidle_state *state, struct cpuidle_state_usage *, char *buf)
{
	return sprintf(buf, "%u\n", static_cast<unsigned int>(state->power_usage));
}

ssize_t show_state_usage(struct cpuidle_state *, struct cpuidle_state_usage *usage, char *buf)
{
	return sprintf(buf, "%llu\n", READ_ONCE(usage->usage));
}

ssize_t show_state_time(struct cpuidle_state *, struct cpuidle_state_usage *usage, char *buf)
{
	return sprintf(buf, "%llu\n", READ_ONCE(usage->time));
}

ssize_t show_state_disable(struct cpuidle_state *, struct cpuidle_state_usage *usage, char *buf)
{
	return sprintf(buf, "%llu\n", READ_ONCE(usage->disable));
}

ssize_t store_state_disable(struct cpuidle_state *, struct cpuidle_state_usage *usage, const char *buf,
			    size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned long long value;
	if (int err = kstrtoull(buf, 0, &value))
		return err;
	WRITE_ONCE(usage->disable, value ? 1ULL : 0ULL);
	return static_cast<ssize_t>(count);
}

constinit struct cpuidle_state_attr attr_name = {{"name", 0444}, show_state_name, nullptr};
constinit struct cpuidle_state_attr attr_desc = {{"desc", 0444}, show_state_desc, nullptr};
constinit struct cpuidle_state_attr attr_latency = {{"latency", 0444}, show_state_exit_latency, nullptr};
constinit struct cpuidle_state_attr attr_residency = {{"residency", 0444}, show_state_target_residency, nullptr};
constinit struct cpuidle_state_attr attr_power = {{"power", 0444}, show_state_power_usage, nullptr};
constinit struct cpuidle_state_attr attr_usage = {{"usage", 0444}, show_state_usage, nullptr};
constinit struct cpuidle_state_attr attr_time = {{"time", 0444}, show_state_time, nullptr};
constinit struct cpuidle_state_attr attr_disable = {{"disable", 0644}, show_state_disable, store_state_disable};

constinit struct attribute *cpuidle_state_default_attrs[] = {
	&attr_name.attr, &attr_desc.attr,  &attr_latency.attr, &attr_residency.attr, &attr_power.attr,
	&attr_usage.attr, &attr_time.attr, &attr_disable.attr, nullptr,
};

struct cpuidle_state_kobj *to_state_kobj(struct kobject *kobj)
{
	return container_of(kobj, struct cpuidle_state_kobj, kobj);
}

ssize_t cpuidle_state_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *sattr = container_of(attr, struct cpuidle_state_attr, attr);
	if (!sattr->show)
		return -EIO;
	struct cpuidle_state_kobj *skobj = to_state_kobj(kobj);
	return sattr->show(skobj->state, skobj->state_usage, buf);
}

ssize_t cpuidle_state_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *sattr = container_of(attr, struct cpuidle_state_attr, attr);
	if (!sattr->store)
		return -EIO;
	struct cpuidle_state_kobj *skobj = to_state_kobj(kobj);
	return sattr->store(skobj->state, skobj->state_usage, buf, count);
}

constinit const struct sysfs_ops cpuidle_state_sysfs_ops = {cpuidle_state_show, cpuidle_state_store};

void cpuidle_state_sysfs_release(struct kobject *kobj)
{
	complete(&to_state_kobj(kobj)->kobj_unregister);
}

constinit const struct kobj_type ktype_state_cpuidle = {
	.release = cpuidle_state_sysfs_release,
	.sysfs_ops = &cpuidle_state_sysfs_ops,
	.default_attrs = cpuidle_state_default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// Drops a state directory, waits for its release and frees it.
void cpuidle_free_state_kobj(struct cpuidle_device *device, int i)
{
	struct cpuidle_state_kobj *skobj = device->kobjs[i];
	kobject_put(&skobj->kobj);
	wait_for_completion(&skobj->kobj_unregister);
	kfree(skobj);
	device->kobjs[i] = nullptr;
}

} // namespace

__setup("cpuidle_sysfs_switch", cpuidle_sysfs_setup);

bool cpuidle_sysfs_switch_enabled()
{
	return sysfs_switch;
}

extern "C" int cpuidle_add_interface(struct device *dev)
{
	if (!dev)
		return -ENODEV;
	cpuidle_attr_group.attrs = sysfs_switch ? cpuidle_switch_attrs : cpuidle_default_attrs;
	return sysfs_create_group(&dev->kobj, &cpuidle_attr_group);
}

extern "C" void cpuidle_remove_interface(struct device *dev)
{
	sysfs_remove_group(&dev->kobj, &cpuidle_attr_group);
}

extern "C" int cpuidle_add_device_sysfs(struct cpuidle_device *device)
{
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(device);
	if (!drv || !device->kobj_dev)
		return -ENODEV;
	for (int i = 0; i < drv->state_count; i++) {
		auto *skobj = static_cast<struct cpuidle_state_kobj *>(kzalloc(sizeof(struct cpuidle_state_kobj), GFP_KERNEL));
		int ret = skobj ? 0 : -ENOMEM;
		if (skobj) {
			skobj->state = &drv->states[i];
			skobj->state_usage = &device->states_usage[i];
			init_completion(&skobj->kobj_unregister);
			ret = kobject_init_and_add(&skobj->kobj, &ktype_state_cpuidle, &device->kobj_dev->kobj, "state%d",
						   i);
			if (ret) {
				kobject_put(&skobj->kobj);
				wait_for_completion(&skobj->kobj_unregister);
				kfree(skobj);
			}
		}
		if (ret) {
			for (int j = i - 1; j >= 0; j--)
				cpuidle_free_state_kobj(device, j);
			return ret;
		}
		kobject_uevent(&skobj->kobj, KOBJ_ADD);
		device->kobjs[i] = skobj;
	}
	return 0;
}

extern "C" void cpuidle_remove_device_sysfs(struct cpuidle_device *device)
{
	for (int i = 0; i < CPUIDLE_STATE_MAX; i++)
		if (device->kobjs[i])
			cpuidle_free_state_kobj(device, i);
}

extern "C" int cpuidle_add_sysfs(struct cpuidle_device *dev)
{
	struct device *cpu_dev = get_cpu_device(dev->cpu);
	if (!cpu_dev)
		return -ENODEV;
	auto *kdev = static_cast<struct cpuidle_device_kobj *>(kzalloc(sizeof(struct cpuidle_device_kobj), GFP_KERNEL));
	if (!kdev)
		return -ENOMEM;
	kdev->dev = dev;
	init_completion(&kdev->kobj_unregister);
	if (int ret = kobject_init_and_add(&kdev->kobj, &ktype_cpuidle, &cpu_dev->kobj, "cpuidle")) {
		kobject_put(&kdev->kobj);
		wait_for_completion(&kdev->kobj_unregister);
		kfree(kdev);
		return ret;
	}
	dev->kobj_dev = kdev;
	kobject_uevent(&kdev->kobj, KOBJ_ADD);
	return 0;
}

extern "C" void cpuidle_remove_sysfs(struct cpuidle_device *dev)
{
	struct cpuidle_device_kobj *kdev = dev->kobj_dev;
	if (!kdev)
		return;
	kobject_put(&kdev->kobj);
	wait_for_completion(&kdev->kobj_unregister);
	kfree(kdev);
	dev->kobj_dev = nullptr;
}
