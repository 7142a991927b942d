/* Setting a sysctl that a test depends on: a write that cannot be made is
 * said and counted as a failure. */
#ifndef VARNO_USER_SYSCTL_SET_H
#define VARNO_USER_SYSCTL_SET_H

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "file_text.h"

static inline void set_sysctl(const char *path, const char *value)
{
	if (write_text(path, value) != 0) {
		printf("cannot write %s: %s\n", path, strerror(errno));
		check_failures++;
	}
}

#endif
