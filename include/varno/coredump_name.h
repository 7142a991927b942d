// Core dumps: the expansion of the core_pattern setting.
#pragma once

#include <varno/types.h>

// What the specifiers of core_pattern expand to, gathered by the dumper.
struct core_name_facts {
	int pid;		  // %p: the thread group, in its own PID namespace
	int global_pid;		  // %P: the thread group, in the initial namespace
	unsigned int uid;	  // %u: real user id, global value
	unsigned int gid;	  // %g: real group id, global value
	int dumpable;		  // %d: dumpable mode, 0..2
	long signr;		  // %s
	unsigned long time;	  // %t: seconds since the epoch
	const char *hostname;	  // %h
	const char *comm;	  // %e
	const char *exe_path;	  // %E; null when there is no executable file
	unsigned long core_limit; // %c: soft RLIMIT_CORE
	bool core_uses_pid;
};

extern "C" {
// Expands pattern into buf as words, each ended by a zero byte. A pattern
// beginning with "|" names a handler: the rest is split into words at
// white space first and each word is expanded in place, so that nothing
// substituted (a task or host name with spaces in it) can add an argument.
// Any other pattern is one file name. Returns the bytes used, or -ENOSPC
// when size is too small, with *needed the size that fits.
long core_pattern_expand(const char *pattern, const struct core_name_facts *facts, char *buf, size_t size,
			 size_t *needed, int *argc, bool *is_pipe);
}
