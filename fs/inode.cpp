// The inode cache: one struct inode per file-system object in use or
// recently used, found again by superblock and number (or a file system's
// own key) in one global hash table, kept on the superblock's LRU when idle
// and freed on the last reference or by memory pressure.
#include <varno/backing-dev.h>
#include <varno/blkdev.h>
#include <varno/boot_flag.h>
#include <varno/bootmem.h>
#include <varno/bug.h>
#include <varno/buffer_head.h>
#include <varno/cdev.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/hash.h>
#include <varno/security.h>
#include <varno/sysctl.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/list_lru.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/pagemap.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/user_namespace.h>
#include <varno/vmstat.h>
#include <varno/wait.h>
#include <varno/writeback.h>
#include <varno/posix_acl.h>
#include <uapi/varno/stat.h>

#include "percpu_count.h"

static unsigned int i_hash_mask;
static unsigned int i_hash_shift;
static struct hlist_head *inode_hashtable;
static DEFINE_SPINLOCK(inode_hash_lock);

extern "C" {
DEFINE_SPINLOCK(inode_sb_list_lock);
struct inodes_stat_t inodes_stat;
const struct address_space_operations empty_aops = {};
}
EXPORT_SYMBOL(inode_sb_list_lock);
EXPORT_SYMBOL(empty_aops);

static const struct inode_operations empty_iops = {};
static const struct file_operations no_open_fops = {};

static DEFINE_PER_CPU(unsigned long, nr_inodes);
static DEFINE_PER_CPU(unsigned long, nr_unused);
static DEFINE_PER_CPU(unsigned int, last_ino);
static atomic_t shared_last_ino;

static struct kmem_cache *inode_cachep;

extern "C" long get_nr_inodes(void) { return sum_pcpu(nr_inodes); }
extern "C" long get_nr_inodes_unused(void) { return sum_pcpu(nr_unused); }

extern "C" long get_nr_dirty_inodes(void)
{
	const long nr_dirty = get_nr_inodes() - get_nr_inodes_unused();
	return nr_dirty > 0 ? nr_dirty : 0;
}

extern "C" int proc_nr_inodes(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	inodes_stat.nr_inodes = get_nr_inodes();
	inodes_stat.nr_unused = get_nr_inodes_unused();
	struct ctl_table t = *table;
	t.data = &inodes_stat;
	return proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
}

// The body of current_fs_time, in line in the time checks that every read
// and write of a file makes.
static __always_inline struct timespec fs_time_now(const struct super_block *sb)
{
	struct timespec now = current_kernel_time();
	const unsigned gran = sb && sb->s_time_gran ? sb->s_time_gran : 1;
	// A granularity of one nanosecond truncates nothing: the common case of
	// every access and write time check skips the call.
	if (gran == 1)
		return now;
	return timespec_trunc(now, gran);
}

extern "C" struct timespec current_fs_time(struct super_block *sb)
{
	return fs_time_now(sb);
}
EXPORT_SYMBOL(current_fs_time);

// ---- Allocation ----

extern "C" int inode_init_always(struct super_block *sb, struct inode *inode)
{
	struct address_space *const mapping = &inode->i_data;

	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	atomic_set(&inode->i_count, 1);
	inode->i_op = &empty_iops;
	inode->i_fop = &no_open_fops;
	inode->__i_nlink = 1;
	inode->i_opflags = 0;
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_gid = GLOBAL_ROOT_GID;
	atomic_set(&inode->i_writecount, 0);
	inode->i_size = 0;
	inode->i_blocks = 0;
	inode->i_bytes = 0;
	inode->i_generation = 0;
	inode->i_dquot[0] = inode->i_dquot[1] = nullptr;
	inode->i_pipe = nullptr;
	inode->i_rdev = 0;
	inode->dirtied_when = 0;
	if (security_inode_alloc(inode))
		return -ENOMEM;

	spin_lock_init(&inode->i_lock);
	mutex_init(&inode->i_mutex);
	atomic_set(&inode->i_dio_count, 0);

	mapping->a_ops = &empty_aops;
	mapping->host = inode;
	atomic_set(&mapping->i_mmap_writable, 0);
	mapping->flags = 0;
	mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE);
	mapping->private_data = nullptr;
	// A file system on a block device writes back through that device's
	// queue: its inodes share the device's backing information.
	mapping->backing_dev_info = &default_backing_dev_info;
	if (struct block_device *bdev = sb->s_bdev)
		mapping->backing_dev_info = bdev->bd_inode->i_mapping->backing_dev_info;
	mapping->writeback_index = 0;

	inode->i_private = nullptr;
	inode->i_mapping = mapping;
	INIT_HLIST_HEAD(&inode->i_dentry);
	inode->i_acl = inode->i_default_acl = ACL_NOT_CACHED;
	inode->i_fsnotify_mask = 0;

	pcpu_add(nr_inodes, 1);
	return 0;
}
EXPORT_SYMBOL(inode_init_always);

