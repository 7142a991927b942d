/*
 * Swap areas as user space sees them: busybox's mkswap, swapon (with -p),
 * swapoff and free; /proc/swaps and /proc/meminfo; areas without a
 * priority getting -1, -2 and moving up when one goes; and every refusal
 * of swapon and swapoff with its error (flags, priority, permission, a
 * busy area, paths that are no device or file, tmpfs files and headers
 * that fail a check).
 */
#include <fcntl.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "busybox_run.h"
#include "check.h"
#include "test_mounts.h"
#include "tblk_disk.h"
#include "file_text.h"

#define DEVDIR "/tmp/swap-dev"
#define DEBUGDIR "/tmp/swap-debug"
#define CONTROL DEBUGDIR "/tblk/control"
#define TMPDIR "/tmp/swap-tmpfs"
/* Each test disk: 4 MiB. */
#define DISK_SECTORS 8192
#define DISK_PAGES (DISK_SECTORS / 8)

static long swapon(const char *path, int flags) { return syscall(SYS_swapon, path, flags); }
static long swapoff(const char *path) { return syscall(SYS_swapoff, path); }

/* Adds a tblk disk and names its node in dev; 0 or -1. */
static int add_disk(char *dev, size_t size)
{
	char line[64];
	snprintf(line, sizeof(line), "add capacity=%d", DISK_SECTORS);
	return tblk_add_node(CONTROL, line, DEVDIR, dev, size);
}

/* The swap header written by hand: native or swapped byte order. */
struct header {
	unsigned char bytes[4096];
	int swapped;
};

static void put32(struct header *h, unsigned int offset, uint32_t v)
{
	if (h->swapped)
		v = __builtin_bswap32(v);
	memcpy(&h->bytes[offset], &v, 4);
}

static void make_header(struct header *h, int swapped, uint32_t version, uint32_t last_page, uint32_t nr_bad,
			const uint32_t *bad)
{
	memset(h, 0, sizeof(*h));
	h->swapped = swapped;
	memcpy(&h->bytes[4086], "SWAPSPACE2", 10);
	put32(h, 1024, version);
	put32(h, 1028, last_page);
	put32(h, 1032, nr_bad);
	for (uint32_t i = 0; bad && i < nr_bad && i < 637; i++)
		put32(h, 1536 + 4 * i, bad[i]);
}

static int write_header(const char *dev, const struct header *h)
{
	int fd = open(dev, O_WRONLY);
	if (fd < 0)
		return -1;
	int ok = pwrite(fd, h->bytes, sizeof(h->bytes), 0) == (ssize_t)sizeof(h->bytes) && fsync(fd) == 0;
	close(fd);
	return ok ? 0 : -1;
}

/* The line of /proc/swaps for path, or NULL. */
static const char *swaps_line(const char *path, char *buf, size_t size)
{
	if (slurp("/proc/swaps", buf, size) <= 0)
		return NULL;
	char *line = strstr(buf, path);
	if (!line)
		return NULL;
	char *end = strchr(line, '\n');
	if (end)
		*end = '\0';
	return line;
}

/* mkswap, swapon, /proc/swaps, free and meminfo, swapoff; a priority asked
 * for (the system's busybox has no -p, so through the call). */
