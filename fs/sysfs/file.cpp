// Attribute and binary-attribute files, and change notification.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/kallsyms.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/string.h>

#include <varno/stat.h>
#include <uapi/varno/stat.h>

#include "sysfs.h"

namespace {

constexpr size_t kPage = 4096;

struct kobject *sysfs_file_kobj(struct kernfs_open_file *of)
{
	return static_cast<struct kobject *>(of->kn->parent->priv);
}

const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
	struct kobject *kobj = static_cast<struct kobject *>(kn->parent->priv);
	return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

int sysfs_kf_seq_show(struct seq_file *sf, void *)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_);
	struct kobject *kobj = sysfs_file_kobj(of);
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	char *buf;
	const size_t count = seq_get_buf(sf, &buf);
	if (count < kPage) {
		seq_commit(sf, -1); // the reader retries with a larger buffer
		return 0;
	}
	memset(buf, 0, kPage);
	ssize_t ret = -EINVAL;
	if (ops->show) {
		ret = ops->show(kobj, static_cast<struct attribute *>(of->kn->priv), buf);
		if (ret < 0)
			return static_cast<int>(ret);
	}
	if (static_cast<size_t>(ret) >= kPage) {
		printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void *>(ops->show));
		ret = kPage - 1;
	}
	seq_commit(sf, static_cast<int>(ret));
	return 0;
}

ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	if (!count)
		return 0;
	return ops->store(sysfs_file_kobj(of), static_cast<struct attribute *>(of->kn->priv), buf, count);
}

ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	auto *battr = static_cast<struct bin_attribute *>(of->kn->priv);
	struct kobject *kobj = static_cast<struct kobject *>(of->kn->parent->priv);
	const loff_t size = file_inode(of->file)->i_size;
	if (!count)
		return 0;
	// A read exactly at the end still reaches the attribute, with nothing
	// left to read; only one beyond the end is answered here.
	if (size) {
		if (pos > size)
			return 0;
		if (pos + static_cast<loff_t>(count) > size)
			count = static_cast<size_t>(size - pos);
	}
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, kobj, battr, buf, pos, count);
}

ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	auto *battr = static_cast<struct bin_attribute *>(of->kn->priv);
	struct kobject *kobj = static_cast<struct kobject *>(of->kn->parent->priv);
	const loff_t size = file_inode(of->file)->i_size;
	if (size) {
		if (size <= pos)
			return 0;
		if (pos + static_cast<loff_t>(count) > size)
			count = static_cast<size_t>(size - pos);
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, kobj, battr, buf, pos, count);
}

int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	auto *battr = static_cast<struct bin_attribute *>(of->kn->priv);
	struct kobject *kobj = static_cast<struct kobject *>(of->kn->parent->priv);
	return battr->mmap(of->file, kobj, battr, vma);
}

constinit const struct kernfs_ops sysfs_file_kfops_empty = {};
constinit const struct kernfs_ops sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};
constinit const struct kernfs_ops sysfs_file_kfops_wo = {.write = sysfs_kf_write};
constinit const struct kernfs_ops sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};
constinit const struct kernfs_ops sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};
constinit const struct kernfs_ops sysfs_bin_kfops_wo = {.write = sysfs_kf_bin_write};
constinit const struct kernfs_ops sysfs_bin_kfops_rw = {.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write};
constinit const struct kernfs_ops sysfs_bin_kfops_mmap = {
	.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write, .mmap = sysfs_kf_bin_mmap};

// The operations of a file that can be read, written, both or neither.
const struct kernfs_ops *ops_for(bool reads, bool writes, const struct kernfs_ops *ro, const struct kernfs_ops *wo,
				 const struct kernfs_ops *rw)
{
	if (reads && writes)
		return rw;
	if (reads)
		return ro;
	return writes ? wo : &sysfs_file_kfops_empty;
}

} // namespace

