// The name cache. Every dentry binds one name in one parent directory to an
// inode or to nothing; a global hash of (parent, name) finds them, with a
// lock-free lookup for the RCU path walk and a locked one that takes a
// reference. Unused dentries stay cached on their superblock's LRU until
// memory pressure or an explicit shrink frees them; killing a dentry drops
// its inode and its reference on the parent, and its memory is returned
// after an RCU grace period once lock-free readers may have seen it.
#include "dcache_internal.h"
#include "percpu_count.h"

#include <varno/backing-dev.h>
#include <varno/boot_flag.h>
#include <varno/bootmem.h>
#include <varno/bug.h>
#include <varno/cdev.h>
#include <varno/blkdev.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/security.h>
#include <varno/sysctl.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list_lru.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <uapi/varno/limits.h>
#include <uapi/varno/stat.h>

#include <asm/processor.h>

extern "C" {
int sysctl_vfs_cache_pressure = 100;
DEFINE_SEQLOCK(rename_lock);
struct dentry_stat_t dentry_stat = {0, 0, 45, 0, {0, 0}};
struct kmem_cache *names_cachep;
}
EXPORT_SYMBOL_GPL(sysctl_vfs_cache_pressure);
EXPORT_SYMBOL(rename_lock);
EXPORT_SYMBOL(names_cachep);

static struct kmem_cache *dentry_cache;

static unsigned int d_hash_mask;
extern "C" {
unsigned int d_hash_shift;
struct hlist_bl_head *dentry_hashtable;
}

static DEFINE_PER_CPU(long, nr_dentry);
static DEFINE_PER_CPU(long, nr_dentry_unused);

extern "C" long get_nr_dentry(void) { return sum_pcpu(nr_dentry); }
extern "C" long get_nr_dentry_unused(void) { return sum_pcpu(nr_dentry_unused); }

extern "C" int proc_nr_dentry(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	dentry_stat.nr_dentry = get_nr_dentry();
	dentry_stat.nr_unused = get_nr_dentry_unused();
	struct ctl_table t = *table;
	t.data = &dentry_stat;
	return proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
}

// The names and parents the %pd and %pD formats print.
extern "C" const char *dentry_name_of(const struct dentry *dentry)
{
	return reinterpret_cast<const char *>(READ_ONCE(dentry->d_name.name));
}

extern "C" const struct dentry *dentry_parent_of(const struct dentry *dentry)
{
	return READ_ONCE(dentry->d_parent);
}

extern "C" struct hlist_bl_head *d_hash(const struct dentry *parent, unsigned int hash)
{
	return d_hash_bucket(parent, hash);
}

static inline bool dname_external(const struct dentry *dentry)
{
	return dentry->d_name.name != dentry->d_iname;
}

// ---- Allocation ----

static void __d_free(struct callback_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
	if (dname_external(dentry))
		kfree(const_cast<unsigned char *>(dentry->d_name.name));
	kmem_cache_free(dentry_cache, dentry);
}

static void dentry_free(struct dentry *dentry)
{
	WARN_ON(!hlist_unhashed(&dentry->d_u.d_alias));
	if (!(dentry->d_flags & DCACHE_RCUACCESS))
		__d_free(&dentry->d_u.d_rcu);
	else
		call_rcu_sched(&dentry->d_u.d_rcu, __d_free);
}

extern "C" void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
	WARN_ON_ONCE(dentry->d_op);
	WARN_ON_ONCE(dentry->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
					DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE));
	dentry->d_op = op;
	if (!op)
		return;
	if (op->d_hash)
		dentry->d_flags |= DCACHE_OP_HASH;
	if (op->d_compare)
		dentry->d_flags |= DCACHE_OP_COMPARE;
	if (op->d_revalidate)
		dentry->d_flags |= DCACHE_OP_REVALIDATE;
	if (op->d_weak_revalidate)
		dentry->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
	if (op->d_delete)
		dentry->d_flags |= DCACHE_OP_DELETE;
	if (op->d_prune)
		dentry->d_flags |= DCACHE_OP_PRUNE;
}
EXPORT_SYMBOL(d_set_d_op);

extern "C" struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = static_cast<struct dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
	if (!dentry)
		return nullptr;

	// A name handed in need not be terminated; ours always is.
	dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
	unsigned char *dname;
	if (name->len > DNAME_INLINE_LEN - 1) {
		dname = static_cast<unsigned char *>(kmalloc(name->len + 1, GFP_KERNEL));
		if (!dname) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
	} else {
		dname = dentry->d_iname;
	}
	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	// Lock-free readers that see the name pointer see the bytes.
	smp_wmb();
	dentry->d_name.name = dname;

	dentry->d_lockref.lock_count = 0;
	spin_lock_init(&dentry->d_lock);
	dentry->d_lockref.count = 1;
	dentry->d_flags = 0;
	seqcount_init(&dentry->d_seq);
	dentry->d_inode = nullptr;
	dentry->d_parent = dentry;
	dentry->d_sb = sb;
	dentry->d_op = nullptr;
	dentry->d_time = 0;
	dentry->d_fsdata = nullptr;
	INIT_HLIST_BL_NODE(&dentry->d_hash);
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_LIST_HEAD(&dentry->d_subdirs);
	INIT_HLIST_NODE(&dentry->d_u.d_alias);
	INIT_LIST_HEAD(&dentry->d_child);
	// A new dentry has no operations and none of their flags yet.
	if (sb->s_d_op)
		d_set_d_op(dentry, sb->s_d_op);

	pcpu_add(nr_dentry, 1);
	return dentry;
}

