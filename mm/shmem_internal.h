// What the parts of tmpfs share: the internal mount, the file and mapping
// operations of its regular files, and the making of an inode
// (shmem.cpp), which the internal files and memfd (shmem_file.cpp) use;
// and the extended-attribute handlers (shmem_xattr.cpp).
#pragma once

#include <varno/fs.h>
#include <varno/mm.h>

extern "C" struct vfsmount *shm_mnt;
extern const struct file_operations shmem_file_operations;
extern const struct vm_operations_struct shmem_vm_ops;

// A new inode of sb under dir (none for the root and internal files),
// its blocks charged unless flags has SHMEM_NORESERVE; none when the
// file system has no inodes left.
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
			      unsigned long flags);

// Extended attributes (shmem_xattr.cpp).
extern const struct xattr_handler *shmem_xattr_handlers[];
ssize_t shmem_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
int shmem_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int shmem_removexattr(struct dentry *dentry, const char *name);
ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size);
