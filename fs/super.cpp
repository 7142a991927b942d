// Superblocks: one per mounted file-system instance. sget finds or creates
// them; an active count (one per mount) keeps an instance running and a
// passive count keeps the record in memory; s_umount orders creation,
// remount, freezing and shut-down. Also anonymous device numbers, write
// levels and freezing, remount and the iterators over all instances.
#include <varno/acct.h>
#include <varno/backing-dev.h>
#include <varno/blkdev.h>
#include <varno/genhd.h>
#include <varno/mutex.h>
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/gfp.h>
#include <varno/idr.h>
#include <varno/kdev_t.h>
#include <varno/mount.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/writeback.h>
#include <asm/page.h>

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);

static const struct super_operations default_op = {};

// ---- Allocation and the passive reference ----

static void destroy_super(struct super_block *s)
{
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		percpu_counter_destroy(&s->s_writers.counter[i]);
	security_sb_free(s);
	WARN_ON(!list_empty(&s->s_mounts));
	kfree(s->s_subtype);
	kfree(s->s_options);
	// Lock-free path walks may still look at it.
	kfree_rcu(s, rcu);
}

static unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc);
static unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc);

static struct super_block *alloc_super(struct file_system_type *type, int flags)
{
	(void)type;
	auto *s = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_USER));
	if (!s)
		return nullptr;
	INIT_LIST_HEAD(&s->s_mounts);
	if (security_sb_alloc(s)) {
		kfree(s);
		return nullptr;
	}
	// Undoes what was set up before a failure, counters included.
	int counters = 0;
	auto fail = [s, &counters]() -> struct super_block * {
		while (counters-- > 0)
			percpu_counter_destroy(&s->s_writers.counter[counters]);
		security_sb_free(s);
		kfree(s);
		return nullptr;
	};
	for (; counters < SB_FREEZE_LEVELS; counters++)
		if (percpu_counter_init(&s->s_writers.counter[counters], 0) < 0)
			return fail();
	init_waitqueue_head(&s->s_writers.wait);
	init_waitqueue_head(&s->s_writers.wait_unfrozen);
	s->s_flags = static_cast<unsigned int>(flags);
	s->s_bdi = &default_backing_dev_info;
	INIT_HLIST_NODE(&s->s_instances);
	INIT_HLIST_BL_HEAD(&s->s_anon);
	INIT_LIST_HEAD(&s->s_inodes);
	INIT_LIST_HEAD(&s->s_list);
	if (list_lru_init(&s->s_dentry_lru))
		return fail();
	if (list_lru_init(&s->s_inode_lru)) {
		list_lru_destroy(&s->s_dentry_lru);
		return fail();
	}
	init_rwsem(&s->s_umount);
	// Held until the creator has filled it in.
	down_write(&s->s_umount);
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	mutex_init(&s->s_vfs_rename_mutex);
	mutex_init(&s->s_dquot.dqio_mutex);
	mutex_init(&s->s_dquot.dqonoff_mutex);
	init_rwsem(&s->s_dquot.dqptr_sem);
	s->s_maxbytes = 0x7fffffff;
	s->s_op = &default_op;
	s->s_time_gran = 1000000000;
	s->cleancache_poolid = -1;
	s->s_shrink.seeks = DEFAULT_SEEKS;
	s->s_shrink.scan_objects = super_cache_scan;
	s->s_shrink.count_objects = super_cache_count;
	s->s_shrink.batch = 1024;
	s->s_shrink.flags = SHRINKER_NUMA_AWARE;
	return s;
}

// Drops a passive reference under sb_lock; true when it was the last, in
// which case the record is unlinked and the caller destroys it after
// releasing the lock.
static bool __put_super(struct super_block *sb)
{
	if (--sb->s_count == 0) {
		list_del_init(&sb->s_list);
		return true;
	}
	return false;
}

static void put_super(struct super_block *sb)
{
	bool last;
	{
		SpinLockGuard guard(sb_lock);
		last = __put_super(sb);
	}
	if (last)
		destroy_super(sb);
}

// ---- Active references and shut-down ----

extern "C" void deactivate_locked_super(struct super_block *s)
{
	struct file_system_type *fs = s->s_type;
	if (atomic_dec_and_test(&s->s_active)) {
		unregister_shrinker(&s->s_shrink);
		fs->kill_sb(s);
		put_filesystem(fs);
		put_super(s);
	} else {
		up_write(&s->s_umount);
	}
}
EXPORT_SYMBOL(deactivate_locked_super);

