// Dynamic POSIX clocks: a driver's hardware clock offered as a character
// device; an open file of it becomes a clock id for the clock and timer
// system calls, and the driver may unregister while files are still open.
#pragma once

#include <varno/cdev.h>
#include <varno/fs.h>
#include <varno/kobject.h>
#include <varno/kref.h>
#include <varno/posix-timers.h>
#include <varno/rwsem.h>
#include <varno/types.h>

struct file;
struct module;
struct poll_table_struct;
struct timespec;
struct itimerspec;
struct timex;
struct k_itimer;
struct vm_area_struct;
struct posix_clock;

// The driver's operations; every one is optional.
struct posix_clock_operations {
	struct module *owner;
	int (*clock_adjtime)(struct posix_clock *pc, struct timex *tx);
	int (*clock_gettime)(struct posix_clock *pc, struct timespec *ts);
	int (*clock_getres)(struct posix_clock *pc, struct timespec *ts);
	int (*clock_settime)(struct posix_clock *pc, const struct timespec *ts);
	int (*timer_create)(struct posix_clock *pc, struct k_itimer *kit);
	int (*timer_delete)(struct posix_clock *pc, struct k_itimer *kit);
	void (*timer_gettime)(struct posix_clock *pc, struct k_itimer *kit, struct itimerspec *tsp);
	int (*timer_settime)(struct posix_clock *pc, struct k_itimer *kit, int flags, struct itimerspec *tsp,
			     struct itimerspec *old);
	int (*fasync)(struct posix_clock *pc, int fd, struct file *file, int on);
	long (*ioctl)(struct posix_clock *pc, unsigned int cmd, unsigned long arg);
	int (*mmap)(struct posix_clock *pc, struct vm_area_struct *vma);
	int (*open)(struct posix_clock *pc, fmode_t f_mode);
	unsigned int (*poll)(struct posix_clock *pc, struct file *file, struct poll_table_struct *wait);
	int (*release)(struct posix_clock *pc);
	ssize_t (*read)(struct posix_clock *pc, unsigned int flags, char __user *buf, size_t cnt);
};

// Embedded in the driver's own record, which release frees.
struct posix_clock {
	struct posix_clock_operations ops;
	struct cdev cdev;
	// One for the registration, one per open file, and one while the
	// character device lives: a file's last close drops the device only
	// after its release, and the record must outlast that.
	struct kref kref;
	// Readers: calls in progress; the writer: unregistration.
	struct rw_semaphore rwsem;
	bool zombie; // unregistered; under rwsem
	void (*release)(struct posix_clock *clk);
	// The character device's parent: put when the device's last
	// reference goes, which drops the device's reference above.
	struct kobject cdev_parent;
};

// A file descriptor as a clock id and back; ids whose low three bits are
// CLOCKFD name descriptors.
static constexpr clockid_t FD_TO_CLOCKID(int fd)
{
	return static_cast<clockid_t>((~static_cast<unsigned int>(fd) << 3) | CLOCKFD);
}
static constexpr unsigned int CLOCKID_TO_FD(clockid_t clk) { return ~static_cast<unsigned int>(clk >> 3); }
static_assert(FD_TO_CLOCKID(0) == -5 && FD_TO_CLOCKID(3) == -29);
static_assert(CLOCKID_TO_FD(FD_TO_CLOCKID(3)) == 3 && CLOCKID_TO_FD(FD_TO_CLOCKID(1023)) == 1023);
static_assert((FD_TO_CLOCKID(7) & 7) == CLOCKFD);

extern "C" {
// Adds the character device for one minor at devid; cdev_add's result.
int posix_clock_register(struct posix_clock *clk, dev_t devid);
// No new opens, waits for the calls in progress, and fails every later
// call on files still open; the record is released with the last file.
void posix_clock_unregister(struct posix_clock *clk);

extern const struct file_operations posix_clock_file_operations;
// The operations of every file-descriptor clock id.
extern struct k_clock clock_posix_dynamic;
}