static void busybox_commands(const char *dev)
{
	CHECK_EQ(bb("busybox mkswap %s", dev), 0);
	long total_before = file_field("/proc/meminfo", "SwapTotal");
	CHECK_EQ(bb("busybox swapon %s", dev), 0);
	if (strlen(out))
		printf("busybox swapon: %s\n", out);
	char buf0[4096];
	const char *line0 = swaps_line(dev, buf0, sizeof(buf0));
	CHECK(line0 && !strcmp(line0 + strlen(line0) - 3, "\t-1"));
	CHECK_EQ(bb("busybox swapoff %s", dev), 0);
	CHECK_OK(swapon(dev, 0x8000 | 5));

	char buf[4096];
	CHECK(slurp("/proc/swaps", buf, sizeof(buf)) > 0);
	static const char header[] = "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n";
	CHECK(strncmp(buf, header, strlen(header)) == 0);
	const char *line = swaps_line(dev, buf, sizeof(buf));
	CHECK(line != NULL);
	if (line) {
		/* The path is padded to 40 columns before the type. */
		char want[160];
		int pad = (int)(40 - strlen(dev));
		snprintf(want, sizeof(want), "%s%*s%s\t%u\t%u\t%d", dev, pad > 0 ? pad : 1, " ", "partition",
			 (DISK_PAGES - 1) * 4, 0, 5);
		CHECK(strcmp(line, want) == 0);
		if (strcmp(line, want))
			printf("/proc/swaps line \"%s\", expected \"%s\"\n", line, want);
	}
	CHECK_EQ(file_field("/proc/meminfo", "SwapTotal"), total_before + (DISK_PAGES - 1) * 4);
	CHECK(file_field("/proc/meminfo", "SwapFree") >= (DISK_PAGES - 1) * 4 - 16);

	CHECK_EQ(bb("busybox free"), 0);
	char *swap = strstr(out, "Swap:");
	CHECK(swap != NULL);
	if (swap)
		CHECK(strtol(swap + 5, NULL, 10) >= (DISK_PAGES - 1) * 4);

	/* Active already: -EBUSY. */
	CHECK_ERR(swapon(dev, 0), EBUSY);

	CHECK_EQ(bb("busybox swapoff %s", dev), 0);
	CHECK(swaps_line(dev, buf, sizeof(buf)) == NULL);
	CHECK_EQ(file_field("/proc/meminfo", "SwapTotal"), total_before);
	/* Off already: -EINVAL. */
	CHECK_ERR(swapoff(dev), EINVAL);
}

/* Areas without a priority get -1, -2; switching off -1 moves -2 up. */
static void default_priorities(const char *a, const char *b)
{
	CHECK_EQ(bb("busybox mkswap %s", a), 0);
	CHECK_EQ(bb("busybox mkswap %s", b), 0);
	CHECK_OK(swapon(a, 0));
	CHECK_OK(swapon(b, 0));
	char buf[4096];
	const char *la = swaps_line(a, buf, sizeof(buf));
	CHECK(la && !strcmp(la + strlen(la) - 3, "\t-1"));
	char buf2[4096];
	const char *lb = swaps_line(b, buf2, sizeof(buf2));
	CHECK(lb && !strcmp(lb + strlen(lb) - 3, "\t-2"));
	CHECK_OK(swapoff(a));
	lb = swaps_line(b, buf2, sizeof(buf2));
	CHECK(lb && !strcmp(lb + strlen(lb) - 3, "\t-1"));
	if (lb && strcmp(lb + strlen(lb) - 3, "\t-1"))
		printf("after swapoff: \"%s\"\n", lb);
	CHECK_OK(swapoff(b));
}

