// ramfs regular files: everything through the page cache.
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/pagemap.h>
#include <varno/splice.h>

#include "internal.h"

extern "C" {

const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = new_sync_read,
	.write = new_sync_write,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const struct inode_operations ramfs_file_inode_operations = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

} // extern "C"
