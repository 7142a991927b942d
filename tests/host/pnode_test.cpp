// Mount propagation over a small fake mount tree: peer groups, slaves,
// copies to peers and slaves, type changes, the busy check and umount
// propagation. The tree services propagation calls are faked here.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pnode_kernel.h"

namespace {
struct user_namespace *const init_ns = reinterpret_cast<struct user_namespace *>(0x1000);
struct user_namespace *const other_ns = reinterpret_cast<struct user_namespace *>(0x2000);

struct World {
	std::vector<std::unique_ptr<struct mount>> mounts;
	std::vector<std::unique_ptr<struct mnt_namespace>> namespaces;
	std::vector<int> refs;
	std::vector<int> released_groups;
	int next_group = 100;
	char dentries[64];
	struct mnt_namespace *ns = nullptr;

	struct dentry *dentry(int i) { return reinterpret_cast<struct dentry *>(&dentries[i]); }

	struct mnt_namespace *new_ns(struct user_namespace *owner)
	{
		auto n = std::make_unique<struct mnt_namespace>();
		n->user_ns = owner;
		namespaces.push_back(std::move(n));
		return namespaces.back().get();
	}

	struct mount *new_mount(struct mnt_namespace *in, int root)
	{
		auto m = std::make_unique<struct mount>();
		struct mount *p = m.get();
		INIT_HLIST_NODE(&p->mnt_hash);
		INIT_LIST_HEAD(&p->mnt_mounts);
		INIT_LIST_HEAD(&p->mnt_child);
		INIT_LIST_HEAD(&p->mnt_share);
		INIT_LIST_HEAD(&p->mnt_slave_list);
		INIT_LIST_HEAD(&p->mnt_slave);
		INIT_LIST_HEAD(&p->mnt_list);
		INIT_LIST_HEAD(&p->mnt_expire);
		p->mnt_parent = p;
		p->mnt.mnt_root = dentry(root);
		p->mnt_mountpoint = p->mnt.mnt_root;
		p->mnt_ns = in;
		p->mnt_id = static_cast<int>(mounts.size());
		mounts.push_back(std::move(m));
		refs.push_back(1);
		return p;
	}

	void make_peers(std::initializer_list<struct mount *> group, int id)
	{
		for (struct mount *m : group) {
			m->mnt_group_id = id;
			m->mnt.mnt_flags |= MNT_SHARED;
			if (m != *group.begin())
				list_add_tail(&m->mnt_share, &(*group.begin())->mnt_share);
		}
	}

	void make_slave(struct mount *slave, struct mount *master)
	{
		slave->mnt_master = master;
		list_add_tail(&slave->mnt_slave, &master->mnt_slave_list);
	}

	// A child attached at (parent, dentry).
	void attach(struct mount *child, struct mount *parent, int d)
	{
		child->mnt_parent = parent;
		child->mnt_mountpoint = dentry(d);
		list_add_tail(&child->mnt_child, &parent->mnt_mounts);
		attached.push_back(child);
	}
	std::vector<struct mount *> attached;
};

World *world;
} // namespace

// ---- The tree services, faked ----

extern "C" bool is_path_reachable(struct mount *, struct dentry *, const struct path *)
{
	return true;
}

extern "C" void mnt_release_group_id(struct mount *mnt)
{
	world->released_groups.push_back(mnt->mnt_group_id);
	mnt->mnt_group_id = 0;
}

extern "C" void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child)
{
	mp->m_count++;
	child->mnt_mountpoint = mp->m_dentry;
	child->mnt_parent = mnt;
	child->mnt_mp = mp;
}

extern "C" struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry)
{
	struct mount *res = nullptr;
	for (struct mount *m : world->attached)
		if (&m->mnt_parent->mnt == mnt && m->mnt_mountpoint == dentry && !list_empty(&m->mnt_child))
			res = m;
	return res;
}

// The propagation part of a copy: a new mount (no namespace) per the copy
// flags.
extern "C" struct mount *copy_tree(struct mount *old, struct dentry *root, int flag)
{
	struct mount *m = world->new_mount(nullptr, 0);
	m->mnt.mnt_root = root;
	m->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED);
	if (flag & CL_UNPRIVILEGED)
		m->mnt.mnt_flags |= MNT_LOCK_ATIME;
	m->mnt_group_id = (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE)) ? 0 : old->mnt_group_id;
	if ((flag & CL_MAKE_SHARED) && !m->mnt_group_id)
		m->mnt_group_id = world->next_group++;
	if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
		list_add(&m->mnt_slave, &old->mnt_slave_list);
		m->mnt_master = old;
		CLEAR_MNT_SHARED(m);
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
			list_add(&m->mnt_share, &old->mnt_share);
		if (IS_MNT_SLAVE(old))
			list_add(&m->mnt_slave, &old->mnt_slave);
		m->mnt_master = old->mnt_master;
	}
	if (flag & CL_MAKE_SHARED)
		set_mnt_shared(m);
	return m;
}

