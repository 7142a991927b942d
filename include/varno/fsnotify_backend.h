#pragma once
// File-change notification: the entry points through which the rest of the
// kernel raises events. Watchers place marks on inodes and mounts; none can
// be placed yet (there is no inotify or fanotify), so every event finds
// nobody to tell and the entry points answer 0. The callers stand already,
// so that watchers need no new call sites when they come.

#include <varno/types.h>

struct dentry;
struct inode;
struct path;

// Permission events: a watcher may refuse them.
inline constexpr u32 FS_OPEN_PERM = 0x00010000;
inline constexpr u32 FS_ACCESS_PERM = 0x00020000;

// Child-event watching by the parent's marks.
inline constexpr u32 FS_EVENT_ON_CHILD = 0x08000000;
inline constexpr u32 FS_EVENTS_POSS_ON_CHILD = 0x303ff;

// What the data argument of fsnotify points at.
enum : int {
	FSNOTIFY_EVENT_NONE = 0,
	FSNOTIFY_EVENT_PATH = 1,
	FSNOTIFY_EVENT_INODE = 2,
};

extern "C" {
// Tells the watchers of dentry's parent, when the parent watches its
// children. 0, or a watcher's refusal of a permission event.
int __fsnotify_parent(struct path *path, struct dentry *dentry, u32 mask);
// Tells the watchers of the inode (and of the mount, for path data).
// 0, or a watcher's refusal of a permission event.
int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_is, const unsigned char *file_name, u32 cookie);
}
