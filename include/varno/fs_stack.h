// Attribute copies for file systems stacked on another: the upper inode
// mirrors the lower one's size and attributes.
#pragma once

struct inode;

extern "C" {
// Size and block count.
void fsstack_copy_inode_size(struct inode *dst, struct inode *src);
// Mode, owner, group, device number, times, block-size bits, inode flags
// and link count.
void fsstack_copy_attr_all(struct inode *dest, const struct inode *src);
}
