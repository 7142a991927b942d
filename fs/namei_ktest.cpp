// In-kernel tests of the path walk, the open path and the directory-changing
// calls on the root file system, through the system-call handlers with a
// kernel address limit.
#include <initializer_list>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/sched.h>
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/kdev_t.h>
#include <varno/completion.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/ktest_files.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/posix_acl.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

extern "C" {
int path_lookup_once(const char *name, unsigned int flags, struct path *path);
}

namespace {

// Runs as another user, without capabilities, while this lives.
struct AsUser {
	const struct cred *old = nullptr;
	struct cred *cred = nullptr;
	explicit AsUser(uid_t uid)
	{
		cred = prepare_creds();
		if (!cred)
			return;
		cred->uid = cred->euid = cred->suid = cred->fsuid = KUIDT_INIT(uid);
		cred->gid = cred->egid = cred->sgid = cred->fsgid = KGIDT_INIT(uid);
		cred->cap_effective = CAP_EMPTY_SET;
		old = override_creds(cred);
	}
	~AsUser()
	{
		if (!cred)
			return;
		revert_creds(old);
		put_cred(cred);
	}
};

bool have_root()
{
	return current->fs && current->fs->root.mnt && current->fs->root.dentry;
}

struct inode *inode_of(const char *name, unsigned int flags)
{
	struct path path;
	if (kern_path(name, flags, &path))
		return nullptr;
	struct inode *inode = path.dentry->d_inode;
	path_put(&path);
	return inode;
}

// Makes the fixtures below dir; false when the root file system cannot
// hold them.
bool make_tree(const char *dir)
{
	char buf[128];
	auto at = [&](const char *rest) {
		snprintf(buf, sizeof(buf), "%s/%s", dir, rest);
		return buf;
	};
	if (sys_mkdir(dir, 0755))
		return false;
	if (sys_mkdir(at("d"), 0755) || sys_mkdir(at("d/e"), 0755) || sys_mknod(at("f"), S_IFREG | 0644, 0) ||
	    sys_symlink("d", at("ld")) || sys_symlink("f", at("lf")) || sys_symlink("nowhere", at("dangling")))
		return false;
	// c0 -> c1 -> ... -> c40 -> f: 41 links in sequence.
	for (int i = 0; i <= 40; i++) {
		char target[16], name[16];
		if (i == 40)
			snprintf(target, sizeof(target), "f");
		else
			snprintf(target, sizeof(target), "c%d", i + 1);
		snprintf(name, sizeof(name), "c%d", i);
		if (sys_symlink(target, at(name)))
			return false;
	}
	// m0 -> d, mK -> m(K-1)/.: following mK as an intermediate component
	// nests K + 1 links.
	if (sys_symlink("d", at("m0")))
		return false;
	for (int i = 1; i <= 8; i++) {
		char target[16], name[16];
		snprintf(target, sizeof(target), "m%d/.", i - 1);
		snprintf(name, sizeof(name), "m%d", i);
		if (sys_symlink(target, at(name)))
			return false;
	}
	return true;
}

} // namespace

KTEST(namei, path_table_in_both_walk_modes)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	if (!make_tree("/nkt_walk"))
		KT_SKIP("the root file system cannot hold the fixtures");

	struct inode *root = inode_of("/", 0);
	struct inode *top = inode_of("/nkt_walk", 0);
	struct inode *d = inode_of("/nkt_walk/d", 0);
	struct inode *e = inode_of("/nkt_walk/d/e", 0);
	struct inode *f = inode_of("/nkt_walk/f", 0);
	struct inode *ld = inode_of("/nkt_walk/ld", 0);
	struct inode *dangling = inode_of("/nkt_walk/dangling", 0);
	KT_EXPECT(root && top && d && e && f && ld && dangling);
	KT_EXPECT(ld != d);

	const struct {
		const char *name;
		unsigned int flags;
		int err;
		struct inode *want;
	} rows[] = {
		{"/", 0, 0, root},
		{"////", 0, 0, root},
		{"/..", 0, 0, root},
		{"/../../..", 0, 0, root},
		{"/nkt_walk", 0, 0, top},
		{"/nkt_walk/", 0, 0, top},
		{"/nkt_walk//d///e", 0, 0, e},
		{"/nkt_walk/./d/./e/.", 0, 0, e},
		{"/nkt_walk/d/..", 0, 0, top},
		{"/nkt_walk/d/e/../../d", 0, 0, d},
		{"/nkt_walk/f", 0, 0, f},
		{"/nkt_walk/f/", 0, -ENOTDIR, nullptr},
		{"/nkt_walk/f/x", 0, -ENOTDIR, nullptr},
		{"/nkt_walk/f/.", 0, -ENOTDIR, nullptr},
		{"/nkt_walk/missing", 0, -ENOENT, nullptr},
		{"/nkt_walk/missing/x", 0, -ENOENT, nullptr},
		{"/nkt_walk/f", LOOKUP_DIRECTORY, -ENOTDIR, nullptr},
		// A trailing symbolic link is followed only when asked, or
		// when a trailing slash asks for a directory.
		{"/nkt_walk/ld", 0, 0, ld},
		{"/nkt_walk/ld", LOOKUP_FOLLOW, 0, d},
		{"/nkt_walk/ld/", 0, 0, d},
		{"/nkt_walk/ld/e", 0, 0, e},
		{"/nkt_walk/lf/", 0, -ENOTDIR, nullptr},
		{"/nkt_walk/dangling", 0, 0, dangling},
		{"/nkt_walk/dangling", LOOKUP_FOLLOW, -ENOENT, nullptr},
		// 40 links in sequence resolve, 41 do not.
		{"/nkt_walk/c1", LOOKUP_FOLLOW, 0, f},
		{"/nkt_walk/c0", LOOKUP_FOLLOW, -ELOOP, nullptr},
		// 8 nested links resolve, 9 do not.
		{"/nkt_walk/m7/.", 0, 0, d},
		{"/nkt_walk/m7/e", 0, 0, e},
		{"/nkt_walk/m8/.", 0, -ELOOP, nullptr},
	};

	for (unsigned int mode : {static_cast<unsigned int>(LOOKUP_RCU), 0u}) {
		for (const auto &row : rows) {
			struct path path;
			int err = path_lookup_once(row.name, row.flags | mode, &path);
			bool ok = err == row.err;
			if (!err) {
				ok = ok && path.dentry->d_inode == row.want;
				path_put(&path);
			}
			if (!ok)
				pr_err("namei: \"%s\" flags %#x mode %s: %d\n", row.name, row.flags,
				       mode ? "rcu" : "ref", err);
			KT_EXPECT(ok);
		}
	}

	// Only slashes: no last component at all.
	struct nameidata nd;
	KT_EXPECT_EQ(do_path_lookup(AT_FDCWD, "////", LOOKUP_PARENT, &nd), 0);
	KT_EXPECT_EQ(nd.last_type, LAST_ROOT);
	KT_EXPECT(nd.path.dentry->d_inode == root);
	path_put(&nd.path);

	// The whole driver gives the same answers and never -ECHILD.
	struct path path;
	KT_EXPECT_EQ(kern_path("/nkt_walk/m7/e", 0, &path), 0);
	path_put(&path);
	KT_EXPECT_EQ(kern_path("/nkt_walk/c0", LOOKUP_FOLLOW, &path), -ELOOP);
}

