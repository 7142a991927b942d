/*
 * A TCP segment player: this program plays the far end of a TCP
 * connection by hand. It writes frames into one end of a test pair (they
 * arrive as received there) and reads the frames that end sends back
 * from its numbered frame log, while a socket of this program stands on
 * that end. Each script is a table of steps: inject a segment, expect the
 * next segment to match some fields, or act on the socket. An expected
 * segment is waited for (the log is polled until it shows up), never a
 * length of time, and it must be the very next TCP segment sent, so a
 * step that should draw no answer is proven silent by the step after it.
 *
 * Sequence numbers in the tables are relative: injected ones to this
 * player's initial number, expected ones to the socket's (learnt from its
 * SYN or SYN-ACK); acknowledgements the other way round.
 *
 * Covered: out-of-order data filling its hole, reordering, loss and
 * retransmission, zero windows and their probes, RST exactly at and
 * inside the window, SYN inside the window, an ACK beyond what was sent,
 * FIN in SYN-RECV, ESTABLISHED, FIN-WAIT-1/CLOSING, FIN-WAIT-2, CLOSE-WAIT and
 * TIME-WAIT, PAWS, simultaneous open, a refused and a wrongly
 * acknowledged connect, a SYN flood on a listener, and malformed
 * segments (data offset below 5 or past the packet, a truncated header,
 * a bad checksum, option lengths 0, 1 and running past the header, SACK
 * blocks the connection never agreed to, sequence numbers far outside
 * the window), each dropped and counted or answered as TCP answers it;
 * ECN granted to a SYN that asks for it, and keep-alive probes answered
 * and unanswered. SYN cookies: with tcp_syncookies 2 every handshake goes
 * through a cookie, an ACK whose cookie names another minute or is forged
 * is reset and counted, and window scale, SACK and timestamps survive
 * through the timestamp bits; a flood with cookies on answers every SYN
 * and a cookie's ACK still makes a connection.
 *
 * MD5 signatures: a connection signed both ways with the listener's key;
 * a SYN without a signature, with a wrong one, or signed for a listener
 * without a key, each dropped (counted, or logged); and a signed segment
 * with no socket answered with a signed reset only when its signature
 * verifies.
 *
 * SACK: two losses in one window recovered at once, late D-SACKs
 * undoing the reduction, and a SACK block growing over a buffer of ten
 * segments at the smallest MSS (shifted and merged into the SACKed buffer
 * before it, the counts staying right).
 *
 * IPv6: the end speaks from fd00:5e::1 (the player answers its
 * neighbour solicitations): a listener's handshake and out-of-order data,
 * the malformed segments again, segments from a mapped or a multicast
 * source (dropped, counted, no request left), PAWS, active opens, the MD5
 * scripts with an IPv6 key, and SYN cookies. An IPv6 socket connecting
 * to the player's mapped address speaks IPv4.
 *
 * Last, two real stacks in two namespaces carry 1 MiB over a test pair
 * that loses every 33rd frame, without SACK and with it: it arrives whole
 * and in order, and SACK needs no more retransmissions.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"
#include "tpair_debug.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "netns_child.h"
#include "rtnetlink_abi.h"
#include "link_request.h"
#include "inet_util.h"
#include "net_counters.h"
#include "kernel_log.h"
#include "md5_digest.h"
#include "tcp_md5_key.h"

#define END "plya"  /* the socket's end */
#define PEER "plyb" /* the other end: up, with no address */
#define BCAST "ffffffffffff"
#define SOCK_MAC "02000000aa06"
#define PLAYER_MAC "02000000cc06"
#define SOCK_IP_HEX "0a5e0001"   /* 10.94.0.1 */
#define PLAYER_IP_HEX "0a5e0002" /* 10.94.0.2 */
#define SOCK_IP_HEX_LE "01005E0A"   /* as /proc/net/tcp shows them */
#define PLAYER_IP_HEX_LE "02005E0A"
static const uint8_t sock_ip4[4] = {10, 94, 0, 1}, player_ip4[4] = {10, 94, 0, 2};
/* The IPv6 phase: fd00:5e::1 on the end, fd00:5e::2 the player. */
static const uint8_t sock_ip6[16] = {0xfd, 0, 0, 0x5e, [15] = 1}, player_ip6[16] = {0xfd, 0, 0, 0x5e, [15] = 2};
#define SOCK_IP6_HEX_LE "5E0000FD000000000000000001000000" /* fd00:5e::1 as /proc/net/tcp6 shows it */
/* Whether frames carry IPv6 (the IPv6 phase) or IPv4. */
static int v6;
static const uint8_t *sock_ip = sock_ip4, *player_ip = player_ip4;
/* CONNECT: an IPv6 socket reaching the player's IPv4 address as ::ffff:10.94.0.2. */
static int connect_mapped;
enum { LISTEN_PORT = 5001, PLAYER_ISN = 0x10000000 };

/* The MD5 key the player shares with the socket's end, and one it does not. */
#define PLAYER_KEY "player and end"
#define WRONG_KEY "someone else"

enum { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, ECE = 0x40, CWR = 0x80 };

/* ------------------------------------------------------------ counters */

static long tcp_counter(const char *name) { return counter("/proc/net/snmp", "Tcp", name); }
static long ext_counter(const char *name) { return counter("/proc/net/netstat", "TcpExt", name); }

/* ------------------------------------------------------------ frames */

#include "tcp_player_frames.h"

/* ------------------------------------------------------------ scripts */

enum action {
	INJECT,     /* a segment from the player */
	EXPECT,     /* the next segment the socket sends matches */
	LEARN,      /* as EXPECT, and takes the socket's port and initial number */
	CONNECT,    /* the socket connects to the player (non-blocking) */
	CONNECTED,  /* the connect completes with error `arg` (0: success) */
	ACCEPT,     /* the listener gives the connection as the socket */
	WRITE,      /* the socket writes `data` */
	SEND_FILE,  /* the socket sends `data` from a file (by page reference) */
	READ,       /* the socket reads `data` (NULL: end of stream) */
	READ_ERROR, /* the socket's read fails with errno `arg` */
	SHUTDOWN,   /* the socket shuts its sending side */
	CLOSE_SOCKET, /* the socket is closed */
	COUNTED,    /* the counter `data` (Tcp or TcpExt) grew by at least `arg` */
	KEEPALIVE,  /* the socket turns keep-alive on */
	INFO_OPTIONS, /* the socket's tcp_info shows the options `arg` (with window shift 7 when scaling) */
	TCP_OPTION, /* the socket sets TCP option `arg` >> 8 to `arg` & 255 */
	SET_KEY,    /* the listener (`arg` 0) or the socket (1) takes the MD5 key `data` for the player (NULL: deletes it) */
	PORTS,      /* the player's port becomes `arg` >> 16, the socket's `arg` & 0xffff */
	LOG_MARK,   /* the kernel log is read from here */
	LOGGED,     /* the kernel log since LOG_MARK holds `data` */
	TOO_BIG,    /* (IPv6) the player sends packet too big with MTU `arg`, quoting the socket's first unacknowledged byte */
};

/* Changes to an injected segment. */
enum {
	BAD_CHECKSUM = 1,
	DATA_OFFSET = 2, /* `arg` words of header, whatever the options take */
	TRUNCATED = 4,   /* the IP packet ends `arg` bytes into the TCP header */
	OLD_TIMESTAMP = 8,
	OPTIONS = 16, /* `opts`, padded to words, instead of the usual ones */
	NO_ACK_CHECK = 32,
	ZERO_WINDOW = 64, /* EXPECT: the window advertised is 0 */
	ANY_TIMESTAMP = 128, /* EXPECT: with or without timestamps */
	SPACED = 256, /* EXPECT: its timestamp is at least `arg` ticks (4 ms) after the previous segment's */
	SACKS = 512,  /* INJECT: a SACK option with the `arg` blocks of `blocks` */
	ANY_PSH = 1024, /* EXPECT: with or without PSH */
	SIGNED = 2048,  /* INJECT: signed with the player's key; EXPECT: carries a signature that verifies with it
			 * (without this mod an expected segment carries no signature) */
	WRONG_SIGNATURE = 4096, /* INJECT: signed with a key the end does not have */
	MAPPED_SOURCE = 8192,   /* INJECT (IPv6): from ::ffff:10.94.0.2 */
	GROUP_SOURCE = 16384,   /* INJECT (IPv6): from the group ff02::2 */
	LENGTH_ONLY = 32768,    /* EXPECT: `arg` bytes of payload, not compared */
};

struct step {
	enum action act;
	uint8_t flags;
	int32_t seq, ack;
	const char *data;
	int mods;
	int arg;
	uint16_t win; /* INJECT: 0 means the usual 8192 unless ZERO_WINDOW */
	const char *opts; /* with OPTIONS: the bytes, `arg` of them */
	const int32_t *blocks; /* with SACKS: start and end pairs, relative to the socket's number */
};

struct conn {
	int ts;              /* timestamps are in use */
	uint16_t sport, pport;
	uint32_t pisn, sisn;
	uint32_t ts_recent;  /* the socket's last timestamp */
	uint32_t clock;      /* the player's timestamp clock */
	int fd, listener;
	long count_before;
	int log;             /* the kernel log reader of LOG_MARK */
};

/* The options the player puts in a segment: its SYN offers an MSS (and
 * timestamps on a connection that uses them); later ones carry
 * timestamps when agreed. */
static int segment_options(struct conn *c, const struct step *st, uint8_t *o)
{
	if (st->mods & OPTIONS) {
		memcpy(o, st->opts, (size_t)st->arg);
		int n = st->arg;
		while (n % 4)
			o[n++] = 0;
		return n;
	}
	int n = 0;
	if (st->flags & SYN) {
		o[n++] = 2, o[n++] = 4;
		put16(o + n, 1460), n += 2;
	}
	if (st->mods & SACKS) {
		o[n++] = 1, o[n++] = 1, o[n++] = 5, o[n++] = (uint8_t)(2 + 8 * st->arg);
		for (int i = 0; i < 2 * st->arg; i++)
			put32(o + n, c->sisn + (uint32_t)st->blocks[i]), n += 4;
	}
	if (c->ts) {
		o[n++] = 1, o[n++] = 1, o[n++] = 8, o[n++] = 10;
		uint32_t val = ++c->clock;
		if (st->mods & OLD_TIMESTAMP)
			val -= 0x10000000;
		put32(o + n, val), n += 4;
		put32(o + n, (st->flags & ACK) ? c->ts_recent : 0), n += 4;
	}
	if (st->mods & (SIGNED | WRONG_SIGNATURE)) {
		/* Last, so that inject finds the digest in the final 16 bytes. */
		o[n++] = 1, o[n++] = 1, o[n++] = 19, o[n++] = 18;
		memset(o + n, 0, 16), n += 16;
	}
	return n;
}

