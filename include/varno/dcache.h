// The name cache: directory entries (dentries) binding one name inside one
// parent directory to an inode, or to nothing (a negative entry), found
// through one global hash table by lock-free and locked lookups.
#pragma once

#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/list_bl.h>
#include <varno/lockref.h>
#include <varno/rcupdate.h>
#include <varno/seqlock.h>
#include <varno/types.h>

struct inode;
struct super_block;
struct vfsmount;
struct path;
struct kmem_cache;

// A counted name. hash and len overlay hash_len so that both compare as
// one word: hash in the low 32 bits, len in the high 32 bits.
struct qstr {
	union {
		struct {
			u32 hash;
			u32 len;
		};
		u64 hash_len;
	};
	const unsigned char *name;
};
static_assert(sizeof(struct qstr) == 16);
static_assert(__builtin_offsetof(struct qstr, len) == 4);

constexpr u64 hashlen_create(u32 hash, u32 len) { return (static_cast<u64>(len) << 32) | hash; }
constexpr u32 hashlen_hash(u64 hashlen) { return static_cast<u32>(hashlen); }
constexpr u32 hashlen_len(u64 hashlen) { return static_cast<u32>(hashlen >> 32); }

#define QSTR_INIT(n, l) {{{0, (l)}}, reinterpret_cast<const unsigned char *>(n)}

// The name hash over 64-bit little-endian words (see full_name_hash).
constexpr u64 NAME_HASH_FOLD = 0x9e37fffffffc0001UL;

static inline u32 fold_hash(u64 hash) { return static_cast<u32>((hash * NAME_HASH_FOLD) >> 32); }

// Hash of len bytes at name. Never reads past name[len - 1].
static inline u32 full_name_hash(const unsigned char *name, unsigned int len)
{
	u64 hash = 0;
	while (len > 7) {
		u64 a;
		__builtin_memcpy(&a, name, 8);
		hash = (hash + a) * 9;
		name += 8;
		len -= 8;
	}
	if (len) {
		u64 a = 0;
		for (unsigned int i = 0; i < len; i++)
			a |= static_cast<u64>(name[i]) << (8 * i);
		hash += a;
	}
	return fold_hash(hash);
}

static inline u32 full_name_hash(const char *name, unsigned int len)
{
	return full_name_hash(reinterpret_cast<const unsigned char *>(name), len);
}

// 0x80 in every byte of x that is 0, and 0 elsewhere: exact per byte, as
// no sum carries from one byte into the next.
constexpr u64 name_zero_bytes(u64 x)
{
	constexpr u64 low7 = 0x7f7f7f7f7f7f7f7fULL;
	return ~(((x & low7) + low7) | x | low7);
}

// 0x80 in every byte of x that ends a path component: NUL or '/'.
constexpr u64 name_stop_bytes(u64 x)
{
	return name_zero_bytes(x) | name_zero_bytes(x ^ (0x0101010101010101ULL * '/'));
}

// The hash and length of the path component that starts at name and ends
// at the next '/' or NUL, packed as in qstr::hash_len: the value of
// full_name_hash over the component, found in one pass eight bytes at a
// time. Each chunk is read as one unaligned word when its eight bytes lie
// in one 4 KiB block (no page is smaller, so they lie in the page of the
// chunk's first byte, which belongs to the string up to its NUL); a chunk
// that straddles a block is put together from the aligned words on both
// sides, the second read only when the first holds no stop byte. No read
// can fault, and the bytes past the end that a word brings are never part
// of the hash or the length. The host tests' address checker would take
// those bytes for an overflow, so the routine is not instrumented.
__attribute__((no_sanitize_address)) static inline u64 hash_name(const char *name)
{
	constexpr unsigned long block = 4096;
	u64 hash = 0;
	unsigned int len = 0;
	for (;;) {
		const unsigned long addr = reinterpret_cast<unsigned long>(name) + len;
		u64 chunk;
		u64 stops;
		if (likely((addr & (block - 1)) <= block - 8)) {
			__builtin_memcpy(&chunk, reinterpret_cast<const char *>(addr), 8);
			stops = name_stop_bytes(chunk);
		} else {
			const unsigned int shift = static_cast<unsigned int>(addr & 7) * 8;
			const char *word = reinterpret_cast<const char *>(addr & ~7UL);
			u64 cur;
			__builtin_memcpy(&cur, word, 8);
			chunk = cur >> shift;
			stops = name_stop_bytes(cur) >> shift;
			if (!stops && shift) {
				u64 next;
				__builtin_memcpy(&next, word + 8, 8);
				chunk |= next << (64 - shift);
				stops = name_stop_bytes(next) << (64 - shift);
			}
		}
		if (stops) {
			const unsigned int n = static_cast<unsigned int>(__builtin_ctzll(stops)) / 8;
			if (n)
				hash += chunk & (~0ULL >> (64 - 8 * n));
			return hashlen_create(fold_hash(hash), len + n);
		}
		hash = (hash + chunk) * 9;
		len += 8;
	}
}

