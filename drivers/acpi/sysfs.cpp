// The ACPI files under /sys/firmware/acpi: the firmware tables (and the
// tables loaded later, under "dynamic"), the event counters under
// "interrupts", the hot-plug switches, "pm_profile", and the module
// parameters "acpica_version" and "aml_debug_output".
//
// The counters are plain 32-bit increments from the SCI path; the files
// read and write them without a lock.
#include "sysfs_rules.h"

#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/minmax.h>
#include <varno/moduleparam.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "acpi."

extern "C" {
// /sys/firmware/acpi; null when it could not be made.
struct kobject *acpi_kobj;
}

namespace {

// /sys/firmware/acpi/hotplug, made by acpi_sysfs_init.
constinit struct kobject *hotplug_kobj;

struct acpi_hotplug_profile *to_acpi_hotplug_profile(struct kobject *kobj)
{
	return container_of(kobj, struct acpi_hotplug_profile, kobj);
}

ssize_t hotplug_enabled_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_acpi_hotplug_profile(kobj)->enabled ? 1 : 0);
}

ssize_t hotplug_enabled_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t size)
{
	unsigned int val;
	if (kstrtouint(buf, 10, &val) || val > 1)
		return -EINVAL;
	acpi_scan_hotplug_enabled(to_acpi_hotplug_profile(kobj), val != 0);
	return static_cast<ssize_t>(size);
}

constinit struct kobj_attribute hotplug_enabled_attr = {
	.attr = {.name = "enabled", .mode = 0644},
	.show = hotplug_enabled_show,
	.store = hotplug_enabled_store,
};

constinit struct attribute *hotplug_profile_attrs[] = {&hotplug_enabled_attr.attr, nullptr};

// Profiles live inside their scan handlers, which are never freed.
void hotplug_profile_release(struct kobject *) {}

constinit const struct kobj_type acpi_hotplug_profile_ktype = {
	.release = hotplug_profile_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = hotplug_profile_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

ssize_t force_remove_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", acpi_force_hot_remove ? 1 : 0);
}

ssize_t force_remove_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t size)
{
	bool val;
	if (int ret = strtobool(buf, &val))
		return ret;
	// The device-hotplug lock has no guard type; one plain store between.
	lock_device_hotplug();
	acpi_force_hot_remove = val;
	unlock_device_hotplug();
	return static_cast<ssize_t>(size);
}

constinit struct kobj_attribute force_remove_attr = {
	.attr = {.name = "force_remove", .mode = 0644},
	.show = force_remove_show,
	.store = force_remove_store,
};

} // namespace

extern "C" void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name)
{
	if (!hotplug_kobj || kobject_init_and_add(&hotplug->kobj, &acpi_hotplug_profile_ktype, hotplug_kobj, "%s", name)) {
		pr_err("ACPI: Unable to add hotplug profile '%s'\n", name);
		return;
	}
	kobject_uevent(&hotplug->kobj, KOBJ_ADD);
}

namespace {

// The kit's release, as "acpica_version" shows it.
constexpr u32 ACPI_CA_VERSION = 0x20140424;

int param_get_acpica_version(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%x", ACPI_CA_VERSION);
}

constinit const struct kernel_param_ops param_ops_acpica_version = {
	.flags = 0,
	.set = nullptr,
	.get = param_get_acpica_version,
	.free = nullptr,
};

} // namespace

module_param_cb(acpica_version, &param_ops_acpica_version, nullptr, 0444);
module_param_named(aml_debug_output, acpi_gbl_enable_aml_debug_object, byte, 0644);