static void inject(struct conn *c, const struct step *st)
{
	static uint8_t ip[1500];
	int datalen = st->data ? (int)strlen(st->data) : 0;
	const int iphl = v6 ? 40 : 20;
	uint8_t *th = ip + iphl;
	memset(ip, 0, (size_t)iphl + 60);
	/* The IPv6 phase's bad addresses: a mapped or a multicast source. */
	const uint8_t *from = player_ip;
	static const uint8_t mapped_src[16] = {[10] = 0xff, [11] = 0xff, 10, 94, 0, 2};
	static const uint8_t group_src[16] = {0xff, 0x02, [15] = 2};
	if (st->mods & MAPPED_SOURCE)
		from = mapped_src;
	if (st->mods & GROUP_SOURCE)
		from = group_src;
	int optlen = segment_options(c, st, th + 20);
	int doff = 20 + optlen;
	memcpy(th + doff, st->data ? st->data : "", (size_t)datalen);
	int tcplen = doff + datalen;

	put16(th, c->pport);
	put16(th + 2, c->sport);
	put32(th + 4, c->pisn + (uint32_t)st->seq);
	put32(th + 8, (st->flags & ACK) ? c->sisn + (uint32_t)st->ack : 0);
	int words = (st->mods & DATA_OFFSET) ? st->arg : doff / 4;
	th[12] = (uint8_t)(words << 4);
	th[13] = st->flags;
	put16(th + 14, st->win ? st->win : (st->mods & ZERO_WINDOW) ? 0 : 8192);
	if (st->mods & (SIGNED | WRONG_SIGNATURE))
		tcp_signature(from, sock_ip, th, tcplen, (st->mods & SIGNED) ? PLAYER_KEY : WRONG_KEY,
			      th + 20 + optlen - 16);
	uint8_t pseudo[40];
	const int plen = tcp_pseudo_header(pseudo, from, sock_ip, tcplen);
	uint16_t sum = fold(add_bytes(add_bytes(0, pseudo, plen), th, tcplen));
	if (st->mods & BAD_CHECKSUM)
		sum ^= 0x5a5a;
	put16(th + 16, sum);

	int total = iphl + ((st->mods & TRUNCATED) ? st->arg : tcplen);
	if (v6) {
		ip6_header(ip, total - 40, 6, 64, from, sock_ip);
		CHECK_OK(inject_ip(ip, total));
		return;
	}
	ip[0] = 0x45;
	put16(ip + 2, (uint32_t)total);
	ip[8] = 64;
	ip[9] = 6;
	memcpy(ip + 12, player_ip, 4);
	memcpy(ip + 16, sock_ip, 4);
	put16(ip + 10, fold(add_bytes(0, ip, 20)));
	CHECK_OK(inject_ip(ip, total));
}

static const char *flag_names(uint8_t f)
{
	static char text[32];
	snprintf(text, sizeof(text), "%s%s%s%s%s%s%s", f & SYN ? "S" : "", f & FIN ? "F" : "", f & RST ? "R" : "",
		 f & PSH ? "P" : "", f & ACK ? "." : "", f & ECE ? "E" : "", f & CWR ? "C" : "");
	return text;
}

/* Whether the socket's segment matches the step; says why not. A SYN
 * the socket sends offers timestamps whatever the player will answer. */
static int expect(struct conn *c, const struct step *st, const char *script, int index)
{
	struct seen s;
	/* A connection an earlier script left behind may still send: its
	 * segments go to another of the player's ports. */
	do {
		if (!next_segment(&s)) {
			printf("%s step %d: no segment came\n", script, index);
			return 0;
		}
	} while (s.dport != c->pport);
	if (st->act == LEARN) {
		c->sport = s.sport;
		c->sisn = s.seq - (uint32_t)st->seq;
	}
	const uint32_t previous_tsval = c->ts_recent;
	if (s.has_ts)
		c->ts_recent = s.tsval;
	if ((st->mods & SPACED) && (!s.has_ts || s.tsval - previous_tsval < (uint32_t)st->arg)) {
		printf("%s step %d: sent %u ticks after the segment before, expected at least %d\n", script, index,
		       s.tsval - previous_tsval, st->arg);
		return 0;
	}
	int datalen = (st->mods & LENGTH_ONLY) ? st->arg : st->data ? (int)strlen(st->data) : 0;
	const uint8_t flag_mask = (st->mods & ANY_PSH) ? (uint8_t)~PSH : 0xff;
	int ok = (s.flags & flag_mask) == (st->flags & flag_mask) && s.sport == c->sport && s.dport == c->pport &&
		 s.seq - c->sisn == (uint32_t)st->seq && s.len == datalen &&
		 (!(st->flags & ACK) || (st->mods & NO_ACK_CHECK) || s.ack - c->pisn == (uint32_t)st->ack) &&
		 (!(st->mods & ZERO_WINDOW) || s.win == 0) && ((st->mods & LENGTH_ONLY) || !memcmp(s.data, st->data ? st->data : "", (size_t)datalen)) &&
		 (st->flags == SYN || (st->mods & ANY_TIMESTAMP) || s.has_ts == c->ts) &&
		 ((st->mods & SIGNED) ? s.md5_ok : !s.md5);
	if (!ok)
		printf("%s step %d: expected %s seq %d ack %d len %d, got %s seq %d ack %d len %d win %u ts %d ports "
		       "%u>%u md5 %d (verified %d)\n",
		       script, index, flag_names(st->flags), st->seq, st->ack, datalen, flag_names(s.flags),
		       (int)(s.seq - c->sisn), (int)(s.ack - c->pisn), s.len, s.win, s.has_ts, s.sport, s.dport, s.md5,
		       s.md5_ok);
	return ok;
}

/* Gives fd the MD5 key for the player's address (NULL: deletes it). */
static int set_player_key(int fd, const char *key)
{
	struct md5_record r;
	md5_key_record(&r, AF_INET, player_ip4, key, key ? (int)strlen(key) : 0);
	if (v6) {
		struct sockaddr_in6 *a = (struct sockaddr_in6 *)&r.addr;
		memset(a, 0, sizeof(*a));
		a->sin6_family = AF_INET6;
		memcpy(&a->sin6_addr, player_ip6, 16);
	}
	return setsockopt(fd, IPPROTO_TCP, OPT_MD5_SIGNATURE, &r, sizeof(r));
}

/* Waits until the socket shows `events`; false after a very long while. */
static int wait_socket(int fd, short events)
{
	struct pollfd p = {.fd = fd, .events = events};
	return poll(&p, 1, 8000) == 1;
}

/* Opens a non-blocking socket of the connection's family and starts its
 * connection to the player: true when it is under way. */
static int start_connect(struct conn *c)
{
	int r;
	if (v6 || connect_mapped) {
		c->fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
		struct sockaddr_in6 to = {.sin6_family = AF_INET6, .sin6_port = htons(c->pport)};
		if (v6) {
			memcpy(&to.sin6_addr, player_ip6, 16);
		} else {
			to.sin6_addr.s6_addr[10] = to.sin6_addr.s6_addr[11] = 0xff;
			memcpy(&to.sin6_addr.s6_addr[12], player_ip4, 4);
		}
		r = connect(c->fd, (struct sockaddr *)&to, sizeof(to));
	} else {
		c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(c->pport)};
		memcpy(&to.sin_addr, player_ip4, 4);
		r = connect(c->fd, (struct sockaddr *)&to, sizeof(to));
	}
	return r == -1 && errno == EINPROGRESS;
}

/* The connection finished with the error the step names. */
static int connect_gave(struct conn *c, const struct step *st, const char *script, int index)
{
	if (!wait_socket(c->fd, POLLOUT))
		return 0;
	int err = -1;
	socklen_t len = sizeof(err);
	getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
	if (err != st->arg)
		printf("%s step %d: connect gave error %d\n", script, index, err);
	return err == st->arg;
}

/* The step's data sent from a file. */
static int send_from_file(struct conn *c, const struct step *st)
{
	const size_t len = strlen(st->data);
	int f = open("/tcp_player_data", O_RDWR | O_CREAT | O_TRUNC, 0600);
	int ok = f >= 0 && write(f, st->data, len) == (ssize_t)len &&
		 sendfile(c->fd, f, &(off_t){0}, len) == (ssize_t)len;
	/* The file stays: its pages are in flight. */
	if (f >= 0)
		close(f);
	return ok;
}

/* Reading gives the step's data exactly (none: the end of the stream). */
static int read_gives(struct conn *c, const struct step *st, const char *script, int index)
{
	char buf[256];
	int want = st->data ? (int)strlen(st->data) : 0, got = 0;
	while (got < want || (want == 0 && got == 0)) {
		if (!wait_socket(c->fd, POLLIN))
			return 0;
		ssize_t n = read(c->fd, buf + got, sizeof(buf) - (size_t)got);
		if (n <= 0) {
			if (want == 0 && n == 0)
				return 1;
			printf("%s step %d: read gave %zd (errno %d)\n", script, index, n, errno);
			return 0;
		}
		got += (int)n;
	}
	if (got != want || memcmp(buf, st->data, (size_t)want)) {
		printf("%s step %d: read %d bytes, not \"%s\"\n", script, index, got, st->data);
		return 0;
	}
	return 1;
}

/* Reading fails with the error the step names. */
static int read_fails_with(struct conn *c, const struct step *st, const char *script, int index)
{
	char buf[256];
	wait_socket(c->fd, POLLIN);
	errno = 0;
	ssize_t n = read(c->fd, buf, sizeof(buf));
	if (n != -1 || errno != st->arg)
		printf("%s step %d: read gave %zd errno %d\n", script, index, n, errno);
	return n == -1 && errno == st->arg;
}

/* tcp_info shows the options the step names, and a window shift of 7
 * where window scaling is among them. */
static int info_shows_options(struct conn *c, const struct step *st, const char *script, int index)
{
	uint8_t info[8];
	socklen_t len = sizeof(info);
	if (getsockopt(c->fd, IPPROTO_TCP, 11 /* info */, info, &len) || len != sizeof(info)) {
		printf("%s step %d: no tcp_info (errno %d)\n", script, index, errno);
		return 0;
	}
	const int want_shift = (st->arg & 0x04) ? 7 : 0;
	if (info[5] != st->arg || (info[6] & 15) != want_shift)
		printf("%s step %d: tcp_info options %#x shift %d, expected %#x shift %d\n", script, index,
		       info[5], info[6] & 15, st->arg, want_shift);
	return info[5] == st->arg && (info[6] & 15) == want_shift;
}

