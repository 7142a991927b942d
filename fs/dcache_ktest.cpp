// In-kernel tests of the name cache: allocation, hashing, both lookups,
// instantiation, release to the LRU, shrinking and the tree operations, on
// a bare test superblock.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/fsnotify_backend.h>
#include <varno/rcupdate.h>
#include <varno/ktest_security.h>
#include <varno/security.h>

#include "vfs_test_sb.h"

namespace {

// A bare test superblock with a root, destroyed when the test ends.
struct fixture {
	test_sb_scope sb;
	struct dentry *root = nullptr;

	fixture()
	{
		if (!sb)
			return;
		root = d_make_root(test_inode(sb, 1, S_IFDIR | 0755));
		sb->s_root = root;
	}
	bool ok() const { return root != nullptr; }
};

// A hashed child of parent: positive with a new inode of mode, or negative.
struct dentry *add_child(struct fixture *f, struct dentry *parent, const char *name, unsigned long ino,
			 umode_t mode)
{
	struct dentry *d = d_alloc_name(parent, name);
	if (!d)
		return nullptr;
	d_add(d, ino ? test_inode(f->sb, ino, mode) : nullptr);
	return d;
}

bool on_lru(struct dentry *d) { return d->d_flags & DCACHE_LRU_LIST; }

} // namespace

KTEST(dcache, make_root_and_names)
{
	KT_EXPECT(d_make_root(nullptr) == nullptr);
	struct fixture f;
	KT_ASSERT(f.ok());
	KT_EXPECT(IS_ROOT(f.root));
	KT_EXPECT(d_can_lookup(f.root));
	KT_EXPECT_EQ(f.root->d_name.len, 1U);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(f.root->d_name.name), "/");

	// 31 bytes live inside the dentry; 32 need a buffer of their own.
	const char *n31 = "abcdefghijklmnopqrstuvwxyz01234";
	const char *n32 = "abcdefghijklmnopqrstuvwxyz012345";
	struct dentry *a = d_alloc_name(f.root, n31);
	struct dentry *b = d_alloc_name(f.root, n32);
	KT_ASSERT(a && b);
	KT_EXPECT(a->d_name.name == a->d_iname);
	KT_EXPECT(b->d_name.name != b->d_iname);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(b->d_name.name), n32);
	KT_EXPECT(a->d_parent == f.root);
	KT_EXPECT_EQ(d_count(f.root), 3U);
	KT_EXPECT(d_unhashed(a));
	dput(a);
	dput(b);
	// Never hashed: the last dput frees them and drops the parent's count.
	KT_EXPECT_EQ(d_count(f.root), 1U);
}

KTEST(dcache, lookup_in_both_modes)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	struct dentry *d = add_child(&f, f.root, "file", 10, S_IFREG | 0644);
	KT_ASSERT(d);
	KT_EXPECT(d_is_file(d));
	KT_EXPECT(d->d_flags & DCACHE_RCUACCESS);

	struct qstr q = ktest_name("file");
	struct dentry *found = d_lookup(f.root, &q);
	KT_EXPECT(found == d);
	KT_EXPECT_EQ(d_count(d), 2U);
	dput(found);

	rcu_read_lock();
	unsigned seq = 1;
	struct dentry *rcu_found = __d_lookup_rcu(f.root, &q, &seq);
	KT_EXPECT(rcu_found == d);
	KT_EXPECT_EQ(seq & 1, 0U);
	KT_EXPECT(!read_seqcount_retry(&d->d_seq, seq));
	rcu_read_unlock();
	KT_EXPECT_EQ(d_count(d), 1U);

	struct qstr other = ktest_name("filf");
	KT_EXPECT(d_lookup(f.root, &other) == nullptr);
	struct qstr prefix = ktest_name("fil");
	KT_EXPECT(d_lookup(f.root, &prefix) == nullptr);

	// A change of the dentry moves its sequence: the lock-free result is
	// stale.
	d_drop(d);
	KT_EXPECT(read_seqcount_retry(&d->d_seq, seq));
	KT_EXPECT(d_lookup(f.root, &q) == nullptr);
	rcu_read_lock();
	KT_EXPECT(__d_lookup_rcu(f.root, &q, &seq) == nullptr);
	rcu_read_unlock();

	dput(d);
}