static struct inode *alloc_inode(struct super_block *sb)
{
	struct inode *inode;
	if (sb->s_op && sb->s_op->alloc_inode)
		inode = sb->s_op->alloc_inode(sb);
	else
		inode = static_cast<struct inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
	if (!inode)
		return nullptr;
	if (unlikely(inode_init_always(sb, inode))) {
		if (sb->s_op && sb->s_op->destroy_inode)
			sb->s_op->destroy_inode(inode);
		else
			kmem_cache_free(inode_cachep, inode);
		return nullptr;
	}
	return inode;
}

extern "C" void free_inode_nonrcu(struct inode *inode)
{
	kmem_cache_free(inode_cachep, inode);
}
EXPORT_SYMBOL(free_inode_nonrcu);

extern "C" void __destroy_inode(struct inode *inode)
{
	BUG_ON(inode_has_buffers(inode));
	security_inode_free(inode);
	__fsnotify_inode_delete(inode);
	if (!inode->i_nlink) {
		WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	if (inode->i_acl && inode->i_acl != ACL_NOT_CACHED)
		posix_acl_release(inode->i_acl);
	if (inode->i_default_acl && inode->i_default_acl != ACL_NOT_CACHED)
		posix_acl_release(inode->i_default_acl);
	pcpu_add(nr_inodes, -1);
}
EXPORT_SYMBOL(__destroy_inode);

static void i_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	kmem_cache_free(inode_cachep, inode);
}

static void destroy_inode(struct inode *inode)
{
	BUG_ON(!list_empty(&inode->i_lru));
	// An inode freed while a backing device's lists still hold it would
	// leave the flusher walking freed memory and the next inode made in
	// its place born listed: say so loudly and take it off.
	if (unlikely(!list_empty(&inode->i_wb_list))) {
		WARN(1, "VFS: inode %lu of %s freed on a writeback list\n", inode->i_ino, inode->i_sb->s_id);
		inode_wb_list_del(inode);
	}
	__destroy_inode(inode);
	if (inode->i_sb->s_op && inode->i_sb->s_op->destroy_inode)
		inode->i_sb->s_op->destroy_inode(inode);
	else
		call_rcu(&inode->i_rcu, i_callback);
}

// The fields of a zeroed mapping that zero does not set up.
static void address_space_init_zeroed(struct address_space *mapping)
{
	INIT_RADIX_TREE(&mapping->page_tree, GFP_ATOMIC);
	spin_lock_init(&mapping->tree_lock);
	mutex_init(&mapping->i_mmap_mutex);
	INIT_LIST_HEAD(&mapping->private_list);
	spin_lock_init(&mapping->private_lock);
	mapping->i_mmap = RB_ROOT;
	INIT_LIST_HEAD(&mapping->i_mmap_nonlinear);
}

extern "C" void address_space_init_once(struct address_space *mapping)
{
	memset(mapping, 0, sizeof(*mapping));
	address_space_init_zeroed(mapping);
}
EXPORT_SYMBOL(address_space_init_once);

extern "C" void inode_init_once(struct inode *inode)
{
	memset(static_cast<void *>(inode), 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_devices);
	INIT_LIST_HEAD(&inode->i_wb_list);
	INIT_LIST_HEAD(&inode->i_lru);
	// The mapping was zeroed with the inode.
	address_space_init_zeroed(&inode->i_data);
	INIT_HLIST_HEAD(&inode->i_fsnotify_marks);
}
EXPORT_SYMBOL(inode_init_once);

static void init_once(void *foo)
{
	inode_init_once(static_cast<struct inode *>(foo));
}

extern "C" void __iget(struct inode *inode)
{
	atomic_inc(&inode->i_count);
}

extern "C" void ihold(struct inode *inode)
{
	WARN_ON(atomic_inc_return(&inode->i_count) < 2);
}
EXPORT_SYMBOL(ihold);

// ---- LRU ----

static void inode_lru_list_add(struct inode *inode)
{
	if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
		pcpu_add(nr_unused, 1);
}

extern "C" void inode_add_lru(struct inode *inode)
{
	if (!(inode->i_state & (I_DIRTY | I_SYNC | I_FREEING | I_WILL_FREE)) && !atomic_read(&inode->i_count) &&
	    (inode->i_sb->s_flags & MS_ACTIVE))
		inode_lru_list_add(inode);
}

extern "C" void inode_lru_list_del(struct inode *inode)
{
	if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
		pcpu_add(nr_unused, -1);
}

extern "C" void inode_sb_list_add(struct inode *inode)
{
	SpinLockGuard guard(inode_sb_list_lock);
	list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
}
EXPORT_SYMBOL_GPL(inode_sb_list_add);

static inline void inode_sb_list_del(struct inode *inode)
{
	if (!list_empty(&inode->i_sb_list)) {
		SpinLockGuard guard(inode_sb_list_lock);
		list_del_init(&inode->i_sb_list);
	}
}

// ---- Hashing ----

