// File handles of tmpfs files, for the handle system calls.
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/exportfs.h>
#include <varno/fs.h>
#include <varno/spinlock.h>

#include "shmem_internal.h"

namespace {

// A handle is the generation and the two halves of the inode number, so
// that a number used again by a later file does not open the new one.
// Inodes enter the inode hash under that sum when first encoded; tmpfs
// never looks inodes up otherwise, so unencoded ones stay out of it.
constexpr int SHMEM_FH_WORDS = 3;

// Serialises first insertions, so that two encoders of one inode hash it
// once.
DEFINE_SPINLOCK(shmem_ino_lock);

unsigned long shmem_fh_hashval(u64 ino, u32 generation)
{
	return static_cast<unsigned long>(ino + generation);
}

int shmem_match(struct inode *inode, void *data)
{
	const u32 *fh = static_cast<const u32 *>(data);
	const u64 ino = (static_cast<u64>(fh[2]) << 32) | fh[1];
	return inode->i_ino == ino && inode->i_generation == fh[0];
}

int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *)
{
	if (*len < SHMEM_FH_WORDS) {
		*len = SHMEM_FH_WORDS;
		return FILEID_INVALID;
	}
	if (inode_unhashed(inode)) {
		SpinLockGuard guard(shmem_ino_lock);
		// Checked again: another encoder may have won the race.
		if (inode_unhashed(inode))
			__insert_inode_hash(inode, shmem_fh_hashval(inode->i_ino, inode->i_generation));
	}
	fh[0] = inode->i_generation;
	fh[1] = static_cast<u32>(inode->i_ino);
	fh[2] = static_cast<u32>(static_cast<u64>(inode->i_ino) >> 32);
	*len = SHMEM_FH_WORDS;
	return FILEID_INO32_GEN;
}

struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int)
{
	if (fh_len < SHMEM_FH_WORDS)
		return nullptr;
	const u64 ino = (static_cast<u64>(fid->raw[2]) << 32) | fid->raw[1];
	struct inode *inode = ilookup5(sb, shmem_fh_hashval(ino, fid->raw[0]), shmem_match, fid->raw);
	if (!inode)
		return nullptr;
	struct dentry *dentry = d_find_alias(inode);
	iput(inode);
	return dentry;
}

// Every tmpfs dentry stays in the name tree while it has a name, so a
// handle never needs its parent found.
struct dentry *shmem_get_parent(struct dentry *)
{
	return ERR_PTR<struct dentry>(-ESTALE);
}

} // namespace

const struct export_operations shmem_export_ops = {
	.encode_fh = shmem_encode_fh,
	.fh_to_dentry = shmem_fh_to_dentry,
	.fh_to_parent = nullptr,
	.get_name = nullptr,
	.get_parent = shmem_get_parent,
	.commit_metadata = nullptr,
};
