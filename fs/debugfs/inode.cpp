// debugfs: one superblock shared by every mount, and an internal mount
// pinned while any entry exists so that kernel code can publish files
// before user space mounts /sys/kernel/debug.
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/lockdep.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

namespace {
constexpr unsigned long DEBUGFS_MAGIC = 0x64626720;
constexpr umode_t DEBUGFS_DEFAULT_MODE = 0700;

struct debugfs_mount_opts {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
};

struct debugfs_fs_info {
	struct debugfs_mount_opts mount_opts;
};

// The internal mount and its pin count (simple_pin_fs guards both).
struct vfsmount *debugfs_mount;
int debugfs_mount_count;
bool debugfs_registered;
struct kobject *debug_kobj;

ssize_t default_read_file(struct file *, char __user *, size_t, loff_t *)
{
	return 0;
}

ssize_t default_write_file(struct file *, const char __user *, size_t count, loff_t *)
{
	return static_cast<ssize_t>(count);
}

const struct file_operations debugfs_file_operations = {
	.llseek = noop_llseek,
	.read = default_read_file,
	.write = default_write_file,
	.open = simple_open,
};

void *debugfs_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	nd_set_link(nd, static_cast<char *>(dentry->d_inode->i_private));
	return nullptr;
}

const struct inode_operations debugfs_link_operations = {
	.follow_link = debugfs_follow_link,
	.readlink = generic_readlink,
};

// Options: uid=, gid= (decimal, in the caller's namespace) and mode=
// (octal); others are ignored. The mode starts at 0700 each time.
int debugfs_parse_options(char *data, struct debugfs_mount_opts *opts)
{
	opts->mode = DEBUGFS_DEFAULT_MODE;
	char *p;
	while (data && (p = strsep(&data, ",")) != nullptr) {
		if (!*p)
			continue;
		unsigned int value;
		if (strncmp(p, "uid=", 4) == 0) {
			if (kstrtouint(p + 4, 10, &value))
				return -EINVAL;
			kuid_t uid = make_kuid(current_user_ns(), value);
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
		} else if (strncmp(p, "gid=", 4) == 0) {
			if (kstrtouint(p + 4, 10, &value))
				return -EINVAL;
			kgid_t gid = make_kgid(current_user_ns(), value);
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
		} else if (strncmp(p, "mode=", 5) == 0) {
			if (kstrtouint(p + 5, 8, &value))
				return -EINVAL;
			opts->mode = static_cast<umode_t>(value & S_IALLUGO);
		}
	}
	return 0;
}

void debugfs_apply_options(struct super_block *sb)
{
	auto *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
	struct inode *inode = sb->s_root->d_inode;
	inode->i_mode = static_cast<umode_t>((inode->i_mode & ~S_IALLUGO) | fsi->mount_opts.mode);
	inode->i_uid = fsi->mount_opts.uid;
	inode->i_gid = fsi->mount_opts.gid;
}

// The options are parsed into a copy and applied only when all parse.
int debugfs_remount(struct super_block *sb, int *, char *data)
{
	sync_filesystem(sb);
	auto *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
	struct debugfs_mount_opts opts = fsi->mount_opts;
	int err = debugfs_parse_options(data, &opts);
	if (err)
		return err;
	fsi->mount_opts = opts;
	debugfs_apply_options(sb);
	return 0;
}

int debugfs_show_options(struct seq_file *m, struct dentry *root)
{
	auto *fsi = static_cast<struct debugfs_fs_info *>(root->d_sb->s_fs_info);
	const struct debugfs_mount_opts &opts = fsi->mount_opts;
	if (!uid_eq(opts.uid, GLOBAL_ROOT_UID))
		seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts.uid));
	if (!gid_eq(opts.gid, GLOBAL_ROOT_GID))
		seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts.gid));
	if (opts.mode != DEBUGFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", opts.mode);
	return 0;
}

void debugfs_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_private);
}

const struct super_operations debugfs_super_operations = {
	.evict_inode = debugfs_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = debugfs_remount,
	.show_options = debugfs_show_options,
};

int debug_fill_super(struct super_block *sb, void *data, int)
{
	static const struct tree_descr debug_files[] = {{""}};
	// Kept as given: parsing below splits the string in place.
	save_mount_options(sb, static_cast<char *>(data));
	auto *fsi = static_cast<struct debugfs_fs_info *>(kzalloc(sizeof(struct debugfs_fs_info), GFP_KERNEL));
	if (!fsi)
		return -ENOMEM;
	sb->s_fs_info = fsi;
	int err = debugfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
	if (!err)
		err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
	if (err) {
		kfree(fsi);
		sb->s_fs_info = nullptr;
		return err;
	}
	sb->s_op = &debugfs_super_operations;
	debugfs_apply_options(sb);
	return 0;
}

struct dentry *debug_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	return mount_single(fs_type, flags, data, debug_fill_super);
}