// Incremental form, for file systems with their own d_hash.
static inline unsigned long init_name_hash(void) { return 0; }
static inline unsigned long partial_name_hash(unsigned long c, unsigned long prevhash)
{
	return (prevhash + (c << 4) + (c >> 4)) * 11;
}
static inline unsigned long end_name_hash(unsigned long hash) { return static_cast<u32>(hash); }

// Names up to this length (plus the NUL) live inside the dentry.
constexpr unsigned int DNAME_INLINE_LEN = 32;

struct dentry {
	unsigned int d_flags;	   // DCACHE_* bits; d_lock
	seqcount_t d_seq;	   // moves on name, parent or inode changes
	struct hlist_bl_node d_hash; // in the hash table; pprev NULL = unhashed
	struct dentry *d_parent;   // itself for a root
	struct qstr d_name;
	struct inode *d_inode;	   // NULL for a negative entry
	unsigned char d_iname[DNAME_INLINE_LEN];
	struct lockref d_lockref;  // d_lock and the reference count
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	unsigned long d_time;	   // the file system's
	void *d_fsdata;		   // the file system's
	struct list_head d_lru;	   // LRU or shrink list
	struct list_head d_child;  // in the parent's d_subdirs
	struct list_head d_subdirs; // the children
	union {
		struct hlist_node d_alias; // in the inode's i_dentry
		struct callback_head d_rcu;
	} d_u;
};

#define d_lock d_lockref.lock

struct dentry_operations {
	int (*d_revalidate)(struct dentry *dentry, unsigned int flags);
	int (*d_weak_revalidate)(struct dentry *dentry, unsigned int flags);
	int (*d_hash)(const struct dentry *parent, struct qstr *name);
	int (*d_compare)(const struct dentry *parent, const struct dentry *dentry, unsigned int len,
			 const char *str, const struct qstr *name);
	int (*d_delete)(const struct dentry *dentry);
	void (*d_release)(struct dentry *dentry);
	void (*d_prune)(struct dentry *dentry);
	void (*d_iput)(struct dentry *dentry, struct inode *inode);
	char *(*d_dname)(struct dentry *dentry, char *buffer, int buflen);
	struct vfsmount *(*d_automount)(struct path *path);
	int (*d_manage)(struct dentry *dentry, bool rcu);
} __aligned(64);

