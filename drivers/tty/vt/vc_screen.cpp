// The console memory devices: /dev/vcs* give the text of a virtual
// console one byte per cell, /dev/vcsa* a four-byte header (rows,
// columns, cursor) and the cells as 16-bit values; minor 0 and 128 follow
// the foreground console and read what it shows. A file that polls or
// asks for SIGIO learns of each update of its console through the console
// notifier chain.
//
// All screen access holds the console lock. It is let go around each copy
// to or from user memory, so a page fault never waits with it held; the
// console and the file size are looked up anew after each copy, and no
// console pointer is kept across the gap.
#include <varno/cdev.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kernel_buffer.h>
#include <varno/lock_tags.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/uaccess.h>
#include <varno/vt_kern.h>
#include <varno/wait.h>

#include <uapi/varno/signal.h>

#include "vc_screen_internal.h"
#include "vc_screen_rules.h"

using namespace vc_screen_rules;

namespace {

// Lets go of the console lock for the rest of a scope and takes it back
// at the end: for a copy to or from user memory, which may fault. What the
// lock guards may change meanwhile.
class ConsoleLockDrop {
public:
	[[nodiscard]] ConsoleLockDrop()
	{
		if constexpr (lock_guard_checks) {
			if (!is_console_locked())
				lock_guard_misuse("dropping the console lock when it is not held");
		}
		console_unlock();
	}
	~ConsoleLockDrop() { console_lock(); }
	ConsoleLockDrop(const ConsoleLockDrop &) = delete;
	ConsoleLockDrop &operator=(const ConsoleLockDrop &) = delete;
};

// Created once at start-up; the numbered devices are made in it.
constinit struct class_ *vc_class;

unsigned int file_minor(const struct file *file)
{
	return MINOR(file_inode(file)->i_rdev);
}

// The console a minor names, and whether it is read through the shown
// screen (the foreground devices) or its own buffer; none when it does
// not exist. Console lock held.
struct vc_data *vcs_vc(unsigned int minor, bool *viewed)
{
	const unsigned int num = minor_console(minor);
	*viewed = num == 0;
	if (num == 0)
		return vc_cons[fg_console].d;
	if (!vc_cons_allocated(num - 1))
		return nullptr;
	return vc_cons[num - 1].d;
}

// The file size of a minor on console vc.
int64_t vcs_size(const struct vc_data *vc, unsigned int minor)
{
	return file_size(vc->vc_cols, vc->vc_rows, minor_is_attr(minor));
}

// The cell at a cell index of the screen a device reads, looked up again
// at each row start (a display driver may keep its rows apart) and only
// when it is used, so that a walk never asks for the cell past the end.
class CellWalk {
public:
	CellWalk(struct vc_data *vc, bool viewed, uint32_t cell) : vc_(vc), viewed_(viewed), cell_(cell) {}
	u16 *operator*()
	{
		if (!org_)
			org_ = screen_pos(vc_, static_cast<int>(cell_), viewed_);
		return org_;
	}
	void next()
	{
		cell_++;
		if (cell_ % vc_->vc_cols == 0 || !org_)
			org_ = nullptr;
		else
			org_++;
	}

private:
	struct vc_data *vc_;
	bool viewed_;
	uint32_t cell_;
	u16 *org_ = nullptr;
};

// Fills buf with the len file bytes at pos of a text device; all of them
// reach the user.
void read_text_pass(struct vc_data *vc, bool viewed, int64_t pos, uint32_t len, u8 *buf)
{
	CellWalk walk(vc, viewed, static_cast<uint32_t>(pos));
	for (uint32_t i = 0; i < len; i++, walk.next())
		buf[i] = cell_char(vcs_scr_readw(vc, *walk));
}

// Fills buf as the plan says and returns the buffer offset the user's
// bytes start at.
uint32_t read_attr_pass(struct vc_data *vc, bool viewed, const AttrReadPass &plan, u8 *buf)
{
	uint32_t at = 0;
	if (plan.header_to > plan.header_from) {
		u8 xy[2];
		getconsxy(vc, xy);
		const Header h = make_header(vc->vc_rows, vc->vc_cols, xy[0], xy[1]);
		for (uint32_t i = plan.header_from; i < plan.header_to; i++)
			buf[at++] = h.bytes[i];
	}
	if (plan.cells == 0 && !plan.lone_char)
		return 0;
	CellWalk walk(vc, viewed, plan.first_cell);
	if (plan.lone_char) {
		buf[at] = cell_char(vcs_scr_readw(vc, *walk));
		return 0;
	}
	for (uint32_t i = 0; i < plan.cells; i++, walk.next()) {
		const u16 cell = vcs_scr_readw(vc, *walk);
		buf[at++] = cell_char(cell);
		buf[at++] = cell_attr(cell);
	}
	return plan.skip;
}

// Writes the len bytes of buf at pos of a text device; returns the first
// cell touched (len cells from it).
uint32_t write_text_pass(struct vc_data *vc, bool viewed, int64_t pos, uint32_t len, const u8 *buf)
{
	CellWalk walk(vc, viewed, static_cast<uint32_t>(pos));
	for (uint32_t i = 0; i < len; i++, walk.next())
		vcs_scr_writew(vc, cell_with_char(vcs_scr_readw(vc, *walk), buf[i]), *walk);
	return static_cast<uint32_t>(pos);
}

// Writes the pass's bytes over an attribute device. The foreground
// devices never move the cursor: the console they name may change under
// the writer.
void write_attr_pass(struct vc_data *vc, bool viewed, const AttrWritePass &plan, const u8 *buf)
{
	const u8 *p = buf;
	if (plan.header_to > plan.header_from) {
		u8 xy[2];
		getconsxy(vc, xy);
		const Header now = make_header(vc->vc_rows, vc->vc_cols, xy[0], xy[1]);
		Header h = header_after_write(now, plan.header_from, plan.header_to, p);
		p += plan.header_to - plan.header_from;
		if (!viewed)
			putconsxy(vc, &h.bytes[2]);
	}
	if (plan.touched == 0)
		return;
	CellWalk walk(vc, viewed, plan.first_cell);
	if (plan.lead_attr) {
		vcs_scr_writew(vc, cell_with_attr(vcs_scr_readw(vc, *walk), *p++), *walk);
		walk.next();
	}
	for (uint32_t i = 0; i < plan.pairs; i++, walk.next(), p += 2)
		vcs_scr_writew(vc, cell_from_bytes(p[0], p[1]), *walk);
	if (plan.trailing_char)
		vcs_scr_writew(vc, cell_with_char(vcs_scr_readw(vc, *walk), *p), *walk);
}

// Redraws the cells [first, first + count) of a pass.
void redraw_cells(struct vc_data *vc, bool viewed, uint32_t first, uint32_t count)
{
	if (count == 0)
		return;
	u16 *start = screen_pos(vc, static_cast<int>(first), viewed);
	update_region(vc, reinterpret_cast<unsigned long>(start), static_cast<int>(count));
}

int vcs_notifier(struct notifier_block *nb, unsigned long code, void *data)
{
	if (code != VT_UPDATE)
		return NOTIFY_DONE;
	auto *poll = container_of(nb, struct vcs_poll_data, notifier);
	const auto *param = static_cast<struct vt_notifier_param *>(data);
	const int currcons = poll->cons_num == 0 ? fg_console : static_cast<int>(poll->cons_num) - 1;
	if (param->vc->vc_num != currcons)
		return NOTIFY_DONE;
	WRITE_ONCE(poll->seen_last_update, false);
	wake_up_interruptible(&poll->waitq);
	kill_fasync(&poll->fasync, SIGIO, POLL_PRI);
	return NOTIFY_OK;
}

void vcs_poll_data_free(struct vcs_poll_data *poll)
{
	unregister_vt_notifier(&poll->notifier);
	kfree(poll);
}

// The file's poll data, made on first use; none when memory ran out.
struct vcs_poll_data *vcs_poll_data_get(struct file *file)
{
	auto *poll = static_cast<struct vcs_poll_data *>(READ_ONCE(file->private_data));
	if (poll)
		return poll;
	poll = static_cast<struct vcs_poll_data *>(kzalloc(sizeof(*poll), GFP_KERNEL));
	if (!poll)
		return nullptr;
	poll->cons_num = minor_console(file_minor(file));
	init_waitqueue_head(&poll->waitq);
	poll->notifier.notifier_call = vcs_notifier;
	register_vt_notifier(&poll->notifier);
	struct vcs_poll_data *installed;
	{
		SpinLockGuard guard(file->f_lock);
		installed = static_cast<struct vcs_poll_data *>(file->private_data);
		if (!installed)
			WRITE_ONCE(file->private_data, static_cast<void *>(poll));
	}
	if (!installed)
		return poll;
	// Another thread of the file got there first.
	vcs_poll_data_free(poll);
	return installed;
}

loff_t vcs_lseek(struct file *file, loff_t offset, int whence)
{
	int64_t size;
	{
		ConsoleLockGuard guard;
		bool viewed;
		const unsigned int minor = file_minor(file);
		struct vc_data *vc = vcs_vc(minor, &viewed);
		if (!vc)
			return -ENXIO;
		size = vcs_size(vc, minor);
	}
	return fixed_size_llseek(file, offset, whence, size);
}

ssize_t vcs_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	KernelBuffer page(kmalloc(PASS_SIZE, GFP_KERNEL));
	if (!page.get())
		return -ENOMEM;
	const unsigned int minor = file_minor(file);
	const bool attr = minor_is_attr(minor);
	ConsoleLockGuard guard;
	bool viewed;
	if (!vcs_vc(minor, &viewed))
		return -ENXIO;
	int64_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	auto *poll = static_cast<struct vcs_poll_data *>(READ_ONCE(file->private_data));
	if (count && poll)
		WRITE_ONCE(poll->seen_last_update, true);

