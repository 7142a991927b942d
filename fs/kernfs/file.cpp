// kernfs files: opening, reading (through the seq_file iterator or the
// owner's read), writing, poll with the per-node event count, change
// notification (to pollers and to file-system watchers), mappings that
// stop reaching the owner once the node is removed, and the creation of
// file nodes.
//
// Lock order: an open file's mutex, then the node's active reference;
// kernfs_open_file_mutex before kernfs_open_node_lock.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/fsnotify.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

#include <uapi/varno/stat.h>

#include "kernfs-internal.h"

// Shared by the open files of one node.
struct kernfs_open_node {
	atomic_t refcnt;
	atomic_t event; // starts at 1, one more per notification
	wait_queue_head_t poll;
	struct list_head files; // kernfs_open_file, under both locks below
};

namespace {

// Both guard every node's attr.open and the open records' files lists.
DEFINE_MUTEX(kernfs_open_file_mutex);
DEFINE_SPINLOCK(kernfs_open_node_lock);

// Pending notifications, through notify_next (null: empty). The last
// node's notify_next is the end marker, the lock's own address, so that a
// queued node's notify_next is never null.
DEFINE_SPINLOCK(kernfs_notify_lock);
constinit struct kernfs_node *kernfs_notify_list = nullptr; // under kernfs_notify_lock

struct kernfs_node *kernfs_notify_end()
{
	return reinterpret_cast<struct kernfs_node *>(&kernfs_notify_lock);
}

constexpr size_t kPage = 4096;
constexpr unsigned int kPollDefault = DEFAULT_POLLMASK;			 // 0x145
constexpr unsigned int kPollChanged = DEFAULT_POLLMASK | POLLERR | POLLPRI; // 0x14f
static_assert(kPollDefault == 0x145 && kPollChanged == 0x14f);

struct kernfs_open_file *kernfs_of(struct file *file)
{
	return static_cast<struct kernfs_open_file *>(static_cast<struct seq_file *>(file->private_data)->private_);
}

const struct kernfs_ops *kernfs_ops(struct kernfs_node *kn)
{
	return kn->attr.ops;
}

// Puts the active reference and the owner's iteration after -ENODEV.
void kernfs_seq_stop_active(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_stop)
		ops->seq_stop(sf, v);
	kernfs_put_active(of->kn);
}

void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	// Held until kernfs_seq_stop: the seq_file calls come in pairs.
	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn))
		return ERR_PTR(-ENODEV);
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);
		if (next == ERR_PTR(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	// One record.
	return *ppos ? nullptr : reinterpret_cast<void *>(1);
}

void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);
		if (next == ERR_PTR(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	++*ppos;
	return nullptr;
}

void kernfs_seq_stop(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	if (v != ERR_PTR(-ENODEV))
		kernfs_seq_stop_active(sf, v);
	mutex_unlock(&of->mutex); // taken by kernfs_seq_start
}

int kernfs_seq_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = static_cast<struct kernfs_open_file *>(sf->private_);
	of->event = atomic_read(&of->kn->attr.open->event);
	return of->kn->attr.ops->seq_show(sf, v);
}

constinit const struct seq_operations kernfs_seq_ops = {
	.start = kernfs_seq_start,
	.stop = kernfs_seq_stop,
	.next = kernfs_seq_next,
	.show = kernfs_seq_show,
};

// Holds an active reference for a scope; empty when the node is gone.
class ActiveRef {
public:
	[[nodiscard]] explicit ActiveRef(struct kernfs_node *kn) : kn_(kernfs_get_active(kn)) {}
	~ActiveRef() { kernfs_put_active(kn_); }
	ActiveRef(const ActiveRef &) = delete;
	ActiveRef &operator=(const ActiveRef &) = delete;
	explicit operator bool() const { return kn_ != nullptr; }

private:
	struct kernfs_node *kn_;
};

ssize_t kernfs_file_direct_read(struct kernfs_open_file *of, char __user *user_buf, size_t count, loff_t *ppos)
{
	const size_t len = count < kPage ? count : kPage;
	char *buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	ssize_t len_read;
	{
		MutexGuard guard(of->mutex);
		ActiveRef active(of->kn);
		if (!active)
			len_read = -ENODEV;
		else if (kernfs_ops(of->kn)->read)
			len_read = kernfs_ops(of->kn)->read(of, buf, len, *ppos);
		else
			len_read = -EINVAL;
	}
	if (len_read > 0) {
		if (copy_to_user(user_buf, buf, static_cast<size_t>(len_read)))
			len_read = -EFAULT;
		else
			*ppos += len_read;
	}
	kfree(buf);
	return len_read;
}