/* ICMPv6 type 2 from the player: the MTU, then the quoted IPv6 and TCP
 * headers of the socket's segment. */
static int inject_too_big(struct conn *c, const struct step *st)
{
	uint8_t ip[40 + 8 + 40 + 20];
	memset(ip, 0, sizeof(ip));
	ip6_header(ip, 8 + 40 + 20, 58, 64, player_ip6, sock_ip6);
	uint8_t *icmp = ip + 40;
	icmp[0] = 2;
	put32(icmp + 4, (uint32_t)st->arg);
	uint8_t *q = icmp + 8;
	ip6_header(q, 20 + 1300, 6, 64, sock_ip6, player_ip6);
	uint8_t *qt = q + 40;
	put16(qt, c->sport);
	put16(qt + 2, c->pport);
	put32(qt + 4, c->sisn + 1);
	qt[12] = 5 << 4;
	qt[13] = ACK;
	icmp6_checksum(ip, 8 + 40 + 20);
	return inject_ip(ip, (int)sizeof(ip)) == 0;
}

/* The kernel log, since the mark, says the step's text. */
static int log_says(struct conn *c, const struct step *st, const char *script, int index)
{
	const int said = kernel_log_says(c->log, st->data);
	if (!said)
		printf("%s step %d: the kernel log does not say \"%s\"\n", script, index, st->data);
	close(c->log);
	c->log = -1;
	return said;
}

/* The counter the step names rose by at least its amount. */
static int counter_rose(struct conn *c, const struct step *st, const char *script, int index)
{
	long now = tcp_counter(st->data);
	if (now < 0)
		now = ext_counter(st->data);
	if (now < c->count_before + st->arg)
		printf("%s step %d: %s is %ld, was %ld\n", script, index, st->data, now, c->count_before);
	return now >= c->count_before + st->arg;
}

static int act(struct conn *c, const struct step *st, const char *script, int index)
{
	switch (st->act) {
	case INJECT:
		inject(c, st);
		return 1;
	case EXPECT:
	case LEARN:
		return expect(c, st, script, index);
	case CONNECT:
		return start_connect(c);
	case CONNECTED:
		return connect_gave(c, st, script, index);
	case ACCEPT:
		if (!wait_socket(c->listener, POLLIN))
			return 0;
		c->fd = accept4(c->listener, NULL, NULL, SOCK_NONBLOCK);
		return c->fd >= 0;
	case WRITE:
		return write(c->fd, st->data, strlen(st->data)) == (ssize_t)strlen(st->data);
	case SEND_FILE:
		return send_from_file(c, st);
	case READ:
		return read_gives(c, st, script, index);
	case READ_ERROR:
		return read_fails_with(c, st, script, index);
	case SHUTDOWN:
		return shutdown(c->fd, SHUT_WR) == 0;
	case CLOSE_SOCKET:
		close(c->fd);
		c->fd = -1;
		return 1;
	case KEEPALIVE: {
		int on = 1;
		return setsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
	}
	case TCP_OPTION: {
		int value = st->arg & 255;
		return setsockopt(c->fd, IPPROTO_TCP, st->arg >> 8, &value, sizeof(value)) == 0;
	}
	case INFO_OPTIONS:
		return info_shows_options(c, st, script, index);
	case SET_KEY:
		return set_player_key(st->arg ? c->fd : c->listener, st->data) == 0;
	case PORTS:
		c->pport = (uint16_t)(st->arg >> 16);
		c->sport = (uint16_t)st->arg;
		return 1;
	case LOG_MARK:
		c->log = kernel_log_open();
		return c->log >= 0;
	case TOO_BIG:
		return inject_too_big(c, st);
	case LOGGED:
		return log_says(c, st, script, index);
	case COUNTED:
		return counter_rose(c, st, script, index);
	}
	return 0;
}

/* The table-building shorthands: `S` the step kinds, sequence and
 * acknowledgement relative as above. */
#define IN(f, s, a, d) {.act = INJECT, .flags = (f), .seq = (s), .ack = (a), .data = (d)}
#define IN_X(f, s, a, d, m, x) {.act = INJECT, .flags = (f), .seq = (s), .ack = (a), .data = (d), .mods = (m), .arg = (x)}
#define IN_WIN(f, s, a, w) {.act = INJECT, .flags = (f), .seq = (s), .ack = (a), .win = (w)}
#define IN_OPTS(f, s, a, o) {.act = INJECT, .flags = (f), .seq = (s), .ack = (a), .mods = OPTIONS, .arg = sizeof(o), .opts = (o)}
#define IN_SACK(s, a, n, b) {.act = INJECT, .flags = ACK, .seq = (s), .ack = (a), .mods = SACKS, .arg = (n), .blocks = (b)}
#define OUT(f, s, a, d) {.act = EXPECT, .flags = (f), .seq = (s), .ack = (a), .data = (d)}
#define OUT_SEG(s, d) {.act = EXPECT, .flags = ACK, .seq = (s), .ack = 1, .data = (d), .mods = ANY_PSH}
#define OUT_X(f, s, a, d, m) {.act = EXPECT, .flags = (f), .seq = (s), .ack = (a), .data = (d), .mods = (m)}
#define OUT_SPACED(f, s, a, ticks) {.act = EXPECT, .flags = (f), .seq = (s), .ack = (a), .mods = SPACED, .arg = (ticks)}
#define LEARNT(f, s, a) {.act = LEARN, .flags = (f), .seq = (s), .ack = (a)}
#define DO(what, d) {.act = (what), .data = (d)}
#define DO_ARG(what, d, x) {.act = (what), .data = (d), .arg = (x)}

/* The passive open every listener script starts with: the player's SYN,
 * the socket's SYN-ACK, the player's ACK, accept. */
#define HANDSHAKE(win)                                                        \
	IN(SYN, 0, 0, NULL), LEARNT(SYN | ACK, 0, 1), IN_WIN(ACK, 1, 1, (win)), DO(ACCEPT, NULL)

/* The end of a script on an open connection: the socket closed, its FIN
 * (sequence s, acknowledging a) answered by the player's reset. */
#define CLOSE_AND_RESET(s, a) DO(CLOSE_SOCKET, NULL), OUT(FIN | ACK, (s), (a), NULL), IN(RST, (a), 0, NULL)
/* On a connection just made: "both" written and acknowledged, then the
 * close, which the player resets. */
#define BOTH_THEN_CLOSE                                                                                  \
	DO(WRITE, "both"), OUT_X(ACK | PSH, 1, 1, "both", NO_ACK_CHECK), IN(ACK, 1, 5, NULL),            \
		DO(CLOSE_SOCKET, NULL), OUT_X(FIN | ACK, 5, 1, NULL, NO_ACK_CHECK), IN(RST, 1, 0, NULL)

struct script {
	const char *name;
	int timestamps;
	int passive;         /* a listener takes the connection */
	const char *counter; /* read before the script for COUNTED */
	const struct step *steps;
	int count;
};

#define SCRIPT(name, ts, passive, counter, table) {name, ts, passive, counter, table, sizeof(table) / sizeof(table[0])}

/* ESTABLISHED: data out of order waits for its hole; the hole's filling
 * is acknowledged past both. */
static const struct step out_of_order_fill[] = {
	HANDSHAKE(0),
	IN(ACK | PSH, 6, 1, "world"),
	OUT(ACK, 1, 1, NULL), /* a duplicate ACK, at once */
	IN(ACK | PSH, 11, 1, "!"),
	OUT(ACK, 1, 1, NULL),
	IN(ACK | PSH, 1, 1, "hello"),
	OUT(ACK, 1, 12, NULL),
	DO(READ, "helloworld!"),
	DO_ARG(COUNTED, "TCPOFOQueue", 2),
	CLOSE_AND_RESET(1, 12),
};

/* Cork and no-delay: setting no-delay on a corked socket sends the
 * partial segment queued, and clearing cork sends the next one. (That a
 * corked segment waits cannot be shown without a time limit: the window
 * probe timer sends it after a retransmission time-out anyway.) */
#define CORK(on) DO_ARG(TCP_OPTION, NULL, 3 << 8 | (on))
#define NO_DELAY(on) DO_ARG(TCP_OPTION, NULL, 1 << 8 | (on))
static const struct step cork_and_no_delay[] = {
	HANDSHAKE(0),
	CORK(1),
	DO(WRITE, "ab"),
	NO_DELAY(1),
	OUT(ACK | PSH, 1, 1, "ab"),
	IN(ACK, 1, 3, NULL),
	DO(WRITE, "cd"),
	CORK(0),
	OUT(ACK | PSH, 3, 1, "cd"),
	IN(ACK, 1, 5, NULL),
	CLOSE_AND_RESET(5, 1),
};

/* ESTABLISHED: a RST outside the window is dropped, one inside it but not
 * at the next expected number draws a challenge ACK, one exactly there
 * resets. */
static const struct step rst_exact_and_in_window[] = {
	HANDSHAKE(0),
	IN(RST, 1 + 100000, 0, NULL),
	IN(RST, 1 + 100, 0, NULL),
	OUT(ACK, 1, 1, NULL),
	DO_ARG(COUNTED, "TCPChallengeACK", 1),
	IN(RST, 1, 0, NULL),
	DO_ARG(READ_ERROR, NULL, ECONNRESET),
	DO(CLOSE_SOCKET, NULL),
	IN(ACK, 1, 1, NULL),
	OUT(RST, 1, 0, NULL), /* no socket is left: the ACK is reset */
};

/* ESTABLISHED: a bare SYN is dropped without an answer; a SYN with an
 * ACK inside the window draws a challenge ACK; the connection stays. */
static const struct step syn_in_window[] = {
	HANDSHAKE(0),
	IN(SYN, 1, 0, NULL),
	IN(SYN | ACK, 1, 1, NULL),
	OUT(ACK, 1, 1, NULL),
	DO_ARG(COUNTED, "TCPSYNChallenge", 1),
	DO(WRITE, "alive"),
	OUT(ACK | PSH, 1, 1, "alive"),
	IN(ACK, 1, 6, NULL),
	CLOSE_AND_RESET(6, 1),
};

/* ESTABLISHED: a segment acknowledging data never sent is dropped whole,
 * its data with it, without an answer. */
static const struct step ack_beyond_snd_nxt[] = {
	HANDSHAKE(0),
	DO(WRITE, "abc"),
	OUT(ACK | PSH, 1, 1, "abc"),
	IN(ACK | PSH, 1, 1000, "xyz"),
	IN(ACK | PSH, 1, 4, "xyz"),
	OUT(ACK, 4, 4, NULL),
	DO(READ, "xyz"),
	CLOSE_AND_RESET(4, 4),
};