KTEST(namei, user_names_and_their_limits)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	struct path path;
	char *buf = static_cast<char *>(kmalloc(PATH_MAX + 16, GFP_KERNEL));
	KT_ASSERT(buf != nullptr);

	// 4096 bytes without a NUL: too long; 4095 bytes fit the copy and
	// reach the walk (short components of a missing directory).
	for (int i = 0; i < PATH_MAX + 16; i++)
		buf[i] = (i & 1) ? '/' : 'q';
	buf[PATH_MAX + 15] = '\0';
	buf[PATH_MAX] = '\0';
	KT_EXPECT_EQ(user_path_at(AT_FDCWD, buf, 0, &path), -ENAMETOOLONG);
	buf[PATH_MAX - 1] = '\0';
	KT_EXPECT_EQ(user_path_at(AT_FDCWD, buf, 0, &path), -ENOENT);
	buf[4063] = '\0';
	KT_EXPECT_EQ(user_path_at(AT_FDCWD, buf, 0, &path), -ENOENT);
	kfree(buf);

	KT_EXPECT_EQ(user_path_at(AT_FDCWD, "", 0, &path), -ENOENT);
	int empty = 0;
	KT_EXPECT_EQ(user_path_at_empty(AT_FDCWD, "", LOOKUP_EMPTY, &path, &empty), 0);
	KT_EXPECT_EQ(empty, 1);
	KT_EXPECT(path.dentry == current->fs->pwd.dentry);
	path_put(&path);

	// Names the user copy cannot read: an unmapped user page, and a
	// kernel address under the user limit.
	{
		unsigned long old = get_fs();
		set_fs(USER_ADDR_LIMIT);
		KT_EXPECT_EQ(user_path_at(AT_FDCWD, reinterpret_cast<const char *>(0x1000), 0, &path), -EFAULT);
		KT_EXPECT_EQ(user_path_at(AT_FDCWD, "/", 0, &path), -EFAULT);
		KT_EXPECT_EQ(sys_mkdir("/nkt_never", 0755), -EFAULT);
		set_fs(old);
	}

	struct filename *name = getname_kernel("/some/name");
	KT_EXPECT(!IS_ERR(name));
	if (!IS_ERR(name)) {
		KT_EXPECT_STREQ(name->name, "/some/name");
		KT_EXPECT(!name->separate);
		putname(name);
	}
}

namespace {

const struct inode_operations kt_no_acl_iops = {};

// An inode of uid and gid 2000 on a superblock of its own (read-only and
// with access lists), outside every cache; private, so that the security
// module leaves the decision to the checks under test.
struct LooseInode {
	struct super_block *sb = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_KERNEL));
	struct inode *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	LooseInode()
	{
		if (!sb || !inode)
			return;
		sb->s_flags = MS_RDONLY | MS_POSIXACL;
		spin_lock_init(&inode->i_lock);
		inode->i_sb = sb;
		inode->i_op = &kt_no_acl_iops;
		inode->i_flags = S_PRIVATE;
		inode->i_uid = KUIDT_INIT(2000);
		inode->i_gid = KGIDT_INIT(2000);
		inode->i_acl = ACL_NOT_CACHED;
		inode->i_default_acl = ACL_NOT_CACHED;
	}
	~LooseInode()
	{
		if (inode)
			forget_all_cached_acls(inode);
		kfree(inode);
		kfree(sb);
	}
	explicit operator bool() const { return sb && inode; }
};

} // namespace

KTEST(namei, permission_on_read_only_file_systems_and_through_access_lists)
{
	LooseInode loose;
	KT_ASSERT(loose);
	struct inode *inode = loose.inode;
	AsUser user(1000);
	KT_ASSERT(user.cred);

	// A read-only file system refuses writing its files, directories and
	// links; a fifo's write is left to the mode bits.
	static const struct {
		umode_t mode;
		int expect;
	} writes[] = {
		{S_IFREG | 0666, -EROFS}, {S_IFDIR | 0777, -EROFS}, {S_IFLNK | 0777, -EROFS},
		{S_IFIFO | 0666, 0},      {S_IFIFO | 0660, -EACCES},
	};
	for (const auto &w : writes) {
		inode->i_mode = w.mode;
		KT_EXPECT_EQ(inode_permission(inode, MAY_WRITE), w.expect);
	}
	// The first check found no permission method and said so for good.
	KT_EXPECT(inode->i_opflags & IOP_FASTPERM);
	// The list the file system has not got was cached as none.
	KT_EXPECT(get_cached_acl_rcu(inode, ACL_TYPE_ACCESS) == nullptr);
	// An immutable inode refuses writing whatever its mode.
	inode->i_mode = S_IFIFO | 0666;
	inode->i_flags |= S_IMMUTABLE;
	KT_EXPECT_EQ(inode_permission(inode, MAY_WRITE), -EACCES);
	KT_EXPECT_EQ(inode_permission(inode, MAY_READ), 0);
	inode->i_flags &= ~S_IMMUTABLE;

	// A lock-free walk that needs a list not read yet asks for the walk
	// with references; the owner, and a mode without group bits, need no
	// list at all.
	forget_cached_acl(inode, ACL_TYPE_ACCESS);
	inode->i_mode = S_IFDIR | 0755;
	KT_EXPECT_EQ(generic_permission(inode, MAY_EXEC | MAY_NOT_BLOCK), -ECHILD);
	inode->i_mode = S_IFDIR | 0705;
	KT_EXPECT_EQ(generic_permission(inode, MAY_EXEC | MAY_NOT_BLOCK), 0);
	{
		AsUser owner(2000);
		inode->i_mode = S_IFDIR | 0755;
		KT_EXPECT_EQ(generic_permission(inode, MAY_EXEC | MAY_NOT_BLOCK), 0);
	}
	// Without the lock-free mode the list is fetched (none here), then
	// the mode bits decide.
	KT_EXPECT_EQ(generic_permission(inode, MAY_EXEC), 0);
	KT_EXPECT_EQ(generic_permission(inode, MAY_EXEC | MAY_NOT_BLOCK), 0);

	// A cached list decides in both modes: a member of the owning group
	// whose entry lacks the bit is refused although others may.
	struct posix_acl *acl = posix_acl_alloc(4, GFP_KERNEL);
	KT_ASSERT(acl);
	const short tags[] = {ACL_USER_OBJ, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER};
	const unsigned short perms[] = {7, 1, 7, 7};
	for (int i = 0; i < 4; i++) {
		acl->a_entries[i].e_tag = tags[i];
		acl->a_entries[i].e_perm = perms[i];
		acl->a_entries[i].e_uid = INVALID_UID;
	}
	set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
	posix_acl_release(acl);
	inode->i_mode = S_IFREG | 0777;
	inode->i_gid = KGIDT_INIT(1000);
	for (int rcu : {0, MAY_NOT_BLOCK}) {
		KT_EXPECT_EQ(generic_permission(inode, MAY_READ | rcu), -EACCES);
		KT_EXPECT_EQ(generic_permission(inode, MAY_EXEC | rcu), 0);
	}
	inode->i_gid = KGIDT_INIT(2000);
	KT_EXPECT_EQ(generic_permission(inode, MAY_READ), 0);
}