void debug_kill_sb(struct super_block *sb)
{
	void *fsi = sb->s_fs_info;
	kill_litter_super(sb);
	kfree(fsi);
}

struct file_system_type debug_fs_type = {
	.name = "debugfs",
	.mount = debug_mount,
	.kill_sb = debug_kill_sb,
};

// What lookup_one_len() followed by the directory's lookup gives for the
// name of a new entry, with the name's length and hash found in one pass
// (hash_name stops at the first '/' or the end): the same refusals
// (-EACCES for an empty name, "." or "..", a '/' in it, or no search
// permission on the directory), then the hashed entry when the cache has
// one, else a new entry with the simple library's dentry operations and
// its refusals (-ENOENT in a directory being removed, -ENAMETOOLONG),
// left unhashed for the caller to hash once it has its inode (d_add) or
// to drop. A directory that does not use the simple library's lookup, or
// whose names hash their own way, takes lookup_one_len() itself. The
// parent's mutex is held.
struct dentry *lookup_for_create(const char *name, struct dentry *parent)
{
	struct inode *dir = parent->d_inode;
	const u64 hashlen = hash_name(name);
	const unsigned int len = hashlen_len(hashlen);
	const bool slash = name[len] == '/';
	if (unlikely((parent->d_flags & DCACHE_OP_HASH) || dir->i_op->lookup != simple_lookup ||
		     parent->d_sb->s_d_op))
		return lookup_one_len(name, parent, static_cast<int>(slash ? strlen(name) : len));
	if (!len || slash || (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))))
		return ERR_PTR<struct dentry>(-EACCES);
	int err = inode_permission(dir, MAY_EXEC);
	if (err)
		return ERR_PTR<struct dentry>(err);
	struct qstr qname;
	qname.name = reinterpret_cast<const unsigned char *>(name);
	qname.len = len;
	qname.hash = hashlen_hash(hashlen);
	// Every entry of a directory, hashed or not, is on its list of
	// children, and none can be added while the directory's mutex is held:
	// in a directory without children the cache holds no entry to find.
	// A tree made at start-up puts its first file in many such new
	// directories.
	bool childless;
	{
		SpinLockGuard guard(parent->d_lock);
		childless = list_empty(&parent->d_subdirs);
	}
	struct dentry *dentry = childless ? nullptr : d_lookup(parent, &qname);
	if (dentry) {
		if (likely(!(dentry->d_flags & DCACHE_OP_REVALIDATE)))
			return dentry;
		dput(dentry);
		return lookup_one_len(name, parent, static_cast<int>(len));
	}
	dentry = d_alloc(parent, &qname);
	if (unlikely(!dentry))
		return ERR_PTR<struct dentry>(-ENOMEM);
	if (unlikely(dir->i_flags & S_DEAD))
		err = -ENOENT;
	else if (unlikely(len > NAME_MAX))
		err = -ENAMETOOLONG;
	if (unlikely(err)) {
		dput(dentry);
		return ERR_PTR<struct dentry>(err);
	}
	d_set_d_op(dentry, &simple_dentry_operations);
	return dentry;
}

struct dentry *create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
			   const struct file_operations *fops)
{
	pr_debug("debugfs: creating file '%s'\n", name);
	if (simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count))
		return nullptr;
	if (!parent)
		parent = debugfs_mount->mnt_root;
	struct inode *dir = parent->d_inode;
	struct dentry *dentry;
	bool made = false;
	{
		MutexGuard guard(dir->i_mutex);
		dentry = lookup_for_create(name, parent);
		if (!IS_ERR(dentry) && !dentry->d_inode) {
			struct inode *inode = new_inode(dir->i_sb);
			if (inode) {
				inode->i_ino = get_next_ino();
				inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(dir->i_sb);
				switch (mode & S_IFMT) {
				case S_IFDIR:
					inode->i_mode = static_cast<umode_t>((mode & 01777) | S_IFDIR);
					inode->i_op = &simple_dir_inode_operations;
					inode->i_fop = &simple_dir_operations;
					inc_nlink(inode);
					inc_nlink(dir);
					break;
				case S_IFLNK:
					inode->i_mode = static_cast<umode_t>((mode & 07777) | S_IFLNK);
					inode->i_op = &debugfs_link_operations;
					inode->i_private = data;
					break;
				default:
					inode->i_mode = static_cast<umode_t>((mode & 07777) | S_IFREG);
					inode->i_fop = fops ? fops : &debugfs_file_operations;
					inode->i_private = data;
					break;
				}
				// A new entry is hashed with its inode; one the
				// cache held already is hashed.
				if (d_unhashed(dentry))
					d_add(dentry, inode);
				else
					d_instantiate(dentry, inode);
				// Directories and files are announced on the
				// parent; a link is not.
				if (!S_ISLNK(inode->i_mode))
					fsnotify_create(dir, dentry);
				// The lookup's reference pins the entry until it
				// is removed.
				made = true;
			}
		}
		if (!made && !IS_ERR(dentry))
			dput(dentry);
	}
	if (!made) {
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
		return nullptr;
	}
	return dentry;
}

