// Mount propagation: peer groups (shared mounts in one ring with one
// group id) pass mount and unmount events to each other; slaves receive
// them from their master's group; private mounts take part in nothing.
// Everything here runs under namespace_sem held for writing.
#include <varno/err.h>
#include <varno/list.h>
#include <varno/rculist.h>
#include "pnode.h"

static inline struct mount *next_peer(struct mount *p)
{
	return list_entry(p->mnt_share.next, struct mount, mnt_share);
}

static inline struct mount *first_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}

static inline struct mount *next_slave(struct mount *p)
{
	return list_entry(p->mnt_slave.next, struct mount, mnt_slave);
}

static inline bool peers(const struct mount *m1, const struct mount *m2)
{
	return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

static struct mount *get_peer_under_root(struct mount *mnt, struct mnt_namespace *ns, const struct path *root)
{
	struct mount *m = mnt;
	do {
		if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
			return m;
		m = next_peer(m);
	} while (m != mnt);
	return nullptr;
}

extern "C" int get_dominating_id(struct mount *mnt, const struct path *root)
{
	for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
		struct mount *d = get_peer_under_root(m, mnt->mnt_ns, root);
		if (d)
			return d->mnt_group_id;
	}
	return 0;
}

// Leaves the peer group; the mount and its slaves go under a new master:
// a peer with the same root if there is one, else any peer, else the old
// master.
static void do_make_slave(struct mount *mnt)
{
	struct mount *peer_mnt = mnt, *master = mnt->mnt_master;
	while ((peer_mnt = next_peer(peer_mnt)) != mnt && peer_mnt->mnt.mnt_root != mnt->mnt.mnt_root)
		;
	if (peer_mnt == mnt) {
		peer_mnt = next_peer(mnt);
		if (peer_mnt == mnt)
			peer_mnt = nullptr;
	}
	if (IS_MNT_SHARED(mnt) && mnt->mnt_group_id && list_empty(&mnt->mnt_share))
		mnt_release_group_id(mnt);
	list_del_init(&mnt->mnt_share);
	mnt->mnt_group_id = 0;
	if (peer_mnt)
		master = peer_mnt;
	if (master) {
		struct mount *slave_mnt;
		list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave)
			slave_mnt->mnt_master = master;
		list_move(&mnt->mnt_slave, &master->mnt_slave_list);
		list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
		INIT_LIST_HEAD(&mnt->mnt_slave_list);
	} else {
		struct list_head *p = &mnt->mnt_slave_list;
		while (!list_empty(p)) {
			struct mount *slave_mnt = list_first_entry(p, struct mount, mnt_slave);
			list_del_init(&slave_mnt->mnt_slave);
			slave_mnt->mnt_master = nullptr;
		}
	}
	mnt->mnt_master = master;
	CLEAR_MNT_SHARED(mnt);
}

extern "C" void change_mnt_propagation(struct mount *mnt, int type)
{
	if (static_cast<unsigned long>(type) == MS_SHARED) {
		set_mnt_shared(mnt);
		return;
	}
	do_make_slave(mnt);
	if (static_cast<unsigned long>(type) != MS_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (static_cast<unsigned long>(type) == MS_UNBINDABLE)
			mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
		else
			mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	}
}

// The next mount that receives events from origin, depth first; used by
// unmount and the busy check.
static struct mount *propagation_next(struct mount *m, struct mount *origin)
{
	if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);
	for (;;) {
		struct mount *master = m->mnt_master;
		if (master == origin->mnt_master) {
			struct mount *next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->mnt_slave.next != &master->mnt_slave_list)
			return next_slave(m);
		m = master;
	}
}

