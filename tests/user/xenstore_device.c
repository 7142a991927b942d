/*
 * /dev/xen/xenbus, spoken to as a store tool speaks to it: requests in the
 * store's own message format written to the device, replies and watch
 * events read back. A request in two writes, replies read a few bytes at
 * a time, an error reply passed through, a watch set and fired, a
 * malformed watch refused, an oversized header refused, and a transaction
 * left open when the file closes aborted in the store.
 *
 * Only a boot over the stand-in hypervisor ("xen_standin") has a store;
 * elsewhere the program says so and passes.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "boot_line.h"
#include "check.h"
#include "test_mounts.h"

#define NODE "/tmp/xenbus"

enum { XS_READ = 2, XS_WATCH = 4, XS_UNWATCH = 5, XS_TRANSACTION_START = 6, XS_TRANSACTION_END = 7, XS_WRITE = 11,
       XS_RM = 13, XS_WATCH_EVENT = 15, XS_ERROR = 16 };

struct xsd_sockmsg {
	uint32_t type, req_id, tx_id, len;
};

/* The misc minor of "xen/xenbus", from /proc/misc; -1 without one. */
static int xenbus_minor(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	FILE *f = fopen("/proc/misc", "r");
	if (!f)
		return -1;
	int minor, found = -1;
	char name[64];
	while (fscanf(f, "%d %63s", &minor, name) == 2)
		if (!strcmp(name, "xen/xenbus"))
			found = minor;
	fclose(f);
	return found;
}

static void send(int fd, uint32_t type, uint32_t tx_id, const char *payload, uint32_t len)
{
	char buf[4096];
	struct xsd_sockmsg hdr = {type, 0, tx_id, len};
	memcpy(buf, &hdr, sizeof(hdr));
	memcpy(buf + sizeof(hdr), payload, len);
	CHECK_EQ(write(fd, buf, sizeof(hdr) + len), (long)(sizeof(hdr) + len));
}

/* Reads one message: its header into hdr, its payload into body. */
static int receive(int fd, struct xsd_sockmsg *hdr, char *body, size_t size)
{
	if (read(fd, hdr, sizeof(*hdr)) != (ssize_t)sizeof(*hdr))
		return -1;
	if (hdr->len >= size)
		return -1;
	if (hdr->len && read(fd, body, hdr->len) != (ssize_t)hdr->len)
		return -1;
	body[hdr->len] = '\0';
	return 0;
}

static void request_in_two_writes_and_short_reads(int fd)
{
	static const char payload[] = "tool/a\0hello";
	struct xsd_sockmsg hdr = {XS_WRITE, 42, 0, sizeof(payload) - 1};
	CHECK_EQ(write(fd, &hdr, sizeof(hdr)), 16);
	CHECK_EQ(write(fd, payload, sizeof(payload) - 1), (long)sizeof(payload) - 1);
	struct xsd_sockmsg reply;
	char body[64];
	CHECK_EQ(receive(fd, &reply, body, sizeof(body)), 0);
	CHECK_EQ(reply.type, XS_WRITE);
	CHECK_EQ(reply.req_id, 42);
	CHECK(!strcmp(body, "OK"));

	send(fd, XS_READ, 0, "tool/a", 7);
	char bytes[32];
	/* Four bytes, then the rest of the header, then the value. */
	CHECK_EQ(read(fd, bytes, 4), 4);
	CHECK_EQ(read(fd, bytes + 4, 12), 12);
	memcpy(&reply, bytes, sizeof(reply));
	CHECK_EQ(reply.type, XS_READ);
	CHECK_EQ(reply.len, 5);
	CHECK_EQ(read(fd, bytes, sizeof(bytes)), 5);
	CHECK(!memcmp(bytes, "hello", 5));
}

static void error_replies_pass_through(int fd)
{
	send(fd, XS_READ, 0, "tool/none", 10);
	struct xsd_sockmsg reply;
	char body[64];
	CHECK_EQ(receive(fd, &reply, body, sizeof(body)), 0);
	CHECK_EQ(reply.type, XS_ERROR);
	CHECK(!strcmp(body, "ENOENT"));
}

