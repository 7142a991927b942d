// A bare superblock for the in-kernel tests of the inode and name caches
// and of writeback: no file-system type behind it, counting what the
// caches ask of it.
#pragma once

#include <varno/backing-dev.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/list_lru.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/writeback.h>
#include <uapi/varno/stat.h>

struct test_sb_counts {
	int evicted;
	int written;	   // write_inode calls
	int written_sync;  // of them with WB_SYNC_ALL
	int dirtied;	   // dirty_inode calls
	int drop_always;   // drop_inode answers 1 when set
};

static inline struct test_sb_counts *test_counts(struct super_block *sb)
{
	return static_cast<struct test_sb_counts *>(sb->s_fs_info);
}

static void test_evict_inode(struct inode *inode)
{
	test_counts(inode->i_sb)->evicted++;
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
}

static int test_write_inode(struct inode *inode, struct writeback_control *wbc)
{
	test_counts(inode->i_sb)->written++;
	if (wbc->sync_mode == WB_SYNC_ALL)
		test_counts(inode->i_sb)->written_sync++;
	return 0;
}

static void test_dirty_inode(struct inode *inode, int)
{
	test_counts(inode->i_sb)->dirtied++;
}

static int test_drop_inode(struct inode *inode)
{
	if (test_counts(inode->i_sb)->drop_always)
		return 1;
	return !inode->i_nlink || inode_unhashed(inode);
}

static const struct super_operations test_sops = [] {
	struct super_operations s = {};
	s.dirty_inode = test_dirty_inode;
	s.write_inode = test_write_inode;
	s.drop_inode = test_drop_inode;
	s.evict_inode = test_evict_inode;
	return s;
}();

static struct file_system_type test_fs_type = {.name = "vfstest"};

static struct dentry *test_dir_lookup(struct inode *, struct dentry *dentry, unsigned int)
{
	d_add(dentry, nullptr);
	return nullptr;
}

static const struct inode_operations test_dir_iops = [] {
	struct inode_operations i = {};
	i.lookup = test_dir_lookup;
	return i;
}();

static inline struct super_block *test_sb_create(void)
{
	auto *sb = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_KERNEL));
	if (!sb)
		return nullptr;
	auto *counts = static_cast<struct test_sb_counts *>(kzalloc(sizeof(struct test_sb_counts), GFP_KERNEL));
	if (!counts || list_lru_init(&sb->s_dentry_lru) || list_lru_init(&sb->s_inode_lru)) {
		kfree(counts);
		kfree(sb);
		return nullptr;
	}
	sb->s_fs_info = counts;
	sb->s_op = &test_sops;
	sb->s_type = &test_fs_type;
	sb->s_flags = MS_ACTIVE;
	sb->s_blocksize_bits = 12;
	sb->s_blocksize = 4096;
	sb->s_time_gran = 1;
	sb->s_bdi = &default_backing_dev_info;
	strcpy(sb->s_id, "vfstest");
	INIT_LIST_HEAD(&sb->s_inodes);
	INIT_HLIST_BL_HEAD(&sb->s_anon);
	init_rwsem(&sb->s_umount);
	atomic_long_set(&sb->s_remove_count, 0);
	return sb;
}

// A new hashed inode of the given mode, set up and unlocked.
static inline struct inode *test_inode(struct super_block *sb, unsigned long ino, umode_t mode)
{
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return nullptr;
	if (inode->i_state & I_NEW) {
		inode->i_mode = mode;
		if (S_ISDIR(mode))
			inode->i_op = &test_dir_iops;
		unlock_new_inode(inode);
	}
	return inode;
}

// Tears the superblock down as unmounting would: dentries, then inodes.
static inline void test_sb_destroy(struct super_block *sb)
{
	down_write(&sb->s_umount);
	sb->s_flags &= ~MS_ACTIVE;
	shrink_dcache_for_umount(sb);
	evict_inodes(sb);
	up_write(&sb->s_umount);
	bool busy;
	{
		SpinLockGuard guard(inode_sb_list_lock);
		busy = !list_empty(&sb->s_inodes);
	}
	if (busy) {
		// A test stopped early still holds an inode: freeing the
		// superblock would leave it hashed on freed memory for the
		// tests after. Left allocated instead.
		pr_warn("vfstest: inodes still in use; the superblock is left allocated\n");
		return;
	}
	list_lru_destroy(&sb->s_dentry_lru);
	list_lru_destroy(&sb->s_inode_lru);
	kfree(sb->s_fs_info);
	kfree(sb);
}

// A test superblock torn down when it goes out of scope, so that a test
// stopped early by a failed assertion does not leave it behind. It stands
// for its superblock wherever one is taken; it is null when creating it
// failed.
class test_sb_scope {
public:
	test_sb_scope() : sb_(test_sb_create()) {}
	~test_sb_scope()
	{
		if (sb_)
			test_sb_destroy(sb_);
	}
	test_sb_scope(const test_sb_scope &) = delete;
	test_sb_scope &operator=(const test_sb_scope &) = delete;

	operator struct super_block *() const { return sb_; }
	struct super_block *operator->() const { return sb_; }

private:
	struct super_block *sb_;
};
