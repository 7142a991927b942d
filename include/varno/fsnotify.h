#pragma once
// The file-event hooks the VFS calls at each place a file changes: one call
// per place, after the change has succeeded. Each hook turns the change
// into the events of the notification engine (varno/fsnotify_backend.h):
// the object's own event, and the parent directory's event with the
// child's name.
//
// A hook on an object nobody watches costs a few mask tests: fsnotify
// returns at once when neither the inode nor the mount has a mark that
// wants the event, and __fsnotify_parent is not called at all when the
// dentry's parent does not watch its children.

#include <varno/audit.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/stat.h>

// Runs notify when error is 0; returns error. Lets a VFS routine that ends
// in `return op(...)` post its event in the same line.
template <typename Notify>
inline int fsnotify_on_success(int error, Notify &&notify)
{
	if (!error)
		notify();
	return error;
}

inline u32 fsnotify_dir_bit(const struct inode *inode) { return S_ISDIR(inode->i_mode) ? FSN_ISDIR : 0; }

// The parent-watched flag of dentry, from its parent's summary mask;
// d_lock held. Called when a dentry gains an inode or moves.
inline void fsnotify_update_parent_watched_locked(struct dentry *dentry)
{
	struct inode *pinode = dentry->d_parent ? dentry->d_parent->d_inode : nullptr;
	const u32 pmask = pinode ? READ_ONCE(pinode->i_fsnotify_mask) : 0;
	if ((pmask & FSN_EVENT_ON_CHILD) && (pmask & FSN_EVENTS_POSS_ON_CHILD))
		dentry->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
	else
		dentry->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

// A moved dentry hears of its new parent's interest; d_lock held.
inline void fsnotify_d_move(struct dentry *dentry) { fsnotify_update_parent_watched_locked(dentry); }

// Whether dentry's parent watches its children: the first test of
// __fsnotify_parent, made in line so that an event of an object whose
// parent nobody watches costs no call. A dentry gets the flag (under its
// d_lock) before any event that its parent wants can be raised.
inline bool fsnotify_parent_watched(const struct dentry *dentry)
{
	return dentry && (READ_ONCE(dentry->d_flags) & DCACHE_FSNOTIFY_PARENT_WATCHED);
}

// An event of an open file: to its parent, then to itself (with the mount),
// in one call.
inline void fsnotify_file_event(struct file *file, u32 mask)
{
	fsnotify_file(file, mask | fsnotify_dir_bit(file_inode(file)));
}

inline void fsnotify_access(struct file *file) { fsnotify_file_event(file, FSN_ACCESS); }
inline void fsnotify_modify(struct file *file) { fsnotify_file_event(file, FSN_MODIFY); }
inline void fsnotify_open(struct file *file) { fsnotify_file_event(file, FSN_OPEN); }
// The close event of a file: whether it was open for writing.
inline u32 fsnotify_close_mask(const struct file *file)
{
	return (file->f_mode & FMODE_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE;
}
inline void fsnotify_close(struct file *file) { fsnotify_file_event(file, fsnotify_close_mask(file)); }

// An event of a dentry's inode that is not a file event (attributes).
inline void fsnotify_dentry_event(struct dentry *dentry, u32 mask)
{
	struct inode *inode = dentry->d_inode;
	mask |= fsnotify_dir_bit(inode);
	if (fsnotify_parent_watched(dentry))
		__fsnotify_parent(nullptr, dentry, mask);
	fsnotify(inode, mask, inode, FSN_DATA_INODE, nullptr, 0);
}

// An attribute change through notify_change, by the attributes it set.
inline void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
	u32 mask = 0;
	if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
		mask |= FSN_ATTRIB;
	if (ia_valid & ATTR_SIZE)
		mask |= FSN_MODIFY;
	// Both times at once is a utimes: an attribute change.
	if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
		mask |= FSN_ATTRIB;
	else if (ia_valid & ATTR_ATIME)
		mask |= FSN_ACCESS;
	else if (ia_valid & ATTR_MTIME)
		mask |= FSN_MODIFY;
	if (mask)
		fsnotify_dentry_event(dentry, mask);
}

inline void fsnotify_xattr(struct dentry *dentry) { fsnotify_dentry_event(dentry, FSN_ATTRIB); }

// A name appeared in dir for dentry's inode (create, mknod, symlink, mkdir).
// The audited call collects the new entry too.
inline void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
	audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
	struct inode *inode = dentry->d_inode;
	fsnotify(dir, FSN_CREATE | (inode ? fsnotify_dir_bit(inode) : 0), inode, FSN_DATA_INODE,
		 reinterpret_cast<const unsigned char *>(dentry->d_name.name), 0);
}

