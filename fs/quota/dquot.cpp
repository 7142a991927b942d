// The disk quota core: the cache of quota records (dquot), their life
// cycle against the quota file a format reads and writes, the format
// registry, turning quota on and off per instance and type, writeback, the
// default quota and quota control operations, the records of inodes, and
// the statistics under /proc/sys/fs/quota.
//
// Lock order (see varno/quota.h): dqonoff_mutex -> dqptr_sem ->
// dq_data_lock or dq_list_lock -> dq_state_lock; dq_lock -> dqio_mutex.
// dqput and writeback drop dq_list_lock around the record I/O and look at
// the record again afterwards.
#include <varno/quota.h>
#include <varno/quota_rules.h>
#include "dquot_internal.h"

#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/panic.h>
#include <varno/percpu_counter.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/shrinker.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/timekeeping.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>

#include <stdarg.h>

extern "C" {
DEFINE_SPINLOCK(dq_list_lock);
DEFINE_SPINLOCK(dq_state_lock);
DEFINE_SPINLOCK(dq_data_lock);
}
EXPORT_SYMBOL(dq_data_lock);

namespace {

constinit struct quota_format_type *quota_formats; // dq_list_lock
constinit LIST_HEAD(inuse_list);		     // dq_list_lock
constinit LIST_HEAD(free_dquots);		     // dq_list_lock
constinit struct hlist_head *dquot_hash;	     // one page; dq_list_lock
constinit struct kmem_cache *dquot_cachep;

// The statistics: per-CPU counters and the copies the files show.
struct dquot_stats {
	int stat[DQST_COUNT];
	struct percpu_counter counter[DQST_COUNT];
};
constinit struct dquot_stats dqstats;

void dqstats_inc(int which) { percpu_counter_inc(&dqstats.counter[which]); }
void dqstats_dec(int which) { percpu_counter_dec(&dqstats.counter[which]); }

bool dquot_dirty(const struct dquot *dquot) { return test_bit(DQ_MOD_B, &dquot->dq_flags); }
bool dquot_active(const struct dquot *dquot) { return test_bit(DQ_ACTIVE_B, &dquot->dq_flags); }

struct hlist_head *hash_bucket(const struct super_block *sb, struct kqid qid)
{
	u32 id = from_kqid(&init_user_ns, qid);
	return dquot_hash + quota_hash_bucket(reinterpret_cast<unsigned long>(sb), id, qid.type);
}

struct dquot *find_dquot_locked(const struct super_block *sb, struct kqid qid)
{
	lockdep_assert_held(&dq_list_lock);
	struct dquot *dquot;
	hlist_for_each_entry(dquot, hash_bucket(sb, qid), dq_hash) {
		if (dquot->dq_sb == sb && qid_eq(dquot->dq_id, qid))
			return dquot;
	}
	return nullptr;
}

void remove_free_dquot_locked(struct dquot *dquot)
{
	lockdep_assert_held(&dq_list_lock);
	if (list_empty(&dquot->dq_free))
		return;
	list_del_init(&dquot->dq_free);
	dqstats_dec(DQST_FREE_DQUOTS);
}

void remove_dquot_everywhere_locked(struct dquot *dquot)
{
	lockdep_assert_held(&dq_list_lock);
	hlist_del_init(&dquot->dq_hash);
	remove_free_dquot_locked(dquot);
	list_del_init(&dquot->dq_inuse);
	dqstats_dec(DQST_ALLOC_DQUOTS);
}

bool clear_dquot_dirty_locked(struct dquot *dquot)
{
	lockdep_assert_held(&dq_list_lock);
	if (!test_and_clear_bit(DQ_MOD_B, &dquot->dq_flags))
		return false;
	list_del_init(&dquot->dq_dirty);
	return true;
}

bool clear_dquot_dirty(struct dquot *dquot)
{
	SpinLockGuard guard(dq_list_lock);
	return clear_dquot_dirty_locked(dquot);
}

void do_destroy_dquot(struct dquot *dquot) { dquot->dq_sb->dq_op->destroy_dquot(dquot); }

struct dquot *get_empty_dquot(struct super_block *sb, int type)
{
	struct dquot *dquot = sb->dq_op->alloc_dquot(sb, type);
	if (!dquot)
		return nullptr;
	mutex_init(&dquot->dq_lock);
	INIT_LIST_HEAD(&dquot->dq_free);
	INIT_LIST_HEAD(&dquot->dq_inuse);
	INIT_HLIST_NODE(&dquot->dq_hash);
	INIT_LIST_HEAD(&dquot->dq_dirty);
	init_waitqueue_head(&dquot->dq_wait_unused);
	dquot->dq_sb = sb;
	dquot->dq_id = make_kqid_invalid(static_cast<enum quota_type>(type));
	atomic_set(&dquot->dq_count, 1);
	return dquot;
}

struct quota_format_type *find_quota_format(int id)
{
	auto lookup = [id]() -> struct quota_format_type * {
		SpinLockGuard guard(dq_list_lock);
		for (struct quota_format_type *f = quota_formats; f; f = f->qf_next) {
			if (f->qf_fmt_id == id)
				return try_module_get(f->qf_owner) ? f : nullptr;
		}
		return nullptr;
	};
	if (struct quota_format_type *f = lookup())
		return f;
	const char *module = nullptr;
	if (id == QFMT_VFS_OLD)
		module = "quota_v1";
	else if (id == QFMT_VFS_V0 || id == QFMT_VFS_V1)
		module = "quota_v2";
	if (!module || request_module("%s", module))
		return nullptr;
	return lookup();
}

void put_quota_format(struct quota_format_type *fmt) { module_put(fmt->qf_owner); }

} // namespace

