// The proc entry tree: registration of files, directories and links by
// every subsystem, their lookup and listing, and their removal while they
// may be open or in use.
//
// Lock order: proc_subdir_lock is a leaf; pde_unload_lock is a leaf, dropped
// while a release runs or a closer waits.
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/idr.h>
#include <varno/libfs.h>
#include <varno/lockdep.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/proc_ns.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>

#include <uapi/varno/dirent.h>
#include <uapi/varno/stat.h>
#include <varno/poll.h>

#include "internal.h"

namespace {
constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000U;
// 2^28 numbers from the first.
constexpr unsigned int PROC_DYNAMIC_COUNT = 1U << 28;
// The bias that closes an entry to new users once its removal starts.
constexpr int PDE_UNLOAD_BIAS = static_cast<int>(0x80000000U);
// Longest name namelen can hold.
constexpr size_t PROC_NAME_MAX = 255;

// One open file of an entry whose registrant has a release operation.
struct pde_opener {
	struct file *file;
	struct list_head lh;
	int closing; // pde_unload_lock
	struct completion *c;
};
} // namespace

constinit DEFINE_SPINLOCK(proc_subdir_lock);

// The allocator serialises its users itself.
static DEFINE_IDA(proc_inum_ida);

extern "C" int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_simple_get(&proc_inum_ida, 0, PROC_DYNAMIC_COUNT, GFP_KERNEL);
	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + static_cast<unsigned int>(i);
	return 0;
}

extern "C" void proc_free_inum(unsigned int inum)
{
	ida_simple_remove(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST);
}

static bool proc_match(unsigned int len, const char *name, const struct proc_dir_entry *de)
{
	return de->namelen == len && !memcmp(name, de->name, len);
}

// Walks the leading components of name from dir; leaves the last component
// in *residual. Under proc_subdir_lock.
static int xlate_proc_name_locked(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	lockdep_assert_held(&proc_subdir_lock);
	struct proc_dir_entry *de = *ret ? *ret : &proc_root;
	const char *cp = name;
	while (const char *next = strchr(cp, '/')) {
		unsigned int len = static_cast<unsigned int>(next - cp);
		struct proc_dir_entry *child = de->subdir;
		while (child && !proc_match(len, cp, child))
			child = child->next;
		if (!child) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
		de = child;
		cp = next + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

static int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	SpinLockGuard guard(proc_subdir_lock);
	return xlate_proc_name_locked(name, ret, residual);
}

static struct proc_dir_entry *proc_create_entry(struct proc_dir_entry **parent, const char *name, umode_t mode,
						unsigned int nlink)
{
	if (!name || !*name)
		return nullptr;
	const char *fn;
	if (xlate_proc_name(name, parent, &fn) != 0)
		return nullptr;
	size_t len = strlen(fn);
	// A name namelen cannot hold would wrap; refuse it.
	if (!len || strchr(fn, '/'))
		return nullptr;
	if (len > PROC_NAME_MAX) {
		pr_err("proc: name of %zu bytes is too long\n", len);
		return nullptr;
	}
	auto *ent = static_cast<struct proc_dir_entry *>(kzalloc(sizeof(struct proc_dir_entry) + len + 1, GFP_KERNEL));
	if (!ent)
		return nullptr;
	memcpy(ent->name, fn, len + 1);
	ent->namelen = static_cast<u8>(len);
	ent->mode = mode;
	ent->nlink = nlink;
	atomic_set(&ent->count, 1);
	spin_lock_init(&ent->pde_unload_lock);
	INIT_LIST_HEAD(&ent->pde_openers);
	return ent;
}


extern "C" const struct inode_operations proc_link_inode_operations;
extern "C" const struct inode_operations proc_dir_inode_operations;
extern "C" const struct file_operations proc_dir_operations;
extern "C" const struct inode_operations proc_file_inode_operations;

static int proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	int ret = proc_alloc_inum(&dp->low_ino);
	if (ret)
		return ret;
	if (S_ISDIR(dp->mode)) {
		dp->proc_fops = &proc_dir_operations;
		dp->proc_iops = &proc_dir_inode_operations;
		dir->nlink++;
	} else if (S_ISLNK(dp->mode)) {
		dp->proc_iops = &proc_link_inode_operations;
	} else if (S_ISREG(dp->mode)) {
		BUG_ON(dp->proc_fops == nullptr);
		dp->proc_iops = &proc_file_inode_operations;
	} else {
		WARN_ON(1);
		proc_free_inum(dp->low_ino);
		return -EINVAL;
	}

	SpinLockGuard guard(proc_subdir_lock);
	for (struct proc_dir_entry *tmp = dir->subdir; tmp; tmp = tmp->next) {
		if (strcmp(tmp->name, dp->name) == 0) {
			WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
			break;
		}
	}
	dp->next = dir->subdir;
	dp->parent = dir;
	dir->subdir = dp;
	return 0;
}

