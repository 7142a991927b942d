// tmpfs: the file system that keeps its files in page-cache pages only,
// and the unlinked internal files built on it (shared anonymous mappings,
// memfd files, kernel users).
#pragma once

#include <varno/swapops.h>

#include <varno/fs.h>
#include <varno/shared_policy.h>
#include <varno/mm.h>
#include <varno/percpu_counter.h>
#include <varno/shmem_options.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/xattr.h>

struct file;
struct page;
struct user_struct;
struct vm_area_struct;

// Mapping flag bits tmpfs keeps in shmem_inode_info::flags: the file's
// memory is committed page by page; the file is locked in memory.
inline constexpr unsigned long SHMEM_NORESERVE = VMA_NO_RESERVE;
inline constexpr unsigned long SHMEM_LOCKED = VMA_LOCKED;

// The magic number statfs reports.
inline constexpr unsigned long TMPFS_MAGIC = 0x01021994;

// File seals.
inline constexpr unsigned int F_SEAL_SEAL = 0x1;
inline constexpr unsigned int F_SEAL_SHRINK = 0x2;
inline constexpr unsigned int F_SEAL_GROW = 0x4;
inline constexpr unsigned int F_SEAL_WRITE = 0x8;
inline constexpr unsigned int F_SEAL_ALL = 0xF;

// A short symbolic link target, terminating zero included, is kept in the
// inode record; a longer one in page 0.
inline constexpr size_t SHORT_SYMLINK_LEN = 128;

// The largest file, in pages: 2^51 - 1.
inline constexpr unsigned long SHMEM_MAX_INDEX = (1UL << 51) - 1;

// How a page request treats a hole or a page that is not up to date.
enum sgp_type {
	SGP_READ,   // never allocate for a hole
	SGP_CACHE,  // allocate and zero-fill a hole
	SGP_DIRTY,  // as SGP_CACHE, and dirty a newly zeroed page
	SGP_WRITE,  // the caller writes the page; size not checked
	SGP_FALLOC, // preallocation; size not checked
};

// A preallocation or hole punch in progress, published in i_private.
struct shmem_falloc {
	wait_queue_head_t *waitq; // set for a hole punch
	pgoff_t start;
	pgoff_t next;
	pgoff_t nr_falloced;
	pgoff_t nr_unswapped;
};

struct shmem_inode_info {
	spinlock_t lock; // flags, alloced, swapped, i_blocks
	unsigned int seals;
	unsigned long flags;
	unsigned long alloced;
	union {
		unsigned long swapped;
		char *symlink;
	};
	struct shared_policy policy; // the file's NUMA policies by page range
	struct list_head swaplist;
	struct simple_xattrs xattrs; // "security." and "trusted." attributes
	struct inode vfs_inode;
};

// One mounted instance.
struct shmem_sb_info {
	unsigned long max_blocks; // 0: no limit
	struct percpu_counter used_blocks;
	unsigned long max_inodes; // 0: no limit
	unsigned long free_inodes;
	spinlock_t stat_lock;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	struct mempolicy *mpol;
};

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode_info, vfs_inode);
}

extern "C" {
int shmem_init(void);
int shmem_zero_setup(struct vm_area_struct *vma);
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, gfp_t gfp,
		      unsigned int *fault_type);
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
bool shmem_mapping(struct address_space *mapping);
// Locks the file in memory, charging its size to user (-ENOMEM when the
// user's allowance is spent), or, given the user charged, unlocks it.
int shmem_lock(struct file *file, int lock, struct user_struct *user);
void shmem_unlock_mapping(struct address_space *mapping);
// Swapoff's hand-back of a locked, referenced swap-cache page to the tmpfs
// file that holds its slot; unlocks and releases the page; 0 or an error.
int shmem_unuse(swp_entry_t swap, struct page *page);
int shmem_fill_super(struct super_block *sb, void *data, int silent);
int shmem_add_seals(struct file *file, unsigned int seals);
int shmem_get_seals(struct file *file);
long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
}
