// What the notification descriptors (inotify, fanotify) share: the read
// loop, which takes queued events while they fit the caller's buffer, waits
// for the first unless the descriptor does not block, and returns the bytes
// copied or the first error when nothing was; poll; and FIONREAD.
#pragma once

#include <varno/errno.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/uaccess.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/wait.h>

// fits(event, room): whether the next event can go into room bytes (else
// -EINVAL when it is the first); copy(event, buf): its bytes written, or a
// negative error.
template <typename Fits, typename Copy>
ssize_t fsnotify_read_events(struct file *file, struct fsnotify_group *group, char __user *buf, size_t count,
			     Fits fits, Copy copy)
{
	char __user *start = buf;
	ssize_t ret = 0;
	for (;;) {
		struct fsnotify_event *event = nullptr;
		{
			MutexGuard guard(group->notification_mutex);
			if (!fsnotify_notify_queue_is_empty(group)) {
				if (!fits(fsnotify_peek_notify_event(group), count))
					ret = -EINVAL;
				else
					event = fsnotify_remove_notify_event(group);
			}
		}
		if (ret)
			break;
		if (event) {
			const ssize_t copied = copy(event, buf);
			fsnotify_destroy_event(group, event);
			if (copied < 0) {
				ret = copied;
				break;
			}
			buf += copied;
			count -= static_cast<size_t>(copied);
			continue;
		}
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (buf != start)
			break;
		if (wait_event_interruptible(group->notification_waitq, !list_empty(&group->notification_list))) {
			ret = -ERESTARTSYS;
			break;
		}
	}
	if (buf != start && ret != -EFAULT)
		return buf - start;
	return ret;
}

// POLLIN and POLLRDNORM while events are queued.
inline unsigned int fsnotify_poll_queue(struct file *file, poll_table *wait)
{
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);
	poll_wait(file, &group->notification_waitq, wait);
	MutexGuard guard(group->notification_mutex);
	return fsnotify_notify_queue_is_empty(group) ? 0 : POLLIN | POLLRDNORM;
}

// FIONREAD: the bytes a read would take for every queued event, each
// record_size(event) long, stored as an int; other commands -ENOTTY.
template <typename RecordSize>
long fsnotify_queued_bytes_ioctl(struct file *file, unsigned int cmd, unsigned long arg, RecordSize record_size)
{
	if (cmd != FIONREAD)
		return -ENOTTY;
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);
	u32 send_len = 0;
	{
		MutexGuard guard(group->notification_mutex);
		struct fsnotify_event *event;
		list_for_each_entry(event, &group->notification_list, list)
			send_len += static_cast<u32>(record_size(event));
	}
	return put_user(static_cast<int>(send_len), reinterpret_cast<int __user *>(arg));
}
