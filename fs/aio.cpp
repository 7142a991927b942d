// Native asynchronous I/O. A context (io_setup) owns a completion ring:
// pages of a small pseudo file system ("aio") mapped shared into the
// process, a header followed by event slots. io_submit turns iocb records
// into requests run through the file's iterator or asynchronous
// operations; each result is written into the ring when the request
// completes (aio_complete, interrupt context allowed), waking io_getevents
// sleepers and signalling an optional eventfd. Slots are accounted so that
// the ring never overflows: one is taken per submitted request and given
// back once the process has consumed completions (the head moved). The
// ring arithmetic is fs/aio_rules.h.
#include <varno/aio.h>
#include <varno/backing-dev.h>
#include <varno/blkdev.h>
#include <varno/compat.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/eventfd.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/migrate.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <uapi/varno/mman.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/panic.h>
#include <varno/percpu-refcount.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <uapi/varno/aio_abi.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/uio.h>

#include "aio_rules.h"

unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;

namespace {

constexpr unsigned int AIO_RING_PAGES = 8;

// The cancel routine of a cancelled request.
const kiocb_cancel_fn KIOCB_CANCELLED = reinterpret_cast<kiocb_cancel_fn>(~0UL);

struct kioctx_cpu {
	unsigned int reqs_available;
};

} // namespace

struct kioctx {
	struct percpu_ref users;
	atomic_t dead;
	struct percpu_ref reqs;
	unsigned long user_id;
	struct kioctx_cpu *cpu;
	unsigned int req_batch;
	unsigned int max_reqs;
	unsigned int nr_events;
	unsigned long mmap_base;
	unsigned long mmap_size;
	struct page **ring_pages;
	long nr_pages;
	struct work_struct free_work;
	struct completion *requests_done;

	alignas(64) atomic_t reqs_available;

	alignas(64) spinlock_t ctx_lock;
	struct list_head active_reqs;

	alignas(64) struct mutex ring_lock;
	wait_queue_head_t wait;

	alignas(64) unsigned int tail;
	unsigned int completed_events;
	spinlock_t completion_lock;

	struct page *internal_pages[AIO_RING_PAGES];
	struct file *aio_ring_file;
	unsigned int id;
};

struct kioctx_table {
	struct callback_head rcu;
	unsigned int nr;
	struct kioctx *table[];
};

namespace {

struct kmem_cache *kiocb_cachep;
struct kmem_cache *kioctx_cachep;
struct vfsmount *aio_mnt;
DEFINE_SPINLOCK(aio_nr_lock);

struct backing_dev_info aio_fs_backing_dev_info = {
	.state = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_MAP_COPY,
	.name = "aiofs",
};

using IrqSpinGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::irq>;
using IrqSaveSpinGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::irqsave>;

struct kioctx_table *mm_table(struct mm_struct *mm) { return static_cast<struct kioctx_table *>(mm->ioctx_table); }

struct aio_ring *ring_header(struct kioctx *ctx)
{
	return static_cast<struct aio_ring *>(page_address(ctx->ring_pages[0]));
}

struct io_event *ring_slot(struct kioctx *ctx, unsigned int i)
{
	const aio_rules::SlotPlace at = aio_rules::slot_place(i);
	return reinterpret_cast<struct io_event *>(static_cast<char *>(page_address(ctx->ring_pages[at.page])) +
						   at.offset);
}

u32 possible_cpus() { return static_cast<u32>(num_possible_cpus()); }

// ---- The ring's pseudo file system ----

const struct dentry_operations aio_dentry_operations = {
	.d_dname = simple_dname,
};

struct dentry *aio_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "aio:", nullptr, &aio_dentry_operations, AIO_RING_MAGIC);
}

struct file_system_type aio_fs = {
	.name = "aio",
	.mount = aio_mount,
	.kill_sb = kill_anon_super,
};

int aio_ring_mmap(struct file *, struct vm_area_struct *vma)
{
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}

const struct file_operations aio_ring_fops = {
	.mmap = aio_ring_mmap,
};

int aio_set_page_dirty(struct page *page) { return __set_page_dirty_no_writeback(page); }

const struct address_space_operations aio_ctx_aops = {
	.set_page_dirty = aio_set_page_dirty,
	.migratepage = aio_migratepage,
};

struct file *aio_private_file(struct kioctx *ctx, loff_t nr_pages)
{
	struct inode *inode = alloc_anon_inode(aio_mnt->mnt_sb);
	if (IS_ERR(inode))
		return ERR_CAST<struct file>(inode);
	inode->i_mapping->a_ops = &aio_ctx_aops;
	inode->i_mapping->private_data = ctx;
	inode->i_mapping->backing_dev_info = &aio_fs_backing_dev_info;
	inode->i_size = PAGE_SIZE * nr_pages;

