/* Mouse-button emulation from user space: the files under
 * /proc/sys/dev/mac_hid and their defaults, a refused switch value that
 * keeps the old one, and switching on (twice) and off as the input core's
 * files show it: one emulated mouse and one filter handler while on,
 * neither once off. */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define DIR "/proc/sys/dev/mac_hid"
#define EMULATION DIR "/mouse_button_emulation"
#define BUTTON2 DIR "/mouse_button2_keycode"
#define BUTTON3 DIR "/mouse_button3_keycode"
#define DEVICES "/proc/bus/input/devices"
#define HANDLERS "/proc/bus/input/handlers"

static char text[65536];

static int mode_of(const char *path)
{
	struct stat st;
	if (stat(path, &st) != 0)
		return -1;
	return (int)(st.st_mode & 07777);
}

static int occurrences(const char *path, const char *needle)
{
	if (slurp(path, text, sizeof(text)) < 0)
		return -1;
	int n = 0;
	for (const char *p = strstr(text, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

static void files_and_defaults(void)
{
	CHECK_EQ(mode_of("/proc/sys/dev"), 0555);
	CHECK_EQ(mode_of(DIR), 0555);
	CHECK_EQ(mode_of(EMULATION), 0644);
	CHECK_EQ(mode_of(BUTTON2), 0644);
	CHECK_EQ(mode_of(BUTTON3), 0644);
	CHECK_EQ(read_number(EMULATION), 0);
	CHECK_EQ(read_number(BUTTON2), 97);
	CHECK_EQ(read_number(BUTTON3), 100);
}

static void switching(void)
{
	errno = 0;
	CHECK(put(EMULATION, "2\n") < 0);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(read_number(EMULATION), 0);
	CHECK_EQ(occurrences(DEVICES, "N: Name=\"Macintosh mouse button emulation\"\n"), 0);

	CHECK(put(EMULATION, "1\n") > 0);
	CHECK(put(EMULATION, "1\n") > 0);
	CHECK_EQ(read_number(EMULATION), 1);
	CHECK_EQ(occurrences(DEVICES, "N: Name=\"Macintosh mouse button emulation\"\n"), 1);
	CHECK_EQ(occurrences(DEVICES, "I: Bus=0017 Vendor=0001 Product=0001 Version=0100\n"), 1);
	CHECK_EQ(occurrences(HANDLERS, " Name=mac-button-emul (filter)"), 1);
	errno = 0;
	CHECK(put(EMULATION, "-1\n") < 0);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(read_number(EMULATION), 1);

	CHECK(put(EMULATION, "0\n") > 0);
	CHECK_EQ(read_number(EMULATION), 0);
	CHECK_EQ(occurrences(DEVICES, "Macintosh mouse button emulation"), 0);
	CHECK_EQ(occurrences(HANDLERS, "mac-button-emul"), 0);
}

static void key_codes_are_plain_numbers(void)
{
	CHECK(put(BUTTON2, "42\n") > 0);
	CHECK_EQ(read_number(BUTTON2), 42);
	CHECK(put(BUTTON2, "97\n") > 0);
	CHECK_EQ(read_number(BUTTON2), 97);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	files_and_defaults();
	switching();
	key_codes_are_plain_numbers();
	return check_result();
}
