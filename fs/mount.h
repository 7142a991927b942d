// The mount tree: mounts, mountpoints and mount namespaces, the locks that
// guard them, and the helpers the path walk and the mount code share.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/mount.h>
#include <varno/path.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/seqlock.h>
#include <varno/types.h>
#include <varno/wait.h>

struct user_namespace;
struct fs_struct;
struct mount;

struct mnt_namespace {
	atomic_t count;
	// Inode number of the namespace's proc file.
	unsigned int proc_inum;
	struct mount *root;
	// All mounts of the namespace, in attachment order (mnt_list).
	struct list_head list;
	// Owning user namespace, referenced.
	struct user_namespace *user_ns;
	// Creation sequence number.
	u64 seq;
	// Pollers of the listing files.
	wait_queue_head_t poll;
	// Value of the global event counter at the last change.
	u64 event;
};

// The per-CPU parts of a mount's reference and writer counts.
struct mnt_pcp {
	int mnt_count;
	int mnt_writers;
};

// One per mounted-on dentry; the dentry is marked mounted while it exists.
struct mountpoint {
	struct hlist_node m_hash;
	struct dentry *m_dentry;
	int m_count;
};

struct mount {
	// Link in the hash bucket of (parent, mountpoint), or in a temporary
	// list while being unmounted or propagated.
	struct hlist_node mnt_hash;
	// Itself when not attached.
	struct mount *mnt_parent;
	// The covered dentry of the parent; the mount's own root when not
	// attached.
	struct dentry *mnt_mountpoint;
	struct vfsmount mnt;
	struct callback_head mnt_rcu;
	struct mnt_pcp *mnt_pcp;
	// Children, linked by their mnt_child.
	struct list_head mnt_mounts;
	struct list_head mnt_child;
	// Link in the superblock's s_mounts.
	struct list_head mnt_instance;
	// Device name given at mount time, or NULL.
	const char *mnt_devname;
	// Link in the namespace's list (or in a collected or copied tree).
	struct list_head mnt_list;
	// Link in an expiry list.
	struct list_head mnt_expire;
	// Ring of the peers of a peer group.
	struct list_head mnt_share;
	// Slaves of this mount, linked by their mnt_slave.
	struct list_head mnt_slave_list;
	struct list_head mnt_slave;
	// The master this mount receives propagation from, or NULL.
	struct mount *mnt_master;
	// Containing namespace; NULL when in none; MNT_NS_INTERNAL for kernel
	// mounts.
	struct mnt_namespace *mnt_ns;
	struct mountpoint *mnt_mp;
	// File-change notification marks.
	struct hlist_head mnt_fsnotify_marks;
	u32 mnt_fsnotify_mask;
	// Unique while the mount exists; 0 is the first.
	int mnt_id;
	// Peer group; 0 when in none.
	int mnt_group_id;
	// Set by an expiry pass, cleared by every mntput.
	int mnt_expiry_mark;
	// Pins held by process accounting.
	int mnt_pinned;
	// Former parent and mountpoint, kept from the unmount until the
	// deferred release.
	struct path mnt_ex_mountpoint;
};

// The namespace marker of kernel-internal mounts: never a real namespace.
#define MNT_NS_INTERNAL (reinterpret_cast<struct mnt_namespace *>(static_cast<intptr_t>(-22)))

static inline struct mount *real_mount(struct vfsmount *mnt)
{
	return container_of(mnt, struct mount, mnt);
}

static inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }

static inline bool is_mounted(struct vfsmount *mnt)
{
	// Neither detached nor internal.
	struct mnt_namespace *ns = real_mount(mnt)->mnt_ns;
	return ns && ns != MNT_NS_INTERNAL;
}

// Copy flags of clone_mnt and copy_tree.
inline constexpr int CL_EXPIRE = 0x01;
inline constexpr int CL_SLAVE = 0x02;
inline constexpr int CL_COPY_UNBINDABLE = 0x04;
inline constexpr int CL_MAKE_SHARED = 0x08;
inline constexpr int CL_PRIVATE = 0x10;
inline constexpr int CL_SHARED_TO_SLAVE = 0x20;
inline constexpr int CL_UNPRIVILEGED = 0x40;
inline constexpr int CL_COPY_MNT_NS_FILE = 0x80;
inline constexpr int CL_COPY_ALL = CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE;

// How umount_tree unmounts.
enum umount_tree_flags {
	UMOUNT_SYNC = 1,
	UMOUNT_PROPAGATE = 2,
};

extern "C" {
// Sequence lock over the hash chains, the children and instance lists,
// the flag bits lock-free readers test, and the counts of unattached
// mounts.
extern seqlock_t mount_lock;
}

static inline void lock_mount_hash() { write_seqlock(&mount_lock); }
static inline void unlock_mount_hash() { write_sequnlock(&mount_lock); }

extern "C" {
// The first (__lookup_mnt) or last (__lookup_mnt_last) mount attached at
// (mnt, dentry); under RCU or mount_lock.
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry);
// Turns a lock-free sample taken at sequence seq into a reference: true
// on success (also for NULL); false if mount_lock moved.
bool legitimize_mnt(struct vfsmount *mnt, unsigned seq);
// Drops a reference without clearing the expiry mark.
void mntput_no_expire(struct mount *mnt);

// Serialise changes of the mount trees.
void namespace_lock(void);
void namespace_unlock(void);

struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);
void umount_tree(struct mount *mnt, enum umount_tree_flags how);
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt);
int mnt_alloc_group_id(struct mount *mnt);
void mnt_release_group_id(struct mount *mnt);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);

void put_mnt_ns(struct mnt_namespace *ns);
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
				  struct user_namespace *user_ns, struct fs_struct *new_fs);
}

// Raises the global event counter and wakes the namespace's pollers.
void touch_mnt_namespace(struct mnt_namespace *ns);

// The state of one open mount-listing file (/proc/PID/mounts, mountinfo,
// mountstats).
struct proc_mounts {
	// The file's iterator; first, since it is the file's private data and
	// seq_release frees the whole record through it. Its poll_event is
	// the namespace event the file reported last.
	struct seq_file m;
	struct mnt_namespace *ns; // referenced
	struct path root;	  // the reader's root at open time, referenced
	int (*show)(struct seq_file *, struct vfsmount *);
	void *cached_mount;    // list position of the last mount shown
	u64 cached_event;      // namespace event at which the cache was filled
	loff_t cached_index;   // position of the cached mount
};

static_assert(offsetof(struct proc_mounts, m) == 0);

static inline struct proc_mounts *proc_mounts_of(struct seq_file *m)
{
	return container_of(m, struct proc_mounts, m);
}

extern "C" {
extern const struct seq_operations mounts_op;
}

// The mount trees held still for a scope (namespace_lock); the unmounts
// queued meanwhile are finished when it ends.
class NamespaceLockGuard {
public:
	[[nodiscard]] NamespaceLockGuard() { namespace_lock(); }
	~NamespaceLockGuard() { namespace_unlock(); }
	NamespaceLockGuard(const NamespaceLockGuard &) = delete;
	NamespaceLockGuard &operator=(const NamespaceLockGuard &) = delete;
};