KTEST(dcache, negative_entries_are_cached)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	struct dentry *neg = add_child(&f, f.root, "missing", 0, 0);
	KT_ASSERT(neg);
	KT_EXPECT(d_is_negative(neg));
	KT_EXPECT(neg->d_inode == nullptr);
	dput(neg);
	struct qstr q = ktest_name("missing");
	struct dentry *again = d_lookup(f.root, &q);
	KT_EXPECT(again == neg);
	KT_EXPECT(again && d_is_negative(again));
	dput(again);

	struct dentry *dir = add_child(&f, f.root, "dir", 11, S_IFDIR | 0755);
	KT_ASSERT(dir);
	KT_EXPECT(d_can_lookup(dir));
	KT_EXPECT(d_is_dir(dir));
	dput(dir);
}

KTEST(dcache, last_dput_caches_then_two_passes_free)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	struct dentry *d = add_child(&f, f.root, "cached", 20, S_IFREG);
	KT_ASSERT(d);
	dput(d);
	KT_EXPECT_EQ(d_count(d), 0U);
	KT_EXPECT(on_lru(d));
	KT_EXPECT(d->d_flags & DCACHE_REFERENCED);
	KT_EXPECT(!d_unhashed(d));
	KT_EXPECT(get_nr_dentry_unused() >= 1);
	KT_EXPECT_EQ(list_lru_count(&f.sb->s_dentry_lru), 1UL);

	// First pass: the reference bit is cleared, the dentry rotated.
	KT_EXPECT_EQ(prune_dcache_sb(f.sb, 10, 0), 0L);
	KT_EXPECT(on_lru(d));
	KT_EXPECT(!(d->d_flags & DCACHE_REFERENCED));
	const int evicted = test_counts(f.sb)->evicted;
	// Second pass: freed, and its inode (still linked) goes to the inode LRU.
	KT_EXPECT_EQ(prune_dcache_sb(f.sb, 10, 0), 1L);
	struct qstr q = ktest_name("cached");
	KT_EXPECT(d_lookup(f.root, &q) == nullptr);
	KT_EXPECT_EQ(list_lru_count(&f.sb->s_dentry_lru), 0UL);
	KT_EXPECT_EQ(test_counts(f.sb)->evicted, evicted);
	KT_EXPECT_EQ(d_count(f.root), 1U);
}

KTEST(dcache, dput_of_an_unhashed_dentry_frees_up_the_tree)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	struct dentry *dir = add_child(&f, f.root, "d", 30, S_IFDIR | 0755);
	KT_ASSERT(dir);
	struct dentry *leaf = add_child(&f, dir, "leaf", 31, S_IFREG);
	KT_ASSERT(leaf);
	KT_EXPECT_EQ(d_count(dir), 2U);
	// The directory loses its name while its child still pins it.
	d_drop(dir);
	dput(dir);
	KT_EXPECT_EQ(d_count(dir), 1U);
	const int evicted = test_counts(f.sb)->evicted;
	// Unhash and drop the leaf: both go, the child taking its parent along.
	d_drop(leaf);
	clear_nlink(leaf->d_inode);
	dput(leaf);
	KT_EXPECT_EQ(test_counts(f.sb)->evicted, evicted + 1);
	KT_EXPECT(list_empty(&f.root->d_subdirs));
	KT_EXPECT_EQ(d_count(f.root), 1U);
}