// Registers ent under parent, or frees it; the entry or null.
static struct proc_dir_entry *register_or_free(struct proc_dir_entry *parent, struct proc_dir_entry *ent)
{
	if (!ent)
		return nullptr;
	if (proc_register(parent, ent) < 0) {
		if (S_ISLNK(ent->mode))
			kfree(ent->data);
		kfree(ent);
		return nullptr;
	}
	return ent;
}

extern "C" struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
	struct proc_dir_entry *ent = proc_create_entry(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
	if (!ent)
		return nullptr;
	size_t len = strlen(dest);
	ent->data = kmalloc(len + 1, GFP_KERNEL);
	if (!ent->data) {
		kfree(ent);
		return nullptr;
	}
	memcpy(ent->data, dest, len + 1);
	ent->size = static_cast<loff_t>(len);
	return register_or_free(parent, ent);
}
EXPORT_SYMBOL(proc_symlink);

extern "C" struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
						  void *data)
{
	if (mode == 0)
		mode = S_IRUGO | S_IXUGO;
	struct proc_dir_entry *ent = proc_create_entry(&parent, name, S_IFDIR | mode, 2);
	if (ent)
		ent->data = data;
	return register_or_free(parent, ent);
}
EXPORT_SYMBOL(proc_mkdir_data);

extern "C" struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, nullptr);
}
EXPORT_SYMBOL(proc_mkdir_mode);

extern "C" struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, nullptr);
}
EXPORT_SYMBOL(proc_mkdir);

extern "C" struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
						   const struct file_operations *proc_fops, void *data)
{
	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if (!S_ISREG(mode)) {
		WARN_ON(1); // directories go through proc_mkdir
		return nullptr;
	}
	if ((mode & S_IALLUGO) == 0)
		mode |= S_IRUGO;
	struct proc_dir_entry *ent = proc_create_entry(&parent, name, mode, 1);
	if (!ent)
		return nullptr;
	ent->proc_fops = proc_fops;
	ent->data = data;
	return register_or_free(parent, ent);
}
EXPORT_SYMBOL(proc_create_data);

extern "C" void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->size = size; }
EXPORT_SYMBOL(proc_set_size);

extern "C" void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
	de->uid = uid;
	de->gid = gid;
}
EXPORT_SYMBOL(proc_set_user);

extern "C" void *PDE_DATA(const struct inode *inode) { return PDE(inode)->data; }
EXPORT_SYMBOL(PDE_DATA);

extern "C" void *proc_get_parent_data(const struct inode *inode)
{
	return PDE(inode)->parent->data;
}
EXPORT_SYMBOL(proc_get_parent_data);

extern "C" void pde_put(struct proc_dir_entry *pde)
{
	if (!atomic_dec_and_test(&pde->count))
		return;
	proc_free_inum(pde->low_ino);
	if (S_ISLNK(pde->mode))
		kfree(pde->data);
	kfree(pde);
}

// ------------------------------------------------------------ use references