extern "C" bool sb_has_quota_usage_enabled(const struct super_block *sb, int type)
{
	return sb->s_dquot.flags & dquot_state_flag(DQUOT_USAGE_ENABLED, type);
}
extern "C" bool sb_has_quota_limits_enabled(const struct super_block *sb, int type)
{
	return sb->s_dquot.flags & dquot_state_flag(DQUOT_LIMITS_ENABLED, type);
}
extern "C" bool sb_has_quota_suspended(const struct super_block *sb, int type)
{
	return sb->s_dquot.flags & dquot_state_flag(DQUOT_SUSPENDED, type);
}
extern "C" bool sb_has_quota_loaded(const struct super_block *sb, int type)
{
	return sb_has_quota_usage_enabled(sb, type);
}
extern "C" bool sb_has_quota_active(const struct super_block *sb, int type)
{
	return sb_has_quota_loaded(sb, type) && !sb_has_quota_suspended(sb, type);
}
extern "C" bool sb_any_quota_loaded(const struct super_block *sb)
{
	for (int t = 0; t < MAXQUOTAS; t++) {
		if (sb_has_quota_loaded(sb, t))
			return true;
	}
	return false;
}
extern "C" bool sb_any_quota_active(const struct super_block *sb)
{
	for (int t = 0; t < MAXQUOTAS; t++) {
		if (sb_has_quota_active(sb, t))
			return true;
	}
	return false;
}

