/*
 * Moving bytes between files, pipes and TCP sockets over 127.0.0.1 without
 * read and write: sendfile from a file into a socket (whole, and from an
 * offset that is not page aligned), splice from a socket into a pipe up to
 * the end of the stream, and the refusals: a non-blocking splice with
 * nothing to read, a listening socket and a UDP socket.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "tcp_loopback.h"
#include "busybox_run.h"

#define FILE_BYTES (300 * 1000 + 17)
#define SPLICED_BYTES (200 * 1000 + 5)

static const char *const file_path = "/tcp_splice_data";

/* The byte at position i of every stream the test sends. */
static unsigned char pattern(long i)
{
	return (unsigned char)((i * 7 + (i >> 12)) & 0xff);
}

static void make_file(void)
{
	static unsigned char buf[FILE_BYTES];
	for (long i = 0; i < FILE_BYTES; i++)
		buf[i] = pattern(i);
	int fd = open(file_path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, buf, FILE_BYTES), FILE_BYTES);
	close(fd);
}

/* Reads the stream to its end; the count of bytes, and whether each was
 * pattern(first + i). */
static long read_to_end(int fd, long first, int *matches)
{
	static unsigned char buf[16384];
	long got = 0;
	*matches = 1;
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		for (ssize_t i = 0; i < n; i++)
			if (buf[i] != pattern(first + got + i))
				*matches = 0;
		got += n;
	}
	return got;
}

/* Connects a pair through the listener and forks a child that runs
 * sender(client end, arg) and exits with what it returns; the parent keeps
 * the server end in *server. The child's pid. */
static pid_t forked_sender(int lfd, int port, int (*sender)(int fd, const void *arg), const void *arg, int *server)
{
	int client;
	connected_pair(lfd, port, &client, server);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(*server);
		_exit(sender(client, arg));
	}
	close(client);
	return pid;
}

struct file_range {
	const char *what;
	long offset;
	long count;
};

/* Sends [offset, offset + count) of the file with sendfile: 0 when all of
 * it went and the offset moved past it. */
static int send_file_range(int fd, const void *arg)
{
	const struct file_range *range = arg;
	int file = open(file_path, O_RDONLY);
	off_t off = range->offset;
	long left = range->count;
	while (left > 0) {
		ssize_t n = sendfile(fd, file, &off, left);
		if (n <= 0)
			return 2;
		left -= n;
	}
	return off == range->offset + range->count ? 0 : 3;
}

/* A child sends [offset, offset + count) of the file with sendfile and
 * closes; the parent reads the stream to its end. */
static void sendfile_into_a_socket(int lfd, int port)
{
	static const struct file_range cases[] = {
		{"whole file", 0, FILE_BYTES},
		{"from an unaligned offset", 5000 + 3, 70000},
	};
	for (unsigned int c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		int server;
		pid_t pid = forked_sender(lfd, port, send_file_range, &cases[c], &server);
		int matches;
		long got = read_to_end(server, cases[c].offset, &matches);
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		if (got != cases[c].count || !matches || !WIFEXITED(status) || WEXITSTATUS(status))
			printf("sendfile %s: %ld of %ld bytes, %s, sender status %#x\n", cases[c].what, got,
			       cases[c].count, matches ? "in order" : "wrong bytes", status);
		CHECK_EQ(got, cases[c].count);
		CHECK(matches);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		close(server);
	}
}

/* Writes SPLICED_BYTES of the pattern: 0 when all of it went. */
static int send_pattern(int fd, const void *arg)
{
	(void)arg;
	static unsigned char buf[SPLICED_BYTES];
	for (long i = 0; i < SPLICED_BYTES; i++)
		buf[i] = pattern(i);
	long sent = 0;
	while (sent < SPLICED_BYTES) {
		ssize_t n = write(fd, buf + sent, SPLICED_BYTES - sent);
		if (n <= 0)
			return 2;
		sent += n;
	}
	return 0;
}

/* A child writes the pattern and closes; the parent splices the socket
 * into a pipe and reads the pipe, until splice reports the end. */
static void splice_from_a_socket(int lfd, int port)
{
	const long total = SPLICED_BYTES;
	int server;
	pid_t pid = forked_sender(lfd, port, send_pattern, NULL, &server);

	int p[2];
	CHECK_OK(pipe(p));
	static unsigned char buf[65536];
	long got = 0;
	int matches = 1;
	for (;;) {
		ssize_t n = splice(server, NULL, p[1], NULL, sizeof(buf), 0);
		if (n < 0 && errno == EINTR)
			continue;
		CHECK(n >= 0);
		if (n <= 0)
			break;
		/* The pipe holds exactly what the splice moved. */
		long in_pipe = 0;
		while (in_pipe < n) {
			ssize_t r = read(p[0], buf, n - in_pipe < (long)sizeof(buf) ? n - in_pipe : (long)sizeof(buf));
			CHECK(r > 0);
			if (r <= 0)
				break;
			for (ssize_t i = 0; i < r; i++)
				if (buf[i] != pattern(got + in_pipe + i))
					matches = 0;
			in_pipe += r;
		}
		got += in_pipe;
	}
	CHECK_CHILD_OK(pid);
	CHECK_EQ(got, total);
	CHECK(matches);
	close(p[0]);
	close(p[1]);
	close(server);
}

static void splice_refusals(int lfd, int port)
{
	int p[2];
	CHECK_OK(pipe(p));

	/* Nothing to read on a socket that does not wait: EAGAIN. */
	int client, server;
	connected_pair(lfd, port, &client, &server);
	CHECK_OK(fcntl(server, F_SETFL, O_NONBLOCK));
	CHECK_ERR(splice(server, NULL, p[1], NULL, 100, 0), EAGAIN);
	/* An offset on a socket means nothing. */
	loff_t off = 0;
	CHECK_ERR(splice(server, &off, p[1], NULL, 100, 0), EINVAL);
	close(client);
	close(server);

	/* A listener has no stream to splice. */
	CHECK_ERR(splice(lfd, NULL, p[1], NULL, 100, 0), ENOTCONN);

	/* Datagram sockets do not splice. */
	int udp = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(udp >= 0);
	CHECK_ERR(splice(udp, NULL, p[1], NULL, 100, 0), EINVAL);
	close(udp);
	close(p[0]);
	close(p[1]);
}

int main(void)
{
	test_mount_kept("/proc", 0755, "proc");
	CHECK_EQ(bb("ifconfig lo up"), 0);
	make_file();
	int port;
	int lfd = listener(&port);
	sendfile_into_a_socket(lfd, port);
	splice_from_a_socket(lfd, port);
	splice_refusals(lfd, port);
	close(lfd);
	unlink(file_path);
	return check_result();
}
