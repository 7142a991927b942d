/*
 * Module requests as programs cause them: mounting a file-system type the
 * kernel does not know runs the module loader (the test archive's
 * /sbin/modprobe, which logs its words) with the environment the kernel
 * gives it and the type as one argument after "--", and the mount fails
 * with ENODEV once the loader finds nothing. Type names that would mislead
 * the loader (white space, control characters, a path) never reach it.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"

#define LOG "/tmp/modprobe.log"
#define MNT "/tmp/modules-mnt"

static char log_text[8192];

static long read_log(void)
{
	memset(log_text, 0, sizeof(log_text));
	int fd = open(LOG, O_RDONLY);
	if (fd < 0)
		return 0;
	long n = read(fd, log_text, sizeof(log_text) - 1);
	close(fd);
	return n < 0 ? 0 : n;
}

int main(void)
{
	mkdir(MNT, 0755);
	unlink(LOG);

	CHECK_ERR(mount("none", MNT, "kmodtest", 0, NULL), ENODEV);
	CHECK(read_log() > 0);
	CHECK(strstr(log_text, "[/sbin/modprobe][-q][--][fs-kmodtest] |[HOME=/][TERM=varno]"
			       "[PATH=/sbin:/usr/sbin:/bin:/usr/bin]\n") != NULL);
	if (check_failures)
		printf("log: %s\n", log_text);

	/* A sub-type asks for its main type only. */
	CHECK_ERR(mount("none", MNT, "kmodsub.inner", 0, NULL), ENODEV);
	read_log();
	CHECK(strstr(log_text, "[--][fs-kmodsub] |") != NULL);

	/* Refused names: the loader is not run for them. */
	unlink(LOG);
	const char *refused[] = {"kmod test", "kmod\ttab", "a/b", "x/y.z", "kmod\n", "kmod\033"};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		CHECK_ERR(mount("none", MNT, refused[i], 0, NULL), ENODEV);
	CHECK_EQ(read_log(), 0);
	if (log_text[0])
		printf("log: %s\n", log_text);
	return check_result();
}