KTEST(dcache, d_delete_with_and_without_other_users)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	struct dentry *d = add_child(&f, f.root, "victim", 40, S_IFREG);
	KT_ASSERT(d);
	struct inode *inode = d->d_inode;
	clear_nlink(inode);
	// Only the caller holds it: it turns negative and stays hashed.
	d_delete(d);
	KT_EXPECT(d->d_inode == nullptr);
	KT_EXPECT(d_is_negative(d));
	KT_EXPECT(!d_unhashed(d));
	KT_EXPECT_EQ(test_counts(f.sb)->evicted, 1);
	dput(d);

	struct dentry *e = add_child(&f, f.root, "shared", 41, S_IFREG);
	KT_ASSERT(e);
	dget(e);
	d_delete(e);
	KT_EXPECT(d_unhashed(e));
	KT_EXPECT(e->d_inode != nullptr);
	dput(e);
	dput(e);
}

KTEST(dcache, invalidate_refuses_a_busy_directory)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	struct dentry *dir = add_child(&f, f.root, "busy", 50, S_IFDIR | 0755);
	struct dentry *file = add_child(&f, f.root, "open", 51, S_IFREG);
	KT_ASSERT(dir && file);
	dget(dir);
	dget(file);
	KT_EXPECT_EQ(d_invalidate(dir), -EBUSY);
	KT_EXPECT(!d_unhashed(dir));
	KT_EXPECT_EQ(d_invalidate(file), 0);
	KT_EXPECT(d_unhashed(file));
	dput(dir);
	KT_EXPECT_EQ(d_invalidate(dir), 0);
	dput(dir);
	dput(file);
	dput(file);
}

KTEST(dcache, shrinking_below_a_directory_and_a_superblock)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	struct dentry *dir = add_child(&f, f.root, "tree", 60, S_IFDIR | 0755);
	KT_ASSERT(dir);
	const char *names[] = {"a", "b", "c", "d"};
	for (int i = 0; i < 4; i++) {
		struct dentry *c = add_child(&f, dir, names[i], 61 + i, S_IFREG);
		KT_ASSERT(c);
		dput(c);
	}
	struct dentry *pinned = add_child(&f, dir, "pinned", 70, S_IFREG);
	KT_ASSERT(pinned);
	shrink_dcache_parent(dir);
	// Only the pinned child is left.
	KT_EXPECT(!d_unhashed(dir));
	KT_EXPECT(dir->d_subdirs.next == &pinned->d_child);
	KT_EXPECT(pinned->d_child.next == &dir->d_subdirs);
	KT_EXPECT_EQ(d_count(dir), 2U);

	// have_submounts sees a mount point below.
	KT_EXPECT_EQ(have_submounts(dir), 0);
	pinned->d_flags |= DCACHE_MOUNTED;
	KT_EXPECT_EQ(have_submounts(dir), 1);
	KT_EXPECT_EQ(check_submounts_and_drop(dir), -EBUSY);
	pinned->d_flags &= ~DCACHE_MOUNTED;
	dput(pinned);
	dput(dir);

	// Everything unused of the superblock goes, the root stays.
	shrink_dcache_sb(f.sb);
	KT_EXPECT(list_empty(&f.root->d_subdirs));
	KT_EXPECT_EQ(d_count(f.root), 1U);
}

KTEST(dcache, genocide_drops_pinning_references)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	// An in-memory file system pins its dentries with an extra reference.
	struct dentry *dir = add_child(&f, f.root, "pinned_dir", 80, S_IFDIR | 0755);
	KT_ASSERT(dir);
	struct dentry *leaf = add_child(&f, dir, "pinned_leaf", 81, S_IFREG);
	KT_ASSERT(leaf);
	d_genocide(f.root);
	KT_EXPECT_EQ(d_count(dir), 1U); // the child's reference
	KT_EXPECT_EQ(d_count(leaf), 0U);
	d_genocide(f.root); // once per dentry
	KT_EXPECT_EQ(d_count(dir), 1U);
	shrink_dcache_parent(f.root);
	KT_EXPECT(list_empty(&f.root->d_subdirs));
}

