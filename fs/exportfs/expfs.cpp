// File handles: encoding an inode into a handle (the file system's own
// encoder, or the generic inode number and generation), and decoding a
// handle back into a dentry that is reconnected into the name tree when
// the file system could only give a disconnected one.
#include <uapi/varno/fcntl.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/exportfs.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>

namespace {

constexpr int NAME_MAX_VALUE = 255;

// The first alias of the inode that acceptable takes, referenced, or NULL;
// result's reference is given up. The callback may sleep, so each alias
// is tried with the inode's lock dropped, found again by its place.
struct dentry *find_acceptable_alias(struct dentry *result, int (*acceptable)(void *, struct dentry *),
				     void *context)
{
	if (acceptable(context, result))
		return result;
	struct inode *inode = result->d_inode;
	struct dentry *found = nullptr;
	for (int skip = 0; !found; skip++) {
		struct dentry *dentry = nullptr;
		{
			SpinLockGuard guard(inode->i_lock);
			int i = 0;
			struct dentry *d;
			hlist_for_each_entry(d, &inode->i_dentry, d_u.d_alias) {
				if (d == result)
					continue;
				if (i++ == skip) {
					dentry = dget(d);
					break;
				}
			}
		}
		if (!dentry)
			break;
		if (acceptable(context, dentry))
			found = dentry;
		else
			dput(dentry);
	}
	dput(result);
	return found;
}

bool dentry_connected(struct dentry *dentry)
{
	dget(dentry);
	while (dentry->d_flags & DCACHE_DISCONNECTED) {
		// Asked before the reference is dropped: the dentry may go with it.
		if (IS_ROOT(dentry)) {
			dput(dentry);
			return false;
		}
		struct dentry *parent = dget_parent(dentry);
		dput(dentry);
		dentry = parent;
	}
	dput(dentry);
	return true;
}

void clear_disconnected(struct dentry *dentry)
{
	dget(dentry);
	while (dentry->d_flags & DCACHE_DISCONNECTED) {
		struct dentry *parent = dget_parent(dentry);
		WARN_ON_ONCE(IS_ROOT(dentry));
		{
			SpinLockGuard guard(dentry->d_lock);
			dentry->d_flags &= ~DCACHE_DISCONNECTED;
		}
		dput(dentry);
		dentry = parent;
	}
	dput(dentry);
}

// Someone reconnected the dentry meanwhile, or it was moved or removed.
struct dentry *reconnected_or_stale(struct dentry *dentry)
{
	return dentry_connected(dentry) ? nullptr : static_cast<struct dentry *>(ERR_PTR(-ESTALE));
}

// One step up from a disconnected dentry that is its own root: its parent
// (referenced), NULL when it turned out reconnected, or an error.
struct dentry *reconnect_one(struct vfsmount *mnt, struct dentry *dentry, char *nbuf)
{
	struct dentry *parent;
	{
		MutexGuard guard(dentry->d_inode->i_mutex);
		const struct export_operations *nop = mnt->mnt_sb->s_export_op;
		if (!nop->get_parent)
			return static_cast<struct dentry *>(ERR_PTR(-EACCES));
		parent = nop->get_parent(dentry);
	}
	if (IS_ERR(parent))
		return parent;

	int err = exportfs_get_name(mnt, parent, nbuf, dentry);
	if (err == -ENOENT) {
		dput(parent);
		return reconnected_or_stale(dentry);
	}
	if (err) {
		dput(parent);
		return static_cast<struct dentry *>(ERR_PTR(err));
	}
	struct dentry *tmp;
	{
		MutexGuard guard(parent->d_inode->i_mutex);
		tmp = lookup_one_len(nbuf, parent, static_cast<int>(strlen(nbuf)));
	}
	if (IS_ERR(tmp)) {
		dput(parent);
		return tmp;
	}
	if (tmp != dentry) {
		// Moved or removed meanwhile.
		dput(tmp);
		dput(parent);
		return reconnected_or_stale(dentry);
	}
	dput(tmp);
	if (IS_ROOT(dentry)) {
		dput(parent);
		return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
	}
	return parent;
}

// Connects a disconnected directory to the name tree, step by step up
// from it; then no dentry on its way up is marked disconnected any more.
int reconnect_path(struct vfsmount *mnt, struct dentry *target_dir, char *nbuf)
{
	struct dentry *dentry = dget(target_dir);
	while (dentry && (dentry->d_flags & DCACHE_DISCONNECTED)) {
		BUG_ON(dentry == mnt->mnt_sb->s_root);
		struct dentry *parent = IS_ROOT(dentry) ? reconnect_one(mnt, dentry, nbuf) : dget_parent(dentry);
		dput(dentry);
		if (IS_ERR(parent))
			return static_cast<int>(PTR_ERR(parent));
		// NULL: found reconnected meanwhile.
		dentry = parent;
	}
	if (dentry)
		dput(dentry);
	clear_disconnected(target_dir);
	return 0;
}

struct getdents_callback {
	struct dir_context ctx;
	char *name;
	u64 ino;
	int found;
	int sequence;
};

int filldir_one(struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned int)
{
	auto *buf = container_of(ctx, struct getdents_callback, ctx);
	buf->sequence++;
	if (buf->ino == ino && len <= NAME_MAX_VALUE) {
		memcpy(buf->name, name, static_cast<size_t>(len));
		buf->name[len] = '\0';
		buf->found = 1;
		return 1; // stop
	}
	return 0;
}

int get_name(struct vfsmount *mnt, struct dentry *dentry, char *name, struct dentry *child)
{
	struct inode *dir = dentry->d_inode;
	if (!dir || !S_ISDIR(dir->i_mode))
		return -ENOTDIR;
	if (!dir->i_fop)
		return -EINVAL;
	struct kstat stat;
	struct path child_path = {mnt, child};
	int error = vfs_getattr_nosec(&child_path, &stat);
	if (error)
		return error;

	struct path path = {mnt, dentry};
	struct file *file = dentry_open(&path, O_RDONLY, current_cred());
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	error = -EINVAL;
	if (file->f_op->iterate) {
		struct getdents_callback buffer = {{filldir_one, 0}, name, stat.ino, 0, 0};
		for (;;) {
			int old_seq = buffer.sequence;
			error = iterate_dir(file, &buffer.ctx);
			if (buffer.found) {
				error = 0;
				break;
			}
			if (error < 0)
				break;
			error = -ENOENT;
			if (old_seq == buffer.sequence)
				break;
		}
	}
	fput(file);
	return error;
}

} // namespace

