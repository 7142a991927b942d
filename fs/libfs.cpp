// Ready-made operations for file systems whose whole state lives in the
// dentry and inode caches: directory reading with a cursor, link counts,
// a super-block filler from a table of files, pinned internal mounts,
// small buffer transfers, transaction files and number attribute files.
#include <varno/libfs.h>

#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/exportfs.h>
#include <varno/fs.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/limits.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/dirent.h>

namespace {

inline bool simple_positive(const struct dentry *dentry)
{
	return dentry->d_inode && !d_unhashed(dentry);
}

inline unsigned dt_type(const struct inode *inode)
{
	return (inode->i_mode >> 12) & 15;
}

inline bool emit(struct dir_context *ctx, const char *name, int len, u64 ino, unsigned type)
{
	return ctx->actor(ctx, name, len, ctx->pos, ino, type) == 0;
}

// "." and ".." at positions 0 and 1.
bool emit_dots(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	if (ctx->pos == 0) {
		if (!emit(ctx, ".", 1, dentry->d_inode->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		u64 ino = dentry->d_parent->d_inode->i_ino;
		if (!emit(ctx, "..", 2, ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

inline struct timespec now(struct super_block *sb)
{
	return current_fs_time(sb);
}

DEFINE_SPINLOCK(pin_fs_lock);
DEFINE_SPINLOCK(simple_transaction_lock);

} // namespace

extern "C" {

int always_delete_dentry(const struct dentry *)
{
	return 1;
}
EXPORT_SYMBOL(always_delete_dentry);

const struct dentry_operations simple_dentry_operations = {
	.d_delete = always_delete_dentry,
};
EXPORT_SYMBOL(simple_dentry_operations);

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	buf->f_type = static_cast<long>(dentry->d_sb->s_magic);
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	return 0;
}
EXPORT_SYMBOL(simple_statfs);

const struct super_operations simple_super_operations = {
	.statfs = simple_statfs,
};
EXPORT_SYMBOL(simple_super_operations);

// ------------------------------------------------------------ directories

struct dentry *simple_lookup(struct inode *, struct dentry *dentry, unsigned int)
{
	if (dentry->d_name.len > NAME_MAX)
		return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
	if (!dentry->d_sb->s_d_op)
		d_set_d_op(dentry, &simple_dentry_operations);
	d_add(dentry, nullptr);
	return nullptr;
}
EXPORT_SYMBOL(simple_lookup);

int dcache_dir_open(struct inode *, struct file *file)
{
	static const struct qstr cursor_name = QSTR_INIT(".", 1);
	file->private_data = d_alloc(file->f_path.dentry, &cursor_name);
	return file->private_data ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(dcache_dir_open);

int dcache_dir_close(struct inode *, struct file *file)
{
	dput(static_cast<struct dentry *>(file->private_data));
	return 0;
}
EXPORT_SYMBOL(dcache_dir_close);

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;
	MutexGuard guard(dentry->d_inode->i_mutex);
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		file->f_pos = offset;
		if (file->f_pos >= 2) {
			// The cursor goes after the first offset - 2 positive
			// children, or to the end.
			auto *cursor = static_cast<struct dentry *>(file->private_data);
			loff_t n = file->f_pos - 2;
			SpinLockGuard guard(dentry->d_lock);
			list_del(&cursor->d_child);
			struct list_head *p = dentry->d_subdirs.next;
			while (n && p != &dentry->d_subdirs) {
				struct dentry *next = list_entry(p, struct dentry, d_child);
				{
					SpinLockGuard child_guard(next->d_lock);
					if (simple_positive(next))
						n--;
				}
				p = p->next;
			}
			list_add_tail(&cursor->d_child, p);
		}
	}
	return offset;
}
EXPORT_SYMBOL(dcache_dir_lseek);

// The caller holds the directory's i_mutex, so no child goes away while its
// d_lock is dropped to emit it; the cursor keeps the place.
int dcache_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	auto *cursor = static_cast<struct dentry *>(file->private_data);
	struct list_head *p, *q = &cursor->d_child;

	if (!emit_dots(file, ctx))
		return 0;
	SpinLockGuard guard(dentry->d_lock);
	if (ctx->pos == 2)
		list_move(q, &dentry->d_subdirs);

	for (p = q->next; p != &dentry->d_subdirs; p = p->next) {
		struct dentry *next = list_entry(p, struct dentry, d_child);
		{
			SpinLockGuard child_guard(next->d_lock);
			if (!simple_positive(next))
				continue;
		}
		const bool more = guard.call_unlocked([&] {
			return emit(ctx, reinterpret_cast<const char *>(next->d_name.name),
				    static_cast<int>(next->d_name.len), next->d_inode->i_ino, dt_type(next->d_inode));
		});
		if (!more)
			return 0;
		{
			SpinLockGuard child_guard(next->d_lock);
			// The cursor goes right after the entry just emitted.
			list_move(q, p);
		}
		p = q;
		ctx->pos++;
	}
	return 0;
}
EXPORT_SYMBOL(dcache_readdir);

ssize_t generic_read_dir(struct file *, char __user *, size_t, loff_t *)
{
	return -EISDIR;
}
EXPORT_SYMBOL(generic_read_dir);

int noop_fsync(struct file *, loff_t, loff_t, int)
{
	return 0;
}
EXPORT_SYMBOL(noop_fsync);

const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};
EXPORT_SYMBOL(simple_dir_operations);

const struct inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};
EXPORT_SYMBOL(simple_dir_inode_operations);

int simple_empty(struct dentry *dentry)
{
	SpinLockGuard guard(dentry->d_lock);
	struct dentry *child;
	list_for_each_entry(child, &dentry->d_subdirs, d_child) {
		SpinLockGuard child_guard(child->d_lock);
		if (simple_positive(child))
			return 0;
	}
	return 1;
}
EXPORT_SYMBOL(simple_empty);

// ------------------------------------------------------------ name changes

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = now(inode->i_sb);
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}
EXPORT_SYMBOL(simple_link);

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = now(inode->i_sb);
	drop_nlink(inode);
	dput(dentry);
	return 0;
}
EXPORT_SYMBOL(simple_unlink);

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(dentry->d_inode);
	simple_unlink(dir, dentry);
	drop_nlink(dir);
	return 0;
}
EXPORT_SYMBOL(simple_rmdir);

