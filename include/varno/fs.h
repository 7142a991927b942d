// Files, inodes and their page-cache mappings: the fields the memory
// manager reads and writes so far; the file-system code completes these
// records in place.
#pragma once

#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/radix-tree.h>
#include <varno/spinlock_types.h>
#include <varno/rbtree.h>
#include <varno/types.h>
#include <varno/uidgid.h>

struct cred;

extern "C" {
// The largest number of descriptors a process may have open (sysctl
// "nr_open").
extern unsigned int sysctl_nr_open;
}

struct filename;
struct file;
struct inode;
struct vm_area_struct;
struct super_block;

// f_mode bits (the rest are with struct file).
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2
#define FMODE_EXEC 0x20

// i_flags bits.
#define S_APPEND 0x4

// ---- Page cache: address_space and its operations (pagecache) ----

struct page;
struct kiocb;
struct iov_iter;
struct writeback_control;
struct swap_info_struct;

// The page operations of a cache's owner; slots in this order.
struct address_space_operations {
	int (*writepage)(struct page *page, struct writeback_control *wbc);
	int (*readpage)(struct file *file, struct page *page);
	int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
	// Marks a page dirty; 1 when this call dirtied it.
	int (*set_page_dirty)(struct page *page);
	int (*readpages)(struct file *file, struct address_space *mapping, struct list_head *pages,
			 unsigned int nr_pages);
	int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			   unsigned int flags, struct page **pagep, void **fsdata);
	int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			 unsigned int copied, struct page *page, void *fsdata);
	sector_t (*bmap)(struct address_space *mapping, sector_t block);
	void (*invalidatepage)(struct page *page, unsigned int offset, unsigned int length);
	int (*releasepage)(struct page *page, gfp_t gfp);
	void (*freepage)(struct page *page);
	ssize_t (*direct_IO)(int rw, struct kiocb *iocb, struct iov_iter *iter, loff_t offset);
	int (*get_xip_mem)(struct address_space *mapping, pgoff_t pgoff, int create, void **kmem,
			   unsigned long *pfn);
	int (*migratepage)(struct address_space *mapping, struct page *newpage, struct page *page, int mode);
	int (*launder_page)(struct page *page);
	int (*is_partially_uptodate)(struct page *page, unsigned long from, unsigned long count);
	void (*is_dirty_writeback)(struct page *page, bool *dirty, bool *writeback);
	int (*error_remove_page)(struct address_space *mapping, struct page *page);
	int (*swap_activate)(struct swap_info_struct *sis, struct file *file, sector_t *span);
	void (*swap_deactivate)(struct file *file);
};

// readpage's answer for a page that was truncated under it: look it up
// again. write_begin flags: the source is kernel memory; allocate without
// re-entering file systems.
#define AOP_WRITEPAGE_ACTIVATE 0x80000
#define AOP_TRUNCATED_PAGE 0x80001
#define AOP_FLAG_UNINTERRUPTIBLE 0x1
#define AOP_FLAG_CONT_EXPAND 0x2 // called from generic_cont_expand_simple
#define AOP_FLAG_NOFS 0x4

// The page cache of one object, with the mappings of it.
struct address_space {
	struct inode *host;
	// Pages (and shadow entries of evicted pages) by page index; tags 0
	// dirty, 1 writeback, 2 to-write.
	struct radix_tree_root page_tree;
	// Guards page_tree, nrpages and nrshadows; taken with interrupts off.
	spinlock_t tree_lock;
	// Shared mappings that may write; negative while the object is sealed
	// against them.
	atomic_t i_mmap_writable;
	// Linear mappings of the object, by page offset; i_mmap_mutex.
	struct rb_root i_mmap;
	// Nonlinear mappings; i_mmap_mutex.
	struct list_head i_mmap_nonlinear;
	struct mutex i_mmap_mutex;
	unsigned long nrpages;
	unsigned long nrshadows;
	// Where cyclic writeback resumes.
	pgoff_t writeback_index;
	const struct address_space_operations *a_ops;
	// Bits 0-24: allocation mask of the pages; above: AS_* bits, changed
	// atomically.
	unsigned long flags;
	struct backing_dev_info *backing_dev_info;
	spinlock_t private_lock;
	struct list_head private_list;
	void *private_data;
};

