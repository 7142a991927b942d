// ramfs: the simplest file system without a disk. Every file lives in the
// page cache and the name cache only; pages are never written back or
// reclaimed, and nothing limits the size. Its super-block filler also backs
// the start-up root file system.
#include <varno/ramfs.h>

#include <varno/backing-dev.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/parser.h>
#include <varno/stat.h>
#include <varno/slab.h>
#include <varno/string.h>

#include <uapi/varno/stat.h>

#include "../pinned_names.h"
#include "internal.h"

namespace {

constexpr umode_t RAMFS_DEFAULT_MODE = 0755;

struct ramfs_mount_opts {
	umode_t mode;
};

struct ramfs_fs_info {
	struct ramfs_mount_opts mount_opts;
};

constinit struct backing_dev_info ramfs_backing_dev_info = {
	.ra_pages = 0, // no readahead
	// No dirty accounting, no writeback; direct, copy, read, write and
	// execute mappings all allowed.
	.capabilities = 0xff,
	.name = "ramfs",
};

extern const struct inode_operations ramfs_dir_inode_operations;

int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	return pinned_names::mknod<ramfs_get_inode>(dir, dentry, mode, dev);
}

int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return pinned_names::mkdir<ramfs_get_inode>(dir, dentry, mode);
}

int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return pinned_names::create<ramfs_get_inode>(dir, dentry, mode);
}

// A link that could not be made leaves the directory's times alone.
int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	constexpr auto times = pinned_names::FailedLinkTimes::untouched;
	return pinned_names::symlink<ramfs_get_inode, times>(dir, dentry, symname);
}

const struct inode_operations ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
};

const struct super_operations ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = generic_show_options,
};

enum { Opt_mode, Opt_err };

const struct match_token tokens[] = {
	{Opt_mode, "mode=%o"},
	{Opt_err, nullptr},
};

int ramfs_parse_options(char *data, struct ramfs_mount_opts *opts)
{
	substring_t args[MAX_OPT_ARGS];
	char *p;

	opts->mode = RAMFS_DEFAULT_MODE;
	while ((p = strsep(&data, ",")) != nullptr) {
		if (!*p)
			continue;
		int token = match_token(p, tokens, args);
		if (token == Opt_mode) {
			int option;
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = static_cast<umode_t>(option & S_IALLUGO);
		} else if (strncmp(p, "mode=", 5) == 0) {
			// A mode that is not octal.
			return -EINVAL;
		}
		// Anything else is ignored: other in-memory file systems
		// share mount strings with ramfs.
	}
	return 0;
}

__initdata bool ramfs_registered;

} // namespace

extern "C" {

const struct address_space_operations ramfs_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_mapping->a_ops = &ramfs_aops;
	inode->i_mapping->backing_dev_info = &ramfs_backing_dev_info;
	static_assert(GFP_HIGHUSER == 0x200d2);
	mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
	mapping_set_unevictable(inode->i_mapping);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// "." and the entry in the parent.
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	}
	return inode;
}
EXPORT_SYMBOL(ramfs_get_inode);

int ramfs_fill_super(struct super_block *sb, void *data, int)
{
	save_mount_options(sb, static_cast<char *>(data));

	auto *fsi = static_cast<struct ramfs_fs_info *>(kzalloc(sizeof(struct ramfs_fs_info), GFP_KERNEL));
	sb->s_fs_info = fsi;
	if (!fsi)
		return -ENOMEM;

	int err = ramfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
	if (err)
		return err;

	sb->s_maxbytes = 0x7fffffffffffffffLL; // the largest signed 64-bit size
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;

	struct inode *inode = ramfs_get_inode(sb, nullptr, static_cast<umode_t>(S_IFDIR | fsi->mount_opts.mode), 0);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(ramfs_fill_super);

struct dentry *ramfs_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	return mount_nodev(fs_type, flags, data, ramfs_fill_super);
}

void ramfs_kill_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
	kill_litter_super(sb);
}

} // extern "C"

namespace {

struct file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = ramfs_mount,
	.kill_sb = ramfs_kill_sb,
};

} // namespace

// Registers "ramfs"; the root file system's set-up calls it too, so it acts
// once.
extern "C" int __init init_ramfs_fs(void)
{
	if (ramfs_registered)
		return 0;
	ramfs_registered = true;
	int err = bdi_init(&ramfs_backing_dev_info);
	if (err)
		return err;
	err = register_filesystem(&ramfs_fs_type);
	if (err)
		bdi_destroy(&ramfs_backing_dev_info);
	return err;
}
fs_initcall(init_ramfs_fs);
