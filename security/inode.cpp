// securityfs: the one shared instance on which security modules publish
// their control and status files, mounted by user space on
// /sys/kernel/security. Entries are made and removed only from kernel
// code.
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/security.h>
#include <varno/stat.h>
#include <varno/string.h>

namespace {
constexpr unsigned long SECURITYFS_MAGIC = 0x73636673;

int fill_super(struct super_block *sb, void *, int)
{
	static const struct tree_descr files[] = {{""}};
	return simple_fill_super(sb, SECURITYFS_MAGIC, files);
}

struct dentry *get_sb(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	return mount_single(fs_type, flags, data, fill_super);
}

struct file_system_type fs_type = {
	.name = "securityfs",
	.mount = get_sb,
	.kill_sb = kill_litter_super,
};

// The internal mount: every entry holds one pin on it (simple_pin_fs
// guards both).
struct vfsmount *mount;
int mount_count;

struct kobject *security_kobj;
} // namespace

extern "C" struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent,
						 void *data, const struct file_operations *fops)
{
	pr_debug("securityfs: creating file '%s'\n", name);
	int error = simple_pin_fs(&fs_type, &mount, &mount_count);
	if (error)
		return static_cast<struct dentry *>(ERR_PTR(error));
	if (!parent)
		parent = mount->mnt_root;
	struct inode *dir = parent->d_inode;
	struct dentry *dentry;
	{
		MutexGuard guard(dir->i_mutex);
		dentry = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
		if (IS_ERR(dentry)) {
			error = static_cast<int>(PTR_ERR(dentry));
		} else if (dentry->d_inode) {
			dput(dentry);
			error = -EEXIST;
		} else {
			struct inode *inode = new_inode(dir->i_sb);
			if (!inode) {
				dput(dentry);
				error = -ENOMEM;
			} else {
				inode->i_ino = get_next_ino();
				inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(dir->i_sb);
				inode->i_private = data;
				if (S_ISDIR(mode)) {
					inode->i_mode = mode;
					inode->i_op = &simple_dir_inode_operations;
					inode->i_fop = &simple_dir_operations;
					inc_nlink(inode);
					inc_nlink(dir);
				} else {
					inode->i_mode = static_cast<umode_t>((mode & S_IALLUGO) | S_IFREG);
					inode->i_fop = fops;
				}
				d_instantiate(dentry, inode);
				dget(dentry);
			}
		}
	}
	if (error) {
		simple_release_fs(&mount, &mount_count);
		return static_cast<struct dentry *>(ERR_PTR(error));
	}
	return dentry;
}
EXPORT_SYMBOL(securityfs_create_file);

extern "C" struct dentry *securityfs_create_dir(const char *name, struct dentry *parent)
{
	return securityfs_create_file(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}
EXPORT_SYMBOL(securityfs_create_dir);

// Removing an entry already gone only drops its pin.
extern "C" void securityfs_remove(struct dentry *dentry)
{
	if (!dentry || IS_ERR(dentry))
		return;
	struct dentry *parent = dentry->d_parent;
	if (!parent || !parent->d_inode)
		return;
	{
		MutexGuard guard(parent->d_inode->i_mutex);
		if (dentry->d_inode && !d_unhashed(dentry)) {
			const int error = S_ISDIR(dentry->d_inode->i_mode) ? simple_rmdir(parent->d_inode, dentry)
									   : simple_unlink(parent->d_inode, dentry);
			// A removed entry leaves its directory at once, even while
			// an open file still holds it.
			if (!error)
				d_delete(dentry);
			dput(dentry);
		}
	}
	simple_release_fs(&mount, &mount_count);
}
EXPORT_SYMBOL(securityfs_remove);

static int __init securityfs_init(void)
{
	security_kobj = kobject_create_and_add("security", kernel_kobj);
	if (!security_kobj)
		return -EINVAL;
	int retval = register_filesystem(&fs_type);
	if (retval)
		kobject_put(security_kobj);
	return retval;
}
core_initcall(securityfs_init);