KTEST(namei, mounts_dotdot_and_exdev)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	if (sys_mkdir("/nkt_mnt", 0755) || sys_mkdir("/nkt_mnt/m", 0755) || sys_mknod("/nkt_mnt/f", S_IFREG | 0644, 0))
		KT_SKIP("the root file system cannot hold the fixtures");
	struct inode *top = inode_of("/nkt_mnt", 0);
	struct inode *covered = inode_of("/nkt_mnt/m", 0);
	if (sys_mount(const_cast<char *>("none"), const_cast<char *>("/nkt_mnt/m"), const_cast<char *>("ramfs"), 0,
		      nullptr))
		KT_SKIP("no ramfs to mount");

	struct inode *mroot = inode_of("/nkt_mnt/m", 0);
	KT_EXPECT(mroot && mroot != covered);
	KT_EXPECT_EQ(sys_mkdir("/nkt_mnt/m/sub", 0755), 0);
	for (unsigned int mode : {static_cast<unsigned int>(LOOKUP_RCU), 0u}) {
		struct path path;
		// ".." from a mount's root leaves for the mount point's parent.
		KT_EXPECT_EQ(path_lookup_once("/nkt_mnt/m/..", mode, &path), 0);
		KT_EXPECT(path.dentry->d_inode == top);
		path_put(&path);
		KT_EXPECT_EQ(path_lookup_once("/nkt_mnt/m/sub/../..", mode, &path), 0);
		KT_EXPECT(path.dentry->d_inode == top);
		path_put(&path);
		// ".." onto the mounted-on directory lands in the mount.
		KT_EXPECT_EQ(path_lookup_once("/nkt_mnt/m/sub/..", mode, &path), 0);
		KT_EXPECT(path.dentry->d_inode == mroot);
		path_put(&path);
		KT_EXPECT_EQ(path_lookup_once("/nkt_mnt/m/../m/sub/../../m", mode, &path), 0);
		KT_EXPECT(path.dentry->d_inode == mroot);
		path_put(&path);
	}

	KT_EXPECT_EQ(sys_rename("/nkt_mnt/f", "/nkt_mnt/m/f"), -EXDEV);
	KT_EXPECT_EQ(sys_link("/nkt_mnt/f", "/nkt_mnt/m/f"), -EXDEV);
	// A mount point cannot be removed or renamed away.
	KT_EXPECT_EQ(sys_rmdir("/nkt_mnt/m"), -EBUSY);
	KT_EXPECT_EQ(sys_rmdir("/nkt_mnt/m/sub"), 0);
	KT_EXPECT_EQ(sys_umount(const_cast<char *>("/nkt_mnt/m"), 0), 0);
	KT_EXPECT(inode_of("/nkt_mnt/m", 0) == covered);
}

