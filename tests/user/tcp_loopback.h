/*
 * TCP over loopback for the stream tests: a listener at a port of the
 * kernel's choice and a connected pair through it. Include after check.h.
 */
#ifndef VARNO_USER_TCP_LOOPBACK_H
#define VARNO_USER_TCP_LOOPBACK_H

#include <sys/socket.h>

#include "inet_util.h"

/* A listener on 127.0.0.1 with a port of the kernel's choice. */
static inline int listener(int *port)
{
	struct sockaddr_in sin = loopback(0);
	socklen_t len = sizeof(sin);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	CHECK_OK(bind(fd, (struct sockaddr *)&sin, sizeof(sin)));
	CHECK_OK(listen(fd, 4));
	CHECK_OK(getsockname(fd, (struct sockaddr *)&sin, &len));
	*port = ntohs(sin.sin_port);
	return fd;
}

/* A connected pair: client and accepted server side. */
static inline void connected_pair(int lfd, int port, int *client, int *server)
{
	struct sockaddr_in sin = loopback(port);
	*client = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(*client >= 0);
	CHECK_OK(connect(*client, (struct sockaddr *)&sin, sizeof(sin)));
	*server = accept(lfd, NULL, NULL);
	CHECK(*server >= 0);
}

#endif