/* Headers that fail a check, in both byte orders where it matters. */
static void bad_headers(const char *dev)
{
	static const uint32_t bad_zero[] = {0};
	static const uint32_t bad_past[] = {DISK_PAGES};
	static uint32_t many[638];
	for (int i = 0; i < 638; i++)
		many[i] = 1 + (uint32_t)i % 100;
	static const struct {
		const char *name;
		int swapped;
		uint32_t version, last_page, nr_bad;
		const uint32_t *bad;
		int err;
	} cases[] = {
		{"version 2", 0, 2, DISK_PAGES - 1, 0, NULL, EINVAL},
		{"last page 0", 0, 1, 0, 0, NULL, EINVAL},
		{"past the device", 0, 1, DISK_PAGES * 2, 0, NULL, EINVAL},
		{"bad page 0", 0, 1, DISK_PAGES - 1, 1, bad_zero, EINVAL},
		{"bad page past last_page", 1, 1, DISK_PAGES - 2, 1, bad_past, EINVAL},
		{"638 bad pages", 0, 1, DISK_PAGES - 1, 638, many, EINVAL},
		{"638 bad pages, other byte order", 1, 1, DISK_PAGES - 1, 638, many, EINVAL},
		{"other byte order", 1, 1, DISK_PAGES - 1, 2, many, 0},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct header h;
		make_header(&h, cases[i].swapped, cases[i].version, cases[i].last_page, cases[i].nr_bad, cases[i].bad);
		CHECK_OK(write_header(dev, &h));
		errno = 0;
		long r = swapon(dev, 0);
		int e = errno;
		if (cases[i].err) {
			CHECK(r == -1 && e == cases[i].err);
		} else {
			CHECK(r == 0);
			char buf[4096];
			const char *line = swaps_line(dev, buf, sizeof(buf));
			/* Two bad pages and the header are not usable. */
			char size[32];
			snprintf(size, sizeof(size), "\t%u\t", (DISK_PAGES - 3) * 4);
			CHECK(line && strstr(line, size));
			if (r == 0)
				CHECK_OK(swapoff(dev));
		}
		if ((r == 0) != (cases[i].err == 0))
			printf("header \"%s\": swapon gave %ld errno %d\n", cases[i].name, r, e);
	}
	/* No signature at all. */
	struct header h;
	memset(&h, 0, sizeof(h));
	CHECK_OK(write_header(dev, &h));
	CHECK_ERR(swapon(dev, 0), EINVAL);
}

/* Refusals that come before any header is read. */
static void bad_calls(const char *dev)
{
	CHECK_EQ(bb("busybox mkswap %s", dev), 0);
	CHECK_ERR(swapon(dev, 0x80000), EINVAL);	/* a flag outside the mask */
	CHECK_ERR(swapon(dev, -1), EINVAL);
	CHECK_ERR(swapon("/nonexistent/swap", 0), ENOENT);
	CHECK_ERR(swapon("/dev/null", 0), EINVAL);	/* a character device */
	CHECK_ERR(swapon("/tmp", 0), EISDIR);		/* a directory cannot be opened read-write */
	CHECK_ERR(swapoff("/dev/null"), EINVAL);	/* not an area */
	CHECK_ERR(swapoff("/nonexistent/swap"), ENOENT);

	/* A tmpfs file is refused, even with a good header. */
	mkdir(TMPDIR, 0755);
	CHECK_OK(mount("tmpfs", TMPDIR, "tmpfs", 0, "size=8m"));
	int fd = open(TMPDIR "/file", O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	CHECK_OK(ftruncate(fd, 1 << 20));
	close(fd);
	CHECK_EQ(bb("busybox mkswap " TMPDIR "/file"), 0);
	CHECK_ERR(swapon(TMPDIR "/file", 0), EINVAL);
	umount(TMPDIR);

	/* Not an administrator: -EPERM for both calls. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		errno = 0;
		int a = swapon(dev, 0) == -1 && errno == EPERM;
		errno = 0;
		int b = swapoff(dev) == -1 && errno == EPERM;
		_exit(a && b ? 0 : 1);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* After all of these, the area still goes on and off. */
	CHECK_OK(swapon(dev, 0x8000 | 32767));
	CHECK_OK(swapoff(dev));
}

int main(void)
{
	test_mount_unless("/sys/block", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	test_mount(DEVDIR, 0755, "devtmpfs");
	test_mount(DEBUGDIR, 0755, "debugfs");

	char a[64], b[64];
	CHECK_OK(add_disk(a, sizeof(a)));
	CHECK_OK(add_disk(b, sizeof(b)));
	if (!check_failures) {
		busybox_commands(a);
		default_priorities(a, b);
		bad_headers(a);
		bad_calls(a);
	}

	test_unmount_all();
	return check_result();
}
