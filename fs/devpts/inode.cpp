// devpts: one character-device node per open pseudo-terminal slave, named
// by its index, and a "ptmx" node through which new pairs are opened. The
// initial instance is shared by every ordinary mount and kept mounted from
// start-up; "newinstance" makes a private one with its own index space.
// Indexes are limited per instance ("max=") and system-wide
// (/proc/sys/kernel/pty/max, the last "reserve" of which only the initial
// instance may take).
#include <varno/devpts_fs.h>

#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>

#include <uapi/varno/fs.h>
#include <uapi/varno/stat.h>

#include "devpts_options.h"

extern "C" {
int pty_limit = 4096;
int pty_reserve = 1024;
int pty_count;
}

namespace {

constexpr unsigned int PTMX_MINOR = 2;

struct pts_fs_info {
	struct ida allocated_ptys;
	struct pts_mount_opts mount_opts;
	struct dentry *ptmx_dentry;
};

struct vfsmount *devpts_mnt;
DEFINE_MUTEX(allocated_ptys_lock);

int pty_limit_min = 0;
int pty_limit_max = 0x7fffffff;
int pty_reserve_max = 0x7fffffff;

struct ctl_table pty_table[] = {
	{"max", &pty_limit, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &pty_limit_min, &pty_limit_max},
	{"reserve", &pty_reserve, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &pty_limit_min,
	 &pty_reserve_max},
	{"nr", &pty_count, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};
struct ctl_table_header *pty_table_header;

inline struct pts_fs_info *DEVPTS_SB(struct super_block *sb)
{
	return static_cast<struct pts_fs_info *>(sb->s_fs_info);
}

// The instance an inode belongs to: a ptmx node outside devpts stands for
// the initial one.
struct super_block *pts_sb_from_inode(struct inode *inode)
{
	if (inode->i_sb->s_magic == DEVPTS_SUPER_MAGIC)
		return inode->i_sb;
	return devpts_mnt->mnt_sb;
}

kuid_t map_uid(uid_t uid) { return make_kuid(current_user_ns(), uid); }
kgid_t map_gid(gid_t gid) { return make_kgid(current_user_ns(), gid); }
constexpr struct pts_id_map caller_ids = {map_uid, map_gid};

int parse_mount_options(char *data, enum pts_parse_op op, struct pts_mount_opts *opts)
{
	bool bogus;
	int err = devpts_parse_options(data, op, opts, &caller_ids, &bogus);
	if (bogus)
		pr_err("devpts: called with bogus options\n");
	return err;
}

// Makes the instance's "ptmx" node unless it has one.
int mknod_ptmx(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct dentry *root = sb->s_root;
	kuid_t root_uid = make_kuid(current_user_ns(), 0);
	kgid_t root_gid = make_kgid(current_user_ns(), 0);
	if (!uid_valid(root_uid) || !gid_valid(root_gid))
		return -EINVAL;

	MutexGuard guard(root->d_inode->i_mutex);
	if (fsi->ptmx_dentry)
		return 0;
	struct dentry *dentry = d_alloc_name(root, "ptmx");
	if (!dentry) {
		pr_err("devpts: Unable to alloc dentry for ptmx node\n");
		return -ENOMEM;
	}
	struct inode *inode = new_inode(sb);
	if (!inode) {
		pr_err("devpts: Unable to alloc inode for ptmx node\n");
		dput(dentry);
		return -ENOMEM;
	}
	inode->i_ino = 2;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	umode_t mode = static_cast<umode_t>(S_IFCHR | fsi->mount_opts.ptmxmode);
	init_special_inode(inode, mode, MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
	inode->i_uid = root_uid;
	inode->i_gid = root_gid;
	d_add(dentry, inode);
	fsi->ptmx_dentry = dentry;
	return 0;
}

void update_ptmx_mode(struct pts_fs_info *fsi)
{
	if (fsi->ptmx_dentry) {
		struct inode *inode = fsi->ptmx_dentry->d_inode;
		inode->i_mode = static_cast<umode_t>(S_IFCHR | fsi->mount_opts.ptmxmode);
	}
}

int devpts_remount(struct super_block *sb, int *, char *data)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	sync_filesystem(sb);
	// A bad option leaves every option, and the ptmx node's mode, as they
	// were.
	bool bogus;
	int err = devpts_remount_options(data, &fsi->mount_opts, &caller_ids, &bogus);
	if (bogus)
		pr_err("devpts: called with bogus options\n");
	if (!err)
		update_ptmx_mode(fsi);
	return err;
}

int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
	struct pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
	const struct pts_mount_opts *opts = &fsi->mount_opts;
	char buf[96];
	devpts_format_options(buf, sizeof(buf), opts, from_kuid_munged(&init_user_ns, opts->uid),
			      from_kgid_munged(&init_user_ns, opts->gid));
	seq_puts(seq, buf);
	return 0;
}

const struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
	.show_options = devpts_show_options,
};

