/*
 * Started by the kernel as a core handler (core_pattern "|/tests/helper-core-handler OUT ..."):
 * appends its arguments and environment to /tmp/core-handler.log, copies
 * the core from its standard input to the file OUT, and only then closes
 * its standard input, so that a dumper waiting for it (core_pipe_limit)
 * finds the core complete.
 */
#include <fcntl.h>
#include <unistd.h>

#include "helper_log.h"

int main(int argc, char **argv)
{
	int logged = log_invocation("/tmp/core-handler.log", argc, argv);
	if (logged)
		return logged;
	if (argc < 2)
		return 4;
	int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (out < 0)
		return 5;
	char buf[4096];
	ssize_t n;
	while ((n = read(0, buf, sizeof(buf))) > 0)
		if (write(out, buf, (size_t)n) != n)
			return 6;
	if (n < 0 || close(out))
		return 7;
	close(0);
	return 0;
}
