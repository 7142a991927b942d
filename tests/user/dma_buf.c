/*
 * Shared DMA buffers as a program sees them: a descriptor handed out by the
 * test exporter kmt_dmabuf.ko, its seek that tells the size, a memory map
 * of the buffer's pages with the range checked, the buffer resolved again
 * from the descriptor, bad descriptors and flags refused, and the buffer
 * gone from debugfs's "dma_buf/bufinfo" once its last reference is.
 */
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "test_modules.h"
#include "../modules/kmt_dmabuf_abi.h"

#define DEVDIR "/tmp/dmabuf-dev"
#define DEVICE DEVDIR "/kmt_dmabuf"
#define DEBUG "/sys/kernel/debug"
#define BUFINFO DEBUG "/dma_buf/bufinfo"

static const long page = 4096;

/* Exports a buffer of pages pages with descriptor flags flags: the
 * descriptor, or -1 with errno. */
static int export_buffer(int dev, uint32_t pages, uint32_t flags)
{
	struct kmt_dmabuf_request req = {pages, flags, -1, 0};
	if (ioctl(dev, KMT_DMABUF_EXPORT, &req) < 0)
		return -1;
	return req.fd;
}

/* The pages the module finds behind fd, or -1 with errno. */
static long lookup_pages(int dev, int fd)
{
	struct kmt_dmabuf_request req = {0, 0, fd, 0};
	if (ioctl(dev, KMT_DMABUF_LOOKUP, &req) < 0)
		return -1;
	return req.pages;
}

/* How many buffers of the test exporter "bufinfo" lists, -1 when it does
 * not open. */
static int listed_buffers(void)
{
	static char text[16384];
	int fd = open(BUFINFO, O_RDONLY);
	if (fd < 0)
		return -1;
	long len = 0, n;
	while (len < (long)sizeof(text) - 1 && (n = read(fd, text + len, sizeof(text) - 1 - len)) > 0)
		len += n;
	close(fd);
	text[len] = '\0';
	int count = 0;
	for (const char *p = text; (p = strstr(p, "\tkmt_dmabuf\n")); p++)
		count++;
	return count;
}

/* The seek tells the size and never moves; the descriptor is close-on-exec
 * when asked for. */
static void seek_and_descriptor_flags(int dev)
{
	int fd = export_buffer(dev, 4, O_CLOEXEC);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(lseek(fd, 0, SEEK_END), 4 * page);
	CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
	CHECK_ERR(lseek(fd, 1, SEEK_END), EINVAL);
	CHECK_ERR(lseek(fd, 0, SEEK_CUR), EINVAL);
	CHECK_ERR(lseek(fd, page, SEEK_SET), EINVAL);
	close(fd);

	fd = export_buffer(dev, 1, 0);
	CHECK(fd >= 0);
	CHECK_EQ(fcntl(fd, F_GETFD), 0);
	CHECK_EQ(lookup_pages(dev, fd), 1);
	close(fd);
}

/* A shared map shows the exporter's pages from the page offset on and
 * writes through to them; a range past the buffer is refused. */
static void memory_map(int dev)
{
	int fd = export_buffer(dev, 4, 0);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	unsigned char *p = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, page);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		CHECK_EQ(p[0], KMT_DMABUF_FILL + 1);
		CHECK_EQ(p[page - 1], KMT_DMABUF_FILL + 1);
		CHECK_EQ(p[page], KMT_DMABUF_FILL + 2);
		p[page + 5] = 0x99;
		CHECK_OK(munmap(p, 2 * page));
	}
	/* The whole buffer, mapped again, holds the write. */
	p = mmap(NULL, 4 * page, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		CHECK_EQ(p[0], KMT_DMABUF_FILL);
		CHECK_EQ(p[2 * page + 5], 0x99);
		CHECK_EQ(p[3 * page], KMT_DMABUF_FILL + 3);
		CHECK_OK(munmap(p, 4 * page));
	}
	/* 3 pages at page 2 of 4, 1 at page 4, 5 from the start. */
	CHECK(mmap(NULL, 3 * page, PROT_READ, MAP_SHARED, fd, 2 * page) == MAP_FAILED && errno == EINVAL);
	CHECK(mmap(NULL, page, PROT_READ, MAP_SHARED, fd, 4 * page) == MAP_FAILED && errno == EINVAL);
	CHECK(mmap(NULL, 5 * page, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL);

	/* A map outlives the descriptor and keeps the buffer listed. */
	int before = listed_buffers();
	p = mmap(NULL, page, PROT_READ, MAP_SHARED, fd, 3 * page);
	CHECK(p != MAP_FAILED);
	close(fd);
	CHECK_EQ(listed_buffers(), before);
	if (p != MAP_FAILED) {
		CHECK_EQ(p[0], KMT_DMABUF_FILL + 3);
		CHECK_OK(munmap(p, page));
	}
	CHECK_EQ(listed_buffers(), before - 1);
}

/* Wrong counts and flags are refused; the lookup refuses a closed
 * descriptor and one of another kind. */
static void refusals(int dev)
{
	CHECK_ERR(export_buffer(dev, 0, 0), EINVAL);
	CHECK_ERR(export_buffer(dev, KMT_DMABUF_MAX_PAGES + 1, 0), EINVAL);
	CHECK_ERR(export_buffer(dev, 1, O_NONBLOCK), EINVAL);
	CHECK_ERR(lookup_pages(dev, 900), EBADF);
	CHECK_ERR(lookup_pages(dev, -1), EBADF);
	int pipefd[2];
	CHECK_OK(pipe(pipefd));
	CHECK_ERR(lookup_pages(dev, pipefd[0]), EINVAL);
	close(pipefd[0]);
	close(pipefd[1]);
	CHECK_ERR(lookup_pages(dev, dev), EINVAL);
}

int main(void)
{
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int mounted_debug = mount("debugfs", DEBUG, "debugfs", 0, NULL) == 0;
	mkdir("/tmp", 01777);
	mkdir(DEVDIR, 0755);
	int mounted_dev = mount("devtmpfs", DEVDIR, "devtmpfs", 0, NULL) == 0;
	CHECK(mounted_dev);

	CHECK_EQ(load("kmt_dmabuf"), 0);
	int dev = open(DEVICE, O_RDWR);
	CHECK(dev >= 0);
	if (dev >= 0) {
		int listed = listed_buffers();
		CHECK(listed >= 0);
		seek_and_descriptor_flags(dev);
		memory_map(dev);
		refusals(dev);
		/* Every buffer went with its last reference. */
		CHECK_EQ(listed_buffers(), listed);
		/* A buffer holds the module. */
		int fd = export_buffer(dev, 1, 0);
		CHECK(fd >= 0);
		close(dev);
		CHECK_ERR(unload("kmt_dmabuf"), EAGAIN);
		close(fd);
	}
	CHECK_EQ(unload("kmt_dmabuf"), 0);

	if (mounted_dev)
		CHECK_OK(umount(DEVDIR));
	if (mounted_debug)
		CHECK_OK(umount(DEBUG));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
