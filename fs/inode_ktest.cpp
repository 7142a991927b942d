// In-kernel tests of the inode cache and of bad inodes, on a bare test
// superblock.
#include <uapi/varno/fcntl.h>
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/completion.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs_struct.h>
#include <varno/kdev_t.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_tracepoint.h>
#include <varno/sched.h>
#include <varno/syscalls.h>
#include <varno/timer.h>
#include <varno/uaccess.h>

#include "vfs_test_sb.h"

namespace {

bool on_lru(struct inode *inode) { return !list_empty(&inode->i_lru); }

} // namespace

KTEST(inode, iget_creates_once_and_finds_again)
{
	test_sb_scope sb;
	KT_ASSERT(sb);

	struct inode *inode = iget_locked(sb, 42);
	KT_ASSERT(inode);
	KT_EXPECT(inode->i_state & I_NEW);
	KT_EXPECT_EQ(atomic_read(&inode->i_count), 1);
	KT_EXPECT_EQ(inode->i_ino, 42UL);
	KT_EXPECT_EQ(inode->i_nlink, 1U);
	KT_EXPECT(inode->i_mapping == &inode->i_data);
	KT_EXPECT(!inode_unhashed(inode));
	KT_EXPECT(!list_empty(&inode->i_sb_list));
	inode->i_mode = S_IFREG | 0644;
	unlock_new_inode(inode);
	KT_EXPECT(!(inode->i_state & I_NEW));

	KT_EXPECT(iget_locked(sb, 42) == inode);
	KT_EXPECT(ilookup(sb, 42) == inode);
	KT_EXPECT_EQ(atomic_read(&inode->i_count), 3);
	KT_EXPECT(ilookup(sb, 43) == nullptr);
	iput(inode);
	iput(inode);

	// Linked, on an active superblock: cached on the LRU, not evicted.
	iput(inode);
	KT_EXPECT_EQ(test_counts(sb)->evicted, 0);
	KT_EXPECT(inode->i_state & I_REFERENCED);
	KT_EXPECT(on_lru(inode));

	// Found again from the LRU; the last put of an unlinked inode evicts.
	KT_EXPECT(ilookup(sb, 42) == inode);
	clear_nlink(inode);
	KT_EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1L);
	iput(inode);
	KT_EXPECT_EQ(test_counts(sb)->evicted, 1);
	KT_EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0L);
	KT_EXPECT(ilookup(sb, 42) == nullptr);

}

namespace {

struct racer {
	struct super_block *sb;
	unsigned long ino;
	struct inode *found;
	struct completion done;
	struct task_struct *task;

	// Waits until the racing lookup has gone to sleep (or, wrongly, ended).
	bool asleep_or_done()
	{
		return ktest_wait_bounded([this] {
			return completion_done(&done) || (READ_ONCE(task->state) == TASK_UNINTERRUPTIBLE &&
							  !READ_ONCE(task->on_rq));
		}, 60 * HZ);
	}
	~racer()
	{
		if (task)
			put_task_struct(task);
	}
};

int iget_racer(void *data)
{
	auto *r = static_cast<struct racer *>(data);
	r->found = iget_locked(r->sb, r->ino);
	complete(&r->done);
	return 0;
}

int ilookup_racer(void *data)
{
	auto *r = static_cast<struct racer *>(data);
	r->found = ilookup(r->sb, r->ino);
	complete(&r->done);
	return 0;
}

// Inode ino of sb, new and still being set up by the caller, with a thread
// started on fn to look it up meanwhile; nullptr when either failed.
struct inode *race_on_new_inode(struct racer *r, struct super_block *sb, unsigned long ino, int (*fn)(void *),
				const char *name)
{
	struct inode *inode = iget_locked(sb, ino);
	if (!inode || !(inode->i_state & I_NEW))
		return nullptr;
	r->sb = sb;
	r->ino = ino;
	r->found = nullptr;
	init_completion(&r->done);
	struct task_struct *task = kthread_create(fn, r, name);
	if (IS_ERR(task))
		return nullptr;
	get_task_struct(task);
	r->task = task;
	wake_up_process(task);
	return inode;
}

} // namespace

