// Directory trees: a rule on everything below a directory, across the
// mounts below it. Only the root inode of each mount in the subtree is
// marked, in the audit tree group; its mark carries a chunk, the list of
// trees that own the inode. A call's lookups collect the chunks above the
// names they reach, and a tree rule matches when its tree owns one of them.
//
// A chunk never changes its number of owner slots: tagging and untagging
// replace it by a copy with one slot more or fewer, under RCU, so that
// lookups in the chunk hash never see a half-built chunk.
//
// Lock order: audit_cmd_mutex, audit_filter_mutex, the tree group's
// mark_mutex, the lock of an old mark, that of a new mark, hash_lock.
// hash_lock is never held across anything that sleeps: whoever must sleep
// lets it go and takes it again. Holding mark_mutex keeps a chunk's mark
// from being destroyed, so a chunk seen alive under it stays alive.
#include "audit.h"
#include "audit_tree_rules.h"

#include <varno/atomic.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/lockdep.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include <varno/audit.h>
#include <varno/errno.h>

struct audit_tree {
	atomic_t count;	      // the last reference frees the tree after a grace period
	int goner;	      // dying: no more tagging; hash_lock
	struct audit_chunk *root; // the chunk of the tree's own directory; hash_lock
	struct list_head chunks;  // audit_chunk::node.list; hash_lock
	struct list_head rules;	  // audit_krule.rlist; audit_filter_mutex
	struct list_head list;	  // on tree_list, prune_list or a call's kill list
	struct list_head same_root; // in root->trees; hash_lock
	struct rcu_head head;
	char pathname[];
};

struct audit_chunk {
	struct list_head hash; // in chunk_hash_heads, read under RCU
	struct fsnotify_mark mark;
	struct list_head trees; // audit_tree.same_root: trees rooted here; hash_lock
	int dead;		// replaced or evicted; under the mark's lock
	int count;		// owner slots
	atomic_long_t refs;	// lookups' references, 1 from creation
	struct rcu_head head;
	// One owner slot: its link in the owner's chunks, the owner (none
	// once emptied in place) and its position, bit 31 marking a slot of
	// an operation not yet confirmed.
	struct node {
		struct list_head list;
		struct audit_tree *owner;
		unsigned int index;
	} owners[];
};

namespace {

using auditfilter_rules::AuditOp;
using audit_tree_rules::NODE_MARKED;
// Chunk marks hear nothing: their only use is the inode's mark list.
constexpr u32 AUDIT_TREE_MARK_MASK = FSN_IN_IGNORED;
static_assert(AUDIT_TREE_MARK_MASK == 0x8000);

constinit struct fsnotify_group *audit_tree_group = nullptr;
// Live trees, and dying ones waiting for the pruning thread; both under
// audit_filter_mutex.
constinit LIST_HEAD(tree_list);
constinit LIST_HEAD(prune_list);
// Guards the chunk hash, owner slots, trees' chunk lists, roots and goner.
constinit DEFINE_SPINLOCK(hash_lock);
constinit struct list_head chunk_hash_heads[audit_tree_rules::CHUNK_HASH_SIZE];

struct audit_tree *alloc_tree(const char *s)
{
	const size_t len = strlen(s);
	auto *tree = static_cast<struct audit_tree *>(kmalloc(sizeof(struct audit_tree) + len + 1, GFP_KERNEL));
	if (!tree)
		return nullptr;
	atomic_set(&tree->count, 1);
	tree->goner = 0;
	INIT_LIST_HEAD(&tree->chunks);
	INIT_LIST_HEAD(&tree->rules);
	INIT_LIST_HEAD(&tree->list);
	INIT_LIST_HEAD(&tree->same_root);
	tree->root = nullptr;
	memcpy(tree->pathname, s, len + 1);
	return tree;
}

void get_tree(struct audit_tree *tree)
{
	atomic_inc(&tree->count);
}

void free_tree_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct audit_tree, head));
}

void put_tree(struct audit_tree *tree)
{
	if (atomic_dec_and_test(&tree->count))
		call_rcu(&tree->head, free_tree_rcu);
}