// address_space flag bits.
enum mapping_flags {
	AS_EIO = 25,          // an asynchronous write failed with an I/O error
	AS_ENOSPC = 26,       // an asynchronous write failed for lack of space
	AS_MM_ALL_LOCKS = 27, // the i_mmap_mutex is held by mm_take_all_locks
	AS_UNEVICTABLE = 28,
	AS_BALLOON_MAP = 29,
	AS_EXITING = 30, // final truncation has begun: no shadow entries
};

// Per open file: the readahead window and the sequential-read memory.
struct file_ra_state {
	pgoff_t start;            // first page of the current window
	unsigned int size;        // pages in the window
	unsigned int async_size;  // the last async_size pages are read ahead
	unsigned int ra_pages;    // readahead maximum (0: off)
	unsigned int mmap_miss;   // mapping-fault miss balance
	loff_t prev_pos;          // byte after the last read; -1 at first
};

// ---- end of the page-cache section ----

// ---- Inodes: struct inode, inode_operations and the inode cache (dcache) ----

#include <varno/list_bl.h>
#include <varno/rcupdate.h>
#include <uapi/varno/time.h>

struct dentry;
struct posix_acl;
struct file_lock;
struct dquot;
struct pipe_inode_info;
struct block_device;
struct cdev;
struct nameidata;
struct vfsmount;
struct kstat;
struct iattr;
struct fiemap_extent_info;
struct path;

// Space in 512-byte units. Host test programs keep the C library's
// blkcnt_t and read the kernel's as kern_blkcnt_t (kapi.h renames it).
#if __STDC_HOSTED__
using kern_blkcnt_t = u64;
#else
using blkcnt_t = u64;
#endif