extern "C" void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...)
{
	if (!printk_ratelimit())
		return;
	char text[128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	printk(KERN_ERR "Quota error (device %s): %s: %s\n", sb->s_id, func, text);
}
EXPORT_SYMBOL(__quota_error);

extern "C" int register_quota_format(struct quota_format_type *fmt)
{
	SpinLockGuard guard(dq_list_lock);
	fmt->qf_next = quota_formats;
	quota_formats = fmt;
	return 0;
}
EXPORT_SYMBOL(register_quota_format);

extern "C" void unregister_quota_format(struct quota_format_type *fmt)
{
	SpinLockGuard guard(dq_list_lock);
	for (struct quota_format_type **p = &quota_formats; *p; p = &(*p)->qf_next) {
		if (*p == fmt) {
			*p = fmt->qf_next;
			return;
		}
	}
}
EXPORT_SYMBOL(unregister_quota_format);

extern "C" int dquot_mark_dquot_dirty(struct dquot *dquot)
{
	if (test_bit(DQ_MOD_B, &dquot->dq_flags))
		return 1;
	SpinLockGuard guard(dq_list_lock);
	if (!test_and_set_bit(DQ_MOD_B, &dquot->dq_flags)) {
		list_add(&dquot->dq_dirty, &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_dirty_list);
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL(dquot_mark_dquot_dirty);

extern "C" void mark_info_dirty(struct super_block *sb, int type)
{
	set_bit(DQF_INFO_DIRTY_B, &sb_dqopt(sb)->info[type].dqi_flags);
}
EXPORT_SYMBOL(mark_info_dirty);

namespace {
bool info_dirty(const struct mem_dqinfo *info) { return test_bit(DQF_INFO_DIRTY_B, &info->dqi_flags); }
} // namespace

extern "C" int dquot_acquire(struct dquot *dquot)
{
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
	MutexGuard lock(dquot->dq_lock);
	MutexGuard io(dqopt->dqio_mutex);
	int ret = 0;
	if (!test_bit(DQ_READ_B, &dquot->dq_flags)) {
		dqstats_inc(DQST_READS);
		ret = dqopt->ops[dquot->dq_id.type]->read_dqblk(dquot);
	}
	if (ret < 0)
		return ret;
	set_bit(DQ_READ_B, &dquot->dq_flags);
	if (!dquot_active(dquot) && !dquot->dq_off) {
		ret = dqopt->ops[dquot->dq_id.type]->commit_dqblk(dquot);
		if (info_dirty(&dqopt->info[dquot->dq_id.type])) {
			int ret2 = dqopt->ops[dquot->dq_id.type]->write_file_info(dquot->dq_sb, dquot->dq_id.type);
			if (ret >= 0)
				ret = ret2;
		}
		if (ret < 0)
			return ret;
	}
	set_bit(DQ_ACTIVE_B, &dquot->dq_flags);
	return 0;
}
EXPORT_SYMBOL(dquot_acquire);

extern "C" int dquot_commit(struct dquot *dquot)
{
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
	MutexGuard io(dqopt->dqio_mutex);
	if (!clear_dquot_dirty(dquot))
		return 0;
	if (!dquot_active(dquot))
		return -EIO;
	dqstats_inc(DQST_WRITES);
	return dqopt->ops[dquot->dq_id.type]->commit_dqblk(dquot);
}
EXPORT_SYMBOL(dquot_commit);

extern "C" int dquot_release(struct dquot *dquot)
{
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
	MutexGuard lock(dquot->dq_lock);
	// Somebody took a new reference meanwhile: the record stays.
	if (atomic_read(&dquot->dq_count) > 1)
		return 0;
	int ret = 0;
	{
		MutexGuard io(dqopt->dqio_mutex);
		const struct quota_format_ops *ops = dqopt->ops[dquot->dq_id.type];
		if (ops->release_dqblk) {
			ret = ops->release_dqblk(dquot);
			if (info_dirty(&dqopt->info[dquot->dq_id.type])) {
				int ret2 = ops->write_file_info(dquot->dq_sb, dquot->dq_id.type);
				if (ret >= 0)
					ret = ret2;
			}
		}
	}
	clear_bit(DQ_ACTIVE_B, &dquot->dq_flags);
	return ret;
}
EXPORT_SYMBOL(dquot_release);

extern "C" void dquot_destroy(struct dquot *dquot) { kmem_cache_free(dquot_cachep, dquot); }
EXPORT_SYMBOL(dquot_destroy);

extern "C" struct dquot *dquot_alloc(struct super_block *, int)
{
	return static_cast<struct dquot *>(kmem_cache_zalloc(dquot_cachep, GFP_NOFS));
}
EXPORT_SYMBOL(dquot_alloc);

extern "C" int dquot_commit_info(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	MutexGuard io(dqopt->dqio_mutex);
	return dqopt->ops[type]->write_file_info(sb, type);
}
EXPORT_SYMBOL(dquot_commit_info);

extern "C" void dqput(struct dquot *dquot)
{
	if (!dquot)
		return;
	dqstats_inc(DQST_DROPS);
	SpinLockGuard guard(dq_list_lock);
	for (;;) {
		if (atomic_read(&dquot->dq_count) > 1) {
			atomic_dec(&dquot->dq_count);
			// Quota off waits for the last other user.
			if (!sb_has_quota_active(dquot->dq_sb, dquot->dq_id.type) && atomic_read(&dquot->dq_count) == 1)
				wake_up(&dquot->dq_wait_unused);
			return;
		}
		if (dquot_dirty(dquot) && dquot_active(dquot)) {
			int ret = guard.call_unlocked([dquot] { return dquot->dq_sb->dq_op->write_dquot(dquot); });
			if (ret < 0) {
				quota_error(dquot->dq_sb, "Can't write quota structure (error %d). Quota may get out of sync!",
					    ret);
				clear_dquot_dirty_locked(dquot);
			}
			continue;
		}
		clear_dquot_dirty_locked(dquot);
		if (dquot_active(dquot)) {
			guard.call_unlocked([dquot] { dquot->dq_sb->dq_op->release_dquot(dquot); });
			continue;
		}
		atomic_dec(&dquot->dq_count);
		list_add_tail(&dquot->dq_free, &free_dquots);
		dqstats_inc(DQST_FREE_DQUOTS);
		return;
	}
}
EXPORT_SYMBOL(dqput);

extern "C" struct dquot *dqget(struct super_block *sb, struct kqid qid)
{
	if (!sb_has_quota_active(sb, qid.type))
		return nullptr;
	struct dquot *spare = nullptr;
	struct dquot *dquot;
	for (;;) {
		SpinLockGuard guard(dq_list_lock);
		{
			SpinLockGuard state(dq_state_lock);
			if (!sb_has_quota_active(sb, qid.type)) {
				state.unlock();
				guard.unlock();
				if (spare)
					do_destroy_dquot(spare);
				return nullptr;
			}
		}
		dquot = find_dquot_locked(sb, qid);
		if (dquot) {
			if (!atomic_read(&dquot->dq_count))
				remove_free_dquot_locked(dquot);
			atomic_inc(&dquot->dq_count);
			dqstats_inc(DQST_CACHE_HITS);
			break;
		}
		if (spare) {
			dquot = spare;
			spare = nullptr;
			dquot->dq_id = qid;
			list_add_tail(&dquot->dq_inuse, &inuse_list);
			dqstats_inc(DQST_ALLOC_DQUOTS);
			hlist_add_head(&dquot->dq_hash, hash_bucket(sb, qid));
			break;
		}
		guard.unlock();
		spare = get_empty_dquot(sb, qid.type);
		if (!spare)
			yield();
	}
	dqstats_inc(DQST_LOOKUPS);
	// A release in progress has finished, or will see our reference.
	{
		MutexGuard wait(dquot->dq_lock);
	}
	if (!dquot_active(dquot)) {
		int err = sb->dq_op->acquire_dquot(dquot);
		if (err < 0) {
			dqput(dquot);
			dquot = nullptr;
		}
	}
	if (spare)
		do_destroy_dquot(spare);
	return dquot;
}
EXPORT_SYMBOL(dqget);

extern "C" int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv),
				 unsigned long priv)
{
	MutexGuard onoff(sb_dqopt(sb)->dqonoff_mutex);
	struct dquot *old = nullptr;
	int ret = 0;
	SpinLockGuard guard(dq_list_lock);
	struct dquot *dquot;
	list_for_each_entry(dquot, &inuse_list, dq_inuse) {
		if (!dquot_active(dquot) || dquot->dq_sb != sb)
			continue;
		if (!atomic_read(&dquot->dq_count))
			remove_free_dquot_locked(dquot);
		atomic_inc(&dquot->dq_count);
		dqstats_inc(DQST_LOOKUPS);
		// Our reference keeps the record in inuse_list across the unlock.
		ret = guard.call_unlocked([&] {
			dqput(old);
			old = dquot;
			{
				MutexGuard wait(dquot->dq_lock);
			}
			return dquot_active(dquot) ? fn(dquot, priv) : 0;
		});
		if (ret < 0)
			break;
	}
	guard.unlock();
	dqput(old);
	return ret < 0 ? ret : 0;
}
EXPORT_SYMBOL(dquot_scan_active);

extern "C" int dquot_writeback_dquots(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int err = 0;
	MutexGuard onoff(dqopt->dqonoff_mutex);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_active(sb, cnt))
			continue;
		SpinLockGuard guard(dq_list_lock);
		struct list_head *dirty = &dqopt->info[cnt].dqi_dirty_list;
		while (!list_empty(dirty)) {
			struct dquot *dquot = list_first_entry(dirty, struct dquot, dq_dirty);
			if (!dquot_active(dquot)) {
				clear_dquot_dirty_locked(dquot);
				continue;
			}
			WARN_ON_ONCE(!atomic_read(&dquot->dq_count));
			if (!atomic_read(&dquot->dq_count))
				remove_free_dquot_locked(dquot);
			atomic_inc(&dquot->dq_count);
			dqstats_inc(DQST_LOOKUPS);
			int ret = guard.call_unlocked([&] {
				int r = sb->dq_op->write_dquot(dquot);
				dqput(dquot);
				return r;
			});
			if (ret < 0 && !err)
				err = ret;
			// A failed write leaves the record clean (dquot_commit cleared
			// it), so the loop ends.
		}
	}
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if ((cnt == type || type == -1) && sb_has_quota_active(sb, cnt) && info_dirty(&dqopt->info[cnt]))
			sb->dq_op->write_info(sb, cnt);
	}
	dqstats_inc(DQST_SYNCS);
	return err;
}
EXPORT_SYMBOL(dquot_writeback_dquots);

