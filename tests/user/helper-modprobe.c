/*
 * Installed as /sbin/modprobe in the test archive: appends one line with
 * its arguments and its environment to /tmp/modprobe.log, each word in
 * brackets, and answers as a loader that has no such module (status 1).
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
	return 1;
}
