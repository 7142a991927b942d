// Dynamic POSIX clocks: the character-device file operations that forward
// to the driver, the clock-id operations that find the clock through an
// open file, and the lifetime rules that let a driver unregister while
// files are open.
//
// Every forwarded call holds the clock's rwsem for reading and fails once
// the clock is a zombie; unregistration takes it for writing, so it waits
// only for the calls already in progress.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/poll.h>
#include <varno/posix-clock.h>
#include <varno/posix-timers.h>
#include <varno/rwsem.h>

namespace {

// The clock of a file for the length of one call, read-locked; null when
// the clock is unregistered (and then nothing is held).
class PosixClockCall {
public:
	[[nodiscard]] explicit PosixClockCall(struct posix_clock *clk) : clk_(clk)
	{
		down_read(&clk_->rwsem);
		if (clk_->zombie) {
			up_read(&clk_->rwsem);
			clk_ = nullptr;
		}
	}
	~PosixClockCall()
	{
		if (clk_)
			up_read(&clk_->rwsem);
	}
	PosixClockCall(const PosixClockCall &) = delete;
	PosixClockCall &operator=(const PosixClockCall &) = delete;

	struct posix_clock *get() const { return clk_; }
	explicit operator bool() const { return clk_ != nullptr; }

private:
	struct posix_clock *clk_;
};

struct posix_clock *file_clock(struct file *fp)
{
	return static_cast<struct posix_clock *>(fp->private_data);
}

void delete_clock(struct kref *kref)
{
	struct posix_clock *clk = container_of(kref, struct posix_clock, kref);
	if (clk->release)
		clk->release(clk);
}

// The character device's last reference went: no file can reach the
// record through it any more.
void posix_clock_cdev_gone(struct kobject *kobj)
{
	struct posix_clock *clk = container_of(kobj, struct posix_clock, cdev_parent);
	kref_put(&clk->kref, delete_clock);
}

constinit const struct kobj_type posix_clock_cdev_ktype = {.release = posix_clock_cdev_gone};

ssize_t posix_clock_read(struct file *fp, char __user *buf, size_t count, loff_t *)
{
	PosixClockCall clk(file_clock(fp));
	if (!clk)
		return -ENODEV;
	if (!clk.get()->ops.read)
		return -EINVAL;
	return clk.get()->ops.read(clk.get(), fp->f_flags, buf, count);
}

unsigned int posix_clock_poll(struct file *fp, poll_table *wait)
{
	PosixClockCall clk(file_clock(fp));
	if (!clk)
		return POLLERR;
	if (!clk.get()->ops.poll)
		return 0;
	return clk.get()->ops.poll(clk.get(), fp, wait);
}

long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
	PosixClockCall clk(file_clock(fp));
	if (!clk)
		return -ENODEV;
	if (!clk.get()->ops.ioctl)
		return -ENOTTY;
	return clk.get()->ops.ioctl(clk.get(), cmd, arg);
}

// The argument goes to the driver unchanged.
long posix_clock_compat_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
	return posix_clock_ioctl(fp, cmd, arg);
}

int posix_clock_mmap(struct file *fp, struct vm_area_struct *vma)
{
	PosixClockCall clk(file_clock(fp));
	if (!clk || !clk.get()->ops.mmap)
		return -ENODEV;
	return clk.get()->ops.mmap(clk.get(), vma);
}

int posix_clock_fasync(int fd, struct file *fp, int on)
{
	PosixClockCall clk(file_clock(fp));
	if (!clk)
		return -ENODEV;
	if (!clk.get()->ops.fasync)
		return 0;
	return clk.get()->ops.fasync(clk.get(), fd, fp, on);
}

int posix_clock_open(struct inode *inode, struct file *fp)
{
	struct posix_clock *clk = container_of(inode->i_cdev, struct posix_clock, cdev);
	PosixClockCall call(clk);
	if (!call)
		return -ENODEV;
	const int err = clk->ops.open ? clk->ops.open(clk, fp->f_mode) : 0;
	if (err)
		return err;
	kref_get(&clk->kref);
	fp->private_data = clk;
	return 0;
}

int posix_clock_release(struct inode *, struct file *fp)
{
	struct posix_clock *clk = file_clock(fp);
	const int err = clk->ops.release ? clk->ops.release(clk) : 0;
	fp->private_data = nullptr;
	kref_put(&clk->kref, delete_clock);
	return err;
}

// The handle of one clock-id call: the file, referenced, and its clock,
// read-locked. Released by put_clock_desc when the call ends.
struct posix_clock_desc {
	struct file *fp;
	struct posix_clock *clk;
};

void put_clock_desc(struct posix_clock_desc *cd)
{
	up_read(&cd->clk->rwsem);
	fput(cd->fp);
}

int get_clock_desc(const clockid_t id, struct posix_clock_desc *cd)
{
	struct file *fp = fget(CLOCKID_TO_FD(id));
	if (!fp)
		return -EINVAL;
	if (!fp->f_op || fp->f_op->open != posix_clock_open || !fp->private_data) {
		fput(fp);
		return -EINVAL;
	}
	struct posix_clock *clk = file_clock(fp);
	down_read(&clk->rwsem);
	if (clk->zombie) {
		up_read(&clk->rwsem);
		fput(fp);
		return -ENODEV;
	}
	cd->fp = fp;
	cd->clk = clk;
	return 0;
}