extern "C" int dquot_quota_sync(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret = dquot_writeback_dquots(sb, type);
	if (ret)
		return ret;
	if (dqopt->flags & DQUOT_QUOTA_SYS_FILE)
		return 0;
	if (sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, 1);
	if (sb->s_bdev)
		sync_blockdev(sb->s_bdev);
	// User space reading the quota file sees the new contents.
	MutexGuard onoff(dqopt->dqonoff_mutex);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_active(sb, cnt))
			continue;
		struct inode *inode = dqopt->files[cnt];
		MutexGuard im(inode->i_mutex);
		truncate_inode_pages(&inode->i_data, 0);
	}
	return 0;
}
EXPORT_SYMBOL(dquot_quota_sync);

namespace {

unsigned long dqcache_shrink_count(struct shrinker *, struct shrink_control *)
{
	s64 free = percpu_counter_read_positive(&dqstats.counter[DQST_FREE_DQUOTS]);
	return static_cast<unsigned long>(free) * static_cast<unsigned long>(sysctl_vfs_cache_pressure) / 100;
}

unsigned long dqcache_shrink_scan(struct shrinker *, struct shrink_control *sc)
{
	unsigned long freed = 0;
	SpinLockGuard guard(dq_list_lock);
	while (!list_empty(&free_dquots) && sc->nr_to_scan) {
		struct dquot *dquot = list_last_entry(&free_dquots, struct dquot, dq_free);
		remove_dquot_everywhere_locked(dquot);
		do_destroy_dquot(dquot);
		sc->nr_to_scan--;
		freed++;
	}
	return freed;
}

struct shrinker dqcache_shrinker = {
	.count_objects = dqcache_shrink_count,
	.scan_objects = dqcache_shrink_scan,
	.seeks = 2,
};

// Takes the records of a type off every inode of the instance. Last
// references go on `tofree` and are dropped by the caller after the locks.
void remove_inode_dquot_refs(struct super_block *sb, int type, struct list_head *tofree)
{
	WriteSemGuard ptrs(sb_dqopt(sb)->dqptr_sem);
	SpinLockGuard inodes(inode_sb_list_lock);
	struct inode *inode;
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		if (IS_NOQUOTA(inode))
			continue;
		struct dquot *dquot = inode->i_dquot[type];
		if (!dquot)
			continue;
		inode->i_dquot[type] = nullptr;
		SpinLockGuard list(dq_list_lock);
		if (atomic_read(&dquot->dq_count) <= 1) {
			// The last reference: dropped after the locks, through the
			// record's dq_free link, which an in-use record does not use.
			list_add(&dquot->dq_free, tofree);
		} else {
			atomic_dec(&dquot->dq_count);
		}
	}
}

void put_dquot_list(struct list_head *tofree)
{
	while (!list_empty(tofree)) {
		struct dquot *dquot = list_first_entry(tofree, struct dquot, dq_free);
		list_del_init(&dquot->dq_free);
		dqput(dquot);
	}
}

// Destroys every record of a type on the instance, waiting for those still
// in use to be dropped.
void invalidate_dquots(struct super_block *sb, int type)
{
restart:
	SpinLockGuard guard(dq_list_lock);
	struct dquot *dquot, *tmp;
	list_for_each_entry_safe(dquot, tmp, &inuse_list, dq_inuse) {
		if (dquot->dq_sb != sb || dquot->dq_id.type != type)
			continue;
		if (atomic_read(&dquot->dq_count)) {
			atomic_inc(&dquot->dq_count);
			guard.unlock();
			// Only one waiter per record: ours is the one extra reference.
			wait_event(dquot->dq_wait_unused, atomic_read(&dquot->dq_count) == 1);
			dqput(dquot);
			goto restart;
		}
		remove_dquot_everywhere_locked(dquot);
		do_destroy_dquot(dquot);
	}
}

constexpr unsigned int quota_file_inode_flags = S_NOQUOTA | S_NOATIME | S_IMMUTABLE;

} // namespace