// The inode's operations; a NULL slot is not supported.
struct inode_operations {
	struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
	void *(*follow_link)(struct dentry *dentry, struct nameidata *nd);
	int (*permission)(struct inode *inode, int mask);
	struct posix_acl *(*get_acl)(struct inode *inode, int type);
	int (*readlink)(struct dentry *dentry, char __user *buffer, int buflen);
	void (*put_link)(struct dentry *dentry, struct nameidata *nd, void *cookie);
	int (*create)(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
	int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
	int (*unlink)(struct inode *dir, struct dentry *dentry);
	int (*symlink)(struct inode *dir, struct dentry *dentry, const char *symname);
	int (*mkdir)(struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*rmdir)(struct inode *dir, struct dentry *dentry);
	int (*mknod)(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev);
	int (*rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry);
	int (*rename2)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		       struct dentry *new_dentry, unsigned int flags);
	int (*setattr)(struct dentry *dentry, struct iattr *attr);
	int (*getattr)(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
	int (*setxattr)(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
	ssize_t (*getxattr)(struct dentry *dentry, const char *name, void *buffer, size_t size);
	ssize_t (*listxattr)(struct dentry *dentry, char *buffer, size_t size);
	int (*removexattr)(struct dentry *dentry, const char *name);
	int (*fiemap)(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len);
	int (*update_time)(struct inode *inode, struct timespec *time, int flags);
	int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file, unsigned int open_flag,
			   umode_t create_mode, int *opened);
	int (*tmpfile)(struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*set_acl)(struct inode *inode, struct posix_acl *acl, int type);
} __aligned(64);

struct inode {
	umode_t i_mode;
	unsigned short i_opflags; // IOP_* bits cached by the path walk
	// Owner and group, in the global ID space.
	kuid_t i_uid;
	kgid_t i_gid;
	unsigned int i_flags; // S_* behaviour bits
	struct posix_acl *i_acl;
	struct posix_acl *i_default_acl;
	const struct inode_operations *i_op;
	struct super_block *i_sb;
	struct address_space *i_mapping;
	void *i_security;
	unsigned long i_ino;
	// The link count: read through i_nlink, written only by the link-count
	// calls (set_nlink and friends) through __i_nlink.
	union {
		const unsigned int i_nlink;
		unsigned int __i_nlink;
	};
	dev_t i_rdev;
	loff_t i_size;
	struct timespec i_atime;
	struct timespec i_mtime;
	struct timespec i_ctime;
	// i_state, the hash linkage, i_version, i_bytes, i_blocks and the zero
	// crossings of i_count.
	spinlock_t i_lock;
	unsigned short i_bytes;
	unsigned int i_blkbits;
	u64 i_blocks; // blkcnt_t
	unsigned long i_state; // I_* bits; i_lock
	struct mutex i_mutex;
	unsigned long dirtied_when; // jiffies of the first dirtying
	struct hlist_node i_hash;
	struct list_head i_wb_list; // on a backing device's dirty lists
	struct list_head i_lru;	    // on s_inode_lru or a dispose list
	struct list_head i_sb_list; // on s_inodes
	union {
		struct hlist_head i_dentry; // the dentries naming it
		struct callback_head i_rcu;
	};
	u64 i_version;
	atomic_t i_count;
	atomic_t i_dio_count;
	// Writers when positive, write denials (mapped executables) when
	// negative.
	atomic_t i_writecount;
	const struct file_operations *i_fop; // given to files opened on it
	struct file_lock *i_flock;
	struct address_space i_data;
	struct dquot *i_dquot[2];
	struct list_head i_devices;
	union {
		struct pipe_inode_info *i_pipe;
		struct block_device *i_bdev;
		struct cdev *i_cdev;
	};
	u32 i_generation;
	u32 i_fsnotify_mask;
	struct hlist_head i_fsnotify_marks;
	void *i_private; // the file system's
};

// i_state bits.
#define I_DIRTY_SYNC (1UL << 0)
#define I_DIRTY_DATASYNC (1UL << 1)
#define I_DIRTY_PAGES (1UL << 2)
#define __I_NEW 3
#define I_NEW (1UL << __I_NEW)
#define I_WILL_FREE (1UL << 4)
#define I_FREEING (1UL << 5)
#define I_CLEAR (1UL << 6)
#define __I_SYNC 7
#define I_SYNC (1UL << __I_SYNC)
#define I_REFERENCED (1UL << 8)
#define __I_DIO_WAKEUP 9
#define I_DIO_WAKEUP (1UL << __I_DIO_WAKEUP)
#define I_LINKABLE (1UL << 10)
#define I_DIRTY (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)

// i_flags bits (S_APPEND is above).
#define S_SYNC 0x1
#define S_NOATIME 0x2
#define S_IMMUTABLE 0x8
#define S_DEAD 0x10
#define S_NOQUOTA 0x20
#define S_DIRSYNC 0x40
#define S_NOCMTIME 0x80
#define S_SWAPFILE 0x100
#define S_PRIVATE 0x200
#define S_IMA 0x400
#define S_AUTOMOUNT 0x800
#define S_NOSEC 0x1000

// i_opflags bits.
#define IOP_FASTPERM 0x0001
#define IOP_LOOKUP 0x0002
#define IOP_NOFOLLOW 0x0004

// update_time flags.
#define S_ATIME 1
#define S_MTIME 2
#define S_CTIME 4
#define S_VERSION 8

// i_acl / i_default_acl: not read yet.
#define ACL_NOT_CACHED (reinterpret_cast<struct posix_acl *>(-1L))

// The record of /proc/sys/fs/inode-nr and inode-state.
struct inodes_stat_t {
	long nr_inodes;
	long nr_unused;
	long dummy[5];
};

static inline void i_size_write(struct inode *inode, loff_t size) { WRITE_ONCE(inode->i_size, size); }
static inline loff_t i_size_read(const struct inode *inode) { return READ_ONCE(inode->i_size); }
static inline bool inode_unhashed(const struct inode *inode) { return !inode->i_hash.pprev; }

extern "C" {
extern struct inodes_stat_t inodes_stat;
extern spinlock_t inode_sb_list_lock;
extern const struct address_space_operations empty_aops;
extern const struct file_operations def_chr_fops;
extern const struct file_operations def_blk_fops;
extern const struct file_operations pipefifo_fops;
extern const struct file_operations bad_sock_fops;

// Start-up.
void inode_init_early(void);
void inode_init(void);

// Allocation, lookup and references.
void address_space_init_once(struct address_space *mapping);
void inode_init_once(struct inode *inode);
int inode_init_always(struct super_block *sb, struct inode *inode);
struct inode *new_inode_pseudo(struct super_block *sb);
struct inode *new_inode(struct super_block *sb);
void inode_sb_list_add(struct inode *inode);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void __remove_inode_hash(struct inode *inode);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			   int (*set)(struct inode *, void *), void *data);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
		       void *data);