	ssize_t read = 0;
	ssize_t err = 0;
	while (count) {
		struct vc_data *vc = vcs_vc(minor, &viewed);
		if (!vc) {
			err = -ENXIO;
			break;
		}
		const uint32_t len = pass_length(pos, count, vcs_size(vc, minor));
		if (len == 0)
			break;
		uint32_t from = 0;
		uint32_t delivered = len;
		if (attr) {
			const AttrReadPass plan = plan_attr_read(pos, len, read == 0);
			if (plan.delivered == 0)
				break;
			from = read_attr_pass(vc, viewed, plan, page.bytes());
			delivered = plan.delivered;
		} else {
			read_text_pass(vc, viewed, pos, len, page.bytes());
		}
		unsigned long missed;
		{
			ConsoleLockDrop unlocked;
			missed = copy_to_user(buf, page.get() + from, delivered);
		}
		const uint32_t done = delivered - static_cast<uint32_t>(missed);
		buf += done;
		pos += done;
		read += done;
		count -= done;
		if (missed) {
			err = -EFAULT;
			break;
		}
	}
	*ppos += read;
	// A fault is the answer even after some bytes arrived; those are
	// counted in the position. A console gone between passes ends the read
	// with what it had.
	if (err == -EFAULT || !read)
		return err;
	return read;
}

