// Mounts and mount namespaces: mount objects with per-CPU reference and
// writer counts, the mount and mountpoint hash tables read lock-free under
// mount_lock's sequence, attaching, detaching and copying trees,
// unmounting with release deferred past a grace period, namespaces, and
// kernel-internal mounts. The mount, umount2 and pivot_root calls are in
// namespace_calls.cpp.
#include <varno/acct.h>
#include <varno/boot_flag.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/fs_struct.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/nsproxy.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/proc_ns.h>
#include <varno/rculist.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <asm/page.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/sched.h>
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <asm/processor.h>
#include "mount.h"
#include "refs.h"
#include "mount_flags.h"
#include "pnode.h"
#include "namespace_internal.h"
#include <varno/mnt_namespace.h>

// A kernel copy of a user string of at most n bytes with its terminator
// (mm/util.cpp).
extern "C" char *strndup_user(const char __user *s, long n);

static unsigned int m_hash_mask, m_hash_shift;
static unsigned int mp_hash_mask, mp_hash_shift;

static unsigned long mhash_entries;
boot_number("mhash_entries=", mhash_entries);

static unsigned long mphash_entries;
boot_number("mphash_entries=", mphash_entries);

namespace mount_tree {
u64 event; // the mount tree's change count, under mount_lock
} // namespace mount_tree
static DEFINE_IDA(mnt_id_ida);
static DEFINE_IDA(mnt_group_ida);
static DEFINE_SPINLOCK(mnt_id_lock);
static int mnt_id_start = 0;
static int mnt_group_start = 1;

static struct hlist_head *mount_hashtable;
static struct hlist_head *mountpoint_hashtable;
static struct kmem_cache *mnt_cache;
DECLARE_RWSEM(namespace_sem);

seqlock_t mount_lock = {{0}, __SPIN_LOCK_UNLOCKED(mount_lock.lock)};

static inline struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = reinterpret_cast<unsigned long>(mnt) / 64;
	tmp += reinterpret_cast<unsigned long>(dentry) / 64;
	tmp = tmp + (tmp >> m_hash_shift);
	return &mount_hashtable[tmp & m_hash_mask];
}

