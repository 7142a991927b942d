// Files, inodes and their page-cache mappings: the fields the memory
// manager reads and writes so far; the file-system code completes these
// records in place.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/mutex.h>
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

// The page cache of one object, with the mappings of it.
struct address_space {
	struct inode *host;
	// Shared mappings that may write; negative while the object is sealed
	// against them.
	atomic_t i_mmap_writable;
	// Linear mappings of the object, by page offset; i_mmap_mutex.
	struct rb_root i_mmap;
	// Nonlinear mappings; i_mmap_mutex.
	struct list_head i_mmap_nonlinear;
	struct mutex i_mmap_mutex;
	struct backing_dev_info *backing_dev_info;
	// AS_* bits, changed atomically.
	unsigned long flags;
};

// address_space flag bits: the mapping's i_mmap_mutex is held by
// mm_take_all_locks.
#define AS_MM_ALL_LOCKS 26

struct inode {
	unsigned short i_mode;
	// Owner and group, in the global ID space.
	kuid_t i_uid;
	kgid_t i_gid;
	unsigned int i_flags;
	struct super_block *i_sb;
	struct address_space *i_mapping;
	// Writers when positive, write denials (mapped executables) when
	// negative.
	atomic_t i_writecount;
	struct address_space i_data;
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

// ---- Open files: file, file_operations, dir_context (file layer) ----

#include <varno/llist.h>
#include <varno/pid.h>
#include <varno/path.h>
#include <varno/rcupdate.h>

#define __user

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
// The owner a flush is told about: the descriptor table closing the file.
using fl_owner_t = struct files_struct *;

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
