/* A device's "power" directory as programs use it, on the first
 * processor's device that every boot has: the state words, "control"
 * taking exactly "auto" or "on", "async" refusing other words, the
 * autosuspend delay refused while the device does not use autosuspend,
 * and the QoS files absent while no driver exposes them. What is changed
 * is put back. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

#define POWER "/sys/devices/system/cpu/cpu0/power/"

static void check_reads(const char *file, const char *want)
{
	char path[128], buf[256];
	snprintf(path, sizeof(path), POWER "%s", file);
	ssize_t n = slurp(path, buf, sizeof(buf));
	int ok = n >= 0 && strcmp(buf, want) == 0;
	if (!ok)
		printf("%s reads \"%s\", not \"%s\"\n", path, n >= 0 ? buf : "(unreadable)", want);
	CHECK(ok);
}

/* The result of one write of text: 0, or the errno. */
static int power_write(const char *file, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), POWER "%s", file);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? errno : (n == (ssize_t)strlen(text) ? 0 : -1);
	close(fd);
	return err;
}

static int power_read_errno(const char *file)
{
	char path[128], buf[64];
	snprintf(path, sizeof(path), POWER "%s", file);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return errno;
	ssize_t n = read(fd, buf, sizeof(buf));
	int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

static void state_files(void)
{
	struct stat st;
	CHECK(stat(POWER, &st) == 0 && S_ISDIR(st.st_mode));
	CHECK(stat(POWER "runtime_status", &st) == 0 && (st.st_mode & 0777) == 0444);
	CHECK(stat(POWER "async", &st) == 0 && (st.st_mode & 0777) == 0644);
	check_reads("runtime_usage", "0\n");
	check_reads("runtime_enabled", "disabled\n");
	check_reads("runtime_status", "unsupported\n");
	check_reads("async", "disabled\n");
}

static void control_takes_exact_words(void)
{
	check_reads("control", "auto\n");
	CHECK(power_write("control", "on\n") == 0);
	check_reads("control", "on\n");
	check_reads("runtime_enabled", "disabled & forbidden\n");
	check_reads("runtime_usage", "1\n");
	CHECK(power_write("control", "auto ") == EINVAL);
	CHECK(power_write("control", "off") == EINVAL);
	check_reads("control", "on\n");
	CHECK(power_write("control", "auto\n") == 0);
	check_reads("control", "auto\n");
	check_reads("runtime_usage", "0\n");
	check_reads("runtime_enabled", "disabled\n");
}

static void async_takes_exact_words(void)
{
	CHECK(power_write("async", "yes") == EINVAL);
	CHECK(power_write("async", "enabled \n") == EINVAL);
	CHECK(power_write("async", "enabled\n") == 0);
	check_reads("async", "enabled\n");
	CHECK(power_write("async", "disabled") == 0);
	check_reads("async", "disabled\n");
}

static void autosuspend_needs_autosuspend(void)
{
	CHECK(power_read_errno("autosuspend_delay_ms") == EIO);
	CHECK(power_write("autosuspend_delay_ms", "100") == EIO);
	CHECK(power_write("autosuspend_delay_ms", "4294967296") == EIO);
}

static void qos_files_absent_until_exposed(void)
{
	const char *files[] = {"pm_qos_resume_latency_us", "pm_qos_no_power_off", "pm_qos_remote_wakeup"};
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), POWER "%s", files[i]);
		CHECK(access(path, F_OK) != 0 && errno == ENOENT);
	}
}

int main(void)
{
	test_mount_unless("/sys/devices", "/sys", 0755, "sysfs");
	if (check_failures)
		return 1;
	state_files();
	control_takes_exact_words();
	async_takes_exact_words();
	autosuspend_needs_autosuspend();
	qos_files_absent_until_exposed();
	test_unmount_all();
	return check_failures ? 1 : 0;
}
