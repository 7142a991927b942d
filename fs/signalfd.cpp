// signalfd: pending signals of a chosen set read as fixed records instead of
// running handlers.
//
// The context holds only the complement of the requested set, the form the
// dequeue routine takes as "signals not to take". Read and poll act on the
// calling task, not on the creator: waiters sleep on the caller's
// signal-handler record's signalfd queue, which signal delivery wakes.
#include <varno/anon_inodes.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/signal.h>
#include <varno/signalfd.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/signalfd.h>

#include "eventpoll_rules.h"
#include "proc/name_rules.h"

static_assert(SIGNALFD_CLOEXEC == O_CLOEXEC && SIGNALFD_NONBLOCK == O_NONBLOCK);

struct signalfd_ctx {
	// The complement of the requested set; SIGKILL and SIGSTOP never
	// requested. Under the calling task's siglock.
	sigset_t sigmask;
};

extern const struct file_operations signalfd_fops;

// The signal-handler record is about to be freed: hooks of epoll on its
// queue detach first.
extern "C" void signalfd_cleanup(struct sighand_struct *sighand)
{
	wait_queue_head_t *wqh = &sighand->signalfd_wqh;
	if (waitqueue_active(wqh))
		wake_up_poll(wqh, POLLHUP | POLL_WAITQ_FREED);
}

static int signalfd_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

// Whether a signal outside the complemented set is pending in p.
static bool signal_of_set_pending(const struct sigpending *p, const sigset_t *notmask)
{
	return (p->signal.sig[0] & ~notmask->sig[0]) != 0;
}

static unsigned int signalfd_poll(struct file *file, poll_table *wait)
{
	auto *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
	poll_wait(file, &current->sighand->signalfd_wqh, wait);
	SpinLockIrqGuard guard(current->sighand->siglock);
	if (signal_of_set_pending(&current->pending, &ctx->sigmask) ||
	    signal_of_set_pending(&current->signal->shared_pending, &ctx->sigmask))
		return POLLIN;
	return 0;
}

// One record from the dequeued information: the fields the code's class
// fills, the rest zero. 0 or -EFAULT.
static int signalfd_copyinfo(struct signalfd_siginfo __user *uinfo, const siginfo_t *kinfo)
{
	namespace sr = signalfd_rules;
	struct signalfd_siginfo new_info;
	memset(&new_info, 0, sizeof(new_info));
	new_info.ssi_signo = static_cast<u32>(kinfo->si_signo);
	new_info.ssi_errno = kinfo->si_errno;
	new_info.ssi_code = sr::user_code(kinfo->si_code);
	const unsigned int fields = sr::fields_for_code(kinfo->si_code);
	if (fields & sr::pid)
		new_info.ssi_pid = static_cast<u32>(kinfo->si_pid);
	if (fields & sr::uid)
		new_info.ssi_uid = kinfo->si_uid;
	if (fields & sr::tid)
		new_info.ssi_tid = static_cast<u32>(kinfo->si_tid);
	if (fields & sr::overrun)
		new_info.ssi_overrun = static_cast<u32>(kinfo->si_overrun);
	if (fields & sr::ptr)
		new_info.ssi_ptr = reinterpret_cast<u64>(kinfo->si_ptr);
	if (fields & sr::int_value)
		new_info.ssi_int = kinfo->si_int;
	if (fields & sr::band)
		new_info.ssi_band = static_cast<u32>(kinfo->si_band);
	if (fields & sr::fd)
		new_info.ssi_fd = kinfo->si_fd;
	if (fields & sr::addr)
		new_info.ssi_addr = reinterpret_cast<u64>(kinfo->si_addr);
	if (fields & sr::addr_lsb)
		new_info.ssi_addr_lsb = static_cast<u16>(kinfo->si_addr_lsb);
	if (fields & sr::status)
		new_info.ssi_status = kinfo->si_status;
	if (fields & sr::utime)
		new_info.ssi_utime = static_cast<u64>(kinfo->si_utime);
	if (fields & sr::stime)
		new_info.ssi_stime = static_cast<u64>(kinfo->si_stime);
	return copy_to_user(uinfo, &new_info, sizeof(new_info)) ? -EFAULT : 0;
}