ssize_t vcs_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	KernelBuffer page(kmalloc(PASS_SIZE, GFP_KERNEL));
	if (!page.get())
		return -ENOMEM;
	const unsigned int minor = file_minor(file);
	const bool attr = minor_is_attr(minor);
	ConsoleLockGuard guard;
	bool viewed;
	struct vc_data *vc = vcs_vc(minor, &viewed);
	if (!vc)
		return -ENXIO;
	int64_t pos = *ppos;
	const int64_t size = vcs_size(vc, minor);
	if (pos < 0 || pos > size)
		return -EINVAL;
	if (count > static_cast<uint64_t>(size - pos))
		count = static_cast<size_t>(size - pos);

	ssize_t written = 0;
	ssize_t err = 0;
	while (count) {
		uint32_t len = count > PASS_SIZE ? PASS_SIZE : static_cast<uint32_t>(count);
		unsigned long missed;
		{
			ConsoleLockDrop unlocked;
			missed = copy_from_user(page.get(), buf, len);
		}
		len -= static_cast<uint32_t>(missed);
		if (len == 0) {
			err = -EFAULT;
			break;
		}
		vc = vcs_vc(minor, &viewed);
		if (!vc) {
			err = -ENXIO;
			break;
		}
		len = pass_length(pos, len, vcs_size(vc, minor));
		if (len == 0)
			break;
		if (attr) {
			const AttrWritePass plan = plan_attr_write(pos, len);
			write_attr_pass(vc, viewed, plan, page.bytes());
			redraw_cells(vc, viewed, plan.first_cell, plan.touched);
		} else {
			redraw_cells(vc, viewed, write_text_pass(vc, viewed, pos, len, page.bytes()), len);
		}
		buf += len;
		pos += len;
		written += len;
		count -= len;
	}
	*ppos += written;
	if (written) {
		// The lock was let go since the last pass when a copy failed.
		vc = vcs_vc(minor, &viewed);
		if (vc)
			vcs_scr_updated(vc);
	}
	return written ? written : err;
}

