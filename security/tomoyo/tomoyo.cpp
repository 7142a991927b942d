// TOMOYO's hook table and start-up: every credential points at a domain
// and holds one reference on it; executions move the new credentials to
// the next domain; file, mount and socket hooks go to the checks.
#include <uapi/varno/fcntl.h>
#include <varno/binfmts.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/panic.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/stat.h>
#include <varno/user_namespace.h>

#include "common.h"

namespace {

struct tomoyo_domain_info *cred_domain(const struct cred *cred)
{
	return static_cast<struct tomoyo_domain_info *>(cred->security);
}

// Points cred at domain (which may be none), taking a reference.
void attach_domain(struct cred *cred, struct tomoyo_domain_info *domain)
{
	cred->security = domain;
	if (domain)
		atomic_inc(&domain->users);
}

int tomoyo_cred_alloc_blank(struct cred *new_cred, gfp_t)
{
	new_cred->security = nullptr;
	return 0;
}

int tomoyo_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t)
{
	attach_domain(new_cred, cred_domain(old));
	return 0;
}

void tomoyo_cred_transfer(struct cred *new_cred, const struct cred *old)
{
	attach_domain(new_cred, cred_domain(old));
}

void tomoyo_cred_free(struct cred *cred)
{
	struct tomoyo_domain_info *domain = cred_domain(cred);
	if (domain)
		atomic_dec(&domain->users);
}

int tomoyo_bprm_set_creds(struct varno_binprm *bprm)
{
	const int rc = cap_bprm_set_creds(bprm);
	if (rc)
		return rc;
	// A later binary of the same execution (an interpreter) keeps what
	// the first one chose.
	if (bprm->cred_prepared)
		return 0;
	if (!tomoyo_policy_loaded)
		tomoyo_load_policy(bprm->filename);
	// The new credentials get their domain from the execution check.
	tomoyo_cred_free(bprm->cred);
	bprm->cred->security = nullptr;
	return 0;
}

int tomoyo_bprm_check_security(struct varno_binprm *bprm)
{
	struct tomoyo_domain_info *domain = cred_domain(bprm->cred);
	if (!domain) {
		TomoyoReadSection read_section;
		return tomoyo_find_next_domain(bprm);
	}
	// A script's interpreter is read in the domain the script entered.
	return tomoyo_check_open_permission(domain, &bprm->file->f_path, O_RDONLY);
}

int tomoyo_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
	struct path path = {mnt, dentry};
	return tomoyo_path_perm(TOMOYO_TYPE_GETATTR, &path, nullptr);
}

int tomoyo_path_truncate(struct path *path)
{
	return tomoyo_path_perm(TOMOYO_TYPE_TRUNCATE, path, nullptr);
}

int tomoyo_path_unlink(struct path *parent, struct dentry *dentry)
{
	struct path path = {parent->mnt, dentry};
	return tomoyo_path_perm(TOMOYO_TYPE_UNLINK, &path, nullptr);
}

int tomoyo_path_mkdir(struct path *parent, struct dentry *dentry, umode_t mode)
{
	struct path path = {parent->mnt, dentry};
	return tomoyo_path_number_perm(TOMOYO_TYPE_MKDIR, &path, mode & S_IALLUGO);
}

int tomoyo_path_rmdir(struct path *parent, struct dentry *dentry)
{
	struct path path = {parent->mnt, dentry};
	return tomoyo_path_perm(TOMOYO_TYPE_RMDIR, &path, nullptr);
}

int tomoyo_path_symlink(struct path *parent, struct dentry *dentry, const char *old_name)
{
	struct path path = {parent->mnt, dentry};
	return tomoyo_path_perm(TOMOYO_TYPE_SYMLINK, &path, old_name);
}