// A chunk holds a reference on every tree in its slots.
void free_chunk(struct audit_chunk *chunk)
{
	for (int i = 0; i < chunk->count; i++) {
		if (chunk->owners[i].owner)
			put_tree(chunk->owners[i].owner);
	}
	kfree(chunk);
}

void __put_chunk(struct rcu_head *head)
{
	audit_put_chunk(container_of(head, struct audit_chunk, head));
}

// The mark's free callback: the creation reference goes after a grace
// period, so that lookups that found the chunk in the hash can still take
// theirs.
void audit_tree_destroy_watch(struct fsnotify_mark *entry)
{
	struct audit_chunk *chunk = container_of(entry, struct audit_chunk, mark);
	call_rcu(&chunk->head, __put_chunk);
}

struct audit_chunk *alloc_chunk(int count)
{
	const size_t size = sizeof(struct audit_chunk) + static_cast<size_t>(count) * sizeof(struct audit_chunk::node);
	auto *chunk = static_cast<struct audit_chunk *>(kzalloc(size, GFP_KERNEL));
	if (!chunk)
		return nullptr;
	INIT_LIST_HEAD(&chunk->hash);
	INIT_LIST_HEAD(&chunk->trees);
	chunk->count = count;
	atomic_long_set(&chunk->refs, 1);
	for (int i = 0; i < count; i++) {
		INIT_LIST_HEAD(&chunk->owners[i].list);
		chunk->owners[i].index = static_cast<unsigned int>(i);
	}
	fsnotify_init_mark(&chunk->mark, audit_tree_destroy_watch);
	chunk->mark.mask = AUDIT_TREE_MARK_MASK;
	return chunk;
}

// A chunk whose mark was never added: its own mark reference frees it.
void discard_chunk(struct audit_chunk *chunk)
{
	fsnotify_put_mark(&chunk->mark);
}

struct list_head *chunk_hash(const struct inode *inode)
{
	return &chunk_hash_heads[audit_tree_rules::chunk_hash_bucket(reinterpret_cast<unsigned long>(inode))];
}

void insert_hash_locked(struct audit_chunk *chunk)
{
	lockdep_assert_held(&hash_lock);
	if (!chunk->mark.i.inode)
		return;
	list_add_rcu(&chunk->hash, chunk_hash(chunk->mark.i.inode));
}

struct audit_chunk *find_chunk(struct audit_chunk::node *p)
{
	p -= audit_tree_rules::slot_position(p->index);
	return container_of(p, struct audit_chunk, owners[0]);
}

void audit_tree_log_remove_rule(const struct audit_krule *rule)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	audit_log_format(ab, "op=");
	audit_log_string(ab, "remove rule");
	audit_log_format(ab, " dir=");
	audit_log_untrustedstring(ab, rule->tree->pathname);
	audit_log_key(ab, rule->filterkey);
	audit_log_format(ab, " list=%d res=1", static_cast<int>(rule->listnr));
	audit_log_end(ab);
}

// Every rule of a dying tree goes; one still being added (it was not
// given the tree yet) is only unlinked, and its addition fails.
void kill_rules(struct audit_tree *tree)
{
	lockdep_assert_held(&audit_filter_mutex);
	struct audit_krule *rule, *next;
	list_for_each_entry_safe(rule, next, &tree->rules, rlist) {
		struct audit_entry *entry = container_of(rule, struct audit_entry, rule);
		list_del_init(&rule->rlist);
		if (!rule->tree)
			continue;
		audit_tree_log_remove_rule(rule);
		rule->tree = nullptr;
		audit_unlist_rule(entry);
		call_rcu(&entry->rcu, audit_free_rule_rcu);
	}
}

