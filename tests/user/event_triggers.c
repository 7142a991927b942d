/* Event triggers through the tracing files, on the context-switch event:
 * the list of commands, traceoff with and without a count, stack traces
 * behind filtered records, enable_event switching the wake-up event once,
 * a snapshot, removal with "!", triggers on system-call events, and the
 * refusals of the trigger file. */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"

#define SW T "events/sched/sched_switch/"
#define WAKEUP T "events/sched/sched_wakeup/"

static const char available[] = "# Available triggers:\n"
				"# traceon traceoff snapshot stacktrace enable_event disable_event\n";

/* The file reads as one of the NULL-ended list: a counted trigger may
 * fire on another processor between its write and the read. */
static void expect_one_of(const char *path, const char *const *wants)
{
	static char buf[8192];
	CHECK(read_file(path, buf, sizeof(buf)) >= 0);
	for (const char *const *w = wants; *w; w++)
		if (!strcmp(buf, *w))
			return;
	printf("%s: \"%s\", expected \"%s\" or a lower count\n", path, buf, wants[0]);
	CHECK(0);
}

/* Yields until the file reads as wanted: a switch happens at every yield
 * that finds another task, and the idle task runs whenever none does. */
static int wait_for_content(const char *path, const char *want)
{
	static char buf[8192];
	for (;;) {
		if (read_file(path, buf, sizeof(buf)) < 0)
			return 0;
		if (!strcmp(buf, want))
			return 1;
		usleep(1000);
	}
}

static void traceoff(void)
{
	expect_content(SW "trigger", available);
	expect_content(T "tracing_on", "1\n");
	CHECK_EQ(write_file(SW "trigger", "traceoff"), 0);
	expect_content(SW "trigger", "traceoff:unlimited\n");
	/* The event is armed without recording. */
	expect_content(SW "enable", "0*\n");
	CHECK(wait_for_content(T "tracing_on", "0\n"));
	/* One trigger of a kind: traceon is refused beside it. */
	CHECK_EQ(write_file(SW "trigger", "traceon"), EEXIST);
	CHECK_EQ(write_file(SW "trigger", "!traceoff"), 0);
	expect_content(SW "trigger", available);
	expect_content(SW "enable", "0\n");

	/* Once only: the count is used up at the first switch. */
	CHECK_EQ(write_file(T "tracing_on", "1"), 0);
	CHECK_EQ(write_file(SW "trigger", "traceoff:1"), 0);
	CHECK(wait_for_content(T "tracing_on", "0\n"));
	expect_content(SW "trigger", "traceoff:count=0\n");
	CHECK_EQ(write_file(T "tracing_on", "1"), 0);
	usleep(1000);
	expect_content(SW "trigger", "traceoff:count=0\n");
	CHECK_EQ(write_file(SW "trigger", "!traceoff"), 0);
	expect_content(T "tracing_on", "1\n");
}

/* A stack trace behind each switch away from the idle task, twice. */
static void stacktrace(void)
{
	int tfd = open(T "trace", O_WRONLY | O_TRUNC);
	CHECK(tfd >= 0);
	close(tfd);
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write_file(SW "trigger", "stacktrace:2 if prev_pid == 0"), 0);
	static const char *const stacks[] = {"stacktrace:count=2 if prev_pid == 0\n",
					     "stacktrace:count=1 if prev_pid == 0\n",
					     "stacktrace:count=0 if prev_pid == 0\n", NULL};
	expect_one_of(SW "trigger", stacks);
	CHECK(pipe_until(fd, "<stack trace>"));
	CHECK(wait_for_content(SW "trigger", "stacktrace:count=0 if prev_pid == 0\n"));
	CHECK_EQ(write_file(SW "trigger", "!stacktrace"), 0);
	expect_content(SW "trigger", available);
	close(fd);
}

