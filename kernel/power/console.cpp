// Which display devices need the console switched to a text console
// around system suspend: their drivers say so when they register.
#include <varno/export.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/slab.h>

namespace {

struct pm_vt_switch {
	struct list_head head;
	struct device *dev;
	bool required;
};

// Guards pm_vt_switch_list.
constinit DEFINE_MUTEX(vt_switch_mutex);
constinit LIST_HEAD(pm_vt_switch_list);

struct pm_vt_switch *find_entry_locked(struct device *dev)
{
	lockdep_assert_held(&vt_switch_mutex);
	struct pm_vt_switch *entry;
	list_for_each_entry(entry, &pm_vt_switch_list, head) {
		if (entry->dev == dev)
			return entry;
	}
	return nullptr;
}

} // namespace

// An allocation failure is ignored: the device is then treated as
// needing no switch.
extern "C" void pm_vt_switch_required(struct device *dev, bool required)
{
	MutexGuard guard(vt_switch_mutex);
	struct pm_vt_switch *entry = find_entry_locked(dev);
	if (entry) {
		entry->required = required;
		return;
	}
	entry = static_cast<struct pm_vt_switch *>(kmalloc(sizeof(*entry), GFP_KERNEL));
	if (!entry)
		return;
	entry->dev = dev;
	entry->required = required;
	list_add(&entry->head, &pm_vt_switch_list);
}
EXPORT_SYMBOL(pm_vt_switch_required);

extern "C" void pm_vt_switch_unregister(struct device *dev)
{
	MutexGuard guard(vt_switch_mutex);
	struct pm_vt_switch *entry = find_entry_locked(dev);
	if (!entry)
		return;
	list_del(&entry->head);
	kfree(entry);
}
EXPORT_SYMBOL(pm_vt_switch_unregister);
