/*
 * Installed as /sbin/modprobe in the test archive: appends one line with
 * its arguments and its environment to /tmp/modprobe.log, each word in
 * brackets, then hands the request to busybox's modprobe, which loads the
 * module from the archive's /lib/modules tree or answers as a loader that
 * has no such module (status 1).
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "helper_log.h"

int main(int argc, char **argv)
{
	int logged = log_invocation("/tmp/modprobe.log", argc, argv);
	if (logged)
		return logged;
	if (access("/bin/busybox", X_OK) != 0)
		return 1;
	argv[0] = "modprobe";
	execv("/bin/busybox", argv);
	return 1;
}
