// The raw view of the SMBIOS data: /sys/firmware/dmi/entries, one
// directory per structure with its header values and its bytes, and for
// the system event log (type 15) its header fields and the log area read
// through the access method the firmware declares.
//
// Every read walks the live table afresh (its own uncached mapping) and
// picks the structure by type and instance, so nothing here keeps a
// pointer into firmware memory.
#include <asm/io.h>
#include <asm/ioremap.h>
#include <varno/capability.h>
#include <varno/dmi.h>
#include <varno/dmi_rules.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/libfs.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#include "dmi_sysfs.h"

using dmi_rules::dmi_system_event_log;

namespace {

struct dmi_sysfs_entry {
	struct dmi_header dh; // copy of the structure's header
	struct kobject kobj;
	int instance; // structures of the same type before this one
	int position; // index in the table
	struct list_head list; // in entry_list, under entry_list_lock
	struct kobject *child; // "system_event_log" for type 15, else null
};

LIST_HEAD(entry_list);
DEFINE_SPINLOCK(entry_list_lock);

// Numbering of the structures as they are registered; start-up only.
constinit int instance_counts[256];
constinit int position_count;

// One index write and data read at a time on the log's ports.
DEFINE_MUTEX(io_port_lock);

constinit struct kobject *dmi_kobj;
constinit struct kset *dmi_kset;

struct dmi_sysfs_entry *to_entry(struct kobject *kobj)
{
	return container_of(kobj, struct dmi_sysfs_entry, kobj);
}

using dmi_callback = ssize_t (*)(struct dmi_sysfs_entry *entry, const struct dmi_header *dh, void *priv);

struct find_dmi_data {
	struct dmi_sysfs_entry *entry;
	dmi_callback callback;
	void *priv;
	int instance_countdown; // below 0 once the structure was found
	ssize_t ret;
};

void find_dmi_entry_helper(const struct dmi_header *dh, void *_data)
{
	auto *data = static_cast<struct find_dmi_data *>(_data);
	if (data->instance_countdown < 0 || dh->type != data->entry->dh.type)
		return;
	if (data->instance_countdown-- != 0)
		return;
	data->ret = data->callback(data->entry, dh, data->priv);
}

ssize_t find_dmi_entry(struct dmi_sysfs_entry *entry, dmi_callback callback, void *priv)
{
	struct find_dmi_data data = {entry, callback, priv, entry->instance, -EIO};
	if (dmi_walk(find_dmi_entry_helper, &data))
		return -EINVAL;
	return data.ret;
}

// The five text files of an entry.
struct dmi_sysfs_attribute {
	struct attribute attr;
	ssize_t (*show)(struct dmi_sysfs_entry *entry, const struct dmi_header *dh, char *buf);
};

ssize_t length_show(struct dmi_sysfs_entry *, const struct dmi_header *dh, char *buf)
{
	return sprintf(buf, "%d\n", dh->length);
}

ssize_t handle_show(struct dmi_sysfs_entry *, const struct dmi_header *dh, char *buf)
{
	return sprintf(buf, "%d\n", dh->handle);
}

ssize_t type_show(struct dmi_sysfs_entry *, const struct dmi_header *dh, char *buf)
{
	return sprintf(buf, "%d\n", dh->type);
}

ssize_t instance_show(struct dmi_sysfs_entry *entry, const struct dmi_header *, char *buf)
{
	return sprintf(buf, "%d\n", entry->instance);
}

ssize_t position_show(struct dmi_sysfs_entry *entry, const struct dmi_header *, char *buf)
{
	return sprintf(buf, "%d\n", entry->position);
}

constinit dmi_sysfs_attribute dmi_sysfs_attr_length = {{"length", 0400}, length_show};
constinit dmi_sysfs_attribute dmi_sysfs_attr_handle = {{"handle", 0400}, handle_show};
constinit dmi_sysfs_attribute dmi_sysfs_attr_type = {{"type", 0400}, type_show};
constinit dmi_sysfs_attribute dmi_sysfs_attr_instance = {{"instance", 0400}, instance_show};
constinit dmi_sysfs_attribute dmi_sysfs_attr_position = {{"position", 0400}, position_show};

constinit struct attribute *dmi_sysfs_entry_attrs[] = {
	&dmi_sysfs_attr_length.attr,   &dmi_sysfs_attr_handle.attr,   &dmi_sysfs_attr_type.attr,
	&dmi_sysfs_attr_instance.attr, &dmi_sysfs_attr_position.attr, nullptr,
};

struct show_call {
	const struct dmi_sysfs_attribute *attr;
	char *buf;
};

ssize_t dmi_sysfs_attr_show(struct kobject *kobj, struct attribute *_attr, char *buf)
{
	// The mode lets the owner read; the values are for the administrator.
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	struct show_call call = {container_of(_attr, struct dmi_sysfs_attribute, attr), buf};
	return find_dmi_entry(
		to_entry(kobj),
		[](struct dmi_sysfs_entry *entry, const struct dmi_header *dh, void *priv) -> ssize_t {
			auto *c = static_cast<struct show_call *>(priv);
			return c->attr->show(entry, dh, c->buf);
		},
		&call);
}

constinit const struct sysfs_ops dmi_sysfs_attr_ops = {
	.show = dmi_sysfs_attr_show,
	.store = nullptr,
};

void dmi_sysfs_entry_release(struct kobject *kobj)
{
	struct dmi_sysfs_entry *entry = to_entry(kobj);
	{
		SpinLockGuard guard(entry_list_lock);
		list_del(&entry->list);
	}
	kfree(entry);
}

constinit const struct kobj_type dmi_sysfs_entry_ktype = {
	.release = dmi_sysfs_entry_release,
	.sysfs_ops = &dmi_sysfs_attr_ops,
	.default_attrs = dmi_sysfs_entry_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// A read of a binary file: where to put how much from where.
struct read_call {
	char *buf;
	loff_t pos;
	size_t count;
};

ssize_t dmi_entry_raw_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t pos,
			   size_t count)
{
	struct read_call call = {buf, pos, count};
	return find_dmi_entry(
		to_entry(kobj),
		[](struct dmi_sysfs_entry *, const struct dmi_header *dh, void *priv) -> ssize_t {
			auto *c = static_cast<struct read_call *>(priv);
			return memory_read_from_buffer(c->buf, c->count, &c->pos, dh,
						       dmi_rules::dmi_entry_length(dh));
		},
		&call);
}

constinit struct bin_attribute dmi_entry_raw_attr = {
	.attr = {"raw", 0400}, .size = 0, .private_ = nullptr, .read = dmi_entry_raw_read, .write = nullptr,
	.mmap = nullptr};

// The log header fields, each shown as "%u\n".
struct sel_field {
	const char *name;
	size_t offset;
	size_t size;
};

constexpr sel_field sel_fields[] = {
	{"area_length", __builtin_offsetof(dmi_system_event_log, area_length), sizeof(dmi_system_event_log::area_length)},
	{"header_start_offset", __builtin_offsetof(dmi_system_event_log, header_start_offset), sizeof(dmi_system_event_log::header_start_offset)},
	{"data_start_offset", __builtin_offsetof(dmi_system_event_log, data_start_offset), sizeof(dmi_system_event_log::data_start_offset)},
	{"access_method", __builtin_offsetof(dmi_system_event_log, access_method), sizeof(dmi_system_event_log::access_method)},
	{"status", __builtin_offsetof(dmi_system_event_log, status), sizeof(dmi_system_event_log::status)},
	{"change_token", __builtin_offsetof(dmi_system_event_log, change_token), sizeof(dmi_system_event_log::change_token)},
	{"access_method_address", __builtin_offsetof(dmi_system_event_log, access_method_address), sizeof(dmi_system_event_log::access_method_address)},
	{"header_format", __builtin_offsetof(dmi_system_event_log, header_format), sizeof(dmi_system_event_log::header_format)},
	{"type_descriptors_supported_count", __builtin_offsetof(dmi_system_event_log, type_descriptors_supported_count), sizeof(dmi_system_event_log::type_descriptors_supported_count)},
	{"per_log_type_descriptor_length", __builtin_offsetof(dmi_system_event_log, per_log_type_descriptor_length), sizeof(dmi_system_event_log::per_log_type_descriptor_length)},
};
constexpr size_t sel_field_count = sizeof(sel_fields) / sizeof(sel_fields[0]);

ssize_t sel_field_text(const struct dmi_header *dh, const sel_field &field, char *buf)
{
	dmi_system_event_log sel;
	if (!dmi_rules::dmi_sel_header(dh, &sel))
		return -EIO;
	u32 value = 0; // the fields are little-endian, as is this machine
	memcpy(&value, reinterpret_cast<const u8 *>(&sel) + field.offset, field.size);
	return sprintf(buf, "%u\n", value);
}

struct dmi_sel_attribute {
	struct attribute attr;
	const sel_field *field;
};

constexpr dmi_sel_attribute sel_attr(size_t i)
{
	return {{sel_fields[i].name, 0400}, &sel_fields[i]};
}

constinit dmi_sel_attribute dmi_sel_attrs[] = {
	sel_attr(0), sel_attr(1), sel_attr(2), sel_attr(3), sel_attr(4),
	sel_attr(5), sel_attr(6), sel_attr(7), sel_attr(8), sel_attr(9),
};
static_assert(sizeof(dmi_sel_attrs) / sizeof(dmi_sel_attrs[0]) == sel_field_count);

constinit struct attribute *dmi_sel_default_attrs[] = {
	&dmi_sel_attrs[0].attr, &dmi_sel_attrs[1].attr, &dmi_sel_attrs[2].attr, &dmi_sel_attrs[3].attr,
	&dmi_sel_attrs[4].attr, &dmi_sel_attrs[5].attr, &dmi_sel_attrs[6].attr, &dmi_sel_attrs[7].attr,
	&dmi_sel_attrs[8].attr, &dmi_sel_attrs[9].attr, nullptr,
};

struct sel_show_call {
	const sel_field *field;
	char *buf;
};

// The log's directory is a child of its entry's.
struct dmi_sysfs_entry *sel_entry(struct kobject *kobj)
{
	return to_entry(kobj->parent);
}

ssize_t dmi_sel_attr_show(struct kobject *kobj, struct attribute *_attr, char *buf)
{
	struct sel_show_call call = {container_of(_attr, struct dmi_sel_attribute, attr)->field, buf};
	return find_dmi_entry(
		sel_entry(kobj),
		[](struct dmi_sysfs_entry *, const struct dmi_header *dh, void *priv) -> ssize_t {
			auto *c = static_cast<struct sel_show_call *>(priv);
			return sel_field_text(dh, *c->field, c->buf);
		},
		&call);
}

constinit const struct sysfs_ops dmi_sel_attr_ops = {
	.show = dmi_sel_attr_show,
	.store = nullptr,
};

void dmi_system_event_log_release(struct kobject *kobj)
{
	kfree(kobj);
}

constinit const struct kobj_type dmi_system_event_log_ktype = {
	.release = dmi_system_event_log_release,
	.sysfs_ops = &dmi_sel_attr_ops,
	.default_attrs = dmi_sel_default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// One byte of the log through an index/data port pair.
template <typename SelectIndex>
ssize_t dmi_sel_raw_read_io(const dmi_system_event_log &sel, char *buf, loff_t pos, size_t count,
			    SelectIndex select)
{
	for (size_t i = 0; i < count; i++) {
		MutexGuard guard(io_port_lock);
		select(sel.access_method_address.io.index_addr, static_cast<u16>(pos + static_cast<loff_t>(i)));
		buf[i] = static_cast<char>(inb(sel.access_method_address.io.data_addr));
	}
	return static_cast<ssize_t>(count);
}

ssize_t dmi_sel_raw_read_phys32(const dmi_system_event_log &sel, char *buf, loff_t pos, size_t count)
{
	auto *area = static_cast<const u8 *>(ioremap(sel.access_method_address.phys_addr32, sel.area_length));
	if (!area)
		return -EIO;
	memcpy(buf, area + pos, count);
	iounmap(const_cast<u8 *>(area));
	return static_cast<ssize_t>(count);
}

ssize_t dmi_sel_raw_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t pos,
			 size_t count)
{
	struct read_call call = {buf, pos, count};
	return find_dmi_entry(
		sel_entry(kobj),
		[](struct dmi_sysfs_entry *, const struct dmi_header *dh, void *priv) -> ssize_t {
			auto *c = static_cast<struct read_call *>(priv);
			return dmi_sel_raw_read_helper(dh, c->buf, c->pos, c->count);
		},
		&call);
}

constinit struct bin_attribute dmi_sel_raw_attr = {
	.attr = {"raw_event_log", 0400}, .size = 0, .private_ = nullptr, .read = dmi_sel_raw_read, .write = nullptr,
	.mmap = nullptr};

int dmi_system_event_log_add(struct dmi_sysfs_entry *entry)
{
	auto *child = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
	if (!child)
		return -ENOMEM;
	if (int ret = kobject_init_and_add(child, &dmi_system_event_log_ktype, &entry->kobj, "system_event_log")) {
		kobject_put(child);
		return ret;
	}
	if (int ret = sysfs_create_bin_file(child, &dmi_sel_raw_attr)) {
		// The last reference removes the directory, once.
		kobject_put(child);
		return ret;
	}
	entry->child = child;
	return 0;
}

// Drops an entry that was added: the child first, since it holds a
// reference on its parent.
void dmi_sysfs_entry_put(struct dmi_sysfs_entry *entry)
{
	if (entry->child) {
		kobject_put(entry->child);
		entry->child = nullptr;
	}
	kobject_put(&entry->kobj);
}

void dmi_sysfs_register_handle(const struct dmi_header *dh, void *_ret)
{
	int *ret = static_cast<int *>(_ret);
	// The first failure stops further registrations.
	if (*ret)
		return;
	auto *entry = static_cast<struct dmi_sysfs_entry *>(kzalloc(sizeof(struct dmi_sysfs_entry), GFP_KERNEL));
	if (!entry) {
		*ret = -ENOMEM;
		return;
	}
	memcpy(&entry->dh, dh, sizeof(*dh));
	entry->instance = instance_counts[dh->type]++;
	entry->position = position_count++;
	INIT_LIST_HEAD(&entry->list);
	entry->kobj.kset = dmi_kset;
	*ret = kobject_init_and_add(&entry->kobj, &dmi_sysfs_entry_ktype, nullptr, "%d-%d", dh->type,
				    entry->instance);
	if (*ret) {
		kobject_put(&entry->kobj);
		return;
	}
	{
		SpinLockGuard guard(entry_list_lock);
		list_add_tail(&entry->list, &entry_list);
	}
	if (dh->type == dmi_rules::dmi_entry_system_event_log) {
		*ret = dmi_system_event_log_add(entry);
		if (*ret) {
			dmi_sysfs_entry_put(entry);
			return;
		}
	}
	*ret = sysfs_create_bin_file(&entry->kobj, &dmi_entry_raw_attr);
	if (*ret)
		dmi_sysfs_entry_put(entry);
}

void cleanup_entry_list()
{
	// Taken off the shared list first: each release takes the list lock.
	LIST_HEAD(doomed);
	{
		SpinLockGuard guard(entry_list_lock);
		list_splice_init(&entry_list, &doomed);
	}
	struct dmi_sysfs_entry *entry, *next;
	list_for_each_entry_safe(entry, next, &doomed, list) {
		list_del_init(&entry->list);
		dmi_sysfs_entry_put(entry);
	}
}

void dmi_sysfs_remove_dirs()
{
	kset_unregister(dmi_kset);
	dmi_kset = nullptr;
	kobject_del(dmi_kobj);
	kobject_put(dmi_kobj);
	dmi_kobj = nullptr;
}

} // namespace

