/*
 * The fold period of the memory counters, /proc/sys/vm/stat_interval:
 * read and written in whole seconds, one second at start, mode 0644.
 */
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

#define STAT_INTERVAL "/proc/sys/vm/stat_interval"

static long interval(void)
{
	char buf[32];
	if (slurp(STAT_INTERVAL, buf, sizeof(buf)) <= 0)
		return -1;
	return strtol(buf, NULL, 10);
}

int main(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	struct stat st;
	CHECK_OK(stat(STAT_INTERVAL, &st));
	CHECK_EQ(st.st_mode & 07777, 0644);
	CHECK_EQ(interval(), 1);
	static const struct {
		const char *text;
		long seconds;
	} writes[] = {{"3\n", 3}, {"10", 10}, {"1\n", 1}};
	for (size_t i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		CHECK_OK(write_text(STAT_INTERVAL, writes[i].text));
		CHECK_EQ(interval(), writes[i].seconds);
	}
	test_unmount_all();
	return check_result();
}