KTEST(inode, a_second_iget_waits_for_the_new_inode)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct racer r{};
	struct inode *inode = race_on_new_inode(&r, sb, 7, iget_racer, "kt_iget");
	KT_ASSERT(inode);
	KT_ASSERT(r.asleep_or_done());
	// Still being set up: the other lookup sleeps.
	KT_EXPECT(!completion_done(&r.done));
	inode->i_mode = S_IFREG;
	unlock_new_inode(inode);
	wait_for_completion(&r.done);
	KT_EXPECT(r.found == inode);
	KT_EXPECT_EQ(atomic_read(&inode->i_count), 2);
	iput(r.found);
	iput(inode);
}

KTEST(inode, a_failed_setup_hands_waiters_a_bad_inode)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct racer r{};
	struct inode *inode = race_on_new_inode(&r, sb, 9, ilookup_racer, "kt_ilookup");
	KT_ASSERT(inode);
	KT_ASSERT(r.asleep_or_done());
	iget_failed(inode);
	wait_for_completion(&r.done);
	// The waiter either met the bad inode or, once it was unhashed,
	// nothing at all.
	if (r.found) {
		KT_EXPECT(is_bad_inode(r.found));
		iput(r.found);
	}
	KT_EXPECT(ilookup(sb, 9) == nullptr);

	// A fresh lookup builds a new inode.
	struct inode *fresh = test_inode(sb, 9, S_IFREG | 0600);
	KT_ASSERT(fresh);
	KT_EXPECT(!is_bad_inode(fresh));
	iput(fresh);
}

KTEST(inode, insert_locked_refuses_a_live_number)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *live = test_inode(sb, 100, S_IFREG);
	KT_ASSERT(live);

	struct inode *dup = new_inode(sb);
	KT_ASSERT(dup);
	dup->i_ino = 100;
	KT_EXPECT_EQ(insert_inode_locked(dup), -EBUSY);
	KT_EXPECT(inode_unhashed(dup));

	// Once the live one is gone (a failed set-up unhashes it) the insert
	// succeeds.
	make_bad_inode(live);
	KT_EXPECT_EQ(insert_inode_locked(dup), 0);
	KT_EXPECT(dup->i_state & I_NEW);
	KT_EXPECT(ilookup5_nowait(sb, 100, [](struct inode *i, void *) { return i->i_ino == 100 ? 1 : 0; },
				  nullptr) == dup);
	iput(dup);
	unlock_new_inode(dup);
	clear_nlink(dup);
	iput(dup);
	iput(live);
}

KTEST(inode, iget5_uses_the_file_system_key)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	static unsigned long key = 0xabcdef;
	auto test = [](struct inode *i, void *data) { return i->i_private == data ? 1 : 0; };
	auto set = [](struct inode *i, void *data) {
		i->i_private = data;
		i->i_ino = 5000;
		return 0;
	};
	struct inode *a = iget5_locked(sb, key, test, set, &key);
	KT_ASSERT(a && (a->i_state & I_NEW));
	KT_EXPECT_EQ(a->i_ino, 5000UL);
	unlock_new_inode(a);
	KT_EXPECT(iget5_locked(sb, key, test, set, &key) == a);
	KT_EXPECT(ilookup5(sb, key, test, &key) == a);
	KT_EXPECT_EQ(atomic_read(&a->i_count), 3);
	// A failing set gives NULL and leaves nothing behind.
	static unsigned long other = 1;
	KT_EXPECT(iget5_locked(sb, other, test, [](struct inode *, void *) { return -ENOMEM; }, &other) == nullptr);
	KT_EXPECT(ilookup5(sb, other, test, &other) == nullptr);
	iput(a);
	iput(a);
	iput(a);
}