int insert_inode_locked(struct inode *inode);
int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			 void *data);
void unlock_new_inode(struct inode *inode);
struct inode *igrab(struct inode *inode);
void __iget(struct inode *inode);
void ihold(struct inode *inode);
void iput(struct inode *inode);
unsigned long iunique(struct super_block *sb, unsigned long max_reserved);
unsigned int get_next_ino(void);
int generic_delete_inode(struct inode *inode);
void clear_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
bool invalidate_inodes(struct super_block *sb, bool kill_dirty);
long prune_icache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid);
void inode_add_lru(struct inode *inode);
void inode_lru_list_del(struct inode *inode);
void free_inode_nonrcu(struct inode *inode);
void __destroy_inode(struct inode *inode);

// Per-inode services.
void touch_atime(const struct path *path);
int file_update_time(struct file *file);
bool file_update_time_due(struct file *file);
int update_time(struct inode *inode, struct timespec *time, int flags);
int should_remove_suid(struct dentry *dentry);
int file_remove_suid(struct file *file);
int inode_needs_sync(struct inode *inode);
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);
void inc_nlink(struct inode *inode);
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
bool inode_owner_or_capable(const struct inode *inode);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
void inode_dio_wait(struct inode *inode);
void inode_dio_done(struct inode *inode);
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
sector_t bmap(struct inode *inode, sector_t block);
int inode_wait(void *word);
void wait_on_inode(struct inode *inode);
long get_nr_dirty_inodes(void);
long get_nr_inodes(void);
long get_nr_inodes_unused(void);
struct ctl_table;
int proc_nr_inodes(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// The current time cut to the superblock's granularity.
struct timespec current_fs_time(struct super_block *sb);

// Bad inodes.
void make_bad_inode(struct inode *inode);
int is_bad_inode(struct inode *inode);
void iget_failed(struct inode *inode);

// Writeback of dirty inodes.
void __mark_inode_dirty(struct inode *inode, int flags);
int write_inode_now(struct inode *inode, int sync);
int sync_inode(struct inode *inode, struct writeback_control *wbc);
int sync_inode_metadata(struct inode *inode, int wait);
void inode_wait_for_writeback(struct inode *inode);
void inode_wb_list_del(struct inode *inode);
}

static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
static inline void remove_inode_hash(struct inode *inode)
{
	if (!inode_unhashed(inode))
		__remove_inode_hash(inode);
}
static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }
static inline void inode_inc_link_count(struct inode *inode)
{
	inc_nlink(inode);
	mark_inode_dirty(inode);
}
static inline void inode_dec_link_count(struct inode *inode)
{
	drop_nlink(inode);
	mark_inode_dirty(inode);
}
static inline void inode_dio_begin(struct inode *inode) { atomic_inc(&inode->i_dio_count); }

// ---- end of the inode section ----

// ---- Open files: file, file_operations, dir_context (file layer) ----

#include <varno/llist.h>
#include <varno/pid.h>
#include <varno/path.h>
#include <varno/rcupdate.h>

struct dir_context;
struct fasync_struct;
struct iovec;
struct iov_iter;
struct page;
struct file_lock;
struct files_struct;
struct kiocb;
struct module;
struct pipe_inode_info;
struct poll_table_struct;
struct seq_file;
struct eventfd_ctx;

using fmode_t = unsigned int;
// The owner of a lock, and the owner a flush is told about: the descriptor
// table of a process, or an open file for locks owned by the open file.
using fl_owner_t = void *;

// f_mode bits (values fixed; the block layer owns NDELAY/EXCL/WRITE_IOCTL).
#define FMODE_LSEEK 0x4
#define FMODE_PREAD 0x8
#define FMODE_PWRITE 0x10
#define FMODE_NDELAY 0x40
#define FMODE_EXCL 0x80
#define FMODE_WRITE_IOCTL 0x100
#define FMODE_RANDOM 0x1000
#define FMODE_UNSIGNED_OFFSET 0x2000
#define FMODE_PATH 0x4000
#define FMODE_ATOMIC_POS 0x8000
#define FMODE_WRITER 0x10000
#define FMODE_CAN_READ 0x20000
#define FMODE_CAN_WRITE 0x40000
#define FMODE_NONOTIFY 0x1000000