static inline struct hlist_head *mp_hash(struct dentry *dentry)
{
	unsigned long tmp = reinterpret_cast<unsigned long>(dentry) / 64;
	tmp = tmp + (tmp >> mp_hash_shift);
	return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// The spinning half of mount_lock, without bumping the sequence.
static inline void lock_mount_hash_excl() { spin_lock(&mount_lock.lock); }
static inline void unlock_mount_hash_excl() { spin_unlock(&mount_lock.lock); }

// What propagation asks of the tree.
struct user_namespace *propagation_user_ns()
{
	return current->nsproxy->mnt_ns->user_ns;
}

bool propagation_dentry_under(struct mount *m, struct dentry *dentry)
{
	return is_subdir(dentry, m->mnt.mnt_root);
}

void propagation_mark_lock()
{
	lock_mount_hash_excl();
}

void propagation_mark_unlock()
{
	unlock_mount_hash_excl();
}

// ---- Identifiers ----

static int mnt_alloc_id(struct mount *mnt)
{
	int res;
retry:
	ida_pre_get(&mnt_id_ida, GFP_KERNEL);
	{
		SpinLockGuard guard(mnt_id_lock);
		res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
		if (!res)
			mnt_id_start = mnt->mnt_id + 1;
	}
	if (res == -EAGAIN)
		goto retry;
	return res;
}

static void mnt_free_id(struct mount *mnt)
{
	int id = mnt->mnt_id;
	SpinLockGuard guard(mnt_id_lock);
	ida_remove(&mnt_id_ida, id);
	if (mnt_id_start > id)
		mnt_id_start = id;
}

// Under namespace_sem.
extern "C" int mnt_alloc_group_id(struct mount *mnt)
{
	if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
		return -ENOMEM;
	int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
	if (!res)
		mnt_group_start = mnt->mnt_group_id + 1;
	return res;
}

extern "C" void mnt_release_group_id(struct mount *mnt)
{
	int id = mnt->mnt_group_id;
	ida_remove(&mnt_group_ida, id);
	if (mnt_group_start > id)
		mnt_group_start = id;
	mnt->mnt_group_id = 0;
}

// ---- Counts ----

static inline void mnt_add_count(struct mount *mnt, int n)
{
	preempt_disable();
	this_cpu_ptr(mnt->mnt_pcp)->mnt_count += n;
	preempt_enable();
}

int mnt_count_sum(struct mount *mnt)
{
	int count = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count;
	return count;
}

extern "C" int mnt_get_count(struct vfsmount *mnt)
{
	return mnt_count_sum(real_mount(mnt));
}

static unsigned int mnt_get_writers(struct mount *mnt)
{
	unsigned int count = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		count += static_cast<unsigned int>(per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers);
	return count;
}

static struct mount *alloc_vfsmnt(const char *name)
{
	auto *mnt = static_cast<struct mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
	if (!mnt)
		return nullptr;
	if (mnt_alloc_id(mnt))
		goto out_free_cache;
	if (name) {
		mnt->mnt_devname = kstrdup(name, GFP_KERNEL);
		if (!mnt->mnt_devname)
			goto out_free_id;
	}
	mnt->mnt_pcp = alloc_percpu(struct mnt_pcp);
	if (!mnt->mnt_pcp)
		goto out_free_devname;
	{
		int cpu;
		for_each_possible_cpu(cpu) {
			per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count = 0;
			per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers = 0;
		}
	}
	mnt_add_count(mnt, 1);
	INIT_HLIST_NODE(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_LIST_HEAD(&mnt->mnt_expire);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	INIT_LIST_HEAD(&mnt->mnt_instance);
	INIT_HLIST_HEAD(&mnt->mnt_fsnotify_marks);
	return mnt;

out_free_devname:
	kfree(mnt->mnt_devname);
out_free_id:
	mnt_free_id(mnt);
out_free_cache:
	kmem_cache_free(mnt_cache, mnt);
	return nullptr;
}

static void free_vfsmnt(struct mount *mnt)
{
	kfree(mnt->mnt_devname);
	free_percpu(mnt->mnt_pcp);
	kmem_cache_free(mnt_cache, mnt);
}

static void delayed_free_vfsmnt(struct callback_head *head)
{
	free_vfsmnt(container_of(head, struct mount, mnt_rcu));
}

// ---- Write access ----

extern "C" int __mnt_is_readonly(struct vfsmount *mnt)
{
	if (mnt->mnt_flags & MNT_READONLY)
		return 1;
	if (mnt->mnt_sb->s_flags & MS_RDONLY)
		return 1;
	return 0;
}
EXPORT_SYMBOL(__mnt_is_readonly);

static inline void mnt_inc_writers(struct mount *mnt)
{
	preempt_disable();
	this_cpu_ptr(mnt->mnt_pcp)->mnt_writers++;
	preempt_enable();
}

static inline void mnt_dec_writers(struct mount *mnt)
{
	preempt_disable();
	this_cpu_ptr(mnt->mnt_pcp)->mnt_writers--;
	preempt_enable();
}

static int mnt_is_readonly(struct vfsmount *mnt)
{
	if (READ_ONCE(mnt->mnt_sb->s_readonly_remount))
		return 1;
	// Ordered after the flag by the remount's write barrier.
	smp_rmb();
	return __mnt_is_readonly(mnt);
}

extern "C" int __mnt_want_write(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int ret = 0;
	preempt_disable();
	mnt_inc_writers(mnt);
	// The increment is visible before MNT_WRITE_HOLD is checked: a
	// read-only switch either sees this writer or we see its hold.
	smp_mb();
	while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD)
		cpu_relax();
	smp_rmb();
	if (mnt_is_readonly(m)) {
		mnt_dec_writers(mnt);
		ret = -EROFS;
	}
	preempt_enable();
	return ret;
}

extern "C" int mnt_want_write(struct vfsmount *m)
{
	sb_start_write(m->mnt_sb);
	int ret = __mnt_want_write(m);
	if (ret)
		sb_end_write(m->mnt_sb);
	return ret;
}
EXPORT_SYMBOL(mnt_want_write);

extern "C" int mnt_clone_write(struct vfsmount *mnt)
{
	if (__mnt_is_readonly(mnt))
		return -EROFS;
	preempt_disable();
	mnt_inc_writers(real_mount(mnt));
	preempt_enable();
	return 0;
}
EXPORT_SYMBOL(mnt_clone_write);

extern "C" int __mnt_want_write_file(struct file *file)
{
	if (!(file->f_mode & FMODE_WRITER))
		return __mnt_want_write(file->f_path.mnt);
	return mnt_clone_write(file->f_path.mnt);
}

extern "C" int mnt_want_write_file(struct file *file)
{
	sb_start_write(file->f_path.mnt->mnt_sb);
	int ret = __mnt_want_write_file(file);
	if (ret)
		sb_end_write(file->f_path.mnt->mnt_sb);
	return ret;
}
EXPORT_SYMBOL(mnt_want_write_file);

extern "C" void __mnt_drop_write(struct vfsmount *mnt)
{
	preempt_disable();
	mnt_dec_writers(real_mount(mnt));
	preempt_enable();
}

extern "C" void mnt_drop_write(struct vfsmount *mnt)
{
	__mnt_drop_write(mnt);
	sb_end_write(mnt->mnt_sb);
}
EXPORT_SYMBOL(mnt_drop_write);

extern "C" void __mnt_drop_write_file(struct file *file)
{
	__mnt_drop_write(file->f_path.mnt);
}

extern "C" void mnt_drop_write_file(struct file *file)
{
	mnt_drop_write(file->f_path.mnt);
}
EXPORT_SYMBOL(mnt_drop_write_file);

int mnt_make_readonly(struct mount *mnt)
{
	int ret = 0;
	lock_mount_hash();
	mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
	// Writers that missed the hold are counted below.
	smp_mb();
	if (mnt_get_writers(mnt) > 0)
		ret = -EBUSY;
	else
		mnt->mnt.mnt_flags |= MNT_READONLY;
	smp_wmb();
	mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
	unlock_mount_hash();
	return ret;
}

void __mnt_unmake_readonly(struct mount *mnt)
{
	lock_mount_hash();
	mnt->mnt.mnt_flags &= ~MNT_READONLY;
	unlock_mount_hash();
}

extern "C" int sb_prepare_remount_readonly(struct super_block *sb)
{
	int err = 0;
	if (atomic_long_read(&sb->s_remove_count))
		return -EBUSY;
	lock_mount_hash();
	struct mount *mnt;
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
			mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
			smp_mb();
			if (mnt_get_writers(mnt) > 0) {
				err = -EBUSY;
				break;
			}
		}
	}
	if (!err && atomic_long_read(&sb->s_remove_count))
		err = -EBUSY;
	if (!err) {
		sb->s_readonly_remount = 1;
		smp_wmb();
	}
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (mnt->mnt.mnt_flags & MNT_WRITE_HOLD)
			mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
	}
	unlock_mount_hash();
	return err;
}

// ---- References ----

// Drops one reference: true when that is all, the mount being attached;
// false with the read section still held when no namespace holds it.
static __always_inline bool put_attached_mount(struct mount *mnt)
{
	rcu_read_lock();
	mnt_add_count(mnt, -1);
	if (likely(READ_ONCE(mnt->mnt_ns))) {
		// Attached mounts are never released here.
		rcu_read_unlock();
		return true;
	}
	return false;
}