extern "C" void deactivate_super(struct super_block *s)
{
	if (!atomic_add_unless(&s->s_active, -1, 1)) {
		down_write(&s->s_umount);
		deactivate_locked_super(s);
	}
}
EXPORT_SYMBOL(deactivate_super);

// Called with sb_lock held by guard, which it lets go: true with an active
// reference and s_umount held for writing, false when the instance is
// dying or not born (the caller rescans).
static bool grab_super(struct super_block *s, SpinLockGuard &guard)
{
	s->s_count++;
	guard.unlock();
	down_write(&s->s_umount);
	if ((s->s_flags & MS_BORN) && atomic_inc_not_zero(&s->s_active)) {
		put_super(s);
		return true;
	}
	up_write(&s->s_umount);
	put_super(s);
	return false;
}

extern "C" bool grab_super_passive(struct super_block *sb)
{
	{
		SpinLockGuard guard(sb_lock);
		if (hlist_unhashed(&sb->s_instances))
			return false;
		sb->s_count++;
	}
	if (down_read_trylock(&sb->s_umount)) {
		if (sb->s_root && (sb->s_flags & MS_BORN))
			return true;
		up_read(&sb->s_umount);
	}
	put_super(sb);
	return false;
}

extern "C" void generic_shutdown_super(struct super_block *sb)
{
	const struct super_operations *sop = sb->s_op;
	if (sb->s_root) {
		shrink_dcache_for_umount(sb);
		sync_filesystem(sb);
		sb->s_flags &= ~MS_ACTIVE;
		fsnotify_unmount_inodes(&sb->s_inodes);
		evict_inodes(sb);
		if (sb->s_dio_done_wq) {
			destroy_workqueue(sb->s_dio_done_wq);
			sb->s_dio_done_wq = nullptr;
		}
		if (sop->put_super)
			sop->put_super(sb);
		if (!list_empty(&sb->s_inodes))
			printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
			       sb->s_id);
	}
	{
		SpinLockGuard guard(sb_lock);
		// Unhashed: every iterator skips it from now on.
		hlist_del_init(&sb->s_instances);
	}
	up_write(&sb->s_umount);
}
EXPORT_SYMBOL(generic_shutdown_super);

// ---- Finding and creating instances ----

extern "C" struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
				    int (*set)(struct super_block *, void *), int flags, void *data)
{
	struct super_block *s = nullptr;
	for (;;) {
		SpinLockGuard guard(sb_lock);
		struct super_block *old = nullptr;
		if (test) {
			for (struct hlist_node *pos = type->fs_supers.first; pos; pos = pos->next) {
				struct super_block *cand = hlist_entry(pos, struct super_block, s_instances);
				if (test(cand, data)) {
					old = cand;
					break;
				}
			}
		}
		if (old) {
			if (!grab_super(old, guard))
				continue;
			if (s) {
				up_write(&s->s_umount);
				destroy_super(s);
			}
			return old;
		}
		if (!s) {
			guard.unlock();
			s = alloc_super(type, flags);
			if (!s)
				return ERR_PTR<struct super_block>(-ENOMEM);
			continue;
		}
		const int err = set(s, data);
		if (err) {
			guard.unlock();
			up_write(&s->s_umount);
			destroy_super(s);
			return ERR_PTR<struct super_block>(err);
		}
		s->s_type = type;
		strlcpy(s->s_id, type->name, sizeof(s->s_id));
		list_add_tail(&s->s_list, &super_blocks);
		hlist_add_head(&s->s_instances, &type->fs_supers);
		guard.unlock();
		get_filesystem(type);
		register_shrinker(&s->s_shrink);
		return s;
	}
}
EXPORT_SYMBOL(sget);

extern "C" void drop_super(struct super_block *sb)
{
	up_read(&sb->s_umount);
	put_super(sb);
}
EXPORT_SYMBOL(drop_super);

// ---- Iterators and getters ----

