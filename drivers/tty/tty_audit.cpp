// Terminal input auditing: what a process reads through N_TTY is
// collected in a buffer of its thread group and written to the audit log
// as one record per run of input from one terminal in one mode; a
// character injected with TIOCSTI is recorded at once.
//
// Lock order: a buffer's mutex, then the group's siglock (taken only to
// read the settings and the buffer pointer). siglock is never held while
// a buffer's mutex is taken or memory is allocated; records are written
// under the buffer's mutex alone.
#include <varno/atomic.h>
#include <varno/audit.h>
#include <varno/binfmts.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/kdev_t.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/user_namespace.h>
#include <uapi/varno/audit.h>
#include <uapi/varno/termbits.h>

#include "tty_audit.h"
#include "tty_audit_rules.h"

namespace {

using tty_audit_rules::buf_size;

// Holds a task's siglock through lock_task_sighand: owns_lock() is false
// once the task's handlers are released (it is exiting).
class TaskSighandGuard {
public:
	[[nodiscard]] explicit TaskSighandGuard(struct task_struct *tsk) : tsk_(tsk)
	{
		held_ = lock_task_sighand(tsk_, &flags_) != nullptr;
	}
	~TaskSighandGuard()
	{
		if (held_)
			unlock_task_sighand(tsk_, &flags_);
	}
	TaskSighandGuard(const TaskSighandGuard &) = delete;
	TaskSighandGuard &operator=(const TaskSighandGuard &) = delete;
	bool owns_lock() const { return held_; }

private:
	struct task_struct *tsk_;
	unsigned long flags_ = 0;
	bool held_;
};

void tty_audit_buf_free(struct tty_audit_buf *buf)
{
	// A pushed buffer is empty: data left here was never recorded.
	WARN_ON(buf->valid != 0);
	kfree(buf->data);
	kfree(buf);
}

void tty_audit_buf_put(struct tty_audit_buf *buf)
{
	if (atomic_dec_and_test(&buf->count))
		tty_audit_buf_free(buf);
}

// A buffer reference dropped at the end of a scope.
struct BufRef {
	struct tty_audit_buf *buf;
	explicit BufRef(struct tty_audit_buf *b) : buf(b) {}
	~BufRef()
	{
		if (buf)
			tty_audit_buf_put(buf);
	}
	BufRef(const BufRef &) = delete;
	BufRef &operator=(const BufRef &) = delete;
};

int tty_major(struct tty_struct *tty)
{
	return static_cast<int>(MAJOR(tty_devnum(tty)));
}

int tty_minor(struct tty_struct *tty)
{
	return static_cast<int>(MINOR(tty_devnum(tty)));
}

// One terminal record: the description ("tty" or "ioctl=TIOCSTI"), who
// read, which terminal, and the bytes in hexadecimal.
void tty_audit_log(const char *description, int major, int minor, const unsigned char *data, size_t size)
{
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_TTY);
	if (!ab)
		return;
	struct task_struct *tsk = current;
	audit_log_format(ab, "%s pid=%u uid=%u auid=%u ses=%u major=%d minor=%d comm=", description,
			 static_cast<unsigned int>(task_pid_nr(tsk)), from_kuid(&init_user_ns, current_uid()),
			 from_kuid(&init_user_ns, audit_get_loginuid(tsk)), audit_get_sessionid(tsk), major, minor);
	char name[sizeof(tsk->comm)];
	get_task_comm(name, tsk);
	audit_log_untrustedstring(ab, name);
	audit_log_format(ab, " data=");
	audit_log_n_hex(ab, data, size);
	audit_log_end(ab);
}

// Writes out what the buffer holds; with the audit system disabled the
// data is dropped, so that it never accumulates.
void tty_audit_buf_push(struct tty_audit_buf *buf)
{
	lockdep_assert_held(&buf->mutex);
	if (!buf->valid)
		return;
	if (audit_enabled)
		tty_audit_log("tty", buf->major, buf->minor, buf->data, buf->valid);
	buf->valid = 0;
}

struct tty_audit_buf *tty_audit_buf_alloc(int major, int minor, bool icanon)
{
	auto *buf = static_cast<struct tty_audit_buf *>(kmalloc(sizeof(struct tty_audit_buf), GFP_KERNEL));
	if (!buf)
		return nullptr;
	buf->data = static_cast<unsigned char *>(kmalloc(buf_size, GFP_KERNEL));
	if (!buf->data) {
		kfree(buf);
		return nullptr;
	}
	atomic_set(&buf->count, 1);
	mutex_init(&buf->mutex);
	buf->major = major;
	buf->minor = minor;
	buf->icanon = icanon;
	buf->valid = 0;
	return buf;
}

