/* Trace events under /sys/kernel/debug/tracing: the list of events, an
 * event's format and id, the enable files of an event, a system and the
 * whole tree, set_event, and context switches and wake-ups streamed
 * through trace_pipe with command names. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "trace_files.h"
#include "test_mounts.h"

#define SW T "events/sched/sched_switch/"


static void listing_and_format(void)
{
	char buf[8192];
	struct stat st;
	CHECK(read_file(T "available_events", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "sched:sched_switch\n") != NULL);
	CHECK(strstr(buf, "sched:sched_wakeup\n") != NULL);
	CHECK(strstr(buf, "sched:sched_wakeup_new\n") != NULL);

	char id[32];
	CHECK(read_file(SW "id", id, sizeof(id)) > 0);
	int n = atoi(id);
	CHECK(n > 15); /* after the built-in record types */
	char want[2048];
	snprintf(want, sizeof(want),
		 "name: sched_switch\n"
		 "ID: %d\n"
		 COMMON_FIELDS
		 "\tfield:char prev_comm[16];\toffset:8;\tsize:16;\tsigned:1;\n"
		 "\tfield:pid_t prev_pid;\toffset:24;\tsize:4;\tsigned:1;\n"
		 "\tfield:int prev_prio;\toffset:28;\tsize:4;\tsigned:1;\n"
		 "\tfield:long prev_state;\toffset:32;\tsize:8;\tsigned:1;\n"
		 "\tfield:char next_comm[16];\toffset:40;\tsize:16;\tsigned:1;\n"
		 "\tfield:pid_t next_pid;\toffset:56;\tsize:4;\tsigned:1;\n"
		 "\tfield:int next_prio;\toffset:60;\tsize:4;\tsigned:1;\n"
		 "\n"
		 "print fmt: \"prev_comm=%%s prev_pid=%%d prev_prio=%%d prev_state=%%s%%s ==> next_comm=%%s "
		 "next_pid=%%d next_prio=%%d\", REC->prev_comm,",
		 n);
	CHECK(read_file(SW "format", buf, sizeof(buf)) > 0);
	if (strncmp(buf, want, strlen(want)))
		printf("format:\n%s\nexpected to start with:\n%s\n", buf, want);
	CHECK(!strncmp(buf, want, strlen(want)));

	/* The two wake-up events share a class but not an id. */
	char id2[32];
	CHECK(read_file(T "events/sched/sched_wakeup_new/id", id2, sizeof(id2)) > 0);
	CHECK(atoi(id2) != n);
	CHECK(read_file(T "events/sched/sched_wakeup/format", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\tfield:int target_cpu;\toffset:36;\tsize:4;\tsigned:1;\n\n") != NULL);

	/* The core's own records: formats only, no enable or id file, not listed
	 * (but for the function event's id, which perf events use). */
	expect_content(T "events/ftrace/print/format",
		       "name: print\n"
		       "ID: 5\n"
		       COMMON_FIELDS
		       "\tfield:unsigned long ip;\toffset:8;\tsize:8;\tsigned:0;\n"
		       "\tfield:char buf;\toffset:16;\tsize:0;\tsigned:1;\n"
		       "\n"
		       "print fmt: \"%pf: %s\", (void *)REC->ip, REC->buf\n");
	CHECK(read_file(T "events/ftrace/branch/format", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\tfield:char func[30+1];\toffset:12;\tsize:31;\tsigned:1;\n") != NULL);
	CHECK(read_file(T "events/ftrace/user_stack/format", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\tfield:unsigned long caller[8];\toffset:16;\tsize:64;\tsigned:0;\n") != NULL);
	CHECK(stat(T "events/ftrace/function/enable", &st) == -1 && errno == ENOENT);
	/* The function event has an id: perf events can use it. */
	CHECK_OK(stat(T "events/ftrace/function/id", &st));
	CHECK(stat(T "events/ftrace/print/id", &st) == -1 && errno == ENOENT);
	CHECK_OK(stat(T "events/ftrace/function/filter", &st));
	CHECK_EQ(write_file(T "set_event", "ftrace:print"), EINVAL);
	CHECK(read_file(T "available_events", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "ftrace:print") == NULL);

	CHECK(read_file(T "events/header_page", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "timestamp") != NULL);
	CHECK(read_file(T "events/header_event", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "type_len") != NULL);

	CHECK_OK(stat(T "set_event", &st));
	CHECK_EQ(st.st_mode & 07777, 0644);
	CHECK_OK(stat(T "available_events", &st));
	CHECK_EQ(st.st_mode & 07777, 0444);
	CHECK_OK(stat(SW "id", &st));
	CHECK_EQ(st.st_mode & 07777, 0444);
	CHECK_OK(stat(SW "trigger", &st));
	CHECK_OK(stat(T "events/sched/filter", &st));
}

static void enable_files(void)
{
	char buf[512];
	expect_content(SW "enable", "0\n");
	expect_content(T "events/sched/enable", "0\n");
	expect_content(T "set_event", "");
	CHECK_EQ(write_file(SW "enable", "1"), 0);
	expect_content(SW "enable", "1\n");
	expect_content(T "set_event", "sched:sched_switch\n");
	expect_content(T "events/sched/enable", "X\n");
	CHECK_EQ(write_file(SW "enable", "0"), 0);
	expect_content(SW "enable", "0\n");

	/* set_event words: a system, a system:event pattern, '!' to disable. */
	static const struct {
		const char *word;
		int err;
		const char *sched_enable; /* events/sched/enable afterwards */
	} words[] = {
		{"sched", 0, "1\n"},
		{"!sched:sched_switch", 0, "X\n"},
		{"!*:*", 0, "0\n"},
		{"sched:", 0, "1\n"},
		{"!:sched_wakeup", 0, "X\n"},
		{"!sched:*", 0, "0\n"},
		{"no_such_event", EINVAL, "0\n"},
		{"sched:no_such_event", EINVAL, "0\n"},
		{"*:sched_wakeup_new", 0, "X\n"},
	};
	for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); i++) {
		int err = write_file(T "set_event", words[i].word);
		if (err != words[i].err)
			printf("set_event \"%s\": %d, expected %d\n", words[i].word, err, words[i].err);
		CHECK_EQ(err, words[i].err);
		expect_content(T "events/sched/enable", words[i].sched_enable);
	}
	expect_content(T "set_event", "sched:sched_wakeup_new\n");
	/* Opening set_event with truncation disables everything. */
	int fd = open(T "set_event", O_WRONLY | O_TRUNC);
	CHECK(fd >= 0);
	close(fd);
	expect_content(T "set_event", "");

	CHECK_EQ(write_file(T "events/sched/enable", "1"), 0);
	expect_content(T "events/sched/sched_wakeup/enable", "1\n");
	CHECK(read_file(T "events/enable", buf, sizeof(buf)) == 2);
	CHECK(buf[0] == '1' || buf[0] == 'X');
	CHECK_EQ(write_file(T "events/enable", "0"), 0);
	expect_content(T "events/sched/enable", "0\n");

	/* Bad input. */
	CHECK_EQ(write_file(SW "enable", "2"), EINVAL);
	CHECK_EQ(write_file(SW "enable", "x"), EINVAL);
	CHECK_EQ(write_file(T "events/sched/enable", "3"), EINVAL);
	CHECK_EQ(write_file(SW "filter", "prev_pid = 1"), EINVAL);
	expect_content(SW "filter", "prev_pid = 1\n^\nparse_error: Invalid operator\n\n");
	CHECK_EQ(write_file(SW "filter", "0"), 0);
	expect_content(SW "filter", "none\n");
	expect_content(SW "enable", "0\n");
}

static void streamed_switches(void)
{
	CHECK_EQ(write_flags(T "trace", "", O_TRUNC), 0); /* truncation empties the buffer */
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write_file(SW "enable", "1"), 0);
	/* This program blocks in the read below: it is switched out by name.
	 * The context column names it too once its name is cached, which the
	 * first switches after the enable may precede. */
	const char *line = pipe_until_both(fd, "sched_switch: prev_comm=trace_events ", " ==> next_comm=");
	CHECK(line != NULL);
	if (line)
		printf("%s\n", line);
	CHECK(pipe_until_both(fd, "trace_events-", "sched_switch: prev_comm=trace_events ") != NULL);
	CHECK_EQ(write_file(T "events/sched/sched_wakeup/enable", "1"), 0);
	line = pipe_until_both(fd, "sched_wakeup: comm=", " target_cpu=0");
	CHECK(line != NULL);
	if (line)
		printf("%s\n", line);
	CHECK_EQ(write_file(T "events/enable", "0"), 0);
	close(fd);
}

/* A child's life as the scheduler's process events tell it: forked, running
 * busybox, exiting, waited for and freed. */
static void process_events(void)
{
	const char *names[] = {"sched_process_fork", "sched_process_exec", "sched_process_exit",
			       "sched_process_wait", "sched_process_free"};
	char path[128], line[512], want[160];
	for (unsigned int i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		snprintf(path, sizeof(path), T "events/sched/%s/enable", names[i]);
		CHECK_EQ(write_file(path, "1"), 0);
	}
	CHECK(read_file(T "events/sched/sched_process_exec/format", line, sizeof(line)) > 0);
	CHECK(strstr(line, "\tfield:__data_loc char[] filename;\toffset:8;\tsize:4;\tsigned:1;\n") != NULL);
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	pid_t child = fork();
	if (child == 0) {
		execl("/bin/busybox", "busybox", "true", (char *)NULL);
		_exit(127);
	}
	CHECK(child > 0);
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	/* The parent's wait may be seen before or after the child's events:
	 * gather the lines up to the child's release, the last of them. */
	static char seen[16384];
	size_t used = 0;
	snprintf(want, sizeof(want), "comm=busybox pid=%d prio=", child);
	for (const char *event; (event = pipe_until_both(fd, "sched_process_", "")) != NULL;) {
		size_t l = strlen(event);
		if (used + l + 2 < sizeof(seen)) {
			memcpy(seen + used, event, l);
			used += l;
			seen[used++] = '\n';
			seen[used] = 0;
		}
		if (strstr(event, "sched_process_free: ") && strstr(event, want))
			break;
	}
	const char *expected[5][2] = {
		{"sched_process_fork: comm=trace_events ", "child_comm=trace_events child_pid=%d"},
		{"sched_process_exec: filename=/bin/busybox ", "pid=%d old_pid=%d"},
		{"sched_process_exit: ", "comm=busybox pid=%d prio="},
		{"sched_process_wait: ", "comm=trace_events pid=%d prio="},
		{"sched_process_free: ", "comm=busybox pid=%d prio="},
	};
	for (unsigned int i = 0; i < 5; i++) {
		char text[160];
		snprintf(text, sizeof(text), expected[i][1], child, child);
		int found = 0;
		for (const char *at = seen; (at = strstr(at, expected[i][0])) != NULL; at++) {
			const char *end = strchr(at, '\n');
			const char *hit = strstr(at, text);
			if (hit && end && hit < end)
				found = 1;
		}
		CHECK(found);
		if (!found)
			printf("missing: %s ... %s\nseen:\n%s", expected[i][0], text, seen);
	}
	CHECK_EQ(write_file(T "events/enable", "0"), 0);
	close(fd);
}

int main(void)
{
	mount_tracing();
	listing_and_format();
	enable_files();
	streamed_switches();
	process_events();
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