namespace {

// Names compare without regard to case.
unsigned char fold_case(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

int ci_hash(const struct dentry *, struct qstr *q)
{
	unsigned long h = init_name_hash();
	for (unsigned i = 0; i < q->len; i++)
		h = partial_name_hash(fold_case(q->name[i]), h);
	q->hash = static_cast<u32>(end_name_hash(h));
	return 0;
}

int ci_compare(const struct dentry *, const struct dentry *, unsigned int len, const char *str, const struct qstr *name)
{
	if (len != name->len)
		return 1;
	for (unsigned i = 0; i < len; i++)
		if (fold_case(static_cast<unsigned char>(str[i])) != fold_case(name->name[i]))
			return 1;
	return 0;
}

const struct dentry_operations ci_dops = [] {
	struct dentry_operations o = {};
	o.d_hash = ci_hash;
	o.d_compare = ci_compare;
	return o;
}();

} // namespace

KTEST(dcache, a_parent_with_its_own_hash_and_compare)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	struct dentry *dir = add_child(&f, f.root, "ci", 90, S_IFDIR | 0755);
	KT_ASSERT(dir);
	spin_lock(&dir->d_lock);
	dir->d_flags &= ~(DCACHE_OP_HASH | DCACHE_OP_COMPARE);
	spin_unlock(&dir->d_lock);
	dir->d_op = nullptr;
	d_set_d_op(dir, &ci_dops);
	KT_EXPECT(dir->d_flags & DCACHE_OP_HASH);
	KT_EXPECT(dir->d_flags & DCACHE_OP_COMPARE);
	KT_EXPECT(!(dir->d_flags & DCACHE_OP_DELETE));

	struct qstr name = QSTR_INIT("ReadMe", 6);
	ci_hash(dir, &name);
	struct dentry *child = d_alloc(dir, &name);
	KT_ASSERT(child);
	d_add(child, test_inode(f.sb, 91, S_IFREG));

	struct qstr other = QSTR_INIT("README", 6);
	struct dentry *found = d_hash_and_lookup(dir, &other);
	KT_EXPECT(found == child);
	dput(found);
	rcu_read_lock();
	unsigned seq;
	KT_EXPECT(__d_lookup_rcu(dir, &other, &seq) == child);
	rcu_read_unlock();

	dput(child);
	dput(dir);
}

KTEST(dcache, instantiation_rules)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	struct dentry *first = add_child(&f, f.root, "alias1", 100, S_IFDIR | 0755);
	KT_ASSERT(first);
	struct inode *dir_inode = first->d_inode;
	struct dentry *second = d_alloc_name(f.root, "alias2");
	KT_ASSERT(second);
	ihold(dir_inode);
	const int count = atomic_read(&dir_inode->i_count);
	KT_EXPECT_EQ(d_instantiate_no_diralias(second, dir_inode), -EBUSY);
	KT_EXPECT_EQ(atomic_read(&dir_inode->i_count), count - 1);
	KT_EXPECT(second->d_inode == nullptr);
	struct dentry *alias = d_find_alias(dir_inode);
	KT_EXPECT(alias == first);
	dput(alias);
	dput(first);
	dput(second);

	// d_instantiate_unique finds an alias of the same name and parent.
	struct dentry *a = add_child(&f, f.root, "uniq", 101, S_IFREG);
	KT_ASSERT(a);
	d_drop(a);
	struct dentry *b = d_alloc_name(f.root, "uniq");
	KT_ASSERT(b);
	ihold(a->d_inode);
	struct dentry *res = d_instantiate_unique(b, a->d_inode);
	KT_EXPECT(res == a);
	KT_EXPECT(b->d_inode == nullptr);
	dput(res);
	dput(b);
	dput(a);
}