namespace {

using namespace acpi_sysfs_rules;

// One firmware table as a file.
struct acpi_table_attr {
	struct bin_attribute attr;
	char name[8];	  // the signature, "NULL" for one that starts with a zero byte
	char filename[16]; // name and instance
	int instance;
	// A table loaded at run time: a copy of its bytes, since the kit
	// frees its own when the table is unloaded and does not hand it out
	// by signature.
	struct acpi_table_header *copy;
	struct list_head node; // in acpi_table_attr_list
};

LIST_HEAD(acpi_table_attr_list);
constinit struct kobject *tables_kobj;
constinit struct kobject *dynamic_tables_kobj;

ssize_t acpi_table_show(struct file *, struct kobject *, struct bin_attribute *bin_attr, char *buf, loff_t offset,
			size_t count)
{
	auto *table_attr = container_of(bin_attr, struct acpi_table_attr, attr);
	char signature[ACPI_NAME_SIZE + 1] = {};
	if (strncmp(table_attr->name, "NULL", 4))
		memcpy(signature, table_attr->name, ACPI_NAME_SIZE);
	struct acpi_table_header *table = table_attr->copy;
	if (!table &&
	    (ACPI_FAILURE(acpi_get_table(signature, static_cast<u32>(table_attr->instance), &table)) || !table))
		return -ENODEV;
	if (offset < 0 || static_cast<u64>(offset) >= table->length)
		return 0;
	const size_t n = min(count, static_cast<size_t>(table->length - offset));
	memcpy(buf, reinterpret_cast<const u8 *>(table) + offset, n);
	return static_cast<ssize_t>(n);
}

// Whether the kit holds a second table of the signature.
bool has_second_table(const char *signature)
{
	struct acpi_table_header *table;
	return ACPI_SUCCESS(acpi_get_table(signature, 2, &table));
}

void acpi_table_attr_init(struct acpi_table_attr *table_attr, struct acpi_table_header *table_header)
{
	char signature[ACPI_NAME_SIZE + 1] = {};
	memcpy(signature, table_header->signature, ACPI_NAME_SIZE);
	memcpy(table_attr->name, signature[0] ? signature : "NULL", ACPI_NAME_SIZE);
	// Instances continue across "tables" and "dynamic".
	int instance = 0;
	struct acpi_table_attr *attr;
	list_for_each_entry(attr, &acpi_table_attr_list, node) {
		if (!memcmp(attr->name, table_attr->name, ACPI_NAME_SIZE) && attr->instance > instance)
			instance = attr->instance;
	}
	table_attr->instance = instance + 1;
	table_file_name(table_header->signature, table_attr->instance,
			table_attr->instance == 1 && signature[0] && has_second_table(signature), table_attr->filename);
	table_attr->attr.size = table_header->length;
	table_attr->attr.read = acpi_table_show;
	table_attr->attr.attr.name = table_attr->filename;
	table_attr->attr.attr.mode = 0400;
}

// Makes the file of one table in dir (keeping a copy of a table loaded
// at run time); 0 or an error.
int add_table_file(struct kobject *dir, struct acpi_table_header *table, bool keep_copy)
{
	if (!table || table->length < sizeof(struct acpi_table_header))
		return -EINVAL;
	auto *table_attr = static_cast<struct acpi_table_attr *>(kzalloc(sizeof(struct acpi_table_attr), GFP_KERNEL));
	if (!table_attr)
		return -ENOMEM;
	if (keep_copy) {
		table_attr->copy = static_cast<struct acpi_table_header *>(kmemdup(table, table->length, GFP_KERNEL));
		if (!table_attr->copy) {
			kfree(table_attr);
			return -ENOMEM;
		}
	}
	acpi_table_attr_init(table_attr, table);
	if (int error = sysfs_create_bin_file(dir, &table_attr->attr)) {
		kfree(table_attr->copy);
		kfree(table_attr);
		return error;
	}
	list_add_tail(&table_attr->node, &acpi_table_attr_list);
	return 0;
}

acpi_status acpi_sysfs_table_handler(u32 event, void *table, void *)
{
	switch (event) {
	case ACPI_TABLE_EVENT_LOAD: {
		const int error =
			add_table_file(dynamic_tables_kobj, static_cast<struct acpi_table_header *>(table), true);
		if (error == -ENOMEM)
			return AE_NO_MEMORY;
		return error ? AE_ERROR : AE_OK;
	}
	case ACPI_TABLE_EVENT_UNLOAD:
		// The kit keeps unloaded tables in its list.
		return AE_OK;
	default:
		return AE_BAD_PARAMETER;
	}
}

int acpi_tables_sysfs_init()
{
	tables_kobj = kobject_create_and_add("tables", acpi_kobj);
	if (!tables_kobj)
		return -ENOMEM;
	dynamic_tables_kobj = kobject_create_and_add("dynamic", tables_kobj);
	if (!dynamic_tables_kobj) {
		kobject_put(tables_kobj);
		tables_kobj = nullptr;
		return -ENOMEM;
	}
	for (u32 table_index = 0;; table_index++) {
		struct acpi_table_header *table = nullptr;
		const acpi_status status = acpi_get_table_by_index(table_index, &table);
		if (status == AE_BAD_PARAMETER)
			break;
		if (ACPI_FAILURE(status) || !table)
			continue;
		if (int error = add_table_file(tables_kobj, table, false))
			return error;
	}
	kobject_uevent(tables_kobj, KOBJ_ADD);
	kobject_uevent(dynamic_tables_kobj, KOBJ_ADD);
	if (ACPI_FAILURE(acpi_install_table_handler(acpi_sysfs_table_handler, nullptr)))
		return -EINVAL;
	return 0;
}

// Event counters: GPEs, then the fixed events, then the summaries.
struct event_counter {
	u32 count;
	u32 flags;
};

constinit u32 num_gpes;
constinit u32 num_counters;
constinit struct event_counter *all_counters;
constinit struct kobj_attribute *counter_attrs;
constinit struct attribute **all_attrs;
constinit char (*counter_names)[16];
constinit u32 acpi_gpe_count;

constinit struct attribute_group interrupt_stats_attr_group = {
	.name = "interrupts",
	.is_visible = nullptr,
	.attrs = nullptr,
	.bin_attrs = nullptr,
};

u32 summary_index(u32 which)
{
	return num_gpes + ACPI_NUM_FIXED_EVENTS + which;
}

void delete_gpe_attr_array()
{
	kfree(counter_names);
	kfree(counter_attrs);
	kfree(all_attrs);
	kfree(all_counters);
	counter_names = nullptr;
	counter_attrs = nullptr;
	all_attrs = nullptr;
	all_counters = nullptr;
}

void acpi_global_event_handler(u32 event_type, acpi_handle, u32 event_number, void *)
{
	if (event_type == ACPI_EVENT_TYPE_GPE)
		acpi_gpe_count++;
	if (!all_counters)
		return;
	if (event_type == ACPI_EVENT_TYPE_GPE) {
		if (event_number < num_gpes)
			all_counters[event_number].count++;
		else
			all_counters[summary_index(COUNT_ERROR)].count++;
	} else if (event_type == ACPI_EVENT_TYPE_FIXED) {
		if (event_number <= ACPI_EVENT_MAX)
			all_counters[num_gpes + event_number].count++;
		else
			all_counters[summary_index(COUNT_ERROR)].count++;
	}
}

// The status of counter index (a GPE or a fixed event) from the kit.
acpi_status get_status(u32 index, acpi_event_status *status, acpi_handle *handle)
{
	*handle = nullptr;
	if (index < num_gpes) {
		if (acpi_status result = acpi_get_gpe_device(index, handle); ACPI_FAILURE(result)) {
			printk(KERN_WARNING "ACPI Exception: %s, Invalid GPE 0x%x\n", acpi_format_exception(result), index);
			return result;
		}
		return acpi_get_gpe_status(*handle, index, status);
	}
	if (index < num_gpes + ACPI_NUM_FIXED_EVENTS)
		return acpi_get_event_status(index - num_gpes, status);
	return AE_BAD_PARAMETER;
}

u32 counter_index(struct kobj_attribute *attr)
{
	return static_cast<u32>(attr - counter_attrs);
}

ssize_t counter_show(struct kobject *, struct kobj_attribute *attr, char *buf)
{
	const u32 index = counter_index(attr);
	all_counters[summary_index(COUNT_GPE_ALL)].count = acpi_gpe_count;
	all_counters[summary_index(COUNT_SCI)].count = acpi_irq_handled;
	all_counters[summary_index(COUNT_SCI_NOT)].count = acpi_irq_not_handled;
	int size = sprintf(buf, "%8d", static_cast<int>(all_counters[index].count));
	if (index < num_gpes + ACPI_NUM_FIXED_EVENTS) {
		acpi_event_status status;
		acpi_handle handle;
		if (acpi_status result = get_status(index, &status, &handle); ACPI_FAILURE(result))
			return -EINVAL;
		size += sprintf(buf + size, "%s", event_status_word(status));
	}
	size += sprintf(buf + size, "\n");
	return size;
}

// Enables, disables or clears event `index` through the kit.
acpi_status apply_command(u32 index, CounterCommand command, acpi_handle handle)
{
	if (index < num_gpes) {
		switch (command) {
		case CounterCommand::disable:
			return acpi_disable_gpe(handle, index);
		case CounterCommand::enable:
			return acpi_enable_gpe(handle, index);
		case CounterCommand::clear:
			return acpi_clear_gpe(handle, index);
		default:
			return AE_OK;
		}
	}
	const u32 event = index - num_gpes;
	switch (command) {
	case CounterCommand::disable:
		return acpi_disable_event(event, 0);
	case CounterCommand::enable:
		return acpi_enable_event(event, 0);
	case CounterCommand::clear:
		return in_interrupt() ? AE_OK : acpi_clear_event(event);
	default:
		return AE_OK;
	}
}

ssize_t counter_set(struct kobject *, struct kobj_attribute *attr, const char *buf, size_t size)
{
	const u32 index = counter_index(attr);
	if (index == summary_index(COUNT_SCI)) {
		for (u32 i = 0; i < num_counters; i++)
			all_counters[i].count = 0;
		acpi_gpe_count = 0;
		acpi_irq_handled = 0;
		acpi_irq_not_handled = 0;
		return static_cast<ssize_t>(size);
	}
	if (index >= num_gpes + ACPI_NUM_FIXED_EVENTS) {
		unsigned long value;
		if (_kstrtoul(buf, 0, &value))
			return -EINVAL;
		all_counters[index].count = static_cast<u32>(value);
		return static_cast<ssize_t>(size);
	}
	acpi_event_status status;
	acpi_handle handle;
	if (acpi_status result = get_status(index, &status, &handle); ACPI_FAILURE(result))
		return -EINVAL;
	if (!(status & ACPI_EVENT_FLAG_HAS_HANDLER)) {
		printk(KERN_WARNING "ACPI: Can not change Invalid GPE/Fixed Event status\n");
		return -EINVAL;
	}
	const CounterCommand command = counter_command(buf, size);
	if (command != CounterCommand::none) {
		if (ACPI_FAILURE(apply_command(index, counter_command_effect(command, status), handle)))
			return -EINVAL;
		return static_cast<ssize_t>(size);
	}
	unsigned long value;
	if (_kstrtoul(buf, 0, &value))
		return -EINVAL;
	all_counters[index].count = static_cast<u32>(value);
	return static_cast<ssize_t>(size);
}

ssize_t pm_profile_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", acpi_gbl_FADT.preferred_profile);
}