// No single read, write, vector or sendfile moves more than this.
#define MAX_RW_COUNT 0x7ffff000L

// Who receives SIGIO/SIGURG for a file.
struct fown_struct {
	rwlock_t lock;
	struct pid *pid; // referenced
	enum pid_type pid_type; // PIDTYPE_MAX: one thread
	kuid_t uid, euid; // of the task that set the owner
	int signum; // 0: plain SIGIO
};

// Emits one directory entry: (ctx, name, length, position, inode number,
// type code) -> 0 to go on, negative to stop.
typedef int (*filldir_t)(struct dir_context *, const char *, int, loff_t, u64, unsigned int);
struct dir_context {
	filldir_t actor;
	loff_t pos;
};

// The operations of an open file; a NULL slot is not supported.
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	ssize_t (*aio_read)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
	ssize_t (*aio_write)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
	ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
	ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
	int (*iterate)(struct file *, struct dir_context *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, fl_owner_t id);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, loff_t, loff_t, int datasync);
	int (*aio_fsync)(struct kiocb *, int datasync);
	int (*fasync)(int, struct file *, int);
	int (*lock)(struct file *, int, struct file_lock *);
	ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
	unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long,
					   unsigned long);
	int (*check_flags)(int);
	int (*flock)(struct file *, int, struct file_lock *);
	ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int);
	ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int);
	int (*setlease)(struct file *, long, struct file_lock **);
	long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
	int (*show_fdinfo)(struct seq_file *m, struct file *f);
};

// One open file.
struct file {
	union {
		struct llist_node fu_llist;
		struct callback_head fu_rcuhead;
	} f_u;
	struct path f_path;
	struct inode *f_inode;
	const struct file_operations *f_op;
	// f_flags changes, SEEK_CUR of the generic seek, async-list changes.
	spinlock_t f_lock;
	atomic_long_t f_count;
	unsigned int f_flags;
	fmode_t f_mode;
	struct mutex f_pos_lock;
	loff_t f_pos;
	struct fown_struct f_owner;
	// The credentials of the opener, counted.
	const struct cred *f_cred;
	struct file_ra_state f_ra;
	u64 f_version;
	void *f_security;
	void *private_data;
	struct list_head f_ep_links;
	struct list_head f_tfile_llink;
	struct address_space *f_mapping;
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

static inline struct file *get_file(struct file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}

#define file_count(x) atomic_long_read(&(x)->f_count)

// The file limit: allocated files (refreshed when "file-nr" is read), 0,
// and the maximum ("file-max").
struct files_stat_struct {
	unsigned long nr_files;
	unsigned long nr_free_files;
	unsigned long max_files;
};
#define NR_FILE 8192

// Asynchronous-notification list entry of one interested file.
struct fasync_struct {
	spinlock_t fa_lock;
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	struct file *fa_file;
	struct callback_head fa_rcu;
};
#define FASYNC_MAGIC 0x4601

// The reasons kill_fasync and send_sigio pass (the si_code of a queued
// signal).
#define POLL_IN 0x20001
#define POLL_OUT 0x20002
#define POLL_MSG 0x20003
#define POLL_ERR 0x20004
#define POLL_PRI 0x20005
#define POLL_HUP 0x20006

extern "C" {
extern struct files_stat_struct files_stat;
extern const struct file_operations empty_fops;

// Open-file objects.
void files_init(unsigned long mempages);
struct file *get_empty_filp(void);
struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop);
void __fput_sync(struct file *file);
void put_filp(struct file *file);
unsigned long get_max_files(void);

// Opening and closing.
struct filename;
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name, int flags);
struct file *dentry_open(const struct path *path, int flags, const struct cred *cred);
int do_dentry_open(struct file *f, int (*open)(struct inode *, struct file *), const struct cred *cred);
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
		int *opened);
int finish_no_open(struct file *file, struct dentry *dentry);
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
int open_check_o_direct(struct file *f);
int filp_close(struct file *filp, fl_owner_t id);
long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode);
int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp);
long vfs_truncate(const struct path *path, loff_t length);
int do_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
int chmod_common(const struct path *path, umode_t mode);
int chown_common(const struct path *path, uid_t user, gid_t group);
// Write access to an inode: -ETXTBSY while it is executed.
int get_write_access(struct inode *inode);
void put_write_access(struct inode *inode);

