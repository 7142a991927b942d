#pragma once
// File-change notification: the engine behind inotify, fanotify, directory
// notification and the audit watches. The VFS reports every file event
// through fsnotify and __fsnotify_parent; the engine finds the listeners
// (groups) that asked for it through their marks on the inode and on the
// mount, and hands the event to each group's back end, which queues a
// record or sends a signal.
//
// Lock order: a group's mark_mutex, then a mark's lock, then the object's
// lock (the inode's i_lock, or the d_lock of the mount's root dentry).
// notification_mutex and the destruction lock are never held with them.
// Object lists are read without locks inside fsnotify_mark_srcu.

#include <varno/atomic.h>
#include <varno/idr.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/srcu.h>
#include <varno/types.h>
#include <varno/wait.h>

struct dentry;
struct fasync_struct;
struct file;
struct inode;
struct path;
struct pid;
struct user_struct;
struct vfsmount;

// Event mask bits: an event, a mark's interest and an object's summary
// interest. The values are user interface (inotify and fanotify records).
inline constexpr u32 FSN_ACCESS = 0x00000001;
inline constexpr u32 FSN_MODIFY = 0x00000002;
inline constexpr u32 FSN_ATTRIB = 0x00000004;
inline constexpr u32 FSN_CLOSE_WRITE = 0x00000008;
inline constexpr u32 FSN_CLOSE_NOWRITE = 0x00000010;
inline constexpr u32 FSN_OPEN = 0x00000020;
inline constexpr u32 FSN_MOVED_FROM = 0x00000040;
inline constexpr u32 FSN_MOVED_TO = 0x00000080;
inline constexpr u32 FSN_CREATE = 0x00000100;
inline constexpr u32 FSN_DELETE = 0x00000200;
inline constexpr u32 FSN_DELETE_SELF = 0x00000400;
inline constexpr u32 FSN_MOVE_SELF = 0x00000800;
inline constexpr u32 FSN_UNMOUNT = 0x00002000;
inline constexpr u32 FSN_Q_OVERFLOW = 0x00004000;
inline constexpr u32 FSN_IN_IGNORED = 0x00008000;
inline constexpr u32 FSN_OPEN_PERM = 0x00010000;
inline constexpr u32 FSN_ACCESS_PERM = 0x00020000;
inline constexpr u32 FSN_EXCL_UNLINK = 0x04000000;
inline constexpr u32 FSN_EVENT_ON_CHILD = 0x08000000;
inline constexpr u32 FSN_DN_RENAME = 0x10000000;
inline constexpr u32 FSN_DN_MULTISHOT = 0x20000000;
inline constexpr u32 FSN_ISDIR = 0x40000000;
inline constexpr u32 FSN_IN_ONESHOT = 0x80000000;

inline constexpr u32 FSN_CLOSE = FSN_CLOSE_WRITE | FSN_CLOSE_NOWRITE;
inline constexpr u32 FSN_MOVE = FSN_MOVED_FROM | FSN_MOVED_TO;
// Events a watched directory may hear of its children.
inline constexpr u32 FSN_EVENTS_POSS_ON_CHILD = 0x000303FF;
inline constexpr u32 FSN_ALL_PERM_EVENTS = FSN_OPEN_PERM | FSN_ACCESS_PERM;
static_assert(FSN_EVENTS_POSS_ON_CHILD == (0x3FF | FSN_ALL_PERM_EVENTS));

// What the data argument of fsnotify points at.
enum : int {
	FSN_DATA_NONE = 0,  // nothing
	FSN_DATA_PATH = 1,  // a struct path (mount and dentry)
	FSN_DATA_INODE = 2, // a struct inode
};

// Mark flags.
inline constexpr unsigned int MARK_FLAG_INODE = 0x01;
inline constexpr unsigned int MARK_FLAG_VFSMOUNT = 0x02;
inline constexpr unsigned int MARK_FLAG_OBJECT_PINNED = 0x04;
inline constexpr unsigned int MARK_FLAG_IGNORED_SURV_MODIFY = 0x08;
inline constexpr unsigned int MARK_FLAG_ALIVE = 0x10;

struct fsnotify_group;
struct fsnotify_mark;

// One queued event; back ends embed it at the start of their records.
struct fsnotify_event {
	struct list_head list; // in the group's queue; self-linked when not queued
	struct inode *inode;   // compared when merging; no reference held
	u32 mask;
};

struct fsnotify_ops {
	int (*handle_event)(struct fsnotify_group *group, struct inode *inode, struct fsnotify_mark *inode_mark,
			    struct fsnotify_mark *vfsmount_mark, u32 mask, void *data, int data_type,
			    const unsigned char *file_name, u32 cookie);
	void (*free_group_priv)(struct fsnotify_group *group);
	void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
	void (*free_event)(struct fsnotify_event *event);
};