extern "C" struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(parent->d_sb, name);
	if (!dentry)
		return nullptr;

	SpinLockGuard guard(parent->d_lock);
	// The child is not shared yet: no lock of its own needed. Tree walkers
	// step over it under RCU alone, so it is freed after a grace period
	// even if it is never hashed.
	parent->d_lockref.count++;
	dentry->d_parent = parent;
	dentry->d_flags |= DCACHE_RCUACCESS;
	list_add(&dentry->d_child, &parent->d_subdirs);
	return dentry;
}
EXPORT_SYMBOL(d_alloc);

extern "C" struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
	return __d_alloc(sb, name);
}
EXPORT_SYMBOL(d_alloc_pseudo);

extern "C" struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;
	q.name = reinterpret_cast<const unsigned char *>(name);
	q.len = static_cast<u32>(strlen(name));
	q.hash = full_name_hash(q.name, q.len);
	return d_alloc(parent, &q);
}
EXPORT_SYMBOL(d_alloc_name);

// ---- Instantiation ----

extern "C" unsigned int d_flags_for_inode(struct inode *inode)
{
	unsigned int add_flags = DCACHE_FILE_TYPE;

	if (!inode)
		return DCACHE_MISS_TYPE;

	if (S_ISDIR(inode->i_mode)) {
		add_flags = DCACHE_DIRECTORY_TYPE;
		if (unlikely(!(inode->i_opflags & IOP_LOOKUP))) {
			if (unlikely(!inode->i_op->lookup))
				add_flags = DCACHE_AUTODIR_TYPE;
			else
				inode->i_opflags |= IOP_LOOKUP;
		}
	} else if (unlikely(!(inode->i_opflags & IOP_NOFOLLOW))) {
		if (unlikely(inode->i_op->follow_link))
			add_flags = DCACHE_SYMLINK_TYPE;
		else
			inode->i_opflags |= IOP_NOFOLLOW;
	}

	if (unlikely(inode->i_flags & S_AUTOMOUNT))
		add_flags |= DCACHE_NEED_AUTOMOUNT;
	return add_flags;
}

// A positive dentry also learns, under the same hold of its lock, whether
// its parent watches its children.
extern "C" void __d_instantiate(struct dentry *dentry, struct inode *inode)
{
	const unsigned int add_flags = d_flags_for_inode(inode);

	SpinLockGuard guard(dentry->d_lock);
	dentry->d_flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_NEED_AUTOMOUNT);
	dentry->d_flags |= add_flags;
	if (inode)
		hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
	dentry->d_inode = inode;
	dentry_rcuwalk_barrier(dentry);
	if (inode)
		fsnotify_update_parent_watched_locked(dentry);
}

extern "C" void d_instantiate(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
	if (inode) {
		SpinLockGuard guard(inode->i_lock);
		__d_instantiate(entry, inode);
	} else {
		__d_instantiate(entry, nullptr);
	}
	security_d_instantiate(entry, inode);
}
EXPORT_SYMBOL(d_instantiate);

extern "C" int d_instantiate_no_diralias(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
	bool busy = false;
	{
		SpinLockGuard guard(inode->i_lock);
		if (S_ISDIR(inode->i_mode) && !hlist_empty(&inode->i_dentry))
			busy = true;
		else
			__d_instantiate(entry, inode);
	}
	if (busy) {
		iput(inode);
		return -EBUSY;
	}
	security_d_instantiate(entry, inode);
	return 0;
}
EXPORT_SYMBOL(d_instantiate_no_diralias);

static struct dentry *__d_instantiate_unique(struct dentry *entry, struct inode *inode)
{
	if (!inode) {
		__d_instantiate(entry, nullptr);
		return nullptr;
	}
	const unsigned int len = entry->d_name.len;
	const unsigned char *name = entry->d_name.name;
	struct dentry *parent = entry->d_parent;
	for (struct hlist_node *n = inode->i_dentry.first; n; n = n->next) {
		struct dentry *alias = container_of(n, struct dentry, d_u.d_alias);
		if (alias->d_name.hash != entry->d_name.hash)
			continue;
		if (alias->d_parent != parent)
			continue;
		if (alias->d_name.len != len || memcmp(alias->d_name.name, name, len))
			continue;
		dget(alias);
		return alias;
	}
	__d_instantiate(entry, inode);
	return nullptr;
}

extern "C" struct dentry *d_instantiate_unique(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
	if (!inode) {
		__d_instantiate(entry, nullptr);
		security_d_instantiate(entry, nullptr);
		return nullptr;
	}
	struct dentry *result;
	{
		SpinLockGuard guard(inode->i_lock);
		result = __d_instantiate_unique(entry, inode);
	}
	// The module hears of entry only when entry itself took the inode; an
	// existing alias was told when it was instantiated.
	if (!result) {
		security_d_instantiate(entry, inode);
		return nullptr;
	}
	BUG_ON(!d_unhashed(result));
	iput(inode);
	return result;
}
EXPORT_SYMBOL(d_instantiate_unique);

extern "C" void d_tmpfile(struct dentry *dentry, struct inode *inode)
{
	inode_dec_link_count(inode);
	BUG_ON(dentry->d_name.name != dentry->d_iname || !hlist_unhashed(&dentry->d_u.d_alias) ||
	       !d_unlinked(dentry));
	{
		SpinLockGuard parent_guard(dentry->d_parent->d_lock);
		SpinLockGuard guard(dentry->d_lock);
		dentry->d_name.len = static_cast<u32>(snprintf(reinterpret_cast<char *>(dentry->d_iname),
							       DNAME_INLINE_LEN, "#%llu",
							       static_cast<unsigned long long>(inode->i_ino)));
	}
	d_instantiate(dentry, inode);
}
EXPORT_SYMBOL(d_tmpfile);