/* The wake-up event is switched on by the first switch, once. */
static void enable_event(void)
{
	expect_content(WAKEUP "enable", "0\n");
	CHECK_EQ(write_file(SW "trigger", "enable_event:sched:sched_wakeup:1"), 0);
	static const char *const enables[] = {"enable_event:sched:sched_wakeup:count=1\n",
					      "enable_event:sched:sched_wakeup:count=0\n", NULL};
	expect_one_of(SW "trigger", enables);
	/* A second trigger for the same target is refused, whichever way it
	 * switches; a second target is another trigger. */
	CHECK_EQ(write_file(SW "trigger", "disable_event:sched:sched_wakeup"), EEXIST);
	CHECK_EQ(write_file(SW "trigger", "disable_event:sched:sched_process_fork if next_pid == 1"), 0);
	CHECK(wait_for_content(WAKEUP "enable", "1*\n"));
	expect_content(SW "trigger", "disable_event:sched:sched_process_fork:unlimited if next_pid == 1\n"
				     "enable_event:sched:sched_wakeup:count=0\n");
	CHECK_EQ(write_file(SW "trigger", "!enable_event:sched:sched_wakeup"), 0);
	CHECK_EQ(write_file(SW "trigger", "!disable_event:sched:sched_process_fork"), 0);
	expect_content(SW "trigger", available);
	expect_content(T "events/sched/sched_process_fork/enable", "0\n");
	/* Switched on by the trigger, it stays on once the trigger is gone. */
	expect_content(WAKEUP "enable", "1\n");
	CHECK_EQ(write_file(WAKEUP "enable", "0"), 0);
	expect_content(SW "enable", "0\n");
}

static void snapshot(void)
{
	CHECK_EQ(write_file(SW "trigger", "snapshot:1"), 0);
	CHECK(wait_for_content(SW "trigger", "snapshot:count=0\n"));
	CHECK_EQ(write_file(SW "trigger", "!snapshot"), 0);
	expect_content(SW "trigger", available);
	expect_content(T "tracing_on", "1\n");
	/* Free the snapshot buffer again. */
	CHECK_EQ(write_file(T "snapshot", "0"), 0);
}

/* System-call events run triggers too: unconditional ones before the
 * record, filtered ones on it. This program makes the calls itself. */
static void syscall_triggers(void)
{
	CHECK_EQ(write_file(T "events/syscalls/sys_enter_getppid/trigger", "traceoff"), 0);
	expect_content(T "events/syscalls/sys_enter_getppid/enable", "0*\n");
	getppid();
	expect_content(T "tracing_on", "0\n");
	CHECK_EQ(write_file(T "events/syscalls/sys_enter_getppid/trigger", "!traceoff"), 0);
	CHECK_EQ(write_file(T "tracing_on", "1"), 0);

	CHECK_EQ(write_file(T "events/syscalls/sys_enter_close/trigger",
			    "enable_event:sched:sched_process_fork if fd == 777"),
		 0);
	close(776);
	expect_content(T "events/sched/sched_process_fork/enable", "0*\n");
	close(777);
	expect_content(T "events/sched/sched_process_fork/enable", "1*\n");
	CHECK_EQ(write_file(T "events/syscalls/sys_enter_close/trigger", "!enable_event:sched:sched_process_fork"),
		 0);
	CHECK_EQ(write_file(T "events/sched/sched_process_fork/enable", "0"), 0);
	expect_content(T "events/syscalls/sys_enter_close/enable", "0\n");
}

static void refusals(void)
{
	static const struct {
		const char *text;
		int err;
	} bad[] = {
		{"no_such_command", EINVAL},
		{"traceon:", EINVAL},
		{"traceon:x", EINVAL},
		{"traceon:3x", EINVAL},
		{"traceon if", EINVAL},
		{"traceon when prev_pid == 1", EINVAL},
		{"traceon if prev_pid ~ 1", EINVAL},
		{"traceon if no_such_field == 1", EINVAL},
		{"enable_event:sched", EINVAL},
		{"enable_event:sched:no_such_event", EINVAL},
		{"enable_event:no_such_system:sched_wakeup", EINVAL},
		{"enable_event:sched:sched_wakeup:", EINVAL},
		{"enable_event:sched:sched_wakeup::", EINVAL},
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int err = write_file(SW "trigger", bad[i].text);
		if (err != bad[i].err)
			printf("trigger \"%s\": %d, expected %d\n", bad[i].text, err, bad[i].err);
		CHECK_EQ(err, bad[i].err);
	}
	expect_content(SW "trigger", available);
	expect_content(SW "enable", "0\n");
	expect_content(WAKEUP "enable", "0\n");
	/* Removing what is not there is no error; a page or more is refused. */
	CHECK_EQ(write_file(SW "trigger", "!traceon"), 0);
	static char page[4097];
	memset(page, ' ', sizeof(page) - 1);
	memcpy(page, "traceon", 7);
	CHECK_EQ(write_file(SW "trigger", page), EINVAL);
	expect_content(SW "trigger", available);
}

int main(void)
{
	mount_tracing();
	traceoff();
	stacktrace();
	enable_event();
	snapshot();
	syscall_triggers();
	refusals();
	CHECK_EQ(write_file(T "tracing_on", "1"), 0);
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
