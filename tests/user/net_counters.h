/*
 * Counters files of the network stack (/proc/net/snmp, /proc/net/netstat):
 * a line of names after a group's name, then a line of values; and the
 * devices' counters of /proc/net/dev, a line a device.
 */
#ifndef VARNO_USER_NET_COUNTERS_H
#define VARNO_USER_NET_COUNTERS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file_text.h"

/* The text just after the first `head` of the file at path, read whole
 * into text (size bytes): NULL where the file or the head is missing. */
static inline char *after_head(const char *path, char *text, size_t size, const char *head)
{
	if (slurp(path, text, size) < 0)
		return NULL;
	char *p = strstr(text, head);
	return p ? p + strlen(head) : NULL;
}

/* A counter of a counters file: a line of names after `group`, then one
 * of values. */
static inline long counter(const char *path, const char *group, const char *name)
{
	static char text[8192];
	char head[16];
	snprintf(head, sizeof(head), "%s: ", group);
	char *names = after_head(path, text, sizeof(text), head);
	if (!names)
		return -1;
	char *values = strstr(names, head);
	if (!values)
		return -1;
	int column = -1, i = 0;
	for (char *p = names; *p && *p != '\n'; i++) {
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

/* The number in `column` (from 1) of a device's line of /proc/net/dev:
 * 10 its transmitted packets, 12 its transmit drops. */
static inline long dev_counter(const char *dev, int column)
{
	/* Room for the devices earlier programs left behind. */
	static char text[65536];
	char head[32];
	snprintf(head, sizeof(head), "%s:", dev);
	char *p = after_head("/proc/net/dev", text, sizeof(text), head);
	if (!p)
		return -1;
	long v = -1;
	for (int i = 0; i < column; i++)
		v = strtol(p, &p, 10);
	return v;
}

#endif
