// The proc file system's root: the file-system type, one super block per
// pid namespace with its mount options, and the root directory, whose
// lookup and listing join the registered entries with the processes.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/parser.h>
#include <varno/printk.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

#include <uapi/varno/stat.h>

#include "internal.h"

namespace {
enum { Opt_gid, Opt_hidepid, Opt_err };

constinit const struct match_token tokens[] = {
	{Opt_hidepid, "hidepid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_err, nullptr},
};
} // namespace

// Applies one option to the namespace's settings; false when it is refused
// (the reason logged).
static bool proc_parse_option(char *p, struct pid_namespace *pid)
{
	substring_t args[MAX_OPT_ARGS];
	int option;
	args[0].to = args[0].from = nullptr;
	const int token = match_token(p, tokens, args);
	if (token == Opt_err || match_int(&args[0], &option)) {
		pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
		return false;
	}
	if (token == Opt_gid) {
		pid->pid_gid = make_kgid(current_user_ns(), static_cast<gid_t>(option));
		return true;
	}
	if (option < 0 || option > 2) {
		pr_err("proc: hidepid value must be between 0 and 2.\n");
		return false;
	}
	pid->hide_pid = option;
	return true;
}

extern "C" int proc_parse_options(char *options, struct pid_namespace *pid)
{
	if (!options)
		return 1;
	while (char *p = strsep(&options, ",")) {
		if (*p && !proc_parse_option(p, pid))
			return 0;
	}
	return 1;
}

// A new super block holds its namespace from the moment it names it, so
// that proc_kill_sb's put is matched on every path, a failed set-up
// included.
static int proc_set_super(struct super_block *sb, void *data)
{
	const int err = ns_set_super(sb, data);
	if (!err)
		get_pid_ns(static_cast<struct pid_namespace *>(data));
	return err;
}

static struct dentry *proc_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	struct pid_namespace *ns;
	char *options;
	if (flags & MS_KERNMOUNT) {
		ns = static_cast<struct pid_namespace *>(data);
		options = nullptr;
	} else {
		ns = task_active_pid_ns(current);
		options = static_cast<char *>(data);
		// Only a privileged mounter, or one who could see proc already.
		if (!capable(CAP_SYS_ADMIN) && !fs_fully_visible(fs_type))
			return static_cast<struct dentry *>(ERR_PTR(-EPERM));
		if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
			return static_cast<struct dentry *>(ERR_PTR(-EPERM));
	}

	struct super_block *sb = sget(fs_type, ns_test_super, proc_set_super, flags, ns);
	if (IS_ERR(sb))
		return ERR_CAST<struct dentry>(sb);

	if (!proc_parse_options(options, ns)) {
		deactivate_locked_super(sb);
		return static_cast<struct dentry *>(ERR_PTR(-EINVAL));
	}

	if (!sb->s_root) {
		int err = proc_fill_super(sb);
		if (err) {
			deactivate_locked_super(sb);
			return static_cast<struct dentry *>(ERR_PTR(err));
		}
		sb->s_flags |= MS_ACTIVE;
	}
	return dget(sb->s_root);
}

static void proc_kill_sb(struct super_block *sb)
{
	struct pid_namespace *ns = proc_sb_ns(sb);
	if (ns->proc_self) {
		dput(ns->proc_self);
		ns->proc_self = nullptr;
	}
	kill_anon_super(sb);
	put_pid_ns(ns);
}

static struct file_system_type proc_fs_type = {
	.name = "proc",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = proc_mount,
	.kill_sb = proc_kill_sb,
};

// ------------------------------------------------------------ the root

static int proc_root_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	generic_fillattr(dentry->d_inode, stat);
	stat->nlink = proc_root.nlink + static_cast<unsigned int>(nr_processes());
	return 0;
}

static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *res = proc_lookup(dir, dentry, flags);
	if (!IS_ERR(res) || PTR_ERR(res) != -ENOENT)
		return res;
	return proc_pid_lookup(dir, dentry, flags);
}

static int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos < FIRST_PROCESS_ENTRY) {
		int error = proc_readdir(file, ctx);
		if (error <= 0)
			return error;
		ctx->pos = FIRST_PROCESS_ENTRY;
	}
	return proc_pid_readdir(file, ctx);
}

static const struct file_operations proc_root_operations = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_root_readdir,
};

static const struct inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

// The root entry and its name, "/proc", inline after it as in every
// entry; its fields are set at boot before anything registers. The root is
// its own parent.
extern "C" {
alignas(struct proc_dir_entry) unsigned char proc_root_storage[sizeof(struct proc_dir_entry) + sizeof("/proc")];
extern struct proc_dir_entry proc_root __attribute__((alias("proc_root_storage")));
}

extern "C" void __init proc_root_init(void)
{
	proc_root.low_ino = 1;
	proc_root.mode = S_IFDIR | S_IRUGO | S_IXUGO;
	proc_root.nlink = 2;
	proc_root.proc_iops = &proc_root_inode_operations;
	proc_root.proc_fops = &proc_root_operations;
	proc_root.parent = &proc_root;
	atomic_set(&proc_root.count, 1);
	spin_lock_init(&proc_root.pde_unload_lock);
	INIT_LIST_HEAD(&proc_root.pde_openers);
	proc_root.namelen = 5;
	// Through the storage: the name lies past the record's declared end.
	memcpy(proc_root_storage + __builtin_offsetof(struct proc_dir_entry, name), "/proc", sizeof("/proc"));
	init_pid_ns.pid_gid = GLOBAL_ROOT_GID;

	proc_init_inodecache();
	if (register_filesystem(&proc_fs_type))
		return;

	proc_self_init();
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_net_init();
	proc_mkdir("sysvipc", nullptr);
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_mkdir("fs/nfsd", nullptr);
	proc_tty_init();
	proc_mkdir("bus", nullptr);
	proc_sys_init();
}

extern "C" int pid_ns_prepare_proc(struct pid_namespace *ns)
{
	struct vfsmount *mnt = kern_mount_data(&proc_fs_type, ns);
	if (IS_ERR(mnt))
		return static_cast<int>(PTR_ERR(mnt));
	ns->proc_mnt = mnt;
	return 0;
}

extern "C" void pid_ns_release_proc(struct pid_namespace *ns)
{
	if (ns->proc_mnt) {
		kern_unmount(ns->proc_mnt);
		ns->proc_mnt = nullptr;
	}
}