KTEST(namei, directory_changes_and_their_errors)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	if (sys_mkdir("/nkt_ops", 0755))
		KT_SKIP("the root file system cannot hold the fixtures");

	KT_EXPECT_EQ(sys_mkdir("/nkt_ops/a", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/nkt_ops/a/sub", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/nkt_ops/a/file", S_IFREG | 0644, 0), 0);

	KT_EXPECT_EQ(sys_mkdir("/nkt_ops/a", 0755), -EEXIST);
	KT_EXPECT_EQ(sys_mkdir("/nkt_ops/new/", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/nkt_ops/newf/", S_IFREG | 0644, 0), -ENOENT);
	KT_EXPECT_EQ(sys_mknod("/nkt_ops/dirnode", S_IFDIR | 0755, 0), -EPERM);
	KT_EXPECT_EQ(sys_mknod("/nkt_ops/badnode", 0170000, 0), -EINVAL);

	KT_EXPECT_EQ(sys_rmdir("/nkt_ops/a"), -ENOTEMPTY);
	KT_EXPECT_EQ(sys_rmdir("/nkt_ops/a/file"), -ENOTDIR);
	KT_EXPECT_EQ(sys_rmdir("/nkt_ops/a/."), -EINVAL);
	KT_EXPECT_EQ(sys_rmdir("/nkt_ops/a/.."), -ENOTEMPTY);
	KT_EXPECT_EQ(sys_rmdir("/"), -EBUSY);
	KT_EXPECT_EQ(sys_unlink("/"), -EISDIR);
	KT_EXPECT_EQ(sys_unlink("/nkt_ops/a"), -EISDIR);
	KT_EXPECT_EQ(sys_unlink("/nkt_ops/a/"), -EISDIR);
	KT_EXPECT_EQ(sys_unlink("/nkt_ops/a/file/"), -ENOTDIR);
	KT_EXPECT_EQ(sys_unlink("/nkt_ops/missing/"), -ENOENT);
	KT_EXPECT_EQ(sys_unlinkat(AT_FDCWD, "/nkt_ops/a/file", 0x100), -EINVAL);

	// Renames into the source's own subtree, and onto an ancestor.
	KT_EXPECT_EQ(sys_rename("/nkt_ops/a", "/nkt_ops/a/sub/x"), -EINVAL);
	KT_EXPECT_EQ(sys_rename("/nkt_ops/a/sub", "/nkt_ops/a/sub/x"), -EINVAL);
	KT_EXPECT_EQ(sys_rename("/nkt_ops/a/file", "/nkt_ops/a"), -ENOTEMPTY);
	KT_EXPECT_EQ(sys_renameat2(AT_FDCWD, "/nkt_ops/a/file", AT_FDCWD, "/nkt_ops/a", RENAME_EXCHANGE), -EINVAL);
	KT_EXPECT_EQ(sys_renameat2(AT_FDCWD, "/nkt_ops/a", AT_FDCWD, "/nkt_ops/a/sub", RENAME_EXCHANGE), -EINVAL);
	KT_EXPECT_EQ(sys_renameat2(AT_FDCWD, "/nkt_ops/a/file", AT_FDCWD, "/nkt_ops/x", 3), -EINVAL);
	KT_EXPECT_EQ(sys_renameat2(AT_FDCWD, "/nkt_ops/a/file", AT_FDCWD, "/nkt_ops/x", 4), -EINVAL);
	KT_EXPECT_EQ(sys_renameat2(AT_FDCWD, "/nkt_ops/a/file", AT_FDCWD, "/nkt_ops/a/sub", RENAME_NOREPLACE),
		     -EEXIST);
	KT_EXPECT_EQ(sys_rename("/nkt_ops/a/file/", "/nkt_ops/x"), -ENOTDIR);
	KT_EXPECT_EQ(sys_rename("/nkt_ops/a/file", "/nkt_ops/x/"), -ENOTDIR);
	KT_EXPECT_EQ(sys_rename("/nkt_ops/a/sub", "/nkt_ops/a/file"), -ENOTDIR);
	KT_EXPECT_EQ(sys_rename("/nkt_ops/a/file", "/nkt_ops/a/sub"), -EISDIR);

	// Two names of one inode: rename does nothing and both stay.
	KT_EXPECT_EQ(sys_link("/nkt_ops/a/file", "/nkt_ops/a/file2"), 0);
	KT_EXPECT_EQ(sys_link("/nkt_ops/a/sub", "/nkt_ops/a/sub2"), -EPERM);
	KT_EXPECT_EQ(sys_rename("/nkt_ops/a/file", "/nkt_ops/a/file2"), 0);
	KT_EXPECT(inode_of("/nkt_ops/a/file", 0) != nullptr);
	KT_EXPECT(inode_of("/nkt_ops/a/file", 0) == inode_of("/nkt_ops/a/file2", 0));

	// A real move, of a directory to another parent and of a file.
	struct inode *sub = inode_of("/nkt_ops/a/sub", 0);
	KT_EXPECT_EQ(sys_rename("/nkt_ops/a/sub", "/nkt_ops/moved"), 0);
	KT_EXPECT(inode_of("/nkt_ops/moved", 0) == sub);
	KT_EXPECT(inode_of("/nkt_ops/a/sub", 0) == nullptr);
	KT_EXPECT_EQ(sys_renameat2(AT_FDCWD, "/nkt_ops/moved", AT_FDCWD, "/nkt_ops/nothing", RENAME_EXCHANGE),
		     -ENOENT);

	// Removing empties a directory; then rmdir works.
	KT_EXPECT_EQ(sys_rmdir("/nkt_ops/moved"), 0);
	KT_EXPECT_EQ(sys_unlink("/nkt_ops/a/file"), 0);
	KT_EXPECT_EQ(sys_unlink("/nkt_ops/a/file2"), 0);
	KT_EXPECT_EQ(sys_rmdir("/nkt_ops/a"), 0);
	KT_EXPECT(inode_of("/nkt_ops/a", 0) == nullptr);

	// Symbolic links: the target is stored as given, read back without
	// a NUL and cut to the buffer.
	char buf[16];
	KT_EXPECT_EQ(sys_symlink("0123456789", "/nkt_ops/ten"), 0);
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(sys_readlink("/nkt_ops/ten", buf, 4), 4);
	KT_EXPECT(memcmp(buf, "0123x", 5) == 0);
	KT_EXPECT_EQ(sys_readlink("/nkt_ops/ten", buf, sizeof(buf)), 10);
	KT_EXPECT_EQ(sys_readlink("/nkt_ops/ten", buf, 0), -EINVAL);
	KT_EXPECT_EQ(sys_mknod("/nkt_ops/plain", S_IFREG | 0644, 0), 0);
	KT_EXPECT_EQ(sys_readlink("/nkt_ops/plain", buf, sizeof(buf)), -EINVAL);

	// Linking a descriptor's own file needs read-search rights.
	{
		AsUser u(1000);
		KT_EXPECT_EQ(sys_linkat(AT_FDCWD, "", AT_FDCWD, "/nkt_ops/e", AT_EMPTY_PATH), -ENOENT);
		KT_EXPECT_EQ(sys_linkat(AT_FDCWD, "/nkt_ops/plain", AT_FDCWD, "/nkt_ops/e", 0x2), -EINVAL);
	}
}

KTEST(namei, sticky_directories_and_protected_links)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	KtestNoUmask nu;
	if (sys_mkdir("/nkt_sticky", 01777) || sys_mkdir("/nkt_sticky/d", 0755))
		KT_SKIP("the root file system cannot hold the fixtures");

	{
		AsUser u(1000);
		KT_EXPECT_EQ(sys_mknod("/nkt_sticky/mine", S_IFREG | 0666, 0), 0);
		KT_EXPECT_EQ(sys_mknod("/nkt_sticky/mine2", S_IFREG | 0666, 0), 0);
		KT_EXPECT_EQ(sys_symlink("/nkt_sticky/d", "/nkt_sticky/sl"), 0);
		KT_EXPECT_EQ(sys_mknod("/nkt_sticky/setuid", S_IFREG | 04755, 0), 0);
	}
	{
		AsUser u(2000);
		// Another user's entry in a sticky directory stays.
		KT_EXPECT_EQ(sys_unlink("/nkt_sticky/mine"), -EPERM);
		KT_EXPECT_EQ(sys_rename("/nkt_sticky/mine", "/nkt_sticky/theirs"), -EPERM);
		// Another user's link in a sticky world-writable directory is
		// not followed as the last component, but is in the middle.
		struct path path;
		KT_EXPECT_EQ(kern_path("/nkt_sticky/sl", LOOKUP_FOLLOW, &path), -EACCES);
		KT_EXPECT_EQ(kern_path("/nkt_sticky/sl/.", 0, &path), 0);
		path_put(&path);
		KT_EXPECT_EQ(kern_path("/nkt_sticky/sl", 0, &path), 0);
		path_put(&path);
		// Protected hard links: no link to another user's set-user-ID
		// file; one to a file the caller may read and write is fine.
		KT_EXPECT_EQ(sys_link("/nkt_sticky/setuid", "/nkt_sticky/l1"), -EPERM);
		KT_EXPECT_EQ(sys_link("/nkt_sticky/mine2", "/nkt_sticky/l2"), 0);
	}
	struct path path;
	KT_EXPECT_EQ(kern_path("/nkt_sticky/sl/.", 0, &path), 0);
	path_put(&path);
	{
		AsUser u(1000);
		KT_EXPECT_EQ(kern_path("/nkt_sticky/sl", LOOKUP_FOLLOW, &path), 0);
		path_put(&path);
		KT_EXPECT_EQ(sys_unlink("/nkt_sticky/mine"), 0);
	}
	// The directory's owner (here root, with capabilities) may remove it.
	KT_EXPECT_EQ(sys_unlink("/nkt_sticky/mine2"), 0);
}