// Reading, writing, seeking.
int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t do_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos);
ssize_t do_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos);
ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos);
ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos);
ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos);
ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos);
ssize_t rw_copy_check_uvector(int type, const struct iovec __user *uvector, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);

// Directory reading.
int iterate_dir(struct file *file, struct dir_context *ctx);

// File owners and asynchronous notification.
int f_setown(struct file *filp, unsigned long arg, int force);
int __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force);
void f_delown(struct file *filp);
pid_t f_getown(struct file *filp);
void send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct fown_struct *fown);
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_entry);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *entry);
void kill_fasync(struct fasync_struct **fp, int sig, int band);

// ioctl.
int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
}

// ---- end of the open-file section ----

static inline void mapping_unmap_writable(struct address_space *mapping)
{
	atomic_dec(&mapping->i_mmap_writable);
}
// Refuses new shared mappings that may be made writable: 0, or -EBUSY
// while such mappings exist. A negative count keeps them out for good,
// until mapping_allow_writable gives the refusal back.
static inline int mapping_deny_writable(struct address_space *mapping)
{
	for (;;) {
		const int count = atomic_read(&mapping->i_mmap_writable);
		if (count > 0)
			return -EBUSY;
		if (atomic_cmpxchg(&mapping->i_mmap_writable, count, count - 1) == count)
			return 0;
	}
}
static inline void mapping_allow_writable(struct address_space *mapping)
{
	atomic_inc(&mapping->i_mmap_writable);
}
static inline void allow_write_access(struct file *file)
{
	if (file)
		atomic_inc(&file_inode(file)->i_writecount);
}

extern "C" {
// Wraps a kernel path name; an error pointer when out of memory.
struct filename *getname_kernel(const char *name);
void putname(struct filename *name);

// Drops a file reference; the last one releases the file.
void fput(struct file *file);
// A reference on the file of descriptor fd of the current task, or NULL.
struct file *fget(unsigned int fd);
// Registers a shared writable mapping: 0, or -EPERM while sealed.
int mapping_map_writable(struct address_space *mapping);
// Denies writers on the file's inode: 0, or -ETXTBSY when it is open for
// writing.
int deny_write_access(struct file *file);
}

// --- namei: attribute changes (iattr) ---
#include <uapi/varno/time.h>

// ia_valid bits of struct iattr.
#define ATTR_MODE (1u << 0)
#define ATTR_UID (1u << 1)
#define ATTR_GID (1u << 2)
#define ATTR_SIZE (1u << 3)
#define ATTR_ATIME (1u << 4)
#define ATTR_MTIME (1u << 5)
#define ATTR_CTIME (1u << 6)
#define ATTR_ATIME_SET (1u << 7)
#define ATTR_MTIME_SET (1u << 8)
#define ATTR_FORCE (1u << 9)     // skip the permission checks
#define ATTR_FILE (1u << 13)     // ia_file is set
#define ATTR_KILL_SUID (1u << 11)
#define ATTR_KILL_SGID (1u << 12)
#define ATTR_KILL_PRIV (1u << 14)
#define ATTR_OPEN (1u << 15)     // truncation made by an open
#define ATTR_TIMES_SET (1u << 16)

// A requested attribute change.
struct iattr {
	unsigned int ia_valid;
	umode_t ia_mode;
	kuid_t ia_uid;
	kgid_t ia_gid;
	loff_t ia_size;
	struct timespec ia_atime;
	struct timespec ia_mtime;
	struct timespec ia_ctime;
	// The open file the change comes through, or NULL.
	struct file *ia_file;
};

struct dentry;
extern "C" {
// Applies an attribute change; the caller holds the inode's i_mutex and
// write access to the mount.
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
int inode_change_ok(const struct inode *inode, struct iattr *attr);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
void setattr_copy(struct inode *inode, const struct iattr *attr);
}
// --- end namei ---

// ---- Superblocks and file-system types (mount) ----
#include <uapi/varno/fs.h>
#include <varno/list_bl.h>
#include <varno/list_lru.h>
#include <varno/percpu_counter.h>
#include <varno/quota.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/shrinker.h>
#include <varno/wait.h>