ssize_t kernfs_fop_read(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);
	if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read(file, user_buf, count, ppos);
	return kernfs_file_direct_read(of, user_buf, count, ppos);
}

ssize_t kernfs_fop_write(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);
	size_t len;
	if (of->atomic_write_len) {
		if (count > of->atomic_write_len)
			return -E2BIG;
		len = count;
	} else {
		len = count < kPage ? count : kPage;
	}
	char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, user_buf, len)) {
		kfree(buf);
		return -EFAULT;
	}
	buf[len] = '\0'; // the owner always gets a string
	ssize_t ret;
	{
		MutexGuard guard(of->mutex);
		ActiveRef active(of->kn);
		if (!active)
			ret = -ENODEV;
		else if (kernfs_ops(of->kn)->write)
			ret = kernfs_ops(of->kn)->write(of, buf, len, *ppos);
		else
			ret = -EINVAL;
	}
	if (ret > 0)
		*ppos += ret;
	kfree(buf);
	return ret;
}

// ---- Mappings ----
//
// The owner's mapping operations are reached only through these wrappers,
// each under an active reference, so that a mapping outliving its node's
// removal stops reaching the owner: faults then raise a bus error.

struct kernfs_open_file *kernfs_vma_of(struct vm_area_struct *vma)
{
	return kernfs_of(vma->vm_file);
}

void kernfs_vma_open(struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_vma_of(vma);
	if (!of->vm_ops)
		return;
	ActiveRef active(of->kn);
	if (active && of->vm_ops->open)
		of->vm_ops->open(vma);
}

int kernfs_vma_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct kernfs_open_file *of = kernfs_vma_of(vma);
	if (!of->vm_ops)
		return FR_SIGBUS;
	ActiveRef active(of->kn);
	if (!active || !of->vm_ops->fault)
		return FR_SIGBUS;
	return of->vm_ops->fault(vma, vmf);
}

int kernfs_vma_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct kernfs_open_file *of = kernfs_vma_of(vma);
	if (!of->vm_ops)
		return FR_SIGBUS;
	ActiveRef active(of->kn);
	if (!active)
		return FR_SIGBUS;
	if (of->vm_ops->page_mkwrite)
		return of->vm_ops->page_mkwrite(vma, vmf);
	file_update_time(vma->vm_file);
	return 0;
}

int kernfs_vma_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	struct kernfs_open_file *of = kernfs_vma_of(vma);
	if (!of->vm_ops)
		return -EINVAL;
	ActiveRef active(of->kn);
	if (!active || !of->vm_ops->access)
		return -EINVAL;
	return of->vm_ops->access(vma, addr, buf, len, write);
}

int kernfs_vma_set_policy(struct vm_area_struct *vma, struct mempolicy *new_policy)
{
	struct kernfs_open_file *of = kernfs_vma_of(vma);
	if (!of->vm_ops)
		return 0;
	ActiveRef active(of->kn);
	if (!active)
		return -EINVAL;
	if (!of->vm_ops->set_policy)
		return 0;
	return of->vm_ops->set_policy(vma, new_policy);
}

struct mempolicy *kernfs_vma_get_policy(struct vm_area_struct *vma, unsigned long addr)
{
	struct kernfs_open_file *of = kernfs_vma_of(vma);
	if (!of->vm_ops)
		return vma->vm_policy;
	ActiveRef active(of->kn);
	if (!active || !of->vm_ops->get_policy)
		return vma->vm_policy;
	return of->vm_ops->get_policy(vma, addr);
}

int kernfs_vma_migrate(struct vm_area_struct *vma, const void *from, const void *to, unsigned long flags)
{
	struct kernfs_open_file *of = kernfs_vma_of(vma);
	if (!of->vm_ops)
		return 0;
	ActiveRef active(of->kn);
	if (!active || !of->vm_ops->migrate)
		return 0;
	return of->vm_ops->migrate(vma, from, to, flags);
}

constinit const struct vm_operations_struct kernfs_vm_ops = {
	.open = kernfs_vma_open,
	.fault = kernfs_vma_fault,
	.page_mkwrite = kernfs_vma_page_mkwrite,
	.access = kernfs_vma_access,
	.set_policy = kernfs_vma_set_policy,
	.get_policy = kernfs_vma_get_policy,
	.migrate = kernfs_vma_migrate,
};

