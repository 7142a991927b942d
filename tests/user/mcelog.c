/*
 * The machine-check log as a user daemon sees it: /dev/mcelog (misc
 * minor 227) answers its three ioctls with 88, 32 and the flags (all
 * needing CAP_SYS_ADMIN, EPERM without; ENOTTY for another command),
 * serves only whole-log reads (EINVAL below 32 records' worth) in whole
 * records, refuses writes without an injector (EINVAL) and seeks (ESPIPE),
 * and is held alone with O_EXCL (EBUSY). The "machinecheck" devices show
 * the global settings; their bank files refuse text that is no number.
 * Booted with "mce=2,500000" (a boot of its own), the tolerance and the
 * rendezvous timeout show the option's values.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "boot_line.h"
#include "capabilities.h"
#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define NODE "/tmp/mcelog-node"
#define MCE_RECORD_LEN 88
#define MCE_LOG_LEN 32
#define MCE_GET_RECORD_LEN 0x80044d01
#define MCE_GET_LOG_LEN 0x80044d02
#define MCE_GETCLEAR_FLAGS 0x80044d03
#define CAP_SYS_ADMIN 21
#define MC_DIR "/sys/devices/system/machinecheck/machinecheck0"

static void ioctls(void)
{
	int fd = open(NODE, O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	int v = -1;
	CHECK_OK(ioctl(fd, MCE_GET_RECORD_LEN, &v));
	CHECK_EQ(v, MCE_RECORD_LEN);
	CHECK_OK(ioctl(fd, MCE_GET_LOG_LEN, &v));
	CHECK_EQ(v, MCE_LOG_LEN);
	CHECK_OK(ioctl(fd, MCE_GETCLEAR_FLAGS, &v));
	/* Read and cleared: the second answer is 0. */
	CHECK_OK(ioctl(fd, MCE_GETCLEAR_FLAGS, &v));
	CHECK_EQ(v, 0);
	CHECK_ERR(ioctl(fd, 0x80044d04, &v), ENOTTY);
	CHECK_ERR(ioctl(fd, MCE_GET_RECORD_LEN, (int *)8), EFAULT);

	pid_t pid = fork();
	if (pid == 0) {
		if (drop_effective(CAP_SYS_ADMIN))
			_exit(2);
		int w;
		int ok = ioctl(fd, MCE_GET_RECORD_LEN, &w) == -1 && errno == EPERM &&
			 ioctl(fd, 0x1234, &w) == -1 && errno == EPERM;
		_exit(ok ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
	close(fd);
}

static void reads(void)
{
	int fd = open(NODE, O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	static char buf[MCE_LOG_LEN * MCE_RECORD_LEN + 64];
	CHECK_ERR(read(fd, buf, MCE_LOG_LEN * MCE_RECORD_LEN - 1), EINVAL);
	CHECK_ERR(read(fd, buf, MCE_RECORD_LEN), EINVAL);
	ssize_t n = read(fd, buf, sizeof(buf));
	CHECK(n >= 0 && n % MCE_RECORD_LEN == 0);
	/* A full read empties the log: nothing is left to poll for. */
	n = read(fd, buf, sizeof(buf));
	CHECK_EQ(n, 0);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 0), 0);
	CHECK_ERR(write(fd, "x", 1), EINVAL);
	CHECK_ERR(lseek(fd, MCE_RECORD_LEN, SEEK_SET), ESPIPE);
	CHECK_ERR(pread(fd, buf, sizeof(buf), MCE_RECORD_LEN), ESPIPE);
	close(fd);
}

static void exclusive_opens(void)
{
	int a = open(NODE, O_RDONLY);
	CHECK(a >= 0);
	CHECK_ERR(open(NODE, O_RDONLY | O_EXCL), EBUSY);
	int b = open(NODE, O_RDONLY);
	CHECK(b >= 0);
	close(b);
	close(a);
	int x = open(NODE, O_RDONLY | O_EXCL);
	CHECK(x >= 0);
	CHECK_ERR(open(NODE, O_RDONLY), EBUSY);
	close(x);
	int c = open(NODE, O_RDONLY);
	CHECK(c >= 0);
	close(c);
}

