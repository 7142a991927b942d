// Writeback state as the in-kernel tests look at it.
#pragma once

#include <varno/backing-dev.h>
#include <varno/fs.h>
#include <varno/spinlock.h>

// Whether the inode stands on any of the writeback context's three lists
// (dirty, under I/O, more I/O).
inline bool ktest_inode_listed(struct bdi_writeback *wb, struct inode *inode)
{
	SpinLockGuard guard(wb->list_lock);
	struct list_head *heads[] = {&wb->b_dirty, &wb->b_io, &wb->b_more_io};
	for (struct list_head *head : heads)
		for (struct list_head *p = head->next; p != head; p = p->next)
			if (p == &inode->i_wb_list)
				return true;
	return false;
}