KTEST(inode, iunique_skips_hashed_numbers)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	const unsigned long first = iunique(sb, 1000);
	KT_EXPECT(first > 1000);
	const unsigned long second = iunique(sb, 1000);
	KT_EXPECT_EQ(second, first + 1);
	struct inode *taken = test_inode(sb, second + 1, S_IFREG);
	KT_ASSERT(taken);
	KT_EXPECT_EQ(iunique(sb, 1000), second + 2);
	iput(taken);
}

KTEST(inode, get_next_ino_hands_out_distinct_numbers)
{
	unsigned int prev = get_next_ino();
	KT_EXPECT(prev != 0);
	for (int i = 0; i < 3000; i++) {
		const unsigned int next = get_next_ino();
		KT_ASSERT(next != 0);
		KT_ASSERT(next != prev);
		prev = next;
	}
}

KTEST(inode, link_counts_keep_the_remove_count)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *inode = new_inode(sb);
	KT_ASSERT(inode);
	set_nlink(inode, 2);
	drop_nlink(inode);
	KT_EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0L);
	drop_nlink(inode);
	KT_EXPECT_EQ(inode->i_nlink, 0U);
	KT_EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1L);
	// An unnamed temporary file may be linked again.
	inode->i_state |= I_LINKABLE;
	inc_nlink(inode);
	KT_EXPECT_EQ(inode->i_nlink, 1U);
	KT_EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0L);
	set_nlink(inode, 0);
	KT_EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1L);
	set_nlink(inode, 3);
	KT_EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0L);
	clear_nlink(inode);
	// Unhashed with no links: the last put evicts it and settles the count.
	iput(inode);
	KT_EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0L);
	KT_EXPECT_EQ(test_counts(sb)->evicted, 1);
}

KTEST(inode, idle_inodes_get_a_second_chance_on_the_lru)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *inode = test_inode(sb, 300, S_IFREG);
	KT_ASSERT(inode);
	iput(inode);
	KT_ASSERT(on_lru(inode));
	const long unused = get_nr_inodes_unused();
	KT_EXPECT(unused >= 1);

	// First pass: referenced, rotated. Second pass: freed.
	KT_EXPECT_EQ(prune_icache_sb(sb, 10, 0), 0L);
	KT_EXPECT_EQ(test_counts(sb)->evicted, 0);
	KT_EXPECT(!(inode->i_state & I_REFERENCED));
	KT_EXPECT_EQ(prune_icache_sb(sb, 10, 0), 1L);
	KT_EXPECT_EQ(test_counts(sb)->evicted, 1);
	KT_EXPECT(ilookup(sb, 300) == nullptr);

	// A referenced inode found on the LRU leaves it.
	inode = test_inode(sb, 301, S_IFREG);
	KT_ASSERT(inode);
	iput(inode);
	KT_ASSERT(ilookup(sb, 301) == inode);
	KT_EXPECT(on_lru(inode));
	KT_EXPECT_EQ(prune_icache_sb(sb, 10, 0), 1L);
	KT_EXPECT(!on_lru(inode));
	KT_EXPECT_EQ(test_counts(sb)->evicted, 1);
	iput(inode);
}

KTEST(inode, invalidate_reports_busy_inodes)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *busy = test_inode(sb, 400, S_IFREG);
	struct inode *idle = test_inode(sb, 401, S_IFREG);
	KT_ASSERT(busy && idle);
	iput(idle);
	KT_EXPECT(invalidate_inodes(sb, false));
	KT_EXPECT_EQ(test_counts(sb)->evicted, 1);
	KT_EXPECT(ilookup(sb, 401) == nullptr);
	iput(busy);
	KT_EXPECT(!invalidate_inodes(sb, false));
	KT_EXPECT_EQ(test_counts(sb)->evicted, 2);
}