static unsigned long hash(const struct super_block *sb, unsigned long hashval)
{
	constexpr unsigned long G = GOLDEN_RATIO_PRIME_64;
	unsigned long tmp = (hashval * reinterpret_cast<unsigned long>(sb)) ^ ((G + hashval) >> 6);
	tmp = tmp ^ ((tmp ^ G) >> i_hash_shift);
	return tmp & i_hash_mask;
}

extern "C" void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
	struct hlist_head *b = inode_hashtable + hash(inode->i_sb, hashval);
	SpinLockGuard hash_guard(inode_hash_lock);
	SpinLockGuard guard(inode->i_lock);
	hlist_add_head(&inode->i_hash, b);
}
EXPORT_SYMBOL(__insert_inode_hash);

extern "C" void __remove_inode_hash(struct inode *inode)
{
	SpinLockGuard hash_guard(inode_hash_lock);
	SpinLockGuard guard(inode->i_lock);
	hlist_del_init(&inode->i_hash);
}
EXPORT_SYMBOL(__remove_inode_hash);

// ---- Waiting ----

extern "C" int inode_wait(void *)
{
	schedule();
	return 0;
}
EXPORT_SYMBOL(inode_wait);

extern "C" void wait_on_inode(struct inode *inode)
{
	might_sleep();
	wait_on_bit(&inode->i_state, __I_NEW, inode_wait, TASK_UNINTERRUPTIBLE);
}

static void wake_up_inode_new(struct inode *inode)
{
	wake_up_bit(&inode->i_state, __I_NEW);
}

// Sleeps until an inode being freed is gone. The guards hold
// inode_hash_lock and the inode's i_lock; on return only the hash lock is
// held again, and the caller must look the chain up afresh.
static void __wait_on_freeing_inode(struct inode *inode, SpinLockGuard &hash_guard, SpinLockGuard &inode_guard)
{
	DEFINE_WAIT_BIT(wait, &inode->i_state, __I_NEW);
	wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, __I_NEW);
	prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
	inode_guard.unlock();
	hash_guard.call_unlocked([&] {
		schedule();
		finish_wait(wq, &wait.wait);
	});
}

// ---- Lookup ----

// The chain lookups: hash_guard holds inode_hash_lock, let go only while
// waiting for an inode being freed.
template <typename Match>
static struct inode *find_inode_matching(struct super_block *sb, struct hlist_head *head, SpinLockGuard &hash_guard,
					 Match match)
{
repeat:
	for (struct hlist_node *n = head->first; n; n = n->next) {
		struct inode *inode = container_of(n, struct inode, i_hash);
		if (inode->i_sb != sb || !match(inode))
			continue;
		SpinLockGuard guard(inode->i_lock);
		if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
			__wait_on_freeing_inode(inode, hash_guard, guard);
			goto repeat;
		}
		__iget(inode);
		return inode;
	}
	return nullptr;
}

static struct inode *find_inode(struct super_block *sb, struct hlist_head *head,
				int (*test)(struct inode *, void *), void *data, SpinLockGuard &hash_guard)
{
	return find_inode_matching(sb, head, hash_guard, [&](struct inode *inode) { return test(inode, data) != 0; });
}

static struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head, unsigned long ino,
				     SpinLockGuard &hash_guard)
{
	return find_inode_matching(sb, head, hash_guard, [ino](struct inode *inode) { return inode->i_ino == ino; });
}

extern "C" struct inode *new_inode_pseudo(struct super_block *sb)
{
	struct inode *inode = alloc_inode(sb);
	if (inode) {
		{
			SpinLockGuard guard(inode->i_lock);
			inode->i_state = 0;
		}
		INIT_LIST_HEAD(&inode->i_sb_list);
	}
	return inode;
}

extern "C" struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = new_inode_pseudo(sb);
	if (inode)
		inode_sb_list_add(inode);
	return inode;
}
EXPORT_SYMBOL(new_inode);

extern "C" void unlock_new_inode(struct inode *inode)
{
	SpinLockGuard guard(inode->i_lock);
	WARN_ON(!(inode->i_state & I_NEW));
	inode->i_state &= ~I_NEW;
	smp_mb();
	wake_up_inode_new(inode);
}
EXPORT_SYMBOL(unlock_new_inode);

// Hashes a freshly allocated inode as new and lists it on its superblock;
// called with inode_hash_lock held. The caller fills the inode and
// unlocks it.
static void hash_new_inode(struct inode *inode, struct hlist_head *head)
{
	{
		SpinLockGuard guard(inode->i_lock);
		inode->i_state = I_NEW;
		hlist_add_head(&inode->i_hash, head);
	}
	inode_sb_list_add(inode);
}

