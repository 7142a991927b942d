/*
 * The HPET device: opens only for reading and only while a comparator is
 * free, the rate limit an unprivileged user meets, the command and read
 * errors, the register page's mapping (refused with "hpet_mmap=0"), and
 * interrupts enabled and counted by a blocking read and by poll when the
 * comparator has an interrupt route (which it must have when the boot line
 * says "hpet_test_interrupts").
 */
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "boot_line.h"
#include "check.h"
#include "test_mounts.h"

#include <assert.h>

#include "../../include/uapi/varno/hpet.h"

#define NODE "/tmp/hpet"

static void unprivileged_rate_limit(int fd)
{
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the parent's count is not the child's */
		if (setgid(65534) || setuid(65534)) {
			printf("could not become nobody: errno %d\n", errno);
			_exit(1);
		}
		CHECK_ERR(ioctl(fd, HPET_IRQFREQ, 65UL), EACCES);
		CHECK_OK(ioctl(fd, HPET_IRQFREQ, 64UL));
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

static void max_user_freq_file(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	int fd = open("/proc/sys/dev/hpet/max-user-freq", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	char buf[16] = {0};
	CHECK(read(fd, buf, sizeof(buf) - 1) > 0);
	CHECK(strcmp(buf, "64\n") == 0);
	close(fd);
	struct stat st;
	CHECK_OK(stat("/proc/sys/dev/hpet/max-user-freq", &st));
	CHECK_EQ(st.st_mode & 0777, 0644);
	CHECK_OK(stat("/proc/sys/dev/hpet", &st));
	CHECK_EQ(st.st_mode & 0777, 0555);
	CHECK_EQ(test_unmount_all(), 0);
}

static void register_page(int fd)
{
	void *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	const int mmap_errno = errno;
	if (booted_with("hpet_mmap=0")) {
		CHECK(p == MAP_FAILED && mmap_errno == EACCES);
		return;
	}
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	const volatile uint32_t *regs = p;
	/* The capabilities: at least 3 comparators, a period of 0.1 to 100 ns. */
	CHECK(((regs[0] >> 8) & 0x1f) + 1 >= 3);
	CHECK(regs[1] >= 100000 && regs[1] <= 100000000);
	munmap(p, 4096);
}

static void interrupts(int fd)
{
	CHECK_OK(ioctl(fd, HPET_IRQFREQ, 64UL));
	if (ioctl(fd, HPET_IE_ON, 0) != 0) {
		CHECK(errno == EIO);
		/* The boot that gives the comparator routes says so. */
		CHECK(!booted_with("hpet_test_interrupts"));
		printf("hpet_device: the comparator has no interrupt route: interrupts not tested\n");
		return;
	}
	CHECK_ERR(ioctl(fd, HPET_IE_ON, 0), EBUSY);

	/* Blocking: the read returns once an interrupt was counted. */
	int flags = fcntl(fd, F_GETFL);
	CHECK_OK(fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
	unsigned long count = 0;
	CHECK_EQ(read(fd, &count, sizeof(count)), (long)sizeof(count));
	CHECK(count >= 1);
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, -1), 1);
	CHECK(pfd.revents & POLLIN);
	CHECK_EQ(read(fd, &count, sizeof(count)), (long)sizeof(count));
	CHECK(count >= 1);
	CHECK_OK(fcntl(fd, F_SETFL, flags));
	CHECK_OK(ioctl(fd, HPET_IE_OFF, 0));
}

int main(void)
{
	unlink(NODE);
	CHECK_OK(mknod(NODE, S_IFCHR | 0644, makedev(10, 228)));
	CHECK_ERR(open(NODE, O_RDWR), EINVAL);
	CHECK_ERR(open(NODE, O_WRONLY), EINVAL);

	int fd = open(NODE, O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	if (fd < 0) {
		unlink(NODE);
		return check_result();
	}

	struct hpet_info info;
	memset(&info, 0xff, sizeof(info));
	CHECK_OK(ioctl(fd, HPET_INFO, &info));
	CHECK_EQ(info.hi_ireqfreq, 0);
	if (info.hi_hpet == 0)
		CHECK(info.hi_timer >= 2); /* timers 0 and 1 are the system's */
	CHECK_ERR(ioctl(fd, HPET_INFO, (void *)8), EFAULT);

	unsigned long count = 0;
	CHECK_ERR(read(fd, &count, sizeof(count)), EIO);
	CHECK_ERR(ioctl(fd, HPET_IE_ON, 0), EIO);
	CHECK_ERR(ioctl(fd, HPET_IRQFREQ, 0UL), EINVAL);
	CHECK_ERR(ioctl(fd, 0x6807, 0), EINVAL);
	CHECK_ERR(ioctl(fd, 0x80045700, &count), EINVAL);
	unprivileged_rate_limit(fd);
	/* Root has the resource capability: above the limit is allowed. */
	CHECK_OK(ioctl(fd, HPET_IRQFREQ, 100UL));
	CHECK_OK(ioctl(fd, HPET_INFO, &info));
	CHECK_EQ(info.hi_ireqfreq, 100);
	CHECK_ERR(read(fd, &count, 4), EINVAL);
	CHECK_ERR(read(fd, &count, sizeof(count)), EAGAIN);
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, 0), 0);

	if (info.hi_flags & HPET_INFO_PERIODIC) {
		CHECK_OK(ioctl(fd, HPET_PERIODIC_ON, 0));
		CHECK_OK(ioctl(fd, HPET_PERIODIC_OFF, 0));
	} else {
		CHECK_ERR(ioctl(fd, HPET_PERIODIC_ON, 0), ENXIO);
		CHECK_ERR(ioctl(fd, HPET_PERIODIC_OFF, 0), ENXIO);
	}

	max_user_freq_file();
	register_page(fd);
	interrupts(fd);

	/* Every other free comparator, then none. */
	int more[32], n = 0;
	while (n < 32 && (more[n] = open(NODE, O_RDONLY)) >= 0)
		n++;
	CHECK(n < 32);
	CHECK_ERR(open(NODE, O_RDONLY), EBUSY);
	while (n > 0)
		close(more[--n]);
	close(fd);
	/* Released: the comparator is free again. */
	fd = open(NODE, O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
	unlink(NODE);
	return check_result();
}
