/* /sys/firmware/efi as a user reads it: there when the kernel was started
 * by EFI firmware (a boot with "efi_files=expect" on its command line must
 * have it), with "systab" (administrator-only) naming the ACPI and SMBIOS
 * tables one per line, the address files in hexadecimal, the firmware's
 * word size, the empty "efivars" mount point, and one runtime-map
 * directory per runtime region with its five files. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"

static long read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

static int expected(void)
{
	char line[4096];
	if (read_text("/proc/cmdline", line, sizeof(line)) <= 0)
		return 0;
	return strstr(line, "efi_files=expect") != NULL;
}

/* A line of systab is NAME=0xHEX. */
static void system_table(void)
{
	struct stat st;
	CHECK_OK(stat("/sys/firmware/efi/systab", &st));
	CHECK_EQ(st.st_mode & 0777, 0400);
	char text[1024];
	CHECK(read_text("/sys/firmware/efi/systab", text, sizeof(text)) > 0);
	CHECK(strstr(text, "ACPI20=0x") != NULL || strstr(text, "ACPI=0x") != NULL);
	CHECK(strstr(text, "SMBIOS=0x") != NULL);
	int lines = 0;
	for (char *p = text; *p; lines++) {
		char *end = strchr(p, '\n');
		CHECK(end != NULL);
		if (!end)
			break;
		char *eq = strchr(p, '=');
		CHECK(eq != NULL && eq < end && !strncmp(eq + 1, "0x", 2));
		p = end + 1;
	}
	CHECK(lines >= 2);

	static const char *const address_files[] = {"fw_vendor", "runtime", "config_table"};
	for (size_t i = 0; i < sizeof(address_files) / sizeof(address_files[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), "/sys/firmware/efi/%s", address_files[i]);
		CHECK(read_text(path, text, sizeof(text)) > 2);
		CHECK(!strncmp(text, "0x", 2));
		CHECK(strtoull(text, NULL, 16) != 0);
	}
	CHECK(read_text("/sys/firmware/efi/fw_platform_size", text, sizeof(text)) > 0);
	CHECK(!strcmp(text, "64\n") || !strcmp(text, "32\n"));

	CHECK_OK(stat("/sys/firmware/efi/efivars", &st));
	CHECK(S_ISDIR(st.st_mode));
}

static void runtime_map(void)
{
	DIR *d = opendir("/sys/firmware/efi/runtime-map");
	CHECK(d != NULL);
	if (!d)
		return;
	int count = 0;
	struct dirent *e;
	while ((e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		count++;
		static const char *const files[] = {"type", "phys_addr", "virt_addr", "num_pages", "attribute"};
		for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
			char path[512], text[64];
			snprintf(path, sizeof(path), "/sys/firmware/efi/runtime-map/%s/%s", e->d_name, files[i]);
			CHECK(read_text(path, text, sizeof(text)) > 2);
			CHECK(!strncmp(text, "0x", 2));
		}
		char path[512], text[64];
		snprintf(path, sizeof(path), "/sys/firmware/efi/runtime-map/%s/attribute", e->d_name);
		read_text(path, text, sizeof(text));
		CHECK(strtoull(text, NULL, 16) >> 63); /* the runtime bit */
	}
	closedir(d);
	CHECK(count > 0);
}

int main(void)
{
	mkdir("/sys", 0755);
	mkdir("/proc", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int mounted_proc = mount("proc", "/proc", "proc", 0, NULL) == 0;
	struct stat st;
	int present = stat("/sys/firmware/efi", &st) == 0;
	/* Boots that say nothing may or may not be EFI boots: the tree is
	 * then checked whenever it is there. */
	if (expected())
		CHECK(present);
	if (present) {
		system_table();
		runtime_map();
	}
	if (mounted_proc)
		CHECK_OK(umount("/proc"));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