// The shape of iget5_locked and iget_locked: find runs under the hash
// lock; when nothing is found, a new inode is allocated outside it and,
// if a second look still finds nothing, prepared (prepare may refuse) and
// hashed as new. A namesake hashed meanwhile wins and the new one goes.
template <typename Find, typename Prepare>
static struct inode *get_locked(struct super_block *sb, struct hlist_head *head, Find find, Prepare prepare)
{
	struct inode *inode;
	{
		SpinLockGuard hash_guard(inode_hash_lock);
		inode = find(hash_guard);
	}
	if (inode) {
		wait_on_inode(inode);
		return inode;
	}

	inode = alloc_inode(sb);
	if (!inode)
		return nullptr;
	struct inode *old;
	{
		SpinLockGuard hash_guard(inode_hash_lock);
		old = find(hash_guard);
		if (!old) {
			if (!prepare(inode)) {
				hash_guard.unlock();
				INIT_LIST_HEAD(&inode->i_sb_list);
				destroy_inode(inode);
				return nullptr;
			}
			hash_new_inode(inode, head);
			return inode;
		}
	}
	destroy_inode(inode);
	wait_on_inode(old);
	return old;
}

extern "C" struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
				      int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
				      void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	return get_locked(
		sb, head, [&](SpinLockGuard &hash_guard) { return find_inode(sb, head, test, data, hash_guard); },
		[&](struct inode *inode) { return set(inode, data) == 0; });
}
EXPORT_SYMBOL(iget5_locked);

extern "C" struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	_cond_resched();
	return get_locked(
		sb, head, [&](SpinLockGuard &hash_guard) { return find_inode_fast(sb, head, ino, hash_guard); },
		[&](struct inode *inode) {
			inode->i_ino = ino;
			return true;
		});
}
EXPORT_SYMBOL(iget_locked);

extern "C" struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
					 int (*test)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	SpinLockGuard guard(inode_hash_lock);
	return find_inode(sb, head, test, data, guard);
}
EXPORT_SYMBOL(ilookup5_nowait);

extern "C" struct inode *ilookup5(struct super_block *sb, unsigned long hashval,
				  int (*test)(struct inode *, void *), void *data)
{
	struct inode *inode = ilookup5_nowait(sb, hashval, test, data);
	if (inode)
		wait_on_inode(inode);
	return inode;
}
EXPORT_SYMBOL(ilookup5);

extern "C" struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	struct inode *inode;
	{
		SpinLockGuard guard(inode_hash_lock);
		inode = find_inode_fast(sb, head, ino, guard);
	}
	if (inode)
		wait_on_inode(inode);
	return inode;
}
EXPORT_SYMBOL(ilookup);

// The common step of insert_inode_locked and insert_inode_locked4: match
// decides whether a hashed inode is the same object.
template <typename Match>
static int insert_locked(struct inode *inode, unsigned long hashval, Match match)
{
	struct super_block *sb = inode->i_sb;
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);

	for (;;) {
		struct inode *old = nullptr;
		{
			SpinLockGuard hash_guard(inode_hash_lock);
			for (struct hlist_node *n = head->first; n; n = n->next) {
				struct inode *cand = container_of(n, struct inode, i_hash);
				if (cand->i_sb != sb || !match(cand))
					continue;
				SpinLockGuard guard(cand->i_lock);
				if (cand->i_state & (I_FREEING | I_WILL_FREE))
					continue;
				__iget(cand);
				old = cand;
				break;
			}
			if (likely(!old)) {
				SpinLockGuard guard(inode->i_lock);
				inode->i_state |= I_NEW;
				hlist_add_head(&inode->i_hash, head);
				return 0;
			}
		}
		wait_on_inode(old);
		if (unlikely(!inode_unhashed(old))) {
			iput(old);
			return -EBUSY;
		}
		iput(old);
	}
}

extern "C" int insert_inode_locked(struct inode *inode)
{
	const unsigned long ino = inode->i_ino;
	return insert_locked(inode, ino, [ino](struct inode *cand) { return cand->i_ino == ino; });
}
EXPORT_SYMBOL(insert_inode_locked);

extern "C" int insert_inode_locked4(struct inode *inode, unsigned long hashval,
				    int (*test)(struct inode *, void *), void *data)
{
	return insert_locked(inode, hashval, [test, data](struct inode *cand) { return test(cand, data) != 0; });
}
EXPORT_SYMBOL(insert_inode_locked4);

extern "C" struct inode *igrab(struct inode *inode)
{
	SpinLockGuard guard(inode->i_lock);
	if (!(inode->i_state & (I_FREEING | I_WILL_FREE))) {
		__iget(inode);
		return inode;
	}
	// Being freed: the caller must not use it.
	return nullptr;
}
EXPORT_SYMBOL(igrab);

static bool test_inode_iunique(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *b = inode_hashtable + hash(sb, ino);
	SpinLockGuard guard(inode_hash_lock);
	for (struct hlist_node *n = b->first; n; n = n->next) {
		struct inode *inode = container_of(n, struct inode, i_hash);
		if (inode->i_ino == ino && inode->i_sb == sb)
			return false;
	}
	return true;
}