// Takes the slot p out of its chunk: the chunk is replaced by a copy
// without it, or goes with its last slot, or, short of memory, keeps the
// slot emptied. Called and returns with hash_lock held through hash.
void untag_chunk(struct audit_chunk::node *p, SpinLockGuard &hash)
{
	struct audit_chunk *chunk = find_chunk(p);
	struct fsnotify_mark *entry = &chunk->mark;
	const int size = chunk->count - 1;
	fsnotify_get_mark(entry);
	hash.unlock();

	struct audit_chunk *new_chunk = size ? alloc_chunk(size) : nullptr;
	{
		MutexGuard marks(audit_tree_group->mark_mutex);
		SpinLockGuard mark_lock(entry->lock);
		struct audit_tree *owner = p->owner;
		if (chunk->dead || !entry->i.inode) {
			mark_lock.unlock();
			if (new_chunk)
				discard_chunk(new_chunk);
		} else if (!size) {
			chunk->dead = 1;
			{
				SpinLockGuard h(hash_lock);
				list_del_init(&chunk->trees);
				if (owner->root == chunk)
					owner->root = nullptr;
				list_del_init(&p->list);
				list_del_rcu(&chunk->hash);
			}
			mark_lock.unlock();
			fsnotify_destroy_mark_locked(entry, audit_tree_group);
		} else {
			if (new_chunk) {
				fsnotify_duplicate_mark(&new_chunk->mark, entry);
				// The mark mutex keeps the old mark alive meanwhile.
				mark_lock.unlock();
				if (fsnotify_add_mark_locked(&new_chunk->mark, audit_tree_group, new_chunk->mark.i.inode,
							     nullptr, 1)) {
					discard_chunk(new_chunk);
					new_chunk = nullptr;
				}
				mark_lock.relock();
			}
			if (new_chunk) {
				chunk->dead = 1;
				{
					SpinLockGuard h(hash_lock);
					list_splice_init(&chunk->trees, &new_chunk->trees);
					if (owner->root == chunk) {
						list_del_init(&owner->same_root);
						owner->root = nullptr;
					}
					for (int i = 0, j = 0; j <= size; j++) {
						struct audit_chunk::node *from = &chunk->owners[j];
						if (from == p) {
							list_del_init(&p->list);
							continue;
						}
						struct audit_chunk::node *to = &new_chunk->owners[i];
						struct audit_tree *s = from->owner;
						to->owner = s;
						to->index = audit_tree_rules::moved_slot_index(
							from->index, static_cast<unsigned int>(j), static_cast<unsigned int>(i));
						i++;
						if (!s) // emptied in place before
							continue;
						get_tree(s);
						list_replace_init(&from->list, &to->list);
					}
					list_replace_rcu(&chunk->hash, &new_chunk->hash);
					struct audit_tree *t;
					list_for_each_entry(t, &new_chunk->trees, same_root)
						t->root = new_chunk;
				}
				mark_lock.unlock();
				fsnotify_destroy_mark_locked(entry, audit_tree_group);
				fsnotify_put_mark(&new_chunk->mark); // the creation reference
			} else {
				// No copy to be had: the slot stays, empty.
				SpinLockGuard h(hash_lock);
				if (owner->root == chunk) {
					list_del_init(&owner->same_root);
					owner->root = nullptr;
				}
				list_del_init(&p->list);
				p->owner = nullptr;
				put_tree(owner);
			}
		}
	}
	fsnotify_put_mark(entry);
	hash.relock();
}

// A first chunk on the inode, owned by the tree.
int create_chunk(struct inode *inode, struct audit_tree *tree)
{
	struct audit_chunk *chunk = alloc_chunk(1);
	if (!chunk)
		return -ENOMEM;
	struct fsnotify_mark *entry = &chunk->mark;
	if (fsnotify_add_mark(entry, audit_tree_group, inode, nullptr, 0)) {
		fsnotify_put_mark(entry);
		return -ENOSPC;
	}
	{
		SpinLockGuard mark_lock(entry->lock);
		SpinLockGuard h(hash_lock);
		if (tree->goner) {
			h.unlock();
			chunk->dead = 1;
			mark_lock.unlock();
			fsnotify_destroy_mark(entry, audit_tree_group);
			fsnotify_put_mark(entry);
			return 0;
		}
		chunk->owners[0].index = NODE_MARKED;
		chunk->owners[0].owner = tree;
		get_tree(tree);
		list_add(&chunk->owners[0].list, &tree->chunks);
		if (!tree->root) {
			tree->root = chunk;
			list_add(&tree->same_root, &chunk->trees);
		}
		insert_hash_locked(chunk);
	}
	fsnotify_put_mark(entry); // the creation reference
	return 0;
}