constinit struct kobj_attribute pm_profile_attr = {
	.attr = {.name = "pm_profile", .mode = 0444},
	.show = pm_profile_show,
	.store = nullptr,
};

} // namespace

extern "C" void acpi_irq_stats_init(void)
{
	if (all_counters || !acpi_kobj)
		return;
	num_gpes = acpi_current_gpe_count;
	num_counters = num_gpes + NUM_COUNTS_EXTRA;
	all_attrs = static_cast<struct attribute **>(kcalloc(num_counters + 1, sizeof(struct attribute *), GFP_KERNEL));
	all_counters = static_cast<struct event_counter *>(kcalloc(num_counters, sizeof(struct event_counter), GFP_KERNEL));
	counter_attrs =
		static_cast<struct kobj_attribute *>(kcalloc(num_counters, sizeof(struct kobj_attribute), GFP_KERNEL));
	counter_names = static_cast<char (*)[16]>(kcalloc(num_counters, 16, GFP_KERNEL));
	if (!all_attrs || !all_counters || !counter_attrs || !counter_names) {
		delete_gpe_attr_array();
		return;
	}
	if (ACPI_FAILURE(acpi_install_global_event_handler(acpi_global_event_handler, nullptr))) {
		delete_gpe_attr_array();
		return;
	}
	for (u32 i = 0; i < num_counters; i++) {
		counter_name(i, num_gpes, counter_names[i]);
		counter_attrs[i].attr.name = counter_names[i];
		counter_attrs[i].attr.mode = 0644;
		counter_attrs[i].show = counter_show;
		counter_attrs[i].store = counter_set;
		all_attrs[i] = &counter_attrs[i].attr;
	}
	interrupt_stats_attr_group.attrs = all_attrs;
	if (sysfs_create_group(acpi_kobj, &interrupt_stats_attr_group))
		printk(KERN_WARNING "ACPI: Unable to create the interrupt counters\n");
}

// Makes the table files, the hot-plug directory with force_remove, and
// pm_profile.
extern "C" int __init acpi_sysfs_init(void)
{
	if (!acpi_kobj)
		return -ENOMEM;
	if (int result = acpi_tables_sysfs_init())
		return result;
	hotplug_kobj = kobject_create_and_add("hotplug", acpi_kobj);
	if (!hotplug_kobj)
		return -ENOMEM;
	if (int result = sysfs_create_file(hotplug_kobj, &force_remove_attr.attr))
		return result;
	return sysfs_create_file(acpi_kobj, &pm_profile_attr.attr);
}
