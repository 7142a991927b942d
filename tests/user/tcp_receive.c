/*
 * Reading from TCP sockets over 127.0.0.1: data arrives in order and
 * whole, a peek leaves it queued, the peer's FIN reads as end of stream
 * after the data, poll reports it as readable and read-hang-up but not
 * hang-up, the bytes-readable ioctl does not count the FIN, and the read
 * errors of sockets that cannot read; urgent data signals the owner.
 * With path-MTU probing always on, a bulk transfer that starts at the
 * probing floor's MSS arrives whole and leaves with a larger MSS.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/tcp.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"
#include "tcp_loopback.h"
#include "busybox_run.h"

/* Reads exactly len bytes (the stream may deliver them in pieces). */
static int read_all(int fd, char *buf, int len)
{
	int got = 0;
	while (got < len) {
		ssize_t n = read(fd, buf + got, len - got);
		if (n <= 0)
			return got;
		got += (int)n;
	}
	return got;
}

static void data_peek_and_end_of_stream(int lfd, int port)
{
	int client, server;
	char buf[64];
	connected_pair(lfd, port, &client, &server);

	CHECK_EQ(write(client, "0123456789", 10), 10);
	CHECK_OK(shutdown(client, SHUT_WR));

	/* Wait for the FIN itself: readable with read-hang-up, no hang-up
	 * while our own direction is open. */
	struct pollfd p = {.fd = server, .events = POLLIN | POLLRDHUP};
	for (;;) {
		CHECK_EQ(poll(&p, 1, -1), 1);
		if (p.revents & POLLRDHUP)
			break;
	}
	CHECK(p.revents & POLLIN);
	CHECK(!(p.revents & POLLHUP));

	int avail = -1;
	CHECK_OK(ioctl(server, FIONREAD, &avail));
	CHECK_EQ(avail, 10);

	CHECK_EQ(recv(server, buf, 4, MSG_PEEK), 4);
	CHECK(memcmp(buf, "0123", 4) == 0);
	CHECK_EQ(read_all(server, buf, 10), 10);
	CHECK(memcmp(buf, "0123456789", 10) == 0);
	CHECK_EQ(read(server, buf, sizeof(buf)), 0);
	CHECK_ERR(recv(server, buf, 1, MSG_OOB), EINVAL);

	/* The other direction still carries data, then its own end. */
	CHECK_EQ(write(server, "reply", 5), 5);
	CHECK_OK(close(server));
	CHECK_EQ(read_all(client, buf, 5), 5);
	CHECK(memcmp(buf, "reply", 5) == 0);
	CHECK_EQ(read(client, buf, sizeof(buf)), 0);
	CHECK_OK(close(client));
}

/* Sends TOTAL patterned bytes from client to server and checks them;
 * returns the client's MSS after the transfer. */
static int bulk_in_order(int lfd, int port)
{
	enum { TOTAL = 256 * 1024 };
	int client, server;
	connected_pair(lfd, port, &client, &server);
	pid_t pid = fork();
	if (pid == 0) {
		static unsigned char out[TOTAL];
		for (int i = 0; i < TOTAL; i++)
			out[i] = (unsigned char)(i * 7 + i / 251);
		_exit(write(client, out, TOTAL) == TOTAL ? 0 : 1);
	}
	static unsigned char in[TOTAL];
	CHECK_EQ(read_all(server, (char *)in, TOTAL), TOTAL);
	int bad = 0;
	for (int i = 0; i < TOTAL; i++)
		bad += in[i] != (unsigned char)(i * 7 + i / 251);
	CHECK_EQ(bad, 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	int mss = -1;
	socklen_t mss_len = sizeof(mss);
	CHECK_OK(getsockopt(client, IPPROTO_TCP, TCP_MAXSEG, &mss, &mss_len));
	close(client);
	close(server);
	return mss;
}

/* Probing always on ("tcp_mtu_probing" 2) starts a connection at the
 * floor of "tcp_base_mss" (512); probes built from the queued data carry
 * it intact, and the acknowledged ones raise the MSS. */
static void bulk_in_order_while_probing_the_path_mtu(int lfd, int port, int plain_mss)
{
	const char *setting = "/proc/sys/net/ipv4/tcp_mtu_probing";
	CHECK_OK(write_text(setting, "2"));
	const int mss = bulk_in_order(lfd, port);
	CHECK_OK(write_text(setting, "0"));
	/* Above the floor, below what the loopback MTU gives at once: the
	 * MSS climbed by probes. */
	CHECK(mss > 512);
	CHECK(mss < plain_mss);
}

static void read_errors(int lfd)
{
	char c;
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	CHECK_ERR(recv(fd, &c, 1, 0), ENOTCONN);
	CHECK_ERR(recv(lfd, &c, 1, 0), ENOTCONN);
	int avail;
	CHECK_ERR(ioctl(lfd, FIONREAD, &avail), EINVAL);
	close(fd);
}

static void nonblocking_read_without_data(int lfd, int port)
{
	int client, server;
	char c;
	connected_pair(lfd, port, &client, &server);
	CHECK_ERR(recv(server, &c, 1, MSG_DONTWAIT), EAGAIN);
	close(client);
	close(server);
}

/* Urgent data: the owner of the receiving socket's file gets SIGURG, and
 * the urgent byte reads apart from the stream. The signal comes when the
 * segment is taken in, which need not be within the sender's call: the
 * wait is for the signal, bounded only so that a lost one fails. */
static void urgent_data_signals_the_owner(int lfd, int port)
{
	int client, server;
	char buf[8];
	connected_pair(lfd, port, &client, &server);
	sigset_t urg;
	sigemptyset(&urg);
	sigaddset(&urg, SIGURG);
	CHECK_OK(sigprocmask(SIG_BLOCK, &urg, NULL));
	CHECK_OK(fcntl(server, F_SETOWN, getpid()));

	CHECK_EQ(send(client, "ab", 2, 0), 2);
	CHECK_EQ(send(client, "!", 1, MSG_OOB), 1);
	const struct timespec bound = {30, 0};
	CHECK_EQ(sigtimedwait(&urg, NULL, &bound), SIGURG);
	CHECK_EQ(read_all(server, buf, 2), 2);
	CHECK(!memcmp(buf, "ab", 2));
	CHECK_EQ(recv(server, buf, 1, MSG_OOB), 1);
	CHECK_EQ(buf[0], '!');
	CHECK_OK(sigprocmask(SIG_UNBLOCK, &urg, NULL));
	CHECK_OK(close(server));
	CHECK_OK(close(client));
}

int main(void)
{
	test_mount_kept("/proc", 0755, "proc");
	CHECK_EQ(bb("ifconfig lo up"), 0);
	int port;
	int lfd = listener(&port);
	read_errors(lfd);
	data_peek_and_end_of_stream(lfd, port);
	nonblocking_read_without_data(lfd, port);
	const int plain_mss = bulk_in_order(lfd, port);
	bulk_in_order_while_probing_the_path_mtu(lfd, port, plain_mss);
	urgent_data_signals_the_owner(lfd, port);
	close(lfd);
	return check_result();
}
