/* Magic SysRq from user space: /proc/sysrq-trigger runs the action of the
 * first byte written whatever kernel.sysrq says, reports the whole write
 * taken, refuses a bad buffer, seeking and other users; unknown keys print
 * the help line; the log-level key changes the console level; kernel.sysrq
 * reads and writes its mask; the reset-sequence parameter refuses a
 * keycode past the last key. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

#include "check.h"
#include "file_text.h"
#include "kernel_log.h"
#include "test_mounts.h"

#define TRIGGER "/proc/sysrq-trigger"
#define SYSRQ_SYSCTL "/proc/sys/kernel/sysrq"
#define RESET_SEQ "/sys/module/sysrq/parameters/reset_seq"

static ssize_t trigger(const void *buf, size_t len)
{
	int fd = open(TRIGGER, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t got = write(fd, buf, len);
	int saved = errno;
	close(fd);
	errno = saved;
	return got;
}

/* Waits until records holding each of the n needles have been written
 * after the reader's position, counting in *other_count (when other is not
 * NULL) the records on the way that hold other. Records already read are
 * not looked at again. The bound only turns a missing record into a
 * failure instead of a hang. */
static int log_waits_for_each(int log, const char *const *needles, int n, const char *other, int *other_count)
{
	const char *wanted[8];
	int seen[8] = {0};
	for (int i = 0; i < n; i++)
		wanted[i] = needles[i];
	wanted[n] = other;
	for (int round = 0; round < 20000; round++) {
		kernel_log_count_each(log, wanted, seen, other ? n + 1 : n);
		int all = 1;
		for (int i = 0; i < n; i++)
			all &= seen[i] > 0;
		if (all) {
			if (other)
				*other_count = seen[n];
			return 1;
		}
		struct timespec pause = {0, 1000000};
		nanosleep(&pause, NULL);
	}
	for (int i = 0; i < n; i++)
		if (!seen[i])
			printf("no record holding \"%s\"\n", needles[i]);
	return 0;
}

static int log_waits_for(int log, const char *needle)
{
	return log_waits_for_each(log, &needle, 1, NULL, NULL);
}

static int log_waits_for_both(int log, const char *first, const char *second)
{
	const char *needles[2] = {first, second};
	return log_waits_for_each(log, needles, second ? 2 : 1, NULL, NULL);
}

static void file_is_write_only_for_root(void)
{
	struct stat st;
	CHECK_OK(stat(TRIGGER, &st));
	CHECK(S_ISREG(st.st_mode));
	CHECK_EQ(st.st_mode & 07777, 0200);
	CHECK_EQ(st.st_uid, 0);
	pid_t child = fork();
	if (child == 0) {
		if (setuid(65534) != 0)
			_exit(2);
		int fd = open(TRIGGER, O_WRONLY);
		_exit(fd < 0 && errno == EACCES ? 0 : 1);
	}
	CHECK_CHILD_OK(child);
}

