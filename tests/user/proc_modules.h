/*
 * The modules /proc/modules lists.
 */
#ifndef VARNO_USER_PROC_MODULES_H
#define VARNO_USER_PROC_MODULES_H

#include <string.h>

#include "file_text.h"

/* The module has its line in /proc/modules. */
static inline int module_listed(const char *name)
{
	const char *modules = read_text("/proc/modules");
	size_t len = strlen(name);
	for (const char *p = modules; (p = strstr(p, name)) != NULL; p++)
		if ((p == modules || p[-1] == '\n') && p[len] == ' ')
			return 1;
	return 0;
}

#endif