// Runs f on every born super block the walk visits (first(), then
// next(sb) until null, both called under sb_lock), with sb_lock let go and
// s_umount held for reading around each call. A passive reference keeps
// the current block linked while the walk moves on from it; the previous
// one's is dropped only then.
template <typename First, typename Next>
static void walk_supers(First &&first, Next &&next, void (*f)(struct super_block *, void *), void *arg)
{
	struct super_block *p = nullptr;
	{
		SpinLockGuard guard(sb_lock);
		for (struct super_block *sb = first(); sb; sb = next(sb)) {
			sb->s_count++;
			guard.call_unlocked([&] {
				ReadSemGuard umount(sb->s_umount);
				if (sb->s_root && (sb->s_flags & MS_BORN))
					f(sb, arg);
			});
			if (p && __put_super(p))
				guard.call_unlocked([p] { destroy_super(p); });
			p = sb;
		}
		if (!p || !__put_super(p))
			return;
	}
	destroy_super(p);
}

// The first super block from sb on that is still an instance of its type.
static struct super_block *live_super_from(struct super_block *sb)
{
	for (; &sb->s_list != &super_blocks; sb = list_next_entry(sb, s_list))
		if (!hlist_unhashed(&sb->s_instances))
			return sb;
	return nullptr;
}

extern "C" void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
	walk_supers([] { return live_super_from(list_first_entry(&super_blocks, struct super_block, s_list)); },
		    [](struct super_block *sb) { return live_super_from(list_next_entry(sb, s_list)); }, f, arg);
}

extern "C" void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *),
				    void *arg)
{
	auto instance = [](struct hlist_node *pos) {
		return pos ? hlist_entry(pos, struct super_block, s_instances) : nullptr;
	};
	walk_supers([&] { return instance(type->fs_supers.first); },
		    [&](struct super_block *sb) -> struct super_block * {
			    // A shut-down instance leaves the list: its s_count keeps
			    // the record, but the walk cannot go on from it.
			    if (hlist_unhashed(&sb->s_instances))
				    return nullptr;
			    return instance(sb->s_instances.next);
		    },
		    f, arg);
}

// The first live instance matching; s_umount held for reading, passive
// reference taken (drop_super releases both).
template <typename Match>
static struct super_block *get_super_matching(Match match)
{
	for (;;) {
		struct super_block *sb = nullptr;
		{
			SpinLockGuard guard(sb_lock);
			list_for_each_entry(sb, &super_blocks, s_list) {
				if (!hlist_unhashed(&sb->s_instances) && match(sb))
					break;
			}
			if (&sb->s_list == &super_blocks)
				return nullptr;
			sb->s_count++;
		}
		down_read(&sb->s_umount);
		if (sb->s_root && (sb->s_flags & MS_BORN))
			return sb;
		// Not (or no longer) alive: look again from the start.
		up_read(&sb->s_umount);
		put_super(sb);
	}
}

extern "C" struct super_block *get_super(struct block_device *bdev)
{
	if (!bdev)
		return nullptr;
	return get_super_matching([bdev](struct super_block *sb) { return sb->s_bdev == bdev; });
}
EXPORT_SYMBOL(get_super);

extern "C" struct super_block *user_get_super(dev_t dev)
{
	return get_super_matching([dev](struct super_block *sb) { return sb->s_dev == dev; });
}

extern "C" struct super_block *get_super_thawed(struct block_device *bdev)
{
	for (;;) {
		struct super_block *s = get_super(bdev);
		if (!s || s->s_writers.frozen == SB_UNFROZEN)
			return s;
		up_read(&s->s_umount);
		wait_event(s->s_writers.wait_unfrozen, s->s_writers.frozen == SB_UNFROZEN);
		put_super(s);
	}
}
EXPORT_SYMBOL(get_super_thawed);

extern "C" struct super_block *get_active_super(struct block_device *bdev)
{
	if (!bdev)
		return nullptr;
	for (;;) {
		SpinLockGuard guard(sb_lock);
		struct super_block *sb, *found = nullptr;
		list_for_each_entry(sb, &super_blocks, s_list) {
			if (!hlist_unhashed(&sb->s_instances) && sb->s_bdev == bdev) {
				found = sb;
				break;
			}
		}
		if (!found)
			return nullptr;
		if (grab_super(found, guard)) {
			up_write(&found->s_umount);
			return found;
		}
	}
}

// ---- Anonymous device numbers ----

static DEFINE_IDA(unnamed_dev_ida);
static DEFINE_SPINLOCK(unnamed_dev_lock);
// The lowest number worth trying.
static int unnamed_dev_start = 1;