// A directory known only by a disconnected alias (made for a file handle)
// and then looked up by name: the alias itself moves to the name, so the
// directory keeps one alias.
KTEST(dcache, a_disconnected_directory_alias_takes_the_looked_up_name)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	struct inode *dir_inode = test_inode(f.sb, 110, S_IFDIR | 0755);
	KT_ASSERT(dir_inode);
	ihold(dir_inode);
	struct dentry *anon = d_obtain_alias(dir_inode);
	KT_ASSERT(!IS_ERR(anon));
	KT_EXPECT(IS_ROOT(anon));
	KT_EXPECT(anon->d_flags & DCACHE_DISCONNECTED);

	struct dentry *named = d_alloc_name(f.root, "found");
	KT_ASSERT(named);
	struct dentry *res = d_materialise_unique(named, dir_inode);
	KT_ASSERT(res == anon);
	KT_EXPECT(res->d_parent == f.root);
	KT_EXPECT(!IS_ROOT(res));
	KT_EXPECT(!(res->d_flags & DCACHE_DISCONNECTED));
	KT_EXPECT(!d_unhashed(res));
	KT_EXPECT(res->d_name.len == 5 && memcmp(res->d_name.name, "found", 5) == 0);
	struct qstr name = ktest_name("found");
	struct dentry *found = d_lookup(f.root, &name);
	KT_EXPECT(found == anon);
	if (found)
		dput(found);
	dput(res);
	dput(anon);
	dput(named);
}

namespace {

// The dentries the security module was told of, in order, while a test
// module is registered.
struct instantiate_log {
	struct dentry *dentry[8];
	struct inode *inode[8];
	int count;

	int seen(const struct dentry *d) const
	{
		int n = 0;
		for (int i = 0; i < count && i < 8; i++)
			n += dentry[i] == d;
		return n;
	}
};

instantiate_log instantiated;

void log_instantiate(struct dentry *dentry, struct inode *inode)
{
	if (instantiated.count < 8) {
		instantiated.dentry[instantiated.count] = dentry;
		instantiated.inode[instantiated.count] = inode;
	}
	instantiated.count++;
}

} // namespace

