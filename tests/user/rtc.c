/* The CMOS clock through /dev/rtc0 (and /dev/rtc): exclusive opens, the
 * time, update, alarm and periodic events read as event words, the alarm
 * commands, the rate limits and their capability, bad arguments, the
 * sysfs files of rtc0 and /proc/driver/rtc. Every wait is a blocking read
 * or a poll for the event itself. */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include "capabilities.h"
#include "check.h"
#include "file_text.h"
#include "rtc_abi.h"

#define CAP_SYS_TIME 25
#define CAP_SYS_RESOURCE 24

static long long tm_seconds(const struct rtc_time *tm)
{
	struct tm t = {0};
	t.tm_sec = tm->tm_sec;
	t.tm_min = tm->tm_min;
	t.tm_hour = tm->tm_hour;
	t.tm_mday = tm->tm_mday;
	t.tm_mon = tm->tm_mon;
	t.tm_year = tm->tm_year;
	return (long long)timegm(&t);
}

static void seconds_tm(long long secs, struct rtc_time *out)
{
	time_t t = (time_t)secs;
	struct tm tm;
	gmtime_r(&t, &tm);
	memset(out, 0, sizeof(*out));
	out->tm_sec = tm.tm_sec;
	out->tm_min = tm.tm_min;
	out->tm_hour = tm.tm_hour;
	out->tm_mday = tm.tm_mday;
	out->tm_mon = tm.tm_mon;
	out->tm_year = tm.tm_year;
}