int mnt_count_sum(struct mount *mnt)
{
	return world->refs[static_cast<size_t>(mnt->mnt_id)];
}

struct user_namespace *propagation_user_ns()
{
	return world->ns->user_ns;
}

bool propagation_dentry_under(struct mount *, struct dentry *)
{
	return true;
}

void propagation_mark_lock() {}
void propagation_mark_unlock() {}

// ---- Tests ----

class Propagation : public ::testing::Test {
protected:
	World w;
	void SetUp() override
	{
		world = &w;
		w.ns = w.new_ns(init_ns);
	}

	std::vector<struct mount *> propagate(struct mount *dest, int d, struct mount *source, int *err = nullptr)
	{
		static struct mountpoint mp;
		mp.m_dentry = w.dentry(d);
		mp.m_count = 1;
		HLIST_HEAD(tree);
		int ret = propagate_mnt(dest, &mp, source, &tree);
		if (err)
			*err = ret;
		std::vector<struct mount *> copies;
		for (struct hlist_node *pos = tree.first; pos; pos = pos->next)
			copies.push_back(hlist_entry(pos, struct mount, mnt_hash));
		return copies;
	}
};

TEST_F(Propagation, MountBelowSharedMountWithPeersCopiesToEachPeerInOneNewGroup)
{
	struct mount *a = w.new_mount(w.ns, 1), *b = w.new_mount(w.ns, 1), *c = w.new_mount(w.ns, 1);
	w.make_peers({a, b, c}, 1);
	// The mounted tree was given its group before propagation.
	struct mount *src = w.new_mount(nullptr, 5);
	src->mnt_group_id = 7;
	auto copies = propagate(a, 2, src);
	ASSERT_EQ(copies.size(), 2u);
	for (struct mount *copy : copies) {
		EXPECT_EQ(copy->mnt_group_id, 7);
		EXPECT_TRUE(IS_MNT_SHARED(copy));
		EXPECT_FALSE(IS_MNT_SLAVE(copy));
		EXPECT_EQ(copy->mnt_mountpoint, w.dentry(2));
	}
	EXPECT_TRUE((copies[0]->mnt_parent == b && copies[1]->mnt_parent == c) ||
		    (copies[0]->mnt_parent == c && copies[1]->mnt_parent == b));
}

TEST_F(Propagation, SlaveReceivesACopyThatIsASlaveOfTheMasterGroupsCopy)
{
	struct mount *a = w.new_mount(w.ns, 1), *d = w.new_mount(w.ns, 1);
	w.make_peers({a}, 1);
	w.make_slave(d, a);
	struct mount *src = w.new_mount(nullptr, 5);
	src->mnt_group_id = 7;
	auto copies = propagate(a, 2, src);
	ASSERT_EQ(copies.size(), 1u);
	EXPECT_EQ(copies[0]->mnt_parent, d);
	EXPECT_EQ(copies[0]->mnt_master, src);
	EXPECT_FALSE(IS_MNT_SHARED(copies[0]));
	EXPECT_EQ(copies[0]->mnt_group_id, 0);
}

TEST_F(Propagation, SharedSlaveGroupGetsANewPeerGroupOfSlaveCopies)
{
	struct mount *a = w.new_mount(w.ns, 1), *b = w.new_mount(w.ns, 1), *c = w.new_mount(w.ns, 1);
	w.make_peers({a}, 1);
	w.make_peers({b, c}, 2);
	w.make_slave(b, a);
	w.make_slave(c, a);
	struct mount *src = w.new_mount(nullptr, 5);
	src->mnt_group_id = 7;
	auto copies = propagate(a, 2, src);
	ASSERT_EQ(copies.size(), 2u);
	// One new group among the slaves, each a slave of the source.
	EXPECT_EQ(copies[0]->mnt_group_id, copies[1]->mnt_group_id);
	EXPECT_NE(copies[0]->mnt_group_id, 7);
	EXPECT_NE(copies[0]->mnt_group_id, 0);
	for (struct mount *copy : copies) {
		EXPECT_TRUE(IS_MNT_SHARED(copy));
		EXPECT_EQ(copy->mnt_master, src);
	}
}

TEST_F(Propagation, PrivateMountReceivesNothing)
{
	struct mount *a = w.new_mount(w.ns, 1), *d = w.new_mount(w.ns, 1);
	w.make_peers({a}, 1);
	w.make_slave(d, a);
	change_mnt_propagation(d, static_cast<int>(MS_PRIVATE));
	EXPECT_EQ(d->mnt_master, nullptr);
	struct mount *src = w.new_mount(nullptr, 5);
	src->mnt_group_id = 7;
	EXPECT_TRUE(propagate(a, 2, src).empty());
}

