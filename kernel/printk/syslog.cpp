// The syslog system call: reading the log from the syslog position or
// from the clear point, clearing it, and setting the console level.
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/syslog.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <varno/security.h>

#include "internal.h"

int dmesg_restrict;

// The console level before "console off", -1 when none is remembered.
// Changed only by the syslog actions, which the caller serialises enough:
// a race costs a remembered level, never memory.
static int saved_console_loglevel = -1;

// The buffer a record's text form is formatted into.
static constexpr size_t SYSLOG_LINE_SIZE = LOG_LINE_MAX + PREFIX_MAX;

static bool syslog_action_restricted(int type)
{
	if (dmesg_restrict)
		return true;
	// Reading the whole log and its size are open to all unless restricted.
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

extern "C" int check_syslog_permissions(int type, bool from_file)
{
	// The log file's capabilities were checked at open. The security
	// module is asked about every action, privileged or not: a capability
	// never bypasses its answer.
	if ((!from_file || type == SYSLOG_ACTION_OPEN) && syslog_action_restricted(type) &&
	    !capable(CAP_SYSLOG)) {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		static bool warned;
		if (!warned) {
			warned = true;
			printk(KERN_WARNING "%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
			       current->comm, task_pid_nr(current));
		}
	}
	return security_syslog(type);
}

// Moves the syslog position to the oldest record when the one it named
// was overwritten. logbuf_lock is held.
static void syslog_catch_up_locked()
{
	lockdep_assert_held(&logbuf_lock);
	if (syslog_seq < log_first_seq) {
		syslog_seq = log_first_seq;
		syslog_idx = log_first_idx;
		syslog_prev = 0;
		syslog_partial = 0;
	}
}

static int syslog_print(char __user *buf, int size)
{
	auto *text = static_cast<char *>(kmalloc(SYSLOG_LINE_SIZE, GFP_KERNEL));
	if (!text)
		return -ENOMEM;

	int len = 0;
	while (size > 0) {
		size_t n;
		size_t skip;
		{
			RawSpinLockIrqGuard guard(logbuf_lock);
			syslog_catch_up_locked();
			if (syslog_seq == log_next_seq)
				break;
			skip = syslog_partial;
			struct printk_log *msg = log_from_idx(syslog_idx);
			n = msg_print_text(msg, syslog_prev, true, text, SYSLOG_LINE_SIZE);
			if (n - syslog_partial <= static_cast<size_t>(size)) {
				// The rest of the record fits: take it and move on.
				n -= syslog_partial;
				syslog_idx = log_next(syslog_idx);
				syslog_seq++;
				syslog_prev = msg->flags;
				syslog_partial = 0;
			} else if (!len) {
				// Not even the first record fits: hand out a part of it.
				n = static_cast<size_t>(size);
				syslog_partial += n;
			} else {
				n = 0;
			}
		}
		if (!n)
			break;
		if (copy_to_user(buf, text + skip, n)) {
			if (!len)
				len = -EFAULT;
			break;
		}
		len += static_cast<int>(n);
		size -= static_cast<int>(n);
		buf += n;
	}
	kfree(text);
	return len;
}

static int syslog_print_all(char __user *buf, int size, bool clear)
{
	// Clearing alone formats nothing: it must not fail for want of memory.
	char *text = nullptr;
	if (buf) {
		text = static_cast<char *>(kmalloc(SYSLOG_LINE_SIZE, GFP_KERNEL));
		if (!text)
			return -ENOMEM;
	}

	int len = 0;
	RawSpinLockIrqGuard guard(logbuf_lock);
	if (buf) {
		if (clear_seq < log_first_seq) {
			clear_seq = log_first_seq;
			clear_idx = log_first_idx;
		}

		// The length of everything from the clear point, then the newest
		// records that fit.
		u64 seq = clear_seq;
		u32 idx = clear_idx;
		u8 prev = 0;
		size_t total = 0;
		while (seq < log_next_seq) {
			struct printk_log *msg = log_from_idx(idx);
			total += msg_print_text(msg, prev, true, nullptr, 0);
			prev = msg->flags;
			idx = log_next(idx);
			seq++;
		}
		seq = clear_seq;
		idx = clear_idx;
		prev = 0;
		while (total > static_cast<size_t>(size) && seq < log_next_seq) {
			struct printk_log *msg = log_from_idx(idx);
			total -= msg_print_text(msg, prev, true, nullptr, 0);
			prev = msg->flags;
			idx = log_next(idx);
			seq++;
		}

		u64 next_seq = log_next_seq;
		while (len >= 0 && seq < next_seq) {
			struct printk_log *msg = log_from_idx(idx);
			size_t textlen = msg_print_text(msg, prev, true, text, SYSLOG_LINE_SIZE);
			idx = log_next(idx);
			seq++;
			prev = msg->flags;

			// Records overwritten meanwhile may change the lengths a little:
			// never write past the caller's buffer.
			if (textlen > static_cast<size_t>(size - len))
				break;
			guard.call_unlocked([&] {
				if (copy_to_user(buf + len, text, textlen))
					len = -EFAULT;
				else
					len += static_cast<int>(textlen);
			});

			if (seq < log_first_seq) {
				// The next record was overwritten: go on from the oldest.
				seq = log_first_seq;
				idx = log_first_idx;
				prev = 0;
			}
		}
	}
	if (clear) {
		clear_seq = log_next_seq;
		clear_idx = log_next_idx;
	}
	guard.unlock();
	kfree(text);
	return len;
}

// The checks the reading actions make on the caller's buffer.
static int check_read_buffer(char __user *buf, int len)
{
	if (!buf || len < 0)
		return -EINVAL;
	if (!len)
		return 0;
	if (!access_ok(buf, static_cast<unsigned long>(len)))
		return -EFAULT;
	return 1;
}

extern "C" int do_syslog(int type, char __user *buf, int len, bool from_file)
{
	int error = check_syslog_permissions(type, from_file);
	if (error)
		return error;

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
		error = check_read_buffer(buf, len);
		if (error <= 0)
			return error;
		error = wait_event_interruptible(log_wait, syslog_seq != log_next_seq);
		if (error)
			return error;
		return syslog_print(buf, len);
	case SYSLOG_ACTION_READ_CLEAR:
	case SYSLOG_ACTION_READ_ALL:
		error = check_read_buffer(buf, len);
		if (error <= 0)
			return error;
		return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
	case SYSLOG_ACTION_CLEAR:
		syslog_print_all(nullptr, 0, true);
		return 0;
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_loglevel == -1)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != -1) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = -1;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		// An explicit level replaces any remembered one.
		saved_console_loglevel = -1;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD: {
		RawSpinLockIrqGuard guard(logbuf_lock);
		syslog_catch_up_locked();
		if (from_file) {
			// The file counts bytes of buffer, not of text. Once the
			// writer has wrapped past the position, the bytes run to the
			// buffer's end and on from its start: a plain difference
			// would be negative.
			if (syslog_seq == log_next_seq)
				return 0;
			if (log_next_idx > syslog_idx)
				return static_cast<int>(log_next_idx - syslog_idx);
			return static_cast<int>(log_buf_len - syslog_idx + log_next_idx);
		}
		u64 seq = syslog_seq;
		u32 idx = syslog_idx;
		u8 prev = syslog_prev;
		size_t total = 0;
		while (seq < log_next_seq) {
			struct printk_log *msg = log_from_idx(idx);
			total += msg_print_text(msg, prev, true, nullptr, 0);
			idx = log_next(idx);
			seq++;
			prev = msg->flags;
		}
		return static_cast<int>(total - syslog_partial);
	}
	case SYSLOG_ACTION_SIZE_BUFFER:
		return static_cast<int>(log_buf_len);
	default:
		return -EINVAL;
	}
}

extern "C" long sys_syslog(int type, char __user *buf, int len)
{
	return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}
