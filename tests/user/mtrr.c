/*
 * The proc file mtrr: its listing, text commands (add, disable, the final
 * byte that is never read, refusals), the ioctls in bytes and in pages
 * with their per-file counts released on close, the get commands'
 * treatment of registers above 4 GiB, and the permission checks. Built
 * as a 64-bit and as a 32-bit program, so both ioctl layouts are used.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "capabilities.h"
#include "check.h"
#include "test_mounts.h"

#if defined(__i386__)
struct mtrr_sentry {
	unsigned int base;
	unsigned int size;
	unsigned int type;
};
struct mtrr_gentry {
	unsigned int regnum;
	unsigned int base;
	unsigned int size;
	unsigned int type;
};
#else
struct mtrr_sentry {
	unsigned long base;
	unsigned int size;
	unsigned int type;
};
struct mtrr_gentry {
	unsigned long base;
	unsigned int size;
	unsigned int regnum;
	unsigned int type;
	unsigned int _pad;
};
#endif

#define MTRRIOC_ADD_ENTRY _IOW('M', 0, struct mtrr_sentry)
#define MTRRIOC_SET_ENTRY _IOW('M', 1, struct mtrr_sentry)
#define MTRRIOC_DEL_ENTRY _IOW('M', 2, struct mtrr_sentry)
#define MTRRIOC_GET_ENTRY _IOWR('M', 3, struct mtrr_gentry)
#define MTRRIOC_KILL_ENTRY _IOW('M', 4, struct mtrr_sentry)
#define MTRRIOC_ADD_PAGE_ENTRY _IOW('M', 5, struct mtrr_sentry)
#define MTRRIOC_GET_PAGE_ENTRY _IOWR('M', 8, struct mtrr_gentry)
#define MTRRIOC_KILL_PAGE_ENTRY _IOW('M', 9, struct mtrr_sentry)

#define TYPE_UC 0
#define TYPE_WC 1
#define CAP_SYS_ADMIN 21

static char listing[8192];

static const char *read_listing(void)
{
	int fd = open("/proc/mtrr", O_RDONLY);
	CHECK(fd >= 0);
	listing[0] = '\0';
	if (fd < 0)
		return listing;
	ssize_t n = read(fd, listing, sizeof(listing) - 1);
	CHECK(n >= 0);
	listing[n > 0 ? n : 0] = '\0';
	close(fd);
	return listing;
}

/* The register holding [base, base + size) bytes, or -1. */
static int find_register(int fd, unsigned long base, unsigned int size)
{
	for (unsigned int i = 0; i < 256; i++) {
		struct mtrr_gentry g;
		memset(&g, 0, sizeof(g));
		g.regnum = i;
		if (ioctl(fd, MTRRIOC_GET_ENTRY, &g) != 0)
			return -1;
		if (g.size && g.base == base && g.size == size)
			return (int)i;
	}
	return -1;
}

static int write_text(int fd, const char *text)
{
	return (int)write(fd, text, strlen(text));
}

static void listing_shows_each_register(void)
{
	const char *l = read_listing();
	CHECK(strncmp(l, "reg", 3) == 0);
	/* Every line has the fields in their order. */
	for (const char *p = l; *p;) {
		int reg;
		unsigned long mb, size;
		char base[16], unit;
		int count;
		char type[32];
		CHECK_EQ(sscanf(p, "reg%02d: base=0x%15s (%luMB), size=%lu%cB, count=%d: %31s", &reg, base, &mb, &size,
				&unit, &count, type),
			 7);
		/* The base is the page number, its last three digits zeros. */
		CHECK(strlen(base) >= 9 && strcmp(base + strlen(base) - 3, "000") == 0);
		CHECK(unit == 'K' || unit == 'M');
		const char *nl = strchr(p, '\n');
		CHECK(nl != NULL);
		if (!nl)
			break;
		p = nl + 1;
	}
}