int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry)
{
	struct inode *inode = old_dentry->d_inode;
	bool they_are_dirs = S_ISDIR(inode->i_mode);

	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (new_dentry->d_inode) {
		simple_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(new_dentry->d_inode);
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
		now(inode->i_sb);
	return 0;
}
EXPORT_SYMBOL(simple_rename);

// ------------------------------------------------------------ attributes

int simple_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	stat->blocks = inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
	return 0;
}
EXPORT_SYMBOL(simple_getattr);

int simple_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	int error = inode_change_ok(inode, iattr);
	if (error)
		return error;
	if (iattr->ia_valid & ATTR_SIZE)
		truncate_setsize(inode, iattr->ia_size);
	setattr_copy(inode, iattr);
	mark_inode_dirty(inode);
	return 0;
}
EXPORT_SYMBOL(simple_setattr);

int simple_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}
EXPORT_SYMBOL(simple_open);

// ------------------------------------------------------------ page cache

int simple_readpage(struct file *, struct page *page)
{
	clear_page(page_address(page));
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}
EXPORT_SYMBOL(simple_readpage);

int simple_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
		       unsigned flags, struct page **pagep, void **)
{
	pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	if (!PageUptodate(page) && len != PAGE_SIZE) {
		unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
		char *kaddr = static_cast<char *>(page_address(page));
		memset(kaddr, 0, from);
		memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
	}
	return 0;
}
EXPORT_SYMBOL(simple_write_begin);

int simple_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned copied, struct page *page, void *)
{
	struct inode *inode = page->mapping->host;
	loff_t last_pos = pos + copied;

	(void)mapping;
	// What was not copied is zeroed.
	if (!PageUptodate(page)) {
		if (copied < len) {
			unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
			memset(static_cast<char *>(page_address(page)) + from + copied, 0, len - copied);
		}
		SetPageUptodate(page);
	}
	if (last_pos > inode->i_size)
		i_size_write(inode, last_pos);
	set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
	return static_cast<int>(copied);
}
EXPORT_SYMBOL(simple_write_end);