// d_flags.
#define DCACHE_OP_HASH 0x00000001U
#define DCACHE_OP_COMPARE 0x00000002U
#define DCACHE_OP_REVALIDATE 0x00000004U
#define DCACHE_OP_DELETE 0x00000008U
#define DCACHE_OP_PRUNE 0x00000010U
#define DCACHE_DISCONNECTED 0x00000020U
#define DCACHE_REFERENCED 0x00000040U
#define DCACHE_RCUACCESS 0x00000080U
#define DCACHE_CANT_MOUNT 0x00000100U
#define DCACHE_GENOCIDE 0x00000200U
#define DCACHE_SHRINK_LIST 0x00000400U
#define DCACHE_OP_WEAK_REVALIDATE 0x00000800U
#define DCACHE_NFSFS_RENAMED 0x00001000U
#define DCACHE_COOKIE 0x00002000U // has a directory-entry cookie
#define DCACHE_FSNOTIFY_PARENT_WATCHED 0x00004000U
#define DCACHE_DENTRY_KILLED 0x00008000U
#define DCACHE_MOUNTED 0x00010000U
#define DCACHE_NEED_AUTOMOUNT 0x00020000U
#define DCACHE_MANAGE_TRANSIT 0x00040000U
#define DCACHE_MANAGED_DENTRY (DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)
#define DCACHE_LRU_LIST 0x00080000U
#define DCACHE_ENTRY_TYPE 0x00700000U
#define DCACHE_MISS_TYPE 0x00000000U
#define DCACHE_DIRECTORY_TYPE 0x00100000U
#define DCACHE_AUTODIR_TYPE 0x00200000U
#define DCACHE_SYMLINK_TYPE 0x00300000U
#define DCACHE_FILE_TYPE 0x00400000U
#define DCACHE_MAY_FREE 0x00800000U

static_assert((DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE | DCACHE_OP_DELETE |
	       DCACHE_OP_PRUNE | DCACHE_OP_WEAK_REVALIDATE) == 0x81f);

static inline bool IS_ROOT(const struct dentry *d) { return d == d->d_parent; }
static inline bool d_unhashed(const struct dentry *d) { return hlist_bl_unhashed(&d->d_hash); }
static inline bool d_unlinked(const struct dentry *d) { return d_unhashed(d) && !IS_ROOT(d); }
static inline bool d_mountpoint(const struct dentry *d) { return READ_ONCE(d->d_flags) & DCACHE_MOUNTED; }
static inline unsigned int __d_entry_type(const struct dentry *d) { return READ_ONCE(d->d_flags) & DCACHE_ENTRY_TYPE; }
static inline bool d_can_lookup(const struct dentry *d) { return __d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }
static inline bool d_is_autodir(const struct dentry *d) { return __d_entry_type(d) == DCACHE_AUTODIR_TYPE; }
static inline bool d_is_dir(const struct dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_symlink(const struct dentry *d) { return __d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
static inline bool d_is_file(const struct dentry *d) { return __d_entry_type(d) == DCACHE_FILE_TYPE; }
static inline bool d_is_negative(const struct dentry *d) { return __d_entry_type(d) == DCACHE_MISS_TYPE; }
static inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
static inline bool d_managed(const struct dentry *d) { return READ_ONCE(d->d_flags) & DCACHE_MANAGED_DENTRY; }
static inline bool d_really_is_negative(const struct dentry *d) { return d->d_inode == nullptr; }
static inline bool d_really_is_positive(const struct dentry *d) { return d->d_inode != nullptr; }
static inline struct inode *d_inode(const struct dentry *d) { return d->d_inode; }
static inline struct inode *d_inode_rcu(const struct dentry *d) { return READ_ONCE(d->d_inode); }

static inline unsigned int d_count(const struct dentry *d) { return d->d_lockref.count; }

// Advances d_seq by two, as one finished change; d_lock held.
static inline void dentry_rcuwalk_barrier(struct dentry *d)
{
	write_seqcount_begin(&d->d_seq);
	write_seqcount_end(&d->d_seq);
}

// The hook a file system uses to keep its own dentry state live: a
// reference without the lock while the lock is free.
static inline struct dentry *dget_dlock(struct dentry *dentry)
{
	if (dentry)
		dentry->d_lockref.count++;
	return dentry;
}

static inline struct dentry *dget(struct dentry *dentry)
{
	if (dentry)
		lockref_get(&dentry->d_lockref);
	return dentry;
}

static inline bool d_unhashed_or_dead(const struct dentry *d) { return d_unhashed(d) || __lockref_is_dead(&d->d_lockref); }

// Results of the tree-walk callbacks.
enum d_walk_ret {
	D_WALK_CONTINUE,
	D_WALK_QUIT,
	D_WALK_NORETRY,
	D_WALK_SKIP,
};

// The numbers shown in /proc/sys/fs/dentry-state.
struct dentry_stat_t {
	long nr_dentry;
	long nr_unused;
	long age_limit;	 // 45 seconds
	long want_pages; // never used
	long dummy[2];
};

extern "C" {
extern seqlock_t rename_lock;
extern struct dentry_stat_t dentry_stat;
extern int sysctl_vfs_cache_pressure;
// 4096-byte path-name buffers.
extern struct kmem_cache *names_cachep;

// Allocation.
struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_make_root(struct inode *root_inode);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);

// Instantiation: the caller's inode reference passes to the dentry.
void d_instantiate(struct dentry *dentry, struct inode *inode);
int d_instantiate_no_diralias(struct dentry *dentry, struct inode *inode);
struct dentry *d_instantiate_unique(struct dentry *dentry, struct inode *inode);
void d_tmpfile(struct dentry *dentry, struct inode *inode);
// The type bits an inode gives its dentries.
unsigned int d_flags_for_inode(struct inode *inode);

// Lookup.
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);
int d_validate(struct dentry *dentry, struct dentry *dparent);
void dentry_update_name_case(struct dentry *dentry, struct qstr *name);
// The first alias of an inode with a reference, or NULL.
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_find_any_alias(struct inode *inode);

// Hashing.
void d_rehash(struct dentry *dentry);
void __d_rehash(struct dentry *dentry, struct hlist_bl_head *b);
void _d_rehash(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void __d_drop(struct dentry *dentry);
int d_set_mounted(struct dentry *dentry);
// The bucket of a (parent, hash) pair.
struct hlist_bl_head *d_hash(const struct dentry *parent, unsigned int hash);

// Release, LRU and shrinking.
void dput(struct dentry *dentry);
struct dentry *dget_parent(struct dentry *dentry);
void d_delete(struct dentry *dentry);
int d_invalidate(struct dentry *dentry);
int check_submounts_and_drop(struct dentry *dentry);
int have_submounts(struct dentry *parent);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_sb(struct super_block *sb);
long prune_dcache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid);
void shrink_dcache_for_umount(struct super_block *sb);
void d_genocide(struct dentry *root);
void d_prune_aliases(struct inode *inode);
// Walks the tree below parent (see the d_walk_ret results).
void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
	    void (*finish)(void *));