extern "C" int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin,
				      u16 mode, const void *ns)
{
	const struct kernfs_ops *ops;
	loff_t size;
	if (!is_bin) {
		struct kobject *kobj = static_cast<struct kobject *>(parent->priv);
		const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
		if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n",
			 kobject_name(kobj)))
			return -EINVAL;
		ops = ops_for(sysfs_ops->show, sysfs_ops->store, &sysfs_file_kfops_ro, &sysfs_file_kfops_wo,
			      &sysfs_file_kfops_rw);
		size = kPage;
	} else {
		auto *battr = reinterpret_cast<const struct bin_attribute *>(attr);
		ops = battr->mmap ? &sysfs_bin_kfops_mmap
				  : ops_for(battr->read, battr->write, &sysfs_bin_kfops_ro, &sysfs_bin_kfops_wo,
					    &sysfs_bin_kfops_rw);
		size = static_cast<loff_t>(battr->size);
	}
	struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode, size, ops,
						      const_cast<struct attribute *>(attr), ns, true, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return static_cast<int>(PTR_ERR(kn));
	}
	return 0;
}

extern "C" int sysfs_add_file(struct kernfs_node *parent, const struct attribute *attr, bool is_bin)
{
	return sysfs_add_file_mode_ns(parent, attr, is_bin, attr->mode, nullptr);
}

extern "C" int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	BUG_ON(!kobj || !kobj->sd || !attr);
	return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}
EXPORT_SYMBOL_GPL(sysfs_create_file_ns);

extern "C" int sysfs_create_files(struct kobject *kobj, const struct attribute **ptr)
{
	int err = 0;
	int i;
	for (i = 0; ptr[i] && !err; i++)
		err = sysfs_create_file(kobj, ptr[i]);
	if (err)
		while (--i >= 0)
			sysfs_remove_file(kobj, ptr[i]);
	return err;
}

// The directory of the named group of kobj (kobj's own directory for no
// name), with a reference the caller drops; nullptr if there is none.
static struct kernfs_node *group_directory(struct kobject *kobj, const char *group)
{
	if (group)
		return kernfs_find_and_get(kobj->sd, group);
	kernfs_get(kobj->sd);
	return kobj->sd;
}

extern "C" int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent = group_directory(kobj, group);
	if (!parent)
		return -ENOENT;
	int error = sysfs_add_file(parent, attr, false);
	kernfs_put(parent);
	return error;
}

extern "C" int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, u16 mode)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (!kn)
		return -ENOENT;
	struct iattr newattrs = {};
	newattrs.ia_mode = static_cast<umode_t>((mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO));
	newattrs.ia_valid = ATTR_MODE;
	int rc = kernfs_setattr(kn, &newattrs);
	kernfs_put(kn);
	return rc;
}

extern "C" void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}
EXPORT_SYMBOL_GPL(sysfs_remove_file_ns);

extern "C" bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (WARN_ON_ONCE(!kn))
		return false;
	bool ret = kernfs_remove_self(kn);
	kernfs_put(kn);
	return ret;
}

extern "C" void sysfs_remove_files(struct kobject *kobj, const struct attribute **ptr)
{
	for (int i = 0; ptr[i]; i++)
		sysfs_remove_file(kobj, ptr[i]);
}

extern "C" void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	if (struct kernfs_node *parent = group_directory(kobj, group)) {
		kernfs_remove_by_name(parent, attr->name);
		kernfs_put(parent);
	}
}

extern "C" int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	BUG_ON(!kobj || !kobj->sd || !attr);
	return sysfs_add_file(kobj->sd, &attr->attr, true);
}
EXPORT_SYMBOL_GPL(sysfs_create_bin_file);

extern "C" void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	kernfs_remove_by_name(kobj->sd, attr->attr.name);
}
EXPORT_SYMBOL_GPL(sysfs_remove_bin_file);

extern "C" void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	struct kernfs_node *kn = kobj->sd;
	struct kernfs_node *tmp;
	if (kn && dir)
		kn = kernfs_find_and_get(kn, dir);
	else
		kernfs_get(kn);
	if (kn && attr) {
		tmp = kernfs_find_and_get(kn, attr);
		kernfs_put(kn);
		kn = tmp;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}
EXPORT_SYMBOL_GPL(sysfs_notify);