// A resolved clock-id call, released at the end of its scope.
class ClockDesc {
public:
	[[nodiscard]] explicit ClockDesc(clockid_t id) : err_(get_clock_desc(id, &cd_)) {}
	~ClockDesc()
	{
		if (!err_)
			put_clock_desc(&cd_);
	}
	ClockDesc(const ClockDesc &) = delete;
	ClockDesc &operator=(const ClockDesc &) = delete;

	int error() const { return err_; }
	struct posix_clock *clk() const { return cd_.clk; }
	const struct posix_clock_operations &ops() const { return cd_.clk->ops; }
	bool writable() const { return cd_.fp->f_mode & FMODE_WRITE; }

private:
	struct posix_clock_desc cd_ = {};
	int err_;
};

int pc_clock_adjtime(clockid_t id, struct timex *tx)
{
	ClockDesc cd(id);
	if (cd.error())
		return cd.error();
	if (!cd.writable())
		return -EACCES;
	if (!cd.ops().clock_adjtime)
		return -EOPNOTSUPP;
	return cd.ops().clock_adjtime(cd.clk(), tx);
}

int pc_clock_gettime(clockid_t id, struct timespec *ts)
{
	ClockDesc cd(id);
	if (cd.error())
		return cd.error();
	if (!cd.ops().clock_gettime)
		return -EOPNOTSUPP;
	return cd.ops().clock_gettime(cd.clk(), ts);
}

int pc_clock_getres(clockid_t id, struct timespec *ts)
{
	ClockDesc cd(id);
	if (cd.error())
		return cd.error();
	if (!cd.ops().clock_getres)
		return -EOPNOTSUPP;
	return cd.ops().clock_getres(cd.clk(), ts);
}

int pc_clock_settime(clockid_t id, const struct timespec *ts)
{
	ClockDesc cd(id);
	if (cd.error())
		return cd.error();
	if (!cd.writable())
		return -EACCES;
	if (!cd.ops().clock_settime)
		return -EOPNOTSUPP;
	return cd.ops().clock_settime(cd.clk(), ts);
}

int pc_timer_create(struct k_itimer *kit)
{
	ClockDesc cd(kit->it_clock);
	if (cd.error())
		return cd.error();
	if (!cd.ops().timer_create)
		return -EOPNOTSUPP;
	return cd.ops().timer_create(cd.clk(), kit);
}

int pc_timer_delete(struct k_itimer *kit)
{
	ClockDesc cd(kit->it_clock);
	if (cd.error())
		return cd.error();
	if (!cd.ops().timer_delete)
		return -EOPNOTSUPP;
	return cd.ops().timer_delete(cd.clk(), kit);
}

// Leaves *ts untouched when the clock cannot be reached or has no timers.
int pc_timer_gettime(struct k_itimer *kit, struct itimerspec *ts)
{
	ClockDesc cd(kit->it_clock);
	if (cd.error() || !cd.ops().timer_gettime)
		return 0;
	cd.ops().timer_gettime(cd.clk(), kit, ts);
	return 0;
}

int pc_timer_settime(struct k_itimer *kit, int flags, struct itimerspec *ts, struct itimerspec *old)
{
	ClockDesc cd(kit->it_clock);
	if (cd.error())
		return cd.error();
	if (!cd.ops().timer_settime)
		return -EOPNOTSUPP;
	return cd.ops().timer_settime(cd.clk(), kit, flags, ts, old);
}

} // namespace

extern "C" {

constinit const struct file_operations posix_clock_file_operations = [] {
	struct file_operations f = {};
	f.llseek = no_llseek;
	f.read = posix_clock_read;
	f.poll = posix_clock_poll;
	f.unlocked_ioctl = posix_clock_ioctl;
	f.compat_ioctl = posix_clock_compat_ioctl;
	f.mmap = posix_clock_mmap;
	f.open = posix_clock_open;
	f.release = posix_clock_release;
	f.fasync = posix_clock_fasync;
	return f;
}();

// No sleep operations: clock_nanosleep on a descriptor clock is refused.
constinit struct k_clock clock_posix_dynamic = [] {
	struct k_clock k = {};
	k.clock_getres = pc_clock_getres;
	k.clock_set = pc_clock_settime;
	k.clock_get = pc_clock_gettime;
	k.clock_adj = pc_clock_adjtime;
	k.timer_create = pc_timer_create;
	k.timer_set = pc_timer_settime;
	k.timer_del = pc_timer_delete;
	k.timer_get = pc_timer_gettime;
	return k;
}();

int posix_clock_register(struct posix_clock *clk, dev_t devid)
{
	kref_init(&clk->kref);
	init_rwsem(&clk->rwsem);
	clk->zombie = false;
	kobject_init(&clk->cdev_parent, &posix_clock_cdev_ktype);
	cdev_init(&clk->cdev, &posix_clock_file_operations);
	clk->cdev.owner = clk->ops.owner;
	clk->cdev.kobj.parent = &clk->cdev_parent;
	if (const int err = cdev_add(&clk->cdev, devid, 1))
		return err;
	// The device now holds the parent (cdev_add took it) and through it
	// a reference of the record; the set-up's own hold on the parent
	// goes, so the parent lives exactly as long as the device.
	kref_get(&clk->kref);
	kobject_put(&clk->cdev_parent);
	return 0;
}
EXPORT_SYMBOL_GPL(posix_clock_register);

void posix_clock_unregister(struct posix_clock *clk)
{
	cdev_del(&clk->cdev);
	{
		WriteSemGuard guard(clk->rwsem);
		clk->zombie = true;
	}
	kref_put(&clk->kref, delete_clock);
}
EXPORT_SYMBOL_GPL(posix_clock_unregister);

} // extern "C"
