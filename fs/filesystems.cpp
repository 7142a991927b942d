// The registry of file-system types: a list in registration order under a
// reader-writer lock. A type found by name is held by a reference on its
// module; a missing one is asked of the module loader once.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/kmod.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/bug.h>
#include <varno/namei.h>
#include <asm/page.h>

static struct file_system_type *file_systems;
static DEFINE_RWLOCK(file_systems_lock);

extern "C" struct file_system_type *get_filesystem(struct file_system_type *fs)
{
	__module_get(fs->owner);
	return fs;
}

extern "C" void put_filesystem(struct file_system_type *fs)
{
	module_put(fs->owner);
}

// The link that points at the type named by the first len bytes of name,
// or the terminating empty link.
static struct file_system_type **find_filesystem(const char *name, unsigned len)
{
	struct file_system_type **p;
	for (p = &file_systems; *p; p = &(*p)->next)
		if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0)
			break;
	return p;
}

extern "C" int register_filesystem(struct file_system_type *fs)
{
	BUG_ON(strchr(fs->name, '.'));
	if (fs->next)
		return -EBUSY;
	WriteLockGuard guard(file_systems_lock);
	struct file_system_type **p = find_filesystem(fs->name, static_cast<unsigned>(strlen(fs->name)));
	int res = -EBUSY;
	if (!*p) {
		*p = fs;
		res = 0;
	}
	return res;
}
EXPORT_SYMBOL(register_filesystem);

extern "C" int unregister_filesystem(struct file_system_type *fs)
{
	{
		WriteLockGuard guard(file_systems_lock);
		struct file_system_type **tmp = &file_systems;
		while (*tmp && *tmp != fs)
			tmp = &(*tmp)->next;
		if (!*tmp)
			return -EINVAL;
		*tmp = fs->next;
		fs->next = nullptr;
	}
	// Lock-free readers may still look at it.
	synchronize_rcu();
	return 0;
}
EXPORT_SYMBOL(unregister_filesystem);

extern "C" struct file_system_type *__get_fs_type(const char *name, int len)
{
	ReadLockGuard guard(file_systems_lock);
	struct file_system_type *fs = *find_filesystem(name, static_cast<unsigned>(len));
	if (fs && !try_module_get(fs->owner))
		fs = nullptr;
	return fs;
}

extern "C" struct file_system_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	int len = dot ? static_cast<int>(dot - name) : static_cast<int>(strlen(name));
	struct file_system_type *fs = __get_fs_type(name, len);
	if (!fs && request_module("fs-%.*s", len, name) == 0)
		fs = __get_fs_type(name, len);
	if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
		put_filesystem(fs);
		fs = nullptr;
	}
	return fs;
}
EXPORT_SYMBOL(get_fs_type);

// The listing line of one type: "nodev" unless it needs a device.
static const char *fs_dev_field(const struct file_system_type *fs)
{
	return (fs->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev";
}

// The listing into one page; lines stop once the text reaches a page less
// 80 bytes.
extern "C" int get_filesystem_list(char *buf)
{
	int len = 0;
	ReadLockGuard guard(file_systems_lock);
	for (struct file_system_type *tmp = file_systems; tmp && len < static_cast<int>(PAGE_SIZE) - 80; tmp = tmp->next)
		len += sprintf(buf + len, "%s\t%s\n", fs_dev_field(tmp), tmp->name);
	return len;
}

// sysfs option 1: the index of the type with exactly this name.
static int fs_index(const char __user *__name)
{
	struct filename *name = getname(__name);
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	int err = -EINVAL;
	{
		ReadLockGuard guard(file_systems_lock);
		int index = 0;
		for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next, index++) {
			if (strcmp(tmp->name, name->name) == 0) {
				err = index;
				break;
			}
		}
	}
	putname(name);
	return err;
}

// sysfs option 2: the name of the type at an index.
static int fs_name(unsigned int index, char __user *buf)
{
	struct file_system_type *tmp;
	{
		ReadLockGuard guard(file_systems_lock);
		for (tmp = file_systems; tmp; tmp = tmp->next, index--)
			if (index == 0 && try_module_get(tmp->owner))
				break;
	}
	if (!tmp)
		return -EINVAL;
	// The type is held by its module reference.
	int res = copy_to_user(buf, tmp->name, strlen(tmp->name) + 1) ? -EFAULT : 0;
	put_filesystem(tmp);
	return res;
}

// sysfs option 3: the number of registered types.
static int fs_maxindex()
{
	int index = 0;
	ReadLockGuard guard(file_systems_lock);
	for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
		index++;
	return index;
}

extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
	switch (option) {
	case 1:
		return fs_index(reinterpret_cast<const char __user *>(arg1));
	case 2:
		return fs_name(static_cast<unsigned int>(arg1), reinterpret_cast<char __user *>(arg2));
	case 3:
		return fs_maxindex();
	default:
		return -EINVAL;
	}
}

// /proc/filesystems: every registered type, "nodev" before those that need
// no device.
static int filesystems_proc_show(struct seq_file *m, void *)
{
	ReadLockGuard guard(file_systems_lock);
	for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
		seq_printf(m, "%s\t%s\n", fs_dev_field(tmp), tmp->name);
	return 0;
}

static int __init proc_filesystems_init(void)
{
	proc_create("filesystems", 0, nullptr, &single_show_file_fops<filesystems_proc_show>);
	return 0;
}
device_initcall(proc_filesystems_init);