struct pts_fs_info *new_pts_fs_info(void)
{
	auto *fsi = static_cast<struct pts_fs_info *>(kzalloc(sizeof(struct pts_fs_info), GFP_KERNEL));
	if (!fsi)
		return nullptr;
	ida_init(&fsi->allocated_ptys);
	fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
	fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	fsi->mount_opts.max = NR_UNIX98_PTY_MAX;
	return fsi;
}

int devpts_fill_super(struct super_block *s, void *, int)
{
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_time_gran = 1;

	s->s_fs_info = new_pts_fs_info();
	if (!s->s_fs_info)
		return -ENOMEM;

	struct inode *inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = 1;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(s);
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);

	s->s_root = d_make_root(inode);
	if (!s->s_root) {
		pr_err("devpts: get root dentry failed\n");
		return -ENOMEM;
	}
	return 0;
}

int compare_init_pts_sb(struct super_block *s, void *)
{
	return devpts_mnt ? s == devpts_mnt->mnt_sb : 0;
}

struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	struct pts_mount_opts opts;
	int error = parse_mount_options(static_cast<char *>(data), pts_parse_op::mount, &opts);
	if (error)
		return ERR_PTR<struct dentry>(error);

	// Only the initial user namespace may share the initial instance.
	if (current_user_ns() != &init_user_ns && !opts.newinstance)
		return ERR_PTR<struct dentry>(-EINVAL);

	struct super_block *s;
	if (opts.newinstance)
		s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
	else
		s = sget(fs_type, compare_init_pts_sb, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return ERR_CAST<struct dentry>(s);

	// A super block that cannot be completed is released whole.
	auto undo = [s](int err) {
		deactivate_locked_super(s);
		return ERR_PTR<struct dentry>(err);
	};
	if (!s->s_root) {
		if (int err = devpts_fill_super(s, data, (flags & MS_SILENT) ? 1 : 0))
			return undo(err);
		s->s_flags |= MS_ACTIVE;
	}

	DEVPTS_SB(s)->mount_opts = opts;
	if (int err = mknod_ptmx(s))
		return undo(err);
	return dget(s->s_root);
}

void devpts_kill_sb(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	if (fsi)
		ida_destroy(&fsi->allocated_ptys);
	kfree(fsi);
	sb->s_fs_info = nullptr;
	kill_litter_super(sb);
}

struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.fs_flags = FS_USERNS_MOUNT | FS_USERNS_DEV_MOUNT,
	.mount = devpts_mount,
	.kill_sb = devpts_kill_sb,
};

} // namespace