	static const struct qstr this_name = QSTR_INIT("[aio]", 5);
	struct path path;
	path.dentry = d_alloc_pseudo(aio_mnt->mnt_sb, &this_name);
	if (!path.dentry) {
		iput(inode);
		return ERR_PTR<struct file>(-ENOMEM);
	}
	path.mnt = mntget(aio_mnt);
	d_instantiate(path.dentry, inode);
	struct file *file = alloc_file(&path, FMODE_READ | FMODE_WRITE, &aio_ring_fops);
	if (IS_ERR(file)) {
		path_put(&path);
		return file;
	}
	file->f_flags = O_RDWR;
	return file;
}

// Lets the ring file go: migration sees no context any more.
void put_aio_ring_file(struct kioctx *ctx)
{
	struct file *file = ctx->aio_ring_file;
	if (!file)
		return;
	truncate_setsize(file_inode(file), 0);
	{
		LockGuard<lock_guard_ops::Spin, LockIrqMode::plain> guard(file->f_inode->i_mapping->private_lock);
		file->f_inode->i_mapping->private_data = nullptr;
	}
	ctx->aio_ring_file = nullptr;
	fput(file);
}

void aio_free_ring(struct kioctx *ctx)
{
	put_aio_ring_file(ctx);
	for (long i = 0; i < ctx->nr_pages; i++) {
		if (ctx->ring_pages[i])
			put_page(ctx->ring_pages[i]);
	}
	if (ctx->ring_pages && ctx->ring_pages != ctx->internal_pages)
		kfree(ctx->ring_pages);
	ctx->ring_pages = nullptr;
	ctx->nr_pages = 0;
}

// The ring for the doubled count n: pages, mapping and header.
int aio_setup_ring(struct kioctx *ctx, u32 n)
{
	const u32 nr_pages = aio_rules::ring_pages(n);
	struct file *file = aio_private_file(ctx, nr_pages);
	if (IS_ERR(file)) {
		ctx->aio_ring_file = nullptr;
		return -ENOMEM;
	}
	ctx->aio_ring_file = file;

	ctx->ring_pages = ctx->internal_pages;
	if (nr_pages > AIO_RING_PAGES) {
		ctx->ring_pages = static_cast<struct page **>(kcalloc(nr_pages, sizeof(struct page *), GFP_KERNEL));
		if (!ctx->ring_pages) {
			put_aio_ring_file(ctx);
			return -ENOMEM;
		}
	}
	for (u32 i = 0; i < nr_pages; i++) {
		struct page *page = find_or_create_page(file->f_inode->i_mapping, i, static_cast<gfp_t>(GFP_HIGHUSER) | GFP_ZERO);
		if (!page)
			break;
		memset(page_address(page), 0, PAGE_SIZE);
		SetPageUptodate(page);
		unlock_page(page);
		ctx->ring_pages[i] = page;
		ctx->nr_pages = i + 1;
	}
	if (static_cast<u32>(ctx->nr_pages) != nr_pages) {
		aio_free_ring(ctx);
		return -ENOMEM;
	}
	ctx->nr_events = aio_rules::ring_events(nr_pages);

	ctx->mmap_size = nr_pages * PAGE_SIZE;
	const unsigned long addr = vm_mmap(file, 0, ctx->mmap_size, PROTF_READ | PROTF_WRITE, MAPF_SHARED, 0);
	if (IS_ERR_VALUE(addr)) {
		ctx->mmap_size = 0;
		aio_free_ring(ctx);
		return -ENOMEM;
	}
	ctx->mmap_base = addr;
	ctx->user_id = addr;

	struct aio_ring *ring = ring_header(ctx);
	ring->nr = ctx->nr_events;
	ring->id = ~0U;
	ring->head = ring->tail = 0;
	ring->magic = AIO_RING_MAGIC;
	ring->compat_features = AIO_RING_COMPAT_FEATURES;
	ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
	ring->header_length = sizeof(struct aio_ring);
	return 0;
}

// ---- Slot accounting ----

void put_reqs_available(struct kioctx *ctx, unsigned int nr)
{
	IrqSaveGuard irqs;
	struct kioctx_cpu *kcpu = this_cpu_ptr(ctx->cpu);
	kcpu->reqs_available += nr;
	while (kcpu->reqs_available >= ctx->req_batch * 2) {
		kcpu->reqs_available -= ctx->req_batch;
		atomic_add(static_cast<int>(ctx->req_batch), &ctx->reqs_available);
	}
}

bool get_reqs_available(struct kioctx *ctx)
{
	IrqSaveGuard irqs;
	struct kioctx_cpu *kcpu = this_cpu_ptr(ctx->cpu);
	if (!kcpu->reqs_available) {
		int old, avail = atomic_read(&ctx->reqs_available);
		do {
			if (avail < static_cast<int>(ctx->req_batch))
				return false;
			old = avail;
			avail = atomic_cmpxchg(&ctx->reqs_available, avail, avail - static_cast<int>(ctx->req_batch));
		} while (avail != old);
		kcpu->reqs_available += ctx->req_batch;
	}
	kcpu->reqs_available--;
	return true;
}