// Adds the tree to the chunk of the inode: a new chunk, or a copy of the
// one there with one slot more.
int tag_chunk(struct inode *inode, struct audit_tree *tree)
{
	struct fsnotify_mark *old_entry = fsnotify_find_inode_mark(audit_tree_group, inode);
	if (!old_entry)
		return create_chunk(inode, tree);
	struct audit_chunk *old = container_of(old_entry, struct audit_chunk, mark);
	{
		SpinLockGuard h(hash_lock);
		for (int n = 0; n < old->count; n++) {
			if (old->owners[n].owner == tree) {
				h.unlock();
				fsnotify_put_mark(old_entry);
				return 0;
			}
		}
	}
	struct audit_chunk *chunk = alloc_chunk(old->count + 1);
	if (!chunk) {
		fsnotify_put_mark(old_entry);
		return -ENOMEM;
	}
	struct fsnotify_mark *chunk_entry = &chunk->mark;
	MutexGuard marks(audit_tree_group->mark_mutex);
	SpinLockGuard old_lock(old_entry->lock);
	if (!old_entry->i.inode) {
		// The old mark is being destroyed.
		old_lock.unlock();
		marks.unlock();
		discard_chunk(chunk);
		fsnotify_put_mark(old_entry);
		return -ENOENT;
	}
	fsnotify_duplicate_mark(chunk_entry, old_entry);
	old_lock.unlock();
	if (fsnotify_add_mark_locked(chunk_entry, audit_tree_group, chunk_entry->i.inode, nullptr, 1)) {
		marks.unlock();
		discard_chunk(chunk);
		fsnotify_put_mark(old_entry);
		return -ENOSPC;
	}
	old_lock.relock();
	{
		SpinLockGuard chunk_lock(chunk_entry->lock);
		SpinLockGuard h(hash_lock);
		if (tree->goner) {
			h.unlock();
			chunk->dead = 1;
			chunk_lock.unlock();
			old_lock.unlock();
			fsnotify_destroy_mark_locked(chunk_entry, audit_tree_group);
			marks.unlock();
			fsnotify_put_mark(chunk_entry);
			fsnotify_put_mark(old_entry);
			return 0;
		}
		list_splice_init(&old->trees, &chunk->trees);
		int n = 0;
		for (; n < old->count; n++) {
			struct audit_chunk::node *q = &old->owners[n];
			struct audit_chunk::node *p = &chunk->owners[n];
			struct audit_tree *s = q->owner;
			p->owner = s;
			p->index = q->index;
			if (!s)
				continue;
			get_tree(s);
			list_replace_init(&q->list, &p->list);
		}
		struct audit_chunk::node *p = &chunk->owners[n];
		p->index = static_cast<unsigned int>(chunk->count - 1) | NODE_MARKED;
		p->owner = tree;
		get_tree(tree);
		list_add(&p->list, &tree->chunks);
		list_replace_rcu(&old->hash, &chunk->hash);
		struct audit_tree *owner;
		list_for_each_entry(owner, &chunk->trees, same_root)
			owner->root = chunk;
		old->dead = 1;
		if (!tree->root) {
			tree->root = chunk;
			list_add(&tree->same_root, &chunk->trees);
		}
	}
	old_lock.unlock();
	fsnotify_destroy_mark_locked(old_entry, audit_tree_group);
	marks.unlock();
	fsnotify_put_mark(chunk_entry); // the creation reference
	fsnotify_put_mark(old_entry);	// the lookup's
	return 0;
}

int tag_mount(struct vfsmount *mnt, void *arg)
{
	return tag_chunk(mnt->mnt_root->d_inode, static_cast<struct audit_tree *>(arg));
}

// Untags the tree's slots one by one until none is left, then drops the
// reference its list held.
void prune_one(struct audit_tree *victim)
{
	{
		SpinLockGuard hash(hash_lock);
		while (!list_empty(&victim->chunks)) {
			auto *node = list_first_entry(&victim->chunks, struct audit_chunk::node, list);
			untag_chunk(node, hash);
		}
	}
	put_tree(victim);
}