static void exclusive_open(void)
{
	int fd = open("/dev/rtc0", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(open("/dev/rtc0", O_RDONLY), EBUSY);
	CHECK_ERR(open("/dev/rtc", O_RDONLY), EBUSY);
	close(fd);
	fd = open("/dev/rtc", O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
}

static void time_round_trip(int fd)
{
	struct rtc_time now;
	CHECK_OK(ioctl(fd, RTC_RD_TIME, &now));
	CHECK(now.tm_year >= 70 && now.tm_mon >= 0 && now.tm_mon < 12);
	/* Set and read back the same second (or the next, if it ticked). */
	long long secs = tm_seconds(&now);
	struct rtc_time set;
	seconds_tm(secs, &set);
	CHECK_OK(ioctl(fd, RTC_SET_TIME, &set));
	struct rtc_time back;
	CHECK_OK(ioctl(fd, RTC_RD_TIME, &back));
	long long diff = tm_seconds(&back) - secs;
	CHECK(diff >= 0 && diff <= 2);

	/* Invalid times and years the clock cannot hold. */
	struct rtc_time bad = set;
	bad.tm_mon = 12;
	CHECK_ERR(ioctl(fd, RTC_SET_TIME, &bad), EINVAL);
	bad = set;
	bad.tm_year = 170; /* 2070 */
	bad.tm_mon = 0;
	bad.tm_mday = 1;
	CHECK_ERR(ioctl(fd, RTC_SET_TIME, &bad), EINVAL);
	CHECK_ERR(ioctl(fd, RTC_RD_TIME, (void *)8), EFAULT);
	CHECK_ERR(ioctl(fd, RTC_SET_TIME, (void *)8), EFAULT);
	CHECK_ERR(ioctl(fd, 0x70ff, 0), ENOTTY);
}

static void update_events(int fd)
{
	unsigned int word = 0;
	char two[2];
	CHECK_ERR(read(fd, two, 2), EINVAL);
	CHECK_ERR(read(fd, two, 5), EINVAL);
	int nb = open("/dev/rtc0", O_RDONLY | O_NONBLOCK);
	CHECK(nb < 0 && errno == EBUSY);
	CHECK_OK(ioctl(fd, RTC_UIE_ON, 0));
	/* One update event: count 1, flags 0x80 | 0x10. */
	CHECK_EQ(read(fd, &word, 4), 4);
	CHECK_EQ(word & 0xff, RTC_IRQF | RTC_UF);
	CHECK(word >> 8 >= 1);
	unsigned long wide = 0;
	CHECK_EQ(read(fd, &wide, 8), 8);
	CHECK_EQ(wide & 0xff, RTC_IRQF | RTC_UF);
	struct pollfd p = {fd, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, -1), 1);
	CHECK(p.revents & POLLIN);
	CHECK_EQ(read(fd, &word, 4), 4);
	CHECK_OK(ioctl(fd, RTC_UIE_OFF, 0));
}

static void alarm_fires(int fd)
{
	struct rtc_time now;
	CHECK_OK(ioctl(fd, RTC_RD_TIME, &now));
	struct rtc_wkalrm alm = {0};
	seconds_tm(tm_seconds(&now) + 2, &alm.time);
	CHECK_OK(ioctl(fd, RTC_ALM_SET, &alm.time));
	struct rtc_time back;
	CHECK_OK(ioctl(fd, RTC_ALM_READ, &back));
	CHECK_EQ(tm_seconds(&back), tm_seconds(&alm.time));
	struct rtc_wkalrm rd;
	CHECK_OK(ioctl(fd, RTC_WKALM_RD, &rd));
	CHECK_EQ(rd.enabled, 0);
	CHECK_OK(ioctl(fd, RTC_AIE_ON, 0));
	CHECK_OK(ioctl(fd, RTC_WKALM_RD, &rd));
	CHECK_EQ(rd.enabled, 1);
	/* The read returns when the alarm goes off. */
	unsigned long word = 0;
	CHECK_EQ(read(fd, &word, sizeof(word)), (long)sizeof(word));
	CHECK_EQ(word & 0xff, RTC_IRQF | RTC_AF);
	struct rtc_time after;
	CHECK_OK(ioctl(fd, RTC_RD_TIME, &after));
	CHECK(tm_seconds(&after) >= tm_seconds(&alm.time));
	CHECK_OK(ioctl(fd, RTC_WKALM_RD, &rd));
	CHECK_EQ(rd.enabled, 0); /* one-shot */

	/* The same through RTC_WKALM_SET, enabled at once. */
	CHECK_OK(ioctl(fd, RTC_RD_TIME, &now));
	memset(&alm, 0, sizeof(alm));
	alm.enabled = 1;
	seconds_tm(tm_seconds(&now) + 2, &alm.time);
	CHECK_OK(ioctl(fd, RTC_WKALM_SET, &alm));
	struct pollfd p = {fd, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, -1), 1);
	CHECK_EQ(read(fd, &word, sizeof(word)), (long)sizeof(word));
	CHECK_EQ(word & 0xff, RTC_IRQF | RTC_AF);

	/* An alarm in the past goes off at once. */
	CHECK_OK(ioctl(fd, RTC_RD_TIME, &now));
	seconds_tm(tm_seconds(&now) - 1, &alm.time);
	alm.enabled = 1;
	CHECK_OK(ioctl(fd, RTC_WKALM_SET, &alm));
	CHECK_EQ(read(fd, &word, sizeof(word)), (long)sizeof(word));
	CHECK_EQ(word & 0xff, RTC_IRQF | RTC_AF);

	/* Bad alarms. */
	alm.time.tm_hour = 24;
	CHECK_ERR(ioctl(fd, RTC_WKALM_SET, &alm), EINVAL);
	struct rtc_time bad_time = now;
	bad_time.tm_min = 60;
	CHECK_ERR(ioctl(fd, RTC_ALM_SET, &bad_time), EINVAL);
	CHECK_ERR(ioctl(fd, RTC_WKALM_SET, (void *)8), EFAULT);
	CHECK_ERR(ioctl(fd, RTC_ALM_READ, (void *)8), EFAULT);
	CHECK_OK(ioctl(fd, RTC_AIE_OFF, 0));
}