extern "C" int dquot_disable(struct super_block *sb, int type, unsigned int flags)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	struct inode *toputinode[MAXQUOTAS] = {};

	// Usage off with limits left on, or suspension together with another
	// change, is meaningless.
	if ((flags & DQUOT_USAGE_ENABLED && !(flags & DQUOT_LIMITS_ENABLED)) ||
	    (flags & DQUOT_SUSPENDED && flags & (DQUOT_LIMITS_ENABLED | DQUOT_USAGE_ENABLED)))
		return -EINVAL;

	{
		MutexGuard onoff(dqopt->dqonoff_mutex);
		if (!sb_any_quota_loaded(sb))
			return 0;
		for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
			if (type != -1 && cnt != type)
				continue;
			if (!sb_has_quota_loaded(sb, cnt))
				continue;
			if (flags & DQUOT_SUSPENDED) {
				SpinLockGuard state(dq_state_lock);
				dqopt->flags |= dquot_state_flag(DQUOT_SUSPENDED, cnt);
			} else {
				SpinLockGuard state(dq_state_lock);
				dqopt->flags &= ~dquot_state_flag(flags, cnt);
				// Turning off a suspended type: its file goes.
				if (!sb_has_quota_loaded(sb, cnt) && sb_has_quota_suspended(sb, cnt)) {
					dqopt->flags &= ~dquot_state_flag(DQUOT_SUSPENDED, cnt);
					state.unlock();
					iput(dqopt->files[cnt]);
					dqopt->files[cnt] = nullptr;
					continue;
				}
			}
			// Only limits were switched off: usage stays.
			if (sb_has_quota_loaded(sb, cnt) && !(flags & DQUOT_SUSPENDED))
				continue;

			LIST_HEAD(tofree);
			remove_inode_dquot_refs(sb, cnt, &tofree);
			put_dquot_list(&tofree);
			invalidate_dquots(sb, cnt);
			if (info_dirty(&dqopt->info[cnt]))
				sb->dq_op->write_info(sb, cnt);
			if (dqopt->ops[cnt]->free_file_info)
				dqopt->ops[cnt]->free_file_info(sb, cnt);
			put_quota_format(dqopt->info[cnt].dqi_format);
			toputinode[cnt] = dqopt->files[cnt];
			if (!sb_has_quota_loaded(sb, cnt))
				dqopt->files[cnt] = nullptr;
			dqopt->info[cnt].dqi_flags = 0;
			dqopt->info[cnt].dqi_igrace = 0;
			dqopt->info[cnt].dqi_bgrace = 0;
			dqopt->ops[cnt] = nullptr;
		}
	}

	if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
		if (sb->s_op->sync_fs)
			sb->s_op->sync_fs(sb, 1);
		if (sb->s_bdev)
			sync_blockdev(sb->s_bdev);
		for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
			struct inode *inode = toputinode[cnt];
			if (!inode)
				continue;
			MutexGuard onoff(dqopt->dqonoff_mutex);
			if (!sb_has_quota_loaded(sb, cnt)) {
				MutexGuard im(inode->i_mutex);
				inode->i_flags &= ~quota_file_inode_flags;
				truncate_inode_pages(&inode->i_data, 0);
				mark_inode_dirty_sync(inode);
			}
		}
		if (sb->s_bdev)
			invalidate_bdev(sb->s_bdev);
	}
	int ret = 0;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct inode *inode = toputinode[cnt];
		if (!inode)
			continue;
		if (!(flags & DQUOT_SUSPENDED)) {
			iput(inode);
		} else if (!inode->i_nlink) {
			// A suspended quota file that has no links cannot be resumed.
			ret = -EBUSY;
		}
	}
	return ret;
}
EXPORT_SYMBOL(dquot_disable);

extern "C" int dquot_quota_off(struct super_block *sb, int type)
{
	return dquot_disable(sb, type, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}
EXPORT_SYMBOL(dquot_quota_off);

namespace {

// Attaches records of a type to every inode open for writing.
void add_dquot_ref(struct super_block *sb, int type)
{
	struct inode *old = nullptr;
	SpinLockGuard guard(inode_sb_list_lock);
	struct inode *inode;
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		{
			SpinLockGuard il(inode->i_lock);
			if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !atomic_read(&inode->i_writecount) ||
			    IS_NOQUOTA(inode) || (type == -1 ? (inode->i_dquot[0] || inode->i_dquot[1]) : inode->i_dquot[type] != nullptr))
				continue;
			__iget(inode);
		}
		// Our reference keeps the inode on s_inodes across the unlock.
		guard.call_unlocked([&] {
			iput(old);
			__dquot_initialize(inode, type);
			old = inode;
		});
	}
	guard.unlock();
	iput(old);
}

int vfs_load_quota_inode(struct inode *inode, int type, int format_id, unsigned int flags)
{
	struct super_block *sb = inode->i_sb;
	struct quota_info *dqopt = sb_dqopt(sb);
	struct quota_format_type *fmt = find_quota_format(format_id);
	if (!fmt)
		return -ESRCH;
	auto drop_format = [&] { put_quota_format(fmt); };
	if (!S_ISREG(inode->i_mode)) {
		drop_format();
		return -EACCES;
	}
	if (IS_RDONLY(inode)) {
		drop_format();
		return -EROFS;
	}
	if (!sb->s_op->quota_write || !sb->s_op->quota_read || !(flags & DQUOT_USAGE_ENABLED)) {
		drop_format();
		return -EINVAL;
	}
	bool sys_file = dqopt->flags & DQUOT_QUOTA_SYS_FILE;
	if (!sys_file) {
		// Quota-file I/O bypasses the page cache.
		sync_filesystem(sb);
		if (sb->s_bdev)
			invalidate_bdev(sb->s_bdev);
	}
	MutexGuard onoff(dqopt->dqonoff_mutex);
	if (sb_has_quota_loaded(sb, type)) {
		drop_format();
		return -EBUSY;
	}
	unsigned int oldflags = 0;
	if (!sys_file) {
		MutexGuard im(inode->i_mutex);
		oldflags = inode->i_flags & quota_file_inode_flags;
		inode->i_flags |= quota_file_inode_flags;
	}
	if (!sys_file)
		dquot_drop(inode);

	auto undo = [&](int error) {
		if (!sys_file && oldflags != quota_file_inode_flags) {
			MutexGuard im(inode->i_mutex);
			inode->i_flags = (inode->i_flags & ~quota_file_inode_flags) | oldflags;
		}
		if (dqopt->files[type]) {
			iput(dqopt->files[type]);
			dqopt->files[type] = nullptr;
		}
		dqopt->ops[type] = nullptr;
		drop_format();
		return error;
	};

	dqopt->files[type] = igrab(inode);
	if (!dqopt->files[type])
		return undo(-EIO);
	if (!fmt->qf_ops->check_quota_file(sb, type))
		return undo(-EINVAL);
	dqopt->ops[type] = fmt->qf_ops;
	dqopt->info[type].dqi_format = fmt;
	dqopt->info[type].dqi_fmt_id = format_id;
	INIT_LIST_HEAD(&dqopt->info[type].dqi_dirty_list);
	{
		MutexGuard io(dqopt->dqio_mutex);
		int error = dqopt->ops[type]->read_file_info(sb, type);
		if (error < 0)
			return undo(error);
	}
	if (sys_file)
		dqopt->info[type].dqi_flags |= DQF_SYS_FILE;
	{
		SpinLockGuard state(dq_state_lock);
		dqopt->flags |= dquot_state_flag(flags, type);
	}
	onoff.unlock();
	add_dquot_ref(sb, type);
	return 0;
}

} // namespace

