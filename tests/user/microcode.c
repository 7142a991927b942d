/*
 * The microcode loader's files as a user program sees them: the device
 * (misc major, minor 184) refusing an opener without raw-I/O capability,
 * not seekable, and refusing a buffer that holds no whole update; the
 * reload trigger taking any number other than 1 as a no-op and refusing
 * what is not a number; each processor's revision and platform flags.
 * Booted with dis_ucode_ldr, or on a processor no driver takes, none of
 * the files exist.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "boot_line.h"
#include "capabilities.h"
#include "check.h"
#include "file_text.h"

#define RELOAD "/sys/devices/system/cpu/microcode/reload"
#define CPU0 "/sys/devices/system/cpu/cpu0/microcode"
#define NODE "/tmp/microcode-dev"
#define CAP_SYS_RAWIO 17

/* The files are made before init starts: no waiting for them. */
static int exists(const char *path)
{
	return access(path, F_OK) == 0;
}

static int mode_is(const char *path, mode_t mode)
{
	struct stat st;
	return stat(path, &st) == 0 && (st.st_mode & 07777) == mode;
}

static void files_absent(void)
{
	CHECK(!exists(RELOAD));
	CHECK(!exists(CPU0));
	CHECK(!exists("/sys/class/misc/microcode"));
}

static void reload_trigger(void)
{
	CHECK(mode_is(RELOAD, 0200));
	CHECK_EQ(put(RELOAD, "0"), 1);
	CHECK_EQ(put(RELOAD, "7\n"), 2);
	CHECK_ERR(put(RELOAD, "one"), EINVAL);
	/* No firmware file: nothing found is no error. */
	CHECK_EQ(put(RELOAD, "0x1"), 3);
}

static void processor_files(void)
{
	char buf[64];
	CHECK(mode_is(CPU0 "/version", 0400));
	CHECK(mode_is(CPU0 "/processor_flags", 0400));
	CHECK(slurp(CPU0 "/version", buf, sizeof(buf)) > 2 && !strncmp(buf, "0x", 2));
	CHECK(buf[strlen(buf) - 1] == '\n');
	CHECK(slurp(CPU0 "/processor_flags", buf, sizeof(buf)) > 2 && !strncmp(buf, "0x", 2));
}

static void device(void)
{
	char buf[32];
	CHECK(slurp("/sys/class/misc/microcode/dev", buf, sizeof(buf)) > 0 && !strcmp(buf, "10:184\n"));
	unlink(NODE);
	CHECK_OK(mknod(NODE, S_IFCHR | 0600, makedev(10, 184)));
	int fd = open(NODE, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_ERR(lseek(fd, 0, SEEK_SET), ESPIPE);
	/* Fewer bytes than an update's header (and, on AMD, any buffer). */
	CHECK_ERR(write(fd, "update", 6), EINVAL);
	/* More pages than the machine has: refused before any is read. */
	static char page[4096];
	CHECK_ERR(write(fd, page, 1UL << 30), EINVAL);
	close(fd);

	pid_t child = fork();
	if (child == 0) {
		if (drop_effective(CAP_SYS_RAWIO))
			_exit(2);
		int dev = open(NODE, O_WRONLY);
		_exit(dev == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_CHILD_OK(child);
	unlink(NODE);
}

int main(void)
{
	if (!exists("/sys/kernel")) {
		mkdir("/sys", 0755);
		CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	}
	if (booted_with("dis_ucode_ldr") || !exists(RELOAD)) {
		printf("microcode: %s\n", booted_with("dis_ucode_ldr") ? "loader disabled" : "no driver for this processor");
		files_absent();
		return check_result();
	}
	reload_trigger();
	processor_files();
	device();
	return check_result();
}
