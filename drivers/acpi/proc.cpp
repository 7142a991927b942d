// /proc/acpi/wakeup: the wake-up devices with their sleep state and
// setting, and a toggle by bus id. The list is walked under the device
// lock, each object's physical devices under its physical-node lock.
#include "sleep_rules.h"

#include <acpi/acpi_bus.h>
#include <acpi/sleep.h>
#include <varno/acpi.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/pm_wakeup.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/uaccess.h>

namespace {

bool can_wake(struct device *dev)
{
	return dev->power.can_wakeup;
}

void show_device(struct seq_file *seq, struct acpi_device *dev)
{
	seq_printf(seq, "%s\t  S%d\t", dev->pnp.bus_id, static_cast<int>(dev->wakeup.sleep_state));
	MutexGuard guard(dev->physical_node_lock);
	const char marker = dev->wakeup.flags.run_wake ? '*' : ' ';
	if (!dev->physical_node_count) {
		seq_printf(seq, "%c%-8s\n", marker, device_may_wakeup(&dev->dev) ? "enabled" : "disabled");
		return;
	}
	bool first = true;
	struct acpi_device_physical_node *entry;
	list_for_each_entry(entry, &dev->physical_node_list, node) {
		struct device *ldev = get_device(entry->dev);
		if (!ldev)
			continue;
		if (!first)
			seq_printf(seq, "\t\t");
		first = false;
		seq_printf(seq, "%c%-8s  %s:%s\n", marker,
			   (device_may_wakeup(&dev->dev) || device_may_wakeup(ldev)) ? "enabled" : "disabled",
			   ldev->bus ? ldev->bus->name : "no-bus", dev_name(ldev));
		put_device(ldev);
	}
}

int acpi_system_wakeup_device_seq_show(struct seq_file *seq, void *)
{
	seq_printf(seq, "Device\tS-state\t  Status   Sysfs node\n");
	MutexGuard guard(acpi_device_lock);
	struct acpi_device *dev;
	list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
		if (dev->wakeup.flags.valid)
			show_device(seq, dev);
	}
	return 0;
}

void physical_device_enable_wakeup(struct acpi_device *adev)
{
	MutexGuard guard(adev->physical_node_lock);
	struct acpi_device_physical_node *entry;
	list_for_each_entry(entry, &adev->physical_node_list, node) {
		if (entry->dev && can_wake(entry->dev))
			device_set_wakeup_enable(entry->dev, !device_may_wakeup(entry->dev));
	}
}

ssize_t acpi_system_write_wakeup_device(struct file *, const char __user *buffer, size_t count, loff_t *)
{
	char raw[4] = {};
	const size_t len = count < sizeof(raw) ? count : sizeof(raw);
	if (copy_from_user(raw, buffer, len))
		return -EFAULT;
	char word[5];
	const size_t used = acpi_sleep_rules::wakeup_write_word(raw, len, word);
	MutexGuard guard(acpi_device_lock);
	struct acpi_device *dev;
	list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
		if (!dev->wakeup.flags.valid)
			continue;
		if (!acpi_sleep_rules::wakeup_word_matches(word, dev->pnp.bus_id))
			continue;
		if (can_wake(&dev->dev))
			device_set_wakeup_enable(&dev->dev, !device_may_wakeup(&dev->dev));
		else
			physical_device_enable_wakeup(dev);
		break;
	}
	return static_cast<ssize_t>(used);
}

int acpi_system_wakeup_device_open_fs(struct inode *inode, struct file *file)
{
	return single_open(file, acpi_system_wakeup_device_seq_show, PDE_DATA(inode));
}

constinit const struct file_operations acpi_system_wakeup_device_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = acpi_system_write_wakeup_device,
	.open = acpi_system_wakeup_device_open_fs,
	.release = single_release,
};

} // namespace

extern "C" int __init acpi_sleep_proc_init(void)
{
	if (!acpi_root_dir)
		return -ENODEV;
	proc_create("wakeup", 0644, acpi_root_dir, &acpi_system_wakeup_device_fops);
	return 0;
}
