// What the quota core shares between its files: the locks, the statistics
// and the per-instance state tests.
#pragma once

#include <varno/fs.h>
#include <varno/quota.h>
#include <varno/spinlock_types.h>

extern "C" {
extern spinlock_t dq_list_lock;  // hash, inuse_list, free_dquots, dirty lists, formats
extern spinlock_t dq_state_lock; // quota_info::flags
}

// The statistics counters, in the order of their files.
enum {
	DQST_LOOKUPS,
	DQST_DROPS,
	DQST_READS,
	DQST_WRITES,
	DQST_CACHE_HITS,
	DQST_ALLOC_DQUOTS,
	DQST_FREE_DQUOTS,
	DQST_SYNCS,
	DQST_COUNT,
};

static inline struct quota_info *sb_dqopt(struct super_block *sb) { return &sb->s_dquot; }
static inline bool IS_NOQUOTA(const struct inode *inode) { return inode->i_flags & S_NOQUOTA; }
static inline bool IS_RDONLY(const struct inode *inode) { return sb_rdonly(inode->i_sb); }

// Marks a record dirty through the file system's operation.
static inline int mark_dquot_dirty(struct dquot *dquot) { return dquot->dq_sb->dq_op->mark_dirty(dquot); }