// ------------------------------------------------------------ super blocks

int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files)
{
	struct inode *inode;
	struct dentry *root;
	struct dentry *dentry;

	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = &simple_super_operations;
	s->s_time_gran = 1;

	inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	// The root's number is 1: no table entry may use that index.
	inode->i_ino = 1;
	inode->i_mode = S_IFDIR | 0755;
	inode->i_atime = inode->i_mtime = inode->i_ctime = now(s);
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);
	root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	for (int i = 0; !files->name || files->name[0]; i++, files++) {
		if (!files->name)
			continue;
		if (i == 1)
			printk(KERN_WARNING "%s: %s passed in a files array"
					    "with an index of 1!\n",
			       __func__, s->s_type->name);
		dentry = d_alloc_name(root, files->name);
		if (!dentry)
			goto out;
		inode = new_inode(s);
		if (!inode) {
			dput(dentry);
			goto out;
		}
		inode->i_mode = static_cast<umode_t>(S_IFREG | files->mode);
		inode->i_atime = inode->i_mtime = inode->i_ctime = now(s);
		inode->i_fop = files->ops;
		inode->i_ino = static_cast<unsigned long>(i);
		d_add(dentry, inode);
	}
	s->s_root = root;
	return 0;
out:
	d_genocide(root);
	shrink_dcache_parent(root);
	dput(root);
	return -ENOMEM;
}
EXPORT_SYMBOL(simple_fill_super);

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt = nullptr;
	{
		SpinLockGuard guard(pin_fs_lock);
		if (!*mount) {
			mnt = guard.call_unlocked([type] {
				return vfs_kern_mount(type, static_cast<int>(MS_KERNMOUNT), type->name, nullptr);
			});
			if (IS_ERR(mnt))
				return static_cast<int>(PTR_ERR(mnt));
			// Another pinner may have mounted meanwhile: theirs stays.
			if (!*mount)
				*mount = mnt;
		}
		mntget(*mount);
		++*count;
	}
	// Only a mount made here has its creation reference to drop; the pin
	// holds the one taken above.
	if (unlikely(mnt))
		mntput(mnt);
	return 0;
}
EXPORT_SYMBOL(simple_pin_fs);

void simple_release_fs(struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt;
	{
		SpinLockGuard guard(pin_fs_lock);
		mnt = *mount;
		if (!--*count)
			*mount = nullptr;
	}
	mntput(mnt);
}
EXPORT_SYMBOL(simple_release_fs);

// ------------------------------------------------------------ buffers

// The part of count bytes at *ppos that lies inside a buffer of
// available bytes, moved by copy(offset, length) (which returns the bytes
// it could not move, as the user copies do); *ppos advances by what moved.
extern "C++" {
template <typename Copy>
static ssize_t transfer_at_position(size_t count, loff_t *ppos, size_t available, Copy copy)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if (static_cast<size_t>(pos) >= available || !count)
		return 0;
	if (count > available - static_cast<size_t>(pos))
		count = available - static_cast<size_t>(pos);
	size_t left = copy(static_cast<size_t>(pos), count);
	if (left == count)
		return -EFAULT;
	count -= left;
	*ppos = pos + static_cast<loff_t>(count);
	return static_cast<ssize_t>(count);
}
}

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	return transfer_at_position(count, ppos, available, [&](size_t offset, size_t length) {
		return copy_to_user(to, static_cast<const char *>(from) + offset, length);
	});
}
EXPORT_SYMBOL(simple_read_from_buffer);

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from,
			       size_t count)
{
	return transfer_at_position(count, ppos, available, [&](size_t offset, size_t length) {
		return copy_from_user(static_cast<char *>(to) + offset, from, length);
	});
}
EXPORT_SYMBOL(simple_write_to_buffer);

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	return transfer_at_position(count, ppos, available, [&](size_t offset, size_t length) {
		memcpy(to, static_cast<const char *>(from) + offset, length);
		return size_t{0};
	});
}
EXPORT_SYMBOL(memory_read_from_buffer);

// ------------------------------------------------------------ transactions