// The rest of a put of a detached mount, out of line from the put of an
// attached one: entered in the read section with the reference dropped;
// the last reference frees the mount.
static noinline void put_detached_mount(struct mount *mnt)
{
	for (;;) {
		lock_mount_hash();
		if (mnt_count_sum(mnt)) {
			rcu_read_unlock();
			unlock_mount_hash();
			return;
		}
		if (unlikely(mnt->mnt_pinned)) {
			mnt_add_count(mnt, mnt->mnt_pinned + 1);
			mnt->mnt_pinned = 0;
			rcu_read_unlock();
			unlock_mount_hash();
			// Accounting pinned it: its file goes before trying again.
			acct_auto_close_mnt(&mnt->mnt);
			if (put_attached_mount(mnt))
				return;
			continue;
		}
		if (unlikely(mnt->mnt.mnt_flags & MNT_DOOMED)) {
			rcu_read_unlock();
			unlock_mount_hash();
			return;
		}
		mnt->mnt.mnt_flags |= MNT_DOOMED;
		rcu_read_unlock();
		list_del(&mnt->mnt_instance);
		unlock_mount_hash();
		break;
	}
	WARN_ON(mnt_get_writers(mnt));
	__fsnotify_vfsmount_delete(&mnt->mnt);
	dput(mnt->mnt.mnt_root);
	deactivate_super(mnt->mnt.mnt_sb);
	mnt_free_id(mnt);
	call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

extern "C" void mntput_no_expire(struct mount *mnt)
{
	if (!put_attached_mount(mnt))
		put_detached_mount(mnt);
}

extern "C" void mntput(struct vfsmount *mnt)
{
	if (mnt) {
		struct mount *m = real_mount(mnt);
		if (unlikely(m->mnt_expiry_mark))
			m->mnt_expiry_mark = 0;
		mntput_no_expire(m);
	}
}
EXPORT_SYMBOL(mntput);

extern "C" struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		mnt_add_count(real_mount(mnt), 1);
	return mnt;
}
EXPORT_SYMBOL(mntget);

extern "C" void mnt_pin(struct vfsmount *mnt)
{
	lock_mount_hash();
	real_mount(mnt)->mnt_pinned++;
	unlock_mount_hash();
}

extern "C" void mnt_unpin(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	lock_mount_hash();
	if (mnt->mnt_pinned) {
		mnt_add_count(mnt, 1);
		mnt->mnt_pinned--;
	}
	unlock_mount_hash();
}

// ---- Lookup ----

extern "C" struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	struct hlist_head *head = m_hash(mnt, dentry);
	for (struct hlist_node *pos = rcu_dereference(head->first); pos; pos = rcu_dereference(pos->next)) {
		struct mount *p = hlist_entry(pos, struct mount, mnt_hash);
		if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
			return p;
	}
	return nullptr;
}

extern "C" struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry)
{
	struct mount *p, *res = nullptr;
	p = __lookup_mnt(mnt, dentry);
	if (!p)
		return nullptr;
	// Mounts stacked at one place follow each other in the chain.
	res = p;
	for (struct hlist_node *pos = p->mnt_hash.next; pos; pos = pos->next) {
		struct mount *q = hlist_entry(pos, struct mount, mnt_hash);
		if (&q->mnt_parent->mnt != mnt || q->mnt_mountpoint != dentry)
			break;
		res = q;
	}
	return res;
}

extern "C" bool legitimize_mnt(struct vfsmount *bastard, unsigned seq)
{
	if (read_seqretry(&mount_lock, seq))
		return false;
	if (!bastard)
		return true;
	struct mount *mnt = real_mount(bastard);
	mnt_add_count(mnt, 1);
	if (likely(!read_seqretry(&mount_lock, seq)))
		return true;
	if (bastard->mnt_flags & MNT_SYNC_UMOUNT) {
		mnt_add_count(mnt, -1);
		return false;
	}
	rcu_read_unlock();
	mntput(bastard);
	rcu_read_lock();
	return false;
}

extern "C" struct vfsmount *lookup_mnt(struct path *path)
{
	struct mount *child_mnt;
	struct vfsmount *m;
	unsigned seq;
	rcu_read_lock();
	do {
		seq = read_seqbegin(&mount_lock);
		child_mnt = __lookup_mnt(path->mnt, path->dentry);
		m = child_mnt ? &child_mnt->mnt : nullptr;
	} while (!legitimize_mnt(m, seq));
	rcu_read_unlock();
	return m;
}
EXPORT_SYMBOL(lookup_mnt);

// ---- Mountpoints ----

static struct mountpoint *lookup_mountpoint(struct dentry *dentry)
{
	struct hlist_head *chain = mp_hash(dentry);
	for (struct hlist_node *pos = chain->first; pos; pos = pos->next) {
		struct mountpoint *mp = hlist_entry(pos, struct mountpoint, m_hash);
		if (mp->m_dentry == dentry) {
			// An unlinked dentry can no longer be mounted on.
			if (d_unlinked(dentry))
				return ERR_PTR<struct mountpoint>(-ENOENT);
			mp->m_count++;
			return mp;
		}
	}
	return nullptr;
}

static struct mountpoint *new_mountpoint(struct dentry *dentry)
{
	struct hlist_head *chain = mp_hash(dentry);
	auto *mp = static_cast<struct mountpoint *>(kmalloc(sizeof(struct mountpoint), GFP_KERNEL));
	if (!mp)
		return ERR_PTR<struct mountpoint>(-ENOMEM);
	int ret = d_set_mounted(dentry);
	if (ret) {
		kfree(mp);
		return ERR_PTR<struct mountpoint>(ret);
	}
	mp->m_dentry = dentry;
	mp->m_count = 1;
	hlist_add_head(&mp->m_hash, chain);
	return mp;
}

void put_mountpoint(struct mountpoint *mp)
{
	if (!--mp->m_count) {
		struct dentry *dentry = mp->m_dentry;
		{
			SpinLockGuard guard(dentry->d_lock);
			dentry->d_flags &= ~DCACHE_MOUNTED;
		}
		hlist_del(&mp->m_hash);
		kfree(mp);
	}
}

bool check_mnt(struct mount *mnt)
{
	return mnt->mnt_ns == current->nsproxy->mnt_ns;
}

static void __touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns && ns->event != event) {
		ns->event = event;
		wake_up_interruptible(&ns->poll);
	}
}

void touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns) {
		ns->event = ++event;
		wake_up_interruptible(&ns->poll);
	}
}

// ---- Attaching and detaching (under mount_lock) ----

void detach_mnt(struct mount *mnt, struct path *old_path)
{
	old_path->dentry = mnt->mnt_mountpoint;
	old_path->mnt = &mnt->mnt_parent->mnt;
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	list_del_init(&mnt->mnt_child);
	hlist_del_init_rcu(&mnt->mnt_hash);
	put_mountpoint(mnt->mnt_mp);
	mnt->mnt_mp = nullptr;
}

