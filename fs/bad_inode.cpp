// Bad inodes: objects whose on-disk data could not be read or is known to
// be corrupt. Every operation on them fails with an I/O error; the inode
// itself stays an ordinary member of the inode cache.
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <uapi/varno/stat.h>

namespace {

loff_t bad_file_llseek(struct file *, loff_t, int) { return -EIO; }
ssize_t bad_file_read(struct file *, char __user *, size_t, loff_t *) { return -EIO; }
ssize_t bad_file_write(struct file *, const char __user *, size_t, loff_t *) { return -EIO; }
ssize_t bad_file_aio_read(struct kiocb *, const struct iovec *, unsigned long, loff_t) { return -EIO; }
ssize_t bad_file_aio_write(struct kiocb *, const struct iovec *, unsigned long, loff_t) { return -EIO; }
int bad_file_readdir(struct file *, struct dir_context *) { return -EIO; }
// POLLERR.
unsigned int bad_file_poll(struct file *, struct poll_table_struct *) { return 0x8; }
long bad_file_unlocked_ioctl(struct file *, unsigned int, unsigned long) { return -EIO; }
long bad_file_compat_ioctl(struct file *, unsigned int, unsigned long) { return -EIO; }
int bad_file_mmap(struct file *, struct vm_area_struct *) { return -EIO; }
int bad_file_open(struct inode *, struct file *) { return -EIO; }
int bad_file_flush(struct file *, fl_owner_t) { return -EIO; }
int bad_file_release(struct inode *, struct file *) { return -EIO; }
int bad_file_fsync(struct file *, loff_t, loff_t, int) { return -EIO; }
int bad_file_aio_fsync(struct kiocb *, int) { return -EIO; }
int bad_file_fasync(int, struct file *, int) { return -EIO; }
int bad_file_lock(struct file *, int, struct file_lock *) { return -EIO; }
ssize_t bad_file_sendpage(struct file *, struct page *, int, size_t, loff_t *, int) { return -EIO; }
unsigned long bad_file_get_unmapped_area(struct file *, unsigned long, unsigned long, unsigned long,
					 unsigned long)
{
	return static_cast<unsigned long>(-EIO);
}
int bad_file_check_flags(int) { return -EIO; }
int bad_file_flock(struct file *, int, struct file_lock *) { return -EIO; }
ssize_t bad_file_splice_write(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int)
{
	return -EIO;
}
ssize_t bad_file_splice_read(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int)
{
	return -EIO;
}

constexpr struct file_operations bad_file_ops = [] {
	struct file_operations f = {};
	f.llseek = bad_file_llseek;
	f.read = bad_file_read;
	f.write = bad_file_write;
	f.aio_read = bad_file_aio_read;
	f.aio_write = bad_file_aio_write;
	f.iterate = bad_file_readdir;
	f.poll = bad_file_poll;
	f.unlocked_ioctl = bad_file_unlocked_ioctl;
	f.compat_ioctl = bad_file_compat_ioctl;
	f.mmap = bad_file_mmap;
	f.open = bad_file_open;
	f.flush = bad_file_flush;
	f.release = bad_file_release;
	f.fsync = bad_file_fsync;
	f.aio_fsync = bad_file_aio_fsync;
	f.fasync = bad_file_fasync;
	f.lock = bad_file_lock;
	f.sendpage = bad_file_sendpage;
	f.get_unmapped_area = bad_file_get_unmapped_area;
	f.check_flags = bad_file_check_flags;
	f.flock = bad_file_flock;
	f.splice_write = bad_file_splice_write;
	f.splice_read = bad_file_splice_read;
	return f;
}();

struct dentry *bad_inode_lookup(struct inode *, struct dentry *, unsigned int) { return ERR_PTR<struct dentry>(-EIO); }
int bad_inode_create(struct inode *, struct dentry *, umode_t, bool) { return -EIO; }
int bad_inode_link(struct dentry *, struct inode *, struct dentry *) { return -EIO; }
int bad_inode_unlink(struct inode *, struct dentry *) { return -EIO; }
int bad_inode_symlink(struct inode *, struct dentry *, const char *) { return -EIO; }
int bad_inode_mkdir(struct inode *, struct dentry *, umode_t) { return -EIO; }
int bad_inode_rmdir(struct inode *, struct dentry *) { return -EIO; }
int bad_inode_mknod(struct inode *, struct dentry *, umode_t, dev_t) { return -EIO; }
int bad_inode_rename(struct inode *, struct dentry *, struct inode *, struct dentry *) { return -EIO; }
int bad_inode_readlink(struct dentry *, char __user *, int) { return -EIO; }
int bad_inode_permission(struct inode *, int) { return -EIO; }
int bad_inode_getattr(struct vfsmount *, struct dentry *, struct kstat *) { return -EIO; }
int bad_inode_setattr(struct dentry *, struct iattr *) { return -EIO; }
int bad_inode_setxattr(struct dentry *, const char *, const void *, size_t, int) { return -EIO; }
ssize_t bad_inode_getxattr(struct dentry *, const char *, void *, size_t) { return -EIO; }
ssize_t bad_inode_listxattr(struct dentry *, char *, size_t) { return -EIO; }
int bad_inode_removexattr(struct dentry *, const char *) { return -EIO; }

constexpr struct inode_operations bad_inode_ops = [] {
	struct inode_operations i = {};
	i.lookup = bad_inode_lookup;
	i.permission = bad_inode_permission;
	i.readlink = bad_inode_readlink;
	i.create = bad_inode_create;
	i.link = bad_inode_link;
	i.unlink = bad_inode_unlink;
	i.symlink = bad_inode_symlink;
	i.mkdir = bad_inode_mkdir;
	i.rmdir = bad_inode_rmdir;
	i.mknod = bad_inode_mknod;
	i.rename = bad_inode_rename;
	i.setattr = bad_inode_setattr;
	i.getattr = bad_inode_getattr;
	i.setxattr = bad_inode_setxattr;
	i.getxattr = bad_inode_getxattr;
	i.listxattr = bad_inode_listxattr;
	i.removexattr = bad_inode_removexattr;
	return i;
}();

} // namespace

extern "C" void make_bad_inode(struct inode *inode)
{
	remove_inode_hash(inode);
	inode->i_mode = S_IFREG;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	inode->i_op = &bad_inode_ops;
	inode->i_fop = &bad_file_ops;
}
EXPORT_SYMBOL(make_bad_inode);

extern "C" int is_bad_inode(struct inode *inode)
{
	return inode->i_op == &bad_inode_ops;
}
EXPORT_SYMBOL(is_bad_inode);

extern "C" void iget_failed(struct inode *inode)
{
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}
EXPORT_SYMBOL(iget_failed);