// With completion_lock held: gives back the slots of the events the process
// has consumed since the last refill.
void refill_reqs_available(struct kioctx *ctx, unsigned int head, unsigned int tail)
{
	const u32 given = aio_rules::consumed(ctx->completed_events, head, tail, ctx->nr_events);
	if (given) {
		ctx->completed_events -= given;
		put_reqs_available(ctx, given);
	}
}

// A submitter that found no slot looks whether consumed events free some.
void user_refill_reqs_available(struct kioctx *ctx)
{
	IrqSpinGuard guard(ctx->completion_lock);
	if (ctx->completed_events) {
		const unsigned int head = READ_ONCE(ring_header(ctx)->head);
		refill_reqs_available(ctx, head, ctx->tail);
	}
}

bool get_reqs_available_refill(struct kioctx *ctx)
{
	if (get_reqs_available(ctx))
		return true;
	user_refill_reqs_available(ctx);
	return get_reqs_available(ctx);
}

// ---- Requests ----

int kiocb_cancel(struct kiocb *kiocb)
{
	kiocb_cancel_fn cancel = READ_ONCE(kiocb->ki_cancel);
	for (;;) {
		if (!cancel || cancel == KIOCB_CANCELLED)
			return -EINVAL;
		kiocb_cancel_fn seen = cancel;
		if (__atomic_compare_exchange_n(&kiocb->ki_cancel, &seen, KIOCB_CANCELLED, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return cancel(kiocb);
		cancel = seen;
	}
}

void kiocb_free(struct kiocb *req)
{
	if (req->ki_filp)
		fput(req->ki_filp);
	if (req->ki_eventfd)
		eventfd_ctx_put(req->ki_eventfd);
	kmem_cache_free(kiocb_cachep, req);
}

// ---- Context lifetime ----

void free_ioctx(struct work_struct *work)
{
	struct kioctx *ctx = container_of(work, struct kioctx, free_work);
	pr_debug("%s: freeing %p\n", __func__, ctx);
	aio_free_ring(ctx);
	free_percpu(ctx->cpu);
	kmem_cache_free(kioctx_cachep, ctx);
}

// Every request has finished.
void free_ioctx_reqs(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, reqs);
	if (ctx->requests_done)
		complete(ctx->requests_done);
	INIT_WORK(&ctx->free_work, free_ioctx);
	schedule_work(&ctx->free_work);
}

// No user is left: cancel what can be cancelled, then let the requests
// drain.
void free_ioctx_users(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, users);
	{
		IrqSaveSpinGuard guard(ctx->ctx_lock);
		while (!list_empty(&ctx->active_reqs)) {
			struct kiocb *req = list_first_entry(&ctx->active_reqs, struct kiocb, ki_list);
			list_del_init(&req->ki_list);
			kiocb_cancel(req);
		}
	}
	percpu_ref_kill(&ctx->reqs);
	percpu_ref_put(&ctx->reqs);
}