extern "C" void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt)
{
	mp->m_count++;
	mnt_add_count(mnt, 1);
	child_mnt->mnt_mountpoint = dget(mp->m_dentry);
	child_mnt->mnt_parent = mnt;
	child_mnt->mnt_mp = mp;
}

void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
	mnt_set_mountpoint(parent, mp, mnt);
	hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mp->m_dentry));
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

// Attaches mnt right after the mount it shadows at the same place.
static void attach_shadowed(struct mount *mnt, struct mount *parent, struct mount *shadows)
{
	if (shadows) {
		hlist_add_behind_rcu(&mnt->mnt_hash, &shadows->mnt_hash);
		list_add(&mnt->mnt_child, &shadows->mnt_child);
	} else {
		hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
		list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
	}
}

static void commit_tree(struct mount *mnt, struct mount *shadows)
{
	struct mount *parent = mnt->mnt_parent;
	LIST_HEAD(head);
	struct mnt_namespace *n = parent->mnt_ns;
	BUG_ON(parent == mnt);
	list_add_tail(&head, &mnt->mnt_list);
	struct mount *m;
	list_for_each_entry(m, &head, mnt_list)
		m->mnt_ns = n;
	list_splice(&head, n->list.prev);
	attach_shadowed(mnt, parent, shadows);
	touch_mnt_namespace(n);
}

// The next mount of the tree below root after p, in tree order.
struct mount *next_mnt(struct mount *p, struct mount *root)
{
	struct list_head *next = p->mnt_mounts.next;
	if (next == &p->mnt_mounts) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, struct mount, mnt_child);
}

static struct mount *skip_mnt_tree(struct mount *p)
{
	struct list_head *prev = p->mnt_mounts.prev;
	while (prev != &p->mnt_mounts) {
		p = list_entry(prev, struct mount, mnt_child);
		prev = p->mnt_mounts.prev;
	}
	return p;
}

// ---- Kernel-internal mounts ----

extern "C" struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
					   void *data)
{
	if (!type)
		return ERR_PTR<struct vfsmount>(-ENODEV);
	struct mount *mnt = alloc_vfsmnt(name);
	if (!mnt)
		return ERR_PTR<struct vfsmount>(-ENOMEM);
	if (static_cast<unsigned long>(flags) & MS_KERNMOUNT)
		mnt->mnt.mnt_flags = MNT_INTERNAL;
	struct dentry *root = mount_fs(type, flags, name, data);
	if (IS_ERR(root)) {
		mnt_free_id(mnt);
		free_vfsmnt(mnt);
		return ERR_CAST<struct vfsmount>(root);
	}
	mnt->mnt.mnt_root = root;
	mnt->mnt.mnt_sb = root->d_sb;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
	unlock_mount_hash();
	return &mnt->mnt;
}
EXPORT_SYMBOL(vfs_kern_mount);

extern "C" struct vfsmount *kern_mount_data(struct file_system_type *type, void *data)
{
	struct vfsmount *mnt = vfs_kern_mount(type, static_cast<int>(MS_KERNMOUNT), type->name, data);
	if (!IS_ERR(mnt)) {
		// Never to be attached: it has no namespace but is not detached.
		real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
	}
	return mnt;
}
EXPORT_SYMBOL(kern_mount_data);

extern "C" void kern_unmount(struct vfsmount *mnt)
{
	if (!IS_ERR_OR_NULL(mnt)) {
		real_mount(mnt)->mnt_ns = nullptr;
		synchronize_rcu();
		mntput(mnt);
	}
}
EXPORT_SYMBOL(kern_unmount);

// ---- Copying ----

struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
	struct super_block *sb = old->mnt.mnt_sb;
	struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return ERR_PTR<struct mount>(-ENOMEM);
	if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
		mnt->mnt_group_id = 0;
	else
		mnt->mnt_group_id = old->mnt_group_id;
	if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
		if (const int err = mnt_alloc_group_id(mnt)) {
			mnt_free_id(mnt);
			free_vfsmnt(mnt);
			return ERR_PTR<struct mount>(err);
		}
	}
	mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED);
	if ((flag & CL_UNPRIVILEGED) && (mnt->mnt.mnt_flags & MNT_READONLY))
		mnt->mnt.mnt_flags |= MNT_LOCK_READONLY;
	if ((flag & CL_UNPRIVILEGED) && (mnt->mnt.mnt_flags & MNT_NODEV))
		mnt->mnt.mnt_flags |= MNT_LOCK_NODEV;
	if ((flag & CL_UNPRIVILEGED) && (mnt->mnt.mnt_flags & MNT_NOSUID))
		mnt->mnt.mnt_flags |= MNT_LOCK_NOSUID;
	if ((flag & CL_UNPRIVILEGED) && (mnt->mnt.mnt_flags & MNT_NOEXEC))
		mnt->mnt.mnt_flags |= MNT_LOCK_NOEXEC;
	if (flag & CL_UNPRIVILEGED) {
		mnt->mnt.mnt_flags |= MNT_LOCK_ATIME;
		if (list_empty(&old->mnt_expire))
			mnt->mnt.mnt_flags |= MNT_LOCKED;
	}

	atomic_inc(&sb->s_active);
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	unlock_mount_hash();

	if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
		CLEAR_MNT_SHARED(mnt);
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (IS_MNT_SLAVE(old))
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	}
	if (flag & CL_MAKE_SHARED)
		set_mnt_shared(mnt);

	if (flag & CL_EXPIRE) {
		if (!list_empty(&old->mnt_expire))
			list_add(&mnt->mnt_expire, &old->mnt_expire);
	}
	return mnt;
}

// A mount namespace's own file (from /proc/PID/ns/mnt).
static bool is_mnt_ns_file(struct dentry *dentry)
{
	return dentry->d_inode && proc_ns_inode(dentry->d_inode) &&
	       get_proc_ns(dentry->d_inode)->ns_ops == &mntns_operations;
}

// Binding the file of a namespace no older than the caller's own could
// make a namespace hold itself: refuse it.
bool mnt_ns_loop(struct dentry *dentry)
{
	if (!is_mnt_ns_file(dentry))
		return false;
	auto *mnt_ns = static_cast<struct mnt_namespace *>(get_proc_ns(dentry->d_inode)->ns);
	return current->nsproxy->mnt_ns->seq >= mnt_ns->seq;
}

