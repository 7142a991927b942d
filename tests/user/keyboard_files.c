/* The PC keyboard as user space sees it: its block in
 * /proc/bus/input/devices (name, id, physical path, event types), and the
 * serio bus's files of the keyboard controller's port it sits on (the
 * port's description, identity, bind mode, bound driver and the keyboard's
 * own attributes) and of the keyboard driver. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define DEVICES "/proc/bus/input/devices"
#define SERIO "/sys/bus/serio"

static char devices[65536];

/* The keyboard's block of the devices file, cut at its empty line. */
static char *keyboard_block(void)
{
	char *name = strstr(devices, "N: Name=\"AT Translated Set 2 keyboard\"\n");
	if (!name)
		return NULL;
	char *start = name;
	while (start > devices && !(start[-1] == '\n' && start > devices + 1 && start[-2] == '\n'))
		start--;
	char *end = strstr(name, "\n\n");
	if (end)
		end[1] = '\0';
	return start;
}

static void keyboard_is_listed(void)
{
	CHECK(slurp(DEVICES, devices, sizeof(devices)) > 0);
	char *block = keyboard_block();
	CHECK(block != NULL);
	if (!block)
		return;
	CHECK(strstr(block, "I: Bus=0011 Vendor=0001 Product=0001 Version=") == block);
	CHECK(strstr(block, "P: Phys=isa0060/serio0/input0\n") != NULL);
	char *ev = strstr(block, "B: EV=");
	CHECK(ev != NULL);
	if (!ev)
		return;
	unsigned long bits = strtoul(ev + 6, NULL, 16);
	/* Keys, scan codes, LEDs and the keyboard's own repeat. */
	CHECK(bits & (1ul << 1));
	CHECK(bits & (1ul << 4));
	CHECK(bits & (1ul << 17));
	CHECK(bits & (1ul << 20));
	CHECK(!(bits & (1ul << 2)));
	CHECK(strstr(block, "B: LED=7\n") != NULL);
	CHECK(strstr(block, "B: MSC=10\n") != NULL);
}

static int file_is(const char *dir, const char *file, const char *expected)
{
	char path[512], buf[256];
	snprintf(path, sizeof(path), "%s/%s", dir, file);
	ssize_t n = slurp(path, buf, sizeof(buf));
	if (n < 0) {
		printf("keyboard_files: %s unreadable\n", path);
		return 0;
	}
	if (strcmp(buf, expected) != 0) {
		printf("keyboard_files: %s holds \"%s\", not \"%s\"\n", path, buf, expected);
		return 0;
	}
	return 1;
}

/* The port whose description is the controller's keyboard port. */
static int find_keyboard_port(char *dir, size_t len)
{
	DIR *d = opendir(SERIO "/devices");
	CHECK(d != NULL);
	if (!d)
		return 0;
	int found = 0;
	struct dirent *e;
	while (!found && (e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		char path[512], buf[64];
		snprintf(path, sizeof(path), SERIO "/devices/%s/description", e->d_name);
		if (slurp(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "i8042 KBD port\n")) {
			snprintf(dir, len, SERIO "/devices/%s", e->d_name);
			found = 1;
		}
	}
	closedir(d);
	return found;
}

static void serio_files_describe_the_port(void)
{
	char dir[512] = "";
	CHECK(find_keyboard_port(dir, sizeof(dir)));
	if (!dir[0])
		return;
	CHECK(file_is(dir, "modalias", "serio:ty06pr00id00ex00\n"));
	CHECK(file_is(dir, "id/type", "06\n"));
	CHECK(file_is(dir, "id/proto", "00\n"));
	CHECK(file_is(dir, "bind_mode", "auto\n"));
	CHECK(file_is(dir, "set", "2\n"));
	CHECK(file_is(dir, "softraw", "1\n"));
	CHECK(file_is(dir, "force_release", "369-370\n"));

	char link[512], target[256];
	snprintf(link, sizeof(link), "%s/driver", dir);
	ssize_t n = readlink(link, target, sizeof(target) - 1);
	CHECK(n > 0);
	if (n > 0) {
		target[n] = '\0';
		const char *base = strrchr(target, '/');
		CHECK(base && !strcmp(base + 1, "atkbd"));
	}

	/* A bad value is refused; the control file is write-only. */
	char path[512];
	snprintf(path, sizeof(path), "%s/set", dir);
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		CHECK_ERR(write(fd, "4", 1), EINVAL);
		close(fd);
	}
	snprintf(path, sizeof(path), "%s/drvctl", dir);
	struct stat st;
	CHECK_OK(stat(path, &st));
	CHECK_EQ(st.st_mode & 0777, 0200);
}

static void driver_files(void)
{
	CHECK(file_is(SERIO "/drivers/atkbd", "description", "AT and PS/2 keyboard driver\n"));
	CHECK(file_is(SERIO "/drivers/atkbd", "bind_mode", "auto\n"));
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted_sys || errno == EBUSY || errno == EEXIST);

	keyboard_is_listed();
	serio_files_describe_the_port();
	driver_files();

	if (mounted_sys)
		umount("/sys");
	return check_failures != 0;
}