extern "C" int get_anon_bdev(dev_t *p)
{
	int dev;
	int error;
	do {
		if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0)
			return -ENOMEM;
		SpinLockGuard guard(unnamed_dev_lock);
		error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
		if (!error)
			unnamed_dev_start = dev + 1;
	} while (error == -EAGAIN);
	if (error)
		return -EAGAIN;
	if (dev == (1 << MINORBITS)) {
		SpinLockGuard guard(unnamed_dev_lock);
		ida_remove(&unnamed_dev_ida, dev);
		if (unnamed_dev_start > dev)
			unnamed_dev_start = dev;
		return -EMFILE;
	}
	*p = MKDEV(0u, static_cast<unsigned>(dev) & MINORMASK);
	return 0;
}
EXPORT_SYMBOL(get_anon_bdev);

extern "C" void free_anon_bdev(dev_t dev)
{
	int slot = static_cast<int>(MINOR(dev));
	SpinLockGuard guard(unnamed_dev_lock);
	ida_remove(&unnamed_dev_ida, slot);
	if (slot < unnamed_dev_start)
		unnamed_dev_start = slot;
}
EXPORT_SYMBOL(free_anon_bdev);

extern "C" int set_anon_super(struct super_block *s, void *)
{
	int error = get_anon_bdev(&s->s_dev);
	if (!error)
		s->s_bdi = &noop_backing_dev_info;
	return error;
}
EXPORT_SYMBOL(set_anon_super);

extern "C" void kill_anon_super(struct super_block *sb)
{
	dev_t dev = sb->s_dev;
	generic_shutdown_super(sb);
	free_anon_bdev(dev);
}
EXPORT_SYMBOL(kill_anon_super);

extern "C" void kill_litter_super(struct super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}
EXPORT_SYMBOL(kill_litter_super);

extern "C" void kill_block_super(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	fmode_t mode = sb->s_mode;
	if (bdev)
		bdev->bd_super = nullptr;
	generic_shutdown_super(sb);
	if (!bdev)
		return;
	sync_blockdev(bdev);
	WARN_ON_ONCE(!(mode & FMODE_EXCL));
	blkdev_put(bdev, mode | FMODE_EXCL);
}
EXPORT_SYMBOL(kill_block_super);

extern "C" int ns_test_super(struct super_block *sb, void *data)
{
	return sb->s_fs_info == data;
}

extern "C" int ns_set_super(struct super_block *sb, void *data)
{
	sb->s_fs_info = data;
	return set_anon_super(sb, nullptr);
}

static int compare_single(struct super_block *, void *) { return 1; }

// ---- Mount routines ----

using fill_super_fn = int (*)(struct super_block *, void *, int);

// Fills a superblock sget made; a failure deactivates it, success makes it
// active.
static int fill_new_super(struct super_block *s, int flags, void *data, fill_super_fn fill_super)
{
	int error = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
	if (error) {
		deactivate_locked_super(s);
		return error;
	}
	s->s_flags |= MS_ACTIVE;
	return 0;
}

extern "C" struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
				      fill_super_fn fill_super)
{
	struct super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return ERR_CAST<struct dentry>(s);
	int error = fill_new_super(s, flags, data, fill_super);
	if (error)
		return ERR_PTR<struct dentry>(error);
	return dget(s->s_root);
}
EXPORT_SYMBOL(mount_nodev);