KTEST(inode, a_superblock_going_away_writes_before_evicting)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *inode = test_inode(sb, 500, S_IFREG);
	KT_ASSERT(inode);
	mark_inode_dirty_sync(inode);
	sb->s_flags &= ~MS_ACTIVE;
	iput(inode);
	KT_EXPECT_EQ(test_counts(sb)->written_sync, 1);
	KT_EXPECT_EQ(test_counts(sb)->evicted, 1);
}

KTEST(inode, bad_inodes_fail_every_operation)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *inode = test_inode(sb, 600, S_IFDIR | 0755);
	KT_ASSERT(inode);
	KT_EXPECT(!is_bad_inode(inode));
	make_bad_inode(inode);
	KT_EXPECT(is_bad_inode(inode));
	KT_EXPECT(inode_unhashed(inode));
	KT_EXPECT_EQ(inode->i_mode, static_cast<umode_t>(S_IFREG));

	const struct inode_operations *op = inode->i_op;
	struct dentry *res = op->lookup(inode, nullptr, 0);
	KT_EXPECT(IS_ERR(res) && PTR_ERR(res) == -EIO);
	KT_EXPECT_EQ(op->permission(inode, 0), -EIO);
	KT_EXPECT_EQ(op->getattr(nullptr, nullptr, nullptr), -EIO);
	KT_EXPECT_EQ(op->mkdir(inode, nullptr, 0), -EIO);
	KT_EXPECT_EQ(op->getxattr(nullptr, "x", nullptr, 0), static_cast<ssize_t>(-EIO));
	KT_EXPECT(op->follow_link == nullptr);
	const struct file_operations *fop = inode->i_fop;
	KT_EXPECT_EQ(fop->open(inode, nullptr), -EIO);
	KT_EXPECT_EQ(fop->read(nullptr, nullptr, 0, nullptr), static_cast<ssize_t>(-EIO));
	KT_EXPECT_EQ(fop->poll(nullptr, nullptr), 0x8U);
	KT_EXPECT(fop->read_iter == nullptr);
	iput(inode);
}

KTEST(inode, owner_and_special_files)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *dir = new_inode(sb);
	struct inode *inode = new_inode(sb);
	KT_ASSERT(dir && inode);
	dir->i_mode = S_IFDIR | S_ISGID | 0775;
	dir->i_gid = KGIDT_INIT(77);
	inode_init_owner(inode, dir, S_IFDIR | 0755);
	KT_EXPECT(gid_eq(inode->i_gid, KGIDT_INIT(77)));
	KT_EXPECT(inode->i_mode & S_ISGID);
	KT_EXPECT(uid_eq(inode->i_uid, current_fsuid()));

	const struct file_operations *before = inode->i_fop;
	init_special_inode(inode, S_IFREG | 0644, 0x00100001);
	KT_EXPECT(inode->i_fop == before);
	KT_EXPECT_EQ(inode->i_rdev, 0U);
	init_special_inode(inode, S_IFCHR | 0644, 0x00100001);
	KT_EXPECT_EQ(inode->i_rdev, 0x00100001U);

	KT_EXPECT_EQ(inode_needs_sync(inode), 0);
	sb->s_flags |= MS_DIRSYNC;
	KT_EXPECT_EQ(inode_needs_sync(dir), 1);
	KT_EXPECT_EQ(inode_needs_sync(inode), 0);
	inode_set_flags(inode, S_SYNC, S_SYNC | S_APPEND);
	KT_EXPECT_EQ(inode_needs_sync(inode), 1);
	sb->s_flags &= ~MS_DIRSYNC;

	clear_nlink(inode);
	clear_nlink(dir);
	iput(inode);
	iput(dir);
}

