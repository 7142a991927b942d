/*
 * The release agent of the control-group tests: appends one line with its
 * arguments and its environment to /tmp/cgroup-agent.log, each word in
 * brackets.
 */
#include "helper_log.h"

int main(int argc, char **argv)
{
	return log_invocation("/tmp/cgroup-agent.log", argc, argv);
}
