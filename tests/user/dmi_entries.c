/* The firmware's SMBIOS structures as a user reads them: every directory
 * of /sys/firmware/dmi/entries has header files that agree with its raw
 * bytes, the raw file ends where the structure's strings do (a read at or
 * past the end gives 0 bytes), no file takes a write, the header files
 * need the administration capability, and /sys/class/dmi/id names the
 * machine with a module alias. With "dmi_oem=TEXT" on the command line
 * (the boot that adds an OEM-strings structure), that structure is found
 * with its text. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "capabilities.h"
#include "check.h"

#define CAP_SYS_ADMIN 21

static long read_at(const char *path, char *buf, size_t size, off_t pos)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = pread(fd, buf, size, pos);
	int saved = errno;
	close(fd);
	errno = saved;
	return n;
}

static long read_number(const char *dir, const char *name)
{
	char path[512], text[32];
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	long n = read_at(path, text, sizeof(text) - 1, 0);
	if (n <= 0)
		return -1;
	text[n] = 0;
	return strtol(text, NULL, 10);
}

/* The OEM text the boot asked QEMU to add, or NULL. */
static const char *oem_word(char *line, size_t size)
{
	long n = read_at("/proc/cmdline", line, size - 1, 0);
	if (n <= 0)
		return NULL;
	line[n] = 0;
	char *p = strstr(line, "dmi_oem=");
	if (!p)
		return NULL;
	p += strlen("dmi_oem=");
	p[strcspn(p, " \n")] = 0;
	return p;
}

static int raw_holds_string(const unsigned char *raw, long n, const char *text)
{
	if (n < 4)
		return 0;
	for (long at = raw[1]; at < n; at += (long)strlen((const char *)raw + at) + 1)
		if (!strcmp((const char *)raw + at, text))
			return 1;
	return 0;
}

static void entries(const char *oem)
{
	DIR *d = opendir("/sys/firmware/dmi/entries");
	CHECK(d != NULL);
	if (!d)
		return;
	static unsigned char raw[4096];
	int count = 0, oem_found = 0;
	struct dirent *e;
	while ((e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		int type = -1, instance = -1;
		CHECK_EQ(sscanf(e->d_name, "%d-%d", &type, &instance), 2);
		char dir[300], path[400];
		snprintf(dir, sizeof(dir), "/sys/firmware/dmi/entries/%s", e->d_name);
		CHECK_EQ(read_number(dir, "type"), type);
		CHECK_EQ(read_number(dir, "instance"), instance);
		long length = read_number(dir, "length");
		CHECK(length >= 4);
		CHECK(read_number(dir, "position") >= 0);
		CHECK(read_number(dir, "handle") >= 0);

		snprintf(path, sizeof(path), "%s/raw", dir);
		long n = read_at(path, (char *)raw, sizeof(raw), 0);
		/* The formatted area, then strings ending in a double 0. */
		CHECK(n >= length + 2);
		if (n >= 4) {
			CHECK_EQ(raw[0], type);
			CHECK_EQ(raw[1], length);
			CHECK(raw[n - 1] == 0 && raw[n - 2] == 0);
		}
		CHECK_EQ(read_at(path, (char *)raw, sizeof(raw), n), 0);
		CHECK_EQ(read_at(path, (char *)raw, sizeof(raw), n + 1000), 0);
		/* A read in pieces gives the same bytes. */
		static unsigned char piece[4096];
		long got = 0, step;
		while ((step = read_at(path, (char *)piece + got, 7, got)) > 0)
			got += step;
		CHECK_EQ(got, n);
		CHECK(memcmp(piece, raw, (size_t)n) == 0);

		/* Nothing here takes a write. */
		CHECK_ERR(open(path, O_WRONLY), EACCES);
		snprintf(path, sizeof(path), "%s/type", dir);
		CHECK_ERR(open(path, O_WRONLY), EACCES);

		if (type == 11 && oem && raw_holds_string(raw, n, oem))
			oem_found = 1;
		count++;
	}
	closedir(d);
	CHECK(count > 0);
	/* QEMU always gives BIOS, system and board or chassis structures. */
	CHECK_EQ(read_number("/sys/firmware/dmi/entries/0-0", "type"), 0);
	CHECK_EQ(read_number("/sys/firmware/dmi/entries/1-0", "type"), 1);
	if (oem)
		CHECK(oem_found);
}

static void identification(void)
{
	char text[4096];
	long n = read_at("/sys/class/dmi/id/sys_vendor", text, sizeof(text) - 1, 0);
	CHECK_EQ(n, 5);
	if (n >= 0)
		text[n] = 0;
	CHECK(!strcmp(text, "QEMU\n"));
	n = read_at("/sys/class/dmi/id/modalias", text, sizeof(text) - 1, 0);
	CHECK(n > 5);
	if (n > 0) {
		text[n] = 0;
		CHECK(!strncmp(text, "dmi:", 4));
		CHECK(strstr(text, ":svnQEMU:") != NULL);
		CHECK(text[n - 1] == '\n' && text[n - 2] == ':');
		CHECK(strchr(text, ' ') == NULL);
	}
	/* The device's event carries the same alias. */
	n = read_at("/sys/class/dmi/id/uevent", text, sizeof(text) - 1, 0);
	CHECK(n > 0);
	if (n > 0) {
		text[n] = 0;
		CHECK(strstr(text, "MODALIAS=dmi:") != NULL);
		CHECK(strstr(text, ":svnQEMU:") != NULL);
	}
	struct stat st;
	CHECK_OK(stat("/sys/class/dmi/id/sys_vendor", &st));
	CHECK_EQ(st.st_mode & 0777, 0444);
	/* QEMU gives no board serial unless asked: no file for it. */
	CHECK_ERR(stat("/sys/class/dmi/id/board_serial", &st), ENOENT);
	CHECK_ERR(open("/sys/class/dmi/id/sys_vendor", O_WRONLY), EACCES);
}

static void needs_the_administrator(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		char text[32];
		if (drop_effective(CAP_SYS_ADMIN))
			_exit(2);
		/* The mode lets the owner open it; the read is refused. */
		errno = 0;
		long n = read_at("/sys/firmware/dmi/entries/0-0/type", text, sizeof(text), 0);
		_exit(n == -1 && errno == EACCES ? 0 : 1);
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (setuid(65534))
			_exit(2);
		errno = 0;
		int fd = open("/sys/firmware/dmi/entries/0-0/raw", O_RDONLY);
		_exit(fd == -1 && errno == EACCES ? 0 : 1);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
	mkdir("/sys", 0755);
	mkdir("/proc", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int mounted_proc = mount("proc", "/proc", "proc", 0, NULL) == 0;
	char line[4096];
	const char *oem = oem_word(line, sizeof(line));
	entries(oem);
	identification();
	needs_the_administrator();
	if (mounted_proc)
		CHECK_OK(umount("/proc"));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
