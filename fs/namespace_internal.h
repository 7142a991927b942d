// What the parts of the mount code (namespace.cpp and namespace_calls.cpp)
// share and nothing else calls; all defined in namespace.cpp.
#pragma once

#include <varno/err.h>
#include <varno/rwsem.h>
#include <varno/types.h>

struct dentry;
struct mount;
struct mountpoint;
struct path;

extern "C" char *strndup_user(const char __user *s, long n);

namespace mount_tree {
extern u64 event; // the mount tree's change count, under mount_lock
} // namespace mount_tree
using mount_tree::event;
extern struct rw_semaphore namespace_sem;

// Whether mnt is in the caller's mount namespace.
bool check_mnt(struct mount *mnt);
// The next mount of the tree under root, in preorder.
struct mount *next_mnt(struct mount *p, struct mount *root);
void put_mountpoint(struct mountpoint *mp);
// Whether dentry is the file of a mount namespace whose binding would make
// a loop.
bool mnt_ns_loop(struct dentry *dentry);
int mnt_make_readonly(struct mount *mnt);
void __mnt_unmake_readonly(struct mount *mnt);
int invent_group_ids(struct mount *mnt, bool recurse);
int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp);
int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags);
void detach_mnt(struct mount *mnt, struct path *old_path);
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag);
int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt, struct mountpoint *dest_mp,
			 struct path *parent_path);
void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp);
struct mountpoint *lock_mount(struct path *path);
void unlock_mount(struct mountpoint *where);

// The place to mount on locked for a scope through lock_mount, which may
// move path down to the mount on top of it. Nothing is held when the
// locking failed; error() is then its errno.
class MountpointLock {
public:
	[[nodiscard]] explicit MountpointLock(struct path *path) : mp_(lock_mount(path)) {}
	~MountpointLock()
	{
		if (!IS_ERR(mp_))
			unlock_mount(mp_);
	}
	MountpointLock(const MountpointLock &) = delete;
	MountpointLock &operator=(const MountpointLock &) = delete;

	struct mountpoint *get() const { return mp_; }
	int error() const { return PTR_ERR_OR_ZERO(mp_); }

private:
	struct mountpoint *mp_;
};
