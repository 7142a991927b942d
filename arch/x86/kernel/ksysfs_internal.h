// The boot-parameter files' parts that their in-kernel tests reach.
#pragma once

#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <varno/types.h>

namespace boot_params_sysfs {

// Makes "boot_params" under parent with its files and, when the chain is
// not empty, "setup_data" with one directory per entry. On an error
// nothing of it is left.
int create_files(struct kobject *parent);

// The readers of an entry directory's "type" and "data" files; kobj is
// the entry's directory, named by its number.
ssize_t type_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t setup_data_data_read(struct file *file, struct kobject *kobj, struct bin_attribute *battr, char *buf,
			     loff_t off, size_t count);

} // namespace boot_params_sysfs
