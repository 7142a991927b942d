/*
 * Leak checks for the user-space test programs: the sockets in use, the
 * objects of a slab cache in use, and a bad-input table run again and
 * again with nothing left behind.
 */
#ifndef VARNO_USER_LEAK_CHECK_H
#define VARNO_USER_LEAK_CHECK_H

#include <fcntl.h>
#include <time.h>

#include "check.h"

/* A number after `key` in /proc/net/sockstat; -1 when absent. */
static long sockstat(const char *key)
{
	static char text[1024];
	int fd = open("/proc/net/sockstat", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = 0;
	const char *p = strstr(text, key);
	return p ? strtol(p + strlen(key), NULL, 10) : -1;
}

/* A cache's line of /proc/slabinfo: objects in use and the array
 * tunables; 0 when found. */
static int slab_line(const char *name, long *active, int *limit, int *batch, int *shared)
{
	static char text[32768];
	int fd = open("/proc/slabinfo", O_RDONLY);
	if (fd < 0)
		return -1;
	size_t have = 0;
	long n;
	while (have < sizeof(text) - 1 && (n = read(fd, text + have, sizeof(text) - 1 - have)) > 0)
		have += (size_t)n;
	close(fd);
	text[have] = 0;
	size_t len = strlen(name);
	for (char *line = text; line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
		if (strncmp(line, name, len) || line[len] != ' ')
			continue;
		*active = strtol(line + len, NULL, 10);
		char *t = strstr(line, ": tunables");
		return t && sscanf(t, ": tunables %d %d %d", limit, batch, shared) == 3 ? 0 : -1;
	}
	return -1;
}

static void slab_tune(const char *name, int limit, int batch, int shared)
{
	char line[128];
	int len = snprintf(line, sizeof(line), "%s %d %d %d", name, limit, batch, shared);
	int fd = open("/proc/slabinfo", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, line, (size_t)len), len);
	close(fd);
}

/* The bad-input table, run four times, leaves nothing behind: as many
 * sockets, sockets of the family listed (`listed`) and open files as
 * before, and as many packet buffers and file records in use. The caches'
 * per-processor arrays are cut to one object meanwhile, so that their
 * counts move only with what is really in use (one object of slack). */
static void bad_input_leaves_nothing(void (*table)(void), long (*listed)(void))
{
	static const char *const caches[] = {"skbuff_head_cache", "filp"};
	enum { CACHES = sizeof(caches) / sizeof(caches[0]) };
	long active[CACHES];
	int tunables[CACHES][3];
	for (int i = 0; i < CACHES; i++) {
		CHECK_EQ(slab_line(caches[i], &active[i], &tunables[i][0], &tunables[i][1], &tunables[i][2]), 0);
		slab_tune(caches[i], 1, 1, 0);
		int l, b, sh;
		CHECK_EQ(slab_line(caches[i], &active[i], &l, &b, &sh), 0);
	}
	/* The socket counts are the whole machine's, and sockets that earlier
	 * programs left to the kernel (a namespace's own sockets, freed by
	 * its clean-up a while after it ends) may go meanwhile. A leak shows
	 * in every pass; a pass in which nothing else changed them must show
	 * exactly the counts it started from. */
	long sockets = 0, family_sockets = 0, sockets_after = -1, family_after = -1;
	const int fd_probe = dup(0);
	close(fd_probe);
	for (int pass = 0; pass < 5; pass++) {
		sockets = sockstat("sockets: used ");
		family_sockets = listed();
		for (int round = 0; round < 4; round++)
			table();
		sockets_after = sockstat("sockets: used ");
		family_after = listed();
		if (sockets_after == sockets && family_after == family_sockets)
			break;
	}
	CHECK(sockets > 0);
	CHECK_EQ(sockets_after, sockets);
	CHECK_EQ(family_after, family_sockets);
	/* No descriptor was left open: the lowest free one is the same. */
	const int fd_after = dup(0);
	CHECK_EQ(fd_after, fd_probe);
	close(fd_after);
	for (int i = 0; i < CACHES; i++) {
		/* Files are freed a grace period after their last close:
		 * wait for the count to come down. */
		long now = -1;
		int l, b, sh;
		for (int wait = 0; wait < 3000; wait++) {
			CHECK_EQ(slab_line(caches[i], &now, &l, &b, &sh), 0);
			if (now - active[i] <= 1)
				break;
			struct timespec ts = {0, 10 * 1000 * 1000};
			nanosleep(&ts, NULL);
		}
		if (now - active[i] > 1) {
			printf("%s: %ld objects in use before, %ld after\n", caches[i], active[i], now);
			CHECK(0);
		}
		slab_tune(caches[i], tunables[i][0], tunables[i][1], tunables[i][2]);
	}
}

#endif