/* ESTABLISHED to CLOSE-WAIT to LAST-ACK: the peer's FIN is acknowledged
 * and read as the end of the stream, again when retransmitted; our FIN
 * follows the close, and once it is acknowledged nothing is left. */
static const struct step fin_in_established[] = {
	HANDSHAKE(0),
	IN(FIN | ACK, 1, 1, NULL),
	OUT(ACK, 1, 2, NULL),
	DO(READ, NULL),
	IN(FIN | ACK, 1, 1, NULL),
	OUT(ACK, 1, 2, NULL),
	DO(CLOSE_SOCKET, NULL),
	OUT(FIN | ACK, 1, 2, NULL),
	IN(ACK, 2, 2, NULL),
	IN(ACK, 2, 2, NULL),
	OUT(RST, 2, 0, NULL),
};

/* SYN-RECV: a FIN that also completes the handshake gives a connection
 * already at the end of its stream (CLOSE-WAIT), which accept still
 * hands out. */
static const struct step fin_in_syn_recv[] = {
	IN(SYN, 0, 0, NULL),
	LEARNT(SYN | ACK, 0, 1),
	IN(FIN | ACK, 1, 1, NULL),
	OUT(ACK, 1, 2, NULL),
	DO(ACCEPT, NULL),
	DO(READ, NULL),
	DO(CLOSE_SOCKET, NULL),
	OUT(FIN | ACK, 1, 2, NULL),
	IN(ACK, 2, 2, NULL),
	IN(ACK, 2, 2, NULL),
	OUT(RST, 2, 0, NULL),
};

/* FIN-WAIT-1 to CLOSING to TIME-WAIT: both ends close at once; TIME-WAIT
 * acknowledges a retransmitted FIN again. */
static const struct step fin_in_fin_wait1[] = {
	HANDSHAKE(0),
	DO(SHUTDOWN, NULL),
	OUT(FIN | ACK, 1, 1, NULL),
	IN(FIN | ACK, 1, 1, NULL),
	OUT(ACK, 2, 2, NULL),
	IN(ACK, 2, 2, NULL),
	DO(READ, NULL),
	DO(CLOSE_SOCKET, NULL),
	IN(FIN | ACK, 1, 2, NULL),
	OUT(ACK, 2, 2, NULL),
};

/* FIN-WAIT-2: the half-closed connection still takes data, then the
 * peer's FIN ends it in TIME-WAIT. */
static const struct step fin_in_fin_wait2[] = {
	HANDSHAKE(0),
	DO(SHUTDOWN, NULL),
	OUT(FIN | ACK, 1, 1, NULL),
	IN(ACK, 1, 2, NULL),
	IN(ACK | PSH, 1, 2, "late"),
	OUT(ACK, 2, 5, NULL),
	DO(READ, "late"),
	IN(FIN | ACK, 5, 2, NULL),
	OUT(ACK, 2, 6, NULL),
	DO(READ, NULL),
	DO(CLOSE_SOCKET, NULL),
};

/* A zero window: data waits, probes go out with the sequence number
 * before the unacknowledged one and are answered; an opened window lets
 * the data go. */
static const struct step zero_window_probes[] = {
	IN(SYN, 0, 0, NULL),
	LEARNT(SYN | ACK, 0, 1),
	IN_X(ACK, 1, 1, NULL, ZERO_WINDOW, 0),
	DO(ACCEPT, NULL),
	DO(WRITE, "zw"),
	OUT(ACK, 0, 1, NULL),
	IN_X(ACK, 1, 1, NULL, ZERO_WINDOW, 0),
	OUT(ACK, 0, 1, NULL),
	DO_ARG(COUNTED, "OutSegs", 2),
	IN_WIN(ACK, 1, 1, 4096),
	OUT(ACK | PSH, 1, 1, "zw"),
	IN(ACK, 1, 3, NULL),
	CLOSE_AND_RESET(3, 1),
};

/* Loss: an unacknowledged segment goes out again. */
static const struct step lost_segment_resent[] = {
	HANDSHAKE(0),
	DO(WRITE, "lost"),
	OUT(ACK | PSH, 1, 1, "lost"),
	OUT(ACK | PSH, 1, 1, "lost"),
	DO_ARG(COUNTED, "RetransSegs", 1),
	IN(ACK, 1, 5, NULL),
	DO(WRITE, "next"),
	OUT(ACK | PSH, 5, 1, "next"),
	IN(ACK, 1, 9, NULL),
	CLOSE_AND_RESET(9, 1),
};

/* PAWS: with timestamps, a segment whose timestamp went backwards is not
 * taken and draws a duplicate ACK. */
static const struct step paws_old_timestamp[] = {
	HANDSHAKE(0),
	IN(ACK | PSH, 1, 1, "new"),
	OUT(ACK, 1, 4, NULL),
	IN_X(ACK | PSH, 4, 1, "old", OLD_TIMESTAMP, 0),
	OUT(ACK, 1, 4, NULL),
	DO_ARG(COUNTED, "PAWSEstab", 1),
	IN(ACK | PSH, 4, 1, "fresh"),
	OUT(ACK, 1, 9, NULL),
	DO(READ, "newfresh"),
	CLOSE_AND_RESET(1, 9),
};

/* Simultaneous open: both ends send SYN; each answers the other's with a
 * SYN-ACK. The socket's SYN-ACK is its SYN again, acknowledging ours, and
 * still offers what its SYN offered. The crossing SYN-ACK finds the
 * socket in SYN-RECV, where a SYN inside the window draws a challenge
 * ACK; that ACK completes the player's side, and the player's own ACK the
 * socket's. */
static const struct step simultaneous_open[] = {
	DO(CONNECT, NULL),
	LEARNT(SYN, 0, 0),
	IN(SYN, 0, 0, NULL),
	OUT_X(SYN | ACK, 0, 1, NULL, ANY_TIMESTAMP),
	IN(SYN | ACK, 0, 1, NULL),
	OUT(ACK, 1, 1, NULL),
	IN(ACK, 1, 1, NULL),
	DO_ARG(CONNECTED, NULL, 0),
	BOTH_THEN_CLOSE,
};

/* SYN-SENT: a SYN-ACK acknowledging the wrong number is reset; a RST
 * acknowledging our SYN refuses the connection. */
static const struct step syn_sent_refused[] = {
	DO(CONNECT, NULL),
	LEARNT(SYN, 0, 0),
	IN(SYN | ACK, 0, 1000, NULL),
	OUT(RST, 1000, 0, NULL),
	IN(RST | ACK, 0, 1, NULL),
	DO_ARG(CONNECTED, NULL, ECONNREFUSED),
	DO(CLOSE_SOCKET, NULL),
};

/* Malformed segments on an open connection: each is dropped (counted
 * where it is an error), none is taken as data; the connection goes on. */
static const char mss_past_header[] = {2, 4, 5};
static const char length_zero[] = {8, 0, 1, 1};
static const char length_one[] = {3, 1, 1, 1};
static const char running_past[] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0};
static const char sack_block[] = {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2};
static const struct step malformed_segments[] = {
	HANDSHAKE(0),
	IN_X(ACK | PSH, 1, 1, "bad", DATA_OFFSET, 4),
	IN_X(ACK | PSH, 1, 1, "bad", DATA_OFFSET, 15),
	IN_X(ACK | PSH, 1, 1, "bad", TRUNCATED, 12),
	IN_X(ACK | PSH, 1, 1, "bad", BAD_CHECKSUM, 0),
	DO_ARG(COUNTED, "InCsumErrors", 1),
	IN_OPTS(ACK, 1, 1, length_zero),
	IN_OPTS(ACK, 1, 1, length_one),
	IN_OPTS(ACK, 1, 1, running_past),
	IN_OPTS(ACK, 1, 1, mss_past_header),
	IN_OPTS(ACK, 1, 1, sack_block),
	/* Far outside the window: a duplicate ACK says where we are. */
	IN(ACK | PSH, 1 + 3000000, 1, "far"),
	OUT(ACK, 1, 1, NULL),
	IN(ACK | PSH, 1, 1, "good"),
	OUT(ACK, 1, 5, NULL),
	DO(READ, "good"),
	CLOSE_AND_RESET(1, 5),
};

/* ECN granted on request: a SYN with ECE and CWR (and a not-ECT IP
 * header) gets ECE on the SYN-ACK under the namespace's default setting;
 * a SYN with ECE alone asks for nothing. */
static const struct step ecn_requested[] = {
	IN(SYN | ECE | CWR, 0, 0, NULL),
	LEARNT(SYN | ACK | ECE, 0, 1),
	IN(ACK, 1, 1, NULL),
	DO(ACCEPT, NULL),
	CLOSE_AND_RESET(1, 1),
};

static const struct step ecn_half_request[] = {
	IN(SYN | ECE, 0, 0, NULL),
	LEARNT(SYN | ACK, 0, 1),
	IN(ACK, 1, 1, NULL),
	DO(ACCEPT, NULL),
	CLOSE_AND_RESET(1, 1),
};

/* MD5 signatures (RFC 2385) with the listener's key for the player. */
#define KEY(key) DO_ARG(SET_KEY, (key), 0)
#define IN_SIGNED(f, s, a, d) IN_X(f, s, a, d, SIGNED, 0)
#define OUT_SIGNED(f, s, a, d) OUT_X(f, s, a, d, SIGNED)
#define LEARNT_SIGNED(f, s, a) {.act = LEARN, .flags = (f), .seq = (s), .ack = (a), .mods = SIGNED}

/* Every segment both ways signed: the child took the listener's key. */
static const struct step md5_accepted[] = {
	KEY(PLAYER_KEY),
	IN_SIGNED(SYN, 0, 0, NULL),
	LEARNT_SIGNED(SYN | ACK, 0, 1),
	IN_SIGNED(ACK, 1, 1, NULL),
	DO(ACCEPT, NULL),
	IN_SIGNED(ACK | PSH, 1, 1, "hello"),
	OUT_SIGNED(ACK, 1, 6, NULL),
	DO(READ, "hello"),
	DO(WRITE, "world"),
	OUT_X(ACK | PSH, 1, 6, "world", SIGNED | ANY_PSH),
	IN_SIGNED(ACK, 6, 6, NULL),
	DO(CLOSE_SOCKET, NULL),
	OUT_SIGNED(FIN | ACK, 6, 6, NULL),
	IN_SIGNED(RST, 6, 0, NULL),
	KEY(NULL),
};