int ioctx_add_table(struct kioctx *ctx, struct mm_struct *mm)
{
	for (;;) {
		unsigned int old_nr = 0;
		{
			SpinLockGuard guard(mm->ioctx_lock);
			struct kioctx_table *table = mm_table(mm);
			if (table) {
				for (unsigned int i = 0; i < table->nr; i++) {
					if (!table->table[i]) {
						ctx->id = i;
						rcu_assign_pointer(table->table[i], ctx);
						ring_header(ctx)->id = i;
						return 0;
					}
				}
				old_nr = table->nr;
			}
		}
		const unsigned int new_nr = old_nr ? old_nr * 4 : 4;
		auto *fresh = static_cast<struct kioctx_table *>(
			kzalloc(sizeof(struct kioctx_table) + new_nr * sizeof(struct kioctx *), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
		fresh->nr = new_nr;
		SpinLockGuard guard(mm->ioctx_lock);
		struct kioctx_table *old = mm_table(mm);
		if (!old) {
			rcu_assign_pointer(mm->ioctx_table, static_cast<void *>(fresh));
		} else if (fresh->nr > old->nr) {
			memcpy(fresh->table, old->table, old->nr * sizeof(struct kioctx *));
			rcu_assign_pointer(mm->ioctx_table, static_cast<void *>(fresh));
			kfree_rcu(old, rcu);
		} else {
			kfree(fresh);
		}
	}
}

void aio_nr_sub(unsigned int nr)
{
	SpinLockGuard guard(aio_nr_lock);
	if (WARN_ON(aio_nr - nr > aio_nr))
		aio_nr = 0;
	else
		aio_nr -= nr;
}

struct kioctx *ioctx_alloc(u32 nr_events)
{
	const aio_rules::SetupCount count = aio_rules::setup_count(nr_events, possible_cpus(), READ_ONCE(aio_max_nr));
	if (count.err)
		return ERR_PTR<struct kioctx>((count.err));
	const u32 n = count.n;

	auto *ctx = static_cast<struct kioctx *>(kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL));
	if (!ctx)
		return ERR_PTR<struct kioctx>((-ENOMEM));
	ctx->max_reqs = n;
	spin_lock_init(&ctx->ctx_lock);
	spin_lock_init(&ctx->completion_lock);
	mutex_init(&ctx->ring_lock);
	// Held until set-up ends: page migration stays away.
	MutexGuard ring_guard(ctx->ring_lock);
	init_waitqueue_head(&ctx->wait);
	INIT_LIST_HEAD(&ctx->active_reqs);

	int err = -ENOMEM;
	if (percpu_ref_init(&ctx->users, free_ioctx_users))
		goto err_ctx;
	if (percpu_ref_init(&ctx->reqs, free_ioctx_reqs))
		goto err_users;
	ctx->cpu = alloc_percpu(struct kioctx_cpu);
	if (!ctx->cpu)
		goto err_reqs;
	err = aio_setup_ring(ctx, n);
	if (err < 0)
		goto err_cpu;

	atomic_set(&ctx->reqs_available, static_cast<int>(ctx->nr_events - 1));
	ctx->req_batch = aio_rules::req_batch(ctx->nr_events, possible_cpus());

	{
		SpinLockGuard guard(aio_nr_lock);
		if (aio_nr + n > 2 * aio_max_nr || aio_nr + n < aio_nr) {
			err = -EAGAIN;
			goto err_ring;
		}
		aio_nr += n;
	}

	percpu_ref_get(&ctx->users); // io_setup's own, dropped at its end
	percpu_ref_get(&ctx->reqs);  // dropped when the users are gone

	err = ioctx_add_table(ctx, current->mm);
	if (err) {
		aio_nr_sub(n);
		percpu_ref_put(&ctx->reqs);
		percpu_ref_put(&ctx->users);
		goto err_ring;
	}
	pr_debug("%s: allocated ioctx %p[%ld]: mm=%p mask=0x%x\n", __func__, ctx, ctx->user_id, current->mm,
		 ctx->nr_events);
	return ctx;

err_ring:
	atomic_set(&ctx->dead, 1);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	aio_free_ring(ctx);
err_cpu:
	free_percpu(ctx->cpu);
err_reqs:
	percpu_ref_cancel_init(&ctx->reqs);
err_users:
	percpu_ref_cancel_init(&ctx->users);
err_ctx:
	ring_guard.unlock();
	kmem_cache_free(kioctx_cachep, ctx);
	pr_debug("%s: error allocating ioctx %d\n", __func__, err);
	return ERR_PTR<struct kioctx>((err));
}

int kill_ioctx(struct mm_struct *mm, struct kioctx *ctx, struct completion *requests_done)
{
	if (atomic_xchg(&ctx->dead, 1))
		return -EINVAL;
	{
		SpinLockGuard guard(mm->ioctx_lock);
		struct kioctx_table *table = mm_table(mm);
		WARN_ON(!table || ctx->id >= table->nr || table->table[ctx->id] != ctx);
		if (table && ctx->id < table->nr && table->table[ctx->id] == ctx)
			rcu_assign_pointer(table->table[ctx->id], static_cast<struct kioctx *>(nullptr));
	}
	// Sleepers in io_getevents see the context dead.
	wake_up_all(&ctx->wait);
	aio_nr_sub(ctx->max_reqs);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	ctx->requests_done = requests_done;
	percpu_ref_kill(&ctx->users);
	return 0;
}

struct kioctx *lookup_ioctx(unsigned long ctx_id)
{
	auto __user *user_ring = reinterpret_cast<struct aio_ring __user *>(ctx_id);
	unsigned int id;
	if (get_user(id, &user_ring->id))
		return nullptr;
	struct mm_struct *mm = current->mm;
	RcuReadGuard rcu;
	struct kioctx_table *table = rcu_dereference(mm_table(mm));
	if (!table || id >= table->nr)
		return nullptr;
	struct kioctx *ctx = rcu_dereference(table->table[id]);
	if (ctx && ctx->user_id == ctx_id && percpu_ref_tryget_live(&ctx->users))
		return ctx;
	return nullptr;
}

// ---- Running requests ----

using rw_iter_op = ssize_t (*)(struct kiocb *, struct iov_iter *);
using aio_rw_op = ssize_t (*)(struct kiocb *, const struct iovec *, unsigned long, loff_t);

// The request's segments: one user buffer, or a copied and checked vector
// (in *iovec, which the caller frees unless it is the inline one).
ssize_t aio_setup_segments(struct kiocb *kiocb, int rw, char __user *buf, unsigned long *nr_segs,
			   struct iovec **iovec, bool vectored, bool compat)
{
	if (!vectored) {
		const unsigned long start = reinterpret_cast<unsigned long>(buf);
		if (start + kiocb->ki_nbytes < start)
			return -EFAULT;
		if (!access_ok(buf, kiocb->ki_nbytes))
			return -EFAULT;
		(*iovec)->iov_base = buf;
		(*iovec)->iov_len = kiocb->ki_nbytes;
		*nr_segs = 1;
		return 0;
	}
	*nr_segs = kiocb->ki_nbytes;
	ssize_t ret;
	if (compat)
		ret = compat_rw_copy_check_uvector(rw, reinterpret_cast<const struct compat_iovec __user *>(buf),
						   *nr_segs, 1, *iovec, iovec);
	else
		ret = rw_copy_check_uvector(rw, reinterpret_cast<const struct iovec __user *>(buf), *nr_segs, 1,
					    *iovec, iovec);
	if (ret < 0)
		return ret;
	kiocb->ki_nbytes = static_cast<size_t>(ret);
	return 0;
}

// Runs a request. Errors found before the operation was called are
// returned (the submission fails); any other result completes it.
ssize_t aio_run_iocb(struct kiocb *req, unsigned int opcode, char __user *buf, bool compat)
{
	struct file *file = req->ki_filp;
	struct iovec inline_vec;
	struct iovec *iovec = &inline_vec;
	unsigned long nr_segs = 0;
	ssize_t ret;
	int rw;
	fmode_t mode;
	rw_iter_op iter_op;
	aio_rw_op rw_op;

	switch (opcode) {
	case IOCB_CMD_PREAD:
	case IOCB_CMD_PREADV:
		mode = FMODE_READ;
		rw = READ;
		rw_op = file->f_op->aio_read;
		iter_op = file->f_op->read_iter;
		goto rw_common;
	case IOCB_CMD_PWRITE:
	case IOCB_CMD_PWRITEV:
		mode = FMODE_WRITE;
		rw = WRITE;
		rw_op = file->f_op->aio_write;
		iter_op = file->f_op->write_iter;
	rw_common: {
		if (unlikely(!(file->f_mode & mode)))
			return -EBADF;
		if (!rw_op && !iter_op) {
			pr_debug("%s: EINVAL: no operation provided\n", __func__);
			return -EINVAL;
		}
		const bool vectored = opcode == IOCB_CMD_PREADV || opcode == IOCB_CMD_PWRITEV;
		ret = aio_setup_segments(req, rw, buf, &nr_segs, &iovec, vectored, compat);
		if (!ret)
			ret = rw_verify_area(rw, file, &req->ki_pos, req->ki_nbytes);
		if (ret < 0) {
			if (iovec != &inline_vec)
				kfree(iovec);
			return ret;
		}
		req->ki_nbytes = static_cast<size_t>(ret);
		if (req->ki_pos < 0) {
			ret = -EINVAL;
		} else {
			const bool reg = S_ISREG(file_inode(file)->i_mode);
			if (rw == WRITE && reg)
				sb_start_write(file_inode(file)->i_sb);
			if (iter_op) {
				struct iov_iter iter;
				iov_iter_init(&iter, rw, iovec, nr_segs, req->ki_nbytes);
				ret = iter_op(req, &iter);
			} else {
				ret = rw_op(req, iovec, nr_segs, req->ki_pos);
			}
			if (rw == WRITE && reg)
				sb_end_write(file_inode(file)->i_sb);
		}
		break;
	}
	case IOCB_CMD_FDSYNC:
		if (!file->f_op->aio_fsync)
			return -EINVAL;
		ret = file->f_op->aio_fsync(req, 1);
		break;
	case IOCB_CMD_FSYNC:
		if (!file->f_op->aio_fsync)
			return -EINVAL;
		ret = file->f_op->aio_fsync(req, 0);
		break;
	default:
		pr_debug("EINVAL: no operation provided\n");
		return -EINVAL;
	}

	if (iovec != &inline_vec)
		kfree(iovec);
	if (ret != -EIOCBQUEUED) {
		// The call cannot be restarted once other requests run.
		if (unlikely(ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND ||
			     ret == -ERESTART_RESTARTBLOCK))
			ret = -EINTR;
		aio_complete(req, ret, 0);
	}
	return 0;
}

int io_submit_one(struct kioctx *ctx, struct iocb __user *user_iocb, const struct iocb *iocb, bool compat)
{
	if (unlikely(iocb->aio_reserved1 || iocb->aio_reserved2)) {
		pr_debug("%s: EINVAL: reserve field set\n", __func__);
		return -EINVAL;
	}
	if (unlikely(static_cast<s64>(iocb->aio_nbytes) < 0)) {
		pr_debug("%s: EINVAL: io_submit: overflow check\n", __func__);
		return -EINVAL;
	}
	if (unlikely(!get_reqs_available_refill(ctx)))
		return -EAGAIN;
	auto *req = static_cast<struct kiocb *>(kmem_cache_zalloc(kiocb_cachep, GFP_KERNEL));
	if (unlikely(!req)) {
		put_reqs_available(ctx, 1);
		return -EAGAIN;
	}
	percpu_ref_get(&ctx->reqs);
	req->ki_ctx = ctx;

	int ret;
	req->ki_filp = fget(iocb->aio_fildes);
	if (unlikely(!req->ki_filp)) {
		ret = -EBADF;
		goto out_put_req;
	}
	if (iocb->aio_flags & IOCB_FLAG_RESFD) {
		struct eventfd_ctx *ev = eventfd_ctx_fdget(static_cast<int>(iocb->aio_resfd));
		if (IS_ERR(ev)) {
			ret = static_cast<int>(PTR_ERR(ev));
			goto out_put_req;
		}
		req->ki_eventfd = ev;
	}
	if (unlikely(put_user(0U, &user_iocb->aio_key))) {
		pr_debug("%s: EFAULT: aio_key\n", __func__);
		ret = -EFAULT;
		goto out_put_req;
	}
	req->ki_obj.user = user_iocb;
	req->ki_user_data = iocb->aio_data;
	req->ki_pos = iocb->aio_offset;
	req->ki_nbytes = iocb->aio_nbytes;
	ret = static_cast<int>(
		aio_run_iocb(req, iocb->aio_lio_opcode, reinterpret_cast<char __user *>(iocb->aio_buf), compat));
	if (ret)
		goto out_put_req;
	return 0;

out_put_req:
	put_reqs_available(ctx, 1);
	percpu_ref_put(&ctx->reqs);
	kiocb_free(req);
	return ret;
}

// One attempt at copying events out, under ring_lock: the number copied,
// or -EFAULT when the first copy faulted (head is not moved past it).
long aio_read_events_ring(struct kioctx *ctx, struct io_event __user *event, long nr)
{
	MutexGuard guard(ctx->ring_lock);
	struct aio_ring *ring = ring_header(ctx);
	unsigned int head = READ_ONCE(ring->head);
	unsigned int tail = READ_ONCE(ring->tail);
	smp_rmb();
	if (head == tail)
		return 0;
	head %= ctx->nr_events;
	tail %= ctx->nr_events;

	long ret = 0;
	while (ret < nr) {
		const u32 run = aio_rules::copy_run(head, tail, ctx->nr_events, static_cast<u32>(nr - ret));
		if (!run)
			break;
		const struct io_event *from = ring_slot(ctx, head);
		if (copy_to_user(event + ret, from, run * sizeof(struct io_event)))
			return -EFAULT;
		ret += run;
		head = (head + run) % ctx->nr_events;
		cond_resched();
	}
	// A fault leaves head where it was.
	if (ret >= 0) {
		ring->head = head;
		}
	return ret;
}

// Collects more events into *collected; true when the wait is over (enough
// events, a fault or a dead context).
bool aio_read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event, long *collected,
		     long *err)
{
	const long ret = aio_read_events_ring(ctx, event + *collected, nr - *collected);
	if (ret > 0)
		*collected += ret;
	if (unlikely(atomic_read(&ctx->dead))) {
		*err = -EINVAL;
		return true;
	}
	if (ret < 0) {
		*err = ret;
		return true;
	}
	return *collected >= min_nr;
}

