// ramfs: files only in the page cache and the name cache.
#pragma once

#include <varno/types.h>

struct dentry;
struct file_system_type;
struct inode;
struct super_block;

extern "C" {
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev);
struct dentry *ramfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data);
int ramfs_fill_super(struct super_block *sb, void *data, int silent);
void ramfs_kill_sb(struct super_block *sb);
int init_ramfs_fs(void);
}