KTEST(namei, refused_links_are_audited)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	KtestNoUmask nu;
	if (sys_mkdir("/nkt_audit_links", 01777) || sys_mkdir("/nkt_audit_links/d", 0755))
		KT_SKIP("the root file system cannot hold the fixtures");
	{
		AsUser u(1000);
		KT_EXPECT_EQ(sys_symlink("/nkt_audit_links/d", "/nkt_audit_links/sl"), 0);
		KT_EXPECT_EQ(sys_mknod("/nkt_audit_links/setuid", S_IFREG | 04755, 0), 0);
	}
	// Every record must reach the log to be counted.
	KtestPrintkUnlimitedGuard printk_all;
	const int was_enabled = audit_enabled;
	audit_enabled = 1;
	const char *followed = "): op=follow_link ppid=";
	const char *linked = "): op=linkat ppid=";
	const char *link_name = "): item=0 name=\"/nkt_audit_links/sl\" inode=";
	const char *source_name = "): item=0 name=\"/nkt_audit_links/setuid\" inode=";
	const int followed0 = ktest_log_count(followed), linked0 = ktest_log_count(linked);
	const int link_name0 = ktest_log_count(link_name), source_name0 = ktest_log_count(source_name);
	{
		AsUser u(2000);
		struct path path;
		KT_EXPECT_EQ(kern_path("/nkt_audit_links/sl", LOOKUP_FOLLOW, &path), -EACCES);
		KT_EXPECT_EQ(sys_link("/nkt_audit_links/setuid", "/nkt_audit_links/l1"), -EPERM);
		// A followed link is no denial.
		KT_EXPECT_EQ(kern_path("/nkt_audit_links/sl/.", 0, &path), 0);
		path_put(&path);
	}
	audit_enabled = was_enabled;
	KT_EXPECT_EQ(ktest_log_count(followed), followed0 + 1);
	KT_EXPECT_EQ(ktest_log_count(link_name), link_name0 + 1);
	KT_EXPECT_EQ(ktest_log_count(linked), linked0 + 1);
	KT_EXPECT_EQ(ktest_log_count(source_name), source_name0 + 1);
	KT_EXPECT(ktest_log_count(" fsuid=2000 ") > 0);
}

KTEST(namei, status_records_and_times)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	KtestNoUmask nu;
	if (sys_mkdir("/nkt_stat", 0755) || sys_mknod("/nkt_stat/f", S_IFREG | 0640, 0) ||
	    sys_symlink("abcdefg", "/nkt_stat/l"))
		KT_SKIP("the root file system cannot hold the fixtures");

	struct stat st;
	memset(&st, 0xa5, sizeof(st));
	KT_EXPECT_EQ(sys_newstat("/nkt_stat/f", &st), 0);
	struct inode *inode = inode_of("/nkt_stat/f", 0);
	KT_EXPECT(inode != nullptr);
	if (inode) {
		KT_EXPECT_EQ(st.st_ino, inode->i_ino);
		KT_EXPECT_EQ(st.st_dev, new_encode_dev(inode->i_sb->s_dev));
	}
	KT_EXPECT_EQ(st.st_mode, static_cast<unsigned>(S_IFREG | 0640));
	KT_EXPECT_EQ(st.st_nlink, 1ul);
	KT_EXPECT_EQ(st.st_size, 0);
	KT_EXPECT_EQ(st.st_uid, 0u);
	KT_EXPECT_EQ(st.__pad0, 0u);
	KT_EXPECT(st.__unused[0] == 0 && st.__unused[1] == 0 && st.__unused[2] == 0);

	KT_EXPECT_EQ(sys_newlstat("/nkt_stat/l", &st), 0);
	KT_EXPECT_EQ(st.st_mode & S_IFMT, static_cast<unsigned>(S_IFLNK));
	KT_EXPECT_EQ(st.st_size, 7);
	KT_EXPECT_EQ(sys_newstat("/nkt_stat/l", &st), -ENOENT);
	KT_EXPECT_EQ(sys_newstat("/nkt_stat", &st), 0);
	KT_EXPECT(S_ISDIR(st.st_mode));
	KT_EXPECT_EQ(sys_newfstatat(AT_FDCWD, "/nkt_stat/f", &st, 0x200), -EINVAL);
	KT_EXPECT_EQ(sys_newfstatat(AT_FDCWD, "/nkt_stat/l", &st, AT_SYMLINK_NOFOLLOW), 0);
	KT_EXPECT_EQ(st.st_mode & S_IFMT, static_cast<unsigned>(S_IFLNK));

	// Times: explicit values stick; both omitted looks nothing up.
	struct timespec ts[2] = {{1000, 5}, {2000, 7}};
	KT_EXPECT_EQ(sys_utimensat(AT_FDCWD, "/nkt_stat/f", ts, 0), 0);
	KT_EXPECT_EQ(sys_newstat("/nkt_stat/f", &st), 0);
	KT_EXPECT_EQ(st.st_atime, 1000ul);
	KT_EXPECT_EQ(st.st_mtime, 2000ul);
	struct timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
	KT_EXPECT_EQ(sys_utimensat(AT_FDCWD, "/nkt_stat/none", omit, 0), 0);
	struct timespec bad[2] = {{0, 1000000000}, {0, 0}};
	KT_EXPECT_EQ(sys_utimensat(AT_FDCWD, "/nkt_stat/f", bad, 0), -EINVAL);
	struct timeval tv[2] = {{1, 1000000}, {1, 0}};
	KT_EXPECT_EQ(sys_utimes("/nkt_stat/f", tv), -EINVAL);
	{
		// Explicit times need ownership; the current time needs write
		// permission.
		AsUser u(1000);
		KT_EXPECT_EQ(sys_utimensat(AT_FDCWD, "/nkt_stat/f", ts, 0), -EPERM);
		KT_EXPECT_EQ(sys_utimensat(AT_FDCWD, "/nkt_stat/f", nullptr, 0), -EACCES);
	}

	struct statfs sfs;
	long err = sys_statfs("/nkt_stat", &sfs);
	KT_EXPECT(err == 0 || err == -ENOSYS);
	if (!err) {
		KT_EXPECT(sfs.f_flags & ST_VALID);
		KT_EXPECT_EQ(sfs.f_frsize, sfs.f_bsize);
	}
}

