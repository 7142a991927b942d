// File locks and leases: the lock record, the lock operations file systems
// and the VFS call, and the hooks of the read, write, truncate, open and
// close paths.
//
// Every lock, lease and blocked request is a `file_lock`. Applied locks of
// an inode hang off `i_flock` (guarded by the inode's i_lock): leases
// first, then flock locks, then POSIX locks, those of one owner kept
// together and sorted by start.
#pragma once

#include <varno/fs.h>
#include <varno/list.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <uapi/varno/errno.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/stat.h>

struct pid;
struct fasync_struct;
struct file_lock;

// fl_flags bits.
inline constexpr unsigned int FL_POSIX = 1;
inline constexpr unsigned int FL_FLOCK = 2;
inline constexpr unsigned int FL_DELEG = 4;
inline constexpr unsigned int FL_ACCESS = 8; // test and wait, never insert
inline constexpr unsigned int FL_EXISTS = 16; // unlock: -ENOENT when nothing held
inline constexpr unsigned int FL_LEASE = 32;
inline constexpr unsigned int FL_CLOSE = 64;
inline constexpr unsigned int FL_SLEEP = 128;
inline constexpr unsigned int FL_DOWNGRADE_PENDING = 256;
inline constexpr unsigned int FL_UNLOCK_PENDING = 512;
inline constexpr unsigned int FL_OFDLCK = 1024;

// The largest file offset; a lock ending here runs to the end of the file.
inline constexpr loff_t OFFSET_MAX = 0x7fffffffffffffffLL;

// The cancel command a file system's lock operation may be given.
inline constexpr int F_CANCELLK = 1029;

// The deferred result of the lock routines: queued behind a conflicting
// lock, wait and retry.
inline constexpr int FILE_LOCK_DEFERRED = 1;

// read_write argument of locks_mandatory_area.
inline constexpr int FLOCK_VERIFY_READ = 1;
inline constexpr int FLOCK_VERIFY_WRITE = 2;

struct file_lock_operations {
	void (*fl_copy_lock)(struct file_lock *, struct file_lock *);
	void (*fl_release_private)(struct file_lock *);
};

struct lock_manager_operations {
	int (*lm_compare_owner)(struct file_lock *, struct file_lock *);
	unsigned long (*lm_owner_key)(struct file_lock *);
	// Called instead of a wake-up when a blocked request may retry.
	void (*lm_notify)(struct file_lock *);
	int (*lm_grant)(struct file_lock *, struct file_lock *, int);
	void (*lm_break)(struct file_lock *);
	int (*lm_change)(struct file_lock **, int);
};

struct file_lock {
	// The next lock on the inode's list (i_lock); for a blocked request the
	// lock it waits for (blocked_lock_lock), non-null exactly while blocked.
	struct file_lock *fl_next;
	// An applied lock on its CPU's global list (file_lock_lglock), or a
	// blocked request in the blocked hash (blocked_lock_lock).
	struct hlist_node fl_link;
	// Requests blocked on this lock; in a waiter, its link in that list
	// (blocked_lock_lock).
	struct list_head fl_block;
	fl_owner_t fl_owner;
	unsigned int fl_flags;
	unsigned char fl_type;
	unsigned int fl_pid; // thread-group id of the requester
	int fl_link_cpu;     // whose global list holds it
	struct pid *fl_nspid; // counted while on an inode list
	wait_queue_head_t fl_wait;
	struct file *fl_file;
	loff_t fl_start;
	loff_t fl_end; // inclusive; OFFSET_MAX: to the end of the file
	struct fasync_struct *fl_fasync; // lease holders to signal
	unsigned long fl_break_time;     // jiffies; 0: none
	unsigned long fl_downgrade_time; // jiffies; 0: none
	const struct file_lock_operations *fl_ops;
	const struct lock_manager_operations *fl_lmops;
	union {
		void *fl_private[4]; // a network file system's own state
	} fl_u;
};