TEST_F(Propagation, CopyIntoAnotherUserNamespaceIsLocked)
{
	struct mnt_namespace *other = w.new_ns(other_ns);
	struct mount *a = w.new_mount(w.ns, 1), *b = w.new_mount(other, 1);
	w.make_peers({a, b}, 1);
	struct mount *src = w.new_mount(nullptr, 5);
	src->mnt_group_id = 7;
	auto copies = propagate(a, 2, src);
	ASSERT_EQ(copies.size(), 1u);
	EXPECT_TRUE(copies[0]->mnt.mnt_flags & MNT_LOCK_ATIME);
}

TEST_F(Propagation, LastSharedMemberMadePrivateReleasesItsGroupAndSlavesFollowAPeerWithTheSameRoot)
{
	struct mount *a = w.new_mount(w.ns, 1);
	w.make_peers({a}, 3);
	change_mnt_propagation(a, static_cast<int>(MS_PRIVATE));
	ASSERT_EQ(w.released_groups.size(), 1u);
	EXPECT_EQ(w.released_groups[0], 3);
	EXPECT_FALSE(IS_MNT_SHARED(a));

	struct mount *p = w.new_mount(w.ns, 1), *q = w.new_mount(w.ns, 9), *r = w.new_mount(w.ns, 1);
	struct mount *s = w.new_mount(w.ns, 1);
	w.make_peers({p, q, r}, 4);
	w.make_slave(s, p);
	change_mnt_propagation(p, static_cast<int>(MS_SLAVE));
	// r has p's root; q does not.
	EXPECT_EQ(p->mnt_master, r);
	EXPECT_EQ(s->mnt_master, r);
	EXPECT_EQ(p->mnt_group_id, 0);
	EXPECT_EQ(w.released_groups.size(), 1u);

	change_mnt_propagation(q, static_cast<int>(MS_UNBINDABLE));
	EXPECT_TRUE(IS_MNT_UNBINDABLE(q));
	EXPECT_EQ(q->mnt_master, nullptr);
	change_mnt_propagation(q, static_cast<int>(MS_SHARED));
	EXPECT_TRUE(IS_MNT_SHARED(q));
	EXPECT_FALSE(IS_MNT_UNBINDABLE(q));
}

TEST_F(Propagation, BusyCheckSeesPropagatedCopiesInUse)
{
	struct mount *a = w.new_mount(w.ns, 1), *b = w.new_mount(w.ns, 1);
	w.make_peers({a, b}, 1);
	struct mount *x = w.new_mount(w.ns, 5), *y = w.new_mount(w.ns, 5);
	w.attach(x, a, 2);
	w.attach(y, b, 2);
	w.refs[static_cast<size_t>(x->mnt_id)] = 2;
	w.refs[static_cast<size_t>(y->mnt_id)] = 1;
	EXPECT_EQ(propagate_mount_busy(x, 2), 0);
	// The copy is open somewhere.
	w.refs[static_cast<size_t>(y->mnt_id)] = 2;
	EXPECT_NE(propagate_mount_busy(x, 2), 0);
	w.refs[static_cast<size_t>(y->mnt_id)] = 1;
	w.refs[static_cast<size_t>(x->mnt_id)] = 3;
	EXPECT_NE(propagate_mount_busy(x, 2), 0);
}

TEST_F(Propagation, UmountTakesCopiesWithoutChildrenOnly)
{
	struct mount *a = w.new_mount(w.ns, 1), *b = w.new_mount(w.ns, 1), *c = w.new_mount(w.ns, 1);
	w.make_peers({a, b, c}, 1);
	struct mount *x = w.new_mount(w.ns, 5), *y = w.new_mount(w.ns, 5), *z = w.new_mount(w.ns, 5);
	w.attach(x, a, 2);
	w.attach(y, b, 2);
	w.attach(z, c, 2);
	// z has a child of its own: it stays.
	struct mount *zc = w.new_mount(w.ns, 6);
	w.attach(zc, z, 3);
	// The copies are hashed; x is on the unmount list.
	HLIST_HEAD(hashed);
	hlist_add_head(&y->mnt_hash, &hashed);
	hlist_add_head(&z->mnt_hash, &hashed);
	HLIST_HEAD(list);
	hlist_add_head(&x->mnt_hash, &list);
	EXPECT_EQ(propagate_umount(&list), 0);
	std::vector<struct mount *> on_list;
	for (struct hlist_node *pos = list.first; pos; pos = pos->next)
		on_list.push_back(hlist_entry(pos, struct mount, mnt_hash));
	ASSERT_EQ(on_list.size(), 2u);
	EXPECT_EQ(on_list[0], y);
	EXPECT_EQ(on_list[1], x);
	EXPECT_TRUE(list_empty(&y->mnt_child));
	EXPECT_FALSE(list_empty(&z->mnt_child));
}