// A signal of the set for the calling task: its number, -EAGAIN, or
// -ERESTARTSYS when another signal interrupts the wait.
static int signalfd_dequeue(struct signalfd_ctx *ctx, siginfo_t *info, bool nonblock)
{
	struct sighand_struct *sighand = current->sighand;
	// The wait drops the siglock across each sleep and retakes it the
	// same way.
	SpinLockIrqGuard guard(sighand->siglock);
	int sig = dequeue_signal(current, &ctx->sigmask, info);
	if (sig || nonblock)
		return sig ? sig : -EAGAIN;
	const int ret = wait_event_interruptible_lock_irq(
		sighand->signalfd_wqh, (sig = dequeue_signal(current, &ctx->sigmask, info)) != 0, sighand->siglock);
	return ret ? ret : sig;
}

static ssize_t signalfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	auto *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
	auto *siginfo = reinterpret_cast<struct signalfd_siginfo __user *>(buf);
	count /= sizeof(struct signalfd_siginfo);
	if (!count)
		return -EINVAL;
	const bool nonblock = file->f_flags & O_NONBLOCK;
	ssize_t total = 0;
	int ret = 0;
	do {
		siginfo_t info;
		// Only the first record may wait.
		ret = signalfd_dequeue(ctx, &info, total ? true : nonblock);
		if (ret <= 0)
			break;
		ret = signalfd_copyinfo(siginfo, &info);
		if (ret < 0)
			break;
		siginfo++;
		total += sizeof(struct signalfd_siginfo);
	} while (--count);
	return total ? total : ret;
}

static int signalfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *ctx = static_cast<struct signalfd_ctx *>(f->private_data);
	sigset_t sigmask = ctx->sigmask;
	signotset(&sigmask);
	char digits[17];
	proc_name_rules::render_sigset(sigmask.sig[0], digits);
	digits[16] = '\0';
	// An overflow is retried with a larger buffer, not an error.
	seq_printf(m, "sigmask:\t%s\n", digits);
	return 0;
}

const struct file_operations signalfd_fops = {
	.llseek = noop_llseek,
	.read = signalfd_read,
	.poll = signalfd_poll,
	.release = signalfd_release,
	.show_fdinfo = signalfd_show_fdinfo,
};

extern "C" long sys_signalfd4(int ufd, const sigset_t __user *user_mask, size_t sizemask, int flags)
{
	if (flags & ~(SIGNALFD_CLOEXEC | SIGNALFD_NONBLOCK))
		return -EINVAL;
	sigset_t mask;
	// A set that cannot be read is as invalid as one of the wrong size.
	if (sizemask != sizeof(sigset_t) || copy_from_user(&mask, user_mask, sizeof(mask)))
		return -EINVAL;
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	signotset(&mask);

	if (ufd == -1) {
		auto *ctx = static_cast<struct signalfd_ctx *>(kmalloc(sizeof(struct signalfd_ctx), GFP_KERNEL));
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = mask;
		const int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
						O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
		if (fd < 0)
			kfree(ctx);
		return fd;
	}

	struct fd f = fdget(static_cast<unsigned int>(ufd));
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	auto *ctx = static_cast<struct signalfd_ctx *>(f.file->private_data);
	{
		SpinLockIrqGuard guard(current->sighand->siglock);
		ctx->sigmask = mask;
	}
	// Readers re-check against the new set.
	wake_up(&current->sighand->signalfd_wqh);
	fdput(f);
	return ufd;
}

extern "C" long sys_signalfd(int ufd, const sigset_t __user *user_mask, size_t sizemask)
{
	return sys_signalfd4(ufd, user_mask, sizemask, 0);
}