// Removes the slots the running operation marked; a tree left without
// its root dies with its rules.
void trim_marked(struct audit_tree *tree)
{
	SpinLockGuard hash(hash_lock);
	if (tree->goner)
		return;
	// The marked slots first, so that untagging stops at the first
	// unmarked one.
	struct list_head *p, *q;
	for (p = tree->chunks.next; p != &tree->chunks; p = q) {
		q = p->next;
		const auto *node = list_entry(p, struct audit_chunk::node, list);
		if (node->index & NODE_MARKED)
			list_move(p, &tree->chunks);
	}
	while (!list_empty(&tree->chunks)) {
		auto *node = list_first_entry(&tree->chunks, struct audit_chunk::node, list);
		if (!(node->index & NODE_MARKED))
			break;
		untag_chunk(node, hash);
	}
	if (tree->root || tree->goner)
		return;
	tree->goner = 1;
	hash.unlock();
	{
		MutexGuard filter(audit_filter_mutex);
		kill_rules(tree);
		list_del_init(&tree->list);
	}
	prune_one(tree);
}

void unmark_all_locked(struct audit_tree *tree)
{
	lockdep_assert_held(&hash_lock);
	struct audit_chunk::node *node;
	list_for_each_entry(node, &tree->chunks, list)
		node->index &= ~NODE_MARKED;
}

int prune_tree_thread(void *)
{
	MutexGuard cmd(audit_cmd_mutex);
	MutexGuard filter(audit_filter_mutex);
	while (!list_empty(&prune_list)) {
		struct audit_tree *victim = list_first_entry(&prune_list, struct audit_tree, list);
		list_del_init(&victim->list);
		filter.call_unlocked([victim] { prune_one(victim); });
	}
	return 0;
}

// A thread that could not be started leaves the trees on prune_list for
// the next one.
void audit_schedule_prune(void)
{
	kthread_run(prune_tree_thread, nullptr, "audit_prune_tree");
}

// The inode of a chunk goes away (evicted, or its file system unmounted):
// every tree rooted at it dies. Inside an audited call the killing waits
// for the end of the call, whose records still see the rules.
void evict_chunk(struct audit_chunk *chunk)
{
	if (chunk->dead)
		return;
	chunk->dead = 1;
	bool need_prune = false;
	struct list_head *postponed = audit_killed_trees();
	{
		MutexGuard filter(audit_filter_mutex);
		SpinLockGuard hash(hash_lock);
		while (!list_empty(&chunk->trees)) {
			struct audit_tree *owner = list_first_entry(&chunk->trees, struct audit_tree, same_root);
			owner->goner = 1;
			owner->root = nullptr;
			list_del_init(&owner->same_root);
			hash.unlock();
			if (!postponed) {
				kill_rules(owner);
				list_move(&owner->list, &prune_list);
				need_prune = true;
			} else {
				list_move(&owner->list, postponed);
			}
			hash.relock();
		}
		list_del_rcu(&chunk->hash);
		for (int n = 0; n < chunk->count; n++)
			list_del_init(&chunk->owners[n].list);
	}
	if (need_prune)
		audit_schedule_prune();
}

int audit_tree_handle_event(struct fsnotify_group *, struct inode *, struct fsnotify_mark *, struct fsnotify_mark *,
			    u32, void *, int, const unsigned char *, u32)
{
	return 0;
}

void audit_tree_freeing_mark(struct fsnotify_mark *entry, struct fsnotify_group *)
{
	evict_chunk(container_of(entry, struct audit_chunk, mark));
	// The inode's list or the destroyer still holds the mark.
	WARN_ON(atomic_read(&entry->refcnt) < 1);
}

constexpr struct fsnotify_ops audit_tree_ops = {
	.handle_event = audit_tree_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = audit_tree_freeing_mark,
	.free_event = nullptr,
};

int compare_root(struct vfsmount *mnt, void *arg)
{
	return mnt->mnt_root->d_inode == arg;
}

// The mounts at and below the path, as a private copy.
struct vfsmount *collect_path_mounts(const char *pathname)
{
	struct path path;
	if (int err = kern_path(pathname, 0, &path))
		return ERR_PTR<struct vfsmount>(err);
	PathGuard release(path);
	return collect_mounts(&path);
}

