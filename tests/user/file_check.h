/*
 * The check that a small text file (proc, sysfs, a device's attribute)
 * reads exactly as expected, for the test programs.
 */
#ifndef VARNO_USER_FILE_CHECK_H
#define VARNO_USER_FILE_CHECK_H

#include <stdio.h>
#include <string.h>

#include "check.h"
#include "file_text.h"

/* Counts a failure, with what was read, unless path reads exactly want;
 * a file that cannot be opened fails (a read error ends the text
 * where it stopped, as in read_text). */
static inline void check_file_text(const char *path, const char *want)
{
	const char *got = read_text_or_null(path);
	if (got && strcmp(got, want) == 0)
		return;
	printf("%s: \"%s\", expected \"%s\"\n", path, got ? got : "(unreadable)", want);
	check_failures++;
}

#endif