extern "C" bool use_pde(struct proc_dir_entry *pde)
{
	int v = atomic_read(&pde->in_use);
	while (v >= 0) {
		if (__atomic_compare_exchange_n(&pde->in_use.counter, &v, v + 1, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}

extern "C" void unuse_pde(struct proc_dir_entry *pde)
{
	if (atomic_dec_return(&pde->in_use) == PDE_UNLOAD_BIAS)
		complete(pde->pde_unload_completion);
}

// Calls the registrant's release for one opener exactly once, whether the
// file's own close or the entry's removal gets there first. Entered and
// left with pde_unload_lock held through `held`, which lets it go while
// releasing or waiting.
static void close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo, SpinLockGuard &held)
{
	lockdep_assert_held(&pde->pde_unload_lock);
	if (pdeo->closing) {
		struct completion c;
		init_completion(&c);
		pdeo->c = &c;
		held.call_unlocked([&] { wait_for_completion(&c); });
		return;
	}
	pdeo->closing = 1;
	struct file *file = pdeo->file;
	held.call_unlocked([&] { pde->proc_fops->release(file_inode(file), file); });
	list_del_init(&pdeo->lh);
	if (pdeo->c)
		complete(pdeo->c);
	kfree(pdeo);
}

extern "C" void proc_entry_rundown(struct proc_dir_entry *de)
{
	struct completion c;
	init_completion(&c);
	de->pde_unload_completion = &c;
	if (atomic_add_return(PDE_UNLOAD_BIAS, &de->in_use) != PDE_UNLOAD_BIAS)
		wait_for_completion(&c);

	SpinLockGuard guard(de->pde_unload_lock);
	while (!list_empty(&de->pde_openers)) {
		auto *pdeo = list_first_entry(&de->pde_openers, struct pde_opener, lh);
		close_pdeo(de, pdeo, guard);
	}
}

// ------------------------------------------------------------ file wrappers

namespace {
// Runs fn inside a use reference of the inode's entry; gone when removal
// has started.
template <typename Fn, typename R>
R with_pde(struct inode *inode, R gone, Fn fn)
{
	struct proc_dir_entry *pde = PDE(inode);
	if (!use_pde(pde))
		return gone;
	R rv = fn(pde);
	unuse_pde(pde);
	return rv;
}

} // namespace

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	return with_pde(file_inode(file), static_cast<loff_t>(-EINVAL), [&](struct proc_dir_entry *pde) {
		auto llseek = pde->proc_fops->llseek ? pde->proc_fops->llseek : default_llseek;
		return llseek(file, offset, whence);
	});
}

static ssize_t proc_reg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return with_pde(file_inode(file), static_cast<ssize_t>(-EIO), [&](struct proc_dir_entry *pde) {
		return pde->proc_fops->read ? pde->proc_fops->read(file, buf, count, ppos) : -EIO;
	});
}

static ssize_t proc_reg_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return with_pde(file_inode(file), static_cast<ssize_t>(-EIO), [&](struct proc_dir_entry *pde) {
		return pde->proc_fops->write ? pde->proc_fops->write(file, buf, count, ppos) : -EIO;
	});
}

static unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	return with_pde(file_inode(file), DEFAULT_POLLMASK, [&](struct proc_dir_entry *pde) {
		return pde->proc_fops->poll ? pde->proc_fops->poll(file, pts) : DEFAULT_POLLMASK;
	});
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return with_pde(file_inode(file), static_cast<long>(-ENOTTY), [&](struct proc_dir_entry *pde) {
		return pde->proc_fops->unlocked_ioctl ? pde->proc_fops->unlocked_ioctl(file, cmd, arg) : -ENOTTY;
	});
}

static long proc_reg_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return with_pde(file_inode(file), static_cast<long>(-ENOTTY), [&](struct proc_dir_entry *pde) {
		return pde->proc_fops->compat_ioctl ? pde->proc_fops->compat_ioctl(file, cmd, arg) : -ENOTTY;
	});
}

static int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	return with_pde(file_inode(file), -EIO, [&](struct proc_dir_entry *pde) {
		return pde->proc_fops->mmap ? pde->proc_fops->mmap(file, vma) : -EIO;
	});
}

static unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
						unsigned long pgoff, unsigned long flags)
{
	return with_pde(file_inode(file), static_cast<unsigned long>(-EIO), [&](struct proc_dir_entry *pde) {
		if (pde->proc_fops->get_unmapped_area)
			return pde->proc_fops->get_unmapped_area(file, orig_addr, len, pgoff, flags);
		if (current->mm && current->mm->get_unmapped_area)
			return current->mm->get_unmapped_area(file, orig_addr, len, pgoff, flags);
		return orig_addr;
	});
}

static int proc_reg_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	auto *pdeo = static_cast<struct pde_opener *>(kzalloc(sizeof(struct pde_opener), GFP_KERNEL));
	if (!pdeo)
		return -ENOMEM;
	if (!use_pde(pde)) {
		kfree(pdeo);
		return -ENOENT;
	}
	int rv = 0;
	if (pde->proc_fops->open)
		rv = pde->proc_fops->open(inode, file);
	if (rv == 0 && pde->proc_fops->release) {
		pdeo->file = file;
		SpinLockGuard guard(pde->pde_unload_lock);
		list_add(&pdeo->lh, &pde->pde_openers);
	} else {
		kfree(pdeo);
	}
	unuse_pde(pde);
	return rv;
}

static int proc_reg_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	SpinLockGuard guard(pde->pde_unload_lock);
	struct pde_opener *pdeo;
	list_for_each_entry(pdeo, &pde->pde_openers, lh) {
		if (pdeo->file == file) {
			close_pdeo(pde, pdeo, guard);
			break;
		}
	}
	return 0;
}

namespace {
constexpr struct file_operations reg_file_ops(bool compat)
{
	struct file_operations f = {};
	f.llseek = proc_reg_llseek;
	f.read = proc_reg_read;
	f.write = proc_reg_write;
	f.poll = proc_reg_poll;
	f.unlocked_ioctl = proc_reg_unlocked_ioctl;
	if (compat)
		f.compat_ioctl = proc_reg_compat_ioctl;
	f.mmap = proc_reg_mmap;
	f.open = proc_reg_open;
	f.release = proc_reg_release;
	f.get_unmapped_area = proc_reg_get_unmapped_area;
	return f;
}
} // namespace

extern "C" const struct file_operations proc_reg_file_ops = reg_file_ops(true);
extern "C" const struct file_operations proc_reg_file_ops_no_compat = reg_file_ops(false);

// ------------------------------------------------------------ links

static void *proc_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	struct proc_dir_entry *pde = PDE(dentry->d_inode);
	if (!use_pde(pde))
		return ERR_PTR(-EINVAL);
	nd_set_link(nd, static_cast<char *>(pde->data));
	return pde;
}

static void proc_put_link(struct dentry *, struct nameidata *, void *p)
{
	unuse_pde(static_cast<struct proc_dir_entry *>(p));
}

const struct inode_operations proc_link_inode_operations = {
	.follow_link = proc_follow_link,
	.readlink = generic_readlink,
	.put_link = proc_put_link,
};

// ------------------------------------------------------------ attributes

static int proc_notify_change(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	struct proc_dir_entry *de = PDE(inode);
	int error = inode_change_ok(inode, iattr);
	if (error)
		return error;
	setattr_copy(inode, iattr);
	mark_inode_dirty(inode);
	de->uid = inode->i_uid;
	de->gid = inode->i_gid;
	de->mode = inode->i_mode;
	return 0;
}

static int proc_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	struct proc_dir_entry *de = PDE(inode);
	if (de && de->nlink)
		set_nlink(inode, de->nlink);
	generic_fillattr(inode, stat);
	return 0;
}

const struct inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

// ------------------------------------------------------------ directories