extern "C" struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag)
{
	struct mount *res, *p, *q, *r, *parent;
	if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
		return ERR_PTR<struct mount>(-EINVAL);
	if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
		return ERR_PTR<struct mount>(-EINVAL);

	res = q = clone_mnt(mnt, dentry, flag);
	if (IS_ERR(q))
		return q;
	q->mnt.mnt_flags &= ~MNT_LOCKED;
	q->mnt_mountpoint = mnt->mnt_mountpoint;

	p = mnt;
	list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
		struct mount *s;
		if (!is_subdir(r->mnt_mountpoint, dentry))
			continue;
		for (s = r; s; s = next_mnt(s, r)) {
			if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) {
				s = skip_mnt_tree(s);
				continue;
			}
			if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root)) {
				s = skip_mnt_tree(s);
				continue;
			}
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			parent = q;
			q = clone_mnt(p, p->mnt.mnt_root, flag);
			if (IS_ERR(q))
				goto out;
			lock_mount_hash();
			list_add_tail(&q->mnt_list, &res->mnt_list);
			mnt_set_mountpoint(parent, p->mnt_mp, q);
			if (!list_empty(&parent->mnt_mounts)) {
				struct mount *t = list_last_entry(&parent->mnt_mounts, struct mount, mnt_child);
				if (t->mnt_mp != p->mnt_mp)
					t = nullptr;
				attach_shadowed(q, parent, t);
			} else {
				attach_shadowed(q, parent, nullptr);
			}
			unlock_mount_hash();
		}
	}
	return res;
out:
	if (res) {
		lock_mount_hash();
		umount_tree(res, UMOUNT_SYNC);
		unlock_mount_hash();
	}
	return q;
}

// ---- Unmounting ----

static HLIST_HEAD(unmounted);

extern "C" void namespace_lock(void)
{
	down_write(&namespace_sem);
}

extern "C" void namespace_unlock(void)
{
	struct hlist_head head = unmounted;
	if (likely(hlist_empty(&head))) {
		up_write(&namespace_sem);
		return;
	}
	head.first->pprev = &head.first;
	INIT_HLIST_HEAD(&unmounted);

	// The kept old parents stay referenced until the release below.
	for (struct hlist_node *pos = head.first; pos; pos = pos->next) {
		struct mount *mnt = hlist_entry(pos, struct mount, mnt_hash);
		if (mnt->mnt_ex_mountpoint.mnt)
			mntget(mnt->mnt_ex_mountpoint.mnt);
	}
	up_write(&namespace_sem);
	synchronize_rcu();

	while (!hlist_empty(&head)) {
		struct mount *mnt = hlist_entry(head.first, struct mount, mnt_hash);
		hlist_del_init(&mnt->mnt_hash);
		if (mnt->mnt_ex_mountpoint.mnt) {
			dput(mnt->mnt_ex_mountpoint.dentry);
			mntput(mnt->mnt_ex_mountpoint.mnt);
			mnt->mnt_ex_mountpoint.mnt = nullptr;
			mnt->mnt_ex_mountpoint.dentry = nullptr;
		}
		mntput(&mnt->mnt);
	}
}

// Caller holds namespace_sem and mount_lock.
extern "C" void umount_tree(struct mount *mnt, enum umount_tree_flags how)
{
	HLIST_HEAD(tmp_list);
	struct mount *p;
	for (p = mnt; p; p = next_mnt(p, mnt)) {
		hlist_del_init_rcu(&p->mnt_hash);
		hlist_add_head(&p->mnt_hash, &tmp_list);
	}
	for (struct hlist_node *pos = tmp_list.first; pos; pos = pos->next) {
		p = hlist_entry(pos, struct mount, mnt_hash);
		list_del_init(&p->mnt_child);
	}
	if (how & UMOUNT_PROPAGATE)
		propagate_umount(&tmp_list);

	for (struct hlist_node *pos = tmp_list.first; pos; pos = pos->next) {
		p = hlist_entry(pos, struct mount, mnt_hash);
		list_del_init(&p->mnt_expire);
		list_del_init(&p->mnt_list);
		__touch_mnt_namespace(p->mnt_ns);
		p->mnt_ns = nullptr;
		if (how & UMOUNT_SYNC)
			p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
		if (mnt_has_parent(p)) {
			put_mountpoint(p->mnt_mp);
			mnt_add_count(p->mnt_parent, -1);
			// The old place, released by namespace_unlock.
			p->mnt_ex_mountpoint.dentry = p->mnt_mountpoint;
			p->mnt_ex_mountpoint.mnt = &p->mnt_parent->mnt;
			p->mnt_mountpoint = p->mnt.mnt_root;
			p->mnt_parent = p;
			p->mnt_mp = nullptr;
		}
		change_mnt_propagation(p, static_cast<int>(MS_PRIVATE));
	}
	// Onto unmounted, which may already hold mounts.
	while (!hlist_empty(&tmp_list)) {
		struct hlist_node *n = tmp_list.first;
		hlist_del(n);
		hlist_add_head(n, &unmounted);
	}
}

// ---- Locking a place to mount on ----

struct mountpoint *lock_mount(struct path *path)
{
	struct vfsmount *mnt;
	struct dentry *dentry = path->dentry;
retry:
	mutex_lock(&dentry->d_inode->i_mutex);
	if (unlikely(READ_ONCE(dentry->d_flags) & DCACHE_CANT_MOUNT)) {
		mutex_unlock(&dentry->d_inode->i_mutex);
		return ERR_PTR<struct mountpoint>(-ENOENT);
	}
	namespace_lock();
	mnt = lookup_mnt(path);
	if (likely(!mnt)) {
		struct mountpoint *mp = lookup_mountpoint(dentry);
		if (!mp)
			mp = new_mountpoint(dentry);
		if (IS_ERR(mp)) {
			namespace_unlock();
			mutex_unlock(&dentry->d_inode->i_mutex);
			return mp;
		}
		return mp;
	}
	namespace_unlock();
	mutex_unlock(&path->dentry->d_inode->i_mutex);
	path_put(path);
	path->mnt = mnt;
	dentry = path->dentry = dget(mnt->mnt_root);
	goto retry;
}