static void text_commands_add_and_disable(void)
{
	int fd = open("/proc/mtrr", O_WRONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	const char *add = "base=0xd0000000 size=0x1000000 type=write-combining\n";
	CHECK_EQ(write_text(fd, add), (int)strlen(add));
	CHECK(strstr(read_listing(), "base=0x0d0000000 ( 3328MB), size=   16MB, count=1: write-combining\n") != NULL);

	int reg = find_register(fd, 0xd0000000UL, 0x1000000);
	CHECK(reg >= 0);
	/* Adding it again counts a reference. */
	CHECK_EQ(write_text(fd, add), (int)strlen(add));
	CHECK(strstr(read_listing(), "size=   16MB, count=2: write-combining\n") != NULL);
	char cmd[32];
	snprintf(cmd, sizeof(cmd), "disable=%d\n", reg);
	CHECK_EQ(write_text(fd, cmd), (int)strlen(cmd));
	CHECK_EQ(write_text(fd, cmd), (int)strlen(cmd));
	CHECK(strstr(read_listing(), "( 3328MB)") == NULL);
	/* Nothing is left to disable. */
	CHECK_ERR(write_text(fd, cmd), EINVAL);

	/* The last byte is never read: without a newline the name is cut. */
	CHECK_ERR(write_text(fd, "base=0xd0000000 size=0x1000000 type=write-combining"), EINVAL);
	/* Sizes and bases in whole pages only, known names only. */
	CHECK_ERR(write_text(fd, "base=0xd0000000 size=0x800 type=write-combining\n"), EINVAL);
	CHECK_ERR(write_text(fd, "base=0xd0000800 size=0x1000 type=write-combining\n"), EINVAL);
	CHECK_ERR(write_text(fd, "base=0xd0000000 size=0x1000000 type=?\n"), EINVAL);
	CHECK_ERR(write_text(fd, "base=0xd0000000 size=0x1000000 type=bogus\n"), EINVAL);
	CHECK_ERR(write_text(fd, "enable=1\n"), EINVAL);
	CHECK_ERR(write(fd, "", 0), EINVAL);
	/* An address no program maps. */
	const char *volatile unmapped = (const char *)8;
	CHECK_ERR(write(fd, unmapped, 40), EFAULT);
	CHECK(strstr(read_listing(), "( 3328MB)") == NULL);
	close(fd);
}

static void file_counts_are_released_on_close(void)
{
	int fd = open("/proc/mtrr", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	struct mtrr_sentry s = {0xd1000000UL, 0x1000000, TYPE_WC};
	int reg = ioctl(fd, MTRRIOC_ADD_ENTRY, &s);
	CHECK(reg >= 0);
	CHECK_EQ(ioctl(fd, MTRRIOC_ADD_ENTRY, &s), reg);
	CHECK(strstr(read_listing(), "count=2: write-combining") != NULL);

	struct mtrr_gentry g;
	memset(&g, 0, sizeof(g));
	g.regnum = (unsigned int)reg;
	CHECK_EQ(ioctl(fd, MTRRIOC_GET_ENTRY, &g), 0);
	CHECK_EQ(g.base, 0xd1000000UL);
	CHECK_EQ(g.size, 0x1000000);
	CHECK_EQ(g.type, TYPE_WC);
	memset(&g, 0, sizeof(g));
	g.regnum = (unsigned int)reg;
	CHECK_EQ(ioctl(fd, MTRRIOC_GET_PAGE_ENTRY, &g), 0);
	CHECK_EQ(g.base, 0xd1000UL);
	CHECK_EQ(g.size, 0x1000);

	/* A delete through the file drops one of its counts. */
	CHECK_EQ(ioctl(fd, MTRRIOC_DEL_ENTRY, &s), reg);
	CHECK(strstr(read_listing(), "count=1: write-combining") != NULL);
	/* The file holds no count on a register it did not add: refused, and
	 * that register keeps its reference. */
	struct mtrr_sentry other = {0xd2000000UL, 0x1000000, TYPE_WC};
	int other_fd = open("/proc/mtrr", O_RDONLY);
	CHECK(other_fd >= 0);
	int other_reg = ioctl(other_fd, MTRRIOC_ADD_ENTRY, &other);
	CHECK(other_reg >= 0);
	CHECK_ERR(ioctl(fd, MTRRIOC_DEL_ENTRY, &other), EINVAL);
	CHECK_EQ(find_register(fd, 0xd2000000UL, 0x1000000), other_reg);
	close(other_fd);
	CHECK_EQ(find_register(fd, 0xd2000000UL, 0x1000000), -1);

	/* Two registers of one range, each with its own holder: a delete
	 * through one file takes its own register, never the other holder's
	 * (which comes first), and closing the file drops nothing more. The
	 * range lies below the firmware's uncached hole and above the RAM of
	 * every machine this runs on, so the uncached one takes a register of
	 * its own. */
	struct mtrr_sentry uc = {0x60000000UL, 0x1000000, TYPE_UC};
	struct mtrr_sentry wc = {0x60000000UL, 0x1000000, TYPE_WC};
	int holder = open("/proc/mtrr", O_RDONLY);
	CHECK(holder >= 0);
	int uc_reg = ioctl(holder, MTRRIOC_ADD_ENTRY, &uc);
	int wc_reg = ioctl(fd, MTRRIOC_ADD_ENTRY, &wc);
	CHECK(uc_reg >= 0);
	CHECK(wc_reg > uc_reg);
	CHECK_EQ(ioctl(fd, MTRRIOC_DEL_ENTRY, &wc), wc_reg);
	CHECK_EQ(find_register(fd, 0x60000000UL, 0x1000000), uc_reg);
	CHECK_ERR(ioctl(fd, MTRRIOC_DEL_ENTRY, &wc), EINVAL);
	CHECK_EQ(find_register(fd, 0x60000000UL, 0x1000000), uc_reg);
	close(holder);
	CHECK_EQ(find_register(fd, 0x60000000UL, 0x1000000), -1);

	/* Bytes must be whole pages. */
	struct mtrr_sentry odd = {0xd1000800UL, 0x1000, TYPE_WC};
	CHECK_ERR(ioctl(fd, MTRRIOC_ADD_ENTRY, &odd), EINVAL);
	close(fd);
	/* Closing released the count the file still held. */
	CHECK(strstr(read_listing(), "write-combining") == NULL);
}

static void set_and_kill_are_not_counted(void)
{
	int fd = open("/proc/mtrr", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	struct mtrr_sentry s = {0xd3000000UL, 0x1000000, TYPE_WC};
	int reg = ioctl(fd, MTRRIOC_SET_ENTRY, &s);
	CHECK(reg >= 0);
	CHECK_EQ(ioctl(fd, MTRRIOC_KILL_ENTRY, &s), reg);
	CHECK_EQ(find_register(fd, 0xd3000000UL, 0x1000000), -1);
	CHECK_ERR(ioctl(fd, MTRRIOC_KILL_ENTRY, &s), EINVAL);
	close(fd);
}

static void registers_above_4g_read_as_zeros_in_bytes(void)
{
	int fd = open("/proc/mtrr", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	/* 256 MiB at 64 GiB, in pages. */
	struct mtrr_sentry s = {0x1000000UL, 0x10000, TYPE_UC};
	int reg = ioctl(fd, MTRRIOC_ADD_PAGE_ENTRY, &s);
	CHECK(reg >= 0);
	if (reg >= 0) {
		struct mtrr_gentry g;
		memset(&g, 0xff, sizeof(g));
		g.regnum = (unsigned int)reg;
		CHECK_EQ(ioctl(fd, MTRRIOC_GET_ENTRY, &g), 0);
		CHECK_EQ(g.base, 0);
		CHECK_EQ(g.size, 0);
		CHECK_EQ(g.type, 0);
		memset(&g, 0, sizeof(g));
		g.regnum = (unsigned int)reg;
		CHECK_EQ(ioctl(fd, MTRRIOC_GET_PAGE_ENTRY, &g), 0);
		CHECK_EQ(g.base, 0x1000000UL);
		CHECK_EQ(g.size, 0x10000);
		CHECK_EQ(g.type, TYPE_UC);
		CHECK_EQ(ioctl(fd, MTRRIOC_KILL_PAGE_ENTRY, &s), reg);
	}
	struct mtrr_gentry g;
	memset(&g, 0, sizeof(g));
	g.regnum = 256;
	CHECK_ERR(ioctl(fd, MTRRIOC_GET_ENTRY, &g), EINVAL);
	CHECK_ERR(ioctl(fd, MTRRIOC_GET_ENTRY, (void *)8), EFAULT);
	CHECK_ERR(ioctl(fd, MTRRIOC_ADD_ENTRY, (void *)8), EFAULT);
	CHECK_ERR(ioctl(fd, _IOW('M', 10, struct mtrr_sentry), &s), ENOTTY);
	close(fd);
}

static void changes_need_sys_admin(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (drop_effective(CAP_SYS_ADMIN) != 0)
			_exit(2);
		int fd = open("/proc/mtrr", O_RDWR);
		if (fd < 0)
			_exit(3);
		struct mtrr_sentry s = {0x60000000UL, 0x1000000, TYPE_WC};
		struct mtrr_gentry g;
		memset(&g, 0, sizeof(g));
		int ok = write_text(fd, "base=0xd4000000 size=0x1000000 type=write-combining\n") == -1 &&
			 errno == EPERM && ioctl(fd, MTRRIOC_ADD_ENTRY, &s) == -1 && errno == EPERM &&
			 ioctl(fd, MTRRIOC_KILL_ENTRY, &s) == -1 && errno == EPERM &&
			 ioctl(fd, MTRRIOC_GET_ENTRY, &g) == 0;
		_exit(ok ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
}

int main(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	if (access("/proc/mtrr", F_OK) != 0) {
		printf("no /proc/mtrr: the processor has no MTRRs\n");
		CHECK(0);
		return check_result();
	}
	listing_shows_each_register();
	text_commands_add_and_disable();
	file_counts_are_released_on_close();
	set_and_kill_are_not_counted();
	registers_above_4g_read_as_zeros_in_bytes();
	changes_need_sys_admin();
	test_unmount_all();
	return check_result();
}