extern "C" struct dentry *d_make_root(struct inode *root_inode)
{
	struct dentry *res = nullptr;
	if (root_inode) {
		static const struct qstr name = QSTR_INIT("/", 1);
		res = __d_alloc(root_inode->i_sb, &name);
		if (res)
			d_instantiate(res, root_inode);
		else
			iput(root_inode);
	}
	return res;
}
EXPORT_SYMBOL(d_make_root);

// Whether alias may stand for its inode: for a directory any alias, else
// only a hashed one; d_lock held.
static bool alias_usable_locked(const struct inode *inode, const struct dentry *alias)
{
	return S_ISDIR(inode->i_mode) || !d_unhashed(alias);
}

static bool alias_disconnected_locked(const struct dentry *alias)
{
	return IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED);
}

// An alias of the inode with a reference: a connected one first, else a
// disconnected root. i_lock held, which keeps the alias list still; the
// chosen disconnected root is checked again under its own lock, and the
// search starts over when it changed between the two looks.
static struct dentry *__d_find_alias(struct inode *inode)
{
	for (;;) {
		struct dentry *discon_alias = nullptr;
		for (struct hlist_node *n = inode->i_dentry.first; n; n = n->next) {
			struct dentry *alias = container_of(n, struct dentry, d_u.d_alias);
			SpinLockGuard guard(alias->d_lock);
			if (!alias_usable_locked(inode, alias))
				continue;
			if (alias_disconnected_locked(alias)) {
				discon_alias = alias;
				continue;
			}
			alias->d_lockref.count++;
			return alias;
		}
		if (!discon_alias)
			return nullptr;
		SpinLockGuard guard(discon_alias->d_lock);
		if (alias_usable_locked(inode, discon_alias) && alias_disconnected_locked(discon_alias)) {
			discon_alias->d_lockref.count++;
			return discon_alias;
		}
	}
}

extern "C" struct dentry *d_find_alias(struct inode *inode)
{
	if (hlist_empty(&inode->i_dentry))
		return nullptr;
	SpinLockGuard guard(inode->i_lock);
	return __d_find_alias(inode);
}
EXPORT_SYMBOL(d_find_alias);

extern "C" struct dentry *d_find_any_alias(struct inode *inode)
{
	SpinLockGuard guard(inode->i_lock);
	if (!inode->i_dentry.first)
		return nullptr;
	struct dentry *de = container_of(inode->i_dentry.first, struct dentry, d_u.d_alias);
	dget(de);
	return de;
}
EXPORT_SYMBOL(d_find_any_alias);

// ---- Hashing ----

extern "C" void __d_rehash(struct dentry *entry, struct hlist_bl_head *b)
{
	BUG_ON(!d_unhashed(entry));
	hlist_bl_lock(b);
	entry->d_flags |= DCACHE_RCUACCESS;
	hlist_bl_add_head_rcu(&entry->d_hash, b);
	hlist_bl_unlock(b);
}

extern "C" void _d_rehash(struct dentry *entry)
{
	__d_rehash(entry, d_hash(entry->d_parent, entry->d_name.hash));
}

extern "C" void d_rehash(struct dentry *entry)
{
	SpinLockGuard guard(entry->d_lock);
	_d_rehash(entry);
}
EXPORT_SYMBOL(d_rehash);

extern "C" void __d_drop(struct dentry *dentry)
{
	if (d_unhashed(dentry))
		return;
	struct hlist_bl_head *b;
	// Disconnected roots live on their superblock's list.
	if (unlikely(IS_ROOT(dentry)))
		b = &dentry->d_sb->s_anon;
	else
		b = d_hash(dentry->d_parent, dentry->d_name.hash);
	hlist_bl_lock(b);
	__hlist_bl_del(&dentry->d_hash);
	dentry->d_hash.pprev = nullptr;
	hlist_bl_unlock(b);
	dentry_rcuwalk_barrier(dentry);
}
EXPORT_SYMBOL(__d_drop);

extern "C" void d_drop(struct dentry *dentry)
{
	SpinLockGuard guard(dentry->d_lock);
	__d_drop(dentry);
}
EXPORT_SYMBOL(d_drop);

extern "C" int d_set_mounted(struct dentry *dentry)
{
	int ret = -ENOENT;
	write_seqlock(&rename_lock);
	bool parents_hashed = true;
	for (struct dentry *p = dentry->d_parent; parents_hashed && !IS_ROOT(p); p = p->d_parent) {
		SpinLockGuard guard(p->d_lock);
		parents_hashed = !d_unhashed(p);
	}
	if (likely(parents_hashed)) {
		SpinLockGuard guard(dentry->d_lock);
		if (!d_unlinked(dentry)) {
			dentry->d_flags |= DCACHE_MOUNTED;
			ret = 0;
		}
	}
	write_sequnlock(&rename_lock);
	return ret;
}

// ---- Lookup ----

// The parent has a d_compare: its answer decides. Out of line, so that
// the common lookup keeps its registers for the plain loop.
extern "C" struct dentry *__d_lookup_rcu_compare(const struct dentry *parent, const struct qstr *name,
						   unsigned *seqp)
{
	const u64 hashlen = name->hash_len;
	struct hlist_bl_node *node;

	hlist_bl_for_each(node, d_hash_bucket(parent, hashlen_hash(hashlen))) {
		struct dentry *dentry = container_of(node, struct dentry, d_hash);
		unsigned seq;
	seqretry:
		seq = raw_seqcount_begin(&dentry->d_seq);
		if (READ_ONCE(dentry->d_parent) != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (dentry->d_name.hash != hashlen_hash(hashlen))
			continue;
		*seqp = seq;
		const unsigned int tlen = READ_ONCE(dentry->d_name.len);
		const unsigned char *tname = READ_ONCE(dentry->d_name.name);
		if (read_seqcount_retry(&dentry->d_seq, seq)) {
			cpu_relax();
			goto seqretry;
		}
		if (parent->d_op->d_compare(parent, dentry, tlen, reinterpret_cast<const char *>(tname), name))
			continue;
		return dentry;
	}
	return nullptr;
}

extern "C" struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp)
{
	return d_lookup_rcu_steps(parent, name, seqp);
}

