/*
 * TCP sockets through the socket calls over 127.0.0.1: the errors of
 * connect, listen and accept; bind conflicts and SO_REUSEADDR; data both
 * ways and an orderly close; busybox nc as client and server; busybox
 * httpd serving a file to busybox wget.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "inet_util.h"
#include "busybox_run.h"

/* A listener on 127.0.0.1 at a port of the kernel's choice. */
static int listener(int *port)
{
	int fd = tcp_socket();
	struct sockaddr_in sin = loopback(0);
	CHECK_OK(bind(fd, (struct sockaddr *)&sin, sizeof(sin)));
	CHECK_OK(listen(fd, 8));
	socklen_t len = sizeof(sin);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&sin, &len));
	*port = ntohs(sin.sin_port);
	return fd;
}

static int connect_to(int port)
{
	int fd = tcp_socket();
	struct sockaddr_in sin = loopback(port);
	CHECK_OK(connect(fd, (struct sockaddr *)&sin, sizeof(sin)));
	return fd;
}

static void errno_table(void)
{
	int port;
	int lfd = listener(&port);
	int cfd = connect_to(port);
	int afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);
	struct sockaddr_in sin = loopback(port);

	/* A port nobody listens on answers with a reset. */
	int closed_port;
	int gone = listener(&closed_port);
	close(gone);
	int fd = tcp_socket();
	struct sockaddr_in closed = loopback(closed_port);
	CHECK_ERR(connect(fd, (struct sockaddr *)&closed, sizeof(closed)), ECONNREFUSED);
	close(fd);

	CHECK_ERR(connect(cfd, (struct sockaddr *)&sin, sizeof(sin)), EISCONN);
	CHECK_ERR(listen(cfd, 1), EINVAL);
	CHECK_ERR(accept(cfd, NULL, NULL), EINVAL);

	/* An empty accept queue of a non-blocking listener. */
	CHECK_OK(fcntl(lfd, F_SETFL, O_NONBLOCK));
	CHECK_ERR(accept(lfd, NULL, NULL), EAGAIN);

	/* A listener's port is not shared; SO_REUSEADDR does not change that. */
	fd = tcp_socket();
	int one = 1;
	CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)));
	CHECK_ERR(bind(fd, (struct sockaddr *)&sin, sizeof(sin)), EADDRINUSE);
	close(fd);

	/* A TCP-level option that does not exist. */
	int v = 1;
	CHECK_ERR(setsockopt(cfd, IPPROTO_TCP, 99, &v, sizeof(v)), ENOPROTOOPT);

	close(afd);
	close(cfd);
	close(lfd);
}

static void data_both_ways(void)
{
	int port;
	int lfd = listener(&port);
	int cfd = connect_to(port);
	int afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);

	ping_pong(cfd, afd, "ping over loopback");
	char buf[64];

	/* An orderly close reads as end of file on the other side. */
	close(cfd);
	CHECK_EQ(read(afd, buf, sizeof(buf)), 0L);
	close(afd);
	close(lfd);
}

/* busybox nc as the server: what a client sends comes out of nc. */
static void nc_server(void)
{
	int port;
	int probe = listener(&port);
	close(probe);

	int printed;
	pid_t pid = nc_listener(port, &printed);
	/* Wait for the listener by trying until it answers. */
	int cfd = -1;
	for (int tries = 0; tries < 1000 && cfd < 0; tries++) {
		cfd = tcp_socket();
		struct sockaddr_in sin = loopback(port);
		if (connect(cfd, (struct sockaddr *)&sin, sizeof(sin))) {
			close(cfd);
			cfd = -1;
			usleep(1000);
		}
	}
	CHECK(cfd >= 0);
	static const char msg[] = "through busybox nc\n";
	CHECK_EQ(write(cfd, msg, strlen(msg)), (long)strlen(msg));
	close(cfd);
	nc_listener_printed(pid, printed, msg);
}

/* busybox httpd serves a file that busybox wget fetches. */
static void httpd_and_wget(void)
{
	int port;
	int probe = listener(&port);
	close(probe);
	httpd_serves("/tmp/www", port, "127.0.0.1", "served over TCP\n");
}

int main(void)
{
	/* lo up gives it 127.0.0.1 when no earlier program did. */
	CHECK_EQ(bb("ip link set lo up"), 0);
	errno_table();
	data_both_ways();
	nc_server();
	httpd_and_wget();
	return check_failures ? 1 : 0;
}