// A new hard link new_dentry in dir to inode: its link count changed.
inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
	audit_inode_child(dir, new_dentry, AUDIT_TYPE_CHILD_CREATE);
	fsnotify(inode, FSN_ATTRIB, inode, FSN_DATA_INODE, nullptr, 0);
	fsnotify(dir, FSN_CREATE, inode, FSN_DATA_INODE, reinterpret_cast<const unsigned char *>(new_dentry->d_name.name),
		 0);
}

// inode lost a name: its link count changed, and with no name left it is
// gone for its watchers, whose marks go with it.
inline void fsnotify_name_dropped(struct inode *inode)
{
	if (!S_ISDIR(inode->i_mode))
		fsnotify(inode, FSN_ATTRIB, inode, FSN_DATA_INODE, nullptr, 0);
	if (inode->i_nlink == 0 || S_ISDIR(inode->i_mode)) {
		fsnotify(inode, FSN_DELETE_SELF, inode, FSN_DATA_INODE, nullptr, 0);
		__fsnotify_inode_delete(inode);
	}
}

// dentry's name was removed from dir (unlink or rmdir); called before the
// dentry turns negative.
inline void fsnotify_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	fsnotify(dir, FSN_DELETE | fsnotify_dir_bit(inode), inode, FSN_DATA_INODE,
		 reinterpret_cast<const unsigned char *>(dentry->d_name.name), 0);
	fsnotify_name_dropped(inode);
}

// The events of one rename: the old name leaves old_dir and the new one
// arrives in new_dir under one cookie (the leaving half marked as a rename
// inside one directory when the directories are the same), the moved
// object hears it moved, and an overwritten target loses its name. An
// exchange moves the target the other way with a cookie of its own. The
// old name is copied before the move, and only when someone may be
// listening.
class FsnotifyRename {
public:
	FsnotifyRename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
		       unsigned int flags, const int &error)
		: old_dir_(old_dir), new_dir_(new_dir), old_dentry_(old_dentry), source_(old_dentry->d_inode),
		  target_(new_dentry->d_inode), exchange_(flags & RENAME_EXCHANGE), error_(error)
	{
		const u32 watched = old_dir->i_fsnotify_mask | new_dir->i_fsnotify_mask |
				    (source_ ? source_->i_fsnotify_mask : 0) | (target_ ? target_->i_fsnotify_mask : 0);
		wanted_ = watched != 0;
		if (!wanted_)
			return;
		const u32 len = old_dentry->d_name.len < sizeof(old_name_) - 1 ? old_dentry->d_name.len
									    : static_cast<u32>(sizeof(old_name_) - 1);
		for (u32 i = 0; i < len; i++)
			old_name_[i] = old_dentry->d_name.name[i];
		old_name_[len] = '\0';
	}
	~FsnotifyRename()
	{
		if (!wanted_ || error_ || !source_)
			return;
		// After the move old_dentry carries the source's new name, which
		// under an exchange is the name the target left.
		const unsigned char *new_name = reinterpret_cast<const unsigned char *>(old_dentry_->d_name.name);
		post_move(old_dir_, old_name_, new_dir_, new_name, source_, !exchange_ ? target_ : nullptr);
		if (exchange_ && target_)
			post_move(new_dir_, new_name, old_dir_, old_name_, target_, nullptr);
	}
	FsnotifyRename(const FsnotifyRename &) = delete;
	FsnotifyRename &operator=(const FsnotifyRename &) = delete;

private:
	// inode moved from from_dir/from_name to to_dir/to_name, replacing
	// replaced (NULL when nothing was overwritten).
	static void post_move(struct inode *from_dir, const unsigned char *from_name, struct inode *to_dir,
			      const unsigned char *to_name, struct inode *inode, struct inode *replaced)
	{
		const u32 cookie = fsnotify_get_cookie();
		const u32 bits = FSN_EVENT_ON_CHILD | fsnotify_dir_bit(inode);
		const u32 same_dir = from_dir == to_dir ? FSN_DN_RENAME : 0;
		fsnotify(from_dir, FSN_MOVED_FROM | bits | same_dir, inode, FSN_DATA_INODE, from_name, cookie);
		fsnotify(to_dir, FSN_MOVED_TO | bits, inode, FSN_DATA_INODE, to_name, cookie);
		if (replaced && replaced != inode)
			fsnotify_name_dropped(replaced);
		fsnotify(inode, FSN_MOVE_SELF, inode, FSN_DATA_INODE, nullptr, 0);
	}

	struct inode *old_dir_;
	struct inode *new_dir_;
	struct dentry *old_dentry_;
	struct inode *source_;
	struct inode *target_;
	bool exchange_;
	const int &error_;
	bool wanted_ = false;
	unsigned char old_name_[256];
};