struct module;
struct dentry;
struct dentry_operations;
struct export_operations;
struct xattr_handler;
struct block_device;
struct backing_dev_info;
struct workqueue_struct;
struct kstatfs;
struct seq_file;
struct writeback_control;
struct page;
struct lock_class_key {
	char unused;
};

// file_system_type::fs_flags.
inline constexpr int FS_REQUIRES_DEV = 1;
inline constexpr int FS_BINARY_MOUNTDATA = 2;
inline constexpr int FS_HAS_SUBTYPE = 4;
inline constexpr int FS_USERNS_MOUNT = 8;
inline constexpr int FS_USERNS_DEV_MOUNT = 16;
inline constexpr int FS_RENAME_DOES_D_MOVE = 32768;

struct file_system_type {
	// Unique in the registry, without ".".
	const char *name;
	int fs_flags;
	// The root dentry of a new or found instance, or an error pointer.
	struct dentry *(*mount)(struct file_system_type *, int flags, const char *dev_name, void *data);
	// Shuts an instance down when its last active reference goes.
	void (*kill_sb)(struct super_block *);
	struct module *owner;
	// Next registered type; NULL while not registered.
	struct file_system_type *next;
	// All instances (super_block::s_instances).
	struct hlist_head fs_supers;
	struct lock_class_key s_lock_key;
	struct lock_class_key s_umount_key;
	struct lock_class_key s_vfs_rename_key;
	struct lock_class_key s_writers_key[3];
	struct lock_class_key i_lock_key;
	struct lock_class_key i_mutex_key;
	struct lock_class_key i_mutex_dir_key;
};

// Freeze levels (sb_writers::frozen). A writer at level L may enter while
// frozen is below L.
enum {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,     // ordinary writes: system calls that modify
	SB_FREEZE_PAGEFAULT = 2, // page faults that dirty pages
	SB_FREEZE_FS = 3,        // the file system's own writers
	SB_FREEZE_COMPLETE = 4,  // frozen
};
inline constexpr int SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

struct sb_writers {
	// Tasks inside a write section, per level 1 to 3.
	struct percpu_counter counter[SB_FREEZE_LEVELS];
	// The freezer waits here for the counters to reach zero.
	wait_queue_head_t wait;
	int frozen;
	// Writers wait here for the thaw.
	wait_queue_head_t wait_unfrozen;
};

// Disk-quota state of one instance (see varno/quota.h).
struct quota_info {
	unsigned int flags; // DQUOT_* per type; dq_state_lock
	struct mutex dqio_mutex;    // quota-file I/O
	struct mutex dqonoff_mutex; // turning quota on and off, info, writeback
	struct rw_semaphore dqptr_sem; // every inode's i_dquot
	struct inode *files[MAXQUOTAS]; // referenced while loaded or suspended
	struct mem_dqinfo info[MAXQUOTAS];
	const struct quota_format_ops *ops[MAXQUOTAS];
};

struct super_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *);
	void (*dirty_inode)(struct inode *, int flags);
	int (*write_inode)(struct inode *, struct writeback_control *wbc);
	int (*drop_inode)(struct inode *);
	void (*evict_inode)(struct inode *);
	void (*put_super)(struct super_block *);
	int (*sync_fs)(struct super_block *sb, int wait);
	int (*freeze_fs)(struct super_block *);
	int (*unfreeze_fs)(struct super_block *);
	int (*statfs)(struct dentry *, struct kstatfs *);
	int (*remount_fs)(struct super_block *, int *flags, char *data);
	void (*umount_begin)(struct super_block *);
	int (*show_options)(struct seq_file *, struct dentry *);
	int (*show_devname)(struct seq_file *, struct dentry *);
	int (*show_path)(struct seq_file *, struct dentry *);
	int (*show_stats)(struct seq_file *, struct dentry *);
	ssize_t (*quota_read)(struct super_block *, int type, char *data, size_t len, loff_t off);
	ssize_t (*quota_write)(struct super_block *, int type, const char *data, size_t len, loff_t off);
	int (*bdev_try_to_free_page)(struct super_block *, struct page *, gfp_t);
	long (*nr_cached_objects)(struct super_block *, int nid);
	long (*free_cached_objects)(struct super_block *, long nr_to_scan, int nid);
};