int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_of(file);
	// Checked before the mutex: a file without mappings never takes it.
	if (!(of->kn->flags & KERNFS_HAS_MMAP))
		return -ENODEV;
	MutexGuard guard(of->mutex);
	ActiveRef active(of->kn);
	if (!active)
		return -ENODEV;
	if (int rc = kernfs_ops(of->kn)->mmap(of, vma))
		return rc;
	// An owner that put another file behind the mapping keeps it unwrapped.
	if (vma->vm_file != file)
		return 0;
	// One open file keeps one saved table, and a close could not be
	// wrapped (it must run even after removal).
	if (of->mmapped && of->vm_ops != vma->vm_ops)
		return -EINVAL;
	if (vma->vm_ops && vma->vm_ops->close)
		return -EINVAL;
	of->mmapped = true;
	of->vm_ops = vma->vm_ops;
	vma->vm_ops = &kernfs_vm_ops;
	return 0;
}

// Attaches `of` to its node's shared open record, made on first open.
int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct kernfs_open_node *new_on = nullptr;
	for (;;) {
		bool attached = false;
		{
			MutexGuard guard(kernfs_open_file_mutex);
			SpinLockIrqGuard node_guard(kernfs_open_node_lock);
			if (!kn->attr.open && new_on) {
				kn->attr.open = new_on;
				new_on = nullptr;
			}
			struct kernfs_open_node *on = kn->attr.open;
			if (on) {
				atomic_inc(&on->refcnt);
				list_add_tail(&of->list, &on->files);
				attached = true;
			}
		}
		if (attached) {
			kfree(new_on); // prepared but not needed
			return 0;
		}
		new_on = static_cast<struct kernfs_open_node *>(kmalloc(sizeof(struct kernfs_open_node), GFP_KERNEL));
		if (!new_on)
			return -ENOMEM;
		atomic_set(&new_on->refcnt, 0);
		atomic_set(&new_on->event, 1);
		init_waitqueue_head(&new_on->poll);
		INIT_LIST_HEAD(&new_on->files);
	}
}

// Detaches `of` (null for a temporary user) and frees the record with its
// last user.
void kernfs_put_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct kernfs_open_node *free_on = nullptr;
	{
		MutexGuard guard(kernfs_open_file_mutex);
		SpinLockIrqGuard node_guard(kernfs_open_node_lock);
		struct kernfs_open_node *on = kn->attr.open;
		if (of)
			list_del(&of->list);
		if (atomic_dec_and_test(&on->refcnt)) {
			kn->attr.open = nullptr;
			free_on = on;
		}
	}
	kfree(free_on);
}

int kernfs_fop_open(struct inode *inode, struct file *file)
{
	struct kernfs_node *kn = kernfs_dentry_node(file->f_path.dentry);
	struct kernfs_root *root = kernfs_root(kn);
	ActiveRef active(kn);
	if (!active)
		return -ENODEV;
	const struct kernfs_ops *ops = kernfs_ops(kn);
	const bool has_read = ops->seq_show || ops->read || ops->mmap;
	const bool has_write = ops->write || ops->mmap;
	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & S_IWUGO) || !has_write))
			return -EACCES;
		if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & S_IRUGO) || !has_read))
			return -EACCES;
	}
	auto *of = static_cast<struct kernfs_open_file *>(kzalloc(sizeof(struct kernfs_open_file), GFP_KERNEL));
	if (!of)
		return -ENOMEM;
	mutex_init(&of->mutex);
	of->kn = kn;
	of->file = file;
	of->atomic_write_len = ops->atomic_write_len;
	// Always a seq_file, so that the open file is found the same way.
	int error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
	if (error) {
		kfree(of);
		return error;
	}
	static_cast<struct seq_file *>(file->private_data)->private_ = of;
	if (file->f_mode & FMODE_WRITE)
		file->f_mode |= FMODE_PWRITE; // seq_open cleared it
	error = kernfs_get_open_node(kn, of);
	if (error) {
		seq_release(inode, file);
		kfree(of);
		return error;
	}
	return 0;
}

int kernfs_fop_release(struct inode *inode, struct file *filp)
{
	struct kernfs_node *kn = kernfs_dentry_node(filp->f_path.dentry);
	struct kernfs_open_file *of = kernfs_of(filp);
	kernfs_put_open_node(kn, of);
	seq_release(inode, filp);
	kfree(of);
	return 0;
}

