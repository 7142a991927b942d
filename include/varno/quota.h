// Disk quota: the per-identifier quota records (dquot) that disk file
// systems charge for space and inodes, the formats that keep them in a
// quota file, and the per-instance quota state.
//
// Lock order: dqonoff_mutex -> dqptr_sem -> dq_data_lock or dq_list_lock
// -> dq_state_lock; a record's dq_lock -> dqio_mutex. No quota-file I/O
// happens under a spin lock.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rwsem.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/wait.h>
#include <varno/quota_id.h>
#include <uapi/varno/quota.h>

struct super_block;
struct inode;
struct file;
struct path;
struct iattr;
struct module;
struct user_namespace;

extern "C" {
// The identifier as seen from a namespace: -1 when unmapped, or the
// namespace's overflow identifier for the _munged form.
u32 from_kqid(struct user_namespace *to, struct kqid qid);
u32 from_kqid_munged(struct user_namespace *to, struct kqid qid);
// A user-supplied identifier mapped through a namespace; invalid when it
// has no mapping.
struct kqid make_kqid(struct user_namespace *from, enum quota_type type, u32 id);
// Broadcasts one warning on the "VFS_DQUOT" family.
void quota_send_warning(struct kqid qid, dev_t dev, const char warntype);
}

// Usage and limits of one record; under dq_data_lock. Limits and space
// in bytes; 0 means no limit.
struct mem_dqblk {
	s64 dqb_bhardlimit;
	s64 dqb_bsoftlimit;
	s64 dqb_curspace;
	s64 dqb_rsvspace;
	s64 dqb_ihardlimit;
	s64 dqb_isoftlimit;
	s64 dqb_curinodes;
	s64 dqb_btime; // seconds since the epoch; 0: no grace period running
	s64 dqb_itime;
};

// dquot::dq_flags bit numbers.
enum {
	DQ_MOD_B = 0,	   // dirty
	DQ_BLKS_B = 1,	   // block-limit warning given
	DQ_INODES_B = 2,   // inode-limit warning given
	DQ_FAKE_B = 3,	   // no limits: usage only
	DQ_READ_B = 4,	   // read from the quota file
	DQ_ACTIVE_B = 5,   // acquired and not released
	DQ_LASTSET_B = 6,  // + QIF_*_B: value last set by the administrator
};

struct quota_format_type;

// One quota record: usage and limits of one identifier on one instance.
struct dquot {
	struct hlist_node dq_hash;   // in dquot_hash; dq_list_lock
	struct list_head dq_inuse;   // in inuse_list; dq_list_lock
	struct list_head dq_free;    // in free_dquots while unused; dq_list_lock
	struct list_head dq_dirty;   // in its type's dirty list; dq_list_lock
	struct mutex dq_lock;	     // reading, creation and release in the file
	atomic_t dq_count;
	wait_queue_head_t dq_wait_unused; // quota off waits for the last user
	struct super_block *dq_sb;
	struct kqid dq_id;
	loff_t dq_off;		   // the format's position in the file; 0: none yet
	unsigned long dq_flags;	   // DQ_*_B
	struct mem_dqblk dq_dqb;   // dq_data_lock
};

// Per-type quota-file information.
struct mem_dqinfo {
	struct quota_format_type *dqi_format;
	int dqi_fmt_id;
	struct list_head dqi_dirty_list; // dq_list_lock
	unsigned long dqi_flags;	 // dq_data_lock
	unsigned int dqi_bgrace;	 // seconds
	unsigned int dqi_igrace;
	u64 dqi_maxblimit; // 1024-byte blocks
	u64 dqi_maxilimit;
	void *dqi_priv;
};
inline constexpr unsigned long DQF_INFO_DIRTY_B = 31;
inline constexpr unsigned long DQF_INFO_DIRTY = 1ul << DQF_INFO_DIRTY_B;
inline constexpr unsigned long DQF_SYS_FILE = 0x10000;
inline constexpr unsigned long DQF_SETINFO_MASK = 0xffff;
inline constexpr unsigned long DQF_GETINFO_MASK = 0x1ffff;
// Format 1's info flag: limits hold for the administrator too.
inline constexpr unsigned long DQF_ROOT_SQUASH = 1;

