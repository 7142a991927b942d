/* The frames of tcp_player.c: checksums, the IPv4 and IPv6 headers and
 * signatures of injected segments, the answers to address resolution, and
 * the parsing of what the socket's end sends. A part of that program, not a
 * header of its own: included once, where it stands, after the records and
 * settings it uses. */
static uint16_t fold(uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

static uint32_t add_bytes(uint32_t sum, const uint8_t *p, int len)
{
	for (int i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		sum += (uint32_t)(p[len - 1] << 8);
	return sum;
}

static void put16(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

static void put32(uint8_t *p, uint32_t v)
{
	put16(p, v >> 16);
	put16(p + 2, v);
}

static uint32_t get16(const uint8_t *p) { return (uint32_t)(p[0] << 8 | p[1]); }
static uint32_t get32(const uint8_t *p) { return get16(p) << 16 | get16(p + 2); }

/* The pseudo-header of a TCP segment of tcplen bytes from src to dst:
 * its length (40 bytes over IPv6, 12 over IPv4). */
static int tcp_pseudo_header(uint8_t pseudo[40], const uint8_t *src, const uint8_t *dst, int tcplen)
{
	memset(pseudo, 0, 40);
	if (v6) {
		/* Source, destination, 32-bit length, 32-bit next header. */
		memcpy(pseudo, src, 16);
		memcpy(pseudo + 16, dst, 16);
		put32(pseudo + 32, (uint32_t)tcplen);
		pseudo[39] = 6;
		return 40;
	}
	memcpy(pseudo, src, 4);
	memcpy(pseudo + 4, dst, 4);
	pseudo[9] = 6;
	put16(pseudo + 10, (uint32_t)tcplen);
	return 12;
}

/* An IPv6 header at ip: payload bytes after it of next header nh, with
 * the hop limit, from src to dst. */
static void ip6_header(uint8_t *ip, int payload, int nh, int hops, const uint8_t *src, const uint8_t *dst)
{
	ip[0] = 0x60;
	ip[1] = ip[2] = ip[3] = 0;
	put16(ip + 4, (uint32_t)payload);
	ip[6] = (uint8_t)nh;
	ip[7] = (uint8_t)hops;
	memcpy(ip + 8, src, 16);
	memcpy(ip + 24, dst, 16);
}

/* The checksum of the ICMPv6 message of len bytes after the IPv6 header
 * at ip, over its pseudo-header. */
static void icmp6_checksum(uint8_t *ip, int len)
{
	uint8_t pseudo[40] = {0};
	memcpy(pseudo, ip + 8, 32);
	put32(pseudo + 32, (uint32_t)len);
	pseudo[39] = 58;
	put16(ip + 40 + 2, fold(add_bytes(add_bytes(0, pseudo, 40), ip + 40, len)));
}

/* The RFC 2385 signature of a TCP segment of tcplen bytes at th: the
 * pseudo-header, the fixed header with checksum 0, the payload, the key. */
static void tcp_signature(const uint8_t *src, const uint8_t *dst, const uint8_t *th, int tcplen, const char *key,
			  uint8_t out[16])
{
	uint8_t pseudo[40], fixed[20];
	const int plen = tcp_pseudo_header(pseudo, src, dst, tcplen);
	memcpy(fixed, th, 20);
	fixed[16] = fixed[17] = 0;
	const int doff = (th[12] >> 4) * 4;
	struct md5_state m;
	md5_init(&m);
	md5_update(&m, pseudo, (size_t)plen);
	md5_update(&m, fixed, sizeof(fixed));
	md5_update(&m, th + doff, (size_t)(tcplen - doff));
	md5_update(&m, key, strlen(key));
	md5_final(&m, out);
}

/* Writes `len` bytes of IPv4 packet to the socket's end as one frame from
 * the player. */
static int inject_ip(const uint8_t *ip, int len)
{
	static char text[2 * 1600 + 64];
	int n = snprintf(text, sizeof(text), "%s%s%s", SOCK_MAC, PLAYER_MAC, v6 ? "86dd" : "0800");
	for (int i = 0; i < len; i++)
		n += snprintf(text + n, sizeof(text) - (size_t)n, "%02x", ip[i]);
	snprintf(text + n, sizeof(text) - (size_t)n, "\n");
	return tpair_inject(END, text);
}

/* The player's answer to an ARP request for its address. */
static void answer_arp(void)
{
	static char text[256];
	snprintf(text, sizeof(text), "%s%s0806" "000108000604" "0002" "%s%s" "%s%s\n", SOCK_MAC, PLAYER_MAC,
		 PLAYER_MAC, PLAYER_IP_HEX, SOCK_MAC, SOCK_IP_HEX);
	CHECK_OK(tpair_inject(END, text));
}

/* The player's answer to a neighbour solicitation for its IPv6 address
 * from `from` (the end's address it asked with). */
static void answer_solicitation(const uint8_t *from)
{
	uint8_t ip[40 + 32];
	memset(ip, 0, sizeof(ip));
	ip6_header(ip, 32, 58, 255, player_ip6, from);
	uint8_t *icmp = ip + 40;
	icmp[0] = 136;
	icmp[4] = 0x60; /* solicited, override */
	memcpy(icmp + 8, player_ip6, 16);
	icmp[24] = 2; /* target link-layer address */
	icmp[25] = 1;
	static const uint8_t mac[6] = {2, 0, 0, 0, 0xcc, 6};
	memcpy(icmp + 26, mac, 6);
	icmp6_checksum(ip, 32);
	CHECK_OK(inject_ip(ip, (int)sizeof(ip)));
}

/* A TCP segment the socket's end sent, as read back from its log. */
struct seen {
	uint16_t sport, dport;
	uint32_t seq, ack;
	uint8_t flags;
	uint16_t win;
	int len; /* payload bytes */
	int has_ts;
	uint32_t tsval, tsecr;
	int md5;    /* an MD5 signature option is present */
	int md5_ok; /* and it verifies with the player's key */
	uint8_t data[128];
};

static unsigned long cursor; /* the number of the last frame looked at */

static int hex_byte(const char *p)
{
	int v = 0;
	for (int i = 0; i < 2; i++) {
		char c = p[i];
		v = v * 16 + (c >= 'a' ? c - 'a' + 10 : c - '0');
	}
	return v;
}

/* Decodes a logged frame's TCP segment; false for any other frame. */
static int parse_segment(const uint8_t *f, int kept, struct seen *s)
{
	const uint8_t *ip = f + 14;
	int ihl, total;
	const uint8_t *src, *dst;
	if (v6) {
		if (kept < 14 + 40 + 20 || get16(f + 12) != 0x86dd || ip[6] != 6)
			return 0;
		ihl = 40;
		total = 40 + (int)get16(ip + 4);
		src = ip + 8;
		dst = ip + 24;
	} else {
		if (kept < 14 + 20 || get16(f + 12) != 0x0800)
			return 0;
		ihl = (ip[0] & 15) * 4;
		if (ip[9] != 6 || kept < 14 + ihl + 20)
			return 0;
		total = (int)get16(ip + 2);
		src = ip + 12;
		dst = ip + 16;
	}
	const uint8_t *th = ip + ihl;
	int doff = (th[12] >> 4) * 4;
	memset(s, 0, sizeof(*s));
	s->sport = (uint16_t)get16(th);
	s->dport = (uint16_t)get16(th + 2);
	s->seq = get32(th + 4);
	s->ack = get32(th + 8);
	s->flags = th[13];
	s->win = (uint16_t)get16(th + 14);
	s->len = total - ihl - doff;
	for (int i = 20; i < doff && 14 + ihl + i < kept;) {
		uint8_t kind = th[i];
		if (kind == 0)
			break;
		if (kind == 1) {
			i++;
			continue;
		}
		uint8_t size = th[i + 1];
		if (size < 2)
			break;
		if (kind == 8 && size == 10) {
			s->has_ts = 1;
			s->tsval = get32(th + i + 2);
			s->tsecr = get32(th + i + 6);
		}
		if (kind == 19 && size == 18) {
			s->md5 = 1;
			uint8_t digest[16];
			if (kept >= 14 + total && 14 + ihl + i + 18 <= kept) {
				tcp_signature(src, dst, th, total - ihl, PLAYER_KEY, digest);
				s->md5_ok = !memcmp(digest, th + i + 2, 16);
			}
		}
		i += size;
	}
	int room = kept - (14 + ihl + doff);
	int copy = s->len < room ? s->len : room;
	if (copy > (int)sizeof(s->data))
		copy = (int)sizeof(s->data);
	if (copy > 0)
		memcpy(s->data, th + doff, (size_t)copy);
	return 1;
}

/* Looks once through the end's frames after `cursor`: answers ARP
 * requests, skips what is not TCP, and stops at the first TCP segment
 * the end sent. True when it found one. */
static int scan_frames(struct seen *s)
{
	static char text[64 * 600 + 1];
	if (slurp(TPAIR_DEBUG END "/frames", text, sizeof(text)) < 0)
		return 0;
	static uint8_t frame[256];
	for (char *line = text; *line;) {
		char *next = strchr(line, '\n');
		if (next)
			*next++ = '\0';
		else
			next = line + strlen(line);
		unsigned long number;
		char dir[4], hex[600];
		unsigned len, proto;
		hex[0] = '\0';
		if (sscanf(line, "%lu %3s %u 0x%x %599s", &number, dir, &len, &proto, hex) >= 4 && number > cursor) {
			if (cursor && number > cursor + 1) {
				printf("tcp_player: frames %lu..%lu left the log before they were read\n", cursor + 1,
				       number - 1);
				check_failures++;
			}
			cursor = number;
			int kept = (int)strlen(hex) / 2;
			for (int i = 0; i < kept; i++)
				frame[i] = (uint8_t)hex_byte(hex + 2 * i);
			if (!strcmp(dir, "tx")) {
				if (proto == 0x0806 && kept >= 42 && get16(frame + 20) == 1 &&
				    !memcmp(frame + 38, player_ip4, 4))
					answer_arp();
				else if (proto == 0x86dd && kept >= 14 + 40 + 24 && frame[14 + 6] == 58 &&
					 frame[14 + 40] == 135 && !memcmp(frame + 14 + 48, player_ip6, 16))
					answer_solicitation(frame + 14 + 8);
				else if (parse_segment(frame, kept, s))
					return 1;
			}
		}
		line = next;
	}
	return 0;
}

/* The next TCP segment the end sends: polls its log until one shows up.
 * False if none comes in a very long while (the test has failed). */
static int next_segment(struct seen *s)
{
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	do {
		if (scan_frames(s))
			return 1;
		struct timespec ts = {0, 2 * 1000 * 1000};
		nanosleep(&ts, NULL);
		clock_gettime(CLOCK_MONOTONIC, &now);
	} while (now.tv_sec - start.tv_sec < 8);
	return 0;
}
