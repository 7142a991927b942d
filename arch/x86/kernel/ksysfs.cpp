// /sys/kernel/boot_params: the boot-parameter block and the chain of
// setup-data entries the boot loader passed, read-only.
//
// The chain lives in physical memory the loader chose; every read maps
// the entry it needs and unmaps it before returning, so concurrent
// readers share nothing. The shared "data" description of the entries
// has its size changed only while the directories are made, at start-up.
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/setup.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#include "ksysfs_internal.h"

namespace {

// One mapped range, unmapped when it goes out of scope.
class Mapping {
public:
	Mapping(u64 paddr, unsigned long size, bool cached)
		: addr_(cached ? ioremap_cache(paddr, size) : ioremap_nocache(paddr, size))
	{
	}
	Mapping(const Mapping &) = delete;
	Mapping &operator=(const Mapping &) = delete;
	~Mapping()
	{
		if (addr_)
			iounmap(addr_);
	}
	explicit operator bool() const { return addr_ != nullptr; }
	const struct setup_data *header() const { return static_cast<const struct setup_data *>(addr_); }
	const u8 *bytes() const { return static_cast<const u8 *>(addr_); }

private:
	void __iomem *addr_;
};

Mapping map_header(u64 paddr)
{
	return Mapping(paddr, sizeof(struct setup_data), true);
}

// The number of entries in the chain, or a negative error.
int get_setup_data_total_num(u64 pa_data, int *nr)
{
	*nr = 0;
	while (pa_data) {
		Mapping m = map_header(pa_data);
		if (!m)
			return -ENOMEM;
		++*nr;
		pa_data = m.header()->next;
	}
	return 0;
}

// The physical address of entry nr.
int get_setup_data_paddr(int nr, u64 *paddr)
{
	u64 pa_data = boot_params.hdr.setup_data;
	for (int i = 0; pa_data; i++) {
		if (nr == i) {
			*paddr = pa_data;
			return 0;
		}
		Mapping m = map_header(pa_data);
		if (!m)
			return -ENOMEM;
		pa_data = m.header()->next;
	}
	return -EINVAL;
}

int get_setup_data_size(int nr, size_t *size)
{
	u64 paddr;
	if (int ret = get_setup_data_paddr(nr, &paddr))
		return ret;
	Mapping m = map_header(paddr);
	if (!m)
		return -ENOMEM;
	*size = m.header()->len;
	return 0;
}

// The entry number a node directory's name gives.
int setup_data_node_nr(struct kobject *kobj, int *nr)
{
	return kstrtoint(kobject_name(kobj), 10, nr);
}

ssize_t version_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "0x%04x\n", boot_params.hdr.version);
}

ssize_t boot_params_data_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off,
			      size_t count)
{
	// sysfs keeps the read inside the file's size, the block's size.
	memcpy(buf, reinterpret_cast<const char *>(&boot_params) + off, count);
	return static_cast<ssize_t>(count);
}

} // namespace

namespace boot_params_sysfs {

ssize_t type_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	int nr;
	if (int ret = setup_data_node_nr(kobj, &nr))
		return ret;
	u64 paddr;
	if (int ret = get_setup_data_paddr(nr, &paddr))
		return ret;
	Mapping m = map_header(paddr);
	if (!m)
		return -ENOMEM;
	return sprintf(buf, "0x%x\n", m.header()->type);
}

ssize_t setup_data_data_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
			     size_t count)
{
	int nr;
	if (int ret = setup_data_node_nr(kobj, &nr))
		return ret;
	u64 paddr;
	if (int ret = get_setup_data_paddr(nr, &paddr))
		return ret;
	// The header's mapping ends before the payload's begins: two
	// mappings of one page of RAM at once are refused.
	u32 len;
	{
		Mapping m = map_header(paddr);
		if (!m)
			return -ENOMEM;
		len = m.header()->len;
	}
	if (off < 0 || off > static_cast<loff_t>(len))
		return -EINVAL;
	count = min_t(size_t, count, static_cast<size_t>(len - off));
	if (!count)
		return 0;
	Mapping payload(paddr + sizeof(struct setup_data), len, true);
	if (!payload)
		return -ENOMEM;
	memcpy(buf, payload.bytes() + off, count);
	return static_cast<ssize_t>(count);
}

} // namespace boot_params_sysfs

