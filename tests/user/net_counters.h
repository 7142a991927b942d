/*
 * Counters files of the network stack (/proc/net/snmp, /proc/net/netstat):
 * a line of names after a group's name, then a line of values.
 */
#ifndef VARNO_USER_NET_COUNTERS_H
#define VARNO_USER_NET_COUNTERS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file_text.h"

/* A counter of a counters file: a line of names after `group`, then one
 * of values. */
static inline long counter(const char *path, const char *group, const char *name)
{
	static char text[8192];
	if (slurp(path, text, sizeof(text)) < 0)
		return -1;
	char head[16];
	snprintf(head, sizeof(head), "%s: ", group);
	char *names = strstr(text, head);
	if (!names)
		return -1;
	char *values = strstr(names + 1, head);
	if (!values)
		return -1;
	int column = -1, i = 0;
	for (char *p = names + strlen(head); *p && *p != '\n'; i++) {
		size_t w = strcspn(p, " \n");
		if (w == strlen(name) && strncmp(p, name, w) == 0) {
			column = i;
			break;
		}
		p += w;
		if (*p == ' ')
			p++;
	}
	if (column < 0)
		return -1;
	char *p = values + strlen(head);
	for (i = 0; i < column; i++) {
		p += strcspn(p, " \n");
		if (*p == ' ')
			p++;
	}
	return strtol(p, NULL, 10);
}

#endif
