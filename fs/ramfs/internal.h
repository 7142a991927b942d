// ramfs's tables shared by its two files.
#pragma once

#include <varno/fs.h>

// The file system's magic number, in statfs's f_type.
inline constexpr unsigned long RAMFS_MAGIC = 0x858458f6;

extern "C" {
extern const struct address_space_operations ramfs_aops;
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;
}
