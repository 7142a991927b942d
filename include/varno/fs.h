// Files, inodes and their page-cache mappings: the fields the memory
// manager reads and writes so far; the file-system code completes these
// records in place.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/mutex.h>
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

// f_mode bits.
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

struct file_operations {
	int (*mmap)(struct file *file, struct vm_area_struct *vma);
	unsigned long (*get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	int (*release)(struct inode *inode, struct file *file);
};

struct file {
	const struct file_operations *f_op;
	atomic_long_t f_count;
	unsigned int f_flags;
	unsigned int f_mode;
	struct inode *f_inode;
	struct address_space *f_mapping;
	// The credentials of the opener, counted.
	const struct cred *f_cred;
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

static inline struct file *get_file(struct file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}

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
