// anon_inodefs: one internal mount and one shared inode under every open
// file that has no name of its own (epoll, eventfd, signalfd, timerfd, ...).
// Each such file gets its own unhashed dentry carrying its display name.
#include <varno/anon_inodes.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/mount.h>
#include <varno/panic.h>
#include <varno/path.h>
#include <varno/string.h>
#include <uapi/varno/fcntl.h>

namespace {
constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;
} // namespace

// Set once at start-up, only referenced afterwards.
static constinit struct vfsmount *anon_inode_mnt;
static constinit struct inode *anon_inode_inode;

// The descriptor link of such a file reads "anon_inode:[eventfd]" and so on.
static char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

static const struct dentry_operations anon_inodefs_dentry_operations = {
	.d_dname = anon_inodefs_dname,
};

static struct dentry *anon_inodefs_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "anon_inode:", nullptr, &anon_inodefs_dentry_operations, ANON_INODE_FS_MAGIC);
}

static struct file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.mount = anon_inodefs_mount,
	.kill_sb = kill_anon_super,
};

extern "C" struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
					   int flags)
{
	if (IS_ERR_OR_NULL(anon_inode_inode))
		return ERR_PTR<struct file>(-ENODEV);
	if (fops->owner && !try_module_get(fops->owner))
		return ERR_PTR<struct file>(-ENOENT);

	// The dentry is never hashed: the name is only for display.
	const struct qstr this_name = QSTR_INIT(name, static_cast<u32>(strlen(name)));
	struct path path;
	path.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
	if (!path.dentry) {
		module_put(fops->owner);
		return ERR_PTR<struct file>(-ENOMEM);
	}
	path.mnt = mntget(anon_inode_mnt);
	// The shared inode's count never reaches zero: every file holds one.
	ihold(anon_inode_inode);
	d_instantiate(path.dentry, anon_inode_inode);

	const fmode_t mode = static_cast<fmode_t>(((flags + 1) & O_ACCMODE) | (flags & FMODE_NONOTIFY));
	struct file *file = alloc_file(&path, mode, fops);
	if (IS_ERR(file)) {
		path_put(&path);
		module_put(fops->owner);
		return file;
	}
	file->f_mapping = anon_inode_inode->i_mapping;
	file->f_flags = static_cast<unsigned int>(flags) & (O_ACCMODE | O_NONBLOCK);
	file->private_data = priv;
	return file;
}
EXPORT_SYMBOL_GPL(anon_inode_getfile);

extern "C" int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	const int fd = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile(name, fops, priv, flags);
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return static_cast<int>(PTR_ERR(file));
	}
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}
EXPORT_SYMBOL_GPL(anon_inode_getfd);

static int __init anon_inode_init(void)
{
	int error = register_filesystem(&anon_inode_fs_type);
	if (error)
		panic("anon_inode_init() kernel mount failed (%ld)\n", static_cast<long>(error));
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
	if (IS_ERR(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
	return 0;
}
fs_initcall(anon_inode_init);