// Tags every mount of a new tree; its slots stay marked until the caller
// confirms them.
int tag_new_tree(struct audit_tree *tree)
{
	struct vfsmount *mnt = collect_path_mounts(tree->pathname);
	if (IS_ERR(mnt))
		return static_cast<int>(PTR_ERR(mnt));
	get_tree(tree);
	const int err = iterate_mounts(tag_mount, tree, mnt);
	drop_collected_mounts(mnt);
	if (!err) {
		SpinLockGuard hash(hash_lock);
		unmark_all_locked(tree);
		return 0;
	}
	// The reference taken here goes with the tree's pruning, or with the
	// caller's when another already let it die.
	trim_marked(tree);
	return err;
}

} // namespace

int audit_make_tree(struct audit_krule *rule, char *pathname, AuditOp op)
{
	if (!audit_tree_group)
		return -EOPNOTSUPP;
	if (!audit_tree_rules::audit_tree_path_valid(pathname) || rule->listnr != AUDIT_FILTER_EXIT ||
	    op != AuditOp::Audit_equal || rule->inode_f || rule->watch || rule->tree)
		return -EINVAL;
	rule->tree = alloc_tree(pathname);
	return rule->tree ? 0 : -ENOMEM;
}

const char *audit_tree_path(const struct audit_tree *tree)
{
	return tree->pathname;
}

void audit_put_tree(struct audit_tree *tree)
{
	put_tree(tree);
}

struct audit_chunk *audit_tree_lookup(const struct inode *inode)
{
	struct audit_chunk *p;
	list_for_each_entry_rcu(p, chunk_hash(inode), hash) {
		// The mark may be losing its inode meanwhile: the chunk is
		// then dead, and a reference to it is still safe to hold.
		if (p->mark.i.inode == inode) {
			atomic_long_inc(&p->refs);
			return p;
		}
	}
	return nullptr;
}

bool audit_tree_match(const struct audit_chunk *chunk, const struct audit_tree *tree)
{
	for (int n = 0; n < chunk->count; n++) {
		if (chunk->owners[n].owner == tree)
			return true;
	}
	return false;
}

void audit_put_chunk(struct audit_chunk *chunk)
{
	if (atomic_long_dec_and_test(&chunk->refs))
		free_chunk(chunk);
}

int audit_add_tree_rule(struct audit_krule *rule, MutexGuard &filter)
{
	lockdep_assert_held(&audit_filter_mutex);
	struct audit_tree *seed = rule->tree;
	rule->tree = nullptr;
	struct audit_tree *tree;
	list_for_each_entry(tree, &tree_list, list) {
		if (!strcmp(seed->pathname, tree->pathname)) {
			put_tree(seed);
			rule->tree = tree;
			list_add(&rule->rlist, &tree->rules);
			return 0;
		}
	}
	tree = seed;
	list_add(&tree->list, &tree_list);
	// Not given the tree yet: a tree that dies meanwhile unlinks the rule
	// without freeing it.
	list_add(&rule->rlist, &tree->rules);
	if (int err = filter.call_unlocked([tree] { return tag_new_tree(tree); })) {
		list_del_init(&tree->list);
		list_del_init(&tree->rules);
		put_tree(tree);
		return err;
	}
	if (list_empty(&rule->rlist)) {
		put_tree(tree);
		return -ENOENT;
	}
	rule->tree = tree;
	put_tree(tree);
	return 0;
}

int audit_remove_tree_rule(struct audit_krule *rule)
{
	lockdep_assert_held(&audit_filter_mutex);
	struct audit_tree *tree = rule->tree;
	if (!tree)
		return 0;
	{
		SpinLockGuard hash(hash_lock);
		list_del_init(&rule->rlist);
		rule->tree = nullptr;
		if (!list_empty(&tree->rules) || tree->goner)
			return 1;
		tree->root = nullptr;
		list_del_init(&tree->same_root);
		tree->goner = 1;
		list_move(&tree->list, &prune_list);
	}
	audit_schedule_prune();
	return 1;
}