void unlock_mount(struct mountpoint *where)
{
	struct dentry *dentry = where->m_dentry;
	put_mountpoint(where);
	namespace_unlock();
	mutex_unlock(&dentry->d_inode->i_mutex);
}


static void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
	for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt)) {
		if (p->mnt_group_id && !IS_MNT_SHARED(p))
			mnt_release_group_id(p);
	}
}

int invent_group_ids(struct mount *mnt, bool recurse)
{
	for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
		if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
			int err = mnt_alloc_group_id(p);
			if (err) {
				cleanup_group_ids(mnt, p);
				return err;
			}
		}
	}
	return 0;
}

int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt, struct mountpoint *dest_mp,
				struct path *parent_path)
{
	HLIST_HEAD(tree_list);
	struct mount *child, *p;
	int err;

	if (IS_MNT_SHARED(dest_mnt)) {
		err = invent_group_ids(source_mnt, true);
		if (err)
			return err;
		err = propagate_mnt(dest_mnt, dest_mp, source_mnt, &tree_list);
		lock_mount_hash();
		if (err) {
			while (!hlist_empty(&tree_list)) {
				child = hlist_entry(tree_list.first, struct mount, mnt_hash);
				hlist_del_init(&child->mnt_hash);
				umount_tree(child, UMOUNT_SYNC);
			}
			unlock_mount_hash();
			cleanup_group_ids(source_mnt, nullptr);
			return err;
		}
		for (p = source_mnt; p; p = next_mnt(p, source_mnt))
			set_mnt_shared(p);
	} else {
		lock_mount_hash();
	}
	if (parent_path) {
		detach_mnt(source_mnt, parent_path);
		attach_mnt(source_mnt, dest_mnt, dest_mp);
		touch_mnt_namespace(source_mnt->mnt_ns);
	} else {
		mnt_set_mountpoint(dest_mnt, dest_mp, source_mnt);
		commit_tree(source_mnt, nullptr);
	}

	while (!hlist_empty(&tree_list)) {
		child = hlist_entry(tree_list.first, struct mount, mnt_hash);
		hlist_del_init(&child->mnt_hash);
		struct mount *q = __lookup_mnt_last(&child->mnt_parent->mnt, child->mnt_mountpoint);
		commit_tree(child, q);
	}
	unlock_mount_hash();
	return 0;
}

int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp)
{
	if (mnt->mnt.mnt_sb->s_flags & MS_NOUSER)
		return -EINVAL;
	if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
		return -ENOTDIR;
	return attach_recursive_mnt(mnt, p, mp, nullptr);
}

int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags)
{
	mnt_flags &= ~MNT_INTERNAL_FLAGS;
	MountpointLock mp(path);
	if (const int err = mp.error())
		return err;

	struct mount *parent = real_mount(path->mnt);
	if (unlikely(!check_mnt(parent))) {
		// An automount may go on a mount of another namespace.
		if (!(mnt_flags & MNT_SHRINKABLE))
			return -EINVAL;
		if (!parent->mnt_ns)
			return -EINVAL;
	}
	if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
		return -EBUSY;
	if (d_is_symlink(newmnt->mnt.mnt_root))
		return -EINVAL;
	newmnt->mnt.mnt_flags = mnt_flags;
	return graft_tree(newmnt, parent, mp.get());
}

extern "C" int finish_automount(struct vfsmount *m, struct path *path)
{
	struct mount *mnt = real_mount(m);
	BUG_ON(mnt_count_sum(mnt) < 2);
	// A failed automount is taken off its expiry list and both references
	// (the caller's and the one the mount was to keep) are dropped.
	auto fail = [mnt, m](int err) {
		if (!list_empty(&mnt->mnt_expire)) {
			NamespaceLockGuard trees;
			list_del_init(&mnt->mnt_expire);
		}
		mntput(m);
		mntput(m);
		return err;
	};
	if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry)
		return fail(-ELOOP);
	if (const int err = do_add_mount(mnt, path, path->mnt->mnt_flags | MNT_SHRINKABLE))
		return fail(err);
	return 0;
}

extern "C" void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
	namespace_lock();
	list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
	namespace_unlock();
}
EXPORT_SYMBOL(mnt_set_expiry);

extern "C" void mark_mounts_for_expiry(struct list_head *mounts)
{
	struct mount *mnt, *next;
	LIST_HEAD(graveyard);
	if (list_empty(mounts))
		return;
	namespace_lock();
	lock_mount_hash();
	list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
		if (!xchg(&mnt->mnt_expiry_mark, 1) || propagate_mount_busy(mnt, 1))
			continue;
		list_move(&mnt->mnt_expire, &graveyard);
	}
	while (!list_empty(&graveyard)) {
		mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
		touch_mnt_namespace(mnt->mnt_ns);
		umount_tree(mnt, static_cast<enum umount_tree_flags>(UMOUNT_PROPAGATE | UMOUNT_SYNC));
	}
	unlock_mount_hash();
	namespace_unlock();
}
EXPORT_SYMBOL(mark_mounts_for_expiry);

// ---- Collected trees ----

extern "C" struct vfsmount *collect_mounts(struct path *path)
{
	struct mount *tree;
	namespace_lock();
	tree = copy_tree(real_mount(path->mnt), path->dentry, CL_COPY_ALL | CL_PRIVATE);
	namespace_unlock();
	if (IS_ERR(tree))
		return ERR_CAST<struct vfsmount>(tree);
	return &tree->mnt;
}

extern "C" void drop_collected_mounts(struct vfsmount *mnt)
{
	namespace_lock();
	lock_mount_hash();
	umount_tree(real_mount(mnt), UMOUNT_SYNC);
	unlock_mount_hash();
	namespace_unlock();
}

extern "C" int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root)
{
	int res = f(root, arg);
	if (res)
		return res;
	struct mount *mnt;
	list_for_each_entry(mnt, &real_mount(root)->mnt_list, mnt_list) {
		res = f(&mnt->mnt, arg);
		if (res)
			return res;
	}
	return 0;
}

// ---- Reachability ----

extern "C" bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
	while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