static void periodic_events(int fd)
{
	unsigned long freq = 0;
	CHECK_OK(ioctl(fd, RTC_IRQP_READ, &freq));
	CHECK_EQ(freq, 1024); /* the CMOS driver's rate */
	CHECK_ERR(ioctl(fd, RTC_IRQP_SET, 0), EINVAL);
	CHECK_ERR(ioctl(fd, RTC_IRQP_SET, 8193), EINVAL);
	CHECK_ERR(ioctl(fd, RTC_IRQP_SET, 0x100000040UL), EINVAL);
	CHECK_OK(ioctl(fd, RTC_IRQP_SET, 64));
	CHECK_OK(ioctl(fd, RTC_IRQP_READ, &freq));
	CHECK_EQ(freq, 64);
	CHECK_OK(ioctl(fd, RTC_PIE_ON, 0));
	unsigned int word = 0;
	CHECK_EQ(read(fd, &word, 4), 4);
	CHECK_EQ(word & 0xff, RTC_IRQF | RTC_PF);
	CHECK(word >> 8 >= 1);
	CHECK_OK(ioctl(fd, RTC_PIE_OFF, 0));

	/* Above max_user_freq (64) only with CAP_SYS_RESOURCE. */
	pid_t pid = fork();
	if (pid == 0) {
		if (drop_effective(CAP_SYS_RESOURCE))
			_exit(2);
		CHECK_OK(ioctl(fd, RTC_IRQP_SET, 64));
		CHECK_ERR(ioctl(fd, RTC_IRQP_SET, 128), EACCES);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
	CHECK_OK(ioctl(fd, RTC_IRQP_SET, 128));
	pid = fork();
	if (pid == 0) {
		if (drop_effective(CAP_SYS_RESOURCE))
			_exit(2);
		CHECK_ERR(ioctl(fd, RTC_PIE_ON, 0), EACCES);
		struct rtc_time now;
		CHECK_OK(ioctl(fd, RTC_RD_TIME, &now));
		if (drop_effective(CAP_SYS_TIME))
			_exit(2);
		CHECK_ERR(ioctl(fd, RTC_SET_TIME, &now), EACCES);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
	CHECK_OK(ioctl(fd, RTC_IRQP_SET, 1024));
}

static void sysfs_files(void)
{
	char buf[128];
	CHECK(read_once("/sys/class/rtc/rtc0/name", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "rtc_cmos\n") == 0);
	CHECK(read_once("/sys/class/rtc/rtc0/date", buf, sizeof(buf)) == 11);
	CHECK(read_once("/sys/class/rtc/rtc0/time", buf, sizeof(buf)) == 9);
	CHECK(read_once("/sys/class/rtc/rtc0/hctosys", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK(read_once("/sys/class/rtc/rtc0/since_epoch", buf, sizeof(buf)) > 0);
	long long since = atoll(buf);
	CHECK(since > 946684800LL); /* after 2000 */

	CHECK(read_once("/sys/class/rtc/rtc0/max_user_freq", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "64\n") == 0);
	CHECK_ERR(write_text("/sys/class/rtc/rtc0/max_user_freq", "0"), EINVAL);
	CHECK_ERR(write_text("/sys/class/rtc/rtc0/max_user_freq", "4096"), EINVAL);
	CHECK_ERR(write_text("/sys/class/rtc/rtc0/max_user_freq", "12x"), EINVAL);
	CHECK_OK(write_text("/sys/class/rtc/rtc0/max_user_freq", "0x80"));
	CHECK(read_once("/sys/class/rtc/rtc0/max_user_freq", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "128\n") == 0);
	CHECK_OK(write_text("/sys/class/rtc/rtc0/max_user_freq", "64"));

	/* wakealarm: "+60" arms it, again is busy, "+=60" moves it on,
	 * "0" switches it off and the file reads empty. */
	const char *wake = "/sys/class/rtc/rtc0/wakealarm";
	CHECK_OK(write_text(wake, "0"));
	CHECK_EQ(read_once(wake, buf, sizeof(buf)), 0);
	CHECK(read_once("/sys/class/rtc/rtc0/since_epoch", buf, sizeof(buf)) > 0);
	long long now = atoll(buf);
	CHECK_ERR(write_text(wake, "+=60"), EINVAL);
	CHECK_OK(write_text(wake, "+60"));
	CHECK(read_once(wake, buf, sizeof(buf)) > 0);
	long long at = atoll(buf);
	CHECK(at >= now + 60 && at <= now + 62);
	CHECK_ERR(write_text(wake, "+60"), EBUSY);
	CHECK_OK(write_text(wake, "+=60"));
	CHECK(read_once(wake, buf, sizeof(buf)) > 0);
	CHECK_EQ(atoll(buf), at + 60);
	CHECK_ERR(write_text(wake, "soon"), EINVAL);
	CHECK_OK(write_text(wake, "0"));
	CHECK_EQ(read_once(wake, buf, sizeof(buf)), 0);
}

/* The battery-backed memory after the clock's 14 registers: 114 bytes
 * when the clock decodes two ports, 242 with the second bank when the
 * firmware's clock device decodes eight; end of file at its size, nothing
 * written beyond it (sysfs ends a write at the file's size before the
 * driver sees it). The file is the clock device's (a platform device, or
 * the PnP device of the firmware's clock). */
static long nvram_size_for_ports(void)
{
	/* A PnP clock lists its ports ("io 0x70-0x77"); a platform clock
	 * has the two. */
	char buf[512];
	if (slurp("/sys/class/rtc/rtc0/device/resources", buf, sizeof(buf)) <= 0)
		return 114;
	const char *io = strstr(buf, "io 0x70-0x");
	CHECK(io != NULL);
	if (!io)
		return -1;
	const unsigned long end = strtoul(io + strlen("io 0x70-0x"), NULL, 16);
	return end - 0x70 + 1 > 2 ? 242 : 114;
}

static void nvram_file(void)
{
	const char *path = "/sys/class/rtc/rtc0/device/nvram";
	struct stat st;
	CHECK_OK(stat(path, &st));
	const long size = (long)st.st_size;
	CHECK_EQ(size, nvram_size_for_ports());
	int fd = open(path, O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	unsigned char all[300];
	CHECK_EQ(pread(fd, all, sizeof(all), 0), size);
	CHECK_EQ(pread(fd, all, 1, size), 0);
	unsigned char b = 0;
	CHECK_EQ(pwrite(fd, &b, 1, size), 0);
	/* A byte written reads back; the old value is put back. */
	const off_t off = 100;
	const unsigned char old = all[off];
	b = (unsigned char)(old ^ 0x5a);
	CHECK_EQ(pwrite(fd, &b, 1, off), 1);
	unsigned char back = 0;
	CHECK_EQ(pread(fd, &back, 1, off), 1);
	CHECK_EQ(back, b);
	CHECK_EQ(pwrite(fd, &old, 1, off), 1);
	/* Cut at the end. */
	CHECK_EQ(pread(fd, all, 10, size - 4), 4);
	close(fd);
}

static void proc_file(int fd)
{
	char buf[1024];
	CHECK(read_once("/proc/driver/rtc", buf, sizeof(buf)) > 0);
	static const char *const lines[] = {
		"rtc_time\t: ", "rtc_date\t: ", "alrm_time\t: ", "alrm_date\t: ", "alarm_IRQ\t: no\n",
		"alrm_pending\t: no\n", "update IRQ enabled\t: no\n", "periodic IRQ enabled\t: no\n",
		"periodic IRQ frequency\t: 1024\n", "max user IRQ frequency\t: 64\n", "24hr\t\t: yes\n",
		"periodic_IRQ\t: no\n", "update_IRQ\t: no\n", "BCD\t\t: yes\n", "batt_status\t: okay\n",
	};
	for (unsigned int i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) {
		if (!strstr(buf, lines[i])) {
			printf("missing from /proc/driver/rtc: %s\n", lines[i]);
			check_failures++;
		}
	}
	CHECK_OK(ioctl(fd, RTC_UIE_ON, 0));
	CHECK(read_once("/proc/driver/rtc", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "update IRQ enabled\t: yes\n") != NULL);
	CHECK_OK(ioctl(fd, RTC_UIE_OFF, 0));
}

/* Closing switches update events off. */
static void release_ends_update_events(void)
{
	int fd = open("/dev/rtc0", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_OK(ioctl(fd, RTC_UIE_ON, 0));
	close(fd);
	char buf[1024];
	CHECK(read_once("/proc/driver/rtc", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "update IRQ enabled\t: no\n") != NULL);
	fd = open("/dev/rtc0", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	unsigned int word;
	CHECK_ERR(read(fd, &word, 4), EAGAIN);
	close(fd);
}

int main(void)
{
	/* The test mounts what it reads, where the runner has not. */
	mkdir("/sys", 0755);
	mkdir("/proc", 0755);
	mkdir("/dev", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int mounted_proc = mount("proc", "/proc", "proc", 0, NULL) == 0;
	/* The node of rtc0 from its device number, where no device manager
	 * made it; /dev/rtc names the first clock. */
	struct stat st;
	if (stat("/dev/rtc0", &st) != 0) {
		char buf[32];
		unsigned int major = 0, minor = 0;
		CHECK(read_once("/sys/class/rtc/rtc0/dev", buf, sizeof(buf)) > 0);
		CHECK_EQ(sscanf(buf, "%u:%u", &major, &minor), 2);
		CHECK_OK(mknod("/dev/rtc0", S_IFCHR | 0600, makedev(major, minor)));
	}
	if (lstat("/dev/rtc", &st) != 0)
		CHECK_OK(symlink("rtc0", "/dev/rtc"));
	exclusive_open();
	int fd = open("/dev/rtc", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return check_result();
	time_round_trip(fd);
	update_events(fd);
	alarm_fires(fd);
	periodic_events(fd);
	proc_file(fd);
	close(fd);
	release_ends_update_events();
	sysfs_files();
	nvram_file();
	if (mounted_proc)
		CHECK_OK(umount("/proc"));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