// The next slave group below origin's group, depth first.
static struct mount *next_group(struct mount *m, struct mount *origin)
{
	for (;;) {
		for (;;) {
			if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
				return first_slave(m);
			struct mount *next = next_peer(m);
			if (m->mnt_group_id == origin->mnt_group_id) {
				if (next == origin)
					return nullptr;
			} else if (m->mnt_slave.next != &next->mnt_slave) {
				break;
			}
			m = next;
		}
		// m is the last peer of its ring.
		for (;;) {
			struct mount *master = m->mnt_master;
			if (m->mnt_slave.next != &master->mnt_slave_list)
				return next_slave(m);
			m = next_peer(master);
			if (master->mnt_group_id == origin->mnt_group_id)
				break;
			if (master->mnt_slave.next == &m->mnt_slave)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

// The state of the one walk that runs under namespace_sem.
static struct user_namespace *user_ns;
static struct mount *last_dest, *last_source, *dest_master;
static struct mountpoint *mp;
static struct hlist_head *walk_list;

static int propagate_one(struct mount *m)
{
	// A copy made by this walk, or a mount that cannot see the place.
	if (IS_MNT_NEW(m))
		return 0;
	if (!propagation_dentry_under(m, mp->m_dentry))
		return 0;
	int type;
	if (peers(m, last_dest)) {
		type = CL_MAKE_SHARED;
	} else {
		struct mount *n, *p;
		for (n = m;; n = p) {
			p = n->mnt_master;
			if (p == dest_master || IS_MNT_MARKED(p)) {
				while (last_dest->mnt_master != p) {
					last_source = last_source->mnt_master;
					last_dest = last_source->mnt_parent;
				}
				if (n->mnt_group_id != last_dest->mnt_group_id) {
					last_source = last_source->mnt_master;
					last_dest = last_source->mnt_parent;
				}
				break;
			}
		}
		type = CL_SLAVE;
		// A shared slave starts a new peer group among the slaves.
		if (IS_MNT_SHARED(m))
			type |= CL_MAKE_SHARED;
	}
	if (m->mnt_ns->user_ns != user_ns)
		type |= CL_UNPRIVILEGED;
	struct mount *child = copy_tree(last_source, last_source->mnt.mnt_root, type);
	if (IS_ERR(child))
		return static_cast<int>(PTR_ERR(child));
	mnt_set_mountpoint(m, mp, child);
	last_dest = m;
	last_source = child;
	if (m->mnt_master != dest_master) {
		propagation_mark_lock();
		SET_MNT_MARK(m->mnt_master);
		propagation_mark_unlock();
	}
	hlist_add_head(&child->mnt_hash, walk_list);
	return 0;
}

extern "C" int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
			     struct hlist_head *tree_list)
{
	int ret = 0;
	user_ns = propagation_user_ns();
	last_dest = dest_mnt;
	last_source = source_mnt;
	mp = dest_mp;
	walk_list = tree_list;
	dest_master = dest_mnt->mnt_master;

	// The peers first, then the slave groups.
	for (struct mount *n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
		ret = propagate_one(n);
		if (ret)
			goto out;
	}
	for (struct mount *m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
		struct mount *n = m;
		do {
			ret = propagate_one(n);
			if (ret)
				goto out;
			n = next_peer(n);
		} while (n != m);
	}
out:
	propagation_mark_lock();
	for (struct hlist_node *pos = tree_list->first; pos; pos = pos->next) {
		struct mount *n = hlist_entry(pos, struct mount, mnt_hash);
		struct mount *parent = n->mnt_parent;
		if (parent->mnt_master != dest_mnt->mnt_master)
			CLEAR_MNT_MARK(parent->mnt_master);
	}
	propagation_mark_unlock();
	return ret;
}

static inline bool do_refcount_check(struct mount *mnt, int count)
{
	return mnt_count_sum(mnt) > count;
}

extern "C" int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	struct mount *parent = mnt->mnt_parent;
	if (mnt == parent)
		return do_refcount_check(mnt, refcnt);
	// Its own children, or references beyond the expected ones.
	if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
		return 1;
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
		if (child && list_empty(&child->mnt_mounts) && do_refcount_check(child, 1))
			return 1;
	}
	return 0;
}

// Adds the unmountable counterparts of mnt before it on the list.
static void __propagate_umount(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
		// Copies that have children of their own stay.
		if (child && list_empty(&child->mnt_mounts)) {
			list_del_init(&child->mnt_child);
			hlist_del_init_rcu(&child->mnt_hash);
			hlist_add_before_rcu(&child->mnt_hash, &mnt->mnt_hash);
		}
	}
}

extern "C" int propagate_umount(struct hlist_head *umount_list)
{
	for (struct hlist_node *pos = umount_list->first; pos; pos = pos->next)
		__propagate_umount(hlist_entry(pos, struct mount, mnt_hash));
	return 0;
}