bool ring_has_events(struct kioctx *ctx)
{
	const struct aio_ring *ring = ring_header(ctx);
	return READ_ONCE(ring->head) != READ_ONCE(ring->tail);
}

long read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event,
		 const struct timespec *until)
{
	long collected = 0, err = 0;
	bool timed = false, expired = false;
	ktime_t expires = 0;
	if (until && until->tv_sec < 9223372036L) {
		timed = true;
		// A limit that is zero (or below: nothing to wait for) only polls.
		if (until->tv_sec < 0 || (until->tv_sec == 0 && until->tv_nsec <= 0))
			expired = true;
		else
			expires = ktime_add_ns(ktime_get(), static_cast<u64>(until->tv_sec) * NSEC_PER_SEC +
								    static_cast<u64>(until->tv_nsec));
	}
	for (;;) {
		if (aio_read_events(ctx, min_nr, nr, event, &collected, &err) || expired)
			break;
		DEFINE_WAIT(wait);
		prepare_to_wait(&ctx->wait, &wait, TASK_INTERRUPTIBLE);
		if (ring_has_events(ctx) || atomic_read(&ctx->dead)) {
			finish_wait(&ctx->wait, &wait);
			continue;
		}
		if (signal_pending(current)) {
			finish_wait(&ctx->wait, &wait);
			break;
		}
		if (timed) {
			if (!schedule_hrtimeout_range(&expires, current->timer_slack_ns, HRTIMER_MODE_ABS))
				expired = true;
		} else {
			schedule();
		}
		finish_wait(&ctx->wait, &wait);
	}
	if (collected)
		return collected;
	if (err)
		return err;
	if (signal_pending(current))
		return -EINTR;
	return 0;
}

} // namespace