extern "C" unsigned long iunique(struct super_block *sb, unsigned long max_reserved)
{
	static DEFINE_SPINLOCK(iunique_lock);
	static unsigned int counter;
	unsigned long res;

	SpinLockGuard guard(iunique_lock);
	do {
		if (counter <= max_reserved)
			counter = static_cast<unsigned int>(max_reserved + 1);
		res = counter++;
	} while (!test_inode_iunique(sb, res));
	return res;
}
EXPORT_SYMBOL(iunique);

constexpr unsigned int LAST_INO_BATCH = 1024;

extern "C" unsigned int get_next_ino(void)
{
	preempt_disable();
	unsigned int *p = this_cpu_ptr(&last_ino);
	unsigned int res = *p;
	if (unlikely((res & (LAST_INO_BATCH - 1)) == 0))
		res = static_cast<unsigned int>(atomic_add_return(LAST_INO_BATCH, &shared_last_ino)) - LAST_INO_BATCH;
	*p = ++res;
	preempt_enable();
	return res;
}
EXPORT_SYMBOL(get_next_ino);

// ---- Eviction ----

extern "C" void clear_inode(struct inode *inode)
{
	might_sleep();
	// A racing page-cache removal has finished once we own the lock.
	{
		SpinLockIrqGuard guard(inode->i_data.tree_lock);
		BUG_ON(inode->i_data.nrpages);
		BUG_ON(inode->i_data.nrshadows);
	}
	BUG_ON(!list_empty(&inode->i_data.private_list));
	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(inode->i_state & I_CLEAR);
	inode->i_state = I_FREEING | I_CLEAR;
}
EXPORT_SYMBOL(clear_inode);

static void evict(struct inode *inode)
{
	const struct super_operations *op = inode->i_sb->s_op;

	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(!list_empty(&inode->i_lru));

	if (!list_empty(&inode->i_wb_list))
		inode_wb_list_del(inode);
	inode_sb_list_del(inode);

	// No new writeback starts: I_FREEING is set.
	inode_wait_for_writeback(inode);

	if (op && op->evict_inode) {
		op->evict_inode(inode);
	} else {
		truncate_inode_pages_final(&inode->i_data);
		clear_inode(inode);
	}
	// A block special file bound to its device is unbound, or the device
	// would keep a freed inode on its list and the binding's reference.
	if (S_ISBLK(inode->i_mode) && inode->i_bdev)
		bd_forget(inode);
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cd_forget(inode);
	remove_inode_hash(inode);

	{
		SpinLockGuard guard(inode->i_lock);
		wake_up_bit(&inode->i_state, __I_NEW);
		BUG_ON(inode->i_state != (I_FREEING | I_CLEAR));
	}

	destroy_inode(inode);
}

static void dispose_list(struct list_head *head)
{
	while (!list_empty(head)) {
		struct inode *inode = list_first_entry(head, struct inode, i_lru);
		list_del_init(&inode->i_lru);
		evict(inode);
	}
}

extern "C" void evict_inodes(struct super_block *sb)
{
	LIST_HEAD(dispose);

	{
		SpinLockGuard list_guard(inode_sb_list_lock);
		struct inode *inode;
		list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
			if (atomic_read(&inode->i_count))
				continue;
			SpinLockGuard guard(inode->i_lock);
			if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))
				continue;
			inode->i_state |= I_FREEING;
			inode_lru_list_del(inode);
			list_add(&inode->i_lru, &dispose);
		}
	}

	dispose_list(&dispose);
}

extern "C" bool invalidate_inodes(struct super_block *sb, bool kill_dirty)
{
	bool busy = false;
	LIST_HEAD(dispose);

	{
		SpinLockGuard list_guard(inode_sb_list_lock);
		struct inode *inode;
		list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
			SpinLockGuard guard(inode->i_lock);
			if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))
				continue;
			if (((inode->i_state & I_DIRTY) && !kill_dirty) || atomic_read(&inode->i_count)) {
				busy = true;
				continue;
			}
			inode->i_state |= I_FREEING;
			inode_lru_list_del(inode);
			list_add(&inode->i_lru, &dispose);
		}
	}

	dispose_list(&dispose);
	return busy;
}

static inline bool can_unuse(struct inode *inode)
{
	return !(inode->i_state & ~I_REFERENCED) && !atomic_read(&inode->i_count);
}

static enum lru_status inode_lru_isolate(struct list_head *item, spinlock_t *lru_lock, void *arg)
{
	auto *freeable = static_cast<struct list_head *>(arg);
	struct inode *inode = container_of(item, struct inode, i_lru);

	if (!spin_trylock(&inode->i_lock))
		return LRU_SKIP;
	SpinLockGuard guard(inode->i_lock, adopt_lock);

	// Referenced or dirty inodes are still in use: they leave the LRU.
	if (!can_unuse(inode)) {
		list_del_init(&inode->i_lru);
		pcpu_add(nr_unused, -1);
		return LRU_REMOVED;
	}