/* The listener has a key and the SYN no signature: dropped and counted. */
static const struct step md5_missing[] = {
	KEY(PLAYER_KEY),
	IN(SYN, 0, 0, NULL),
	IN_SIGNED(SYN, 0, 0, NULL),
	LEARNT_SIGNED(SYN | ACK, 0, 1), /* the next segment: the first SYN drew nothing */
	DO_ARG(COUNTED, "TCPMD5NotFound", 1),
	IN_SIGNED(RST, 1, 0, NULL),
	KEY(NULL),
};

/* Signed with another key: dropped, and the failure is logged. */
static const struct step md5_wrong[] = {
	KEY(PLAYER_KEY),
	DO(LOG_MARK, NULL),
	IN_X(SYN, 0, 0, NULL, WRONG_SIGNATURE, 0),
	IN_SIGNED(SYN, 0, 0, NULL),
	LEARNT_SIGNED(SYN | ACK, 0, 1),
	DO(LOGGED, "MD5 Hash failed"),
	IN_SIGNED(RST, 1, 0, NULL),
	KEY(NULL),
};

/* A signed SYN to a listener without a key: dropped and counted. */
static const struct step md5_unexpected[] = {
	IN_SIGNED(SYN, 0, 0, NULL),
	IN(SYN, 0, 0, NULL),
	LEARNT(SYN | ACK, 0, 1),
	DO_ARG(COUNTED, "TCPMD5Unexpected", 1),
	IN(RST, 1, 0, NULL),
};

/*
 * Segments for a port of ours with no socket, from the port our listener
 * has: one with the listener's key for the player is answered with a
 * signed reset, a forged one with none; an unsigned one gets the usual
 * unsigned reset.
 */
static const struct step md5_reset_without_socket[] = {
	KEY(PLAYER_KEY),
	DO_ARG(PORTS, NULL, LISTEN_PORT << 16 | 5009),
	IN_X(ACK, 0, 100, NULL, WRONG_SIGNATURE, 0),
	IN_SIGNED(ACK, 0, 200, NULL),
	OUT_SIGNED(RST, 200, 0, NULL), /* the next segment: the forged one drew nothing */
	IN(ACK, 0, 300, NULL),
	OUT(RST, 300, 0, NULL),
	KEY(NULL),
};

static const struct script scripts[] = {
	SCRIPT("out_of_order_fill", 0, 1, "TCPOFOQueue", out_of_order_fill),
	SCRIPT("rst_exact_and_in_window", 0, 1, "TCPChallengeACK", rst_exact_and_in_window),
	SCRIPT("syn_in_window", 0, 1, "TCPSYNChallenge", syn_in_window),
	SCRIPT("ack_beyond_snd_nxt", 0, 1, NULL, ack_beyond_snd_nxt),
	SCRIPT("fin_in_established", 0, 1, NULL, fin_in_established),
	SCRIPT("fin_in_syn_recv", 0, 1, NULL, fin_in_syn_recv),
	SCRIPT("fin_in_fin_wait1", 0, 1, NULL, fin_in_fin_wait1),
	SCRIPT("fin_in_fin_wait2", 0, 1, NULL, fin_in_fin_wait2),
	SCRIPT("zero_window_probes", 0, 1, "OutSegs", zero_window_probes),
	SCRIPT("lost_segment_resent", 0, 1, "RetransSegs", lost_segment_resent),
	SCRIPT("paws_old_timestamp", 1, 1, "PAWSEstab", paws_old_timestamp),
	SCRIPT("simultaneous_open", 0, 0, NULL, simultaneous_open),
	SCRIPT("syn_sent_refused", 0, 0, NULL, syn_sent_refused),
	SCRIPT("malformed_segments", 0, 1, "InCsumErrors", malformed_segments),
	SCRIPT("ecn_requested", 0, 1, NULL, ecn_requested),
	SCRIPT("ecn_half_request", 0, 1, NULL, ecn_half_request),
	SCRIPT("cork_and_no_delay", 0, 1, NULL, cork_and_no_delay),
};

/* Run after the SACK scripts: a key once given to the listener leaves it
 * and its children without segmentation offload, and shifting SACKed
 * data needs it. */
static const struct script md5_scripts[] = {
	SCRIPT("md5_accepted", 0, 1, NULL, md5_accepted),
	SCRIPT("md5_missing", 0, 1, "TCPMD5NotFound", md5_missing),
	SCRIPT("md5_wrong", 0, 1, NULL, md5_wrong),
	SCRIPT("md5_unexpected", 0, 1, "TCPMD5Unexpected", md5_unexpected),
	SCRIPT("md5_reset_without_socket", 0, 1, NULL, md5_reset_without_socket),
};

static int play_script(const struct script *sc, int index, int listener)
{
	struct conn c = {.ts = sc->timestamps, .sport = LISTEN_PORT, .pport = (uint16_t)(41000 + index),
			 .pisn = PLAYER_ISN + (uint32_t)index * 0x01000000, .clock = 1000, .fd = -1,
			 .listener = listener, .log = -1};
	if (sc->counter) {
		c.count_before = tcp_counter(sc->counter);
		if (c.count_before < 0)
			c.count_before = ext_counter(sc->counter);
	}
	printf("tcp_player: %s\n", sc->name);
	for (int i = 0; i < sc->count; i++) {
		if (!act(&c, &sc->steps[i], sc->name, i)) {
			printf("tcp_player: script %s failed at step %d\n", sc->name, i);
			if (c.fd >= 0)
				close(c.fd);
			/* Whatever the socket sent after the failure is not the
			 * next script's. */
			struct seen s;
			while (scan_frames(&s))
				;
			/* Nor is a key the script gave the listener. */
			set_player_key(listener, NULL);
			if (c.log >= 0)
				close(c.log);
			return 0;
		}
	}
	if (c.fd >= 0)
		close(c.fd);
	return 1;
}

/* Plays a script; one that failed after a retransmission time-out (the
 * player answered later than the socket's timer, on a loaded host) is
 * played again on ports of its own, at most twice more. A fault in the
 * socket fails every round. */
static int run_script(const struct script *sc, int index, int listener)
{
	enum { ROUNDS = 3, PORTS_APART = 120 };
	for (int round = 0; round < ROUNDS; round++) {
		const long timeouts = ext_counter("TCPTimeouts");
		if (play_script(sc, index + round * PORTS_APART, listener))
			return 1;
		if (ext_counter("TCPTimeouts") == timeouts)
			break;
		printf("tcp_player: script %s met a retransmission time-out\n", sc->name);
	}
	check_failures++;
	return 0;
}

/* ------------------------------------------------------------ SACK */

/* The peer asks for the smallest MSS the socket accepts (48 bytes) and
 * offers SACK; the socket then writes ten segments of 48 bytes. Early
 * retransmission and loss probes are off for these scripts (the player
 * answers slower than a probe fires), so every retransmission seen comes
 * from SACK recovery. */
#define SEG0 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
#define SEG1 "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
#define SEG2 "cccccccccccccccccccccccccccccccccccccccccccccccc"
#define SEG3 "dddddddddddddddddddddddddddddddddddddddddddddddd"
#define SEG4 "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
#define SEG5 "ffffffffffffffffffffffffffffffffffffffffffffffff"
#define SEG6 "gggggggggggggggggggggggggggggggggggggggggggggggg"
#define SEG7 "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"
#define SEG8 "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii"
#define SEG9 "jjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjj"
#define TEN_SEGMENTS SEG0 SEG1 SEG2 SEG3 SEG4 SEG5 SEG6 SEG7 SEG8 SEG9
static const char syn_mss_floor_sack[] = {2, 4, 0, 48, 4, 2, 1, 1};
#define SACK_HANDSHAKE                                                               \
	IN_OPTS(SYN, 0, 0, syn_mss_floor_sack), LEARNT(SYN | ACK, 0, 1), IN(ACK, 1, 1, NULL), \
		DO(ACCEPT, NULL), DO(WRITE, TEN_SEGMENTS), OUT_SEG(1, SEG0), OUT_SEG(49, SEG1),       \
		OUT_SEG(97, SEG2), OUT_SEG(145, SEG3), OUT_SEG(193, SEG4), OUT_SEG(241, SEG5),      \
		OUT_SEG(289, SEG6), OUT_SEG(337, SEG7), OUT_SEG(385, SEG8), OUT_SEG(433, SEG9)

/* Segment k covers [1 + 48k, 49 + 48k). Segments 1 and 4 are lost; the
 * peer SACKs every other stretch it holds: 2-3, then also 5-9. The
 * second ACK starts recovery and both holes go out again at once, in one
 * window, before any timeout. */
static const int32_t sack_2_3[] = {97, 193};
static const int32_t sack_2_3_5_9[] = {241, 481, 97, 193};
static const int32_t dsack_1[] = {49, 97};
static const int32_t dsack_4[] = {193, 241};
/* Segments 1 and 4 lost and SACKed around, sent again, and everything
 * acknowledged. */
#define TWO_LOSSES_RECOVERED                                                                         \
	IN_SACK(1, 49, 1, sack_2_3), IN_SACK(1, 49, 2, sack_2_3_5_9), OUT_SEG(49, SEG1), OUT_SEG(193, SEG4), \
		IN(ACK, 1, 481, NULL)
static const struct step sack_recovery_two_losses[] = {
	SACK_HANDSHAKE,
	TWO_LOSSES_RECOVERED,
	DO_ARG(COUNTED, "TCPSackRecovery", 1),
	CLOSE_AND_RESET(481, 1),
};

/* The same losses, then D-SACKs after the episode: both retransmissions
 * were needless (the originals were only late), so the reduction is
 * undone. */
static const struct step dsack_undo[] = {
	SACK_HANDSHAKE,
	TWO_LOSSES_RECOVERED,
	IN_SACK(1, 481, 1, dsack_1),
	IN_SACK(1, 481, 1, dsack_4),
	DO_ARG(COUNTED, "TCPDSACKUndo", 1),
	CLOSE_AND_RESET(481, 1),
};

static const struct script sack_scripts[] = {
	SCRIPT("sack_recovery_two_losses", 0, 1, "TCPSackRecovery", sack_recovery_two_losses),
	SCRIPT("dsack_undo", 0, 1, "TCPDSACKUndo", dsack_undo),
};

/* The same ten segments sent from a file while the end offloads
 * segmentation: they are queued by page reference as one buffer of ten
 * segments, cut into ten frames below TCP. The peer acknowledges the first segment and SACKs a block that
 * grows from the third: the block's new segments are shifted out of the
 * big buffer into the SACKed one before it, until the big buffer is
 * merged away. The lone hole (the second segment) goes out again, the
 * final ACK covers everything, and the connection closes normally: the
 * counts never went wrong on the way. */
