#pragma once
// The quick exit of the file events, for the VFS paths that run it at
// every read and write: whether anyone may hear an event, decided in line
// from the summary masks and mark lists the inode and the mount keep.

#include "../mount.h"

#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/fsnotify_backend.h>

// Whether an event on to_tell (seen through mnt, NULL when the event has
// no path) can reach a mark: a modify event walks whatever marks there are,
// for it clears their ignored masks; any other event only a mark that may
// want it. Nothing can be on the lists before the engine is up.
__always_inline bool fsnotify_object_may_hear(const struct inode *to_tell, const struct mount *mnt, u32 mask)
{
	const u32 test_mask = mask & ~FSN_EVENT_ON_CHILD;
	const u32 inode_mask = READ_ONCE(to_tell->i_fsnotify_mask);
	const u32 mnt_mask = mnt ? READ_ONCE(mnt->mnt_fsnotify_mask) : 0;
	if (!(mask & FSN_MODIFY))
		return (test_mask & inode_mask) || (test_mask & mnt_mask);
	return (inode_mask | mnt_mask) || !hlist_empty(&to_tell->i_fsnotify_marks) ||
	       (mnt && !hlist_empty(&mnt->mnt_fsnotify_marks));
}

// The tests fsnotify_file makes first: whether an event of an open file
// may be heard, by its parent when the parent watches its children, or by
// the file's own inode or mount.
__always_inline bool fsnotify_file_may_be_heard(const struct file *file, u32 mask)
{
	if (file->f_mode & FMODE_NONOTIFY)
		return false;
	if (unlikely(fsnotify_parent_watched(file->f_path.dentry)))
		return true;
	const struct mount *mnt = file->f_path.mnt ? real_mount(file->f_path.mnt) : nullptr;
	return fsnotify_object_may_hear(file_inode(file), mnt, mask);
}

extern "C" {
// The rest of fsnotify_file, once fsnotify_file_may_be_heard let the event
// through: the parent hears it when it watches its children, then the
// file's own inode and mount.
int fsnotify_file_heard(struct file *file, u32 mask);
}

// fsnotify_file_event with its tests in line: the call is made only when
// someone may hear the event, and goes straight to the rest.
__always_inline void fsnotify_file_event_in_line(struct file *file, u32 mask)
{
	mask |= fsnotify_dir_bit(file_inode(file));
	if (unlikely(fsnotify_file_may_be_heard(file, mask)))
		fsnotify_file_heard(file, mask);
}