// ---- Completion ----

extern "C" void aio_complete(struct kiocb *iocb, long res, long res2)
{
	struct kioctx *ctx = iocb->ki_ctx;
	if (is_sync_kiocb(iocb)) {
		iocb->ki_user_data = static_cast<u64>(res);
		smp_wmb();
		iocb->ki_ctx = ERR_PTR<struct kioctx>((-EXDEV));
		wake_up_process(iocb->ki_obj.tsk);
		return;
	}
	if (READ_ONCE(iocb->ki_list.next)) {
		IrqSaveSpinGuard guard(ctx->ctx_lock);
		list_del_init(&iocb->ki_list);
	}
	{
		IrqSaveSpinGuard guard(ctx->completion_lock);
		const unsigned int pos = ctx->tail;
		const unsigned int tail = aio_rules::next_slot(pos, ctx->nr_events);
		struct io_event *ev = ring_slot(ctx, pos);
		ev->obj = reinterpret_cast<u64>(iocb->ki_obj.user);
		ev->data = iocb->ki_user_data;
		ev->res = res;
		ev->res2 = res2;
		pr_debug("%s: added to ring %p at [%u]\n", __func__, iocb, pos);
		// The event is in place before the tail says so.
		smp_wmb();
		ctx->tail = tail;
		struct aio_ring *ring = ring_header(ctx);
		const unsigned int head = READ_ONCE(ring->head);
		WRITE_ONCE(ring->tail, tail);
		ctx->completed_events++;
		if (ctx->completed_events > 1)
			refill_reqs_available(ctx, head, tail);
	}
	if (iocb->ki_eventfd)
		eventfd_signal(iocb->ki_eventfd, 1);
	kiocb_free(iocb);
	// The tail store comes before the test for sleepers.
	smp_mb();
	if (waitqueue_active(&ctx->wait))
		wake_up(&ctx->wait);
	percpu_ref_put(&ctx->reqs);
}
EXPORT_SYMBOL(aio_complete);

