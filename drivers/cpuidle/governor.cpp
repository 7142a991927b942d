// The registry of idle governors and the switch between them: the
// highest rated governor is current unless one is chosen by name.
#include "cpuidle.h"

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
LIST_HEAD(cpuidle_governors);
struct cpuidle_governor *cpuidle_curr_governor;
}

namespace {

struct cpuidle_governor *find_governor_locked(const char *name)
{
	lockdep_assert_held(&cpuidle_lock);
	struct cpuidle_governor *gov;
	list_for_each_entry(gov, &cpuidle_governors, governor_list)
		if (!strncasecmp(name, gov->name, CPUIDLE_NAME_LEN))
			return gov;
	return nullptr;
}

} // namespace

// Called with cpuidle_lock held. The devices are disabled under the old
// governor and enabled under the new one; between the two the idle loop
// does not use the framework at all.
extern "C" int cpuidle_switch_governor(struct cpuidle_governor *gov)
{
	lockdep_assert_held(&cpuidle_lock);
	if (gov == cpuidle_curr_governor)
		return 0;

	cpuidle_uninstall_idle_handler();
	struct cpuidle_device *dev;
	if (cpuidle_curr_governor) {
		list_for_each_entry(dev, &cpuidle_detected_devices, device_list)
			cpuidle_disable_device(dev);
		module_put(cpuidle_curr_governor->owner);
	}
	WRITE_ONCE(cpuidle_curr_governor, gov);
	if (!gov)
		return 0;
	if (!try_module_get(gov->owner))
		return -EINVAL;
	list_for_each_entry(dev, &cpuidle_detected_devices, device_list)
		cpuidle_enable_device(dev);
	cpuidle_install_idle_handler();
	printk(KERN_INFO "cpuidle: using governor %s\n", gov->name);
	return 0;
}

extern "C" int cpuidle_register_governor(struct cpuidle_governor *gov)
{
	if (!gov || !gov->select)
		return -EINVAL;
	if (cpuidle_disabled())
		return -ENODEV;

	MutexGuard guard(cpuidle_lock);
	if (find_governor_locked(gov->name))
		return -EEXIST;
	list_add_tail(&gov->governor_list, &cpuidle_governors);
	if (!cpuidle_curr_governor || cpuidle_curr_governor->rating < gov->rating)
		cpuidle_switch_governor(gov);
	return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_register_governor);
