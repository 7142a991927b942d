/*
 * A dynamic POSIX clock: the test module kmt_posix_clock.ko offers a
 * settable clock as a character device; the clock calls work on the id
 * made from an open file of it. Covered: gettime, getres, settime and
 * adjtime through the id; settime and adjtime through a read-only file
 * refused with EACCES (even for root); the id of an ordinary file and of a
 * closed descriptor refused with EINVAL; no timers and no sleeping on it;
 * ioctl on a clock without one; and the device gone after the module is
 * removed.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/timex.h>
#include <sys/ioctl.h>
#include <time.h>

#include "check.h"
#include "test_modules.h"
#include "test_mounts.h"

#define NODE "/tmp/kmt-posix-clock"
#define CLOCKFD 3

static clockid_t fd_to_clockid(int fd)
{
	return (clockid_t)((~(unsigned int)fd << 3) | CLOCKFD);
}

/* The clock calls straight to the kernel (no vDSO for these ids). */
static long gettime(clockid_t id, struct timespec *ts) { return syscall(SYS_clock_gettime, id, ts); }
static long getres(clockid_t id, struct timespec *ts) { return syscall(SYS_clock_getres, id, ts); }
static long settime(clockid_t id, const struct timespec *ts) { return syscall(SYS_clock_settime, id, ts); }
static long adjtime_(clockid_t id, struct timex *tx) { return syscall(SYS_clock_adjtime, id, tx); }

/* The major of the module's device, from /proc/devices; -1 when absent. */
static int clock_major(void)
{
	FILE *f = fopen("/proc/devices", "r");
	if (!f)
		return -1;
	char line[128];
	int major = -1;
	while (fgets(line, sizeof(line), f)) {
		int m;
		char name[64];
		if (sscanf(line, "%d %63s", &m, name) == 2 && strcmp(name, "kmt_posix_clock") == 0) {
			major = m;
			break;
		}
	}
	fclose(f);
	return major;
}

int main(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	CHECK_EQ(load("kmt_posix_clock"), 0);
	int major = clock_major();
	CHECK(major > 0);
	if (major <= 0) {
		test_unmount_all();
		return check_result();
	}
	unlink(NODE);
	CHECK_OK(mknod(NODE, S_IFCHR | 0600, makedev(major, 0)));

	int rw = open(NODE, O_RDWR);
	int ro = open(NODE, O_RDONLY);
	CHECK(rw >= 0 && ro >= 0);
	clockid_t id_rw = fd_to_clockid(rw), id_ro = fd_to_clockid(ro);

	struct timespec ts = {0, 0};
	CHECK_OK(gettime(id_rw, &ts));
	CHECK(ts.tv_sec == 1000 && ts.tv_nsec == 0);
	CHECK_OK(getres(id_ro, &ts));
	CHECK(ts.tv_sec == 0 && ts.tv_nsec == 1000);
	/* getres without a buffer is allowed. */
	CHECK_OK(getres(id_ro, NULL));

	struct timespec set = {5000, 250};
	CHECK_OK(settime(id_rw, &set));
	CHECK_OK(gettime(id_ro, &ts));
	CHECK(ts.tv_sec == 5000 && ts.tv_nsec == 250);

	struct timex tx;
	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_OFFSET;
	tx.offset = 1500000; /* 1.5 s */
	CHECK_EQ(adjtime_(id_rw, &tx), 0);
	CHECK_OK(gettime(id_rw, &ts));
	CHECK(ts.tv_sec == 5001 && ts.tv_nsec == 500000250);

	/* Read-only files cannot change the clock, even for root. */
	CHECK(geteuid() == 0);
	CHECK_ERR(settime(id_ro, &set), EACCES);
	CHECK_ERR(adjtime_(id_ro, &tx), EACCES);
	CHECK_OK(gettime(id_rw, &ts));
	CHECK(ts.tv_sec == 5001);

	/* The id of another file, of a closed descriptor and of one never open. */
	int other = open("/proc/self/stat", O_RDONLY);
	CHECK(other >= 0);
	CHECK_ERR(gettime(fd_to_clockid(other), &ts), EINVAL);
	CHECK_ERR(getres(fd_to_clockid(other), &ts), EINVAL);
	CHECK_ERR(settime(fd_to_clockid(other), &set), EINVAL);
	CHECK_ERR(adjtime_(fd_to_clockid(other), &tx), EINVAL);
	close(other);
	CHECK_ERR(gettime(fd_to_clockid(other), &ts), EINVAL);
	CHECK_ERR(gettime(fd_to_clockid(900), &ts), EINVAL);
	/* A bad result pointer is a fault, not a crash. */
	CHECK_ERR(gettime(id_rw, (struct timespec *)8), EFAULT);

	/* No timers, no sleeping, no ioctl. */
	timer_t timer;
	CHECK_ERR(syscall(SYS_timer_create, id_rw, NULL, &timer), EOPNOTSUPP);
	struct timespec nap = {0, 1000};
	CHECK_ERR(syscall(SYS_clock_nanosleep, id_rw, 0, &nap, NULL), EOPNOTSUPP);
	CHECK_ERR(ioctl(rw, 0x1234, 0), ENOTTY);
	char buf[4];
	CHECK_ERR(read(rw, buf, sizeof(buf)), EINVAL);

	/* Open files hold the module. */
	CHECK_ERR(unload("kmt_posix_clock"), EAGAIN);
	close(ro);
	close(rw);
	CHECK_ERR(gettime(id_rw, &ts), EINVAL);
	CHECK_EQ(unload("kmt_posix_clock"), 0);
	CHECK_ERR(open(NODE, O_RDWR), ENXIO);
	unlink(NODE);
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
