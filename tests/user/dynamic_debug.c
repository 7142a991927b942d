/* The dynamic debug control file in debugfs: its header and one line per
 * print site, queries written to it switching a site's flags, the limits
 * and errors of a write, and the same text whatever size the reads. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"

#define MNT "/sys/kernel/debug"
#define CONTROL MNT "/dynamic_debug/control"
#define HEADER "# filename:lineno [module]function flags format\n"
/* A site of the in-kernel tests, always in the image. */
#define SITE "[dynamic_debug_ktest]debug_site ="

static char text[1 << 20];
static char again[1 << 20];

/* Reads the whole control file in reads of `chunk` bytes; its length. */
static size_t read_control(char *buf, size_t size, size_t chunk)
{
	int fd = open(CONTROL, O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0) {
		buf[0] = 0;
		return 0;
	}
	size_t got = 0;
	for (;;) {
		size_t want = size - 1 - got < chunk ? size - 1 - got : chunk;
		ssize_t n = read(fd, buf + got, want);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	buf[got] = 0;
	close(fd);
	return got;
}

/* The flags the control file shows for the test site, or "" without it. */
static const char *site_flags(void)
{
	static char flags[16];
	read_control(text, sizeof(text), sizeof(text));
	flags[0] = 0;
	const char *line = strstr(text, SITE);
	if (line)
		sscanf(line + strlen(SITE), "%15s", flags);
	return flags;
}

/* One write of the whole query; the write's result, errno on failure. */
static ssize_t write_query(const char *query, size_t len)
{
	int fd = open(CONTROL, O_WRONLY);
	CHECK(fd >= 0);
	errno = 0;
	ssize_t n = write(fd, query, len);
	int saved = errno;
	close(fd);
	errno = saved;
	return n;
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted_sys || errno == EBUSY || errno == EEXIST);
	CHECK_OK(mount("debugfs", MNT, "debugfs", 0, NULL));

	struct stat st;
	CHECK_OK(stat(CONTROL, &st));
	CHECK(S_ISREG(st.st_mode));
	CHECK_EQ(st.st_mode & 07777, 0644);

	/* The header, then the sites; the test site with its format quoted
	 * and its newline escaped. */
	size_t len = read_control(text, sizeof(text), sizeof(text));
	CHECK(len > strlen(HEADER));
	CHECK(strncmp(text, HEADER, strlen(HEADER)) == 0);
	const char *line = strstr(text, SITE);
	CHECK(line != NULL);
	if (line) {
		const char *end = strchr(line, '\n');
		const char *format = strstr(line, " \"dynamic debug ktest site %d\\012\"\n");
		CHECK(end != NULL && format != NULL && format < end);
	}

	/* The same text read a few bytes at a time: a pass resumed at every
	 * read shows each site once, in the same order. */
	size_t small = read_control(again, sizeof(again), 7);
	CHECK_EQ(small, len);
	CHECK(strcmp(text, again) == 0);

	static const char set[] = "module dynamic_debug_ktest =pmf";
	CHECK_EQ(write_query(set, strlen(set)), (ssize_t)strlen(set));
	CHECK(strcmp(site_flags(), "pmf") == 0);
	static const char less[] = "func debug_site file dynamic_debug_ktest.cpp -m";
	CHECK_EQ(write_query(less, strlen(less)), (ssize_t)strlen(less));
	CHECK(strcmp(site_flags(), "pf") == 0);
	static const char clear[] = "module dynamic_debug_ktest =_";
	CHECK_EQ(write_query(clear, strlen(clear)), (ssize_t)strlen(clear));
	CHECK(strcmp(site_flags(), "_") == 0);

	/* An empty write does nothing. */
	CHECK_EQ(write_query("", 0), 0);

	/* A bad query fails the write, but the good one after it still runs. */
	static const char mixed[] = "module dynamic_debug_ktest line 9-3 +p; module dynamic_debug_ktest +t";
	CHECK_EQ(write_query(mixed, strlen(mixed)), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK(strcmp(site_flags(), "t") == 0);
	CHECK_EQ(write_query(clear, strlen(clear)), (ssize_t)strlen(clear));

	/* 4095 bytes are taken, 4096 refused. */
	static char big[4096];
	memset(big, ' ', sizeof(big));
	memcpy(big, clear, strlen(clear));
	CHECK_EQ(write_query(big, 4095), 4095);
	CHECK_EQ(write_query(big, 4096), -1);
	CHECK_EQ(errno, E2BIG);
	CHECK(strcmp(site_flags(), "_") == 0);

	CHECK_OK(umount(MNT));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