// quota_info::flags, per type t shifted by 3t.
inline constexpr unsigned int DQUOT_USAGE_ENABLED = 1;
inline constexpr unsigned int DQUOT_LIMITS_ENABLED = 2;
inline constexpr unsigned int DQUOT_SUSPENDED = 4;
inline constexpr unsigned int DQUOT_STATE_FLAGS = DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED | DQUOT_SUSPENDED;
inline constexpr unsigned int DQUOT_QUOTA_SYS_FILE = 1u << 6;
inline constexpr unsigned int DQUOT_NEGATIVE_USAGE = 1u << 7;
constexpr unsigned int dquot_state_flag(unsigned int flags, int type) { return flags << (3 * type); }
constexpr unsigned int dquot_generic_flag(unsigned int flags, int type) { return (flags >> (3 * type)) & DQUOT_STATE_FLAGS; }

// What a quota format does with its file.
struct quota_format_ops {
	int (*check_quota_file)(struct super_block *sb, int type);
	int (*read_file_info)(struct super_block *sb, int type);
	int (*write_file_info)(struct super_block *sb, int type);
	int (*free_file_info)(struct super_block *sb, int type);
	int (*read_dqblk)(struct dquot *dquot);
	int (*commit_dqblk)(struct dquot *dquot);
	int (*release_dqblk)(struct dquot *dquot);
};

// What a file system does with records; the defaults are
// dquot_operations.
struct dquot_operations {
	int (*write_dquot)(struct dquot *);
	struct dquot *(*alloc_dquot)(struct super_block *, int);
	void (*destroy_dquot)(struct dquot *);
	int (*acquire_dquot)(struct dquot *);
	int (*release_dquot)(struct dquot *);
	int (*mark_dirty)(struct dquot *);
	int (*write_info)(struct super_block *, int);
	s64 *(*get_reserved_space)(struct inode *);
};

// The quota control operations quotactl calls; the defaults are
// dquot_quotactl_ops.
struct quotactl_ops {
	int (*quota_on)(struct super_block *, int, int, struct path *);
	int (*quota_on_meta)(struct super_block *, int, int);
	int (*quota_off)(struct super_block *, int);
	int (*quota_sync)(struct super_block *, int);
	int (*get_info)(struct super_block *, int, struct if_dqinfo *);
	int (*set_info)(struct super_block *, int, struct if_dqinfo *);
	int (*get_dqblk)(struct super_block *, struct kqid, struct fs_disk_quota *);
	int (*set_dqblk)(struct super_block *, struct kqid, struct fs_disk_quota *);
	int (*get_xstate)(struct super_block *, struct fs_quota_stat *);
	int (*set_xstate)(struct super_block *, unsigned int, int);
	int (*get_xstatev)(struct super_block *, struct fs_quota_statv *);
	int (*rm_xquota)(struct super_block *, unsigned int);
};

struct quota_format_type {
	int qf_fmt_id;
	const struct quota_format_ops *qf_ops;
	struct module *qf_owner;
	struct quota_format_type *qf_next; // dq_list_lock
};

// Flags of the space operations.
inline constexpr int DQUOT_SPACE_WARN = 1;
inline constexpr int DQUOT_SPACE_RESERVE = 2;
inline constexpr int DQUOT_SPACE_NOFAIL = 4;

extern "C" {
// Guards every record's mem_dqblk, the grace times and flags of
// mem_dqinfo and inodes' reserved space; formats copy records under it.
extern spinlock_t dq_data_lock;
extern const struct dquot_operations dquot_operations;
extern const struct quotactl_ops dquot_quotactl_ops;
// The "warnings" setting.
extern int flag_print_warnings;

// Record cache.
struct dquot *dqget(struct super_block *sb, struct kqid qid);
void dqput(struct dquot *dquot);
int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv), unsigned long priv);
int dquot_mark_dquot_dirty(struct dquot *dquot);
void mark_info_dirty(struct super_block *sb, int type);
struct dquot *dquot_alloc(struct super_block *sb, int type);
void dquot_destroy(struct dquot *dquot);
int dquot_acquire(struct dquot *dquot);
int dquot_commit(struct dquot *dquot);
int dquot_release(struct dquot *dquot);
int dquot_commit_info(struct super_block *sb, int type);