extern "C" int dquot_resume(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret = 0;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		struct inode *inode;
		unsigned int flags;
		{
			MutexGuard onoff(dqopt->dqonoff_mutex);
			if (!sb_has_quota_suspended(sb, cnt))
				continue;
			inode = dqopt->files[cnt];
			dqopt->files[cnt] = nullptr;
			SpinLockGuard state(dq_state_lock);
			flags = dquot_generic_flag(dqopt->flags, cnt) & (DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
			dqopt->flags &= ~dquot_state_flag(DQUOT_STATE_FLAGS, cnt);
		}
		ret = vfs_load_quota_inode(inode, cnt, dqopt->info[cnt].dqi_fmt_id, flags);
		iput(inode);
	}
	return ret;
}
EXPORT_SYMBOL(dquot_resume);

extern "C" int dquot_quota_on(struct super_block *sb, int type, int format_id, struct path *path)
{
	int error = security_quota_on(path->dentry);
	if (error)
		return error;
	if (path->dentry->d_sb != sb)
		return -EXDEV;
	return vfs_load_quota_inode(path->dentry->d_inode, type, format_id,
				    DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}
EXPORT_SYMBOL(dquot_quota_on);

extern "C" int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags)
{
	struct super_block *sb = inode->i_sb;
	struct quota_info *dqopt = sb_dqopt(sb);
	// Callers never ask for suspension here.
	BUG_ON(flags & DQUOT_SUSPENDED);
	if (!flags)
		return 0;
	if (sb_has_quota_loaded(sb, type)) {
		MutexGuard onoff(dqopt->dqonoff_mutex);
		// Checked again under the mutex: quota off may have raced.
		if (sb_has_quota_loaded(sb, type)) {
			if ((flags & DQUOT_USAGE_ENABLED && sb_has_quota_usage_enabled(sb, type)) ||
			    (flags & DQUOT_LIMITS_ENABLED && sb_has_quota_limits_enabled(sb, type)))
				return -EBUSY;
			SpinLockGuard state(dq_state_lock);
			dqopt->flags |= dquot_state_flag(flags, type);
			return 0;
		}
	}
	return vfs_load_quota_inode(inode, type, format_id, flags);
}
EXPORT_SYMBOL(dquot_enable);

extern "C" int dquot_quota_on_mount(struct super_block *sb, const char *qf_name, int format_id, int type)
{
	struct dentry *dentry;
	{
		MutexGuard im(sb->s_root->d_inode->i_mutex);
		dentry = lookup_one_len(qf_name, sb->s_root, static_cast<int>(strlen(qf_name)));
	}
	if (IS_ERR(dentry))
		return static_cast<int>(PTR_ERR(dentry));
	int error;
	if (!dentry->d_inode) {
		error = -ENOENT;
	} else {
		error = security_quota_on(dentry);
		if (!error)
			error = vfs_load_quota_inode(dentry->d_inode, type, format_id,
						     DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	}
	dput(dentry);
	return error;
}
EXPORT_SYMBOL(dquot_quota_on_mount);

namespace {

// Calls access(info) for the in-memory information of quota type of sb
// with dqonoff_mutex held, so that the type cannot be turned off meanwhile;
// -ESRCH when the type is off.
template <typename Access>
int with_active_dqinfo(struct super_block *sb, int type, Access access)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	MutexGuard onoff(dqopt->dqonoff_mutex);
	if (!sb_has_quota_active(sb, type))
		return -ESRCH;
	access(&dqopt->info[type]);
	return 0;
}

} // namespace

extern "C" int dquot_get_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii)
{
	return with_active_dqinfo(sb, type, [ii](struct mem_dqinfo *mi) {
		SpinLockGuard data(dq_data_lock);
		ii->dqi_bgrace = mi->dqi_bgrace;
		ii->dqi_igrace = mi->dqi_igrace;
		ii->dqi_flags = static_cast<u32>(mi->dqi_flags & DQF_GETINFO_MASK);
		ii->dqi_valid = IIF_ALL;
	});
}
EXPORT_SYMBOL(dquot_get_dqinfo);

extern "C" int dquot_set_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii)
{
	return with_active_dqinfo(sb, type, [sb, type, ii](struct mem_dqinfo *mi) {
		{
			SpinLockGuard data(dq_data_lock);
			if (ii->dqi_valid & IIF_BGRACE)
				mi->dqi_bgrace = static_cast<unsigned int>(ii->dqi_bgrace);
			if (ii->dqi_valid & IIF_IGRACE)
				mi->dqi_igrace = static_cast<unsigned int>(ii->dqi_igrace);
			if (ii->dqi_valid & IIF_FLAGS)
				mi->dqi_flags = (mi->dqi_flags & ~DQF_SETINFO_MASK) | (ii->dqi_flags & DQF_SETINFO_MASK);
		}
		mark_info_dirty(sb, type);
		sb->dq_op->write_info(sb, type);
	});
}
EXPORT_SYMBOL(dquot_set_dqinfo);

