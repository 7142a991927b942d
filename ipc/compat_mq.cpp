// POSIX message queues for 32-bit programs: their attribute record, time
// limits and notification record converted to the native ones.
//
// Where the native call also takes pointers the program chose (a name, a
// message buffer, a notification cookie), the converted record goes into
// scratch space on the program's own stack, so every pointer the native
// call follows is still checked against the user limit.
#include <varno/compat.h>
#include <varno/compat_calls.h>
#include <varno/compat_rules.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/mqueue.h>
#include <uapi/varno/sigevent.h>

namespace {

void mq_attr_from_compat(const compat_mq_attr &c, struct mq_attr *attr)
{
	__builtin_memset(attr, 0, sizeof(*attr));
	attr->mq_flags = c.mq_flags;
	attr->mq_maxmsg = c.mq_maxmsg;
	attr->mq_msgsize = c.mq_msgsize;
	attr->mq_curmsgs = c.mq_curmsgs;
}

} // namespace

extern "C" {

long compat_sys_mq_open(const char __user *u_name, int oflag, compat_mode_t mode, struct compat_mq_attr __user *u_attr)
{
	// Without O_CREAT the attributes mean nothing and are not read.
	if (!u_attr || !(oflag & O_CREAT))
		return sys_mq_open(u_name, oflag, mode, nullptr);
	compat_mq_attr c;
	if (copy_from_user(&c, u_attr, sizeof(c)))
		return -EFAULT;
	struct mq_attr attr;
	mq_attr_from_compat(c, &attr);
	auto *scratch = static_cast<struct mq_attr __user *>(compat_alloc_user_space(sizeof(attr)));
	if (!scratch || copy_to_user(scratch, &attr, sizeof(attr)))
		return -EFAULT;
	return sys_mq_open(u_name, oflag, mode, scratch);
}

long compat_sys_mq_timedsend(int mqdes, const char __user *u_msg_ptr, compat_size_t msg_len, unsigned int msg_prio,
			     const struct compat_timespec __user *u_abs_timeout)
{
	struct timespec __user *timeout = nullptr;
	if (u_abs_timeout) {
		timeout = compat_convert_timespec(u_abs_timeout);
		if (!timeout)
			return -EFAULT;
	}
	return sys_mq_timedsend(mqdes, u_msg_ptr, msg_len, msg_prio, timeout);
}

long compat_sys_mq_timedreceive(int mqdes, char __user *u_msg_ptr, compat_size_t msg_len,
				unsigned int __user *u_msg_prio, const struct compat_timespec __user *u_abs_timeout)
{
	struct timespec __user *timeout = nullptr;
	if (u_abs_timeout) {
		timeout = compat_convert_timespec(u_abs_timeout);
		if (!timeout)
			return -EFAULT;
	}
	return sys_mq_timedreceive(mqdes, u_msg_ptr, msg_len, u_msg_prio, timeout);
}

long compat_sys_mq_notify(int mqdes, const struct compat_sigevent __user *u_notification)
{
	if (!u_notification)
		return sys_mq_notify(mqdes, nullptr);
	sigevent_t event;
	if (get_compat_sigevent(&event, u_notification))
		return -EFAULT;
	// A thread notification's value is the program's cookie pointer:
	// get_compat_sigevent has widened it by zero extension already.
	auto *scratch = static_cast<sigevent_t __user *>(compat_alloc_user_space(sizeof(event)));
	if (!scratch || copy_to_user(scratch, &event, sizeof(event)))
		return -EFAULT;
	return sys_mq_notify(mqdes, scratch);
}

long compat_sys_mq_getsetattr(int mqdes, const struct compat_mq_attr __user *u_mqstat,
			      struct compat_mq_attr __user *u_omqstat)
{
	struct mq_attr new_attr, old_attr;
	if (u_mqstat) {
		compat_mq_attr c;
		if (copy_from_user(&c, u_mqstat, sizeof(c)))
			return -EFAULT;
		mq_attr_from_compat(c, &new_attr);
	}
	long ret;
	{
		// Both records are the kernel's own: the only pointers the
		// native call gets.
		KernelAddrLimitGuard wide;
		ret = sys_mq_getsetattr(mqdes, u_mqstat ? &new_attr : nullptr, u_omqstat ? &old_attr : nullptr);
	}
	if (ret)
		return ret;
	if (u_omqstat) {
		compat_mq_attr c = {};
		c.mq_flags = static_cast<s32>(old_attr.mq_flags);
		c.mq_maxmsg = static_cast<s32>(old_attr.mq_maxmsg);
		c.mq_msgsize = static_cast<s32>(old_attr.mq_msgsize);
		c.mq_curmsgs = static_cast<s32>(old_attr.mq_curmsgs);
		if (copy_to_user(u_omqstat, &c, sizeof(c)))
			return -EFAULT;
	}
	return 0;
}

} // extern "C"
