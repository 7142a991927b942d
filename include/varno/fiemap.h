// The extent-map service file systems use to answer FS_IOC_FIEMAP.
#pragma once

#include <varno/compiler.h>

#include <uapi/varno/fiemap.h>
#include <varno/buffer_head.h>
#include <varno/types.h>

struct file;
struct inode;

struct fiemap_extent_info {
	unsigned int fi_flags;          // the request flags
	unsigned int fi_extents_mapped; // extents filled or counted so far
	unsigned int fi_extents_max;    // room in the user array
	struct fiemap_extent __user *fi_extents_start;
};

extern "C" {
int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags);
int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
int ioctl_preallocate(struct file *filp, void __user *argp);
// The extent map of a block-mapped file, built from its get-block routine
// (asked with create 0, b_size the bytes still wanted; it sets the mapped
// bit, b_blocknr and b_size, the bytes contiguous from that block). Only
// FIEMAP_FLAG_SYNC is accepted. The caller of __generic_block_fiemap keeps
// i_size from changing; generic_block_fiemap takes i_mutex for that.
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
			   get_block_t get_block);
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
			 get_block_t get_block);
}