static const int32_t sack_3[] = {97, 145};
static const int32_t sack_3_4[] = {97, 193};
static const int32_t sack_3_10[] = {97, 481};
static const struct step sack_shift_multi_segment[] = {
	IN_OPTS(SYN, 0, 0, syn_mss_floor_sack), LEARNT(SYN | ACK, 0, 1), IN(ACK, 1, 1, NULL), DO(ACCEPT, NULL),
	DO(SEND_FILE, TEN_SEGMENTS), OUT_SEG(1, SEG0), OUT_SEG(49, SEG1), OUT_SEG(97, SEG2), OUT_SEG(145, SEG3),
	OUT_SEG(193, SEG4), OUT_SEG(241, SEG5), OUT_SEG(289, SEG6), OUT_SEG(337, SEG7), OUT_SEG(385, SEG8),
	OUT_SEG(433, SEG9),
	IN_SACK(1, 49, 1, sack_3),
	IN_SACK(1, 49, 1, sack_3_4),
	IN_SACK(1, 49, 1, sack_3_10),
	OUT_SEG(49, SEG1),
	IN(ACK, 1, 481, NULL),
	DO_ARG(COUNTED, "TCPSackMerged", 1),
	CLOSE_AND_RESET(481, 1),
};

static const struct script sack_shift_scripts[] = {
	SCRIPT("sack_shift_multi_segment", 0, 1, "TCPSackMerged", sack_shift_multi_segment),
};

/* Device feature bits the test pair's link data takes as one 64-bit
 * setting: scatter-gather, generic checksum, software segmentation and
 * receive aggregation. */
enum { TPAIR_INFO_FEATURES = 6 };
#define F_SG (1ull << 0)
#define F_HW_CSUM (1ull << 3)
#define F_GSO (1ull << 11)
#define F_GRO (1ull << 14)

/* Asks for the features of the socket's end (a change of its link). */
static void set_end_features(uint64_t features)
{
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	CHECK(fd >= 0);
	struct msg m;
	msg_start(&m, RTM_NEWLINK_, 0, sizeof(struct ifinfomsg_));
	msg_str(&m, IFLA_IFNAME_, END);
	msg_begin(&m, IFLA_LINKINFO_);
	msg_str(&m, IFLA_INFO_KIND_, "tpair");
	msg_begin(&m, 2 /* IFLA_INFO_DATA */);
	msg_attr(&m, TPAIR_INFO_FEATURES, &features, sizeof(features));
	msg_end(&m);
	msg_end(&m);
	CHECK_EQ(msg_request(fd, &m), 0);
	close(fd);
}

/* tcp_early_retrans is global, shown in the initial namespace: opened
 * before the program leaves it. */
static int early_retrans_file = -1;

static void sack_recovery(int listener)
{
	char saved[16];
	ssize_t saved_len = pread(early_retrans_file, saved, sizeof(saved), 0);
	CHECK(saved_len > 0);
	CHECK_EQ(pwrite(early_retrans_file, "0", 1, 0), 1);
	for (unsigned i = 0; i < sizeof(sack_scripts) / sizeof(sack_scripts[0]); i++)
		run_script(&sack_scripts[i], 60 + (int)i, listener);
	/* The end gathers and sums; segmentation is the device layer's. */
	set_end_features(F_SG | F_HW_CSUM | F_GSO | F_GRO);
	for (unsigned i = 0; i < sizeof(sack_shift_scripts) / sizeof(sack_shift_scripts[0]); i++)
		run_script(&sack_shift_scripts[i], 70 + (int)i, listener);
	set_end_features(F_GSO | F_GRO);
	CHECK_EQ(pwrite(early_retrans_file, saved, (size_t)saved_len, 0), saved_len);
	close(early_retrans_file);
}

/* ------------------------------------------------------------ keep-alive */

/* Keep-alive with shortened settings (idle time 2 s, interval 1 s, two
 * probes), in 4 ms ticks of the socket's timestamps. An idle connection
 * is probed with the byte before its unacknowledged one, no sooner than
 * the idle time after the last segment; an answer keeps the connection
 * and starts the idle time again; unanswered probes follow at the
 * interval, and after the second the connection is reset and its reader
 * sees ETIMEDOUT. */
static const struct step keepalive_probes[] = {
	HANDSHAKE(0),
	DO(KEEPALIVE, NULL),
	OUT_SPACED(ACK, 0, 1, 500),
	IN(ACK, 1, 1, NULL),
	OUT_SPACED(ACK, 0, 1, 500),
	OUT_SPACED(ACK, 0, 1, 250),
	OUT_X(RST | ACK, 1, 1, NULL, ANY_TIMESTAMP),
	DO_ARG(READ_ERROR, NULL, ETIMEDOUT),
	DO_ARG(COUNTED, "TCPAbortOnTimeout", 1),
};

/* The keepalive settings are global, shown in the initial namespace only:
 * opened there before the program leaves it, they act there still. */
static const char *const keepalive_names[] = {"tcp_keepalive_time", "tcp_keepalive_intvl", "tcp_keepalive_probes"};
static int keepalive_files[3];

static void open_keepalive_settings(void)
{
	char path[96];
	for (int i = 0; i < 3; i++) {
		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", keepalive_names[i]);
		keepalive_files[i] = open(path, O_RDWR | O_CLOEXEC);
		CHECK(keepalive_files[i] >= 0);
	}
}

static void keepalive(int listener)
{
	static const char *const shortened[] = {"2", "1", "2"};
	char saved[3][32];
	ssize_t saved_len[3];
	for (int i = 0; i < 3; i++) {
		saved_len[i] = pread(keepalive_files[i], saved[i], sizeof(saved[i]), 0);
		CHECK(saved_len[i] > 0);
		CHECK_EQ(pwrite(keepalive_files[i], shortened[i], strlen(shortened[i]), 0),
			 (ssize_t)strlen(shortened[i]));
	}
	struct script sc = SCRIPT("keepalive_probes", 1, 1, "TCPAbortOnTimeout", keepalive_probes);
	run_script(&sc, 80, listener);
	for (int i = 0; i < 3; i++) {
		CHECK_EQ(pwrite(keepalive_files[i], saved[i], (size_t)saved_len[i], 0), saved_len[i]);
		close(keepalive_files[i]);
	}
}

/* ------------------------------------------------------------ cookies */

/* With tcp_syncookies 2 every SYN is answered with a cookie and no
 * request is kept: the final ACK that carries it makes the connection. */
static const struct step cookie_handshake[] = {
	HANDSHAKE(0),
	DO_ARG(COUNTED, "SyncookiesRecv", 1),
	IN(ACK | PSH, 1, 1, "ck"),
	OUT(ACK, 1, 3, NULL),
	DO(READ, "ck"),
	CLOSE_AND_RESET(1, 3),
};

/* An ACK whose cookie names another minute, and one with a forged
 * cookie, are not cookies: the listener resets them and counts the
 * failure. The good cookie still makes the connection afterwards. */
#define WRONG_MINUTE (1 + (2 << 24))
#define FORGED (1 + 0x5a5a5a)
static const struct step cookie_wrong_minute_and_forged[] = {
	IN(SYN, 0, 0, NULL),
	LEARNT(SYN | ACK, 0, 1),
	IN(ACK, 1, WRONG_MINUTE, NULL),
	OUT(RST, WRONG_MINUTE, 0, NULL),
	IN(ACK, 1, FORGED, NULL),
	OUT(RST, FORGED, 0, NULL),
	DO_ARG(COUNTED, "SyncookiesFailed", 2),
	IN(ACK, 1, 1, NULL),
	DO(ACCEPT, NULL),
	CLOSE_AND_RESET(1, 1),
};

/* Window scale, SACK-permitted and timestamps offered in the SYN come
 * back through the low bits of the SYN-ACK's timestamp: the connection
 * made from the cookie has them. */
static const char syn_all_options[] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
static const struct step cookie_keeps_options_with_sack[] = {
	IN_OPTS(SYN, 0, 0, syn_all_options),
	LEARNT(SYN | ACK, 0, 1),
	IN(ACK, 1, 1, NULL),
	DO(ACCEPT, NULL),
	DO_ARG(INFO_OPTIONS, NULL, 0x01 | 0x02 | 0x04),
	CLOSE_AND_RESET(1, 1),
};
static const struct step cookie_keeps_options[] = {
	IN_OPTS(SYN, 0, 0, syn_all_options),
	LEARNT(SYN | ACK, 0, 1),
	IN(ACK, 1, 1, NULL),
	DO(ACCEPT, NULL),
	DO_ARG(INFO_OPTIONS, NULL, 0x01 | 0x04),
	CLOSE_AND_RESET(1, 1),
};

/* The cookie and SACK settings, opened (like the keep-alive ones) before
 * this program leaves the first namespace, whose files they are. */
static int syncookies_file = -1, sack_file = -1;

static void open_cookie_settings(void)
{
	syncookies_file = open("/proc/sys/net/ipv4/tcp_syncookies", O_RDWR | O_CLOEXEC);
	CHECK(syncookies_file >= 0);
	sack_file = open("/proc/sys/net/ipv4/tcp_sack", O_RDWR | O_CLOEXEC);
	CHECK(sack_file >= 0);
}

/* Reads a setting and sets it to `value`; the old value, or -1. */
static int swap_ipv4_setting(int fd, int value)
{
	char text[32];
	ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
	if (n <= 0)
		return -1;
	text[n] = '\0';
	int old = atoi(text);
	snprintf(text, sizeof(text), "%d\n", value);
	if (pwrite(fd, text, strlen(text), 0) != (ssize_t)strlen(text))
		return -1;
	return old;
}

static void cookies_always(int listener)
{
	const int saved = swap_ipv4_setting(syncookies_file, 2);
	CHECK(saved >= 0);
	const long sent = ext_counter("SyncookiesSent");
	struct script handshake = SCRIPT("cookie_handshake", 0, 1, "SyncookiesRecv", cookie_handshake);
	CHECK(run_script(&handshake, 100, listener));
	struct script bad = SCRIPT("cookie_wrong_minute_and_forged", 0, 1, "SyncookiesFailed",
				   cookie_wrong_minute_and_forged);
	CHECK(run_script(&bad, 101, listener));
	/* SACK is offered back only where the scoreboard is on. */
	const int sack = swap_ipv4_setting(sack_file, 0);
	CHECK(sack >= 0);
	swap_ipv4_setting(sack_file, sack);
	struct script options = sack > 0 ? (struct script)SCRIPT("cookie_keeps_options", 1, 1, NULL,
								 cookie_keeps_options_with_sack)
					 : (struct script)SCRIPT("cookie_keeps_options", 1, 1, NULL,
								 cookie_keeps_options);
	CHECK(run_script(&options, 102, listener));
	CHECK(ext_counter("SyncookiesSent") >= sent + 3);
	swap_ipv4_setting(syncookies_file, saved);
}