struct super_block {
	// Link in super_blocks, kept until the last passive reference goes.
	struct list_head s_list;
	// The block device's number, or an anonymous one (major 0).
	dev_t s_dev;
	unsigned char s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	const struct dquot_operations *dq_op;
	const struct quotactl_ops *s_qcop;
	const struct export_operations *s_export_op;
	// MS_ flags of the instance and the kernel's bits above them.
	unsigned long s_flags;
	unsigned long s_magic;
	struct dentry *s_root;
	// Held for writing across creation, remount, freezing and shut-down;
	// for reading by users that need a live instance.
	struct rw_semaphore s_umount;
	// Passive references, under sb_lock.
	int s_count;
	// Active references: one per mount.
	atomic_t s_active;
	void *s_security;
	const struct xattr_handler **s_xattr;
	// All inodes of the instance.
	struct list_head s_inodes;
	// Disconnected dentries.
	struct hlist_bl_head s_anon;
	// All mounts of the instance (mount::mnt_instance).
	struct list_head s_mounts;
	struct block_device *s_bdev;
	struct backing_dev_info *s_bdi;
	void *s_mtd;
	// Link in the type's fs_supers; unhashed once shut down.
	struct hlist_node s_instances;
	struct quota_info s_dquot;
	struct sb_writers s_writers;
	char s_id[32];
	u8 s_uuid[16];
	void *s_fs_info;
	unsigned int s_max_links;
	// Open mode of the block device (FMODE_ bits).
	unsigned int s_mode;
	// Time-stamp granularity in nanoseconds.
	u32 s_time_gran;
	// Serialises cross-directory renames.
	struct mutex s_vfs_rename_mutex;
	char *s_subtype;
	// Saved mount options (generic_show_options).
	char *s_options;
	const struct dentry_operations *s_d_op;
	int cleancache_poolid;
	struct shrinker s_shrink;
	// Inodes whose link count reached zero and that are not destroyed.
	atomic_long_t s_remove_count;
	// A remount to read-only is in progress.
	int s_readonly_remount;
	struct workqueue_struct *s_dio_done_wq;
	struct list_lru s_dentry_lru;
	struct list_lru s_inode_lru;
	struct callback_head rcu;
};

extern "C" {
extern struct list_head super_blocks;
extern spinlock_t sb_lock;

// File-system types.
[[nodiscard]] int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
struct file_system_type *__get_fs_type(const char *name, int len);
struct file_system_type *get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
int get_filesystem_list(char *buf);

// Instances.
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data);
int set_anon_super(struct super_block *s, void *data);
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
int ns_test_super(struct super_block *sb, void *data);
int ns_set_super(struct super_block *sb, void *data);
struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_ns(struct file_system_type *fs_type, int flags, void *data,
			int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
			  int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data);
void deactivate_super(struct super_block *sb);
void deactivate_locked_super(struct super_block *sb);
void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
void kill_block_super(struct super_block *sb);
void drop_super(struct super_block *sb);
struct super_block *get_super(struct block_device *bdev);
struct super_block *get_super_thawed(struct block_device *bdev);
struct super_block *get_active_super(struct block_device *bdev);
struct super_block *user_get_super(dev_t dev);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg);
bool grab_super_passive(struct super_block *sb);
int do_remount_sb(struct super_block *sb, int flags, void *data, int force);
void emergency_remount(void);
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
int sb_prepare_remount_readonly(struct super_block *sb);

// Mount options saved for generic_show_options.
int save_mount_options(struct super_block *sb, char *options);
void replace_mount_options(struct super_block *sb, char *options);
int generic_show_options(struct seq_file *m, struct dentry *root);

// Sync.
int sync_filesystem(struct super_block *sb);
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);
void emergency_sync(void);
}

static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void sb_end_pagefault(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_end_intwrite(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
static inline int sb_start_write_trylock(struct super_block *sb)
{
	return __sb_start_write(sb, SB_FREEZE_WRITE, false);
}
static inline void sb_start_pagefault(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true); }
static inline void sb_start_intwrite(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS, true); }

static inline bool sb_rdonly(const struct super_block *sb) { return sb->s_flags & MS_RDONLY; }
// ---- end of the superblock section ----
