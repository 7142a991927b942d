// eventfd: a 64-bit counter behind an open file. Writers add, readers take
// all of it (or one unit in semaphore mode); the kernel's own users signal
// it from any context.
//
// The counter is guarded by the wait queue's own lock, taken with
// interrupts saved; wake-ups are issued with it held.
#include <varno/anon_inodes.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/eventfd.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kref.h>
#include <varno/lockdep.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>

#include "eventpoll_rules.h"

namespace {
constexpr int EVENTFD_SHARED_FCNTL_FLAGS = O_CLOEXEC | O_NONBLOCK;
constexpr int EVENTFD_FLAGS_SET = EVENTFD_SHARED_FCNTL_FLAGS | EVENTFD_SEMAPHORE;
static_assert(EVENTFD_CLOEXEC == O_CLOEXEC && EVENTFD_NONBLOCK == O_NONBLOCK);
} // namespace

struct eventfd_ctx {
	struct kref kref;
	wait_queue_head_t wqh;
	// Under wqh.lock. All ones (overflow) only through kernel signalling.
	u64 count;
	unsigned int flags;
};

extern const struct file_operations eventfd_fops;

extern "C" u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n)
{
	SpinLockIrqSaveGuard guard(ctx->wqh.lock);
	n = eventfd_rules::signal_amount(ctx->count, n);
	ctx->count += n;
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLIN);
	return n;
}
EXPORT_SYMBOL_GPL(eventfd_signal);

static void eventfd_free(struct kref *kref)
{
	kfree(container_of(kref, struct eventfd_ctx, kref));
}

extern "C" struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx)
{
	kref_get(&ctx->kref);
	return ctx;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_get);

extern "C" void eventfd_ctx_put(struct eventfd_ctx *ctx)
{
	kref_put(&ctx->kref, eventfd_free);
}
EXPORT_SYMBOL_GPL(eventfd_ctx_put);

static int eventfd_release(struct inode *, struct file *file)
{
	auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	wake_up_poll(&ctx->wqh, POLLHUP);
	eventfd_ctx_put(ctx);
	return 0;
}

static unsigned int eventfd_poll(struct file *file, poll_table *wait)
{
	auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	poll_wait(file, &ctx->wqh, wait);
	SpinLockIrqSaveGuard guard(ctx->wqh.lock);
	return eventfd_rules::poll_mask(ctx->count);
}

// Takes what a read takes; wqh.lock held.
static u64 eventfd_ctx_do_read_locked(struct eventfd_ctx *ctx)
{
	lockdep_assert_held(&ctx->wqh.lock);
	const u64 cnt = eventfd_rules::read_amount(ctx->count, ctx->flags & EVENTFD_SEMAPHORE);
	ctx->count -= cnt;
	return cnt;
}

extern "C" int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_t *wait, u64 *cnt)
{
	SpinLockIrqSaveGuard guard(ctx->wqh.lock);
	*cnt = eventfd_ctx_do_read_locked(ctx);
	__remove_wait_queue(&ctx->wqh, wait);
	if (*cnt != 0 && waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, POLLOUT);
	return *cnt != 0 ? 0 : -EAGAIN;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_remove_wait_queue);

extern "C" ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt)
{
	// The locked wait drops the lock across each sleep and retakes it
	// the same way (interrupts enabled).
	SpinLockIrqGuard guard(ctx->wqh.lock);
	int res = 0;
	if (ctx->count == 0) {
		if (no_wait)
			res = -EAGAIN;
		else
			res = wait_event_interruptible_locked_irq(ctx->wqh, ctx->count > 0);
	}
	if (!res) {
		*cnt = eventfd_ctx_do_read_locked(ctx);
		if (waitqueue_active(&ctx->wqh))
			wake_up_locked_poll(&ctx->wqh, POLLOUT);
	}
	return res;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_read);

static ssize_t eventfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	if (count < sizeof(u64))
		return -EINVAL;
	auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	u64 cnt;
	const ssize_t res = eventfd_ctx_read(ctx, file->f_flags & O_NONBLOCK, &cnt);
	if (res < 0)
		return res;
	return put_user(cnt, reinterpret_cast<u64 __user *>(buf)) ? -EFAULT : static_cast<ssize_t>(sizeof(cnt));
}