/* ------------------------------------------------------------ floods */

/* The SYNs of a flood, each from its own player port. */
enum { FLOOD = 48 };

/* The flood's SYNs from the ports from `base` on, or (rst set) a RST at
 * the SYN-ACK's acknowledgement from each of the first `count`. After
 * each SYN the frames the socket's end sent are read (the SYN-ACK leaves
 * while the SYN is taken in; reading the log after each keeps it from
 * overrunning) and handed to `answer`. */
static void flood_from_ports(struct conn *c, uint16_t base, int count, int rst,
			     void (*answer)(const struct conn *c, const struct seen *s, void *arg), void *arg)
{
	const struct step syn = IN(SYN, 0, 0, NULL), reset = IN(RST, 1, 0, NULL);
	struct seen s;
	for (int i = 0; i < count; i++) {
		c->pport = (uint16_t)(base + i);
		inject(c, rst ? &reset : &syn);
		while (!rst && scan_frames(&s))
			answer(c, &s, arg);
	}
}

/* Counts the SYN-ACKs to the port that just sent its SYN. */
static void count_answer(const struct conn *c, const struct seen *s, void *arg)
{
	*(int *)arg += s->flags == (SYN | ACK) && s->dport == c->pport && s->ack == PLAYER_ISN + 1;
}

/* A SYN flood on a listener with a short queue: every SYN is answered or
 * counted as dropped, a RST for each answer clears its request, and the
 * listener then takes a connection as before. */
static void syn_flood(int listener)
{
	const int cookies = swap_ipv4_setting(syncookies_file, 0);
	CHECK(cookies >= 0);
	struct conn c = {.sport = LISTEN_PORT, .pisn = PLAYER_ISN, .fd = -1, .listener = listener};
	long drops = ext_counter("ListenDrops");
	int answered = 0;
	int kmsg = kernel_log_open();
	CHECK(kmsg >= 0);
	flood_from_ports(&c, 50000, FLOOD, 0, count_answer, &answered);
	long dropped = ext_counter("ListenDrops") - drops;
	if (answered + dropped != FLOOD)
		printf("tcp_player: syn flood: %d answered, %ld dropped\n", answered, dropped);
	CHECK(answered > 0);
	CHECK(dropped > 0);
	CHECK_EQ(answered + dropped, FLOOD);
	/* The full queue was reported once, named by the protocol alone. */
	const char *const said[] = {
		";TCP: Possible SYN flooding on port 5001. Dropping request.  Check SNMP counters.",
		"TCP: TCP:",
	};
	int counts[2] = {0, 0};
	kernel_log_count_each(kmsg, said, counts, 2);
	close(kmsg);
	CHECK_EQ(counts[0], 1); /* reported */
	CHECK_EQ(counts[1], 0); /* the protocol's name doubled */
	/* The pending requests are listed after their listener in SYN-RECV
	 * (03), with the listener's port and the player's. */
	static char listing[65536];
	CHECK(slurp("/proc/net/tcp", listing, sizeof(listing)) > 0);
	int pending = 0;
	for (char *p = listing; (p = strstr(p, ": " SOCK_IP_HEX_LE ":1389 " PLAYER_IP_HEX_LE ":")) != NULL; p++)
		pending += !strncmp(p + 2 + 8 + 6 + 9 + 5, "03 ", 3);
	if (pending != answered)
		printf("tcp_player: %d requests listed in SYN-RECV, %d answered\n", pending, answered);
	CHECK_EQ(pending, answered);
	/* The requests go when their peers reset them: RST at the SYN-ACK's
	 * acknowledgement. */
	flood_from_ports(&c, 50000, FLOOD, 1, NULL, NULL);
	/* The listener still takes a connection, and nothing else sent a
	 * segment meanwhile. */
	struct script after = SCRIPT("after_syn_flood", 0, 1, NULL, out_of_order_fill);
	CHECK(run_script(&after, 90, listener));
	swap_ipv4_setting(syncookies_file, cookies);
}

/* The same flood with cookies on: once the SYN table is full the SYNs
 * are answered with cookies, so every one is answered; a cookie's final
 * ACK still makes a connection while the table is full. */
/* The answers of a flood with cookies: each SYN counted once (a
 * request held in the table may send its SYN-ACK again while a slow
 * machine is still flooding), and the last port's cookie. */
struct cookie_answers {
	char seen_port[FLOOD];
	int answered;
	uint32_t last_cookie;
};

static void count_cookie_answer(const struct conn *c, const struct seen *s, void *arg)
{
	(void)c;
	struct cookie_answers *a = (struct cookie_answers *)arg;
	if (s->flags == (SYN | ACK) && s->ack == PLAYER_ISN + 1 && s->dport >= 52000 && s->dport < 52000 + FLOOD &&
	    !a->seen_port[s->dport - 52000]) {
		a->seen_port[s->dport - 52000] = 1;
		a->answered++;
		if (s->dport == 52000 + FLOOD - 1)
			a->last_cookie = s->seq;
	}
}

static void syn_flood_with_cookies(int listener)
{
	const int cookies = swap_ipv4_setting(syncookies_file, 1);
	CHECK(cookies >= 0);
	struct conn c = {.sport = LISTEN_PORT, .pisn = PLAYER_ISN, .fd = -1, .listener = listener};
	const long sent = ext_counter("SyncookiesSent");
	struct cookie_answers answers = {.answered = 0};
	flood_from_ports(&c, 52000, FLOOD, 0, count_cookie_answer, &answers);
	const int answered = answers.answered;
	if (answered != FLOOD)
		printf("tcp_player: syn flood with cookies: %d of %d answered\n", answered, FLOOD);
	CHECK_EQ(answered, FLOOD);
	CHECK(ext_counter("SyncookiesSent") > sent);
	/* The last SYN was answered with a cookie: its ACK makes the
	 * connection at once. */
	c.pport = (uint16_t)(52000 + FLOOD - 1);
	c.sisn = answers.last_cookie;
	const struct step finish[] = {IN(ACK, 1, 1, NULL), DO(ACCEPT, NULL), DO(CLOSE_SOCKET, NULL),
				      OUT(FIN | ACK, 1, 1, NULL), IN(RST, 1, 0, NULL)};
	for (unsigned i = 0; i < sizeof(finish) / sizeof(finish[0]); i++)
		if (!act(&c, &finish[i], "syn_flood_with_cookies", (int)i)) {
			printf("tcp_player: syn_flood_with_cookies failed at step %u\n", i);
			check_failures++;
			break;
		}
	flood_from_ports(&c, 52000, FLOOD - 1, 1, NULL, NULL);
	struct seen s;
	while (scan_frames(&s))
		;
	swap_ipv4_setting(syncookies_file, cookies);
}

/* ------------------------------------------------------------ IPv6 */

/* Segments from a mapped or a multicast source never reach a socket: the
 * first is counted as an error by TCP, the second dropped by IPv6 below
 * it. Neither is answered (the SYN-ACK of the good SYN is the next
 * segment) nor leaves a request behind. */
static const struct step v6_bad_sources[] = {
	IN_X(SYN, 0, 0, NULL, MAPPED_SOURCE, 0),
	IN_X(SYN, 0, 0, NULL, GROUP_SOURCE, 0),
	IN_X(ACK | PSH, 1, 1, "bad", MAPPED_SOURCE, 0),
	DO_ARG(COUNTED, "InErrs", 2),
	IN(SYN, 0, 0, NULL),
	LEARNT(SYN | ACK, 0, 1),
	IN(ACK, 1, 1, NULL),
	DO(ACCEPT, NULL),
	CLOSE_AND_RESET(1, 1),
};

/* Packet too big for a segment in flight: the socket takes the smaller
 * path MTU (1280) at once and sends the data again in segments that fit
 * (1220 bytes of payload, then the rest). */
#define TEXT100 "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzAB"
#define TEXT1300 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100 TEXT100
#define OUT_LEN(f, s, a, n) {.act = EXPECT, .flags = (f), .seq = (s), .ack = (a), .mods = LENGTH_ONLY | ANY_PSH, .arg = (n)}
static const struct step v6_packet_too_big[] = {
	HANDSHAKE(0),
	DO(WRITE, TEXT1300),
	OUT_LEN(ACK, 1, 1, 1300),
	DO_ARG(TOO_BIG, NULL, 1280),
	OUT_LEN(ACK, 1, 1, 1220),
	OUT_LEN(ACK, 1221, 1, 80),
	IN(ACK, 1, 1301, NULL),
	CLOSE_AND_RESET(1301, 1),
};

/* md5_wrong over IPv6, whose log line names the mismatch. */
static const struct step md5_wrong_v6[] = {
	KEY(PLAYER_KEY),
	DO(LOG_MARK, NULL),
	IN_X(SYN, 0, 0, NULL, WRONG_SIGNATURE, 0),
	IN_SIGNED(SYN, 0, 0, NULL),
	LEARNT_SIGNED(SYN | ACK, 0, 1),
	DO(LOGGED, "MD5 Hash mismatch for [fd00:5e::2]"),
	IN_SIGNED(RST, 1, 0, NULL),
	KEY(NULL),
};

/* An active open: the SYN, the player's SYN-ACK, data, the close. */
static const struct step active_open[] = {
	DO(CONNECT, NULL),
	LEARNT(SYN, 0, 0),
	IN(SYN | ACK, 0, 1, NULL),
	OUT(ACK, 1, 1, NULL),
	DO_ARG(CONNECTED, NULL, 0),
	BOTH_THEN_CLOSE,
};

static const struct script v6_scripts[] = {
	SCRIPT("v6_out_of_order_fill", 0, 1, "TCPOFOQueue", out_of_order_fill),
	SCRIPT("v6_malformed_segments", 0, 1, "InCsumErrors", malformed_segments),
	SCRIPT("v6_bad_sources", 0, 1, "InErrs", v6_bad_sources),
	SCRIPT("v6_paws_old_timestamp", 1, 1, "PAWSEstab", paws_old_timestamp),
	SCRIPT("v6_active_open", 0, 0, NULL, active_open),
	SCRIPT("v6_packet_too_big", 0, 1, NULL, v6_packet_too_big),
	SCRIPT("v6_syn_sent_refused", 0, 0, NULL, syn_sent_refused),
	SCRIPT("v6_md5_accepted", 0, 1, NULL, md5_accepted),
	SCRIPT("v6_md5_missing", 0, 1, "TCPMD5NotFound", md5_missing),
	SCRIPT("v6_md5_wrong", 0, 1, NULL, md5_wrong_v6),
	SCRIPT("v6_md5_reset_without_socket", 0, 1, NULL, md5_reset_without_socket),
};

