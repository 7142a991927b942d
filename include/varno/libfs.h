// The library of simple file-system operations for file systems whose whole
// state lives in the dentry and inode caches (ramfs, debugfs, internal
// mounts, trees built from a table of files).
#pragma once

#include <varno/fs.h>
#include <varno/mutex.h>
#include <varno/types.h>

struct dentry;
struct dir_context;
struct file;
struct file_system_type;
struct iattr;
struct inode;
struct kstat;
struct kstatfs;
struct nameidata;
struct page;
struct super_block;
struct vfsmount;
struct address_space;
struct dentry_operations;
struct super_operations;
struct fid;

// One file of a table given to simple_fill_super; a NULL name skips the
// index, "" ends the table.
struct tree_descr {
	const char *name;
	const struct file_operations *ops;
	int mode;
};

// The page of a transaction file: the reply's length, then the request
// as written and the reply over it.
struct simple_transaction_argresp {
	ssize_t size;
	char data[0];
};
inline constexpr unsigned long SIMPLE_TRANSACTION_LIMIT = 4096 - sizeof(struct simple_transaction_argresp);

// One open single-number attribute file.
struct simple_attr {
	int (*get)(void *, u64 *);
	int (*set)(void *, u64);
	char get_buf[24];
	char set_buf[24];
	void *data;
	const char *fmt;
	struct mutex mutex;
};

extern "C" {
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct dentry_operations simple_dentry_operations;
extern const struct super_operations simple_super_operations;

int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
ssize_t generic_read_dir(struct file *filp, char __user *buf, size_t siz, loff_t *ppos);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);

struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_empty(struct dentry *dentry);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry);
int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int simple_setattr(struct dentry *dentry, struct iattr *iattr);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int simple_open(struct inode *inode, struct file *file);
int always_delete_dentry(const struct dentry *dentry);

int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       unsigned flags, struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned copied, struct page *page, void *fsdata);

int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
struct dentry *mount_pseudo(struct file_system_type *fs_type, const char *name,
			    const struct super_operations *ops, const struct dentry_operations *dops,
			    unsigned long magic);
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);
struct inode *alloc_anon_inode(struct super_block *s);

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from,
			       size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

char *simple_transaction_get(struct file *file, const char __user *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
		     int (*set)(void *, u64), const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);

// Writes and waits for the range, then the inode when it is dirty (for a
// data sync only when its data-sync bit is set); the first error.
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
// The same, then a cache flush of the super block's device.
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
// Decode the generic handles (types 1 and 2) of a file system through its
// own inode lookup; null for a handle too short, stale for another type.
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);
void kfree_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie);
}