extern "C" bool path_is_under(struct path *path1, struct path *path2)
{
	lock_mount_hash_excl();
	bool res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
	unlock_mount_hash_excl();
	return res;
}
EXPORT_SYMBOL(path_is_under);

extern "C" int current_chrooted(void)
{
	struct path ns_root;
	struct path fs_root;
	// A task without a mount namespace or a root (early start-up, exit)
	// has nothing to be confined to.
	if (!current->fs || !current->nsproxy || !current->nsproxy->mnt_ns || !current->fs->root.mnt)
		return 0;
	ns_root.mnt = &current->nsproxy->mnt_ns->root->mnt;
	ns_root.dentry = ns_root.mnt->mnt_root;
	path_get(&ns_root);
	while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
		;
	get_fs_root(current->fs, &fs_root);
	bool chrooted = !path_equal(&fs_root, &ns_root);
	path_put(&fs_root);
	path_put(&ns_root);
	return chrooted;
}

extern "C" bool fs_fully_visible(struct file_system_type *type)
{
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	bool visible = false;
	if (unlikely(!ns))
		return false;
	down_read(&namespace_sem);
	struct mount *mnt;
	list_for_each_entry(mnt, &ns->list, mnt_list) {
		if (mnt->mnt.mnt_sb->s_type != type)
			continue;
		// Every child must sit on an empty directory.
		struct mount *child;
		bool all_empty = true;
		list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
			struct inode *inode = child->mnt_mountpoint->d_inode;
			if (!S_ISDIR(inode->i_mode) || inode->i_nlink > 2) {
				all_empty = false;
				break;
			}
		}
		if (all_empty) {
			visible = true;
			break;
		}
	}
	up_read(&namespace_sem);
	return visible;
}

// ---- Namespaces ----

static void free_mnt_ns(struct mnt_namespace *ns)
{
	proc_free_inum(ns->proc_inum);
	put_user_ns(ns->user_ns);
	kfree(ns);
}

// The global creation sequence; the first namespace gets 1.
static atomic64_t mnt_ns_seq = ATOMIC64_INIT(0);

static struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns)
{
	auto *new_ns = static_cast<struct mnt_namespace *>(kzalloc(sizeof(struct mnt_namespace), GFP_KERNEL));
	if (!new_ns)
		return ERR_PTR<struct mnt_namespace>(-ENOMEM);
	int ret = proc_alloc_inum(&new_ns->proc_inum);
	if (ret) {
		kfree(new_ns);
		return ERR_PTR<struct mnt_namespace>(ret);
	}
	new_ns->seq = static_cast<u64>(atomic64_add_return(1, &mnt_ns_seq));
	atomic_set(&new_ns->count, 1);
	new_ns->root = nullptr;
	INIT_LIST_HEAD(&new_ns->list);
	init_waitqueue_head(&new_ns->poll);
	new_ns->event = 0;
	new_ns->user_ns = get_user_ns(user_ns);
	return new_ns;
}

static inline void get_mnt_ns(struct mnt_namespace *ns)
{
	atomic_inc(&ns->count);
}

extern "C" struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
					     struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
	struct mount *p, *q, *old, *new_mnt;
	int copy_flags;

	BUG_ON(!ns);
	if (likely(!(flags & CLONE_NEWNS))) {
		get_mnt_ns(ns);
		return ns;
	}
	old = ns->root;
	struct mnt_namespace *new_ns = alloc_mnt_ns(user_ns);
	if (IS_ERR(new_ns))
		return new_ns;

	namespace_lock();
	copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
	if (user_ns != ns->user_ns)
		copy_flags |= CL_SHARED_TO_SLAVE | CL_UNPRIVILEGED;
	new_mnt = copy_tree(old, old->mnt.mnt_root, copy_flags);
	if (IS_ERR(new_mnt)) {
		namespace_unlock();
		free_mnt_ns(new_ns);
		return ERR_CAST<struct mnt_namespace>(new_mnt);
	}
	new_ns->root = new_mnt;
	list_add_tail(&new_ns->list, &new_mnt->mnt_list);

	// Walk both trees in step: the copies take the new namespace, and the
	// new context's root and pwd move to their copies.
	p = old;
	q = new_mnt;
	while (p) {
		q->mnt_ns = new_ns;
		if (new_fs) {
			if (&p->mnt == new_fs->root.mnt) {
				new_fs->root.mnt = mntget(&q->mnt);
				rootmnt = &p->mnt;
			}
			if (&p->mnt == new_fs->pwd.mnt) {
				new_fs->pwd.mnt = mntget(&q->mnt);
				pwdmnt = &p->mnt;
			}
		}
		p = next_mnt(p, old);
		q = next_mnt(q, new_mnt);
		if (!q)
			break;
		// Mounts that were not copied (unbindable and the like).
		while (p && p->mnt.mnt_root != q->mnt.mnt_root)
			p = next_mnt(p, old);
	}
	namespace_unlock();

	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);
	return new_ns;
}

static struct mnt_namespace *create_mnt_ns(struct vfsmount *m)
{
	struct mnt_namespace *new_ns = alloc_mnt_ns(&init_user_ns);
	if (!IS_ERR(new_ns)) {
		struct mount *mnt = real_mount(m);
		mnt->mnt_ns = new_ns;
		new_ns->root = mnt;
		list_add(&mnt->mnt_list, &new_ns->list);
	} else {
		mntput(m);
	}
	return new_ns;
}

extern "C" void put_mnt_ns(struct mnt_namespace *ns)
{
	if (!atomic_dec_and_test(&ns->count))
		return;
	drop_collected_mounts(&ns->root->mnt);
	free_mnt_ns(ns);
}

extern "C" struct dentry *mount_subtree(struct vfsmount *mnt, const char *name)
{
	struct mnt_namespace *ns;
	struct super_block *s;
	struct path path;
	int err;

	ns = create_mnt_ns(mnt);
	if (IS_ERR(ns))
		return ERR_CAST<struct dentry>(ns);
	err = vfs_path_lookup(mnt->mnt_root, mnt, name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &path);
	put_mnt_ns(ns);
	if (err)
		return ERR_PTR<struct dentry>(err);
	// Trade the mount reference for an active superblock reference.
	s = path.mnt->mnt_sb;
	atomic_inc(&s->s_active);
	mntput(path.mnt);
	down_write(&s->s_umount);
	return path.dentry;
}
EXPORT_SYMBOL(mount_subtree);