char *simple_transaction_get(struct file *file, const char __user *buf, size_t size)
{
	if (size > SIMPLE_TRANSACTION_LIMIT - 1)
		return static_cast<char *>(ERR_PTR(-EFBIG));
	auto *ar = static_cast<struct simple_transaction_argresp *>(
		reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL)));
	if (!ar)
		return static_cast<char *>(ERR_PTR(-ENOMEM));
	bool busy;
	{
		SpinLockGuard guard(simple_transaction_lock);
		// Only one request per open file.
		busy = file->private_data != nullptr;
		if (!busy)
			file->private_data = ar;
	}
	if (busy) {
		free_page(reinterpret_cast<unsigned long>(ar));
		return static_cast<char *>(ERR_PTR(-EBUSY));
	}
	if (copy_from_user(ar->data, buf, size))
		return static_cast<char *>(ERR_PTR(-EFAULT));
	return ar->data;
}
EXPORT_SYMBOL(simple_transaction_get);

void simple_transaction_set(struct file *file, size_t n)
{
	auto *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
	BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
	// A reader that sees the length sees the reply.
	smp_mb();
	ar->size = static_cast<ssize_t>(n);
}
EXPORT_SYMBOL(simple_transaction_set);

ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos)
{
	auto *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
	if (!ar)
		return 0;
	return simple_read_from_buffer(buf, size, pos, ar->data, static_cast<size_t>(ar->size));
}
EXPORT_SYMBOL(simple_transaction_read);

int simple_transaction_release(struct inode *, struct file *file)
{
	if (file->private_data)
		free_page(reinterpret_cast<unsigned long>(file->private_data));
	return 0;
}
EXPORT_SYMBOL(simple_transaction_release);

// ------------------------------------------------------------ number files

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
		     int (*set)(void *, u64), const char *fmt)
{
	auto *attr = static_cast<struct simple_attr *>(kmalloc(sizeof(struct simple_attr), GFP_KERNEL));
	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_private;
	attr->fmt = fmt;
	mutex_init(&attr->mutex);
	file->private_data = attr;
	return nonseekable_open(inode, file);
}
EXPORT_SYMBOL(simple_attr_open);

int simple_attr_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}
EXPORT_SYMBOL(simple_attr_release);

ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	auto *attr = static_cast<struct simple_attr *>(file->private_data);
	size_t size;
	ssize_t ret;

	if (!attr->get)
		return -EACCES;
	InterruptibleMutexGuard guard(attr->mutex);
	if (guard.error())
		return guard.error();
	if (*ppos) {
		// A continued read: the text of the first.
		size = strlen(attr->get_buf);
	} else {
		u64 val;
		ret = attr->get(attr->data, &val);
		if (ret)
			return ret;
		size = static_cast<size_t>(scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt,
						     static_cast<unsigned long long>(val)));
	}
	return simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
}
EXPORT_SYMBOL(simple_attr_read);

ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *)
{
	auto *attr = static_cast<struct simple_attr *>(file->private_data);
	size_t size;
	ssize_t ret;

	if (!attr->set)
		return -EACCES;
	InterruptibleMutexGuard guard(attr->mutex);
	if (guard.error())
		return guard.error();
	size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
	if (copy_from_user(attr->set_buf, buf, size))
		return -EFAULT;
	attr->set_buf[size] = '\0';
	const u64 val = static_cast<u64>(simple_strtoll(attr->set_buf, nullptr, 0));
	ret = attr->set(attr->data, val);
	if (ret == 0)
		ret = static_cast<ssize_t>(len); // the whole write counts as consumed
	return ret;
}
EXPORT_SYMBOL(simple_attr_write);

// ------------------------------------------------------------ internal mounts