extern "C" struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
				       fill_super_fn fill_super)
{
	struct super_block *s = sget(fs_type, compare_single, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return ERR_CAST<struct dentry>(s);
	if (!s->s_root) {
		int error = fill_new_super(s, flags, data, fill_super);
		if (error)
			return ERR_PTR<struct dentry>(error);
	} else {
		do_remount_sb(s, flags, data, 0);
	}
	return dget(s->s_root);
}
EXPORT_SYMBOL(mount_single);

extern "C" struct dentry *mount_ns(struct file_system_type *fs_type, int flags, void *data,
				   fill_super_fn fill_super)
{
	struct super_block *sb = sget(fs_type, ns_test_super, ns_set_super, flags, data);
	if (IS_ERR(sb))
		return ERR_CAST<struct dentry>(sb);
	if (!sb->s_root) {
		int err = fill_new_super(sb, flags, data, fill_super);
		if (err)
			return ERR_PTR<struct dentry>(err);
	}
	return dget(sb->s_root);
}
EXPORT_SYMBOL(mount_ns);

static int set_bdev_super(struct super_block *s, void *data)
{
	s->s_bdev = static_cast<struct block_device *>(data);
	s->s_dev = s->s_bdev->bd_dev;
	s->s_bdi = &bdev_get_queue(s->s_bdev)->backing_dev_info;
	return 0;
}

static int test_bdev_super(struct super_block *s, void *data) { return s->s_bdev == data; }

// The instance on the block device a path names: the one there already
// (mounted again; -EBUSY when its read-only state differs), or a new one
// that holds the device open exclusively, with the type as holder.
extern "C" struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
				     fill_super_fn fill_super)
{
	fmode_t mode = FMODE_READ | FMODE_EXCL;
	if (!(flags & MS_RDONLY))
		mode |= FMODE_WRITE;
	struct block_device *bdev = lookup_bdev(dev_name);
	if (IS_ERR(bdev))
		return ERR_CAST<struct dentry>(bdev);
	// blkdev_get drops the lookup's reference when it fails.
	if (int error = blkdev_get(bdev, mode, fs_type))
		return ERR_PTR<struct dentry>(error);
	if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
		blkdev_put(bdev, mode);
		return ERR_PTR<struct dentry>(-EACCES);
	}
	struct super_block *s;
	{
		// A frozen device gets no new instance until it is thawed.
		MutexGuard freeze(bdev->bd_fsfreeze_mutex);
		if (bdev->bd_fsfreeze_count > 0) {
			freeze.unlock();
			blkdev_put(bdev, mode);
			return ERR_PTR<struct dentry>(-EBUSY);
		}
		s = sget(fs_type, test_bdev_super, set_bdev_super, flags | static_cast<int>(MS_NOSEC), bdev);
	}
	if (IS_ERR(s)) {
		blkdev_put(bdev, mode);
		return ERR_CAST<struct dentry>(s);
	}
	if (s->s_root) {
		if ((flags ^ s->s_flags) & MS_RDONLY) {
			deactivate_locked_super(s);
			blkdev_put(bdev, mode);
			return ERR_PTR<struct dentry>(-EBUSY);
		}
		// The instance keeps the open it made; this one goes (outside
		// s_umount, as closing may write back).
		up_write(&s->s_umount);
		blkdev_put(bdev, mode);
		down_write(&s->s_umount);
	} else {
		char name[BDEVNAME_SIZE];
		s->s_mode = mode;
		strlcpy(s->s_id, bdevname(bdev, name), sizeof(s->s_id));
		sb_set_blocksize(s, static_cast<int>(bdev_logical_block_size(bdev)));
		int error = fill_new_super(s, flags, data, fill_super);
		if (error)
			return ERR_PTR<struct dentry>(error);
		bdev->bd_super = s;
	}
	return dget(s->s_root);
}
EXPORT_SYMBOL(mount_bdev);

extern "C" struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data)
{
	char *secdata = nullptr;
	int error = -ENOMEM;
	if (data && !(type->fs_flags & FS_BINARY_MOUNTDATA)) {
		secdata = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
		if (!secdata)
			return ERR_PTR<struct dentry>(-ENOMEM);
		error = security_sb_copy_data(static_cast<char *>(data), secdata);
		if (error) {
			kfree(secdata);
			return ERR_PTR<struct dentry>(error);
		}
	}
	struct dentry *root = type->mount(type, flags, name, data);
	if (IS_ERR(root)) {
		kfree(secdata);
		return root;
	}
	struct super_block *sb = root->d_sb;
	BUG_ON(!sb);
	WARN_ON(!sb->s_bdi || sb->s_bdi == &default_backing_dev_info);
	sb->s_flags |= MS_BORN;
	error = security_sb_kern_mount(sb, flags, secdata);
	if (error) {
		dput(root);
		deactivate_locked_super(sb);
		kfree(secdata);
		return ERR_PTR<struct dentry>(error);
	}
	if (sb->s_maxbytes < 0)
		printk(KERN_WARNING "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
		       static_cast<long long>(sb->s_maxbytes));
	up_write(&sb->s_umount);
	kfree(secdata);
	return root;
}

// ---- Write levels and freezing ----

extern "C" void __sb_end_write(struct super_block *sb, int level)
{
	percpu_counter_dec(&sb->s_writers.counter[level - 1]);
	smp_mb();
	if (waitqueue_active(&sb->s_writers.wait))
		wake_up(&sb->s_writers.wait);
}
EXPORT_SYMBOL(__sb_end_write);

