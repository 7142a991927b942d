/* The input core's files: /proc/bus/input/devices and handlers, and the
 * sysfs attributes of an input device (name, phys, uniq, modalias,
 * properties, the id and capabilities groups). The stand-in device and its
 * filter handler exist only in the boot with "input_test_device"; every
 * run checks that both proc files are there, read-only, and well formed.
 * Built as a 32-bit program too: a 32-bit reader sees every bitmap word as
 * two halves. */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "boot_line.h"
#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define DEVICES "/proc/bus/input/devices"
#define HANDLERS "/proc/bus/input/handlers"

static char devices[65536], handlers[8192];

static int wide_reader(void) { return sizeof(long) == 8; }

/* The stand-in's block of the devices file, cut at its empty line, or
 * NULL. */
static char *test_block(void)
{
	char *name = strstr(devices, "N: Name=\"varno input test device\"\n");
	if (!name)
		return NULL;
	/* The block starts at the "I:" line before the name. */
	char *start = name;
	while (start > devices && !(start[-1] == '\n' && start[-2] == '\n'))
		start--;
	char *end = strstr(name, "\n\n");
	if (end)
		end[1] = '\0';
	return start;
}

static void files_are_read_only(void)
{
	struct stat st;
	CHECK_OK(stat(DEVICES, &st));
	CHECK_EQ(st.st_mode & 07777, 0444);
	CHECK_OK(stat(HANDLERS, &st));
	CHECK_EQ(st.st_mode & 07777, 0444);
	/* Root may open it for writing, but nothing is taken. */
	int fd = open(DEVICES, O_WRONLY);
	if (fd >= 0) {
		CHECK(write(fd, "x", 1) == -1);
		close(fd);
	}
}

/* Every block is seven lines and more, each beginning with its letter. */
static void devices_blocks_are_well_formed(void)
{
	CHECK(slurp(DEVICES, devices, sizeof(devices)) >= 0);
	const char *p = devices;
	while (*p) {
		const char *letters = "INPSUHB";
		for (int i = 0; letters[i] && *p; i++) {
			CHECK(p[0] == letters[i] && p[1] == ':');
			p = strchr(p, '\n');
			if (!p)
				return;
			p++;
		}
		while (*p == 'B')
			p = strchr(p, '\n') + 1;
		CHECK(*p == '\n');
		if (*p)
			p++;
	}
}

static void handlers_lines_are_numbered(void)
{
	CHECK(slurp(HANDLERS, handlers, sizeof(handlers)) >= 0);
	unsigned int expected = 0;
	for (char *line = strtok(handlers, "\n"); line; line = strtok(NULL, "\n")) {
		unsigned int number;
		int name_at = 0;
		CHECK(sscanf(line, "N: Number=%u Name=%n", &number, &name_at) == 1 && name_at > 0);
		CHECK_EQ(number, expected);
		expected++;
	}
}

static const char *key_bitmap(void)
{
	/* Keys 30, 200 and 600: words 0, 3 and 9. */
	return wide_reader() ? "1000000 0 0 0 0 0 100 0 0 40000000"
			     : "1000000 0 0 0 0 0 0 0 0 0 0 0 100 0 0 0 0 0 40000000";
}

static void stand_in_device_block(void)
{
	CHECK(slurp(DEVICES, devices, sizeof(devices)) > 0);
	char *block = test_block();
	CHECK(block != NULL);
	if (!block)
		return;
	char sysfs[256] = "";
	char *s = strstr(block, "S: Sysfs=");
	CHECK(s && sscanf(s, "S: Sysfs=%255s", sysfs) == 1);
	CHECK(strncmp(sysfs, "/devices/virtual/input/input", 28) == 0);

	char expected[2048];
	snprintf(expected, sizeof(expected),
		 "I: Bus=0006 Vendor=1d6b Product=0104 Version=0100\n"
		 "N: Name=\"varno input test device\"\n"
		 "P: Phys=varno/input-test0\n"
		 "S: Sysfs=%s\n"
		 "U: Uniq=varno-0001\n"
		 /* The console keyboard takes every device with keys. */
		 "H: Handlers=varno-test kbd \n"
		 "B: PROP=2\n"
		 "B: EV=20013\n"
		 "B: KEY=%s\n"
		 "B: MSC=10\n"
		 "B: LED=3\n",
		 sysfs, key_bitmap());
	if (strcmp(block, expected) != 0)
		printf("devices block:\n%s\nexpected:\n%s\n", block, expected);
	CHECK(strcmp(block, expected) == 0);

	/* The device's attributes. */
	struct Attr {
		const char *file, *text;
	} attrs[] = {
		{"name", "varno input test device\n"},
		{"phys", "varno/input-test0\n"},
		{"uniq", "varno-0001\n"},
		{"modalias", "input:b0006v1D6Bp0104e0100-e0,1,4,11,kC8,258,ram4,l0,1,sfw\n"},
		{"properties", "2\n"},
		{"id/bustype", "0006\n"},
		{"id/vendor", "1d6b\n"},
		{"id/product", "0104\n"},
		{"id/version", "0100\n"},
		{"capabilities/ev", "20013\n"},
		{"capabilities/rel", "0\n"},
		{"capabilities/abs", "0\n"},
		{"capabilities/msc", "10\n"},
		{"capabilities/led", "3\n"},
		{"capabilities/snd", "0\n"},
		{"capabilities/ff", "0\n"},
		{"capabilities/sw", "0\n"},
	};
	char path[512], text[4096];
	for (size_t i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++) {
		snprintf(path, sizeof(path), "/sys%s/%s", sysfs, attrs[i].file);
		CHECK(slurp(path, text, sizeof(text)) > 0);
		if (strcmp(text, attrs[i].text) != 0)
			printf("%s: \"%s\", expected \"%s\"\n", path, text, attrs[i].text);
		CHECK(strcmp(text, attrs[i].text) == 0);
		struct stat st;
		CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0444);
	}
	snprintf(path, sizeof(path), "/sys%s/capabilities/key", sysfs);
	CHECK(slurp(path, text, sizeof(text)) > 0);
	snprintf(expected, sizeof(expected), "%s\n", key_bitmap());
	CHECK(strcmp(text, expected) == 0);
	/* The device is a member of the class "input". */
	snprintf(path, sizeof(path), "/sys/class/input/%s", strrchr(sysfs, '/') + 1);
	CHECK(access(path, F_OK) == 0);
}

static void stand_in_handler_line(void)
{
	CHECK(slurp(HANDLERS, handlers, sizeof(handlers)) > 0);
	CHECK(strstr(handlers, " Name=varno-test (filter) Minor=64\n") != NULL);
}

/* A reader that has been told of the lists' state is not told again until
 * they change. */
static void devices_poll_reports_once(void)
{
	int fd = open(DEVICES, O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	struct pollfd p = {fd, POLLIN, 0};
	/* The lists changed since start-up only where something registered. */
	const int first = poll(&p, 1, 0);
	if (booted_with("input_test_device")) {
		CHECK_EQ(first, 1);
		CHECK_EQ(p.revents, POLLIN);
	}
	CHECK_EQ(poll(&p, 1, 0), 0);
	close(fd);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted_sys || errno == EBUSY || errno == EEXIST);

	files_are_read_only();
	devices_blocks_are_well_formed();
	handlers_lines_are_numbered();
	devices_poll_reports_once();
	if (booted_with("input_test_device")) {
		stand_in_device_block();
		stand_in_handler_line();
	} else {
		printf("input_files: the stand-in device is made only in the boot with input_test_device\n");
	}

	if (mounted_sys)
		umount("/sys");
	return check_failures != 0;
}
