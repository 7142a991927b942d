/*
 * Installed as /sbin/request-key in the test archive: appends its
 * arguments and environment, each in brackets, to /tmp/request-key.log,
 * takes on the authority to instantiate the key it was started for, and
 * instantiates it with "made by helper" (from two segments, "made by iov",
 * when its description contains "iov"), or negates it when the description
 * contains "negate".
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "helper_log.h"

int main(int argc, char **argv)
{
	int logged = log_invocation("/tmp/request-key.log", argc, argv);
	if (logged)
		return logged;
	if (argc != 8)
		return 4;

	long key = strtol(argv[2], NULL, 10);
	if (syscall(SYS_keyctl, 16, key) <= 0) /* assume authority: the authorisation key */
		return 5;
	char desc[256] = "";
	if (syscall(SYS_keyctl, 6, key, desc, sizeof(desc) - 1) < 0)
		return 6;
	if (strstr(desc, "negate"))
		return syscall(SYS_keyctl, 13, key, 30, 0) == 0 ? 0 : 7;
	if (strstr(desc, "iov")) {
		struct iovec iov[2] = {{(void *)"made ", 5}, {(void *)"by iov", 6}};
		return syscall(SYS_keyctl, 20, key, iov, 2, 0) == 0 ? 0 : 9;
	}
	static const char payload[] = "made by helper";
	return syscall(SYS_keyctl, 12, key, payload, sizeof(payload) - 1, 0) == 0 ? 0 : 8;
}