extern "C" int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di)
{
	struct dquot *dquot = dqget(sb, qid);
	if (!dquot)
		return -ESRCH;
	*di = fs_disk_quota{};
	di->d_version = FS_DQUOT_VERSION;
	di->d_flags = qid.type == USRQUOTA ? FS_USER_QUOTA : FS_GROUP_QUOTA;
	di->d_id = from_kqid_munged(current_user_ns(), qid);
	{
		SpinLockGuard data(dq_data_lock);
		const struct mem_dqblk *dm = &dquot->dq_dqb;
		di->d_blk_hardlimit = quota_space_to_blocks(dm->dqb_bhardlimit);
		di->d_blk_softlimit = quota_space_to_blocks(dm->dqb_bsoftlimit);
		di->d_ino_hardlimit = static_cast<u64>(dm->dqb_ihardlimit);
		di->d_ino_softlimit = static_cast<u64>(dm->dqb_isoftlimit);
		di->d_bcount = static_cast<u64>(dm->dqb_curspace + dm->dqb_rsvspace);
		di->d_icount = static_cast<u64>(dm->dqb_curinodes);
		di->d_btimer = static_cast<s32>(dm->dqb_btime);
		di->d_itimer = static_cast<s32>(dm->dqb_itime);
	}
	dqput(dquot);
	return 0;
}
EXPORT_SYMBOL(dquot_get_dqblk);

extern "C" int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di)
{
	if (di->d_fieldmask & ~QUOTA_SETTABLE_FIELDS)
		return -EINVAL;
	struct dquot *dquot = dqget(sb, qid);
	if (!dquot)
		return -ESRCH;
	struct mem_dqinfo *dqi = &sb_dqopt(sb)->info[qid.type];
	if (((di->d_fieldmask & FS_DQ_BSOFT) && di->d_blk_softlimit > dqi->dqi_maxblimit) ||
	    ((di->d_fieldmask & FS_DQ_BHARD) && di->d_blk_hardlimit > dqi->dqi_maxblimit) ||
	    ((di->d_fieldmask & FS_DQ_ISOFT) && di->d_ino_softlimit > dqi->dqi_maxilimit) ||
	    ((di->d_fieldmask & FS_DQ_IHARD) && di->d_ino_hardlimit > dqi->dqi_maxilimit)) {
		dqput(dquot);
		return -ERANGE;
	}
	const s64 now = static_cast<s64>(get_seconds());
	{
		SpinLockGuard data(dq_data_lock);
		struct mem_dqblk *dm = &dquot->dq_dqb;
		auto lastset = [dquot](int qif_bit) { set_bit(DQ_LASTSET_B + qif_bit, &dquot->dq_flags); };
		bool blocks_changed = false, inodes_changed = false;
		if (di->d_fieldmask & FS_DQ_BCOUNT) {
			dm->dqb_curspace = static_cast<s64>(di->d_bcount) - dm->dqb_rsvspace;
			lastset(QIF_SPACE_B);
			blocks_changed = true;
		}
		if (di->d_fieldmask & FS_DQ_BSOFT)
			dm->dqb_bsoftlimit = quota_blocks_to_space(di->d_blk_softlimit);
		if (di->d_fieldmask & FS_DQ_BHARD)
			dm->dqb_bhardlimit = quota_blocks_to_space(di->d_blk_hardlimit);
		if (di->d_fieldmask & (FS_DQ_BSOFT | FS_DQ_BHARD)) {
			lastset(QIF_BLIMITS_B);
			blocks_changed = true;
		}
		if (di->d_fieldmask & FS_DQ_ICOUNT) {
			dm->dqb_curinodes = static_cast<s64>(di->d_icount);
			lastset(QIF_INODES_B);
			inodes_changed = true;
		}
		if (di->d_fieldmask & FS_DQ_ISOFT)
			dm->dqb_isoftlimit = static_cast<s64>(di->d_ino_softlimit);
		if (di->d_fieldmask & FS_DQ_IHARD)
			dm->dqb_ihardlimit = static_cast<s64>(di->d_ino_hardlimit);
		if (di->d_fieldmask & (FS_DQ_ISOFT | FS_DQ_IHARD)) {
			lastset(QIF_ILIMITS_B);
			inodes_changed = true;
		}
		if (di->d_fieldmask & FS_DQ_BTIMER) {
			dm->dqb_btime = di->d_btimer;
			lastset(QIF_BTIME_B);
			blocks_changed = true;
		}
		if (di->d_fieldmask & FS_DQ_ITIMER) {
			dm->dqb_itime = di->d_itimer;
			lastset(QIF_ITIME_B);
			inodes_changed = true;
		}
		if (blocks_changed) {
			bool clear = false;
			dm->dqb_btime = quota_grace_after_set(dm->dqb_curspace + dm->dqb_rsvspace, dm->dqb_bsoftlimit,
							      dm->dqb_btime, di->d_fieldmask & FS_DQ_BTIMER, dm->dqb_btime,
							      now, dqi->dqi_bgrace, &clear);
			if (clear)
				clear_bit(DQ_BLKS_B, &dquot->dq_flags);
		}
		if (inodes_changed) {
			bool clear = false;
			dm->dqb_itime = quota_grace_after_set(dm->dqb_curinodes, dm->dqb_isoftlimit, dm->dqb_itime,
							      di->d_fieldmask & FS_DQ_ITIMER, dm->dqb_itime, now,
							      dqi->dqi_igrace, &clear);
			if (clear)
				clear_bit(DQ_INODES_B, &dquot->dq_flags);
		}
		if (dm->dqb_bhardlimit || dm->dqb_bsoftlimit || dm->dqb_ihardlimit || dm->dqb_isoftlimit)
			clear_bit(DQ_FAKE_B, &dquot->dq_flags);
		else
			set_bit(DQ_FAKE_B, &dquot->dq_flags);
	}
	mark_dquot_dirty(dquot);
	dqput(dquot);
	return 0;
}
EXPORT_SYMBOL(dquot_set_dqblk);

// ---------------------------------------------------------------- inodes