int tomoyo_path_mknod(struct path *parent, struct dentry *dentry, umode_t mode, unsigned int dev)
{
	struct path path = {parent->mnt, dentry};
	const unsigned int perm = mode & S_IALLUGO;
	switch (mode & S_IFMT) {
	case S_IFCHR:
		return tomoyo_mkdev_perm(TOMOYO_TYPE_MKCHAR, &path, perm, dev);
	case S_IFBLK:
		return tomoyo_mkdev_perm(TOMOYO_TYPE_MKBLOCK, &path, perm, dev);
	case S_IFIFO:
		return tomoyo_path_number_perm(TOMOYO_TYPE_MKFIFO, &path, perm);
	case S_IFSOCK:
		return tomoyo_path_number_perm(TOMOYO_TYPE_MKSOCK, &path, perm);
	default:
		return tomoyo_path_number_perm(TOMOYO_TYPE_CREATE, &path, perm);
	}
}

int tomoyo_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry)
{
	struct path path1 = {new_dir->mnt, old_dentry};
	struct path path2 = {new_dir->mnt, new_dentry};
	return tomoyo_path2_perm(TOMOYO_TYPE_LINK, &path1, &path2);
}

int tomoyo_path_rename(struct path *old_parent, struct dentry *old_dentry, struct path *new_parent,
		       struct dentry *new_dentry)
{
	struct path path1 = {old_parent->mnt, old_dentry};
	struct path path2 = {new_parent->mnt, new_dentry};
	return tomoyo_path2_perm(TOMOYO_TYPE_RENAME, &path1, &path2);
}

int tomoyo_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	// Only turning O_APPEND on or off changes what the file may do.
	if (cmd != F_SETFL || !((arg ^ file->f_flags) & O_APPEND))
		return 0;
	return tomoyo_check_open_permission(tomoyo_domain(), &file->f_path,
					    O_WRONLY | static_cast<int>(arg & O_APPEND));
}

int tomoyo_file_open(struct file *file, const struct cred *)
{
	// The execution check covers the files an execution opens.
	if (current->in_execve)
		return 0;
	return tomoyo_check_open_permission(tomoyo_domain(), &file->f_path, static_cast<int>(file->f_flags));
}

int tomoyo_file_ioctl(struct file *file, unsigned int cmd, unsigned long)
{
	return tomoyo_path_number_perm(TOMOYO_TYPE_IOCTL, &file->f_path, cmd);
}

int tomoyo_path_chmod(struct path *path, umode_t mode)
{
	return tomoyo_path_number_perm(TOMOYO_TYPE_CHMOD, path, mode & S_IALLUGO);
}

int tomoyo_path_chown(struct path *path, kuid_t uid, kgid_t gid)
{
	if (uid_valid(uid)) {
		const int error = tomoyo_path_number_perm(TOMOYO_TYPE_CHOWN, path, from_kuid(&init_user_ns, uid));
		if (error)
			return error;
	}
	if (gid_valid(gid))
		return tomoyo_path_number_perm(TOMOYO_TYPE_CHGRP, path, from_kgid(&init_user_ns, gid));
	return 0;
}

int tomoyo_path_chroot(struct path *path)
{
	return tomoyo_path_perm(TOMOYO_TYPE_CHROOT, path, nullptr);
}

int tomoyo_sb_mount(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *)
{
	return tomoyo_mount_permission(dev_name, path, type, flags);
}

int tomoyo_sb_umount(struct vfsmount *mnt, int)
{
	struct path path = {mnt, mnt->mnt_root};
	return tomoyo_path_perm(TOMOYO_TYPE_UNMOUNT, &path, nullptr);
}

int tomoyo_sb_pivotroot(struct path *old_path, struct path *new_path)
{
	return tomoyo_path2_perm(TOMOYO_TYPE_PIVOT_ROOT, new_path, old_path);
}

int tomoyo_socket_listen(struct socket *sock, int)
{
	return tomoyo_socket_listen_permission(sock);
}

int tomoyo_socket_connect(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	return tomoyo_socket_connect_permission(sock, addr, addr_len);
}

int tomoyo_socket_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	return tomoyo_socket_bind_permission(sock, addr, addr_len);
}

int tomoyo_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	return tomoyo_socket_sendmsg_permission(sock, msg, size);
}

