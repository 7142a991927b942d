/* Event filters through the tracing files: a filter written to an event's
 * filter file and read back, the refusals with their error reports, the
 * system filter file, and only matching context switches streamed through
 * trace_pipe while the filter is set. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"

#define SW T "events/sched/sched_switch/"

static void filter_file(void)
{
	expect_content(SW "filter", "none\n");
	CHECK_EQ(write_file(SW "filter", "prev_pid == 0"), 0);
	expect_content(SW "filter", "prev_pid == 0\n");
	CHECK_EQ(write_file(SW "filter", "prev_pid == 1 || next_comm ~ \"sh*\""), 0);
	expect_content(SW "filter", "prev_pid == 1 || next_comm ~ \"sh*\"\n");

	/* Refusals: the errno, and the text the file shows afterwards. */
	static const struct {
		const char *text;
		const char *error;
	} bad[] = {
		{"no_such_field == 1", "Field not found"},
		{"prev_pid ~ 1", "Illegal operation for field type"},
		{"prev_comm < a", "Illegal operation for field type"},
		{"(prev_pid == 1", "Unbalanced parens"},
		{"prev_pid == 1)", "Unbalanced parens"},
		{"prev_pid = 1", "Invalid operator"},
		{"prev_pid == 1x", "Illegal integer value"},
		{"&& prev_pid == 1", "Meaningless filter expression"},
		{"prev_pid ==", "Missing field name and/or value"},
	};
	char want[512];
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int err = write_file(SW "filter", bad[i].text);
		if (err != EINVAL)
			printf("filter \"%s\": %d, expected EINVAL\n", bad[i].text, err);
		CHECK_EQ(err, EINVAL);
		snprintf(want, sizeof(want), "%s\n^\nparse_error: %s\n\n", bad[i].text, bad[i].error);
		expect_content(SW "filter", want);
	}
	/* An operand of 256 characters is too long; 255 are accepted. */
	char text[300] = "prev_comm == ";
	size_t at = strlen(text);
	memset(text + at, 'a', 255);
	text[at + 255] = 0;
	CHECK_EQ(write_file(SW "filter", text), 0);
	text[at + 255] = 'a';
	text[at + 256] = 0;
	CHECK_EQ(write_file(SW "filter", text), EINVAL);
	/* A write of a page or more is refused whole. */
	static char page[4097];
	memset(page, ' ', sizeof(page) - 1);
	page[sizeof(page) - 1] = 0;
	memcpy(page, "prev_pid == 1", 13);
	CHECK_EQ(write_file(SW "filter", page), EINVAL);

	CHECK_EQ(write_file(SW "filter", "0"), 0);
	expect_content(SW "filter", "none\n");

	/* The system file: help text, a filter on every event with the field,
	 * a refusal when no event has it. */
	expect_content(T "events/sched/filter", "### global filter ###\n"
						"# Use this to set filters for multiple events.\n"
						"# Only events with the given fields will be affected.\n"
						"# If no events are modified, an error message will be displayed here\n");
	CHECK_EQ(write_file(T "events/sched/filter", "prev_pid == 12345"), 0);
	expect_content(SW "filter", "prev_pid == 12345\n");
	expect_content(T "events/sched/sched_wakeup/filter", "none\n");
	CHECK_EQ(write_file(T "events/sched/filter", "no_such_field == 1"), EINVAL);
	expect_content(T "events/sched/filter",
		       "no_such_field == 1\n^\nparse_error: Couldn't find or set field in one of a subsystem's events\n\n");
	CHECK_EQ(write_file(T "events/sched/filter", "0"), 0);
	expect_content(SW "filter", "none\n");
}

/* With the filter set, every switch streamed has the idle task going out. */
static void filtered_switches(void)
{
	int tfd = open(T "trace", O_WRONLY | O_TRUNC);
	CHECK(tfd >= 0);
	close(tfd);
	CHECK_EQ(write_file(SW "filter", "prev_pid == 0"), 0);
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write_file(SW "enable", "1"), 0);
	/* Blocking in the read below lets the idle task run and switch back. */
	static char buf[65536];
	size_t len = 0;
	int switches = 0, others = 0;
	while (switches < 5) {
		ssize_t r = read(fd, buf + len, sizeof(buf) - 1 - len);
		if (r <= 0)
			break;
		len += (size_t)r;
		buf[len] = 0;
		char *line = buf, *nl;
		while ((nl = strchr(line, '\n')) != NULL) {
			*nl = 0;
			if (strstr(line, "sched_switch: ")) {
				if (strstr(line, "sched_switch: prev_comm=swapper") && strstr(line, " prev_pid=0 "))
					switches++;
				else {
					printf("unfiltered: %s\n", line);
					others++;
				}
			}
			line = nl + 1;
		}
		len = strlen(line);
		memmove(buf, line, len + 1);
		if (len == sizeof(buf) - 1)
			len = 0;
	}
	CHECK(switches >= 5);
	CHECK_EQ(others, 0);
	CHECK_EQ(write_file(SW "enable", "0"), 0);
	CHECK_EQ(write_file(SW "filter", "0"), 0);
	close(fd);
}

int main(void)
{
	mount_tracing();
	filter_file();
	filtered_switches();
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