KTEST(namei, working_directory_names)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	if (sys_mkdir("/nkt_cwd", 0755) || sys_mkdir("/nkt_cwd/sub", 0755))
		KT_SKIP("the root file system cannot hold the fixtures");
	char buf[64];
	struct path saved_pwd;
	get_fs_pwd(current->fs, &saved_pwd);
	if (sys_chdir("/nkt_cwd/sub")) {
		path_put(&saved_pwd);
		KT_SKIP("no chdir");
	}
	KT_EXPECT_EQ(sys_getcwd(buf, sizeof(buf)), 13);
	KT_EXPECT_STREQ(buf, "/nkt_cwd/sub");
	KT_EXPECT_EQ(sys_getcwd(buf, 13), 13);
	KT_EXPECT_EQ(sys_getcwd(buf, 12), -ERANGE);
	// Relative names start at the working directory.
	struct path path;
	KT_EXPECT_EQ(kern_path("..", 0, &path), 0);
	KT_EXPECT(path.dentry->d_inode == inode_of("/nkt_cwd", 0));
	char *p = d_path(&path, buf, sizeof(buf));
	KT_EXPECT(!IS_ERR(p));
	if (!IS_ERR(p))
		KT_EXPECT_STREQ(p, "/nkt_cwd");
	p = dentry_path_raw(path.dentry, buf, sizeof(buf));
	KT_EXPECT(!IS_ERR(p));
	path_put(&path);
	KT_EXPECT(IS_ERR(dentry_path_raw(current->fs->root.dentry, buf, 1)));
	p = dentry_path_raw(current->fs->root.dentry, buf, 2);
	KT_EXPECT(!IS_ERR(p) && strcmp(p, "/") == 0);

	// A removed working directory has no name.
	KT_EXPECT_EQ(sys_rmdir("/nkt_cwd/sub"), 0);
	KT_EXPECT_EQ(sys_getcwd(buf, sizeof(buf)), -ENOENT);
	KT_EXPECT_EQ(sys_chdir("/"), 0);
	KT_EXPECT_EQ(sys_getcwd(buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "/");
	set_fs_pwd(current->fs, &saved_pwd);
	path_put(&saved_pwd);
}

KTEST(namei, open_flag_table)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	KtestNoUmask nu;
	if (sys_mkdir("/nkt_open", 0777) || sys_mknod("/nkt_open/f", S_IFREG | 0644, 0) ||
	    sys_symlink("f", "/nkt_open/lf") || sys_symlink("target", "/nkt_open/dangling") ||
	    sys_symlink("target2", "/nkt_open/dangling2"))
		KT_SKIP("the root file system cannot hold the fixtures");
	long probe = sys_open("/nkt_open/f", O_RDONLY, 0);
	if (probe < 0)
		KT_SKIP("no open");
	sys_close(static_cast<unsigned int>(probe));

	const struct {
		const char *name;
		int flags;
		umode_t mode;
		int err; // 0: a descriptor
	} rows[] = {
		{"/nkt_open/f", O_RDONLY, 0, 0},
		{"/nkt_open/f", O_RDWR | O_TRUNC, 0, 0},
		{"/nkt_open/f", O_CREAT | O_EXCL | O_WRONLY, 0644, -EEXIST},
		{"/nkt_open/f", O_RDONLY | O_DIRECTORY, 0, -ENOTDIR},
		{"/nkt_open/f/", O_RDONLY, 0, -ENOTDIR},
		{"/nkt_open", O_WRONLY, 0, -EISDIR},
		{"/nkt_open", O_RDONLY | O_DIRECTORY, 0, 0},
		{"/nkt_open", O_CREAT | O_WRONLY, 0644, -EISDIR},
		{"/nkt_open/new/", O_CREAT | O_WRONLY, 0644, -EISDIR},
		{"/nkt_open/missing", O_RDONLY, 0, -ENOENT},
		{"", O_RDONLY, 0, -ENOENT},
		{"/nkt_open/lf", O_RDONLY, 0, 0},
		{"/nkt_open/lf", O_RDONLY | O_NOFOLLOW, 0, -ELOOP},
		{"/nkt_open/lf", O_PATH | O_NOFOLLOW, 0, 0},
		// An exclusive create through a dangling link fails and
		// creates nothing; a plain one creates the target.
		{"/nkt_open/dangling", O_CREAT | O_EXCL | O_WRONLY, 0644, -EEXIST},
		{"/nkt_open/dangling2", O_CREAT | O_WRONLY, 0644, 0},
	};
	for (const auto &row : rows) {
		long fd = sys_open(row.name, row.flags, row.mode);
		bool ok = row.err ? fd == row.err : fd >= 0;
		if (!ok)
			pr_err("namei: open \"%s\" %#x: %ld\n", row.name, row.flags, fd);
		KT_EXPECT(ok);
		if (fd >= 0)
			sys_close(static_cast<unsigned int>(fd));
	}
	KT_EXPECT(inode_of("/nkt_open/target", 0) == nullptr);
	KT_EXPECT(inode_of("/nkt_open/target2", 0) != nullptr);

	// A file created by the open is opened whatever its new mode says.
	{
		AsUser u(1000);
		long fd = sys_open("/nkt_open/ro", O_CREAT | O_WRONLY, 0444);
		KT_EXPECT(fd >= 0);
		if (fd >= 0)
			sys_close(static_cast<unsigned int>(fd));
		KT_EXPECT_EQ(sys_open("/nkt_open/ro", O_WRONLY, 0), -EACCES);
		KT_EXPECT_EQ(sys_open("/nkt_open/f", O_WRONLY, 0), -EACCES);
	}

	// Unnamed temporary files, where the file system makes them.
	long fd = sys_open("/nkt_open", O_TMPFILE | O_RDWR, 0600);
	KT_EXPECT(fd >= 0 || fd == -EOPNOTSUPP);
	if (fd >= 0)
		sys_close(static_cast<unsigned int>(fd));
	KT_EXPECT_EQ(sys_open("/nkt_open/f", O_TMPFILE | O_RDWR, 0600), -ENOTDIR);
}