extern "C" struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
	const unsigned int len = name->len;
	const unsigned int hash = name->hash;
	const unsigned char *str = name->name;
	struct hlist_bl_head *b = d_hash(parent, hash);
	struct hlist_bl_node *node;
	struct dentry *found = nullptr;

	rcu_read_lock();
	hlist_bl_for_each(node, b) {
		struct dentry *dentry = container_of(node, struct dentry, d_hash);
		if (dentry->d_name.hash != hash)
			continue;

		SpinLockGuard guard(dentry->d_lock);
		if (dentry->d_parent != parent)
			continue;
		if (d_unhashed(dentry))
			continue;

		if (parent->d_flags & DCACHE_OP_COMPARE) {
			const unsigned int tlen = dentry->d_name.len;
			const char *tname = reinterpret_cast<const char *>(dentry->d_name.name);
			if (parent->d_op->d_compare(parent, dentry, tlen, tname, name))
				continue;
		} else {
			if (dentry->d_name.len != len)
				continue;
			if (dentry_cmp(dentry, str, len))
				continue;
		}

		dentry->d_lockref.count++;
		found = dentry;
		break;
	}
	rcu_read_unlock();
	return found;
}

extern "C" struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry;
	unsigned seq;
	do {
		seq = read_seqbegin(&rename_lock);
		dentry = __d_lookup(parent, name);
		if (dentry)
			break;
	} while (read_seqretry(&rename_lock, seq));
	return dentry;
}
EXPORT_SYMBOL(d_lookup);

extern "C" struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
	name->hash = full_name_hash(name->name, name->len);
	if (dir->d_flags & DCACHE_OP_HASH) {
		const int err = dir->d_op->d_hash(dir, name);
		if (unlikely(err < 0))
			return ERR_PTR<struct dentry>(err);
	}
	return d_lookup(dir, name);
}
EXPORT_SYMBOL(d_hash_and_lookup);