	if (inode->i_state & I_REFERENCED) {
		inode->i_state &= ~I_REFERENCED;
		return LRU_ROTATE;
	}

	// Buffers or pages keep the inode until they are dropped: eviction
	// requires a mapping with neither. Dirty buffers leave it to writeback.
	if (inode_has_buffers(inode) || inode->i_data.nrpages) {
		__iget(inode);
		guard.unlock();
		spin_unlock(lru_lock); // the walker's lock, retaken before returning
		if (remove_inode_buffers(inode)) {
			const unsigned long reaped = invalidate_mapping_pages(&inode->i_data, 0, ~0UL);
			count_vm_events(current_is_kswapd() ? KSWAPD_INODESTEAL : PGINODESTEAL,
					static_cast<long>(reaped));
		}
		iput(inode);
		spin_lock(lru_lock); // handed back to the walker held
		return LRU_RETRY;
	}

	WARN_ON(inode->i_state & I_NEW);
	inode->i_state |= I_FREEING;
	list_move(&inode->i_lru, freeable);
	pcpu_add(nr_unused, -1);
	return LRU_REMOVED;
}

extern "C" long prune_icache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid)
{
	LIST_HEAD(freeable);
	const long freed = static_cast<long>(
		list_lru_walk_node(&sb->s_inode_lru, nid, inode_lru_isolate, &freeable, &nr_to_scan));
	dispose_list(&freeable);
	return freed;
}

extern "C" int generic_delete_inode(struct inode *)
{
	return 1;
}
EXPORT_SYMBOL(generic_delete_inode);

static inline int generic_drop_inode(struct inode *inode)
{
	return !inode->i_nlink || inode_unhashed(inode);
}

// The last reference went; i_lock held, released on return.
static void iput_final(struct inode *inode)
{
	SpinLockGuard guard(inode->i_lock, adopt_lock);
	struct super_block *sb = inode->i_sb;
	const struct super_operations *op = sb->s_op;
	int drop;

	WARN_ON(inode->i_state & I_NEW);

	if (op && op->drop_inode)
		drop = op->drop_inode(inode);
	else
		drop = generic_drop_inode(inode);

	if (!drop && (sb->s_flags & MS_ACTIVE)) {
		inode->i_state |= I_REFERENCED;
		inode_add_lru(inode);
		return;
	}

	if (!drop) {
		inode->i_state |= I_WILL_FREE;
		guard.call_unlocked([inode] { write_inode_now(inode, 1); });
		WARN_ON(inode->i_state & I_NEW);
		inode->i_state &= ~I_WILL_FREE;
	}

	inode->i_state |= I_FREEING;
	if (!list_empty(&inode->i_lru))
		inode_lru_list_del(inode);
	guard.unlock();

	evict(inode);
}

extern "C" void iput(struct inode *inode)
{
	if (!inode)
		return;
	BUG_ON(inode->i_state & I_CLEAR);
	if (atomic_dec_and_lock(&inode->i_count, &inode->i_lock))
		iput_final(inode);
}
EXPORT_SYMBOL(iput);

extern "C" sector_t bmap(struct inode *inode, sector_t block)
{
	if (inode->i_mapping->a_ops->bmap)
		return inode->i_mapping->a_ops->bmap(inode->i_mapping, block);
	return 0;
}
EXPORT_SYMBOL(bmap);

// ---- Times ----