// The group's buffer with a reference for the caller, made on first use;
// none while auditing is off for the group or when memory is short.
struct tty_audit_buf *tty_audit_buf_get(struct tty_struct *tty, bool icanon)
{
	struct signal_struct *sig = current->signal;
	{
		SpinLockIrqSaveGuard guard(current->sighand->siglock);
		if (!sig->audit_tty)
			return nullptr;
		if (struct tty_audit_buf *buf = sig->tty_audit_buf) {
			atomic_inc(&buf->count);
			return buf;
		}
	}
	struct tty_audit_buf *fresh = tty_audit_buf_alloc(tty_major(tty), tty_minor(tty), icanon);
	if (!fresh) {
		audit_log_lost("out of memory in TTY auditing");
		return nullptr;
	}
	struct tty_audit_buf *buf;
	{
		SpinLockIrqSaveGuard guard(current->sighand->siglock);
		if (!sig->audit_tty) {
			buf = nullptr;
		} else if (sig->tty_audit_buf) {
			// Another thread of the group installed one meanwhile.
			buf = sig->tty_audit_buf;
		} else {
			sig->tty_audit_buf = fresh;
			buf = fresh;
			fresh = nullptr;
		}
		if (buf)
			atomic_inc(&buf->count);
	}
	if (fresh)
		tty_audit_buf_free(fresh);
	return buf;
}

// The group's buffer with a reference, when there is one; *audit_tty
// gets the group's setting read with it.
struct tty_audit_buf *tty_audit_buf_ref(unsigned int *audit_tty)
{
	struct signal_struct *sig = current->signal;
	SpinLockIrqSaveGuard guard(current->sighand->siglock);
	*audit_tty = sig->audit_tty;
	struct tty_audit_buf *buf = sig->tty_audit_buf;
	if (buf)
		atomic_inc(&buf->count);
	return buf;
}

} // namespace

extern "C" void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size, unsigned icanon)
{
	const tty_audit_rules::Read read = {
		.size = size,
		.icanon = icanon != 0,
		.echo = (tty->termios.c_lflag & ECHO) != 0,
		// Read without siglock: a change racing with this read takes
		// effect from the next read on.
		.log_passwd = __atomic_load_n(&current->signal->audit_tty_log_passwd, __ATOMIC_RELAXED),
		.pty_master = tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER,
	};
	if (!tty_audit_rules::collects(read))
		return;
	BufRef ref(tty_audit_buf_get(tty, read.icanon));
	struct tty_audit_buf *buf = ref.buf;
	if (!buf)
		return;

	MutexGuard guard(buf->mutex);
	const tty_audit_rules::Source next = {tty_major(tty), tty_minor(tty), read.icanon};
	if (tty_audit_rules::switches({buf->major, buf->minor, buf->icanon != 0}, next)) {
		tty_audit_buf_push(buf);
		buf->major = next.major;
		buf->minor = next.minor;
		buf->icanon = next.icanon;
	}
	const auto *bytes = static_cast<const unsigned char *>(data);
	while (size) {
		const size_t n = tty_audit_rules::fits(buf->valid, size);
		memcpy(buf->data + buf->valid, bytes, n);
		buf->valid += n;
		bytes += n;
		size -= n;
		if (buf->valid == buf_size)
			tty_audit_buf_push(buf);
	}
}

extern "C" void tty_audit_push(struct tty_struct *tty)
{
	unsigned int audit_tty;
	BufRef ref(tty_audit_buf_ref(&audit_tty));
	if (!ref.buf || !audit_tty)
		return;
	MutexGuard guard(ref.buf->mutex);
	if (ref.buf->major == tty_major(tty) && ref.buf->minor == tty_minor(tty))
		tty_audit_buf_push(ref.buf);
}

extern "C" void tty_audit_tiocsti(struct tty_struct *tty, char ch)
{
	const int major = tty_major(tty), minor = tty_minor(tty);
	unsigned int audit_tty;
	{
		BufRef ref(tty_audit_buf_ref(&audit_tty));
		if (ref.buf) {
			MutexGuard guard(ref.buf->mutex);
			if (ref.buf->major == major && ref.buf->minor == minor)
				tty_audit_buf_push(ref.buf);
		}
	}
	if (audit_tty && audit_enabled) {
		const auto byte = static_cast<unsigned char>(ch);
		tty_audit_log("ioctl=TIOCSTI", major, minor, &byte, 1);
	}
}

extern "C" int tty_audit_push_current(void)
{
	struct tty_audit_buf *buf;
	{
		TaskSighandGuard guard(current);
		if (!guard.owns_lock())
			return -ESRCH;
		if (!current->signal->audit_tty)
			return -EPERM;
		buf = current->signal->tty_audit_buf;
		if (!buf)
			return 0;
		atomic_inc(&buf->count);
	}
	BufRef ref(buf);
	MutexGuard guard(buf->mutex);
	tty_audit_buf_push(buf);
	return 0;
}

extern "C" void tty_audit_fork(struct signal_struct *sig)
{
	SpinLockIrqSaveGuard guard(current->sighand->siglock);
	sig->audit_tty = current->signal->audit_tty;
	sig->audit_tty_log_passwd = current->signal->audit_tty_log_passwd;
}

extern "C" void tty_audit_exit(void)
{
	struct tty_audit_buf *buf;
	{
		SpinLockIrqSaveGuard guard(current->sighand->siglock);
		buf = current->signal->tty_audit_buf;
		current->signal->tty_audit_buf = nullptr;
	}
	if (!buf)
		return;
	BufRef ref(buf);
	MutexGuard guard(buf->mutex);
	tty_audit_buf_push(buf);
}