static void *mntns_get(struct task_struct *task)
{
	struct mnt_namespace *ns = nullptr;
	task_lock(task);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy) {
		ns = nsproxy->mnt_ns;
		get_mnt_ns(ns);
	}
	task_unlock(task);
	return ns;
}

static void mntns_put(void *ns)
{
	put_mnt_ns(static_cast<struct mnt_namespace *>(ns));
}

static int mntns_install(struct nsproxy *nsproxy, void *ns_arg)
{
	struct fs_struct *fs = current->fs;
	auto *mnt_ns = static_cast<struct mnt_namespace *>(ns_arg);
	struct path root;

	// Entering changes the root, so the chroot capability is wanted too.
	if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	if (fs->users != 1)
		return -EINVAL;

	get_mnt_ns(mnt_ns);
	put_mnt_ns(nsproxy->mnt_ns);
	nsproxy->mnt_ns = mnt_ns;

	// The topmost mount on the namespace's root.
	root.mnt = &mnt_ns->root->mnt;
	root.dentry = mnt_ns->root->mnt.mnt_root;
	path_get(&root);
	while (d_mountpoint(root.dentry) && follow_down_one(&root))
		;
	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

static unsigned int mntns_inum(void *ns)
{
	return static_cast<struct mnt_namespace *>(ns)->proc_inum;
}

extern "C" const struct proc_ns_operations mntns_operations = {
	.name = "mnt",
	.type = static_cast<int>(CLONE_NEWNS),
	.get = mntns_get,
	.put = mntns_put,
	.install = mntns_install,
	.inum = mntns_inum,
};

// ---- Start-up ----

static void __init init_mount_tree()
{
	struct vfsmount *mnt;
	struct mnt_namespace *ns;
	struct path root;
	struct file_system_type *type = get_fs_type("rootfs");
	if (!type)
		panic("Can't find rootfs type");
	mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
	put_filesystem(type);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");

	ns = create_mnt_ns(mnt);
	if (IS_ERR(ns))
		panic("Can't allocate initial namespace");

	init_task.nsproxy->mnt_ns = ns;
	get_mnt_ns(ns);

	root.mnt = mnt;
	root.dentry = mnt->mnt_root;
	set_fs_pwd(current->fs, &root);
	set_fs_root(current->fs, &root);
}

extern "C" void __init mnt_init(void)
{
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
	mount_hashtable = alloc_empty_hash_table<struct hlist_head>("Mount-cache", mhash_entries, 19, 0,
								    &m_hash_shift, nullptr);
	mountpoint_hashtable = alloc_empty_hash_table<struct hlist_head>("Mountpoint-cache", mphash_entries, 19, 0,
									 &mp_hash_shift, nullptr);
	if (!mount_hashtable || !mountpoint_hashtable)
		panic("Failed to allocate mount hash table\n");
	m_hash_mask = (1U << m_hash_shift) - 1;
	mp_hash_mask = (1U << mp_hash_shift) - 1;
	kernfs_init();
	int err = sysfs_init();
	if (err)
		printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
	fs_kobj = kobject_create_and_add("fs", nullptr);
	if (!fs_kobj)
		printk(KERN_WARNING "%s: kobj create error\n", __func__);
	init_rootfs();
	init_mount_tree();
}

// /sys/fs, for the file systems' own directories.
extern "C" {
struct kobject *fs_kobj = nullptr;
}
EXPORT_SYMBOL_GPL(fs_kobj);

// ---- Saved mount options ----

extern "C" int save_mount_options(struct super_block *sb, char *options)
{
	BUG_ON(sb->s_options);
	sb->s_options = kstrdup(options, GFP_KERNEL);
	return 0;
}
EXPORT_SYMBOL(save_mount_options);

extern "C" void replace_mount_options(struct super_block *sb, char *options)
{
	char *old = sb->s_options;
	rcu_assign_pointer(sb->s_options, options);
	if (old) {
		// Lock-free readers of the listing may still print the old copy.
		synchronize_rcu();
		kfree(old);
	}
}
EXPORT_SYMBOL(replace_mount_options);

extern "C" int generic_show_options(struct seq_file *m, struct dentry *root)
{
	rcu_read_lock();
	const char *options = rcu_dereference(root->d_sb->s_options);
	if (options != nullptr && options[0]) {
		seq_putc(m, ',');
		// The commas between options stay as they are: only the
		// characters that would split a listing line are escaped.
		seq_escape(m, options, " \t\n\\");
	}
	rcu_read_unlock();
	return 0;
}
EXPORT_SYMBOL(generic_show_options);

// ------------------------------------------------------------ listing files

// The mounts of one namespace, iterated for /proc/PID/mounts and its
// siblings under namespace_sem held for reading (start to stop). The open
// file's cache keeps the last mount and its position while the namespace
// has not changed, so a listing read in pieces does not walk from the
// start for every piece.
static void *m_start(struct seq_file *m, loff_t *pos)
{
	struct proc_mounts *p = proc_mounts_of(m);
	down_read(&namespace_sem);
	if (p->cached_event == p->ns->event) {
		void *v = p->cached_mount;
		if (*pos == p->cached_index)
			return v;
		if (*pos == p->cached_index + 1) {
			v = seq_list_next(v, &p->ns->list, &p->cached_index);
			return p->cached_mount = v;
		}
	}
	p->cached_event = p->ns->event;
	p->cached_mount = seq_list_start(&p->ns->list, *pos);
	p->cached_index = *pos;
	return p->cached_mount;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct proc_mounts *p = proc_mounts_of(m);
	p->cached_mount = seq_list_next(v, &p->ns->list, pos);
	p->cached_index = *pos;
	return p->cached_mount;
}

static void m_stop(struct seq_file *, void *) { up_read(&namespace_sem); }

static int m_show(struct seq_file *m, void *v)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = list_entry(static_cast<struct list_head *>(v), struct mount, mnt_list);
	return p->show(m, &r->mnt);
}

extern "C" const struct seq_operations mounts_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};
