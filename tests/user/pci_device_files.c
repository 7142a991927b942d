/* The files of PCI functions under /sys/bus/pci/devices as user space
 * reads them: the host bridge's ids, class and resource lines, its
 * configuration space (the 64-byte header for an unprivileged reader, all
 * of it for root), the bus and device "rescan" and "remove" files written
 * by root and refused to an unprivileged user; with QEMU's PCI test
 * device present, it is removed and found again by a rescan. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"

#define DEVICES "/sys/bus/pci/devices"
#define HOST DEVICES "/0000:00:00.0"

static ssize_t read_config(const char *dev, char *buf, size_t count, off_t off)
{
	char path[128];
	snprintf(path, sizeof(path), DEVICES "/%s/config", dev);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = pread(fd, buf, count, off);
	close(fd);
	return n;
}

static void host_bridge_text_files(void)
{
	char buf[4096];
	CHECK(slurp(HOST "/vendor", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "0x8086\n") == 0);
	CHECK(slurp(HOST "/device", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "0x1237\n") == 0);
	CHECK(slurp(HOST "/class", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "0x060000\n") == 0);
	CHECK(slurp(HOST "/resource", buf, sizeof(buf)) > 0);
	int lines = 0;
	for (char *p = buf; *p; p++)
		lines += *p == '\n';
	CHECK_EQ(lines, 13);
	unsigned long long start, end, flags;
	CHECK_EQ(sscanf(buf, "0x%llx 0x%llx 0x%llx", &start, &end, &flags), 3);
	CHECK(slurp(HOST "/modalias", buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "pci:v00008086d00001237", 22) == 0);
	struct stat st;
	CHECK_OK(stat(HOST "/config", &st));
	CHECK_EQ(st.st_mode & 0777, 0644);
	CHECK_EQ(st.st_size, 256);
	CHECK_OK(stat(HOST "/remove", &st));
	CHECK_EQ(st.st_mode & 0777, 0220);
	CHECK_OK(stat("/sys/bus/pci/rescan", &st));
	CHECK_EQ(st.st_mode & 0777, 0220);
}

static void config_by_privilege(void)
{
	char buf[256];
	CHECK_EQ(read_config("0000:00:00.0", buf, sizeof(buf), 0), 256);
	CHECK_EQ((unsigned char)buf[0] | (unsigned char)buf[1] << 8, 0x8086);
	CHECK_EQ(read_config("0000:00:00.0", buf, 3, 1), 3);
	CHECK_EQ((unsigned char)buf[0], 0x80);
	pid_t pid = fork();
	if (pid == 0) {
		/* Out of the root group too: the action files are group-writable. */
		if (setgroups(0, NULL) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
			_exit(2);
		char b[256];
		int bad = 0;
		if (read_config("0000:00:00.0", b, sizeof(b), 0) != 64)
			bad |= 4;
		if (read_config("0000:00:00.0", b, 16, 64) != 0)
			bad |= 8;
		if (read_config("0000:00:00.0", b, 16, 60) != 4)
			bad |= 16;
		/* Writers need the owner's mode; so do the action files. */
		errno = 0;
		if (put(HOST "/config", "x") != -1 || errno != EACCES)
			bad |= 32;
		errno = 0;
		if (put(HOST "/remove", "1") != -1 || errno != EACCES)
			bad |= 64;
		errno = 0;
		if (put(HOST "/rescan", "1") != -1 || errno != EACCES)
			bad |= 128;
		errno = 0;
		if (put("/sys/bus/pci/rescan", "1") != -1 || errno != EACCES)
			bad |= 256;
		_exit(bad);
	}
	CHECK_CHILD_OK(pid);
}

/* The directory of QEMU's PCI test device (1b36:0005), if there is one. */
static int find_testdev(char *name, size_t size)
{
	DIR *d = opendir(DEVICES);
	if (!d)
		return 0;
	struct dirent *e;
	int found = 0;
	while (!found && (e = readdir(d)) != NULL) {
		if (e->d_name[0] == '.')
			continue;
		char path[300], buf[64];
		snprintf(path, sizeof(path), DEVICES "/%s/vendor", e->d_name);
		if (slurp(path, buf, sizeof(buf)) <= 0 || strcmp(buf, "0x1b36\n"))
			continue;
		snprintf(path, sizeof(path), DEVICES "/%s/device", e->d_name);
		if (slurp(path, buf, sizeof(buf)) > 0 && strcmp(buf, "0x0005\n") == 0) {
			size_t len = strlen(e->d_name);
			if (len < size) {
				memcpy(name, e->d_name, len + 1);
				found = 1;
			}
		}
	}
	closedir(d);
	return found;
}

static void rescan_and_remove_as_root(void)
{
	CHECK_EQ(put("/sys/bus/pci/rescan", "1"), 1);
	CHECK_EQ(put(HOST "/rescan", "1"), 1);
	CHECK_ERR(put(HOST "/rescan", "x"), EINVAL);
	CHECK_EQ(put(HOST "/remove", "0"), 1);
	char name[64], path[160];
	if (!find_testdev(name, sizeof(name))) {
		printf("pci_device_files: no PCI test device, remove left untried\n");
		return;
	}
	snprintf(path, sizeof(path), DEVICES "/%s/remove", name);
	CHECK_EQ(put(path, "1"), 1);
	snprintf(path, sizeof(path), DEVICES "/%s", name);
	struct stat st;
	CHECK_ERR(stat(path, &st), ENOENT);
	CHECK_EQ(put("/sys/bus/pci/rescan", "1"), 1);
	CHECK_OK(stat(path, &st));
}

int main(void)
{
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted_sys || errno == EBUSY || errno == EEXIST);
	host_bridge_text_files();
	config_by_privilege();
	rescan_and_remove_as_root();
	if (mounted_sys)
		umount("/sys");
	return check_failures ? 1 : 0;
}