static void watches_fire(int fd)
{
	static const char watch[] = "tool/w\0tok1";
	send(fd, XS_WATCH, 0, watch, sizeof(watch));
	struct xsd_sockmsg reply;
	char body[128];
	/* The reply, and the new watch's first event (it fires once at once),
	 * in either order: the event comes from the store's delivery thread. */
	int saw_ok = 0, saw_first = 0;
	for (int i = 0; i < 2; i++) {
		CHECK_EQ(receive(fd, &reply, body, sizeof(body)), 0);
		if (reply.type == XS_WATCH && !strcmp(body, "OK"))
			saw_ok = 1;
		if (reply.type == XS_WATCH_EVENT && !strcmp(body, "tool/w") && !strcmp(body + strlen(body) + 1, "tok1"))
			saw_first = 1;
	}
	CHECK(saw_ok && saw_first);
	send(fd, XS_WRITE, 0, "tool/w/x\0" "1", 10);
	/* The reply and the event, in either order. */
	int saw_reply = 0, saw_event = 0;
	for (int i = 0; i < 2; i++) {
		CHECK_EQ(receive(fd, &reply, body, sizeof(body)), 0);
		if (reply.type == XS_WRITE)
			saw_reply = 1;
		if (reply.type == XS_WATCH_EVENT && !strcmp(body, "tool/w/x") && !strcmp(body + 9, "tok1"))
			saw_event = 1;
	}
	CHECK(saw_reply && saw_event);
	send(fd, XS_UNWATCH, 0, watch, sizeof(watch));
	CHECK_EQ(receive(fd, &reply, body, sizeof(body)), 0);
	CHECK_EQ(reply.type, XS_UNWATCH);
	struct pollfd p = {fd, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 0), 0);
}

static void malformed_messages_are_refused(int fd)
{
	/* No NUL after the token. */
	char buf[64];
	struct xsd_sockmsg hdr = {XS_WATCH, 0, 0, 8};
	memcpy(buf, &hdr, sizeof(hdr));
	memcpy(buf + sizeof(hdr), "tool/w\0t", 8);
	CHECK_ERR(write(fd, buf, sizeof(hdr) + 8), EILSEQ);
	/* A header asking for more than a message may hold. */
	hdr = (struct xsd_sockmsg){XS_WRITE, 0, 0, 5000};
	CHECK_ERR(write(fd, &hdr, sizeof(hdr)), E2BIG);
	/* Ending a transaction this file never started. */
	send(fd, XS_READ, 0, "tool/a", 7);
	struct xsd_sockmsg reply;
	char body[64];
	CHECK_EQ(receive(fd, &reply, body, sizeof(body)), 0);
	CHECK_EQ(reply.type, XS_READ);
	hdr = (struct xsd_sockmsg){XS_TRANSACTION_END, 0, 12345, 2};
	memcpy(buf, &hdr, sizeof(hdr));
	memcpy(buf + sizeof(hdr), "T", 2);
	CHECK_ERR(write(fd, buf, sizeof(hdr) + 2), ESRCH);
	struct pollfd p = {fd, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 0), 0);
}

static void an_open_transaction_is_aborted_at_close(void)
{
	int fd = open(NODE, O_RDWR);
	CHECK(fd >= 0);
	send(fd, XS_TRANSACTION_START, 0, "", 1);
	struct xsd_sockmsg reply;
	char body[64];
	CHECK_EQ(receive(fd, &reply, body, sizeof(body)), 0);
	CHECK_EQ(reply.type, XS_TRANSACTION_START);
	uint32_t tx = (uint32_t)strtoul(body, NULL, 0);
	CHECK(tx != 0);
	send(fd, XS_WRITE, tx, "tool/t\0" "in", 9);
	CHECK_EQ(receive(fd, &reply, body, sizeof(body)), 0);
	CHECK_EQ(reply.type, XS_WRITE);
	close(fd);

	fd = open(NODE, O_RDWR);
	CHECK(fd >= 0);
	send(fd, XS_READ, 0, "tool/t", 7);
	CHECK_EQ(receive(fd, &reply, body, sizeof(body)), 0);
	CHECK_EQ(reply.type, XS_ERROR);
	CHECK(!strcmp(body, "ENOENT"));
	send(fd, XS_RM, 0, "tool", 5);
	CHECK_EQ(receive(fd, &reply, body, sizeof(body)), 0);
	CHECK_EQ(reply.type, XS_RM);
	close(fd);
}

int main(void)
{
	if (!booted_with("xen_standin")) {
		printf("xenstore_device: no store outside the stand-in hypervisor\n");
		return 0;
	}
	int minor = xenbus_minor();
	CHECK(minor >= 0);
	if (minor < 0)
		return check_result();
	unlink(NODE);
	CHECK_OK(mknod(NODE, S_IFCHR | 0600, makedev(10, minor)));
	int fd = open(NODE, O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return check_result();
	request_in_two_writes_and_short_reads(fd);
	error_replies_pass_through(fd);
	watches_fire(fd);
	malformed_messages_are_refused(fd);
	close(fd);
	an_open_transaction_is_aborted_at_close();
	unlink(NODE);
	return check_result();
}