unsigned int kernfs_fop_poll(struct file *filp, poll_table *wait)
{
	struct kernfs_open_file *of = kernfs_of(filp);
	struct kernfs_node *kn = kernfs_dentry_node(filp->f_path.dentry);
	struct kernfs_open_node *on = kn->attr.open;
	if (!kernfs_get_active(kn))
		return kPollChanged;
	poll_wait(filp, &on->poll, wait);
	kernfs_put_active(kn);
	if (of->event != atomic_read(&on->event))
		return kPollChanged;
	return kPollDefault;
}

// Tells the watchers of kn's inode on every super block of its hierarchy,
// and its parent directory's, that the file changed. Only inodes already
// in memory can have watchers: none is made for this.
void kernfs_notify_watchers(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root(kn);
	MutexGuard guard(kernfs_mutex);
	struct kernfs_super_info *info;
	list_for_each_entry(info, &root->supers, node) {
		struct inode *inode = ilookup(info->sb, kn->ino);
		if (!inode)
			continue;
		if (struct dentry *dentry = d_find_any_alias(inode)) {
			fsnotify_dentry_event(dentry, FSN_MODIFY);
			dput(dentry);
		}
		iput(inode);
	}
}

void kernfs_notify_workfn(struct work_struct *);
DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

void kernfs_notify_workfn(struct work_struct *)
{
	for (;;) {
		struct kernfs_node *kn;
		{
			SpinLockIrqGuard guard(kernfs_notify_lock);
			kn = kernfs_notify_list;
			if (!kn)
				return;
			kernfs_notify_list = kn->attr.notify_next == kernfs_notify_end() ? nullptr : kn->attr.notify_next;
			kn->attr.notify_next = nullptr;
		}
		{
			SpinLockIrqGuard guard(kernfs_open_node_lock);
			struct kernfs_open_node *on = kn->attr.open;
			if (on) {
				atomic_inc(&on->event);
				wake_up_interruptible(&on->poll);
			}
		}
		kernfs_notify_watchers(kn);
		kernfs_put(kn);
	}
}

} // namespace

extern "C" const struct file_operations kernfs_file_fops = {
	.llseek = generic_file_llseek,
	.read = kernfs_fop_read,
	.write = kernfs_fop_write,
	.poll = kernfs_fop_poll,
	.mmap = kernfs_fop_mmap,
	.open = kernfs_fop_open,
	.release = kernfs_fop_release,
};

// At removal of a mappable file: every page of every open file's mappings
// goes, so that the next touch faults into the wrappers and fails.
extern "C" void kernfs_unmap_bin_file(struct kernfs_node *kn)
{
	if (!(kn->flags & KERNFS_HAS_MMAP))
		return;
	struct kernfs_open_node *on;
	{
		// A temporary user keeps the record while its files are walked.
		SpinLockIrqGuard node_guard(kernfs_open_node_lock);
		on = kn->attr.open;
		if (on)
			atomic_inc(&on->refcnt);
	}
	if (!on)
		return;
	{
		MutexGuard guard(kernfs_open_file_mutex);
		struct kernfs_open_file *of;
		list_for_each_entry(of, &on->files, list)
			unmap_mapping_range(file_inode(of->file)->i_mapping, 0, 0, 1);
	}
	kernfs_put_open_node(kn, nullptr);
}

extern "C" void kernfs_notify(struct kernfs_node *kn)
{
	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;
	SpinLockIrqSaveGuard guard(kernfs_notify_lock);
	if (!kn->attr.notify_next) {
		kernfs_get(kn);
		kn->attr.notify_next = kernfs_notify_list ? kernfs_notify_list : kernfs_notify_end();
		kernfs_notify_list = kn;
		schedule_work(&kernfs_notify_work);
	}
}
EXPORT_SYMBOL_GPL(kernfs_notify);

extern "C" struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode,
						    loff_t size, const struct kernfs_ops *ops, void *priv,
						    const void *ns, bool name_is_static, void *)
{
	unsigned flags = KERNFS_FILE;
	if (name_is_static)
		flags |= KERNFS_STATIC_NAME;
	struct kernfs_node *kn =
		kernfs_new_node(parent, name, static_cast<umode_t>((mode & S_IALLUGO) | S_IFREG), flags);
	if (!kn)
		return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	int rc = kernfs_add_one(kn);
	if (rc) {
		kernfs_put(kn);
		return static_cast<struct kernfs_node *>(ERR_PTR(rc));
	}
	return kn;
}