void audit_kill_trees(struct list_head *list)
{
	MutexGuard cmd(audit_cmd_mutex);
	MutexGuard filter(audit_filter_mutex);
	while (!list_empty(list)) {
		struct audit_tree *victim = list_first_entry(list, struct audit_tree, list);
		kill_rules(victim);
		list_del_init(&victim->list);
		filter.call_unlocked([victim] { prune_one(victim); });
	}
}

void audit_trim_trees(void)
{
	struct list_head cursor;
	MutexGuard filter(audit_filter_mutex);
	// The cursor keeps the walk's place across the mutex's release.
	list_add(&cursor, &tree_list);
	while (cursor.next != &tree_list) {
		struct audit_tree *tree = container_of(cursor.next, struct audit_tree, list);
		get_tree(tree);
		list_move(&cursor, &tree->list);
		filter.call_unlocked([tree] {
			struct vfsmount *root_mnt = collect_path_mounts(tree->pathname);
			if (!IS_ERR(root_mnt)) {
				{
					SpinLockGuard hash(hash_lock);
					struct audit_chunk::node *node;
					list_for_each_entry(node, &tree->chunks, list) {
						const struct inode *inode = find_chunk(node)->mark.i.inode;
						node->index |= NODE_MARKED;
						if (iterate_mounts(compare_root, const_cast<struct inode *>(inode), root_mnt))
							node->index &= ~NODE_MARKED;
					}
				}
				trim_marked(tree);
				drop_collected_mounts(root_mnt);
			}
			put_tree(tree);
		});
	}
	list_del(&cursor);
}

int audit_tag_tree(char *old_path, char *new_path)
{
	struct vfsmount *tagged = collect_path_mounts(new_path);
	if (IS_ERR(tagged))
		return static_cast<int>(PTR_ERR(tagged));
	struct path path1;
	if (int err = kern_path(old_path, 0, &path1)) {
		drop_collected_mounts(tagged);
		return err;
	}
	int failed = 0;
	struct list_head cursor, barrier;
	{
		MutexGuard filter(audit_filter_mutex);
		// Trees tagged here move before the barrier; the cursor walks
		// the ones after it.
		list_add(&barrier, &tree_list);
		list_add(&cursor, &barrier);
		while (cursor.next != &tree_list) {
			struct audit_tree *tree = container_of(cursor.next, struct audit_tree, list);
			get_tree(tree);
			list_move(&cursor, &tree->list);
			bool good_one = false;
			filter.call_unlocked([&] {
				struct path path2;
				if (!kern_path(tree->pathname, 0, &path2)) {
					good_one = path_is_under(&path1, &path2);
					path_put(&path2);
				}
				if (good_one)
					failed = iterate_mounts(tag_mount, tree, tagged);
			});
			if (failed) {
				// The slots this operation gave the failing tree go
				// too, as they do for the trees already done.
				filter.call_unlocked([tree] {
					trim_marked(tree);
					put_tree(tree);
				});
				break;
			}
			if (good_one) {
				SpinLockGuard hash(hash_lock);
				if (!tree->goner)
					list_move(&tree->list, &tree_list);
			}
			put_tree(tree);
		}
		while (barrier.prev != &tree_list) {
			struct audit_tree *tree = container_of(barrier.prev, struct audit_tree, list);
			get_tree(tree);
			list_move(&tree->list, &barrier);
			filter.call_unlocked([&] {
				if (!failed) {
					SpinLockGuard hash(hash_lock);
					unmark_all_locked(tree);
				} else {
					trim_marked(tree);
				}
				put_tree(tree);
			});
		}
		list_del(&barrier);
		list_del(&cursor);
	}
	path_put(&path1);
	drop_collected_mounts(tagged);
	return failed;
}

// In the device level's closing stage: after every plain device-level
// call, the watch group's included, whatever the link order of the files.
static int __init audit_tree_init(void)
{
	for (auto &head : chunk_hash_heads)
		INIT_LIST_HEAD(&head);
	struct fsnotify_group *group = fsnotify_alloc_group(&audit_tree_ops);
	if (IS_ERR(group)) {
		audit_panic("cannot initialize fsnotify group for rectree watches");
		return 0;
	}
	audit_tree_group = group;
	return 0;
}
device_initcall_sync(audit_tree_init);
