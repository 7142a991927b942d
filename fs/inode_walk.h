// The walk over a superblock's inodes that have pages in their cache, for
// the passes that write or drop those caches.
#pragma once

#include <varno/fs.h>
#include <varno/spinlock.h>

// Calls fn(inode) for every inode of sb whose cache holds pages, skipping
// the new and the dying ones. A reference to the inode visited keeps the
// walk's place in the list while the lock is let go for the call; the one
// before it is dropped only then, since a last reference evicts and takes
// the list lock. Nothing is marked on the inodes, so walks running at once
// each see every inode.
template <typename Fn>
void for_each_cached_inode(struct super_block *sb, Fn fn)
{
	struct inode *inode, *old_inode = nullptr;
	{
		SpinLockGuard list_guard(inode_sb_list_lock);
		list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
			{
				SpinLockGuard inode_guard(inode->i_lock);
				if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
				    inode->i_mapping->nrpages == 0)
					continue;
				__iget(inode);
			}
			list_guard.call_unlocked([&] {
				if (old_inode)
					iput(old_inode);
				old_inode = inode;
				fn(inode);
			});
		}
	}
	if (old_inode)
		iput(old_inode);
}
