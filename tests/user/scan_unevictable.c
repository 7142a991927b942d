/*
 * The left-over rescan interfaces of unevictable pages: the vm sysctl
 * "scan_unevictable_pages" takes any number and reads back 0, and each
 * memory node's file of the same name reads "0\n" and takes one byte per
 * write, whatever is written. Neither rescans anything.
 */
#include <string.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

#define SYSCTL "/proc/sys/vm/scan_unevictable_pages"
#define NODE_FILE "/sys/devices/system/node/node0/scan_unevictable_pages"

int main(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	test_mount_unless("/sys/devices", "/sys", 0755, "sysfs");

	struct stat st;
	CHECK_OK(stat(SYSCTL, &st));
	CHECK_EQ(st.st_mode & 07777, 0644);
	CHECK_EQ(read_number(SYSCTL), 0);
	static const char *const numbers[] = {"1\n", "12345", "0\n"};
	for (size_t i = 0; i < sizeof(numbers) / sizeof(numbers[0]); i++) {
		CHECK_OK(write_text(SYSCTL, numbers[i]));
		CHECK_EQ(read_number(SYSCTL), 0);
	}

	CHECK_OK(stat(NODE_FILE, &st));
	CHECK_EQ(st.st_mode & 07777, 0644);
	char buf[8] = {0};
	CHECK_EQ(slurp(NODE_FILE, buf, sizeof(buf)), 2);
	CHECK(!strcmp(buf, "0\n"));
	/* Ten bytes in one write: one is reported taken. */
	CHECK_EQ(put_len(NODE_FILE, "1234567890", 10), 1);
	CHECK_EQ(put_len(NODE_FILE, "1", 1), 1);
	CHECK_EQ(slurp(NODE_FILE, buf, sizeof(buf)), 2);
	CHECK(!strcmp(buf, "0\n"));

	test_unmount_all();
	return check_result();
}