constexpr struct security_operations make_tomoyo_security_ops()
{
	struct security_operations ops = {};
	constexpr char name[] = "tomoyo";
	for (unsigned int i = 0; i < sizeof(name); i++)
		ops.name[i] = name[i];
	ops.cred_alloc_blank = tomoyo_cred_alloc_blank;
	ops.cred_prepare = tomoyo_cred_prepare;
	ops.cred_transfer = tomoyo_cred_transfer;
	ops.cred_free = tomoyo_cred_free;
	ops.bprm_set_creds = tomoyo_bprm_set_creds;
	ops.bprm_check_security = tomoyo_bprm_check_security;
	ops.file_fcntl = tomoyo_file_fcntl;
	ops.file_open = tomoyo_file_open;
	ops.path_truncate = tomoyo_path_truncate;
	ops.path_unlink = tomoyo_path_unlink;
	ops.path_mkdir = tomoyo_path_mkdir;
	ops.path_rmdir = tomoyo_path_rmdir;
	ops.path_symlink = tomoyo_path_symlink;
	ops.path_mknod = tomoyo_path_mknod;
	ops.path_link = tomoyo_path_link;
	ops.path_rename = tomoyo_path_rename;
	ops.inode_getattr = tomoyo_inode_getattr;
	ops.file_ioctl = tomoyo_file_ioctl;
	ops.path_chmod = tomoyo_path_chmod;
	ops.path_chown = tomoyo_path_chown;
	ops.path_chroot = tomoyo_path_chroot;
	ops.sb_mount = tomoyo_sb_mount;
	ops.sb_umount = tomoyo_sb_umount;
	ops.sb_pivotroot = tomoyo_sb_pivotroot;
	ops.socket_bind = tomoyo_socket_bind;
	ops.socket_connect = tomoyo_socket_connect;
	ops.socket_listen = tomoyo_socket_listen;
	ops.socket_sendmsg = tomoyo_socket_sendmsg;
	return ops;
}

} // namespace

// Registered when "security=tomoyo" chooses it; the framework fills the
// slots left empty with its defaults.
constinit struct security_operations tomoyo_security_ops = make_tomoyo_security_ops();

extern "C" struct tomoyo_domain_info *tomoyo_domain(void)
{
	return cred_domain(current_cred());
}

namespace {

// The kernel namespace and domain are set up once: a second set-up would
// link them into their lists again. In-kernel suites that run without
// "security=tomoyo" call the set-up themselves, so it may be asked for
// more than once.
constinit DEFINE_MUTEX(tomoyo_mm_init_lock);
constinit bool tomoyo_mm_ready;

} // namespace

extern "C" void __init tomoyo_mm_init(void)
{
	MutexGuard hold(tomoyo_mm_init_lock);
	if (tomoyo_mm_ready)
		return;
	tomoyo_mm_ready = true;
	// The name buckets belong to the model, which readies them once (the
	// namespace set-up below asks for that); emptying them here would
	// orphan every name interned before.
	tomoyo_kernel_namespace.name = "<kernel>";
	tomoyo_init_policy_namespace(&tomoyo_kernel_namespace);
	tomoyo_kernel_domain.ns = &tomoyo_kernel_namespace;
	INIT_LIST_HEAD(&tomoyo_kernel_domain.acl_info_list);
	tomoyo_kernel_domain.domainname = tomoyo_get_name("<kernel>");
	list_add_tail_rcu(&tomoyo_kernel_domain.list, &tomoyo_domain_list);
}

extern "C" int __init tomoyo_init(void)
{
	if (!security_module_enable(&tomoyo_security_ops))
		return 0;
	if (register_security(&tomoyo_security_ops))
		panic("Failure registering TOMOYO Varno");
	pr_info("TOMOYO Varno initialized\n");
	// The initialising task runs in the kernel domain; its credentials
	// are the first to point at it.
	struct cred *cred = const_cast<struct cred *>(current_cred());
	attach_domain(cred, &tomoyo_kernel_domain);
	tomoyo_mm_init();
	return 0;
}
