/*
 * /proc/bus/pci: the "devices" table (one line per function, the ids,
 * seven starts and seven sizes, the driver), and a function's file: its
 * size, reads clipped to the space and to the standard header for an
 * unprivileged reader, reads past the end, pieces at odd offsets, writes
 * refused to others than the owner, the ioctls and the mapping rules.
 */
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"

#include "../../include/uapi/varno/pci.h"

#define HOST "/proc/bus/pci/00/00.0"

/* The first memory BAR of a display on bus 0, from the table. */
static unsigned long long display_bar;
static unsigned long long display_bar_size;
static char display_file[64];

/* The host bridge's line of the table: its vendor and device. */
static unsigned int devices_table(void)
{
	FILE *f = fopen("/proc/bus/pci/devices", "r");
	CHECK(f != NULL);
	if (!f)
		return 0;
	char line[512];
	unsigned int host_id = 0;
	int lines = 0;
	while (fgets(line, sizeof(line), f)) {
		lines++;
		int tabs = 0;
		for (const char *p = line; *p; p++)
			tabs += *p == '\t';
		/* bus+devfn, ids, irq, 7 starts, 7 sizes, driver */
		CHECK_EQ(tabs, 17);
		CHECK(line[strlen(line) - 1] == '\n');
		unsigned int busdevfn = 0, id = 0, irq = 0;
		CHECK_EQ(sscanf(line, "%4x\t%8x\t%x", &busdevfn, &id, &irq), 3);
		if (busdevfn == 0)
			host_id = id;
		unsigned long long start[7], size[7];
		const char *rest = strchr(strchr(strchr(line, '\t') + 1, '\t') + 1, '\t');
		if (rest && sscanf(rest, "%llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx",
				   &start[0], &start[1], &start[2], &start[3], &start[4], &start[5], &start[6],
				   &size[0], &size[1], &size[2], &size[3], &size[4], &size[5], &size[6]) == 14 &&
		    (id >> 16) == 0x1234 && !display_bar && size[0] >= 4096 && !(start[0] & 1)) {
			display_bar = start[0] & ~0xfull;
			display_bar_size = size[0];
			snprintf(display_file, sizeof(display_file), "/proc/bus/pci/%02x/%02x.%x", busdevfn >> 8,
				 (busdevfn & 0xff) >> 3, busdevfn & 7);
		}
		/* Each start and size is blank-padded to 16 characters. */
		const char *field = strchr(line, '\t');
		for (int i = 0; i < 2 && field; i++)
			field = strchr(field + 1, '\t');
		for (int i = 0; i < 14 && field; i++) {
			const char *next = strchr(field + 1, '\t');
			CHECK(next && next - field - 1 == 16);
			field = next;
		}
	}
	CHECK(lines >= 2);
	fclose(f);
	return host_id;
}

static void function_file(unsigned int host_id)
{
	struct stat st;
	CHECK_OK(stat(HOST, &st));
	CHECK_EQ(st.st_mode & 0777, 0644);
	CHECK(st.st_size == 256 || st.st_size == 4096);
	int fd = open(HOST, O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	unsigned char buf[4096];
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(pread(fd, buf, sizeof(buf), 0), st.st_size);
	/* The table gives vendor then device; the register holds the device
	 * in its upper half. */
	const unsigned int id = host_id << 16 | host_id >> 16;
	CHECK_EQ((unsigned int)(buf[0] | buf[1] << 8 | buf[2] << 16 | (unsigned int)buf[3] << 24), id);
	/* Past the end: nothing; across it: clipped. */
	CHECK_EQ(pread(fd, buf, 16, st.st_size), 0);
	CHECK_EQ(pread(fd, buf, 16, st.st_size + 100), 0);
	CHECK_EQ(pread(fd, buf, 16, st.st_size - 4), 4);
	/* A byte and a word at offset 1 give the bytes of the dword. */
	unsigned char three[3];
	CHECK_EQ(pread(fd, three, 3, 1), 3);
	CHECK_EQ(three[0], (id >> 8) & 0xff);
	CHECK_EQ(three[1], (id >> 16) & 0xff);
	CHECK_EQ(three[2], id >> 24);
	/* Seeks stay inside the space. */
	CHECK_EQ(lseek(fd, 0, SEEK_END), st.st_size);
	CHECK_ERR(lseek(fd, st.st_size + 1, SEEK_SET), EINVAL);
	/* The ioctls. */
	CHECK_EQ(ioctl(fd, PCIIOC_CONTROLLER, 0), 0);
	CHECK_OK(ioctl(fd, PCIIOC_MMAP_IS_IO, 0));
	CHECK_OK(ioctl(fd, PCIIOC_WRITE_COMBINE, 1));
	CHECK_ERR(ioctl(fd, PCIIOC_BASE | 0x04, 0), EINVAL);
	/* Rewriting the vendor register (read-only) is accepted and changes
	 * nothing. */
	CHECK_EQ(pwrite(fd, buf, 2, 0), 2);
	CHECK_EQ(pwrite(fd, buf, 2, st.st_size), 0);
	close(fd);
}

/* The display's frame buffer BAR: a mapping must lie within a BAR and
 * needs the memory state; the host bridge has no BAR at all. */
static void mappings(void)
{
	int fd = open(HOST, O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	void *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p == MAP_FAILED && errno == ENODEV);
	close(fd);
	if (!display_bar) {
		printf("no display memory BAR: mapping of a BAR not tried\n");
		return;
	}
	fd = open(display_file, O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	/* The I/O state is the default, and I/O space cannot be mapped. */
	p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, (off_t)display_bar);
	CHECK(p == MAP_FAILED);
	CHECK_OK(ioctl(fd, PCIIOC_MMAP_IS_MEM, 0));
	CHECK_OK(ioctl(fd, PCIIOC_WRITE_COMBINE, 0));
	p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)display_bar);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		/* The frame buffer is memory: what is written reads back. */
		volatile unsigned int *px = p;
		const unsigned int old = px[0];
		px[0] = 0x5aa55aa5;
		CHECK_EQ(px[0], 0x5aa55aa5);
		px[0] = old;
		CHECK_OK(munmap(p, 4096));
	}
	/* Past the end of the BAR: no BAR holds the range. */
	p = mmap(NULL, 8192, PROT_READ, MAP_SHARED, fd, (off_t)(display_bar + display_bar_size - 4096));
	CHECK(p == MAP_FAILED && errno == ENODEV);
	close(fd);
}

static void unprivileged(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		if (setgid(65534) || setuid(65534)) {
			printf("could not become nobody: errno %d\n", errno);
			_exit(1);
		}
		CHECK_ERR(open(HOST, O_RDWR), EACCES);
		int fd = open(HOST, O_RDONLY);
		CHECK(fd >= 0);
		if (fd >= 0) {
			unsigned char buf[256];
			/* Only the standard header. */
			CHECK_EQ(pread(fd, buf, sizeof(buf), 0), 64);
			CHECK_EQ(pread(fd, buf, 16, 60), 4);
			CHECK_EQ(pread(fd, buf, 16, 64), 0);
			void *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
			CHECK(p == MAP_FAILED && errno == EPERM);
			close(fd);
		}
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

int main(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	const unsigned int host_id = devices_table();
	CHECK(host_id != 0);
	function_file(host_id);
	mappings();
	unprivileged();
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