bool positive(const struct dentry *dentry)
{
	return dentry->d_inode && !d_unhashed(dentry);
}

// Removes one entry; the caller holds the parent's mutex. True when an
// entry was removed (a pin to release).
bool remove_one_locked(struct dentry *dentry, struct dentry *parent)
{
	lockdep_assert_held(&parent->d_inode->i_mutex);
	if (!positive(dentry))
		return false;
	dget(dentry);
	int ret;
	if (S_ISDIR(dentry->d_inode->i_mode))
		ret = simple_rmdir(parent->d_inode, dentry);
	else
		ret = simple_unlink(parent->d_inode, dentry);
	if (!ret)
		d_delete(dentry);
	dput(dentry);
	return ret == 0;
}

// The first live child of dir, referenced, or null.
struct dentry *first_child(struct dentry *dir)
{
	SpinLockGuard guard(dir->d_lock);
	struct dentry *child;
	list_for_each_entry(child, &dir->d_subdirs, d_child) {
		SpinLockGuard child_guard(child->d_lock);
		if (positive(child))
			return dget_dlock(child);
	}
	return nullptr;
}

// Depth first: a directory's children, then the directory. Debug trees
// are shallow, so the recursion is bounded by their depth.
void remove_tree(struct dentry *dentry)
{
	if (dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode)) {
		while (struct dentry *child = first_child(dentry)) {
			remove_tree(child);
			dput(child);
		}
	}
	struct dentry *parent = dentry->d_parent;
	bool removed;
	{
		MutexGuard guard(parent->d_inode->i_mutex);
		removed = remove_one_locked(dentry, parent);
	}
	if (removed)
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}
} // namespace

extern "C" struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
					      const struct file_operations *fops)
{
	BUG_ON((mode & S_IFMT) && !S_ISREG(mode));
	return create_file(name, mode, parent, data, fops);
}
EXPORT_SYMBOL_GPL(debugfs_create_file);

extern "C" struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return create_file(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}
EXPORT_SYMBOL_GPL(debugfs_create_dir);

extern "C" struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target)
{
	char *link = kstrdup(target, GFP_KERNEL);
	if (!link)
		return nullptr;
	struct dentry *result = create_file(name, S_IFLNK | 0777, parent, link, nullptr);
	if (!result)
		kfree(link);
	return result;
}
EXPORT_SYMBOL_GPL(debugfs_create_symlink);

extern "C" struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
				      const char *new_name)
{
	RenameLockGuard lock(new_dir, old_dir);
	struct dentry *trap = lock.trap();
	struct dentry *moved = nullptr;
	if (old_dir->d_inode && new_dir->d_inode && old_dentry->d_inode && old_dentry != trap &&
	    !d_mountpoint(old_dentry)) {
		struct dentry *dentry = lookup_one_len(new_name, new_dir, static_cast<int>(strlen(new_name)));
		if (!IS_ERR(dentry)) {
			if (dentry != trap && !dentry->d_inode) {
				int error = 0;
				{
					// Posts the moves (the old name copied
					// first) when the scope ends.
					FsnotifyRename notify(old_dir->d_inode, old_dentry, new_dir->d_inode, dentry, 0,
							      error);
					error = simple_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, dentry);
					if (!error)
						d_move(old_dentry, dentry);
				}
				if (!error)
					moved = old_dentry;
			}
			dput(dentry);
		}
	}
	return moved;
}
EXPORT_SYMBOL_GPL(debugfs_rename);

extern "C" void debugfs_remove(struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	struct dentry *parent = dentry->d_parent;
	if (!parent || !parent->d_inode)
		return;
	bool removed;
	{
		MutexGuard guard(parent->d_inode->i_mutex);
		removed = remove_one_locked(dentry, parent);
	}
	if (removed)
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}
EXPORT_SYMBOL(debugfs_remove);

extern "C" void debugfs_remove_recursive(struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	if (!dentry->d_parent || !dentry->d_parent->d_inode)
		return;
	remove_tree(dentry);
}
EXPORT_SYMBOL_GPL(debugfs_remove_recursive);

extern "C" bool debugfs_initialized(void)
{
	return debugfs_registered;
}

static int __init debugfs_init(void)
{
	debug_kobj = kobject_create_and_add("debug", kernel_kobj);
	if (!debug_kobj)
		return -EINVAL;
	int retval = register_filesystem(&debug_fs_type);
	if (retval)
		kobject_put(debug_kobj);
	else
		debugfs_registered = true;
	return retval;
}
// At the end of the core level: after the kernel directory of sysfs, which
// its mount point lives in, and before any later level publishes files.
core_initcall_sync(debugfs_init);
