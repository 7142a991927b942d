// ramfs's tables shared by its two files.
#pragma once

#include <varno/fs.h>

extern "C" {
extern const struct address_space_operations ramfs_aops;
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;
}