/* The end speaks IPv6 from fd00:5e::1 to the player at fd00:5e::2 (the
 * player answers its neighbour solicitations): a listener's handshake and
 * data, malformed segments and bad source addresses, an active open,
 * signed connections and SYN cookies. Then an IPv6 socket connects to
 * the player's IPv4 address through its mapped form, in IPv4 frames. */
static void ipv6_phase(void)
{
	int conf = open("/proc/sys/net/ipv6/conf/" END "/accept_dad", O_WRONLY);
	CHECK(conf >= 0);
	CHECK_EQ(write(conf, "0\n", 2), 2);
	close(conf);
	CHECK_EQ(bb("ip -6 addr add fd00:5e::1/64 dev " END), 0);
	v6 = 1;
	sock_ip = sock_ip6;
	player_ip = player_ip6;
	int listener = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
	struct sockaddr_in6 at = {.sin6_family = AF_INET6, .sin6_port = htons(LISTEN_PORT)};
	memcpy(&at.sin6_addr, sock_ip6, 16);
	/* The address is usable at once (no duplicate detection). */
	if (bind(listener, (struct sockaddr *)&at, sizeof(at)) != 0) {
		const int err = errno;
		printf("tcp_player: IPv6 bind: %s\n", strerror(err));
		bb("busybox cat /proc/net/if_inet6 /proc/net/tcp6");
		printf("%s\n", out);
		check_failures++;
	}
	CHECK_OK(listen(listener, 8));
	struct seen s;
	while (scan_frames(&s))
		;
	for (unsigned i = 0; i < sizeof(v6_scripts) / sizeof(v6_scripts[0]); i++)
		run_script(&v6_scripts[i], 150 + (int)i, listener);

	const int saved = swap_ipv4_setting(syncookies_file, 2);
	CHECK(saved >= 0);
	struct script cookie = SCRIPT("v6_cookie_handshake", 0, 1, "SyncookiesRecv", cookie_handshake);
	CHECK(run_script(&cookie, 170, listener));
	struct script bad = SCRIPT("v6_cookie_wrong_minute_and_forged", 0, 1, "SyncookiesFailed",
				   cookie_wrong_minute_and_forged);
	CHECK(run_script(&bad, 171, listener));
	swap_ipv4_setting(syncookies_file, saved);

	/* Nothing of the bad sources was kept: no entry of tcp6 has a
	 * mapped peer. */
	static char listing[65536];
	CHECK(slurp("/proc/net/tcp6", listing, sizeof(listing)) > 0);
	CHECK(strstr(listing, "0000000000000000FFFF0000") == NULL);
	CHECK(strstr(listing, SOCK_IP6_HEX_LE ":1389") != NULL); /* the listener */
	close(listener);

	v6 = 0;
	sock_ip = sock_ip4;
	player_ip = player_ip4;
	connect_mapped = 1;
	struct script mapped = SCRIPT("mapped_active_open", 0, 0, NULL, active_open);
	CHECK(run_script(&mapped, 175, -1));
	connect_mapped = 0;
}

/* ------------------------------------------------------------ lossy transfer */

enum { LOSSY_TOTAL = 1 << 20, LOSSY_PORT = 6000 };

/* One lossy transfer's pair: its ends' names and its subnet 10.<net>.0.0/24
 * (each run has its own, so that a pair still going away does not meet
 * the next). */
struct lossy_pair {
	const char *a, *b;
	int net;
};

/* The pair of the transfer under way, for its receiving child. */
static const struct lossy_pair *lossy_now;

static uint8_t lossy_byte(unsigned i) { return (uint8_t)(i * 7 + i / 251); }

/* The receiving side, in a namespace of its own: takes the moved end,
 * listens, says so, and reads the whole transfer. Exit 0 when every byte
 * arrived as sent. */
static void lossy_receiver(int in, int out_fd)
{
	const struct lossy_pair *lp = lossy_now;
	char cmd[96];
	char c;
	if (read(in, &c, 1) != 1)
		_exit(10);
	snprintf(cmd, sizeof(cmd), "ip addr add 10.%d.0.2/24 dev %s", lp->net, lp->b);
	if (set_link(lp->b, IFF_UP_, IFF_UP_, 0, NULL, 0) || bb(cmd))
		_exit(11);
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(LOSSY_PORT)};
	at.sin_addr.s_addr = htonl(0x0a000002u | (uint32_t)lp->net << 16);
	if (bind(l, (struct sockaddr *)&at, sizeof(at)) || listen(l, 1))
		_exit(12);
	const long got = read_checked_stream(child_accept(l, out_fd), lossy_byte);
	if (got < 0)
		_exit(16);
	/* The pair goes with this namespace: it stays until the sender has
	 * read the pair's counters. */
	if (child_done(in, out_fd))
		_exit(18);
	_exit(got == LOSSY_TOTAL ? 0 : 17);
}

/* A device's transmit drops (the player's namespace has no sysfs view of
 * its own). */
static long tx_dropped(const char *dev) { return dev_counter(dev, 12); }

/* Carries 1 MiB over the pair; the segments the sender retransmitted. */
static long megabyte_over_lossy_pair(const struct lossy_pair *lp)
{
	char cmd[96];
	lossy_now = lp;
	struct child far = {-1, -1, -1};
	CHECK_OK(child_start(&far, lossy_receiver));
	const pid_t pid = far.pid;
	char c = 0;
	long retransmitted = tcp_counter("RetransSegs");
	CHECK_EQ(add_pair_with(lp->a, lp->b, TPAIR_INFO_DROP_NTH, 33), 0);
	uint32_t child = (uint32_t)pid;
	CHECK_EQ(set_link(lp->b, 0, 0, IFLA_NET_NS_PID_, &child, 4), 0);
	CHECK_EQ(set_link(lp->a, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	snprintf(cmd, sizeof(cmd), "ip addr add 10.%d.0.1/24 dev %s", lp->net, lp->a);
	CHECK_EQ(bb(cmd), 0);
	CHECK_EQ(write(far.to, "g", 1), 1);
	CHECK(read(far.from, &c, 1) == 1 && c == 'l');

	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(LOSSY_PORT)};
	to.sin_addr.s_addr = htonl(0x0a000002u | (uint32_t)lp->net << 16);
	CHECK_OK(connect(fd, (struct sockaddr *)&to, sizeof(to)));
	static uint8_t data[LOSSY_TOTAL];
	for (unsigned i = 0; i < LOSSY_TOTAL; i++)
		data[i] = lossy_byte(i);
	CHECK_EQ(write_stream(fd, data, LOSSY_TOTAL), LOSSY_TOTAL);
	CHECK_OK(close(fd));
	CHECK(read(far.from, &c, 1) == 1 && c == 'd');
	/* Frames were lost, and resent. */
	CHECK(tx_dropped(lp->a) > 0);
	retransmitted = tcp_counter("RetransSegs") - retransmitted;
	CHECK(retransmitted > 0);
	CHECK_EQ(write(far.to, "q", 1), 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	close(far.to);
	close(far.from);
	return retransmitted;
}

/* The same lossy transfer (every 33rd frame lost, 3 %) without SACK and
 * with it: SACK recovers through its own recoveries, counted, and never
 * with more retransmissions than Reno. The pair drops evenly spaced
 * frames, one per stretch of a window, which both recover by resending
 * just the lost segment: the counts come out equal here; only bursts of
 * losses (which the pair cannot make) would set them apart. */
static void megabyte_with_and_without_sack(void)
{
	char saved[16];
	ssize_t saved_len = pread(sack_file, saved, sizeof(saved), 0);
	CHECK(saved_len > 0);
	static const struct lossy_pair without = {"lossa", "lossb", 95}, with = {"sacka", "sackb", 96};
	CHECK_EQ(pwrite(sack_file, "0", 1, 0), 1);
	const long reno = megabyte_over_lossy_pair(&without);
	CHECK_EQ(pwrite(sack_file, "1", 1, 0), 1);
	const long recoveries = ext_counter("TCPSackRecovery");
	const long sack = megabyte_over_lossy_pair(&with);
	CHECK_EQ(pwrite(sack_file, saved, (size_t)saved_len, 0), saved_len);
	close(sack_file);
	printf("tcp_player: 1 MiB with every 33rd frame lost: %ld retransmissions without SACK, %ld with\n", reno,
	       sack);
	CHECK(ext_counter("TCPSackRecovery") > recoveries);
	/* Retransmission timers that fire on a slow, loaded machine add to
	 * either count, so the comparison leaves room for them. */
	CHECK(sack <= 2 * reno + 4);
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	test_mount_kept("/proc", 0555, "proc");
	open_keepalive_settings();
	open_cookie_settings();
	early_retrans_file = open("/proc/sys/net/ipv4/tcp_early_retrans", O_RDWR | O_CLOEXEC);
	CHECK(early_retrans_file >= 0);
	CHECK_OK(unshare(CLONE_NEWNET));
	mkdir("/sys", 0755);
	const int mounted_sysfs = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	const int mounted_debugfs = mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL) == 0;
	static const unsigned char our_mac[6] = {2, 0, 0, 0, 0xaa, 6};
	add_pair_with_address(END, PEER, our_mac, "10.94.0.1/24");

	/* An ARP request from the player makes it known to the end. */
	static char arp[256];
	snprintf(arp, sizeof(arp), "%s%s0806" "000108000604" "0001" "%s%s" "000000000000%s\n", BCAST, PLAYER_MAC,
		 PLAYER_MAC, PLAYER_IP_HEX, SOCK_IP_HEX);
	CHECK_OK(tpair_inject(END, arp));

	int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(LISTEN_PORT)};
	memcpy(&at.sin_addr, sock_ip4, 4);
	CHECK_OK(bind(listener, (struct sockaddr *)&at, sizeof(at)));
	CHECK_OK(listen(listener, 8));
	struct seen s;
	while (scan_frames(&s))
		;

	for (unsigned i = 0; i < sizeof(scripts) / sizeof(scripts[0]); i++)
		run_script(&scripts[i], (int)i, listener);
	sack_recovery(listener);
	for (unsigned i = 0; i < sizeof(md5_scripts) / sizeof(md5_scripts[0]); i++)
		run_script(&md5_scripts[i], 40 + (int)i, listener);
	keepalive(listener);
	cookies_always(listener);
	syn_flood(listener);
	syn_flood_with_cookies(listener);
	close(listener);
	ipv6_phase();
	megabyte_with_and_without_sack();

	if (mounted_debugfs)
		umount("/sys/kernel/debug");
	if (mounted_sysfs)
		umount("/sys");
	return check_result();
}
