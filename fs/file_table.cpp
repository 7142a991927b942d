// Open-file objects: allocation against the system-wide file limit, the
// last reference, and the release of a file in its fixed order.
#include <varno/capability.h>
#include <varno/cdev.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/eventpoll.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/init.h>
#include <varno/llist.h>
#include <varno/module.h>
#include <varno/mount.h>
#include <varno/percpu_counter.h>
#include <varno/security.h>
#include <varno/sysctl.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/task_work.h>
#include <varno/workqueue.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>

#include "file_internal.h"
#include "notify/fsnotify_file.h"

constinit struct files_stat_struct files_stat = {0, 0, NR_FILE};

// Files allocated and not yet handed to RCU for freeing.
static constinit struct percpu_counter nr_files;
static constinit struct kmem_cache *filp_cachep;

// Files whose last reference went in a context that cannot release them.
static constinit struct llist_head delayed_fput_list;
static constinit struct delayed_work delayed_fput_work;

static void file_free_rcu(struct callback_head *head)
{
	struct file *f = container_of(head, struct file, f_u.fu_rcuhead);
	put_cred(f->f_cred);
	kmem_cache_free(filp_cachep, f);
}

static inline void file_free(struct file *f)
{
	percpu_counter_dec(&nr_files);
	call_rcu_sched(&f->f_u.fu_rcuhead, file_free_rcu);
}

static long get_nr_files(void)
{
	return static_cast<long>(percpu_counter_read_positive(&nr_files));
}

// About one file per 10 KiB of memory, never fewer than NR_FILE.
extern "C" unsigned long files_max_for_pages(unsigned long mempages)
{
	unsigned long n = mempages * 4 / 10;
	return n > NR_FILE ? n : NR_FILE;
}

extern "C" unsigned long get_max_files(void)
{
	return READ_ONCE(files_stat.max_files);
}

// The value "file-nr" shows: the counter's approximate value, refreshed
// into files_stat.
extern "C" unsigned long files_stat_refresh(void)
{
	files_stat.nr_files = static_cast<unsigned long>(get_nr_files());
	return files_stat.nr_files;
}

extern "C" struct file *get_empty_filp(void)
{
	static constinit long old_max;
	const struct cred *cred = current_cred();

	if (static_cast<unsigned long>(get_nr_files()) >= get_max_files() && !capable(CAP_SYS_ADMIN)) {
		// The approximate count may be stale: sum it exactly before
		// refusing.
		if (static_cast<unsigned long>(percpu_counter_sum_positive(&nr_files)) >= get_max_files()) {
			const long nr = get_nr_files();
			if (nr > old_max) {
				pr_info("VFS: file-max limit %lu reached\n", get_max_files());
				old_max = nr;
			}
			return ERR_PTR<struct file>(-ENFILE);
		}
	}

	auto *f = static_cast<struct file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
	if (!f)
		return ERR_PTR<struct file>(-ENOMEM);
	percpu_counter_inc(&nr_files);
	f->f_cred = get_cred(cred);
	if (int error = security_file_alloc(f)) {
		file_free(f);
		return ERR_PTR<struct file>(error);
	}
	atomic_long_set(&f->f_count, 1);
	rwlock_init(&f->f_owner.lock);
	spin_lock_init(&f->f_lock);
	mutex_init(&f->f_pos_lock);
	INIT_LIST_HEAD(&f->f_ep_links);
	INIT_LIST_HEAD(&f->f_tfile_llink);
	return f;
}

static bool fops_have_read(const struct file_operations *fop)
{
	return fop && (fop->read || fop->aio_read || fop->read_iter);
}

static bool fops_have_write(const struct file_operations *fop)
{
	return fop && (fop->write || fop->aio_write || fop->write_iter);
}

extern "C" struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop)
{
	struct file *file = get_empty_filp();
	if (IS_ERR(file))
		return file;
	file->f_path = *path;
	file->f_inode = path->dentry->d_inode;
	file->f_mapping = path->dentry->d_inode->i_mapping;
	if ((mode & FMODE_READ) && fops_have_read(fop))
		mode |= FMODE_CAN_READ;
	if ((mode & FMODE_WRITE) && fops_have_write(fop))
		mode |= FMODE_CAN_WRITE;
	file->f_mode = mode;
	file->f_op = fop;
	return file;
}

