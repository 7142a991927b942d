/*
 * Device memory mapped through mem: the HPET's capabilities register read
 * through mappings made with and without O_DSYNC (uncached-minus and
 * write-back asked), a mapping inherited across fork and read by the
 * child, and the same mapping made and released many times over; and the
 * direct mapping's page sizes in /proc/meminfo, which cover all memory.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"

#define HPET_BASE 0xfed00000UL

static int hpet_caps_look_right(const volatile uint32_t *regs)
{
	/* A revision, and a counter period of at most 100 ns. */
	return (regs[0] & 0xff) != 0 && regs[1] != 0 && regs[1] <= 100000000u;
}

static volatile uint32_t *map_hpet(int flags, int *fd_out)
{
	int fd = open("/tmp/mem", O_RDONLY | flags);
	CHECK(fd >= 0);
	if (fd < 0)
		return NULL;
	void *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, HPET_BASE);
	CHECK(p != MAP_FAILED);
	*fd_out = fd;
	return p == MAP_FAILED ? NULL : p;
}

static void both_types_read_the_registers(void)
{
	static const int flags[] = {O_DSYNC, 0};
	for (unsigned i = 0; i < sizeof(flags) / sizeof(flags[0]); i++) {
		int fd;
		volatile uint32_t *regs = map_hpet(flags[i], &fd);
		if (!regs)
			continue;
		CHECK(hpet_caps_look_right(regs));
		CHECK_OK(munmap((void *)regs, 4096));
		close(fd);
	}
}

static void child_reads_the_inherited_mapping(void)
{
	int fd;
	volatile uint32_t *regs = map_hpet(O_DSYNC, &fd);
	if (!regs)
		return;
	pid_t pid = fork();
	if (pid == 0)
		_exit(hpet_caps_look_right(regs) ? 0 : 1);
	CHECK_CHILD_OK(pid);
	CHECK(hpet_caps_look_right(regs));
	CHECK_OK(munmap((void *)regs, 4096));
	close(fd);
}

static void repeated_mappings_are_released(void)
{
	int failures = 0;
	for (int i = 0; i < 200; i++) {
		int fd = open("/tmp/mem", O_RDONLY | ((i & 1) ? O_DSYNC : 0));
		void *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, HPET_BASE);
		if (p == MAP_FAILED || !hpet_caps_look_right(p))
			failures++;
		if (p != MAP_FAILED)
			munmap(p, 4096);
		close(fd);
	}
	CHECK_EQ(failures, 0);
}

static unsigned long meminfo_kb(const char *text, const char *name)
{
	const char *p = strstr(text, name);
	CHECK(p != NULL);
	return p ? strtoul(p + strlen(name), NULL, 10) : 0;
}

static void direct_map_sizes_cover_the_memory(void)
{
	static char text[8192];
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	int fd = open("/proc/meminfo", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, text, sizeof(text) - 1);
	CHECK(n > 0);
	text[n > 0 ? n : 0] = 0;
	close(fd);
	unsigned long total = meminfo_kb(text, "MemTotal:");
	unsigned long small = meminfo_kb(text, "DirectMap4k:");
	unsigned long large = meminfo_kb(text, "DirectMap2M:");
	CHECK(small % 4 == 0 && large % 2048 == 0);
	CHECK(small + large >= total);
	CHECK_EQ(test_unmount_all(), 0);
}

int main(void)
{
	mkdir("/tmp", 0777);
	unlink("/tmp/mem");
	CHECK_OK(mknod("/tmp/mem", S_IFCHR | 0600, makedev(1, 1)));
	both_types_read_the_registers();
	child_reads_the_inherited_mapping();
	repeated_mappings_are_released();
	direct_map_sizes_cover_the_memory();
	unlink("/tmp/mem");
	return check_result();
}
