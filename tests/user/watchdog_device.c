/*
 * The watchdog device files over the test timer kmt_wdt.ko: one open at a
 * time, the support record, the timeout limits, pings by KEEPALIVE and by
 * write, the magic close with and without 'V', and the commands refused.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "check.h"
#include "test_modules.h"

#include <assert.h>

#include "../../include/uapi/varno/watchdog.h"

#define NODE "/tmp/watchdog"

/* The test timer's status: stops * 0x10000 + pings. */
static int status_of(int fd)
{
	int status = -1;
	CHECK_OK(ioctl(fd, WDIOC_GETSTATUS, &status));
	return status;
}

static void support_and_timeouts(int fd)
{
	struct watchdog_info info;
	memset(&info, 0xff, sizeof(info));
	CHECK_OK(ioctl(fd, WDIOC_GETSUPPORT, &info));
	CHECK_EQ(info.options, WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING);
	CHECK_EQ(info.firmware_version, 1);
	CHECK(strcmp((const char *)info.identity, "kmt_wdt") == 0);
	CHECK_ERR(ioctl(fd, WDIOC_GETSUPPORT, (void *)8), EFAULT);

	int t = -1;
	CHECK_OK(ioctl(fd, WDIOC_GETTIMEOUT, &t));
	CHECK_EQ(t, 30);
	t = 10;
	CHECK_OK(ioctl(fd, WDIOC_SETTIMEOUT, &t));
	CHECK_EQ(t, 10);
	t = -1;
	CHECK_OK(ioctl(fd, WDIOC_GETTIMEOUT, &t));
	CHECK_EQ(t, 10);
	CHECK_OK(ioctl(fd, WDIOC_GETTIMELEFT, &t));
	CHECK_EQ(t, 5);

	/* Outside [1, 60]: refused, the timeout stays. */
	static const int refused[] = {0, 61, -1};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		t = refused[i];
		CHECK_ERR(ioctl(fd, WDIOC_SETTIMEOUT, &t), EINVAL);
	}
	CHECK_OK(ioctl(fd, WDIOC_GETTIMEOUT, &t));
	CHECK_EQ(t, 10);
	CHECK_ERR(ioctl(fd, WDIOC_SETTIMEOUT, (void *)8), EFAULT);
	int boot = -1;
	CHECK_OK(ioctl(fd, WDIOC_GETBOOTSTATUS, &boot));
	CHECK_EQ(boot, 0);
}

static void pings_and_bad_commands(int fd)
{
	const int before = status_of(fd);
	CHECK_OK(ioctl(fd, WDIOC_KEEPALIVE, 0));
	CHECK_EQ(status_of(fd), before + 1);
	CHECK_EQ(write(fd, "ping", 4), 4);
	CHECK_EQ(status_of(fd), before + 2);
	CHECK_EQ(write(fd, "", 0), 0);
	CHECK_EQ(status_of(fd), before + 2);
	CHECK_ERR(write(fd, (const void *)8, 4), EFAULT);

	int v = 0;
	/* 'W' command 3, another group's command, and a command in no group. */
	CHECK_ERR(ioctl(fd, 0x80045703, &v), ENOTTY);
	CHECK_ERR(ioctl(fd, 0x80045200, &v), ENOTTY);
	CHECK_ERR(ioctl(fd, 0x1234, &v), ENOTTY);
	CHECK_ERR(lseek(fd, 0, SEEK_SET), ESPIPE);
}

int main(void)
{
	if (load("kmt_wdt") != 0) {
		printf("watchdog_device: kmt_wdt.ko did not load (errno %d)\n", errno);
		return 1;
	}
	unlink(NODE);
	CHECK_OK(mknod(NODE, S_IFCHR | 0600, makedev(10, 130)));

	int fd = open(NODE, O_WRONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		/* One open at a time. */
		CHECK_ERR(open(NODE, O_WRONLY), EBUSY);
		support_and_timeouts(fd);
		pings_and_bad_commands(fd);

		/* Closed without 'V': the timer runs on. */
		const int stops = status_of(fd) >> 16;
		CHECK_EQ(write(fd, "x", 1), 1);
		close(fd);
		fd = open(NODE, O_WRONLY);
		CHECK(fd >= 0);
		CHECK_EQ(status_of(fd) >> 16, stops);

		/* A 'V' taken back by a later write without one. */
		CHECK_EQ(write(fd, "xVx", 3), 3);
		CHECK_EQ(write(fd, "x", 1), 1);
		close(fd);
		fd = open(NODE, O_WRONLY);
		CHECK(fd >= 0);
		CHECK_EQ(status_of(fd) >> 16, stops);

		/* 'V' last: the close stops the timer. */
		CHECK_EQ(write(fd, "V", 1), 1);
		close(fd);
		fd = open(NODE, O_WRONLY);
		CHECK(fd >= 0);
		CHECK_EQ(status_of(fd) >> 16, stops + 1);
		CHECK_EQ(write(fd, "V", 1), 1);
		close(fd);
	}
	unlink(NODE);
	CHECK_OK(unload("kmt_wdt"));
	return check_result();
}