// The final release, in its fixed order; may sleep.
static void __fput(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = file->f_inode;

	// The last fput of a user file runs on the way back to user mode,
	// where a long chain of releases must not keep others waiting.
	cond_resched();
	// The close event's tests in line: a file nobody may hear costs no
	// call.
	fsnotify_file_event_in_line(file, fsnotify_close_mask(file));
	// Epoll registrations and the file's locks go before its own release.
	eventpoll_release(file);
	// locks_remove_file's own first test, made here: an inode without
	// locks has none of the file's to remove.
	if (inode && READ_ONCE(inode->i_flock))
		locks_remove_file(file);
	if (file->f_op) {
		if ((file->f_flags & FASYNC) && file->f_op->fasync)
			file->f_op->fasync(-1, file, 0);
		if (file->f_op->release)
			file->f_op->release(inode, file);
	}
	security_file_free(file);
	if (inode && S_ISCHR(inode->i_mode) && inode->i_cdev && !(file->f_mode & FMODE_PATH))
		cdev_put(inode->i_cdev);
	// A table built into the kernel has no module, and a file nobody
	// asked for signals has no owner pid: neither needs the call.
	if (file->f_op && file->f_op->owner)
		module_put(file->f_op->owner);
	if (file->f_owner.pid)
		put_pid(file->f_owner.pid);
	if (file->f_mode & FMODE_WRITER) {
		put_write_access(inode);
		__mnt_drop_write(mnt);
	}
	file->f_path.dentry = nullptr;
	file->f_path.mnt = nullptr;
	file->f_inode = nullptr;
	file_free(file);
	if (dentry)
		dput(dentry);
	if (mnt)
		mntput(mnt);
}

static void delayed_fput(struct work_struct *)
{
	struct llist_node *node = llist_del_all(&delayed_fput_list);
	// The list is newest first; release in the order the files came.
	node = llist_reverse_order(node);
	while (node) {
		struct llist_node *next = node->next;
		__fput(container_of(node, struct file, f_u.fu_llist));
		node = next;
	}
}

static void ____fput(struct callback_head *work)
{
	__fput(container_of(work, struct file, f_u.fu_rcuhead));
}

// Also waits for the work item if it already took the list on another
// processor: a caller counts on the releases having happened.
extern "C" void flush_delayed_fput(void)
{
	delayed_fput(nullptr);
	flush_delayed_work(&delayed_fput_work);
}

extern "C" void fput(struct file *file)
{
	if (!file || !atomic_long_dec_and_test(&file->f_count))
		return;
	struct task_struct *task = current;
	if (!in_interrupt() && !in_nmi() && !(task->flags & PF_KTHREAD)) {
		init_task_work(&file->f_u.fu_rcuhead, ____fput);
		if (!task_work_add(task, &file->f_u.fu_rcuhead, true))
			return;
		// The task is past running its task work: fall back to the
		// worker.
	}
	if (llist_add(&file->f_u.fu_llist, &delayed_fput_list))
		queue_delayed_work(system_unbound_wq, &delayed_fput_work, 1);
}

extern "C" void __fput_sync(struct file *file)
{
	if (atomic_long_dec_and_test(&file->f_count)) {
		WARN_ON(!(current->flags & PF_KTHREAD));
		__fput(file);
	}
}

extern "C" void put_filp(struct file *file)
{
	if (atomic_long_dec_and_test(&file->f_count)) {
		security_file_free(file);
		file_free(file);
	}
}

extern "C" void __init files_init(unsigned long mempages)
{
	filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					nullptr);
	files_stat.max_files = files_max_for_pages(mempages);
	percpu_counter_init(&nr_files, 0);
	init_llist_head(&delayed_fput_list);
	INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
}

extern "C" int mapping_map_writable(struct address_space *mapping)
{
	int count = atomic_read(&mapping->i_mmap_writable);
	for (;;) {
		if (count < 0)
			return -EPERM;
		const int old = atomic_cmpxchg(&mapping->i_mmap_writable, count, count + 1);
		if (old == count)
			return 0;
		count = old;
	}
}

// Denies writers on the file's inode (a mapped executable): -ETXTBSY
// while it is open for writing.
extern "C" int deny_write_access(struct file *file)
{
	struct inode *inode = file_inode(file);
	int count = atomic_read(&inode->i_writecount);
	for (;;) {
		if (count > 0)
			return -ETXTBSY;
		const int old = atomic_cmpxchg(&inode->i_writecount, count, count - 1);
		if (old == count)
			return 0;
		count = old;
	}
}

// fs.file-nr: open files, free files (always 0) and the limit.
extern "C" int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	files_stat.nr_files = static_cast<unsigned long>(get_nr_files());
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}