extern "C" ssize_t dmi_sysfs_sel_field_text(const struct dmi_header *dh, const char *name, char *buf)
{
	for (const auto &field : sel_fields)
		if (!strcmp(field.name, name))
			return sel_field_text(dh, field, buf);
	return -EINVAL;
}

extern "C" ssize_t dmi_sel_raw_read_helper(const struct dmi_header *dh, char *buf, loff_t pos, size_t count)
{
	dmi_system_event_log sel;
	if (!dmi_rules::dmi_sel_header(dh, &sel))
		return -EIO;
	count = dmi_rules::dmi_sel_read_span(sel.area_length, pos, count);
	if (!count)
		return 0;
	switch (static_cast<dmi_rules::SelAccess>(sel.access_method)) {
	case dmi_rules::SelAccess::Io8:
		return dmi_sel_raw_read_io(sel, buf, pos, count,
					   [](u16 index, u16 offset) { outb(static_cast<u8>(offset), index); });
	case dmi_rules::SelAccess::Io2x8:
		return dmi_sel_raw_read_io(sel, buf, pos, count, [](u16 index, u16 offset) {
			outb(static_cast<u8>(offset), index);
			outb(static_cast<u8>(offset >> 8), static_cast<u16>(index + 1));
		});
	case dmi_rules::SelAccess::Io16:
		return dmi_sel_raw_read_io(sel, buf, pos, count, [](u16 index, u16 offset) { outw(offset, index); });
	case dmi_rules::SelAccess::Phys32:
		return dmi_sel_raw_read_phys32(sel, buf, pos, count);
	case dmi_rules::SelAccess::Gpnv:
		pr_info("dmi-sysfs: GPNV support missing.\n");
		return -EIO;
	}
	pr_info("dmi-sysfs: Unknown access method %02x\n", sel.access_method);
	return -EIO;
}

extern "C" int dmi_sysfs_init(void)
{
	dmi_kobj = kobject_create_and_add("dmi", firmware_kobj);
	if (!dmi_kobj)
		return -ENOMEM;
	dmi_kset = kset_create_and_add("entries", nullptr, dmi_kobj);
	if (!dmi_kset) {
		kobject_put(dmi_kobj);
		dmi_kobj = nullptr;
		return -ENOMEM;
	}
	// Numbered afresh for each registration of the whole table.
	memset(instance_counts, 0, sizeof(instance_counts));
	position_count = 0;
	int error = 0;
	if (dmi_walk(dmi_sysfs_register_handle, &error) && !error)
		error = -EINVAL;
	if (error) {
		cleanup_entry_list();
		dmi_sysfs_remove_dirs();
		return error;
	}
	pr_debug("dmi-sysfs: loaded.\n");
	return 0;
}
device_initcall(dmi_sysfs_init);

extern "C" void dmi_sysfs_exit(void)
{
	pr_debug("dmi-sysfs: unloading.\n");
	cleanup_entry_list();
	dmi_sysfs_remove_dirs();
}