static void device_files(void)
{
	char text[64];
	if (booted_with("mce=2,500000")) {
		CHECK(slurp(MC_DIR "/tolerant", text, sizeof(text)) > 0 && strcmp(text, "2\n") == 0);
		CHECK(slurp(MC_DIR "/monarch_timeout", text, sizeof(text)) > 0 && strcmp(text, "500000\n") == 0);
		return;
	}
	CHECK(slurp(MC_DIR "/tolerant", text, sizeof(text)) > 0 && strcmp(text, "1\n") == 0);
	CHECK(slurp(MC_DIR "/check_interval", text, sizeof(text)) > 0 && strcmp(text, "300\n") == 0);
	CHECK(slurp(MC_DIR "/ignore_ce", text, sizeof(text)) > 0 && strcmp(text, "0\n") == 0);
	CHECK(slurp(MC_DIR "/bank0", text, sizeof(text)) > 0);
	CHECK(access(MC_DIR "/monarch_timeout", R_OK) == 0);
	CHECK(access(MC_DIR "/cmci_disabled", R_OK) == 0);
	CHECK(access(MC_DIR "/dont_log_ce", R_OK) == 0);

	CHECK_ERR(put(MC_DIR "/bank0", "zz"), EINVAL);
	CHECK_ERR(put(MC_DIR "/ignore_ce", "yes"), EINVAL);
	CHECK_ERR(put(MC_DIR "/cmci_disabled", "maybe"), EINVAL);
	CHECK_ERR(put(MC_DIR "/tolerant", "two"), EINVAL);

	/* The values are global: another CPU's device shows the change. */
	CHECK_EQ(put(MC_DIR "/tolerant", "2\n"), 2);
	if (access("/sys/devices/system/machinecheck/machinecheck1", F_OK) == 0)
		CHECK(slurp("/sys/devices/system/machinecheck/machinecheck1/tolerant", text, sizeof(text)) > 0 &&
		      strcmp(text, "2\n") == 0);
	CHECK_EQ(put(MC_DIR "/tolerant", "1\n"), 2);

	/* The trigger keeps the text up to the newline, which counts. */
	CHECK_EQ(put(MC_DIR "/trigger", "/bin/true\nrest"), 10);
	CHECK(slurp(MC_DIR "/trigger", text, sizeof(text)) > 0 && strcmp(text, "/bin/true\n") == 0);
	CHECK_EQ(put(MC_DIR "/trigger", "\n"), 1);
	CHECK(slurp(MC_DIR "/trigger", text, sizeof(text)) > 0 && strcmp(text, "\n") == 0);

	/* A bank's control value takes any base and reads back in hex. */
	char saved[64] = "0x";
	CHECK(slurp(MC_DIR "/bank0", saved + 2, sizeof(saved) - 2) > 0);
	CHECK_EQ(put(MC_DIR "/bank0", "0x10\n"), 5);
	CHECK(slurp(MC_DIR "/bank0", text, sizeof(text)) > 0 && strcmp(text, "10\n") == 0);
	CHECK_EQ(put(MC_DIR "/bank0", saved), (ssize_t)strlen(saved));

	/* Polling stops and starts again. */
	CHECK_EQ(put(MC_DIR "/check_interval", "0\n"), 2);
	CHECK(slurp(MC_DIR "/check_interval", text, sizeof(text)) > 0 && strcmp(text, "0\n") == 0);
	CHECK_EQ(put(MC_DIR "/check_interval", "300\n"), 4);

	/* The longest interval the poll timer holds is taken; one more second,
	 * about 2^63 jiffies or a value past 64 bits is refused. */
	CHECK_EQ(put(MC_DIR "/check_interval", "18446744073709551\n"), 18);
	CHECK(slurp(MC_DIR "/check_interval", text, sizeof(text)) > 0 && strcmp(text, "18446744073709551\n") == 0);
	CHECK_ERR(put(MC_DIR "/check_interval", "18446744073709552\n"), EINVAL);
	CHECK_ERR(put(MC_DIR "/check_interval", "36893488147419103\n"), EINVAL);
	CHECK_ERR(put(MC_DIR "/check_interval", "73786976294838206\n"), EINVAL);
	CHECK_ERR(put(MC_DIR "/check_interval", "99999999999999999999\n"), EINVAL);
	CHECK(slurp(MC_DIR "/check_interval", text, sizeof(text)) > 0 && strcmp(text, "18446744073709551\n") == 0);
	CHECK_EQ(put(MC_DIR "/check_interval", "300\n"), 4);

	CHECK_EQ(put(MC_DIR "/ignore_ce", "1\n"), 2);
	CHECK(slurp(MC_DIR "/ignore_ce", text, sizeof(text)) > 0 && strcmp(text, "1\n") == 0);
	CHECK_EQ(put(MC_DIR "/ignore_ce", "0\n"), 2);
}

/* The grading table's coverage: one line a row, a write clears it. */
static void debugfs_files(void)
{
	static char text[4096];
	const char *cov = "/sys/kernel/debug/mce/severities-coverage";
	CHECK(slurp(cov, text, sizeof(text)) > 0);
	int lines = 0;
	for (const char *p = text; *p; p++)
		lines += *p == '\n';
	CHECK_EQ(lines, 22);
	CHECK(strncmp(text + 2, "Invalid\n", 8) == 0);
	CHECK(strstr(text, "\tNo match\n") != NULL);
	CHECK_EQ(put(cov, "x"), 1);
	CHECK(slurp(cov, text, sizeof(text)) > 0);
	CHECK(strstr(text, "1\t") == NULL);
	CHECK(slurp("/sys/kernel/debug/mce/fake_panic", text, sizeof(text)) > 0 && strcmp(text, "0\n") == 0);
}

int main(void)
{
	test_mount_debugfs();
	unlink(NODE);
	CHECK_OK(mknod(NODE, S_IFCHR | 0600, makedev(10, 227)));
	ioctls();
	reads();
	exclusive_opens();
	if (access("/sys/devices/system/machinecheck", F_OK) == 0)
		device_files();
	else
		CHECK(!"no machinecheck devices");
	debugfs_files();
	unlink(NODE);
	test_unmount_all();
	return check_failures ? 1 : 0;
}