static inline bool IS_POSIX(const struct file_lock *fl) { return fl->fl_flags & FL_POSIX; }
static inline bool IS_FLOCK(const struct file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
static inline bool IS_LEASE(const struct file_lock *fl) { return fl->fl_flags & (FL_LEASE | FL_DELEG); }
static inline bool IS_OFDLCK(const struct file_lock *fl) { return fl->fl_flags & FL_OFDLCK; }

extern "C" {
// /proc/sys/fs/leases-enable and lease-break-time (seconds).
extern int leases_enable;
extern int lease_break_time;

struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void __locks_copy_lock(struct file_lock *new_fl, const struct file_lock *fl);
void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl);

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
int posix_lock_file_wait(struct file *filp, struct file_lock *fl);
void posix_test_lock(struct file *filp, struct file_lock *fl);
int vfs_test_lock(struct file *filp, struct file_lock *fl);
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
int flock_lock_file_wait(struct file *filp, struct file_lock *fl);
int posix_unblock_lock(struct file_lock *waiter);
void locks_delete_block(struct file_lock *waiter);
int locks_mandatory_locked(struct file *file);
int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset, size_t count);
int lock_may_read(struct inode *inode, loff_t start, unsigned long len);
int lock_may_write(struct inode *inode, loff_t start, unsigned long len);
void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_remove_file(struct file *filp);
int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock __user *l);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock __user *l);
long SyS_flock(unsigned int fd, unsigned int cmd);

// Leases.
int lease_modify(struct file_lock **before, int arg);
int generic_setlease(struct file *filp, long arg, struct file_lock **flp);
int __vfs_setlease(struct file *filp, long arg, struct file_lock **lease);
int vfs_setlease(struct file *filp, long arg, struct file_lock **lease);
int fcntl_setlease(unsigned int fd, struct file *filp, long arg);
int fcntl_getlease(struct file *filp);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
void lease_get_mtime(struct inode *inode, struct timespec *time);
}

// An inode is under mandatory locking when its file system was mounted
// with it and its mode has set-group-id without group-execute.
static inline bool mandatory_lock(const struct inode *inode)
{
	return inode->i_sb && (inode->i_sb->s_flags & MS_MANDLOCK) &&
	       (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// The checks the I/O, truncate and mmap paths make.
static inline int locks_verify_locked(struct file *file)
{
	if (mandatory_lock(file_inode(file)))
		return locks_mandatory_locked(file);
	return 0;
}

static inline int locks_verify_truncate(struct inode *inode, struct file *filp, loff_t size)
{
	if (!inode->i_flock || !mandatory_lock(inode))
		return 0;
	const loff_t isize = i_size_read(inode);
	if (size < isize)
		return locks_mandatory_area(FLOCK_VERIFY_WRITE, inode, filp, size, static_cast<size_t>(isize - size));
	return locks_mandatory_area(FLOCK_VERIFY_WRITE, inode, filp, isize, static_cast<size_t>(size - isize));
}

// Leases are looked for only when the list has any entry; the list is read
// without i_lock here, as a hint: __break_lease decides under the lock.
static inline int break_lease(struct inode *inode, unsigned int mode)
{
	if (READ_ONCE(inode->i_flock))
		return __break_lease(inode, mode, FL_LEASE);
	return 0;
}

static inline int break_deleg(struct inode *inode, unsigned int mode)
{
	if (READ_ONCE(inode->i_flock))
		return __break_lease(inode, mode, FL_DELEG);
	return 0;
}

// Breaks a delegation without waiting; when the holder must be waited for,
// the inode is handed back (referenced) for break_deleg_wait after the
// caller's locks are dropped.
static inline int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
	int ret = break_deleg(inode, O_WRONLY | O_NONBLOCK);
	if (ret == -EWOULDBLOCK && delegated_inode) {
		*delegated_inode = inode;
		ihold(inode);
	}
	return ret;
}

static inline int break_deleg_wait(struct inode **delegated_inode)
{
	int ret = break_deleg(*delegated_inode, O_WRONLY);
	iput(*delegated_inode);
	*delegated_inode = nullptr;
	return ret;
}