extern "C" int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child)
{
	const struct export_operations *nop = dir->d_sb->s_export_op;
	if (nop && nop->get_name)
		return nop->get_name(dir, name, child);
	return get_name(mnt, dir, name, child);
}

extern "C" int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent)
{
	const struct export_operations *nop = inode->i_sb->s_export_op;
	if (nop && nop->encode_fh)
		return nop->encode_fh(inode, fid->raw, max_len, parent);
	// The generic encoding: inode number and generation, and the parent's.
	int len = *max_len;
	if (parent && len < 4) {
		*max_len = 4;
		return FILEID_INVALID;
	}
	if (len < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}
	fid->i32.ino = static_cast<u32>(inode->i_ino);
	fid->i32.gen = inode->i_generation;
	if (!parent) {
		*max_len = 2;
		return FILEID_INO32_GEN;
	}
	fid->i32.parent_ino = static_cast<u32>(parent->i_ino);
	fid->i32.parent_gen = parent->i_generation;
	*max_len = 4;
	return FILEID_INO32_GEN_PARENT;
}
EXPORT_SYMBOL_GPL(exportfs_encode_inode_fh);

extern "C" int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable)
{
	struct inode *inode = dentry->d_inode;
	if (!connectable || S_ISDIR(inode->i_mode))
		return exportfs_encode_inode_fh(inode, fid, max_len, nullptr);
	struct dentry *p = dget_parent(dentry);
	int error = exportfs_encode_inode_fh(inode, fid, max_len, p->d_inode);
	dput(p);
	return error;
}
EXPORT_SYMBOL_GPL(exportfs_encode_fh);

extern "C" struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
					     int (*acceptable)(void *, struct dentry *), void *context)
{
	const struct export_operations *nop = mnt->mnt_sb->s_export_op;
	if (!nop || !nop->fh_to_dentry)
		return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
	struct dentry *result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (!result)
		return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
	if (IS_ERR(result))
		return result;

	char nbuf[NAME_MAX_VALUE + 1];
	if (S_ISDIR(result->d_inode->i_mode)) {
		if (result->d_flags & DCACHE_DISCONNECTED) {
			int err = reconnect_path(mnt, result, nbuf);
			if (err) {
				dput(result);
				return static_cast<struct dentry *>(ERR_PTR(err));
			}
		}
		if (!acceptable(context, result)) {
			dput(result);
			return static_cast<struct dentry *>(ERR_PTR(-EACCES));
		}
		return result;
	}

	// A non-directory: an acceptable alias, else through its parent.
	struct dentry *alias = find_acceptable_alias(result, acceptable, context);
	if (alias)
		return alias;
	if (!nop->fh_to_parent)
		return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
	struct dentry *target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (!target_dir)
		return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
	if (IS_ERR(target_dir))
		return target_dir;
	int err = reconnect_path(mnt, target_dir, nbuf);
	if (err) {
		dput(target_dir);
		return static_cast<struct dentry *>(ERR_PTR(err));
	}
	result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (IS_ERR_OR_NULL(result)) {
		dput(target_dir);
		return result ? result : static_cast<struct dentry *>(ERR_PTR(-ESTALE));
	}
	err = exportfs_get_name(mnt, target_dir, nbuf, result);
	if (!err) {
		struct dentry *nresult;
		{
			MutexGuard guard(target_dir->d_inode->i_mutex);
			nresult = lookup_one_len(nbuf, target_dir, static_cast<int>(strlen(nbuf)));
		}
		if (!IS_ERR(nresult)) {
			if (nresult->d_inode) {
				dput(result);
				result = nresult;
			} else {
				dput(nresult);
			}
		}
	}
	dput(target_dir);
	alias = find_acceptable_alias(result, acceptable, context);
	return alias ? alias : static_cast<struct dentry *>(ERR_PTR(-EACCES));
}
EXPORT_SYMBOL_GPL(exportfs_decode_fh);
