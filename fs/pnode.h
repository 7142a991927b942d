// Mount propagation between peer groups and their slaves.
#pragma once

#include "mount.h"

static inline bool IS_MNT_SHARED(const struct mount *m) { return m->mnt.mnt_flags & MNT_SHARED; }
static inline bool IS_MNT_SLAVE(const struct mount *m) { return m->mnt_master != nullptr; }
static inline bool IS_MNT_NEW(const struct mount *m) { return !m->mnt_ns; }
static inline void CLEAR_MNT_SHARED(struct mount *m) { m->mnt.mnt_flags &= ~MNT_SHARED; }
static inline bool IS_MNT_UNBINDABLE(const struct mount *m) { return m->mnt.mnt_flags & MNT_UNBINDABLE; }
static inline bool IS_MNT_MARKED(const struct mount *m) { return m->mnt.mnt_flags & MNT_MARKED; }
static inline void SET_MNT_MARK(struct mount *m) { m->mnt.mnt_flags |= MNT_MARKED; }
static inline void CLEAR_MNT_MARK(struct mount *m) { m->mnt.mnt_flags &= ~MNT_MARKED; }
static inline bool IS_MNT_LOCKED(const struct mount *m) { return m->mnt.mnt_flags & MNT_LOCKED; }

// Makes the mount shared; its group id was given beforehand.
static inline void set_mnt_shared(struct mount *mnt)
{
	mnt->mnt.mnt_flags &= ~MNT_SHARED_MASK;
	mnt->mnt.mnt_flags |= MNT_SHARED;
}

extern "C" {
// The callers hold namespace_sem (and mount_lock where said).
void change_mnt_propagation(struct mount *mnt, int type);
int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list);
int propagate_umount(struct hlist_head *list);
int propagate_mount_busy(struct mount *mnt, int refcnt);
int get_dominating_id(struct mount *mnt, const struct path *root);
}

// What propagation needs of the mount tree besides fs/mount.h
// (fs/namespace.cpp, or a test's fake of it): the summed reference count,
// the owner of the caller's namespace, whether a dentry lies under a
// mount's root, and the spinning half of mount_lock for the marks.
int mnt_count_sum(struct mount *mnt);
struct user_namespace *propagation_user_ns();
bool propagation_dentry_under(struct mount *m, struct dentry *dentry);
void propagation_mark_lock();
void propagation_mark_unlock();