unsigned int vcs_poll(struct file *file, poll_table *wait)
{
	struct vcs_poll_data *poll = vcs_poll_data_get(file);
	unsigned int mask = DEFAULT_POLLMASK;
	if (poll)
		poll_wait(file, &poll->waitq, wait);
	if (poll_screen_changed(poll != nullptr, poll && READ_ONCE(poll->seen_last_update)))
		mask |= POLLPRI | POLLERR;
	return mask;
}

int vcs_fasync(int fd, struct file *file, int on)
{
	auto *poll = static_cast<struct vcs_poll_data *>(READ_ONCE(file->private_data));
	if (!poll) {
		if (!on)
			return 0;
		poll = vcs_poll_data_get(file);
		if (!poll)
			return -ENOMEM;
	}
	return fasync_helper(fd, file, on, &poll->fasync);
}

int vcs_open(struct inode *inode, struct file *)
{
	const unsigned int num = minor_console(MINOR(inode->i_rdev));
	ConsoleLockGuard guard;
	if (num && !vc_cons_allocated(num - 1))
		return -ENXIO;
	return 0;
}

int vcs_release(struct inode *, struct file *file)
{
	auto *poll = static_cast<struct vcs_poll_data *>(file->private_data);
	if (poll)
		vcs_poll_data_free(poll);
	return 0;
}

constinit const struct file_operations vcs_fops = {
	.llseek = vcs_lseek,
	.read = vcs_read,
	.write = vcs_write,
	.poll = vcs_poll,
	.open = vcs_open,
	.release = vcs_release,
	.fasync = vcs_fasync,
};

} // namespace

extern "C" void vcs_make_sysfs(int index)
{
	if (!vc_class)
		return;
	const unsigned int n = static_cast<unsigned int>(index) + 1;
	device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, n), nullptr, "vcs%u", n);
	device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, n + ATTR_MINOR_BIT), nullptr, "vcsa%u", n);
}

extern "C" void vcs_remove_sysfs(int index)
{
	if (!vc_class)
		return;
	const unsigned int n = static_cast<unsigned int>(index) + 1;
	device_destroy(vc_class, MKDEV(VCS_MAJOR, n));
	device_destroy(vc_class, MKDEV(VCS_MAJOR, n + ATTR_MINOR_BIT));
}

extern "C" int __init vcs_init(void)
{
	if (register_chrdev(VCS_MAJOR, "vcs", &vcs_fops))
		panic("unable to get major %d for vcs device", VCS_MAJOR);
	struct class_ *cls = class_create(THIS_MODULE, "vc");
	if (IS_ERR(cls)) {
		pr_warn("Unable to create the vc class; errno = %ld\n", PTR_ERR(cls));
		return 0;
	}
	vc_class = cls;
	device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
	device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, ATTR_MINOR_BIT), nullptr, "vcsa");
	vcs_make_sysfs(0);
	return 0;
}
