// A block-device inode made bad: it stops being a device node, every
// operation of both tables answers -EIO (poll POLLERR), what it was keeps
// its number and size, and writeback never calls the file system's
// write_inode for it.
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/writeback.h>
#include <uapi/varno/stat.h>

#include "vfs_test_sb.h"

extern const struct file_operations def_blk_fops;

KTEST(bad_inode, a_block_device_inode_fails_every_call_and_writeback_skips_it)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *inode = iget_locked(sb, 1300);
	KT_ASSERT(inode && (inode->i_state & I_NEW));
	init_special_inode(inode, S_IFBLK | 0600, MKDEV(7, 3));
	i_size_write(inode, 4096);
	unlock_new_inode(inode);
	KT_EXPECT(inode->i_fop == &def_blk_fops);

	mark_inode_dirty_sync(inode);
	make_bad_inode(inode);
	KT_EXPECT(is_bad_inode(inode));
	KT_EXPECT(inode_unhashed(inode));
	KT_EXPECT_EQ(inode->i_mode, static_cast<umode_t>(S_IFREG));
	// Nothing else of the inode changes.
	KT_EXPECT_EQ(inode->i_rdev, MKDEV(7, 3));
	KT_EXPECT_EQ(i_size_read(inode), 4096);

	const struct file_operations *f = inode->i_fop;
	KT_EXPECT(f != &def_blk_fops);
	const long eio = -EIO;
	const long file_results[] = {
		f->llseek(nullptr, 0, 0),
		f->read(nullptr, nullptr, 0, nullptr),
		f->write(nullptr, nullptr, 0, nullptr),
		f->aio_read(nullptr, nullptr, 0, 0),
		f->aio_write(nullptr, nullptr, 0, 0),
		f->iterate(nullptr, nullptr),
		f->unlocked_ioctl(nullptr, 0, 0),
		f->compat_ioctl(nullptr, 0, 0),
		f->mmap(nullptr, nullptr),
		f->open(inode, nullptr),
		f->flush(nullptr, nullptr),
		f->release(inode, nullptr),
		f->fsync(nullptr, 0, 0, 0),
		f->aio_fsync(nullptr, 0),
		f->fasync(0, nullptr, 0),
		f->lock(nullptr, 0, nullptr),
		f->sendpage(nullptr, nullptr, 0, 0, nullptr, 0),
		static_cast<long>(f->get_unmapped_area(nullptr, 0, 0, 0, 0)),
		f->check_flags(0),
		f->flock(nullptr, 0, nullptr),
		f->splice_write(nullptr, nullptr, nullptr, 0, 0),
		f->splice_read(nullptr, nullptr, nullptr, 0, 0),
	};
	for (long r : file_results)
		KT_EXPECT_EQ(r, eio);
	KT_EXPECT_EQ(f->poll(nullptr, nullptr), 0x8U); // POLLERR
	KT_EXPECT(!f->read_iter && !f->write_iter && !f->setlease && !f->fallocate && !f->show_fdinfo);

	const struct inode_operations *op = inode->i_op;
	struct dentry *found = op->lookup(inode, nullptr, 0);
	KT_EXPECT(IS_ERR(found) && PTR_ERR(found) == -EIO);
	const long inode_results[] = {
		op->permission(inode, 0),
		op->readlink(nullptr, nullptr, 0),
		op->create(inode, nullptr, 0, false),
		op->link(nullptr, inode, nullptr),
		op->unlink(inode, nullptr),
		op->symlink(inode, nullptr, nullptr),
		op->mkdir(inode, nullptr, 0),
		op->rmdir(inode, nullptr),
		op->mknod(inode, nullptr, 0, 0),
		op->rename(inode, nullptr, inode, nullptr),
		op->setattr(nullptr, nullptr),
		op->getattr(nullptr, nullptr, nullptr),
		op->setxattr(nullptr, nullptr, nullptr, 0, 0),
		op->getxattr(nullptr, nullptr, nullptr, 0),
		op->listxattr(nullptr, nullptr, 0),
		op->removexattr(nullptr, nullptr),
	};
	for (long r : inode_results)
		KT_EXPECT_EQ(r, eio);
	KT_EXPECT(!op->follow_link && !op->put_link && !op->get_acl && !op->atomic_open && !op->tmpfile);

	// Writeback passes it by: the file system's write_inode is not
	// called, and the dirty state goes.
	KT_EXPECT_EQ(write_inode_now(inode, 1), 0);
	KT_EXPECT_EQ(test_counts(sb)->written, 0);
	KT_EXPECT_EQ(inode->i_state & I_DIRTY, 0UL);
	iput(inode);
}