struct dentry *mount_pseudo(struct file_system_type *fs_type, const char *name,
			    const struct super_operations *ops, const struct dentry_operations *dops,
			    unsigned long magic)
{
	struct super_block *s;
	struct dentry *dentry;
	struct inode *root;
	struct qstr d_name = QSTR_INIT(name, static_cast<unsigned>(strlen(name)));

	s = sget(fs_type, nullptr, set_anon_super, static_cast<int>(MS_NOUSER), nullptr);
	if (IS_ERR(s))
		return reinterpret_cast<struct dentry *>(s);

	s->s_maxbytes = 0x7fffffffffffffffLL;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = ops ? ops : &simple_super_operations;
	s->s_time_gran = 1;
	root = new_inode(s);
	if (!root)
		goto Enomem;
	// Root inode number 1, like the table-built file systems.
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_atime = root->i_mtime = root->i_ctime = now(s);
	dentry = __d_alloc(s, &d_name);
	if (!dentry) {
		iput(root);
		goto Enomem;
	}
	d_instantiate(dentry, root);
	s->s_root = dentry;
	s->s_d_op = dops;
	s->s_flags |= MS_ACTIVE;
	return dget(s->s_root);

Enomem:
	deactivate_locked_super(s);
	return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
}
EXPORT_SYMBOL(mount_pseudo);

namespace {
int anon_set_page_dirty(struct page *)
{
	return 0;
}

const struct address_space_operations anon_aops = {
	.set_page_dirty = anon_set_page_dirty,
};
} // namespace

struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);
	if (!inode)
		return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
	inode->i_ino = get_next_ino();
	inode->i_mapping->a_ops = &anon_aops;
	// Permanently dirty: never queued for writeback.
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_flags |= S_PRIVATE;
	inode->i_atime = inode->i_mtime = inode->i_ctime = now(s);
	return inode;
}
EXPORT_SYMBOL(alloc_anon_inode);

// ------------------------------------------------------------ syncing

int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err = filemap_write_and_wait_range(inode->i_mapping, start, end);
	if (err)
		return err;
	MutexGuard guard(inode->i_mutex);
	int ret = sync_mapping_buffers(inode->i_mapping);
	// A data sync leaves an inode alone whose only dirt is its times.
	const unsigned long state = READ_ONCE(inode->i_state);
	if (!(state & I_DIRTY) || (datasync && !(state & I_DIRTY_DATASYNC)))
		return ret;
	err = sync_inode_metadata(inode, 1);
	return ret ? ret : err;
}
EXPORT_SYMBOL(__generic_file_fsync);

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	int err = __generic_file_fsync(file, start, end, datasync);
	if (err)
		return err;
	// A file system kept in memory has no device cache to flush.
	struct block_device *bdev = file->f_mapping->host->i_sb->s_bdev;
	return bdev ? blkdev_issue_flush(bdev, GFP_KERNEL, nullptr) : 0;
}
EXPORT_SYMBOL(generic_file_fsync);

// ------------------------------------------------------------ file handles

// get_inode returns a referenced inode, an error pointer or null (no such
// inode); d_obtain_alias turns null into the stale result.
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	struct inode *inode = nullptr;
	if (fh_len < 2)
		return nullptr;
	switch (fh_type) {
	case FILEID_INO32_GEN:
	case FILEID_INO32_GEN_PARENT:
		inode = get_inode(sb, fid->i32.ino, fid->i32.gen);
		break;
	}
	return d_obtain_alias(inode);
}
EXPORT_SYMBOL_GPL(generic_fh_to_dentry);

// A three-word handle carries the parent's number without its generation.
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	struct inode *inode = nullptr;
	if (fh_len <= 2)
		return nullptr;
	switch (fh_type) {
	case FILEID_INO32_GEN_PARENT:
		inode = get_inode(sb, fid->i32.parent_ino, fh_len > 3 ? fid->i32.parent_gen : 0);
		break;
	}
	return d_obtain_alias(inode);
}
EXPORT_SYMBOL_GPL(generic_fh_to_parent);

// ------------------------------------------------------------ the rest

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
	u64 last_fs_block = num_blocks - 1;
	if (!num_blocks)
		return 0;
	if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
		return -EINVAL;
	if (last_fs_block > (~0ULL >> (blocksize_bits - 9)))
		return -EFBIG;
	return 0;
}
EXPORT_SYMBOL(generic_check_addressable);

void kfree_put_link(struct dentry *, struct nameidata *nd, void *)
{
	char *s = nd_get_link(nd);
	if (!IS_ERR(s))
		kfree(s);
}
EXPORT_SYMBOL(kfree_put_link);

} // extern "C"