static void writes(void)
{
	int log = kernel_log_open();
	CHECK(log >= 0);

	/* Only the first byte counts; the whole write is taken. */
	CHECK_EQ(trigger("Qrest", 5), 5);
	CHECK(log_waits_for(log, "SysRq : HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) "
				 "memory-full-oom-kill(f) kill-all-tasks(i) thaw-filesystems(j) "
				 "sak(k) show-backtrace-all-active-cpus(l) show-memory-usage(m) nice-all-RT-tasks(n) "));
	/* An empty slot prints the same line. */
	CHECK_EQ(trigger("a", 1), 1);
	CHECK(log_waits_for(log, "SysRq : HELP : loglevel(0-9) "));

	/* Nothing at all for an empty write: the next action's record comes
	 * with no record of the empty write's key before it. */
	CHECK_EQ(trigger("t", 0), 0);
	CHECK_EQ(trigger("m", 1), 1);
	int empty_ran = 0;
	const char *show_memory[] = {"SysRq : Show Memory", "Mem-Info:"};
	CHECK(log_waits_for_each(log, show_memory, 2, "SysRq : Show State", &empty_ran));
	CHECK_EQ(empty_ran, 0);

	CHECK_ERR(trigger((const void *)8, 1), EFAULT);
	int fd = open(TRIGGER, O_WRONLY | O_CLOEXEC);
	CHECK(fd >= 0);
	CHECK_ERR(lseek(fd, 0, SEEK_SET), ESPIPE);
	close(fd);

	/* The debugging dumps kernel.sysrq forbids a keyboard by default run
	 * from here. */
	static const struct {
		const char *key;
		const char *action;
		const char *output;
	} dumps[] = {
		{"t", "SysRq : Show State", "  task                        PC stack   pid father"},
		{"w", "SysRq : Show Blocked State", "  task                        PC stack   pid father"},
		{"q", "SysRq : Show clockevent devices & pending hrtimers (no others)", "Timer List Version: v0.7"},
		{"p", "SysRq : Show Regs", NULL},
		{"l", "SysRq : Show backtrace of all active CPUs", NULL},
		{"n", "SysRq : Nice All RT Tasks", NULL},
		{"j", "SysRq : Emergency Thaw of all frozen filesystems", NULL},
		{"s", "SysRq : Emergency Sync", "Emergency Sync complete"},
	};
	for (size_t i = 0; i < sizeof(dumps) / sizeof(dumps[0]); i++) {
		CHECK_EQ(trigger(dumps[i].key, 1), 1);
		CHECK(log_waits_for_both(log, dumps[i].action, dumps[i].output));
	}
	close(log);
}

static void loglevel_key(void)
{
	char was[64];
	CHECK(slurp("/proc/sys/kernel/printk", was, sizeof(was)) > 0);
	int log = kernel_log_open();
	CHECK_EQ(trigger("4", 1), 1);
	CHECK(log_waits_for_both(log, "SysRq : Changing Loglevel", "Loglevel set to 4"));
	CHECK_EQ(read_number("/proc/sys/kernel/printk"), 4);
	CHECK_OK(put("/proc/sys/kernel/printk", was));
	close(log);
}

static void sysctl_mask(void)
{
	CHECK_EQ(read_number(SYSRQ_SYSCTL), 438);
	CHECK_OK(put(SYSRQ_SYSCTL, "0\n"));
	CHECK_EQ(read_number(SYSRQ_SYSCTL), 0);
	/* The trigger file does not ask kernel.sysrq. */
	int log = kernel_log_open();
	CHECK_EQ(trigger("m", 1), 1);
	CHECK(log_waits_for(log, "SysRq : Show Memory"));
	close(log);
	CHECK_OK(put(SYSRQ_SYSCTL, "1\n"));
	CHECK_EQ(read_number(SYSRQ_SYSCTL), 1);
	CHECK_OK(put(SYSRQ_SYSCTL, "438\n"));
	CHECK_EQ(read_number(SYSRQ_SYSCTL), 438);
	CHECK(put(SYSRQ_SYSCTL, "many\n") < 0);
	CHECK_EQ(read_number(SYSRQ_SYSCTL), 438);
}

static void reset_sequence(void)
{
	char text[64];
	CHECK(slurp(RESET_SEQ, text, sizeof(text)) >= 0);
	CHECK(put(RESET_SEQ, "768\n") < 0);
	CHECK_EQ(errno, EINVAL);
	CHECK(put(RESET_SEQ, "0x1d,56,0157\n") > 0);
	CHECK(slurp_line(RESET_SEQ, text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, "29,56,111"), 0);
	/* A refused write changes nothing: not even its good first keys. */
	CHECK(put(RESET_SEQ, "29,768\n") < 0);
	CHECK_EQ(errno, EINVAL);
	CHECK(put(RESET_SEQ, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21\n") < 0);
	CHECK_EQ(errno, EINVAL);
	CHECK(slurp_line(RESET_SEQ, text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, "29,56,111"), 0);
	CHECK_EQ(read_number("/sys/module/sysrq/parameters/sysrq_downtime_ms"), 0);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted_sys || errno == EBUSY || errno == EEXIST);

	file_is_write_only_for_root();
	writes();
	loglevel_key();
	sysctl_mask();
	reset_sequence();

	if (mounted_sys)
		umount("/sys");
	return check_result();
}