extern "C" struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry)
{
	{
		SpinLockGuard guard(proc_subdir_lock);
		for (de = de->subdir; de; de = de->next) {
			if (proc_match(dentry->d_name.len, reinterpret_cast<const char *>(dentry->d_name.name), de)) {
				atomic_inc(&de->count);
				break;
			}
		}
	}
	if (!de)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	// The entry's reference goes to the inode.
	struct inode *inode = proc_get_inode(dir->i_sb, de);
	if (!inode)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	d_set_d_op(dentry, &simple_dentry_operations);
	d_add(dentry, inode);
	return nullptr;
}

extern "C" struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookup_de(PDE(dir), dir, dentry);
}

// "." and ".." at positions 0 and 1.
bool proc_emit_dots(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *parent = file->f_path.dentry->d_parent;
		if (!dir_emit(ctx, "..", 2, parent->d_inode->i_ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

extern "C" int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx)
{
	if (!proc_emit_dots(file, ctx))
		return 0;
	SpinLockGuard guard(proc_subdir_lock);
	de = de->subdir;
	// A position past the children (one removed since the last call) is
	// the end of them, not a stop: the root then goes on to the processes.
	for (loff_t i = ctx->pos - 2; i > 0 && de; i--)
		de = de->next;
	while (de) {
		// Held by a reference while the lock is let go for the copy out.
		atomic_inc(&de->count);
		if (!guard.call_unlocked([&] { return dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12); })) {
			guard.unlock();
			pde_put(de);
			return 0;
		}
		ctx->pos++;
		struct proc_dir_entry *next = de->next;
		pde_put(de);
		de = next;
	}
	return 1;
}

extern "C" int proc_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_readdir_de(PDE(file_inode(file)), file, ctx);
}

const struct file_operations proc_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_readdir,
};

const struct inode_operations proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};

// ------------------------------------------------------------ removal

// Unlinks the first child of dir named fn; null when there is none.
static struct proc_dir_entry *unlink_child_locked(struct proc_dir_entry *dir, const char *fn)
{
	lockdep_assert_held(&proc_subdir_lock);
	unsigned int len = static_cast<unsigned int>(strlen(fn));
	for (struct proc_dir_entry **p = &dir->subdir; *p; p = &(*p)->next) {
		if (proc_match(len, fn, *p)) {
			struct proc_dir_entry *de = *p;
			*p = de->next;
			de->next = nullptr;
			return de;
		}
	}
	return nullptr;
}

extern "C" void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	const char *fn = name;
	struct proc_dir_entry *de;
	{
		SpinLockGuard guard(proc_subdir_lock);
		if (xlate_proc_name_locked(name, &parent, &fn) != 0)
			return;
		de = unlink_child_locked(parent, fn);
	}
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}
	proc_entry_rundown(de);
	if (S_ISDIR(de->mode))
		parent->nlink--;
	de->nlink = 0;
	WARN(de->subdir, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
	     "remove_proc_entry", de->parent->name, de->name, de->subdir->name);
	pde_put(de);
}
EXPORT_SYMBOL(remove_proc_entry);

extern "C" int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
	const char *fn = name;
	SpinLockGuard guard(proc_subdir_lock);
	if (xlate_proc_name_locked(name, &parent, &fn) != 0)
		return -ENOENT;
	struct proc_dir_entry *root = unlink_child_locked(parent, fn);
	if (!root)
		return -ENOENT;
	// Down to a leaf of what is left, unlinking it from its parent, then
	// the leaf is run down and put without the lock.
	struct proc_dir_entry *de = root;
	for (;;) {
		struct proc_dir_entry *next = de->subdir;
		if (next) {
			de->subdir = next->next;
			next->next = nullptr;
			de = next;
			continue;
		}
		const bool last = de == root;
		guard.call_unlocked([&] {
			proc_entry_rundown(de);
			next = de->parent;
			if (S_ISDIR(de->mode))
				next->nlink--;
			de->nlink = 0;
			pde_put(de);
		});
		if (last)
			return 0;
		de = next;
	}
}
EXPORT_SYMBOL(remove_proc_subtree);

extern "C" void proc_remove(struct proc_dir_entry *de)
{
	if (de)
		remove_proc_subtree(de->name, de->parent);
}
EXPORT_SYMBOL(proc_remove);