extern "C" int d_validate(struct dentry *dentry, struct dentry *dparent)
{
	struct dentry *child;
	SpinLockGuard parent_guard(dparent->d_lock);
	list_for_each_entry(child, &dparent->d_subdirs, d_child) {
		if (dentry == child) {
			SpinLockGuard guard(dentry->d_lock);
			dentry->d_lockref.count++;
			return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(d_validate);

extern "C" void dentry_update_name_case(struct dentry *dentry, struct qstr *name)
{
	BUG_ON(!mutex_is_locked(&dentry->d_parent->d_inode->i_mutex));
	BUG_ON(dentry->d_name.len != name->len);
	SpinLockGuard guard(dentry->d_lock);
	write_seqcount_begin(&dentry->d_seq);
	memcpy(const_cast<unsigned char *>(dentry->d_name.name), name->name, name->len);
	write_seqcount_end(&dentry->d_seq);
}
EXPORT_SYMBOL(dentry_update_name_case);

extern "C" struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name)
{
	struct dentry *found = d_hash_and_lookup(dentry->d_parent, name);
	if (IS_ERR(found)) {
		iput(inode);
		return found;
	}
	if (!found) {
		struct dentry *new_dentry = d_alloc(dentry->d_parent, name);
		if (!new_dentry) {
			iput(inode);
			return ERR_PTR<struct dentry>(-ENOMEM);
		}
		found = d_splice_alias(inode, new_dentry);
		if (found) {
			dput(new_dentry);
			return found;
		}
		return new_dentry;
	}
	if (found->d_inode) {
		if (unlikely(found->d_inode != inode)) {
			// Two spellings of one name lead to two objects.
			BUG_ON(!is_bad_inode(inode));
			BUG_ON(!is_bad_inode(found->d_inode));
		}
		iput(inode);
		return found;
	}
	// A negative entry under the real spelling becomes the alias.
	struct dentry *new_dentry = d_splice_alias(inode, found);
	if (new_dentry) {
		dput(found);
		found = new_dentry;
	}
	return found;
}
EXPORT_SYMBOL(d_add_ci);

// ---- LRU and shrink lists ----

// Warns once when a dentry's list flags are not what a step expects.
static inline void d_flag_verify(struct dentry *dentry, unsigned int want)
{
	WARN_ON_ONCE((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != want);
}

static void d_lru_add(struct dentry *dentry)
{
	d_flag_verify(dentry, 0);
	dentry->d_flags |= DCACHE_LRU_LIST;
	pcpu_add(nr_dentry_unused, 1);
	WARN_ON_ONCE(!list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

static void d_lru_del(struct dentry *dentry)
{
	d_flag_verify(dentry, DCACHE_LRU_LIST);
	dentry->d_flags &= ~DCACHE_LRU_LIST;
	pcpu_add(nr_dentry_unused, -1);
	WARN_ON_ONCE(!list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

static void d_shrink_del(struct dentry *dentry)
{
	d_flag_verify(dentry, DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
	list_del_init(&dentry->d_lru);
	dentry->d_flags &= ~(DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
	pcpu_add(nr_dentry_unused, -1);
}

static void d_shrink_add(struct dentry *dentry, struct list_head *list)
{
	d_flag_verify(dentry, 0);
	list_add(&dentry->d_lru, list);
	dentry->d_flags |= DCACHE_SHRINK_LIST | DCACHE_LRU_LIST;
	pcpu_add(nr_dentry_unused, 1);
}

// Inside a list-LRU walk, with the node's lock held.
static void d_lru_isolate(struct dentry *dentry)
{
	d_flag_verify(dentry, DCACHE_LRU_LIST);
	dentry->d_flags &= ~DCACHE_LRU_LIST;
	pcpu_add(nr_dentry_unused, -1);
	list_del_init(&dentry->d_lru);
}

static void d_lru_shrink_move(struct dentry *dentry, struct list_head *list)
{
	d_flag_verify(dentry, DCACHE_LRU_LIST);
	dentry->d_flags |= DCACHE_SHRINK_LIST;
	list_move_tail(&dentry->d_lru, list);
}

static void dentry_lru_add(struct dentry *dentry)
{
	if (unlikely(!(dentry->d_flags & DCACHE_LRU_LIST)))
		d_lru_add(dentry);
}

// ---- Killing ----

// Detaches the inode; d_lock and (for a positive dentry) i_lock held,
// both released.
static void dentry_iput(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (inode) {
		dentry->d_inode = nullptr;
		hlist_del_init(&dentry->d_u.d_alias);
		spin_unlock(&dentry->d_lock);
		spin_unlock(&inode->i_lock);
		if (dentry->d_op && dentry->d_op->d_iput)
			dentry->d_op->d_iput(dentry, inode);
		else
			iput(inode);
	} else {
		spin_unlock(&dentry->d_lock);
	}
}

// The dentry becomes negative and stays hashed; d_lock and i_lock held,
// both released.
static void dentry_unlink_inode(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	dentry->d_flags &= ~DCACHE_ENTRY_TYPE;
	dentry->d_inode = nullptr;
	hlist_del_init(&dentry->d_u.d_alias);
	dentry_rcuwalk_barrier(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&inode->i_lock);
	if (dentry->d_op && dentry->d_op->d_iput)
		dentry->d_op->d_iput(dentry, inode);
	else
		iput(inode);
}

// d_lock, the parent's d_lock and the inode's i_lock held.
static void __dentry_kill(struct dentry *dentry)
{
	struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
	bool can_free = true;

	lockref_mark_dead(&dentry->d_lockref);

	if ((dentry->d_flags & DCACHE_OP_PRUNE) && !d_unhashed(dentry))
		dentry->d_op->d_prune(dentry);

	if (dentry->d_flags & DCACHE_LRU_LIST) {
		if (!(dentry->d_flags & DCACHE_SHRINK_LIST))
			d_lru_del(dentry);
	}
	__d_drop(dentry);
	// The link's own pointers stay: a tree walk standing on it goes on to
	// the next sibling.
	__list_del_entry(&dentry->d_child);
	dentry->d_flags |= DCACHE_DENTRY_KILLED;
	if (parent)
		spin_unlock(&parent->d_lock);
	dentry_iput(dentry);

	BUG_ON(static_cast<int>(dentry->d_lockref.count) > 0);
	pcpu_add(nr_dentry, -1);
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);

	{
		SpinLockGuard guard(dentry->d_lock);
		if (dentry->d_flags & DCACHE_SHRINK_LIST) {
			dentry->d_flags |= DCACHE_MAY_FREE;
			can_free = false;
		}
	}
	if (likely(can_free))
		dentry_free(dentry);
}

// d_lock held. Returns the parent to drop next, or the dentry itself
// (unlocked) when a lock was busy and the caller must start again.
static struct dentry *dentry_kill(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	struct dentry *parent = nullptr;

	if (inode && unlikely(!spin_trylock(&inode->i_lock)))
		goto failed;
	if (!IS_ROOT(dentry)) {
		parent = dentry->d_parent;
		if (unlikely(!spin_trylock(&parent->d_lock))) {
			if (inode)
				spin_unlock(&inode->i_lock);
			goto failed;
		}
	}
	__dentry_kill(dentry);
	return parent;

failed:
	spin_unlock(&dentry->d_lock);
	cpu_relax();
	return dentry;
}

// Locks the parent of a locked dentry (NULL for a root or a dead one),
// dropping and retaking the dentry's lock if needed to keep the order.
static struct dentry *lock_parent(struct dentry *dentry)
{
	struct dentry *parent = dentry->d_parent;
	if (IS_ROOT(dentry))
		return nullptr;
	if (unlikely(static_cast<int>(dentry->d_lockref.count) < 0))
		return nullptr;
	if (likely(spin_trylock(&parent->d_lock)))
		return parent;
	rcu_read_lock();
	spin_unlock(&dentry->d_lock);
again:
	parent = READ_ONCE(dentry->d_parent);
	spin_lock(&parent->d_lock);
	if (unlikely(parent != dentry->d_parent)) {
		spin_unlock(&parent->d_lock);
		goto again;
	}
	rcu_read_unlock();
	if (parent != dentry)
		spin_lock(&dentry->d_lock);
	else
		parent = nullptr;
	return parent;
}

// The last reference of dput, d_lock held (lockref_put_or_lock returned 0
// with it): the dentry goes to the LRU list, or is killed and its parent
// put in turn. Out of line, so that the common put, which only lowers the
// count, runs without this frame.
static noinline void dput_last(struct dentry *dentry)
{
	for (;;) {
		if (likely(!d_unhashed(dentry)) &&
		    likely(!(dentry->d_flags & DCACHE_OP_DELETE) || !dentry->d_op->d_delete(dentry))) {
			if (!(dentry->d_flags & DCACHE_REFERENCED))
				dentry->d_flags |= DCACHE_REFERENCED;
			dentry_lru_add(dentry);
			dentry->d_lockref.count--;
			spin_unlock(&dentry->d_lock);
			return;
		}
		dentry = dentry_kill(dentry);
		if (!dentry || lockref_put_or_lock(&dentry->d_lockref))
			return;
	}
}

extern "C" void dput(struct dentry *dentry)
{
	if (unlikely(!dentry))
		return;
	if (likely(lockref_put_or_lock(&dentry->d_lockref)))
		return;
	dput_last(dentry);
}
EXPORT_SYMBOL(dput);

extern "C" struct dentry *dget_parent(struct dentry *dentry)
{
	struct dentry *ret;

	rcu_read_lock();
	ret = READ_ONCE(dentry->d_parent);
	const int gotref = lockref_get_not_zero(&ret->d_lockref);
	rcu_read_unlock();
	if (likely(gotref)) {
		if (likely(ret == READ_ONCE(dentry->d_parent)))
			return ret;
		dput(ret);
	}

	for (;;) {
		rcu_read_lock();
		ret = dentry->d_parent;
		// Held, the parent cannot be freed: its killing takes this lock
		// before the free.
		SpinLockGuard guard(ret->d_lock);
		const bool still_parent = ret == dentry->d_parent;
		rcu_read_unlock();
		if (unlikely(!still_parent))
			continue;
		BUG_ON(!ret->d_lockref.count);
		ret->d_lockref.count++;
		return ret;
	}
}
EXPORT_SYMBOL(dget_parent);

extern "C" void d_delete(struct dentry *dentry)
{
again:
	spin_lock(&dentry->d_lock);
	struct inode *inode = dentry->d_inode;
	// Only we hold it: it becomes negative and stays cached.
	if (inode && dentry->d_lockref.count == 1) {
		if (!spin_trylock(&inode->i_lock)) {
			spin_unlock(&dentry->d_lock);
			cpu_relax();
			goto again;
		}
		dentry->d_flags &= ~DCACHE_CANT_MOUNT;
		dentry_unlink_inode(dentry);
		return;
	}
	if (!d_unhashed(dentry))
		__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
}
EXPORT_SYMBOL(d_delete);

// ---- Shrinking ----

static void shrink_dentry_list(struct list_head *list)
{
	while (!list_empty(list)) {
		struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);
		spin_lock(&dentry->d_lock);
		struct dentry *parent = lock_parent(dentry);

		d_shrink_del(dentry);

		// Someone took a reference meanwhile: it is in use again.
		if (static_cast<int>(dentry->d_lockref.count) > 0) {
			spin_unlock(&dentry->d_lock);
			if (parent)
				spin_unlock(&parent->d_lock);
			continue;
		}

		if (unlikely(dentry->d_flags & DCACHE_DENTRY_KILLED)) {
			const bool can_free = dentry->d_flags & DCACHE_MAY_FREE;
			spin_unlock(&dentry->d_lock);
			if (parent)
				spin_unlock(&parent->d_lock);
			if (can_free)
				dentry_free(dentry);
			continue;
		}

		struct inode *inode = dentry->d_inode;
		if (inode && unlikely(!spin_trylock(&inode->i_lock))) {
			d_shrink_add(dentry, list);
			spin_unlock(&dentry->d_lock);
			if (parent)
				spin_unlock(&parent->d_lock);
			continue;
		}

		__dentry_kill(dentry);

		// The ancestors the dead child kept alive go too.
		dentry = parent;
		while (dentry && !lockref_put_or_lock(&dentry->d_lockref)) {
			parent = lock_parent(dentry);
			if (dentry->d_lockref.count != 1) {
				dentry->d_lockref.count--;
				spin_unlock(&dentry->d_lock);
				if (parent)
					spin_unlock(&parent->d_lock);
				break;
			}
			inode = dentry->d_inode;
			if (unlikely(inode && !spin_trylock(&inode->i_lock))) {
				spin_unlock(&dentry->d_lock);
				if (parent)
					spin_unlock(&parent->d_lock);
				cpu_relax();
				continue;
			}
			__dentry_kill(dentry);
			dentry = parent;
		}
	}
}

static enum lru_status dentry_lru_isolate(struct list_head *item, spinlock_t *, void *arg)
{
	auto *freeable = static_cast<struct list_head *>(arg);
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	SpinLockGuard guard(dentry->d_lock, try_to_lock);
	if (!guard.owns_lock())
		return LRU_SKIP;

	// In use again: it leaves the LRU until its next last dput.
	if (dentry->d_lockref.count) {
		d_lru_isolate(dentry);
		return LRU_REMOVED;
	}

	if (dentry->d_flags & DCACHE_REFERENCED) {
		dentry->d_flags &= ~DCACHE_REFERENCED;
		return LRU_ROTATE;
	}

	d_lru_shrink_move(dentry, freeable);
	return LRU_REMOVED;
}

extern "C" long prune_dcache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid)
{
	LIST_HEAD(dispose);
	const long freed = static_cast<long>(
		list_lru_walk_node(&sb->s_dentry_lru, nid, dentry_lru_isolate, &dispose, &nr_to_scan));
	shrink_dentry_list(&dispose);
	return freed;
}

static enum lru_status dentry_lru_isolate_shrink(struct list_head *item, spinlock_t *, void *arg)
{
	auto *freeable = static_cast<struct list_head *>(arg);
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	SpinLockGuard guard(dentry->d_lock, try_to_lock);
	if (!guard.owns_lock())
		return LRU_SKIP;
	d_lru_shrink_move(dentry, freeable);
	return LRU_REMOVED;
}

extern "C" void shrink_dcache_sb(struct super_block *sb)
{
	long freed;
	do {
		LIST_HEAD(dispose);
		freed = static_cast<long>(list_lru_walk(&sb->s_dentry_lru, dentry_lru_isolate_shrink, &dispose, ~0UL));
		shrink_dentry_list(&dispose);
	} while (freed > 0);
}
EXPORT_SYMBOL(shrink_dcache_sb);

// ---- Tree walks ----

extern "C" void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
		       void (*finish)(void *))
{
	struct dentry *this_parent;
	struct list_head *next;
	int seq = 0;
	enum d_walk_ret ret;
	bool retry = true;

again:
	read_seqbegin_or_lock(&rename_lock, &seq);
	this_parent = parent;
	spin_lock(&this_parent->d_lock);

	ret = enter(data, this_parent);
	switch (ret) {
	case D_WALK_CONTINUE:
		break;
	case D_WALK_QUIT:
	case D_WALK_SKIP:
		goto out_unlock;
	case D_WALK_NORETRY:
		retry = false;
		break;
	}
repeat:
	next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		struct list_head *tmp = next;
		struct dentry *dentry = list_entry(tmp, struct dentry, d_child);
		next = tmp->next;

		spin_lock(&dentry->d_lock);
		ret = enter(data, dentry);
		switch (ret) {
		case D_WALK_CONTINUE:
			break;
		case D_WALK_QUIT:
			spin_unlock(&dentry->d_lock);
			goto out_unlock;
		case D_WALK_NORETRY:
			retry = false;
			break;
		case D_WALK_SKIP:
			spin_unlock(&dentry->d_lock);
			continue;
		}

		if (!list_empty(&dentry->d_subdirs)) {
			spin_unlock(&this_parent->d_lock);
			this_parent = dentry;
			goto repeat;
		}
		spin_unlock(&dentry->d_lock);
	}
	// All done at this level: go back up and on to the next sibling.
	rcu_read_lock();
ascend:
	if (this_parent != parent) {
		struct dentry *child = this_parent;
		this_parent = child->d_parent;

		spin_unlock(&child->d_lock);
		spin_lock(&this_parent->d_lock);

		// A rename may have taken us up the wrong parent.
		if (need_seqretry(&rename_lock, seq))
			goto rename_retry;
		// The first sibling still alive.
		do {
			next = child->d_child.next;
			if (next == &this_parent->d_subdirs)
				goto ascend;
			child = list_entry(next, struct dentry, d_child);
		} while (unlikely(child->d_flags & DCACHE_DENTRY_KILLED));
		rcu_read_unlock();
		goto resume;
	}
	if (need_seqretry(&rename_lock, seq))
		goto rename_retry;
	rcu_read_unlock();
	if (finish)
		finish(data);

out_unlock:
	spin_unlock(&this_parent->d_lock);
	done_seqretry(&rename_lock, seq);
	return;

rename_retry:
	spin_unlock(&this_parent->d_lock);
	rcu_read_unlock();
	BUG_ON(seq & 1);
	if (!retry)
		return;
	seq = 1;
	goto again;
}

struct select_data {
	struct dentry *start;
	struct list_head dispose;
	int found;
};

static enum d_walk_ret select_collect(void *_data, struct dentry *dentry)
{
	auto *data = static_cast<struct select_data *>(_data);
	enum d_walk_ret ret = D_WALK_CONTINUE;

	if (data->start == dentry)
		return ret;

	if (dentry->d_flags & DCACHE_SHRINK_LIST) {
		data->found++;
	} else {
		if (dentry->d_flags & DCACHE_LRU_LIST)
			d_lru_del(dentry);
		if (!dentry->d_lockref.count) {
			d_shrink_add(dentry, &data->dispose);
			data->found++;
		}
	}
	// Hand back what we have when it is time to reschedule; after a
	// rename the caller simply walks again.
	if (!list_empty(&data->dispose))
		ret = need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
	return ret;
}

extern "C" void shrink_dcache_parent(struct dentry *parent)
{
	for (;;) {
		struct select_data data;
		INIT_LIST_HEAD(&data.dispose);
		data.start = parent;
		data.found = 0;

		d_walk(parent, &data, select_collect, nullptr);
		if (!data.found)
			break;
		shrink_dentry_list(&data.dispose);
		cond_resched();
	}
}
EXPORT_SYMBOL(shrink_dcache_parent);

extern "C" int d_invalidate(struct dentry *dentry)
{
	SpinLockGuard guard(dentry->d_lock);
	if (d_unhashed(dentry))
		return 0;
	if (!list_empty(&dentry->d_subdirs))
		guard.call_unlocked([&] { shrink_dcache_parent(dentry); });
	// An open directory or a mount point cannot lose its name.
	if (dentry->d_lockref.count > 1 && dentry->d_inode) {
		if (S_ISDIR(dentry->d_inode->i_mode) || d_mountpoint(dentry))
			return -EBUSY;
	}
	__d_drop(dentry);
	return 0;
}
EXPORT_SYMBOL(d_invalidate);

static enum d_walk_ret check_and_collect(void *_data, struct dentry *dentry)
{
	auto *data = static_cast<struct select_data *>(_data);
	if (d_mountpoint(dentry)) {
		data->found = -EBUSY;
		return D_WALK_QUIT;
	}
	return select_collect(_data, dentry);
}

static void check_and_drop(void *_data)
{
	auto *data = static_cast<struct select_data *>(_data);
	if (d_mountpoint(data->start))
		data->found = -EBUSY;
	if (!data->found)
		__d_drop(data->start);
}

extern "C" int check_submounts_and_drop(struct dentry *dentry)
{
	int ret = 0;
	if (!dentry->d_inode) {
		d_drop(dentry);
		return 0;
	}
	for (;;) {
		struct select_data data;
		INIT_LIST_HEAD(&data.dispose);
		data.start = dentry;
		data.found = 0;

		d_walk(dentry, &data, check_and_collect, check_and_drop);
		ret = data.found;
		if (!list_empty(&data.dispose))
			shrink_dentry_list(&data.dispose);
		if (ret <= 0)
			break;
		cond_resched();
	}
	return ret;
}
EXPORT_SYMBOL(check_submounts_and_drop);

static enum d_walk_ret check_mount(void *data, struct dentry *dentry)
{
	int *ret = static_cast<int *>(data);
	if (d_mountpoint(dentry)) {
		*ret = 1;
		return D_WALK_QUIT;
	}
	return D_WALK_CONTINUE;
}

extern "C" int have_submounts(struct dentry *parent)
{
	int ret = 0;
	d_walk(parent, &ret, check_mount, nullptr);
	return ret;
}
EXPORT_SYMBOL(have_submounts);

static enum d_walk_ret d_genocide_kill(void *data, struct dentry *dentry)
{
	struct dentry *root = static_cast<struct dentry *>(data);
	if (dentry != root) {
		if (d_unhashed(dentry) || !dentry->d_inode)
			return D_WALK_SKIP;
		if (!(dentry->d_flags & DCACHE_GENOCIDE)) {
			dentry->d_flags |= DCACHE_GENOCIDE;
			dentry->d_lockref.count--;
		}
	}
	return D_WALK_CONTINUE;
}

extern "C" void d_genocide(struct dentry *parent)
{
	d_walk(parent, parent, d_genocide_kill, nullptr);
}
EXPORT_SYMBOL(d_genocide);

static enum d_walk_ret umount_check(void *data, struct dentry *dentry)
{
	struct dentry *root = static_cast<struct dentry *>(data);
	if (!list_empty(&dentry->d_subdirs))
		return D_WALK_CONTINUE;
	// The tree's root with only the caller's reference is expected.
	if (dentry == root && dentry->d_lockref.count == 1)
		return D_WALK_CONTINUE;
	printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", dentry,
	       dentry->d_inode ? dentry->d_inode->i_ino : 0UL, dentry, dentry->d_lockref.count,
	       dentry->d_sb->s_type->name, dentry->d_sb->s_id);
	WARN_ON(1);
	return D_WALK_CONTINUE;
}

static void do_one_tree(struct dentry *dentry)
{
	shrink_dcache_parent(dentry);
	d_walk(dentry, dentry, umount_check, nullptr);
	d_drop(dentry);
	dput(dentry);
}

extern "C" void shrink_dcache_for_umount(struct super_block *sb)
{
	if (down_read_trylock(&sb->s_umount)) {
		WARN(1, "s_umount should've been locked");
		up_read(&sb->s_umount);
	}

	struct dentry *dentry = sb->s_root;
	sb->s_root = nullptr;
	if (dentry)
		do_one_tree(dentry);

	while (!hlist_bl_empty(&sb->s_anon)) {
		dentry = dget(container_of(hlist_bl_first(&sb->s_anon), struct dentry, d_hash));
		do_one_tree(dentry);
	}
}

extern "C" void d_prune_aliases(struct inode *inode)
{
	// Each unused alias is dropped with both locks let go, so the walk
	// starts again after each.
	for (;;) {
		struct dentry *unused = nullptr;
		{
			SpinLockGuard inode_guard(inode->i_lock);
			for (struct hlist_node *n = inode->i_dentry.first; n; n = n->next) {
				struct dentry *dentry = container_of(n, struct dentry, d_u.d_alias);
				SpinLockGuard guard(dentry->d_lock);
				if (!dentry->d_lockref.count) {
					if ((dentry->d_flags & DCACHE_OP_PRUNE) && !d_unhashed(dentry))
						dentry->d_op->d_prune(dentry);
					dentry->d_lockref.count++;
					__d_drop(dentry);
					unused = dentry;
					break;
				}
			}
		}
		if (!unused)
			return;
		dput(unused);
	}
}
EXPORT_SYMBOL(d_prune_aliases);

// ---- Start-up ----

static unsigned long dhash_entries __initdata;
boot_number("dhash_entries=", dhash_entries);

static void __init alloc_dentry_hash(int flags)
{
	dentry_hashtable = alloc_empty_hash_table<struct hlist_bl_head>("Dentry cache", dhash_entries, 13, flags,
									&d_hash_shift, &d_hash_mask);
}

static void __init dcache_init_early(void)
{
	if (hashdist)
		return;
	alloc_dentry_hash(HASH_EARLY);
}

static void __init dcache_init(void)
{
	dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), alignof(struct dentry),
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
	if (!hashdist)
		return;
	alloc_dentry_hash(0);
}

extern "C" void __init vfs_caches_init_early(void)
{
	dcache_init_early();
	inode_init_early();
}

extern "C" void __init vfs_caches_init(unsigned long mempages)
{
	// Leave what the kernel already uses out of the open-file limit.
	const unsigned long free = global_page_state(NR_FREE_PAGES);
	unsigned long reserve = mempages > free ? (mempages - free) * 3 / 2 : 0;
	if (mempages && reserve > mempages - 1)
		reserve = mempages - 1;
	mempages -= reserve;

	names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

	dcache_init();
	inode_init();
	bdi_early_init();
	files_init(mempages);
	mnt_init();
	bdev_cache_init();
	chrdev_init();
}
