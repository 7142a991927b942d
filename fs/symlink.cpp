// Symbolic links: the symlink system calls, and the link text kept in
// page 0 of the link inode for the file systems that store it there.
#include "namei_internal.h"

#include <uapi/varno/fcntl.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/mm.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/uaccess.h>

extern "C" int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	error = security_inode_symlink(dir, dentry, oldname);
	if (error)
		return error;
	return fsnotify_on_success(dir->i_op->symlink(dir, dentry, oldname), [&] { fsnotify_create(dir, dentry); });
}
EXPORT_SYMBOL(vfs_symlink);

extern "C" long sys_symlinkat(const char __user *oldname, int newdfd, const char __user *newname)
{
	struct filename *from = getname(oldname);
	if (IS_ERR(from))
		return PTR_ERR(from);
	long error = with_estale_retry(0, [&](unsigned int lookup_flags) -> long {
		struct path path;
		struct dentry *dentry = user_path_create(newdfd, newname, &path, lookup_flags);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
		int err = security_path_symlink(&path, dentry, from->name);
		if (!err)
			err = vfs_symlink(path.dentry->d_inode, dentry, from->name);
		done_path_create(&path, dentry);
		return err;
	});
	putname(from);
	return error;
}

extern "C" long sys_symlink(const char __user *oldname, const char __user *newname)
{
	return sys_symlinkat(oldname, AT_FDCWD, newname);
}

// ---------------------------------------------------------------------------
// Symbolic links kept in page 0 of the link inode

extern "C" int readlink_copy(char __user *buffer, int buflen, const char *link)
{
	if (IS_ERR(link))
		return static_cast<int>(PTR_ERR(link));
	int len = static_cast<int>(strlen(link));
	if (static_cast<unsigned>(len) > static_cast<unsigned>(buflen))
		len = buflen;
	if (copy_to_user(buffer, link, static_cast<unsigned long>(len)))
		return -EFAULT;
	return len;
}
EXPORT_SYMBOL(readlink_copy);

extern "C" int generic_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct nameidata nd;
	nd.depth = 0;
	void *cookie = dentry->d_inode->i_op->follow_link(dentry, &nd);
	if (IS_ERR(cookie))
		return static_cast<int>(PTR_ERR(cookie));
	int res = readlink_copy(buffer, buflen, nd_get_link(&nd));
	if (dentry->d_inode->i_op->put_link)
		dentry->d_inode->i_op->put_link(dentry, &nd, cookie);
	return res;
}
EXPORT_SYMBOL(generic_readlink);

// Reads page 0 of the link and terminates its text; the page is the
// cookie (NULL and an error body on failure).
static char *page_getlink(struct dentry *dentry, struct page **ppage)
{
	struct address_space *mapping = dentry->d_inode->i_mapping;
	struct page *page = read_mapping_page(mapping, 0, nullptr);
	if (IS_ERR(page))
		return reinterpret_cast<char *>(page);
	*ppage = page;
	char *kaddr = static_cast<char *>(page_address(page));
	loff_t size = i_size_read(dentry->d_inode);
	nd_terminate_link(kaddr, static_cast<size_t>(size), PAGE_SIZE - 1);
	return kaddr;
}

extern "C" int page_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct page *page = nullptr;
	int res = readlink_copy(buffer, buflen, page_getlink(dentry, &page));
	if (page)
		page_cache_release(page);
	return res;
}
EXPORT_SYMBOL(page_readlink);

extern "C" void *page_follow_link_light(struct dentry *dentry, struct nameidata *nd)
{
	struct page *page = nullptr;
	nd_set_link(nd, page_getlink(dentry, &page));
	return page;
}
EXPORT_SYMBOL(page_follow_link_light);

extern "C" void page_put_link(struct dentry *, struct nameidata *, void *cookie)
{
	struct page *page = static_cast<struct page *>(cookie);
	if (page)
		page_cache_release(page);
}
EXPORT_SYMBOL(page_put_link);

// The operations of a link whose target is kept in its first page.
extern "C" constinit const struct inode_operations page_symlink_inode_operations = {
	.follow_link = page_follow_link_light,
	.readlink = generic_readlink,
	.put_link = page_put_link,
};
EXPORT_SYMBOL(page_symlink_inode_operations);

extern "C" int __page_symlink(struct inode *inode, const char *symname, int len, int nofs)
{
	struct address_space *mapping = inode->i_mapping;
	struct page *page;
	void *fsdata;
	int err;
	unsigned flags = AOP_FLAG_UNINTERRUPTIBLE;
	if (nofs)
		flags |= AOP_FLAG_NOFS;

retry:
	err = pagecache_write_begin(nullptr, mapping, 0, static_cast<unsigned>(len - 1), flags, &page, &fsdata);
	if (err)
		return err;
	memcpy(page_address(page), symname, static_cast<size_t>(len - 1));
	err = pagecache_write_end(nullptr, mapping, 0, static_cast<unsigned>(len - 1),
				  static_cast<unsigned>(len - 1), page, fsdata);
	if (err < 0)
		return err;
	if (err < len - 1)
		goto retry;
	mark_inode_dirty(inode);
	return 0;
}
EXPORT_SYMBOL(__page_symlink);

extern "C" int page_symlink(struct inode *inode, const char *symname, int len)
{
	return __page_symlink(inode, symname, len, !(mapping_gfp_mask(inode->i_mapping) & GFP_FS));
}
EXPORT_SYMBOL(page_symlink);
