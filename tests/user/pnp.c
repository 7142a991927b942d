/* The "pnp" bus as user space sees it in sysfs: the bus with its drivers
 * ("system" and "rtc_cmos" always register), the ACPI protocol's device
 * "pnp0", and every device the firmware described (none unless the
 * namespace has some) with its "id", "options" and "resources" files,
 * the last of which only its owner may write. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define BUS "/sys/bus/pnp"

static int exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

static void check_device(const char *name)
{
	char path[320], buf[4096];
	snprintf(path, sizeof(path), BUS "/devices/%s/id", name);
	CHECK(read_once(path, buf, sizeof(buf)) >= 8);
	/* Three vendor letters and four digits, then a line end. */
	CHECK(buf[7] == '\n');
	snprintf(path, sizeof(path), BUS "/devices/%s/resources", name);
	CHECK(read_once(path, buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "state = ", 8) == 0);
	struct stat st;
	CHECK_OK(stat(path, &st));
	CHECK_EQ(st.st_mode & 0777, 0644);
	snprintf(path, sizeof(path), BUS "/devices/%s/options", name);
	CHECK(read_once(path, buf, sizeof(buf)) >= 0);
	CHECK_OK(stat(path, &st));
	CHECK_EQ(st.st_mode & 0777, 0444);
}

int main(void)
{
	test_mount_debugfs();
	CHECK(exists(BUS "/devices"));
	CHECK(exists(BUS "/drivers/system"));
	CHECK(exists(BUS "/drivers/rtc_cmos"));
	CHECK(exists("/sys/devices/pnp0"));
	DIR *dir = opendir(BUS "/devices");
	CHECK(dir != NULL);
	if (dir) {
		struct dirent *entry;
		while ((entry = readdir(dir)))
			if (entry->d_name[0] != '.')
				check_device(entry->d_name);
		closedir(dir);
	}
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