static ssize_t eventfd_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	if (count < sizeof(u64))
		return -EINVAL;
	u64 ucnt;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	if (ucnt == eventfd_rules::overflow)
		return -EINVAL;
	auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	// The locked wait drops the lock across each sleep and retakes it.
	SpinLockIrqGuard guard(ctx->wqh.lock);
	int res = 0;
	if (!eventfd_rules::write_fits(ctx->count, ucnt)) {
		if (file->f_flags & O_NONBLOCK)
			res = -EAGAIN;
		else
			res = wait_event_interruptible_locked_irq(ctx->wqh, eventfd_rules::write_fits(ctx->count, ucnt));
	}
	if (!res) {
		ctx->count += ucnt;
		if (waitqueue_active(&ctx->wqh))
			wake_up_locked_poll(&ctx->wqh, POLLIN);
	}
	return res ? res : static_cast<ssize_t>(sizeof(ucnt));
}

static int eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *ctx = static_cast<struct eventfd_ctx *>(f->private_data);
	u64 count;
	{
		SpinLockIrqSaveGuard guard(ctx->wqh.lock);
		count = ctx->count;
	}
	// An overflow is retried with a larger buffer, not an error.
	seq_printf(m, "eventfd-count: %16llx\n", static_cast<unsigned long long>(count));
	return 0;
}

const struct file_operations eventfd_fops = {
	.llseek = noop_llseek,
	.read = eventfd_read,
	.write = eventfd_write,
	.poll = eventfd_poll,
	.release = eventfd_release,
	.show_fdinfo = eventfd_show_fdinfo,
};

extern "C" struct file *eventfd_fget(int fd)
{
	struct file *file = fget(static_cast<unsigned int>(fd));
	if (!file)
		return ERR_PTR<struct file>(-EBADF);
	if (file->f_op != &eventfd_fops) {
		fput(file);
		return ERR_PTR<struct file>(-EINVAL);
	}
	return file;
}
EXPORT_SYMBOL_GPL(eventfd_fget);

extern "C" struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
	if (file->f_op != &eventfd_fops)
		return ERR_PTR<struct eventfd_ctx>(-EINVAL);
	return eventfd_ctx_get(static_cast<struct eventfd_ctx *>(file->private_data));
}
EXPORT_SYMBOL_GPL(eventfd_ctx_fileget);

extern "C" struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	struct file *file = fget(static_cast<unsigned int>(fd));
	if (!file)
		return ERR_PTR<struct eventfd_ctx>(-EBADF);
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(file);
	fput(file);
	return ctx;
}
EXPORT_SYMBOL_GPL(eventfd_ctx_fdget);

extern "C" struct file *eventfd_file_create(unsigned int count, int flags)
{
	if (flags & ~EVENTFD_FLAGS_SET)
		return ERR_PTR<struct file>(-EINVAL);
	auto *ctx = static_cast<struct eventfd_ctx *>(kmalloc(sizeof(struct eventfd_ctx), GFP_KERNEL));
	if (!ctx)
		return ERR_PTR<struct file>(-ENOMEM);
	kref_init(&ctx->kref);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	ctx->flags = static_cast<unsigned int>(flags);
	struct file *file =
		anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & EVENTFD_SHARED_FCNTL_FLAGS));
	if (IS_ERR(file))
		kfree(ctx);
	return file;
}

extern "C" long sys_eventfd2(unsigned int count, int flags)
{
	// The flags are judged by eventfd_file_create, after the descriptor
	// is reserved: a full table is reported before bad flags.
	const int fd = get_unused_fd_flags(static_cast<unsigned int>(flags & EVENTFD_SHARED_FCNTL_FLAGS));
	if (fd < 0)
		return fd;
	struct file *file = eventfd_file_create(count, flags);
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return PTR_ERR(file);
	}
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}

extern "C" long sys_eventfd(unsigned int count)
{
	return sys_eventfd2(count, 0);
}