// Turning quota on and off.
int dquot_quota_on(struct super_block *sb, int type, int format_id, struct path *path);
int dquot_quota_on_mount(struct super_block *sb, const char *qf_name, int format_id, int type);
int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags);
int dquot_disable(struct super_block *sb, int type, unsigned int flags);
int dquot_quota_off(struct super_block *sb, int type);
int dquot_resume(struct super_block *sb, int type);
int dquot_writeback_dquots(struct super_block *sb, int type);
int dquot_quota_sync(struct super_block *sb, int type);

// The per-type state of an instance: usage accounted, limits enforced,
// suspended; loaded (usage on) and active (loaded, not suspended).
bool sb_has_quota_usage_enabled(const struct super_block *sb, int type);
bool sb_has_quota_limits_enabled(const struct super_block *sb, int type);
bool sb_has_quota_suspended(const struct super_block *sb, int type);
bool sb_has_quota_loaded(const struct super_block *sb, int type);
bool sb_has_quota_active(const struct super_block *sb, int type);
bool sb_any_quota_loaded(const struct super_block *sb);
bool sb_any_quota_active(const struct super_block *sb);
// A statistics counter's sum (DQST_*), for tests and the files.
s64 dquot_stat_sum(int which);

// The per-instance step of a sync of every instance (type in *arg).
void quota_sync_one(struct super_block *sb, void *arg);

// Quota control defaults.
int dquot_get_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii);
int dquot_set_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii);
int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di);
int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct fs_disk_quota *di);

// Records of inodes.
int __dquot_initialize(struct inode *inode, int type);
int dquot_initialize(struct inode *inode);
void dquot_drop(struct inode *inode);
int dquot_file_open(struct inode *inode, struct file *file);

// Formats.
int register_quota_format(struct quota_format_type *fmt);
void unregister_quota_format(struct quota_format_type *fmt);

void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Charging.
int __dquot_alloc_space(struct inode *inode, s64 number, int flags);
void __dquot_free_space(struct inode *inode, s64 number, int flags);
int dquot_claim_space_nodirty(struct inode *inode, s64 number);
void dquot_reclaim_space_nodirty(struct inode *inode, s64 number);
int dquot_alloc_inode(const struct inode *inode);
void dquot_free_inode(const struct inode *inode);
int dquot_transfer(struct inode *inode, struct iattr *iattr);
int __dquot_transfer(struct inode *inode, struct dquot **transfer_to);
void inode_add_rsv_space(struct inode *inode, s64 number);
void inode_sub_rsv_space(struct inode *inode, s64 number);
void inode_claim_rsv_space(struct inode *inode, s64 number);
void inode_reclaim_rsv_space(struct inode *inode, s64 number);
s64 inode_get_rsv_space(struct inode *inode);
}

#define quota_error(sb, fmt, ...) __quota_error((sb), __func__, fmt, ##__VA_ARGS__)

// Space charged through a file system's block allocation: with warnings,
// counted as used.
static inline int dquot_alloc_space_nodirty(struct inode *inode, s64 nr) { return __dquot_alloc_space(inode, nr, DQUOT_SPACE_WARN); }
static inline int dquot_alloc_space(struct inode *inode, s64 nr) { return dquot_alloc_space_nodirty(inode, nr); }
static inline int dquot_prealloc_space_nodirty(struct inode *inode, s64 nr) { return __dquot_alloc_space(inode, nr, 0); }
static inline int dquot_reserve_space(struct inode *inode, s64 nr)
{
	return __dquot_alloc_space(inode, nr, DQUOT_SPACE_WARN | DQUOT_SPACE_RESERVE);
}
static inline void dquot_free_space_nodirty(struct inode *inode, s64 nr) { __dquot_free_space(inode, nr, 0); }
static inline void dquot_free_space(struct inode *inode, s64 nr) { dquot_free_space_nodirty(inode, nr); }
static inline void dquot_release_reservation_space(struct inode *inode, s64 nr)
{
	__dquot_free_space(inode, nr, DQUOT_SPACE_RESERVE);
}