KTEST(inode, evicting_a_block_special_file_unbinds_it_from_its_device)
{
	if (!current->fs || !current->fs->root.mnt)
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	// A number no disk claims: opening binds the node, then fails.
	const dev_t dev = MKDEV(250, 77);
	if (sys_mknod("/kt_bdnode", S_IFBLK | 0600, new_encode_dev(dev)))
		KT_SKIP("the root file system cannot hold a device node");
	struct block_device *bdev = bdget(dev);
	KT_ASSERT(bdev);
	const int before = atomic_read(&bdev->bd_inode->i_count);
	long fd = sys_open("/kt_bdnode", O_RDONLY, 0);
	if (fd >= 0)
		sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	KT_EXPECT(!list_empty(&bdev->bd_inodes));
	KT_EXPECT_EQ(atomic_read(&bdev->bd_inode->i_count), before + 1);

	// The last link goes and nothing holds the node: it is evicted now,
	// and the device must neither list it nor keep its reference.
	KT_ASSERT_EQ(sys_unlink("/kt_bdnode"), 0L);
	KT_EXPECT(list_empty(&bdev->bd_inodes));
	KT_EXPECT_EQ(atomic_read(&bdev->bd_inode->i_count), before);
	bdput(bdev);
}

KTEST(inode, inodes_of_a_block_device_file_system_share_its_backing_information)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	// Only the device inode's mapping is read: a stand-in device will do.
	static struct backing_dev_info device_bdi;
	static struct address_space device_mapping;
	struct inode *device_inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	KT_ASSERT(device_inode);
	device_mapping.backing_dev_info = &device_bdi;
	device_inode->i_mapping = &device_mapping;
	struct block_device device = {};
	device.bd_inode = device_inode;

	sb->s_bdev = &device;
	struct inode *inode = new_inode(sb);
	sb->s_bdev = nullptr;
	KT_ASSERT(inode);
	KT_EXPECT(inode->i_data.backing_dev_info == &device_bdi);
	inode->i_data.backing_dev_info = &default_backing_dev_info;
	clear_nlink(inode);
	iput(inode);

	struct inode *plain = new_inode(sb);
	KT_ASSERT(plain);
	KT_EXPECT(plain->i_data.backing_dev_info == &default_backing_dev_info);
	clear_nlink(plain);
	iput(plain);
	kfree(device_inode);
}

KTEST(inode, the_lru_drops_clean_buffers_before_freeing_and_keeps_dirty_ones)
{
	test_sb_scope sb;
	KT_ASSERT(sb);
	struct inode *inode = test_inode(sb, 310, S_IFREG);
	KT_ASSERT(inode);
	// One metadata buffer associated with the inode, as a block file
	// system's mark_buffer_dirty_inode leaves it.
	static struct address_space buffer_mapping;
	spin_lock_init(&buffer_mapping.private_lock);
	static struct buffer_head bh;
	bh = {};
	INIT_LIST_HEAD(&bh.b_assoc_buffers);
	bh.b_assoc_map = &inode->i_data;
	inode->i_data.private_data = &buffer_mapping;
	list_add(&bh.b_assoc_buffers, &inode->i_data.private_list);
	set_buffer_dirty(&bh);
	iput(inode);
	KT_ASSERT(on_lru(inode));

	// A dirty buffer is for writeback to clean: the inode stays cached.
	for (int pass = 0; pass < 4; pass++)
		prune_icache_sb(sb, 10, 0);
	KT_EXPECT_EQ(test_counts(sb)->evicted, 0);
	KT_EXPECT(!list_empty(&bh.b_assoc_buffers));

	// Once clean, the buffer is let go and the inode freed without it.
	clear_buffer_dirty(&bh);
	for (int pass = 0; pass < 8 && !test_counts(sb)->evicted; pass++)
		prune_icache_sb(sb, 10, 0);
	KT_EXPECT_EQ(test_counts(sb)->evicted, 1);
	KT_EXPECT(list_empty(&bh.b_assoc_buffers));
	KT_EXPECT(bh.b_assoc_map == nullptr);
}