extern "C" void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn cancel)
{
	struct kioctx *ctx = req->ki_ctx;
	IrqSaveSpinGuard guard(ctx->ctx_lock);
	if (!req->ki_list.next || list_empty(&req->ki_list))
		list_add(&req->ki_list, &ctx->active_reqs);
	req->ki_cancel = cancel;
}
EXPORT_SYMBOL(kiocb_set_cancel_fn);

extern "C" ssize_t wait_on_sync_kiocb(struct kiocb *req)
{
	while (!READ_ONCE(req->ki_ctx)) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(req->ki_ctx))
			break;
		io_schedule();
	}
	__set_current_state(TASK_RUNNING);
	return static_cast<ssize_t>(req->ki_user_data);
}
EXPORT_SYMBOL(wait_on_sync_kiocb);

extern "C" void exit_aio(struct mm_struct *mm)
{
	struct kioctx_table *table = mm_table(mm);
	if (!table)
		return;
	for (unsigned int i = 0; i < table->nr; i++) {
		struct kioctx *ctx = READ_ONCE(table->table[i]);
		if (!ctx)
			continue;
		// The whole address space is being unmapped anyway.
		ctx->mmap_size = 0;
		struct completion requests_done;
		init_completion(&requests_done);
		if (!kill_ioctx(mm, ctx, &requests_done))
			wait_for_completion(&requests_done);
	}
	mm->ioctx_table = nullptr;
	kfree(table);
}

extern "C" int aio_migratepage(struct address_space *mapping, struct page *newpage, struct page *old, int mode)
{
	LockGuard<lock_guard_ops::Spin, LockIrqMode::plain> guard(mapping->private_lock);
	auto *ctx = static_cast<struct kioctx *>(mapping->private_data);
	if (!ctx)
		return -EINVAL;
	MutexGuard ring_guard(ctx->ring_lock, try_to_lock);
	if (!ring_guard.owns_lock())
		return -EAGAIN;
	const pgoff_t idx = old->index;
	if (idx >= static_cast<pgoff_t>(ctx->nr_pages))
		return -EINVAL;
	if (ctx->ring_pages[idx] != old)
		return -EAGAIN;
	get_page(newpage);
	const int rc = migrate_page_move_mapping(mapping, newpage, old, nullptr, static_cast<enum migrate_mode>(mode), 1);
	if (rc != MIGRATEPAGE_SUCCESS) {
		put_page(newpage);
		return rc;
	}
	{
		IrqSaveSpinGuard cguard(ctx->completion_lock);
		migrate_page_copy(newpage, old);
		ctx->ring_pages[idx] = newpage;
	}
	put_page(old);
	return rc;
}