extern "C" int devpts_new_index(struct inode *ptmx_inode)
{
	struct super_block *sb = pts_sb_from_inode(ptmx_inode);
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	int index;

	for (;;) {
		if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
			return -ENOMEM;
		MutexGuard guard(allocated_ptys_lock);
		int limit = pty_limit - (fsi->mount_opts.newinstance ? pty_reserve : 0);
		if (pty_count >= limit)
			return -ENOSPC;
		int ida_ret = ida_get_new_above(&fsi->allocated_ptys, 0, &index);
		if (ida_ret == -EAGAIN)
			continue;
		if (ida_ret)
			return -EIO;
		if (index >= fsi->mount_opts.max) {
			ida_remove(&fsi->allocated_ptys, index);
			return -ENOSPC;
		}
		pty_count++;
		return index;
	}
}
EXPORT_SYMBOL(devpts_new_index);

extern "C" void devpts_kill_index(struct inode *ptmx_inode, int idx)
{
	struct pts_fs_info *fsi = DEVPTS_SB(pts_sb_from_inode(ptmx_inode));
	MutexGuard guard(allocated_ptys_lock);
	ida_remove(&fsi->allocated_ptys, idx);
	pty_count--;
}
EXPORT_SYMBOL(devpts_kill_index);

extern "C" struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index, void *priv)
{
	struct super_block *sb = pts_sb_from_inode(ptmx_inode);
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;
	struct dentry *root = sb->s_root;

	struct inode *inode = new_inode(sb);
	if (!inode)
		return ERR_PTR<struct inode>(-ENOMEM);
	inode->i_ino = static_cast<unsigned long>(index) + 3;
	inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
	inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	init_special_inode(inode, static_cast<umode_t>(S_IFCHR | opts->mode), device);
	inode->i_private = priv;

	char s[12];
	snprintf(s, sizeof(s), "%d", index);

	MutexGuard guard(root->d_inode->i_mutex);
	struct dentry *dentry = d_alloc_name(root, s);
	if (!dentry) {
		iput(inode);
		return ERR_PTR<struct inode>(-ENOMEM);
	}
	// The entry keeps its creation reference until devpts_pty_kill.
	d_add(dentry, inode);
	fsnotify_create(root->d_inode, dentry);
	return inode;
}
EXPORT_SYMBOL(devpts_pty_new);

extern "C" void *devpts_get_priv(struct inode *pts_inode)
{
	// The ptmx node never carries a pair.
	if (WARN_ON(pts_inode->i_rdev == MKDEV(TTYAUX_MAJOR, PTMX_MINOR)))
		return nullptr;
	struct dentry *dentry = d_find_alias(pts_inode);
	if (!dentry)
		return nullptr;
	void *priv = nullptr;
	if (pts_inode->i_sb->s_magic == DEVPTS_SUPER_MAGIC)
		priv = pts_inode->i_private;
	dput(dentry);
	return priv;
}
EXPORT_SYMBOL(devpts_get_priv);

extern "C" void devpts_pty_kill(struct inode *inode)
{
	struct super_block *sb = pts_sb_from_inode(inode);
	struct dentry *root = sb->s_root;
	if (WARN_ON(inode->i_rdev == MKDEV(TTYAUX_MAJOR, PTMX_MINOR)))
		return;

	MutexGuard guard(root->d_inode->i_mutex);
	struct dentry *dentry = d_find_alias(inode);
	drop_nlink(inode);
	if (dentry) {
		d_delete(dentry);
		dput(dentry); // the creation reference
		dput(dentry); // d_find_alias's
	}
}
EXPORT_SYMBOL(devpts_pty_kill);

static int __init init_devpts_fs(void)
{
	int err = register_filesystem(&devpts_fs_type);
	if (err)
		return err;
	pty_table_header = register_sysctl("kernel/pty", pty_table);
	devpts_mnt = kern_mount(&devpts_fs_type);
	if (IS_ERR(devpts_mnt)) {
		err = static_cast<int>(PTR_ERR(devpts_mnt));
		devpts_mnt = nullptr;
		unregister_filesystem(&devpts_fs_type);
		if (pty_table_header)
			unregister_sysctl_table(pty_table_header);
		pty_table_header = nullptr;
	}
	return err;
}
device_initcall(init_devpts_fs);