namespace {

using boot_params_sysfs::setup_data_data_read;
using boot_params_sysfs::type_show;

struct kobj_attribute boot_params_version_attr = {{"version", 0444}, version_show, nullptr};

struct bin_attribute boot_params_data_attr = {
	.attr = {"data", 0444},
	.size = sizeof(boot_params),
	.private_ = nullptr,
	.read = boot_params_data_read,
	.write = nullptr,
	.mmap = nullptr,
};
static_assert(sizeof(boot_params) == 4096);

struct attribute *boot_params_version_attrs[] = {&boot_params_version_attr.attr, nullptr};
struct bin_attribute *boot_params_data_attrs[] = {&boot_params_data_attr, nullptr};

const struct attribute_group boot_params_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = boot_params_version_attrs,
	.bin_attrs = boot_params_data_attrs,
};

struct kobj_attribute type_attr = {{"type", 0444}, type_show, nullptr};

// Shared by every entry: its size is set to the entry's length just
// before the entry's file is made from it.
struct bin_attribute data_attr = {
	.attr = {"data", 0444},
	.size = 0,
	.private_ = nullptr,
	.read = setup_data_data_read,
	.write = nullptr,
	.mmap = nullptr,
};

struct attribute *setup_data_type_attrs[] = {&type_attr.attr, nullptr};
struct bin_attribute *setup_data_data_attrs[] = {&data_attr, nullptr};

const struct attribute_group setup_data_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = setup_data_type_attrs,
	.bin_attrs = setup_data_data_attrs,
};

// A directory with its files, taken down unless kept.
class NodeGuard {
public:
	explicit NodeGuard(struct kobject *kobj, bool files) : kobj_(kobj), files_(files) {}
	NodeGuard(const NodeGuard &) = delete;
	NodeGuard &operator=(const NodeGuard &) = delete;
	~NodeGuard()
	{
		if (!kobj_)
			return;
		if (files_)
			sysfs_remove_group(kobj_, &setup_data_attr_group);
		kobject_put(kobj_);
	}
	struct kobject *release()
	{
		struct kobject *k = kobj_;
		kobj_ = nullptr;
		return k;
	}

private:
	struct kobject *kobj_;
	bool files_;
};

int create_setup_data_node(struct kobject *parent, int nr, struct kobject **out)
{
	char name[16];
	snprintf(name, sizeof(name), "%d", nr);
	struct kobject *kobj = kobject_create_and_add(name, parent);
	if (!kobj)
		return -ENOMEM;
	NodeGuard node(kobj, false);
	size_t size;
	if (int ret = get_setup_data_size(nr, &size))
		return ret;
	data_attr.size = size;
	if (int ret = sysfs_create_group(kobj, &setup_data_attr_group))
		return ret;
	*out = node.release();
	return 0;
}

void remove_setup_data_node(struct kobject *kobj)
{
	NodeGuard node(kobj, true);
}

// The "setup_data" directory with one node per entry, or nothing at all.
int create_setup_data_nodes(struct kobject *parent)
{
	struct kobject *dir = kobject_create_and_add("setup_data", parent);
	if (!dir)
		return -ENOMEM;
	NodeGuard dir_guard(dir, false);
	int nr;
	if (int ret = get_setup_data_total_num(boot_params.hdr.setup_data, &nr))
		return ret;
	struct kobject **nodes = static_cast<struct kobject **>(kcalloc(nr, sizeof(*nodes), GFP_KERNEL));
	if (!nodes)
		return -ENOMEM;
	for (int i = 0; i < nr; i++) {
		if (int ret = create_setup_data_node(dir, i, &nodes[i])) {
			while (--i >= 0)
				remove_setup_data_node(nodes[i]);
			kfree(nodes);
			return ret;
		}
	}
	kfree(nodes);
	dir_guard.release();
	return 0;
}

} // namespace

int boot_params_sysfs::create_files(struct kobject *parent)
{
	struct kobject *boot_params_kobj = kobject_create_and_add("boot_params", parent);
	if (!boot_params_kobj)
		return -ENOMEM;
	NodeGuard dir(boot_params_kobj, false);
	if (int ret = sysfs_create_group(boot_params_kobj, &boot_params_attr_group))
		return ret;
	if (!boot_params.hdr.setup_data) {
		dir.release();
		return 0;
	}
	if (int ret = create_setup_data_nodes(boot_params_kobj)) {
		sysfs_remove_group(boot_params_kobj, &boot_params_attr_group);
		return ret;
	}
	dir.release();
	return 0;
}

extern "C" int __init boot_params_ksysfs_init(void)
{
	return boot_params_sysfs::create_files(kernel_kobj);
}
arch_initcall(boot_params_ksysfs_init);
