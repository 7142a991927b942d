// Reading and writing sysfs attribute files of a kobject from in-kernel
// tests, as read(2) and write(2) of the file would (-ENOENT when absent).
#pragma once

#include <varno/errno.h>
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace pci_ktest {

inline struct kernfs_node *find_file(struct kobject *kobj, const char *name) { return kernfs_find_and_get(kobj->sd, name); }

inline bool has_file(struct kobject *kobj, const char *name)
{
	struct kernfs_node *kn = find_file(kobj, name);
	if (kn)
		kernfs_put(kn);
	return kn != nullptr;
}

// Reads a text attribute of a kobject's directory as read(2) would;
// -ENOENT when the file is absent.
inline ssize_t read_text(struct kobject *kobj, const char *name, char *buf)
{
	struct kernfs_node *kn = find_file(kobj, name);
	if (!kn)
		return -ENOENT;
	auto *attr = static_cast<struct attribute *>(kn->priv);
	memset(buf, 0, 4096); // callers pass a page
	const ssize_t ret = kobj->ktype->sysfs_ops->show(kobj, attr, buf);
	kernfs_put(kn);
	return ret;
}

inline ssize_t write_text(struct kobject *kobj, const char *name, const char *text, size_t len)
{
	struct kernfs_node *kn = find_file(kobj, name);
	if (!kn)
		return -ENOENT;
	auto *attr = static_cast<struct attribute *>(kn->priv);
	const ssize_t ret = kobj->ktype->sysfs_ops->store(kobj, attr, text, len);
	kernfs_put(kn);
	return ret;
}

inline ssize_t write_text(struct kobject *kobj, const char *name, const char *text)
{
	return write_text(kobj, name, text, strlen(text));
}

// A page-sized scratch buffer for a test.
class Page {
public:
	Page() : buf_(static_cast<char *>(kzalloc(4096, GFP_KERNEL))) {}
	~Page() { kfree(buf_); }
	Page(const Page &) = delete;
	Page &operator=(const Page &) = delete;
	char *get() { return buf_; }

private:
	char *buf_;
};

} // namespace pci_ktest