extern "C" int __sb_start_write(struct super_block *sb, int level, bool wait)
{
	for (;;) {
		if (READ_ONCE(sb->s_writers.frozen) >= level) {
			if (!wait)
				return 0;
			wait_event(sb->s_writers.wait_unfrozen, READ_ONCE(sb->s_writers.frozen) < level);
		}
		percpu_counter_inc(&sb->s_writers.counter[level - 1]);
		// Pairs with the freezer's barrier between setting frozen and
		// summing the counters.
		smp_mb();
		if (READ_ONCE(sb->s_writers.frozen) < level)
			return 1;
		__sb_end_write(sb, level);
	}
}
EXPORT_SYMBOL(__sb_start_write);

// Waits until no writer is inside a section of the level.
static void sb_wait_write(struct super_block *sb, int level)
{
	s64 writers;
	do {
		DEFINE_WAIT(wait);
		// Queueing orders the store of frozen before the counter sum.
		prepare_to_wait(&sb->s_writers.wait, &wait, TASK_UNINTERRUPTIBLE);
		writers = percpu_counter_sum(&sb->s_writers.counter[level - 1]);
		if (writers)
			schedule();
		finish_wait(&sb->s_writers.wait, &wait);
	} while (writers);
}

extern "C" int freeze_super(struct super_block *sb)
{
	atomic_inc(&sb->s_active);
	down_write(&sb->s_umount);
	if (sb->s_writers.frozen != SB_UNFROZEN) {
		deactivate_locked_super(sb);
		return -EBUSY;
	}
	if (!(sb->s_flags & MS_BORN)) {
		up_write(&sb->s_umount);
		return 0;
	}
	if (sb->s_flags & MS_RDONLY) {
		sb->s_writers.frozen = SB_FREEZE_COMPLETE;
		smp_wmb();
		up_write(&sb->s_umount);
		return 0;
	}
	sb->s_writers.frozen = SB_FREEZE_WRITE;
	smp_wmb();
	// Writers holding a level-1 section may need s_umount to finish.
	up_write(&sb->s_umount);
	sb_wait_write(sb, SB_FREEZE_WRITE);
	down_write(&sb->s_umount);

	sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
	smp_wmb();
	sb_wait_write(sb, SB_FREEZE_PAGEFAULT);
	sync_filesystem(sb);
	sb->s_writers.frozen = SB_FREEZE_FS;
	smp_wmb();
	sb_wait_write(sb, SB_FREEZE_FS);

	if (sb->s_op->freeze_fs) {
		int ret = sb->s_op->freeze_fs(sb);
		if (ret) {
			printk(KERN_ERR "VFS:Filesystem freeze failed\n");
			sb->s_writers.frozen = SB_UNFROZEN;
			smp_wmb();
			wake_up(&sb->s_writers.wait_unfrozen);
			deactivate_locked_super(sb);
			return ret;
		}
	}
	sb->s_writers.frozen = SB_FREEZE_COMPLETE;
	// The active reference taken above is kept until the thaw.
	up_write(&sb->s_umount);
	return 0;
}
EXPORT_SYMBOL(freeze_super);

extern "C" int thaw_super(struct super_block *sb)
{
	down_write(&sb->s_umount);
	if (sb->s_writers.frozen == SB_UNFROZEN) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}
	if (!(sb->s_flags & MS_RDONLY) && sb->s_op->unfreeze_fs) {
		int error = sb->s_op->unfreeze_fs(sb);
		if (error) {
			printk(KERN_ERR "VFS:Filesystem thaw failed\n");
			up_write(&sb->s_umount);
			return error;
		}
	}
	sb->s_writers.frozen = SB_UNFROZEN;
	smp_wmb();
	wake_up(&sb->s_writers.wait_unfrozen);
	deactivate_locked_super(sb);
	return 0;
}
EXPORT_SYMBOL(thaw_super);

// ---- Remount ----