KTEST(namei, byte_counts)
{
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	KT_ASSERT(inode != nullptr);
	spin_lock_init(&inode->i_lock);
	inode->i_bytes = 100;
	inode_add_bytes(inode, 1000);
	KT_EXPECT_EQ(inode->i_blocks, 2ull);
	KT_EXPECT_EQ(inode->i_bytes, 76);
	inode_sub_bytes(inode, 100);
	KT_EXPECT_EQ(inode->i_blocks, 1ull);
	KT_EXPECT_EQ(inode->i_bytes, 488);
	KT_EXPECT_EQ(inode_get_bytes(inode), 1000l);
	inode_set_bytes(inode, 513);
	KT_EXPECT_EQ(inode->i_blocks, 1ull);
	KT_EXPECT_EQ(inode->i_bytes, 1);
	kfree(inode);
}

KTEST(namei, path_names_of_removed_and_unreachable_entries)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	if (sys_mkdir("/nkt_names", 0755) || sys_mkdir("/nkt_names/d", 0755) ||
	    sys_mknod("/nkt_names/d/x", S_IFREG | 0644, 0))
		KT_SKIP("the root file system cannot hold the fixtures");
	char buf[64];
	struct path file, dir;
	KT_EXPECT_EQ(kern_path("/nkt_names/d/x", 0, &file), 0);
	KT_EXPECT_EQ(kern_path("/nkt_names/d", 0, &dir), 0);

	char *p = d_path(&file, buf, sizeof(buf));
	KT_EXPECT(!IS_ERR(p) && strcmp(p, "/nkt_names/d/x") == 0);
	KT_EXPECT(IS_ERR(d_path(&file, buf, 10)));
	// Relative to a root the path lies below, and one it does not.
	p = __d_path(&file, &dir, buf, sizeof(buf));
	KT_EXPECT(!IS_ERR_OR_NULL(p) && strcmp(p, "/x") == 0);
	struct path other;
	KT_EXPECT_EQ(kern_path("/nkt_names", 0, &other), 0);
	p = __d_path(&dir, &file, buf, sizeof(buf));
	KT_EXPECT(p == nullptr);
	p = d_absolute_path(&file, buf, sizeof(buf));
	KT_EXPECT(!IS_ERR(p) && strcmp(p, "/nkt_names/d/x") == 0);
	p = dentry_path_raw(file.dentry, buf, sizeof(buf));
	KT_EXPECT(!IS_ERR(p) && strcmp(p, "/nkt_names/d/x") == 0);
	path_put(&other);

	// Removed while held: the names say so.
	KT_EXPECT_EQ(sys_unlink("/nkt_names/d/x"), 0);
	p = d_path(&file, buf, sizeof(buf));
	KT_EXPECT(!IS_ERR(p) && strcmp(p, "/nkt_names/d/x (deleted)") == 0);
	p = dentry_path(file.dentry, buf, sizeof(buf));
	KT_EXPECT(!IS_ERR(p) && strcmp(p, "/nkt_names/d/x//deleted") == 0);

	// The directory's one alias: no disconnected alias is made for it.
	struct inode *inode = dir.dentry->d_inode;
	ihold(inode);
	struct dentry *alias = d_obtain_alias(inode);
	KT_EXPECT(alias == dir.dentry);
	if (!IS_ERR(alias))
		dput(alias);
	KT_EXPECT(IS_ERR(d_obtain_alias(nullptr)));

	// A move under rename_lock: the moved entry answers to its new name.
	KT_EXPECT_EQ(sys_rename("/nkt_names/d", "/nkt_names/e"), 0);
	p = d_path(&dir, buf, sizeof(buf));
	KT_EXPECT(!IS_ERR(p) && strcmp(p, "/nkt_names/e") == 0);
	KT_EXPECT(is_subdir(dir.dentry, dir.dentry->d_parent));
	KT_EXPECT(!is_subdir(dir.dentry->d_parent, dir.dentry));
	path_put(&file);
	path_put(&dir);
}

