// /dev/kmsg: one log record per read, with a header a program can parse
// and its dictionary on continuation lines; writes inject messages.
#include <varno/aio.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syslog.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/uio.h>

#include "devkmsg_format.h"
#include "internal.h"

namespace {

// The reader state of one open file.
struct devkmsg_user {
	u64 seq; // the next record to return
	u32 idx;
	u8 prev; // flags of the record returned last (enum log_flags)
	struct mutex lock; // serialises reads on this file
	char buf[DEVKMSG_LINE_MAX];
};

ssize_t devkmsg_writev(struct kiocb *, const struct iovec *iv, unsigned long count, loff_t)
{
	size_t len = 0;
	for (unsigned long i = 0; i < count; i++) {
		// Checked one segment at a time, so the sum cannot wrap.
		if (iv[i].iov_len > LOG_LINE_MAX || len + iv[i].iov_len > LOG_LINE_MAX)
			return -EINVAL;
		len += iv[i].iov_len;
	}

	auto *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	char *line = buf;
	for (unsigned long i = 0; i < count; i++) {
		if (copy_from_user(line, iv[i].iov_base, iv[i].iov_len)) {
			kfree(buf);
			return -EFAULT;
		}
		line += iv[i].iov_len;
	}
	buf[len] = '\0';

	struct devkmsg_prefix prefix = devkmsg_parse_prefix(buf, len, default_message_loglevel);
	printk_emit(prefix.facility, prefix.level, nullptr, 0, "%s", buf + prefix.skip);
	kfree(buf);
	return static_cast<ssize_t>(len);
}

// Formats the reader's next record into user->buf: its length, or an
// error. The reader's mutex held.
static ssize_t devkmsg_next_record(struct file *file, struct devkmsg_user *user)
{
	RawSpinLockIrqGuard guard(logbuf_lock);
	while (user->seq == log_next_seq) {
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		int ret = guard.call_unlocked(
			[&] { return wait_event_interruptible(log_wait, user->seq != log_next_seq); });
		if (ret)
			return ret;
	}

	if (user->seq < log_first_seq) {
		// The records this reader would have read next were overwritten.
		user->idx = log_first_idx;
		user->seq = log_first_seq;
		return -EPIPE;
	}

	struct printk_log *msg = log_from_idx(user->idx);
	struct devkmsg_record rec = {
		static_cast<unsigned int>((msg->facility << 3) | msg->level),
		user->seq,
		msg->ts_nsec,
		msg->flags,
		log_text(msg),
		msg->text_len,
		log_dict(msg),
		msg->dict_len,
	};
	size_t len = devkmsg_format(&rec, user->prev, user->buf, sizeof(user->buf));
	user->prev = msg->flags;
	user->idx = log_next(user->idx);
	user->seq++;
	return static_cast<ssize_t>(len);
}

ssize_t devkmsg_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	auto *user = static_cast<struct devkmsg_user *>(file->private_data);
	if (!user)
		return -EBADF;
	InterruptibleMutexGuard guard(user->lock);
	if (guard.error())
		return guard.error();

	ssize_t result = devkmsg_next_record(file, user);
	if (result > 0 && static_cast<size_t>(result) > count)
		result = -EINVAL;
	else if (result > 0 && copy_to_user(buf, user->buf, static_cast<size_t>(result)))
		result = -EFAULT;
	return result;
}

loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
	auto *user = static_cast<struct devkmsg_user *>(file->private_data);
	if (!user)
		return -EBADF;
	if (offset)
		return -ESPIPE;

	RawSpinLockIrqGuard guard(logbuf_lock);
	switch (whence) {
	case SEEK_SET:
		user->idx = log_first_idx;
		user->seq = log_first_seq;
		return 0;
	case SEEK_DATA:
		// What the syslog read-all would return after a clear.
		user->idx = clear_idx;
		user->seq = clear_seq;
		return 0;
	case SEEK_END:
		user->idx = log_next_idx;
		user->seq = log_next_seq;
		return 0;
	default:
		return -EINVAL;
	}
}

unsigned int devkmsg_poll(struct file *file, poll_table *wait)
{
	auto *user = static_cast<struct devkmsg_user *>(file->private_data);
	if (!user)
		return POLLERR | POLLNVAL;
	poll_wait(file, &log_wait, wait);

	unsigned int ret = 0;
	RawSpinLockIrqGuard guard(logbuf_lock);
	if (user->seq < log_next_seq) {
		ret = POLLIN | POLLRDNORM;
		if (user->seq < log_first_seq)
			ret |= POLLERR | POLLPRI;
	}
	return ret;
}

int devkmsg_open(struct inode *, struct file *file)
{
	// Writing needs no reader state and no privilege.
	if ((file->f_flags & O_ACCMODE) == O_WRONLY)
		return 0;
	int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
	if (err)
		return err;

	auto *user = static_cast<struct devkmsg_user *>(kmalloc(sizeof(struct devkmsg_user), GFP_KERNEL));
	if (!user)
		return -ENOMEM;
	mutex_init(&user->lock);
	user->prev = 0;
	{
		RawSpinLockIrqGuard guard(logbuf_lock);
		user->idx = log_first_idx;
		user->seq = log_first_seq;
	}
	file->private_data = user;
	return 0;
}

int devkmsg_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
	return 0;
}

} // namespace

extern "C" const struct file_operations kmsg_fops = {
	.owner = nullptr,
	.llseek = devkmsg_llseek,
	.read = devkmsg_read,
	.write = nullptr,
	.aio_read = nullptr,
	.aio_write = devkmsg_writev,
	.read_iter = nullptr,
	.write_iter = nullptr,
	.iterate = nullptr,
	.poll = devkmsg_poll,
	.unlocked_ioctl = nullptr,
	.compat_ioctl = nullptr,
	.mmap = nullptr,
	.open = devkmsg_open,
	.flush = nullptr,
	.release = devkmsg_release,
};
