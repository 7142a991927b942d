// What the parts of tmpfs share: the internal mount, the file and mapping
// operations of its regular files, and the making of an inode
// (shmem.cpp), which the internal files and memfd (shmem_file.cpp) use;
// the mount options applied to a superblock (shmem_mount.cpp); and the
// extended-attribute handlers (shmem_xattr.cpp).
#pragma once

#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/shmem_fs.h>

struct mempolicy;
struct seq_file;

extern "C" struct vfsmount *shm_mnt;
extern const struct file_operations shmem_file_operations;
extern const struct vm_operations_struct shmem_vm_ops;

// A new inode of sb under dir (none for the root and internal files),
// its blocks charged unless flags has SHMEM_NORESERVE; none when the
// file system has no inodes left.
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
			      unsigned long flags);

inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
	return static_cast<struct shmem_sb_info *>(sb->s_fs_info);
}

// The instance's policy with a reference for a new file, or null.
struct mempolicy *shmem_get_sbmpol(struct shmem_sb_info *sbinfo);

// Mount options (shmem_mount.cpp). The sizes a mount without size= or
// nr_inodes= gets: half of memory each.
unsigned long shmem_default_max_blocks();
unsigned long shmem_default_max_inodes();
// Parses options into sbinfo: 0, or 1 after a message. sbinfo->mpol is
// set to the policy the options gave (null when none); the caller owns
// its reference and keeps whatever sbinfo->mpol held before.
int shmem_parse_options(char *options, struct shmem_sb_info *sbinfo, bool remount);
int shmem_remount_fs(struct super_block *sb, int *flags, char *data);
int shmem_show_options(struct seq_file *seq, struct dentry *root);

// Extended attributes (shmem_xattr.cpp).
extern const struct xattr_handler *shmem_xattr_handlers[];
ssize_t shmem_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
int shmem_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int shmem_removexattr(struct dentry *dentry, const char *name);
ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size);

// File handles (shmem_export.cpp).
extern const struct export_operations shmem_export_ops;
