// Mounts as the rest of the kernel sees them: the public part of a mount,
// its flags, reference counting, write access and kernel-internal mounts.
// The mount tree itself lives in fs/mount.h.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>
#include <uapi/varno/fs.h>

struct super_block;
struct dentry;
struct file;
struct file_system_type;
struct path;
struct list_head;

// Per-mount flags (vfsmount::mnt_flags).
inline constexpr int MNT_NOSUID = 0x1;
inline constexpr int MNT_NODEV = 0x2;
inline constexpr int MNT_NOEXEC = 0x4;
inline constexpr int MNT_NOATIME = 0x8;
inline constexpr int MNT_NODIRATIME = 0x10;
inline constexpr int MNT_RELATIME = 0x20;
inline constexpr int MNT_READONLY = 0x40;
// Automounted: may be expired and shrunk.
inline constexpr int MNT_SHRINKABLE = 0x100;
// A read-only switch is counting writers: new write access spins.
inline constexpr int MNT_WRITE_HOLD = 0x200;
// Member of a peer group.
inline constexpr int MNT_SHARED = 0x1000;
inline constexpr int MNT_UNBINDABLE = 0x2000;
// Kernel-internal mount.
inline constexpr int MNT_INTERNAL = 0x4000;
// Flags a less privileged namespace may not change.
inline constexpr int MNT_LOCK_ATIME = 0x40000;
inline constexpr int MNT_LOCK_NOEXEC = 0x80000;
inline constexpr int MNT_LOCK_NOSUID = 0x100000;
inline constexpr int MNT_LOCK_NODEV = 0x200000;
inline constexpr int MNT_LOCK_READONLY = 0x400000;
// Copied into a less privileged namespace with its parent: may not be
// unmounted or moved alone.
inline constexpr int MNT_LOCKED = 0x800000;
// Final release started.
inline constexpr int MNT_DOOMED = 0x1000000;
// Unmounted synchronously: racing lock-free lookups take no reference.
inline constexpr int MNT_SYNC_UMOUNT = 0x2000000;
// Temporary mark of the propagation walk.
inline constexpr int MNT_MARKED = 0x4000000;

inline constexpr int MNT_SHARED_MASK = MNT_UNBINDABLE;
inline constexpr int MNT_USER_SETTABLE_MASK =
	MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME | MNT_READONLY;
inline constexpr int MNT_ATIME_MASK = MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME;
inline constexpr int MNT_INTERNAL_FLAGS =
	MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED;
static_assert(MNT_USER_SETTABLE_MASK == 0x7f);
static_assert(MNT_ATIME_MASK == 0x38);
static_assert(MNT_INTERNAL_FLAGS == 0x7005200);

// The public part of a mount.
struct vfsmount {
	// Root of the mounted tree.
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
};

extern "C" {
// References. mntput clears the expiry mark before dropping.
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
int mnt_get_count(struct vfsmount *mnt);
void mnt_pin(struct vfsmount *mnt);
void mnt_unpin(struct vfsmount *mnt);

// Write access: 0 or -EROFS. The plain forms also enter the superblock's
// write section (waiting while it is frozen); the __ forms do not.
int mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
int __mnt_want_write(struct vfsmount *mnt);
void __mnt_drop_write(struct vfsmount *mnt);
int mnt_want_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
int __mnt_want_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);
int mnt_clone_write(struct vfsmount *mnt);
int __mnt_is_readonly(struct vfsmount *mnt);

// Kernel-internal mounts.
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
				void *data);
struct vfsmount *kern_mount_data(struct file_system_type *type, void *data);
void kern_unmount(struct vfsmount *mnt);
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name);

// The mount on top of path, referenced, or NULL.
struct vfsmount *lookup_mnt(struct path *path);

// Whole trees: copies for callers that walk them.
struct vfsmount *collect_mounts(struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root);

// 1 when the tree (or the mount) is not in use.
int may_umount_tree(struct vfsmount *mnt);
int may_umount(struct vfsmount *mnt);

// Automount expiry.
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
int finish_automount(struct vfsmount *m, struct path *path);

bool path_is_under(struct path *path1, struct path *path2);
int current_chrooted(void);
bool fs_fully_visible(struct file_system_type *type);

// The mount system call's body, with kernel strings and a kernel data page.
long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
	      void *data_page);
int copy_mount_options(const void *data, unsigned long *where);

// Start-up: the mount tables and the initial namespace around rootfs,
// whose type init_rootfs registers.
void mnt_init(void);
int init_rootfs(void);
}

static inline struct vfsmount *kern_mount(struct file_system_type *type)
{
	return kern_mount_data(type, nullptr);
}

// The mount call's work from user memory: the type, directory and device
// names and one page of options are copied in; fix_options, when given,
// rewrites the options page of a known type in place before the mount.
long mount_from_user(const char __user *dev_name, const char __user *dir_name, const char __user *type,
		     unsigned long flags, const void __user *data, void (*fix_options)(const char *type, char *page));