struct inotify_group_private_data {
	spinlock_t idr_lock; // guards idr
	struct idr idr;      // watch descriptor to mark
	struct user_struct *user;
};

struct fanotify_group_private_data {
	unsigned int f_flags; // open flags of the descriptors handed out
	unsigned int max_marks;
	struct user_struct *user;
};

// One listener instance.
struct fsnotify_group {
	atomic_t refcnt;
	const struct fsnotify_ops *ops;
	struct mutex notification_mutex;      // guards the queue fields below
	struct list_head notification_list;   // oldest first
	wait_queue_head_t notification_waitq; // readers and pollers
	unsigned int q_len;                   // the overflow event included
	unsigned int max_events;
	unsigned int priority;
	struct mutex mark_mutex; // guards marks_list and mark changes
	atomic_t num_marks;
	struct list_head marks_list; // newest first
	struct fasync_struct *fsn_fa;
	struct fsnotify_event *overflow_event;
	union {
		void *private_data;
		struct inotify_group_private_data inotify_data;
		struct fanotify_group_private_data fanotify_data;
	};
};

struct fsnotify_inode_mark {
	struct inode *inode;
	struct hlist_node i_list; // in inode->i_fsnotify_marks
	struct list_head free_i_list;
};

struct fsnotify_vfsmount_mark {
	struct vfsmount *mnt;
	struct hlist_node m_list; // in the mount's mnt_fsnotify_marks
	struct list_head free_m_list;
};

// One group's interest in one inode or mount.
struct fsnotify_mark {
	u32 mask; // lock
	atomic_t refcnt;
	struct fsnotify_group *group; // with a group reference while attached
	struct list_head g_list;      // in group->marks_list; mark_mutex
	spinlock_t lock;              // guards mask, ignored_mask, flags and the object
	union {
		struct fsnotify_inode_mark i;
		struct fsnotify_vfsmount_mark m;
	};
	u32 ignored_mask;          // lock
	unsigned int flags;        // MARK_FLAG_*; lock
	struct list_head destroy_list; // destroy_lock
	void (*free_mark)(struct fsnotify_mark *mark);
};

extern "C" {
extern struct srcu_struct fsnotify_mark_srcu;

// Reports one event on to_tell (and on the mount, for path data). 0, or
// the first refusal of a permission event.
int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_is, const unsigned char *file_name, u32 cookie);
// Reports an event of dentry (or of path's dentry) to its parent when the
// parent watches its children.
int __fsnotify_parent(struct path *path, struct dentry *dentry, u32 mask);
// Reports an event of an open file (mask complete, the directory bit
// included), unless it was opened without notification: to its parent,
// then to itself with its mount, as __fsnotify_parent and fsnotify would.
// 0, or the first refusal of a permission event.
int fsnotify_file(struct file *file, u32 mask);
void __fsnotify_update_child_dentry_flags(struct inode *inode);
void __fsnotify_inode_delete(struct inode *inode);
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);
u32 fsnotify_get_cookie(void);

// Groups.
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_destroy_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);

// The event queue. Remove, peek and is-empty need notification_mutex.
void fsnotify_init_event(struct fsnotify_event *event, struct inode *inode, u32 mask);
int fsnotify_add_notify_event(struct fsnotify_group *group, struct fsnotify_event *event,
			      int (*merge)(struct list_head *, struct fsnotify_event *));
struct fsnotify_event *fsnotify_remove_notify_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_peek_notify_event(struct fsnotify_group *group);
bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group);
void fsnotify_flush_notify(struct fsnotify_group *group);
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);

// Marks.
void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *mark));
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group, struct inode *inode,
		      struct vfsmount *mnt, int allow_dups);
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group, struct inode *inode,
			     struct vfsmount *mnt, int allow_dups);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_destroy_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group);
struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode);
struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group, struct vfsmount *mnt);
void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask);
void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask);
void fsnotify_recalc_inode_mask(struct inode *inode);
void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt);
void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags);
void fsnotify_clear_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_marks_by_inode(struct inode *inode);
void fsnotify_clear_marks_by_mount(struct vfsmount *mnt);
void fsnotify_unmount_inodes(struct list_head *list);
void fsnotify_duplicate_mark(struct fsnotify_mark *new_mark, struct fsnotify_mark *old);

// The file-handle part of an inotify or fanotify fdinfo line.
struct seq_file;
void fsnotify_show_fhandle(struct seq_file *m, struct inode *inode);

// Directory notification: fcntl's request and the close-time removal.
int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
void dnotify_flush(struct file *filp, void *id);
}