static bool timespec_equal(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static int timespec_cmp(const struct timespec &a, const struct timespec &b)
{
	if (a.tv_sec != b.tv_sec)
		return a.tv_sec < b.tv_sec ? -1 : 1;
	if (a.tv_nsec != b.tv_nsec)
		return a.tv_nsec < b.tv_nsec ? -1 : 1;
	return 0;
}

// With relative access times, the access time moves only when it is older
// than the modification or change time, or a day old.
static int relatime_need_update(struct vfsmount *mnt, struct inode *inode, const struct timespec &now)
{
	if (!(mnt->mnt_flags & MNT_RELATIME))
		return 1;
	if (timespec_cmp(inode->i_mtime, inode->i_atime) >= 0)
		return 1;
	if (timespec_cmp(inode->i_ctime, inode->i_atime) >= 0)
		return 1;
	if (now.tv_sec - inode->i_atime.tv_sec >= 24 * 60 * 60)
		return 1;
	return 0;
}

extern "C" int update_time(struct inode *inode, struct timespec *time, int flags)
{
	if (inode->i_op->update_time)
		return inode->i_op->update_time(inode, time, flags);

	if (flags & S_ATIME)
		inode->i_atime = *time;
	if (flags & S_VERSION) {
		SpinLockGuard guard(inode->i_lock);
		inode->i_version++;
	}
	if (flags & S_CTIME)
		inode->i_ctime = *time;
	if (flags & S_MTIME)
		inode->i_mtime = *time;
	mark_inode_dirty_sync(inode);
	return 0;
}

// The access time's write, out of line from the tests that most reads stop
// at: those then need no frame for the time the update takes by address.
static noinline void write_atime(struct vfsmount *mnt, struct inode *inode, struct timespec now)
{
	if (!sb_start_write_trylock(inode->i_sb))
		return;
	if (__mnt_want_write(mnt) == 0) {
		update_time(inode, &now, S_ATIME);
		__mnt_drop_write(mnt);
	}
	sb_end_write(inode->i_sb);
}

extern "C" void touch_atime(const struct path *path)
{
	struct vfsmount *mnt = path->mnt;
	struct inode *inode = path->dentry->d_inode;

	if (inode->i_flags & S_NOATIME)
		return;
	if (inode->i_sb->s_flags & (MS_RDONLY | MS_NOATIME))
		return;
	if ((inode->i_sb->s_flags & MS_NODIRATIME) && S_ISDIR(inode->i_mode))
		return;
	if (mnt->mnt_flags & MNT_NOATIME)
		return;
	if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
		return;

	// Both tests only stop the update, so the cheaper one goes first: most
	// reads come within the clock tick of the last, whose time the access
	// time already holds.
	const struct timespec now = fs_time_now(inode->i_sb);
	if (timespec_equal(inode->i_atime, now))
		return;
	if (!relatime_need_update(mnt, inode, now))
		return;
	write_atime(mnt, inode, now);
}
EXPORT_SYMBOL(touch_atime);

// What a write at now changes of the inode's times (S_MTIME, S_CTIME,
// S_VERSION); 0 when nothing.
static int file_time_flags(const struct inode *inode, const struct timespec &now)
{
	int sync_it = 0;
	if (!timespec_equal(inode->i_mtime, now))
		sync_it = S_MTIME;
	if (!timespec_equal(inode->i_ctime, now))
		sync_it |= S_CTIME;
	if (inode->i_sb->s_flags & MS_I_VERSION)
		sync_it |= S_VERSION;
	return sync_it;
}

// Whether file_update_time would change anything now: a caller that must
// enter a write section around it may skip both while the times stand,
// for the update would find nothing to do.
extern "C" bool file_update_time_due(struct file *file)
{
	const struct inode *inode = file_inode(file);
	if (inode->i_flags & S_NOCMTIME)
		return false;
	return file_time_flags(inode, fs_time_now(inode->i_sb)) != 0;
}

extern "C" int file_update_time(struct file *file)
{
	struct inode *inode = file_inode(file);

	if (inode->i_flags & S_NOCMTIME)
		return 0;

	struct timespec now = fs_time_now(inode->i_sb);
	const int sync_it = file_time_flags(inode, now);
	if (!sync_it)
		return 0;

	if (__mnt_want_write_file(file))
		return 0;
	const int ret = update_time(inode, &now, sync_it);
	__mnt_drop_write_file(file);
	return ret;
}
EXPORT_SYMBOL(file_update_time);

// ---- Set-user-ID clearing, sync test, flags ----

extern "C" int should_remove_suid(struct dentry *dentry)
{
	const umode_t mode = dentry->d_inode->i_mode;
	int kill = 0;

	if (unlikely(mode & S_ISUID))
		kill = ATTR_KILL_SUID;
	// Set-group-ID without group execute marks mandatory locking.
	if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
		kill |= ATTR_KILL_SGID;
	if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
		return kill;
	return 0;
}
EXPORT_SYMBOL(should_remove_suid);

extern "C" int file_remove_suid(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	int error = 0;

	if ((inode->i_flags & S_NOSEC))
		return 0;
	const int kill = should_remove_suid(dentry);
	// File capabilities go with the set-ID bits on a write.
	const int killpriv = security_inode_need_killpriv(dentry);
	if (killpriv < 0)
		return killpriv;
	if (killpriv)
		error = security_inode_killpriv(dentry);
	if (!error && kill) {
		struct iattr newattrs = {};
		newattrs.ia_valid = ATTR_FORCE | static_cast<unsigned int>(kill);
		error = notify_change(dentry, &newattrs, nullptr);
	}
	if (!error && (inode->i_sb->s_flags & MS_NOSEC))
		inode->i_flags |= S_NOSEC;
	return error;
}
EXPORT_SYMBOL(file_remove_suid);

extern "C" int inode_needs_sync(struct inode *inode)
{
	if ((inode->i_sb->s_flags & MS_SYNCHRONOUS) || (inode->i_flags & S_SYNC))
		return 1;
	if (S_ISDIR(inode->i_mode) &&
	    ((inode->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (inode->i_flags & (S_SYNC | S_DIRSYNC))))
		return 1;
	return 0;
}
EXPORT_SYMBOL(inode_needs_sync);

extern "C" void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
	WARN_ON_ONCE(flags & ~mask);
	unsigned int old = READ_ONCE(inode->i_flags);
	for (;;) {
		const unsigned int want = (old & ~mask) | flags;
		if (__atomic_compare_exchange_n(&inode->i_flags, &old, want, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return;
	}
}
EXPORT_SYMBOL(inode_set_flags);

// ---- Link counts ----

extern "C" void drop_nlink(struct inode *inode)
{
	// A count already at zero stays there: wrapping it would make the
	// inode look linked forever.
	if (WARN_ON(inode->i_nlink == 0))
		return;
	inode->__i_nlink--;
	if (!inode->i_nlink)
		atomic_long_inc(&inode->i_sb->s_remove_count);
}
EXPORT_SYMBOL(drop_nlink);

extern "C" void clear_nlink(struct inode *inode)
{
	if (inode->i_nlink) {
		inode->__i_nlink = 0;
		atomic_long_inc(&inode->i_sb->s_remove_count);
	}
}
EXPORT_SYMBOL(clear_nlink);

extern "C" void set_nlink(struct inode *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
	} else {
		if (inode->i_nlink == 0)
			atomic_long_dec(&inode->i_sb->s_remove_count);
		inode->__i_nlink = nlink;
	}
}
EXPORT_SYMBOL(set_nlink);

extern "C" void inc_nlink(struct inode *inode)
{
	if (unlikely(inode->i_nlink == 0)) {
		WARN_ON(!(inode->i_state & I_LINKABLE));
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	inode->__i_nlink++;
}
EXPORT_SYMBOL(inc_nlink);

// ---- Ownership and special files ----

extern "C" void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode)
{
	inode->i_uid = current_fsuid();
	if (dir && (dir->i_mode & S_ISGID)) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		inode->i_gid = current_fsgid();
	}
	inode->i_mode = mode;
}
EXPORT_SYMBOL(inode_init_owner);

extern "C" bool inode_owner_or_capable(const struct inode *inode)
{
	if (uid_eq(current_fsuid(), inode->i_uid))
		return true;
	struct user_namespace *ns = current_user_ns();
	return ns_capable(ns, CAP_FOWNER) && kuid_has_mapping(ns, inode->i_uid);
}
EXPORT_SYMBOL(inode_owner_or_capable);

extern "C" {
// The socket layer defines the table a socket node opens with (it refuses
// the open); this empty one serves only programs built without that layer,
// such as the host tests.
__attribute__((weak)) extern const struct file_operations bad_sock_fops = {};
}

extern "C" void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_fop = &def_blk_fops;
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fop = &pipefifo_fops;
	} else if (S_ISSOCK(mode)) {
		inode->i_fop = &bad_sock_fops;
	} else {
		printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
		       inode->i_sb->s_id, inode->i_ino);
	}
}
EXPORT_SYMBOL(init_special_inode);