extern "C" int __dquot_initialize(struct inode *inode, int type)
{
	if (IS_NOQUOTA(inode))
		return 0;
	struct super_block *sb = inode->i_sb;
	if (!sb_any_quota_active(sb))
		return 0;
	struct dquot *got[MAXQUOTAS] = {};
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		struct kqid qid = cnt == USRQUOTA ? make_kqid_uid(inode->i_uid) : make_kqid_gid(inode->i_gid);
		got[cnt] = dqget(sb, qid);
	}
	{
		WriteSemGuard ptrs(sb_dqopt(sb)->dqptr_sem);
		if (!IS_NOQUOTA(inode)) {
			for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
				if (type != -1 && cnt != type)
					continue;
				if (!sb_has_quota_active(sb, cnt) || !got[cnt] || inode->i_dquot[cnt])
					continue;
				inode->i_dquot[cnt] = got[cnt];
				got[cnt] = nullptr;
				s64 rsv = inode_get_rsv_space(inode);
				if (rsv) {
					SpinLockGuard data(dq_data_lock);
					inode->i_dquot[cnt]->dq_dqb.dqb_rsvspace += rsv;
				}
			}
		}
	}
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		dqput(got[cnt]);
	return 0;
}
EXPORT_SYMBOL(__dquot_initialize);

extern "C" int dquot_initialize(struct inode *inode) { return __dquot_initialize(inode, -1); }
EXPORT_SYMBOL(dquot_initialize);

extern "C" void dquot_drop(struct inode *inode)
{
	if (IS_NOQUOTA(inode))
		return;
	bool any = false;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		any |= inode->i_dquot[cnt] != nullptr;
	if (!any)
		return;
	struct dquot *put[MAXQUOTAS];
	{
		WriteSemGuard ptrs(sb_dqopt(inode->i_sb)->dqptr_sem);
		for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
			put[cnt] = inode->i_dquot[cnt];
			inode->i_dquot[cnt] = nullptr;
		}
	}
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		dqput(put[cnt]);
}
EXPORT_SYMBOL(dquot_drop);

extern "C" int dquot_file_open(struct inode *inode, struct file *file)
{
	int error = generic_file_open(inode, file);
	if (!error && (file->f_mode & FMODE_WRITE))
		dquot_initialize(inode);
	return error;
}
EXPORT_SYMBOL(dquot_file_open);

// ---------------------------------------------------------------- tables

extern "C" const struct dquot_operations dquot_operations = {
	.write_dquot = dquot_commit,
	.alloc_dquot = dquot_alloc,
	.destroy_dquot = dquot_destroy,
	.acquire_dquot = dquot_acquire,
	.release_dquot = dquot_release,
	.mark_dirty = dquot_mark_dquot_dirty,
	.write_info = dquot_commit_info,
	.get_reserved_space = nullptr,
};
EXPORT_SYMBOL(dquot_operations);

extern "C" const struct quotactl_ops dquot_quotactl_ops = {
	.quota_on = dquot_quota_on,
	.quota_on_meta = nullptr,
	.quota_off = dquot_quota_off,
	.quota_sync = dquot_quota_sync,
	.get_info = dquot_get_dqinfo,
	.set_info = dquot_set_dqinfo,
	.get_dqblk = dquot_get_dqblk,
	.set_dqblk = dquot_set_dqblk,
};
EXPORT_SYMBOL(dquot_quotactl_ops);

// ---------------------------------------------------------------- statistics

extern "C" s64 dquot_stat_sum(int which)
{
	return percpu_counter_sum_positive(&dqstats.counter[which]);
}

namespace {

int do_proc_dqstats(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	auto which = static_cast<int>(reinterpret_cast<unsigned long>(table->extra1));
	s64 value = percpu_counter_sum(&dqstats.counter[which]);
	dqstats.stat[which] = value < 0 ? 0 : static_cast<int>(value);
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

#define DQSTAT_ENTRY(name, which)                                                                      \
	{name, &dqstats.stat[which], sizeof(int), 0444, nullptr, do_proc_dqstats, nullptr,            \
	 reinterpret_cast<void *>(static_cast<unsigned long>(which)), nullptr}

struct ctl_table fs_dqstats_table[] = {
	DQSTAT_ENTRY("lookups", DQST_LOOKUPS),
	DQSTAT_ENTRY("drops", DQST_DROPS),
	DQSTAT_ENTRY("reads", DQST_READS),
	DQSTAT_ENTRY("writes", DQST_WRITES),
	DQSTAT_ENTRY("cache_hits", DQST_CACHE_HITS),
	DQSTAT_ENTRY("allocated_dquots", DQST_ALLOC_DQUOTS),
	DQSTAT_ENTRY("free_dquots", DQST_FREE_DQUOTS),
	DQSTAT_ENTRY("syncs", DQST_SYNCS),
	{"warnings", &flag_print_warnings, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};
#undef DQSTAT_ENTRY

int __init dquot_init()
{
	printk(KERN_NOTICE "VFS: Disk quotas %s\n", "dquot_6.5.2");
	register_sysctl("fs/quota", fs_dqstats_table);
	dquot_cachep = kmem_cache_create("dquot", sizeof(struct dquot), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC,
					 nullptr);
	dquot_hash = reinterpret_cast<struct hlist_head *>(__get_free_pages(GFP_ATOMIC, 0));
	if (!dquot_hash)
		panic("Cannot create dquot hash table");
	for (int i = 0; i < DQST_COUNT; i++) {
		if (percpu_counter_init(&dqstats.counter[i], 0))
			panic("Cannot create dquot stat counters");
	}
	unsigned long nr_hash = PAGE_SIZE / sizeof(struct hlist_head);
	static_assert(PAGE_SIZE / sizeof(struct hlist_head) == (1ul << dq_hash_bits));
	for (unsigned long i = 0; i < nr_hash; i++)
		INIT_HLIST_HEAD(dquot_hash + i);
	printk(KERN_INFO "Dquot-cache hash table entries: %ld (order %ld, %ld bytes)\n", static_cast<long>(nr_hash),
	       0l, static_cast<long>(PAGE_SIZE));
	register_shrinker(&dqcache_shrinker);
	return 0;
}

} // namespace

module_init(dquot_init);
