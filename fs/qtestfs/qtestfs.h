// qtestfs, the test-only block file system for disk quota: what its files
// share (see qtestfs_format.h for the layout).
#pragma once

#include "qtestfs_format.h"

#include <varno/fs.h>
#include <varno/mutex.h>

struct qtestfs_sb_info {
	u32 nblocks;
	struct mutex lock; // the bitmap, the inode table, every block map
};

static inline struct qtestfs_sb_info *QTESTFS_SB(struct super_block *sb)
{
	return static_cast<struct qtestfs_sb_info *>(sb->s_fs_info);
}

extern "C" {
struct inode *qtestfs_iget(struct super_block *sb, unsigned long ino);
// Quota-file I/O on the hidden quota inodes, and the format kept in them.
ssize_t qtestfs_quota_read(struct super_block *sb, int type, char *data, size_t len, loff_t off);
ssize_t qtestfs_quota_write(struct super_block *sb, int type, const char *data, size_t len, loff_t off);
int qtestfs_quota_format_init(void);
int qtestfs_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);
}
