/* The alarm clocks (CLOCK_REALTIME_ALARM 8, CLOCK_BOOTTIME_ALARM 9).
 * Without a wake-capable RTC reads and resolution are refused with
 * EINVAL, timers and sleeps with ENOTSUPP (524); the RTC check comes
 * before the wake-alarm capability check, so a task without the capability
 * gets the same answers. With one (the CMOS clock, whose rtc0 then has a
 * "wakealarm" file) the clocks read and time, and a task without the
 * capability is refused timers and sleeps with EPERM. */
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"

#define ENOTSUPP 524

static void no_rtc_answers(void)
{
	static const clockid_t clocks[] = {CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM};
	for (unsigned int i = 0; i < sizeof(clocks) / sizeof(clocks[0]); i++) {
		clockid_t id = clocks[i];
		struct timespec ts;
		CHECK_ERR(clock_gettime(id, &ts), EINVAL);
		CHECK_ERR(clock_getres(id, &ts), EINVAL);
		CHECK_ERR(clock_settime(id, &ts), EINVAL);
		timer_t timer;
		CHECK_ERR(timer_create(id, NULL, &timer), ENOTSUPP);
		struct timespec short_sleep = {0, 1000};
		CHECK_EQ(clock_nanosleep(id, 0, &short_sleep, NULL), ENOTSUPP);
		CHECK_EQ(clock_nanosleep(id, TIMER_ABSTIME, &short_sleep, NULL), ENOTSUPP);
	}
}

static void rtc_answers(int privileged)
{
	static const clockid_t clocks[] = {CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM};
	for (unsigned int i = 0; i < sizeof(clocks) / sizeof(clocks[0]); i++) {
		clockid_t id = clocks[i];
		struct timespec ts;
		CHECK_OK(clock_gettime(id, &ts));
		CHECK_OK(clock_getres(id, &ts));
		struct timespec short_sleep = {0, 1000};
		timer_t timer;
		if (privileged) {
			CHECK_OK(timer_create(id, NULL, &timer));
			CHECK_OK(timer_delete(timer));
			CHECK_EQ(clock_nanosleep(id, 0, &short_sleep, NULL), 0);
		} else {
			CHECK_ERR(timer_create(id, NULL, &timer), EPERM);
			CHECK_EQ(clock_nanosleep(id, 0, &short_sleep, NULL), EPERM);
		}
	}
}

int main(void)
{
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	struct stat st;
	int have_rtc = stat("/sys/class/rtc/rtc0/wakealarm", &st) == 0;
	if (mounted_sys)
		CHECK_OK(umount("/sys"));

	if (have_rtc)
		rtc_answers(1);
	else
		no_rtc_answers();
	/* Without CAP_WAKE_ALARM. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(65534) != 0)
			_exit(2);
		if (have_rtc)
			rtc_answers(0);
		else
			no_rtc_answers();
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
	/* The clocks next to them still work. */
	struct timespec ts;
	CHECK_OK(clock_gettime(CLOCK_BOOTTIME, &ts));
	return check_result();
}