extern "C" int do_remount_sb(struct super_block *sb, int flags, void *data, int force)
{
	if (sb->s_writers.frozen != SB_UNFROZEN)
		return -EBUSY;
	// A read-only device cannot carry a writable instance.
	if (!(flags & MS_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev))
		return -EACCES;
	// Accounting would go on writing to a file on it.
	if (flags & MS_RDONLY) {
		if (force)
			acct_auto_close_later(sb);
		else
			acct_auto_close(sb);
	}
	shrink_dcache_sb(sb);

	bool remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
	if (remount_ro) {
		if (force) {
			sb->s_readonly_remount = 1;
			smp_wmb();
		} else {
			int retval = sb_prepare_remount_readonly(sb);
			if (retval)
				return retval;
		}
	}
	if (sb->s_op->remount_fs) {
		int retval = sb->s_op->remount_fs(sb, &flags, static_cast<char *>(data));
		if (retval) {
			if (!force) {
				sb->s_readonly_remount = 0;
				return retval;
			}
			printk(KERN_WARNING "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
		}
	}
	sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (static_cast<unsigned long>(static_cast<unsigned int>(flags)) & MS_RMT_MASK);
	smp_wmb();
	sb->s_readonly_remount = 0;
	// Nothing writes through the instance now: the device's clean cached
	// pages may go.
	if (remount_ro && sb->s_bdev)
		invalidate_bdev(sb->s_bdev);
	return 0;
}

static void do_emergency_remount(struct work_struct *work)
{
	struct super_block *p = nullptr;
	bool last;
	{
		SpinLockGuard guard(sb_lock);
		struct super_block *sb;
		list_for_each_entry(sb, &super_blocks, s_list) {
			if (hlist_unhashed(&sb->s_instances))
				continue;
			sb->s_count++;
			guard.call_unlocked([sb] {
				WriteSemGuard umount(sb->s_umount);
				if (sb->s_root && sb->s_bdev && (sb->s_flags & MS_BORN) && !(sb->s_flags & MS_RDONLY))
					do_remount_sb(sb, MS_RDONLY, nullptr, 1);
			});
			if (p && __put_super(p))
				guard.call_unlocked([p] { destroy_super(p); });
			p = sb;
		}
		last = p && __put_super(p);
	}
	if (last)
		destroy_super(p);
	kfree(work);
	printk("Emergency Remount complete\n");
}

extern "C" void emergency_remount(void)
{
	auto *work = static_cast<struct work_struct *>(kmalloc(sizeof(struct work_struct), GFP_ATOMIC));
	if (work) {
		INIT_WORK(work, do_emergency_remount);
		schedule_work(work);
	}
}

// ---- The per-instance shrinker ----

static unsigned long vfs_pressure_ratio(unsigned long val)
{
	unsigned long pressure = static_cast<unsigned long>(sysctl_vfs_cache_pressure);
	return (val / 100) * pressure + ((val % 100) * pressure) / 100;
}

// N * x / total without overflow.
static unsigned long mult_frac_ul(unsigned long n, unsigned long x, unsigned long total)
{
	return (n / total) * x + ((n % total) * x) / total;
}

static unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	if (!(sc->gfp_mask & GFP_FS))
		return SHRINK_STOP;
	if (!grab_super_passive(sb))
		return SHRINK_STOP;

	unsigned long fs_objects = 0;
	if (sb->s_op->nr_cached_objects)
		fs_objects = static_cast<unsigned long>(sb->s_op->nr_cached_objects(sb, sc->nid));
	unsigned long inodes = list_lru_count_node(&sb->s_inode_lru, sc->nid);
	unsigned long dentries = list_lru_count_node(&sb->s_dentry_lru, sc->nid);
	unsigned long total = dentries + inodes + fs_objects + 1;
	if (!total)
		total = 1;
	unsigned long n = sc->nr_to_scan;

	long freed = prune_dcache_sb(sb, mult_frac_ul(n, dentries, total), sc->nid);
	freed += prune_icache_sb(sb, mult_frac_ul(n, inodes, total), sc->nid);
	if (fs_objects)
		freed += sb->s_op->free_cached_objects(sb, static_cast<long>(mult_frac_ul(n, fs_objects, total)),
							sc->nid);
	drop_super(sb);
	return static_cast<unsigned long>(freed);
}

static unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	unsigned long total = 0;
	if (sb->s_op && sb->s_op->nr_cached_objects)
		total = static_cast<unsigned long>(sb->s_op->nr_cached_objects(sb, sc->nid));
	total += list_lru_count_node(&sb->s_dentry_lru, sc->nid);
	total += list_lru_count_node(&sb->s_inode_lru, sc->nid);
	return vfs_pressure_ratio(total);
}

// Superblocks of a backing device that goes away fall back to the
// default one.
extern "C" void bdi_prune_sb(struct backing_dev_info *bdi)
{
	SpinLockGuard guard(sb_lock);
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_bdi == bdi)
			sb->s_bdi = &default_backing_dev_info;
	}
}
