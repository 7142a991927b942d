// File handles: a file system's encoding of an inode (and optionally its
// parent) into a small opaque identifier, and the decoding back to a
// dentry, reconnected into the name tree when it was found disconnected.
#pragma once

#include <varno/types.h>

struct dentry;
struct inode;
struct super_block;
struct vfsmount;

// Handle types.
enum fid_type {
	FILEID_ROOT = 0,
	FILEID_INO32_GEN = 1,	     // inode number and generation
	FILEID_INO32_GEN_PARENT = 2, // and the parent's
	FILEID_INVALID = 0xff,	     // the buffer was too small
};

// The handle body: the generic layout, or the file system's raw words.
struct fid {
	union {
		struct {
			u32 ino;
			u32 gen;
			u32 parent_ino;
			u32 parent_gen;
		} i32;
		u32 raw[0];
	};
};
static_assert(sizeof(struct fid) == 16);

// A superblock's s_export_op; lengths are in 32-bit words.
struct export_operations {
	int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
	struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
	struct dentry *(*get_parent)(struct dentry *child);
	int (*commit_metadata)(struct inode *inode);
};

extern "C" {
int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent);
int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable);
// A referenced dentry or an error pointer.
struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
				  int (*acceptable)(void *, struct dentry *), void *context);
// name: room for 256 bytes.
int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child);
}
