// The devices controller's checks, called by the file-system core when a
// device special file's permission is tested and before a device node is
// made: a task's devices group decides which devices it may open for
// reading or writing and which nodes it may create.
#pragma once

#include <uapi/varno/stat.h>
#include <varno/fs.h>
#include <varno/types.h>

extern "C" {
// 0 or -EPERM for a character or block device inode by the current task's
// group; mask as for inode permission (read 4, write 2).
int __devcgroup_inode_permission(struct inode *inode, int mask);
// 0 or -EPERM for creating a node of this mode and device; 0 for other
// file types.
int devcgroup_inode_mknod(int mode, dev_t dev);
// 0 or -EPERM for one access by the current task's group.
int __devcgroup_check_permission(short type, u32 major, u32 minor, short access);
}

// Only device special files with a device number are the group's concern.
static inline int devcgroup_inode_permission(struct inode *inode, int mask)
{
	if (likely(!inode->i_rdev))
		return 0;
	if (!S_ISBLK(inode->i_mode) && !S_ISCHR(inode->i_mode))
		return 0;
	return __devcgroup_inode_permission(inode, mask);
}