// Sysctl handler of "dentry-state".
struct ctl_table;
int proc_nr_dentry(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
long get_nr_dentry(void);
long get_nr_dentry_unused(void);

// Start-up.
void vfs_caches_init_early(void);
void vfs_caches_init(unsigned long mempages);
}

// Instantiates and hashes: the usual end of a file system's lookup.
static inline void d_add(struct dentry *entry, struct inode *inode)
{
	d_instantiate(entry, inode);
	d_rehash(entry);
}

static inline struct dentry *d_add_unique(struct dentry *entry, struct inode *inode)
{
	struct dentry *res = d_instantiate_unique(entry, inode);
	d_rehash(res ? res : entry);
	return res;
}

static inline void dont_mount(struct dentry *dentry)
{
	SpinLockGuard guard(dentry->d_lock);
	dentry->d_flags |= DCACHE_CANT_MOUNT;
}

static inline bool cant_mount(const struct dentry *dentry) { return dentry->d_flags & DCACHE_CANT_MOUNT; }

// ---- Moves, aliases and path names (namei) ----
extern "C" {
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_materialise_unique(struct dentry *dentry, struct inode *inode);
struct dentry *d_obtain_alias(struct inode *inode);
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *d_absolute_path(const struct path *path, char *buf, int buflen);
char *d_path(const struct path *path, char *buf, int buflen);
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);
char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...);
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen);
char *dentry_path(struct dentry *dentry, char *buf, int buflen);
}
// ---- end of the namei section ----