namespace {

struct jail_walk {
	struct ktest *kt;
	struct inode *root, *sub, *file;
	struct completion done;
};

// Inside a root changed to /nkt_jail/r, with a file-system context of the
// thread's own.
void walk_in_jail(struct ktest *__kt, struct jail_walk *j)
{
	KernelAddrLimitGuard kds;
	KT_ASSERT_EQ(sys_unshare(CLONE_FS), 0);
	KT_ASSERT_EQ(sys_chroot("/nkt_jail/r"), 0);
	KT_ASSERT_EQ(sys_chdir("/"), 0);
	KT_EXPECT(current_chrooted());

	const struct {
		const char *name;
		struct inode *want;
	} rows[] = {
		{"..", j->root},
		{"../../..", j->root},
		{"/..", j->root},
		{"/../../..", j->root},
		{"sub/../..", j->root},
		{"sub/../../sub", j->sub},
		{"/sub/../../../sub/..", j->root},
		{"../../../f", j->file},
		{"sub/../../../../f", j->file},
	};
	for (unsigned int mode : {static_cast<unsigned int>(LOOKUP_RCU), 0u}) {
		for (const auto &row : rows) {
			struct path path;
			int err = path_lookup_once(row.name, mode, &path);
			bool ok = err == 0 && path.dentry->d_inode == row.want;
			if (!err)
				path_put(&path);
			if (!ok)
				pr_err("namei: \"%s\" mode %s in the changed root: %d\n", row.name,
				       mode ? "rcu" : "ref", err);
			KT_EXPECT(ok);
		}
	}
	// The whole driver, from a working directory below the root.
	KT_ASSERT_EQ(sys_chdir("sub"), 0);
	struct path path;
	KT_ASSERT_EQ(kern_path("../../../..", 0, &path), 0);
	KT_EXPECT(path.dentry->d_inode == j->root);
	path_put(&path);
	char buf[32];
	KT_EXPECT_EQ(sys_getcwd(buf, sizeof(buf)), 5L);
	KT_EXPECT_STREQ(buf, "/sub");

	// No new user namespace from inside: its capabilities would open the
	// way out.
	KT_EXPECT_EQ(sys_unshare(CLONE_NEWUSER), static_cast<long>(-EPERM));
}

int jail_thread(void *arg)
{
	auto *j = static_cast<struct jail_walk *>(arg);
	walk_in_jail(j->kt, j);
	complete(&j->done);
	do_exit(0);
}

} // namespace

KTEST(namei, dotdot_stays_at_a_changed_root)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	if (sys_mkdir("/nkt_jail", 0755) || sys_mkdir("/nkt_jail/r", 0755) || sys_mkdir("/nkt_jail/r/sub", 0755) ||
	    sys_mknod("/nkt_jail/r/f", S_IFREG | 0644, 0) || sys_mknod("/nkt_jail/f", S_IFREG | 0644, 0))
		KT_SKIP("the root file system cannot hold the fixtures");
	struct jail_walk j;
	j.kt = __kt;
	j.root = inode_of("/nkt_jail/r", 0);
	j.sub = inode_of("/nkt_jail/r/sub", 0);
	j.file = inode_of("/nkt_jail/r/f", 0);
	KT_ASSERT(j.root && j.sub && j.file);
	init_completion(&j.done);
	struct task_struct *t = kthread_run(jail_thread, &j, "ktest_jail");
	KT_ASSERT(!IS_ERR(t));
	wait_for_completion(&j.done);
	// This task's own root never moved.
	KT_EXPECT(!current_chrooted());
	KT_EXPECT(inode_of("/nkt_jail/r/..", 0) == inode_of("/nkt_jail", 0));
	sys_unlink("/nkt_jail/r/f");
	sys_unlink("/nkt_jail/f");
	sys_rmdir("/nkt_jail/r/sub");
	sys_rmdir("/nkt_jail/r");
	sys_rmdir("/nkt_jail");
}

KTEST(namei, lookup_one_len_refuses_dots_and_separators)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	if (sys_mkdir("/nkt_one", 0755) || sys_mknod("/nkt_one/a", S_IFREG | 0644, 0))
		KT_SKIP("the root file system cannot hold the fixtures");
	struct path dir;
	KT_ASSERT_EQ(kern_path("/nkt_one", 0, &dir), 0);
	struct inode *a = inode_of("/nkt_one/a", 0);
	KT_ASSERT(a);

	const struct {
		const char *name;
		int len;
		int err;
		bool positive;
	} rows[] = {
		{"", 0, -EACCES, false},
		{".", 1, -EACCES, false},
		{"..", 2, -EACCES, false},
		{"a/b", 3, -EACCES, false},
		{"a\0b", 3, -EACCES, false},
		{"a", 1, 0, true},
		// Only the first len bytes are the name.
		{"ab", 1, 0, true},
		{".a", 2, 0, false},
		{"...", 3, 0, false},
	};
	for (const auto &row : rows) {
		struct dentry *dentry;
		{
			MutexGuard guard(dir.dentry->d_inode->i_mutex);
			dentry = lookup_one_len(row.name, dir.dentry, row.len);
		}
		bool ok;
		if (row.err) {
			ok = IS_ERR(dentry) && PTR_ERR(dentry) == row.err;
		} else {
			ok = !IS_ERR(dentry) && (row.positive ? dentry->d_inode == a : d_is_negative(dentry));
		}
		if (!IS_ERR(dentry))
			dput(dentry);
		if (!ok)
			pr_err("namei: lookup_one_len \"%s\" (%d bytes) gave %ld\n", row.name, row.len,
			       IS_ERR(dentry) ? PTR_ERR(dentry) : 0L);
		KT_EXPECT(ok);
	}
	path_put(&dir);
	sys_unlink("/nkt_one/a");
	sys_rmdir("/nkt_one");
}

KTEST(namei, an_empty_name_names_the_descriptor_only_when_allowed)
{
	if (!have_root())
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	if (sys_mkdir("/nkt_empty", 0755) || sys_mknod("/nkt_empty/f", S_IFREG | 0644, 0))
		KT_SKIP("the root file system cannot hold the fixtures");
	struct inode *f = inode_of("/nkt_empty/f", 0);
	KT_ASSERT(f);
	long fd = sys_open("/nkt_empty/f", O_RDONLY, 0);
	KT_ASSERT(fd >= 0);
	int dfd = static_cast<int>(fd);

	struct path path;
	int empty = 0;
	// A regular file is the result itself, not a start directory.
	const int err = user_path_at_empty(dfd, "", LOOKUP_EMPTY, &path, &empty);
	KT_EXPECT_EQ(err, 0);
	if (!err) {
		KT_EXPECT(path.dentry->d_inode == f);
		path_put(&path);
	}
	KT_EXPECT_EQ(empty, 1);
	KT_EXPECT_EQ(user_path_at(dfd, "", 0, &path), -ENOENT);
	KT_EXPECT_EQ(user_path_at(dfd, "x", 0, &path), -ENOTDIR);
	KT_EXPECT_EQ(user_path_at(static_cast<int>(fd) + 1000, "x", 0, &path), -EBADF);
	sys_close(static_cast<unsigned int>(fd));
	sys_unlink("/nkt_empty/f");
	sys_rmdir("/nkt_empty");
}