// ---- Direct I/O drain, two-inode locking ----

extern "C" void inode_dio_wait(struct inode *inode)
{
	if (!atomic_read(&inode->i_dio_count))
		return;
	wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, __I_DIO_WAKEUP);
	DEFINE_WAIT_BIT(q, &inode->i_state, __I_DIO_WAKEUP);
	do {
		prepare_to_wait(wq, &q.wait, TASK_UNINTERRUPTIBLE);
		if (atomic_read(&inode->i_dio_count))
			schedule();
	} while (atomic_read(&inode->i_dio_count));
	finish_wait(wq, &q.wait);
}
EXPORT_SYMBOL(inode_dio_wait);

extern "C" void inode_dio_done(struct inode *inode)
{
	if (atomic_dec_and_test(&inode->i_dio_count))
		wake_up_bit(&inode->i_state, __I_DIO_WAKEUP);
}
EXPORT_SYMBOL(inode_dio_done);

extern "C" void lock_two_nondirectories(struct inode *a, struct inode *b)
{
	if (a > b) {
		struct inode *t = a;
		a = b;
		b = t;
	}
	if (a && !S_ISDIR(a->i_mode))
		mutex_lock(&a->i_mutex);
	if (b && !S_ISDIR(b->i_mode) && a != b)
		mutex_lock(&b->i_mutex);
}
EXPORT_SYMBOL(lock_two_nondirectories);

extern "C" void unlock_two_nondirectories(struct inode *a, struct inode *b)
{
	if (a && !S_ISDIR(a->i_mode))
		mutex_unlock(&a->i_mutex);
	if (b && !S_ISDIR(b->i_mode) && a != b)
		mutex_unlock(&b->i_mutex);
}
EXPORT_SYMBOL(unlock_two_nondirectories);

// ---- Start-up ----

static unsigned long ihash_entries __initdata;
boot_number("ihash_entries=", ihash_entries);

static void __init alloc_inode_hash(int flags)
{
	inode_hashtable = alloc_empty_hash_table<struct hlist_head>("Inode-cache", ihash_entries, 14, flags,
								    &i_hash_shift, &i_hash_mask);
}

extern "C" void __init inode_init_early(void)
{
	if (hashdist)
		return;
	alloc_inode_hash(HASH_EARLY);
}

extern "C" void __init inode_init(void)
{
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, init_once);
	if (!hashdist)
		return;
	alloc_inode_hash(0);
}