extern "C" {

long sys_io_setup(unsigned int nr_events, aio_context_t __user *ctxp)
{
	unsigned long ctx;
	if (get_user(ctx, ctxp))
		return -EFAULT;
	if (unlikely(ctx || nr_events == 0)) {
		pr_debug("%s: EINVAL: io_setup: ctx %lu nr_events %u\n", __func__, ctx, nr_events);
		return -EINVAL;
	}
	struct kioctx *ioctx = ioctx_alloc(nr_events);
	if (IS_ERR(ioctx))
		return PTR_ERR(ioctx);
	long ret = put_user(ioctx->user_id, ctxp);
	if (ret)
		kill_ioctx(current->mm, ioctx, nullptr);
	percpu_ref_put(&ioctx->users);
	return ret;
}

long sys_io_destroy(aio_context_t ctx)
{
	struct kioctx *ioctx = lookup_ioctx(ctx);
	if (unlikely(!ioctx)) {
		pr_debug("%s: EINVAL: io_destroy: invalid context id\n", __func__);
		return -EINVAL;
	}
	struct completion requests_done;
	init_completion(&requests_done);
	const int ret = kill_ioctx(current->mm, ioctx, &requests_done);
	percpu_ref_put(&ioctx->users);
	// No request may touch the process's buffers once this call returns.
	if (!ret)
		wait_for_completion(&requests_done);
	return ret;
}

long do_io_submit(unsigned long ctx_id, long nr, struct iocb __user *__user *iocbpp, bool compat)
{
	if (unlikely(nr < 0))
		return -EINVAL;
	if (unlikely(nr > LONG_MAX / static_cast<long>(sizeof(*iocbpp))))
		nr = LONG_MAX / static_cast<long>(sizeof(*iocbpp));
	if (unlikely(!access_ok(iocbpp, nr * sizeof(*iocbpp))))
		return -EFAULT;
	struct kioctx *ctx = lookup_ioctx(ctx_id);
	if (unlikely(!ctx)) {
		pr_debug("%s: EINVAL: invalid context id\n", __func__);
		return -EINVAL;
	}
	long i = 0, ret = 0;
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (; i < nr; i++) {
		struct iocb __user *user_iocb;
		struct iocb tmp;
		if (unlikely(get_user(user_iocb, iocbpp + i))) {
			ret = -EFAULT;
			break;
		}
		if (unlikely(copy_from_user(&tmp, user_iocb, sizeof(tmp)))) {
			ret = -EFAULT;
			break;
		}
		ret = io_submit_one(ctx, user_iocb, &tmp, compat);
		if (ret)
			break;
	}
	blk_finish_plug(&plug);
	percpu_ref_put(&ctx->users);
	return i ? i : ret;
}

long sys_io_submit(aio_context_t ctx_id, long nr, struct iocb __user *__user *iocbpp)
{
	return do_io_submit(ctx_id, nr, iocbpp, false);
}

long sys_io_cancel(aio_context_t ctx_id, struct iocb __user *iocb, struct io_event __user *)
{
	u32 key;
	if (unlikely(get_user(key, &iocb->aio_key)))
		return -EFAULT;
	struct kioctx *ctx = lookup_ioctx(ctx_id);
	if (unlikely(!ctx))
		return -EINVAL;
	long ret = -EINVAL;
	{
		IrqSaveSpinGuard guard(ctx->ctx_lock);
		if (key == 0) {
			struct kiocb *kiocb;
			list_for_each_entry(kiocb, &ctx->active_reqs, ki_list) {
				if (kiocb->ki_obj.user == iocb) {
					ret = kiocb_cancel(kiocb);
					break;
				}
			}
		}
	}
	percpu_ref_put(&ctx->users);
	// The result still arrives through the ring.
	if (!ret)
		ret = -EINPROGRESS;
	return ret;
}

long sys_io_getevents(aio_context_t ctx_id, long min_nr, long nr, struct io_event __user *events,
		      struct timespec __user *timeout)
{
	struct kioctx *ioctx = lookup_ioctx(ctx_id);
	if (unlikely(!ioctx))
		return -EINVAL;
	long ret = -EINVAL;
	if (likely(min_nr <= nr && min_nr >= 0)) {
		struct timespec ts;
		if (timeout && unlikely(copy_from_user(&ts, timeout, sizeof(ts))))
			ret = -EFAULT;
		else
			ret = read_events(ioctx, min_nr, nr, events, timeout ? &ts : nullptr);
	}
	percpu_ref_put(&ioctx->users);
	return ret;
}

} // extern "C"

static int __init aio_setup(void)
{
	aio_mnt = kern_mount(&aio_fs);
	if (IS_ERR(aio_mnt))
		panic("Failed to create aio fs mount.");
	if (bdi_init(&aio_fs_backing_dev_info))
		panic("Failed to init aio fs backing dev info.");
	kiocb_cachep = kmem_cache_create("kiocb", sizeof(struct kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	kioctx_cachep =
		kmem_cache_create("kioctx", sizeof(struct kioctx), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	pr_debug("%s: sizeof(struct page) = %zu\n", __func__, sizeof(struct page));
	return 0;
}
device_initcall(aio_setup);