KTEST(dcache, every_alias_made_or_handed_out_is_told_to_the_security_module)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	// The module of the test's own, which logs what it is told.
	static struct security_operations ops = {.name = "ktdcache"};
	ops.d_instantiate = log_instantiate;
	instantiated = {};
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);

	// A fresh name that takes an inode no other name has.
	struct inode *file_inode = test_inode(f.sb, 120, S_IFREG | 0644);
	KT_ASSERT(file_inode);
	struct dentry *first = d_alloc_name(f.root, "first");
	KT_ASSERT(first);
	KT_EXPECT(d_instantiate_unique(first, file_inode) == nullptr);
	KT_EXPECT_EQ(instantiated.seen(first), 1);
	KT_EXPECT(instantiated.inode[0] == file_inode);

	// The same name again, before the first is hashed, finds the alias;
	// the module heard of it already.
	struct dentry *again = d_alloc_name(f.root, "first");
	KT_ASSERT(again);
	ihold(file_inode);
	struct dentry *alias = d_instantiate_unique(again, file_inode);
	KT_EXPECT(alias == first);
	KT_EXPECT_EQ(instantiated.count, 1);
	KT_EXPECT_EQ(instantiated.seen(again), 0);
	if (alias)
		dput(alias);
	dput(again);

	// A negative entry is told too, with no inode.
	struct dentry *missing = d_alloc_name(f.root, "missing");
	KT_ASSERT(missing);
	KT_EXPECT(d_instantiate_unique(missing, nullptr) == nullptr);
	KT_EXPECT_EQ(instantiated.seen(missing), 1);
	KT_EXPECT(instantiated.inode[1] == nullptr);
	dput(missing);

	// A directory found by handle: the new disconnected root, then the
	// same root handed out again.
	struct inode *dir_inode = test_inode(f.sb, 121, S_IFDIR | 0755);
	KT_ASSERT(dir_inode);
	ihold(dir_inode);
	ihold(dir_inode);
	struct dentry *anon = d_obtain_alias(dir_inode);
	KT_ASSERT(!IS_ERR(anon));
	KT_EXPECT_EQ(instantiated.seen(anon), 1);
	struct dentry *anon_again = d_obtain_alias(dir_inode);
	KT_EXPECT(anon_again == anon);
	KT_EXPECT_EQ(instantiated.seen(anon), 2);
	if (!IS_ERR(anon_again))
		dput(anon_again);

	// A lookup that meets that directory splices the disconnected root
	// into its place, and the module hears of the root, not the new name.
	struct dentry *looked_up = d_alloc_name(f.root, "dir");
	KT_ASSERT(looked_up);
	struct dentry *spliced = d_splice_alias(dir_inode, looked_up);
	KT_EXPECT(spliced == anon);
	KT_EXPECT_EQ(instantiated.seen(anon), 3);
	KT_EXPECT_EQ(instantiated.seen(looked_up), 0);
	KT_EXPECT(anon->d_parent == f.root);
	if (spliced && !IS_ERR(spliced))
		dput(spliced);
	dput(looked_up);
	dput(anon);

	// A directory with no alias becomes connected under the looked-up
	// name, hashed, and told once.
	struct inode *fresh_dir = test_inode(f.sb, 122, S_IFDIR | 0755);
	KT_ASSERT(fresh_dir);
	struct dentry *sub = d_alloc_name(f.root, "sub");
	KT_ASSERT(sub);
	KT_EXPECT(d_splice_alias(fresh_dir, sub) == nullptr);
	KT_EXPECT(sub->d_inode == fresh_dir);
	KT_EXPECT(d_can_lookup(sub));
	KT_EXPECT(!d_unhashed(sub));
	KT_EXPECT_EQ(instantiated.seen(sub), 1);
	// The one connected alias is what the directory's alias search finds.
	struct dentry *found = d_find_alias(fresh_dir);
	KT_EXPECT(found == sub);
	if (found)
		dput(found);
	dput(sub);
	dput(first);
}

KTEST(dcache, an_exchange_tells_both_dentries_whether_their_new_parent_watches)
{
	struct fixture f;
	KT_ASSERT(f.ok());
	struct dentry *watched = add_child(&f, f.root, "watched", 130, S_IFDIR | 0755);
	struct dentry *plain = add_child(&f, f.root, "plain", 131, S_IFDIR | 0755);
	KT_ASSERT(watched && plain);
	// The summary mask of a directory whose children are watched for
	// creation; no mark lies behind it, so no event finds a listener.
	struct inode *watched_dir = watched->d_inode;
	watched_dir->i_fsnotify_mask = FSN_EVENT_ON_CHILD | FSN_CREATE;
	struct dentry *in_watched = add_child(&f, watched, "a", 132, S_IFREG | 0644);
	struct dentry *in_plain = add_child(&f, plain, "b", 133, S_IFREG | 0644);
	KT_ASSERT(in_watched && in_plain);
	KT_EXPECT(in_watched->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
	KT_EXPECT(!(in_plain->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED));

	d_exchange(in_watched, in_plain);
	KT_EXPECT(in_watched->d_parent == plain);
	KT_EXPECT(in_plain->d_parent == watched);
	KT_EXPECT(!(in_watched->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED));
	KT_EXPECT(in_plain->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);

	// And back: each flag follows its dentry's parent again.
	d_exchange(in_watched, in_plain);
	KT_EXPECT(in_watched->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
	KT_EXPECT(!(in_plain->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED));

	watched_dir->i_fsnotify_mask = 0;
	dput(in_watched);
	dput(in_plain);
	dput(watched);
	dput(plain);
}
