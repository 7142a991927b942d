// Path-name lookup: the walk state, its flags, and the entry points of the
// walk, of open and of the directory-changing operations.
#pragma once

#include <varno/compiler.h>

#include <uapi/varno/limits.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/path.h>
#include <varno/types.h>

struct file;
struct inode;
struct audit_names;
struct dentry;
struct vfsmount;

// Access masks of the permission checks.
#define MAY_EXEC 0x00000001
#define MAY_WRITE 0x00000002
#define MAY_READ 0x00000004
#define MAY_APPEND 0x00000008
#define MAY_ACCESS 0x00000010
#define MAY_OPEN 0x00000020
#define MAY_CHDIR 0x00000040
// The caller is in lock-free walk mode and must not sleep.
#define MAY_NOT_BLOCK 0x00000080

// Lookup flags.
#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
#define LOOKUP_AUTOMOUNT 0x0004
#define LOOKUP_PARENT 0x0010
#define LOOKUP_REVAL 0x0020
#define LOOKUP_RCU 0x0040
#define LOOKUP_OPEN 0x0100
#define LOOKUP_CREATE 0x0200
#define LOOKUP_EXCL 0x0400
#define LOOKUP_RENAME_TARGET 0x0800
#define LOOKUP_JUMPED 0x1000
#define LOOKUP_ROOT 0x2000
#define LOOKUP_EMPTY 0x4000

// Type of the last component of a walk.
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

// Symbolic-link limits: nesting inside link bodies, and links (with
// automount points) followed per lookup attempt.
#define MAX_NESTED_LINKS 8
#define MAXSYMLINKS 40

// A path name copied into the kernel, owned by one system call.
struct filename {
	const char *name;               // the NUL-terminated kernel copy
	const char __user *uptr;        // where it came from; NULL for a kernel name
	struct audit_names *aname;      // the audit record naming it, or NULL
	bool separate;                  // the record was allocated apart from the name buffer
};

// The state of one path walk.
struct nameidata {
	struct path path;
	struct qstr last;
	struct path root;
	struct inode *inode; // the inode of path.dentry
	unsigned int flags;
	unsigned int seq, m_seq;
	int last_type;
	unsigned int depth;
	char *saved_names[MAX_NESTED_LINKS + 1];
};

static inline void nd_set_link(struct nameidata *nd, char *path) { nd->saved_names[nd->depth] = path; }
static inline char *nd_get_link(struct nameidata *nd) { return nd->saved_names[nd->depth]; }
static inline void nd_terminate_link(void *name, size_t len, size_t maxlen)
{
	static_cast<char *>(name)[len < maxlen ? len : maxlen] = '\0';
}

// What the open system calls ask of the open path.
struct open_flags {
	int open_flag;
	umode_t mode;
	int acc_mode;
	int intent;
	int lookup_flags;
};

// The "opened" word of the open path.
#define FILE_CREATED 1
#define FILE_OPENED 2

// Internal: an open raced with a change on a network file system; never
// seen by user programs.
#define EOPENSTALE 518

// Rename flags.
#define RENAME_NOREPLACE (1 << 0)
#define RENAME_EXCHANGE (1 << 1)

extern "C" {
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;

// Permission checks.
int generic_permission(struct inode *inode, int mask);
int __inode_permission(struct inode *inode, int mask);
int inode_permission(struct inode *inode, int mask);

// User and kernel file names.
struct filename *getname(const char __user *filename);
struct filename *getname_flags(const char __user *filename, int flags, int *empty);
void final_putname(struct filename *name);
// getname_kernel and putname: <varno/fs.h>.

// The walk.
int kern_path(const char *name, unsigned int flags, struct path *path);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
		    struct path *path);
int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path, int *empty);
int user_path_at(int dfd, const char __user *name, unsigned int flags, struct path *path);
int do_path_lookup(int dfd, const char *name, unsigned int flags, struct nameidata *nd);
int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct nameidata *nd);
int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags);
int user_path_mountpoint_at(int dfd, const char __user *name, unsigned int flags, struct path *path);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_hash(struct nameidata *nd);
int follow_up(struct path *path);
int follow_down_one(struct path *path);
int follow_down(struct path *path);
void follow_mount(struct path *path);
void nd_jump_link(struct nameidata *nd, struct path *path);
void path_put_conditional(struct path *path, struct nameidata *nd);

// Open and create.
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       const struct open_flags *op);
int may_open(struct path *path, int acc_mode, int flag);

// Directory-changing operations (the caller holds dir's i_mutex).
int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
	     struct inode **delegated_inode);
int vfs_rmdir(struct inode *dir, struct dentry *dentry);
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	       struct dentry *new_dentry, struct inode **delegated_inode, unsigned int flags);
void dentry_unhash(struct dentry *dentry);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path,
				unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
struct dentry *kern_path_locked(const char *name, struct path *path);
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

// Symbolic links kept in page 0 of the link inode.
int page_symlink(struct inode *inode, const char *symname, int len);
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs);
void *page_follow_link_light(struct dentry *dentry, struct nameidata *nd);
void page_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie);
int page_readlink(struct dentry *dentry, char __user *buffer, int buflen);
extern const struct inode_operations page_symlink_inode_operations;
int generic_readlink(struct dentry *dentry, char __user *buffer, int buflen);
int readlink_copy(char __user *buffer, int buflen, const char *link);
}

// Both parents of a rename locked for a scope through lock_rename; trap()
// is what it returned (the common ancestor's child, if any).
class RenameLockGuard {
public:
	[[nodiscard]] RenameLockGuard(struct dentry *p1, struct dentry *p2)
		: p1_(p1), p2_(p2), trap_(lock_rename(p1, p2))
	{
	}
	~RenameLockGuard() { unlock_rename(p1_, p2_); }
	RenameLockGuard(const RenameLockGuard &) = delete;
	RenameLockGuard &operator=(const RenameLockGuard &) = delete;

	struct dentry *trap() const { return trap_; }

private:
	struct dentry *p1_;
	struct dentry *p2_;
	struct dentry *trap_;
};

// A stale file handle may be cured by walking the path again with every
// component revalidated; once is enough, so a walk that already
// revalidated is not retried.
static inline bool retry_estale(long error, unsigned int lookup_flags)
{
	return error == -ESTALE && !(lookup_flags & LOOKUP_REVAL);
}

// Runs op(lookup_flags), a path operation that looks its path up itself,
// and runs it once more with LOOKUP_REVAL when it fails with a stale
// handle. op releases what it took before it returns.
template <typename Op>
auto with_estale_retry(unsigned int lookup_flags, Op &&op)
{
	auto error = op(lookup_flags);
	if (retry_estale(error, lookup_flags))
		error = op(lookup_flags | LOOKUP_REVAL);
	return error;
}

// The common path call: looks the user's path name up, runs use(path) on
// it and puts it again, once more revalidated after a stale handle. The
// result is use's, or the lookup's error.
template <typename Use>
long user_path_call(int dfd, const char __user *name, unsigned int lookup_flags, Use &&use)
{
	return with_estale_retry(lookup_flags, [&](unsigned int flags) -> long {
		struct path path;
		if (const long error = user_path_at_empty(dfd, name, flags, &path, nullptr))
			return error;
		PathGuard hold(path);
		return use(path);
	});
}
