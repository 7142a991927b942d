/*
 * The device tool (SIOCETHTOOL) on the test pair and on lo: every command
 * code with who may issue it, the settings, driver information,
 * statistics with their strings, offload features, rings, channels,
 * receive-flow rules, the hash table and key, EEPROM, dumps and identify,
 * and the requests that must be refused: wrapping and oversized ranges,
 * rule counts past the limit, wrong table sizes and unknown commands.
 */
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capabilities.h"
#include "check.h"
#include "link_request.h"

#define SIOCETHTOOL_ 0x8946
#define CAP_NET_ADMIN_ 12
#define ETOOSMALL_ 525

/* The records, as the interface lays them out. */
struct ecmd_ {
	uint32_t cmd, supported, advertising;
	uint16_t speed;
	uint8_t duplex, port, phy_address, transceiver, autoneg, mdio_support;
	uint32_t maxtxpkt, maxrxpkt;
	uint16_t speed_hi;
	uint8_t mdix, mdix_ctrl;
	uint32_t lp_advertising, reserved[2];
};
_Static_assert(sizeof(struct ecmd_) == 44, "ethtool_cmd");

struct drvinfo_ {
	uint32_t cmd;
	char driver[32], version[32], fw_version[32], bus_info[32], reserved1[32], reserved2[12];
	uint32_t n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
};
_Static_assert(sizeof(struct drvinfo_) == 196, "drvinfo");

struct value_ {
	uint32_t cmd, data;
};

struct eeprom_ {
	uint32_t cmd, magic, offset, len;
	uint8_t data[10016];
};

struct ring_ {
	uint32_t cmd, rx_max, rx_mini_max, rx_jumbo_max, tx_max, rx, rx_mini, rx_jumbo, tx;
};

struct channels_ {
	uint32_t cmd, max_rx, max_tx, max_other, max_combined, rx, tx, other, combined;
};

struct flow_spec_ {
	uint32_t flow_type;
	uint8_t h_u[52], h_ext[20], m_u[52], m_ext[20];
	uint64_t ring_cookie;
	uint32_t location;
};

struct rxnfc_ {
	uint32_t cmd, flow_type;
	uint64_t data;
	struct flow_spec_ fs;
	uint32_t rule_cnt;
	uint32_t rule_locs[8];
};
_Static_assert(offsetof(struct rxnfc_, rule_cnt) == 184 && offsetof(struct rxnfc_, rule_locs) == 188, "rxnfc");

struct rxfh_ {
	uint32_t cmd, rss_context, indir_size, key_size, rsvd[2];
	uint32_t indir[128];
	uint8_t key[40];
};

#define PAIR "etha"
#define PEER "ethb"

static int sock;

/* One request on `dev`: 0 or the errno. */
static int request_on(const char *dev, void *record)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", dev);
	ifr.ifr_data = record;
	return ioctl(sock, SIOCETHTOOL_, &ifr) == 0 ? 0 : errno;
}

static int request(void *record)
{
	return request_on(PAIR, record);
}

static uint32_t get_value(uint32_t cmd)
{
	struct value_ v = {cmd, 0xdeadbeef};
	CHECK_EQ(request(&v), 0);
	return v.data;
}

/* The names of a string set, 32 bytes each. */
struct strings_ {
	uint32_t cmd, string_set, len;
	char names[64][32];
};

/* Reads the string set into s from dev: 0 or the errno. */
static int read_strings(const char *dev, uint32_t set, struct strings_ *s)
{
	memset(s, 0, sizeof(*s));
	s->cmd = 0x1b;
	s->string_set = set;
	return request_on(dev, s);
}

/* A statistic of the pair's end by its name, through the stats strings. */
static uint64_t statistic(const char *name)
{
	static struct strings_ strings;
	CHECK_EQ(read_strings(PAIR, 1, &strings), 0);
	static struct {
		uint32_t cmd, n_stats;
		uint64_t data[16];
	} stats;
	stats.cmd = 0x1d;
	CHECK_EQ(request(&stats), 0);
	CHECK_EQ(stats.n_stats, strings.len);
	for (uint32_t i = 0; i < strings.len && i < 16; i++)
		if (!strcmp(strings.names[i], name))
			return stats.data[i];
	printf("ethtool_requests: no statistic %s\n", name);
	CHECK(!"statistic named");
	return 0;
}

/* The unprivileged commands, as the permission rule lists them. */
static const uint32_t unprivileged[] = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1b,
					0x1d, 0x1e, 0x20, 0x21, 0x23, 0x25, 0x27, 0x29, 0x2b, 0x2d, 0x2e,
					0x2f, 0x30, 0x37, 0x38, 0x3a, 0x3c, 0x41, 0x44, 0x46};

static int is_unprivileged(uint32_t cmd)
{
	for (unsigned i = 0; i < sizeof(unprivileged) / sizeof(unprivileged[0]); i++)
		if (unprivileged[i] == cmd)
			return 1;
	return 0;
}

/* Every code from 0 to 0x50 with a zeroed record: what a privileged
 * caller gets, and that an unprivileged one gets -EPERM for exactly the
 * codes outside the list. Identify (0x1c) with a zero duration blinks until
 * interrupted, so it is left to its own test. */
static void command_table(void)
{
	static const struct {
		uint32_t cmd;
		int err;
	} expected[] = {
		{0x00, EOPNOTSUPP}, {0x01, 0}, {0x02, EINVAL /* speed 0 */}, {0x03, 0}, {0x04, 0}, {0x05, 0},
		{0x06, 0}, {0x07, 0}, {0x08, 0}, {0x09, 0}, {0x0a, 0}, {0x0b, EINVAL /* length 0 */},
		{0x0c, EINVAL}, {0x0d, EOPNOTSUPP}, {0x0e, 0}, {0x0f, 0}, {0x10, 0}, {0x11, EINVAL /* no entries */},
		{0x12, 0}, {0x13, 0}, {0x14, 0}, {0x15, EOPNOTSUPP /* not the end's to change */}, {0x16, 0},
		{0x17, 0}, {0x18, 0}, {0x19, 0}, {0x1a, 0}, {0x1b, 0}, {0x1d, 0}, {0x1e, 0}, {0x1f, 0},
		{0x20, ETOOSMALL_}, {0x21, 0}, {0x22, 0}, {0x23, 0}, {0x24, 0}, {0x25, 0}, {0x26, 0}, {0x27, 0},
		{0x28, 0}, {0x29, 0}, {0x2a, 0}, {0x2b, 0}, {0x2c, 0}, {0x2d, 0}, {0x2e, 0},
		{0x2f, ENOENT /* no rule there */}, {0x30, 0}, {0x31, ENOENT}, {0x32, 0}, {0x33, 0}, {0x34, 0},
		{0x35, EOPNOTSUPP}, {0x36, EOPNOTSUPP}, {0x37, 0}, {0x38, 0}, {0x39, 0}, {0x3a, 0},
		{0x3b, EINVAL /* size 0 */}, {0x3c, 0}, {0x3d, EINVAL}, {0x3e, 0}, {0x3f, 0},
		{0x40, EFAULT /* length 0 */}, {0x41, 0}, {0x42, 0}, {0x43, EINVAL}, {0x44, 0}, {0x45, 0},
		{0x46, 0}, {0x47, 0}, {0x48, EOPNOTSUPP}, {0x49, EOPNOTSUPP}, {0x50, EOPNOTSUPP},
		{0xffffffff, EOPNOTSUPP},
	};
	static uint8_t record[8192];
	for (unsigned i = 0; i < sizeof(expected) / sizeof(expected[0]); i++) {
		memset(record, 0, sizeof(record));
		memcpy(record, &expected[i].cmd, 4);
		int err = request(record);
		if (err != expected[i].err) {
			printf("ethtool_requests: command 0x%x gave %d, expected %d\n", expected[i].cmd, err,
			       expected[i].err);
			CHECK(!"command table");
		}
	}
	/* The rule the table inserted goes again. */
	struct rxnfc_ del = {.cmd = 0x31};
	CHECK_EQ(request(&del), 0);

	pid_t pid = fork();
	if (pid == 0) {
		if (drop_effective(CAP_NET_ADMIN_))
			_exit(2);
		int failed = 0;
		for (uint32_t cmd = 0; cmd <= 0x50; cmd++) {
			if (cmd == 0x1c)
				continue;
			memset(record, 0, sizeof(record));
			memcpy(record, &cmd, 4);
			int err = request(record);
			if ((err == EPERM) == is_unprivileged(cmd)) {
				printf("ethtool_requests: unprivileged command 0x%x gave %d\n", cmd, err);
				failed = 1;
			}
		}
		_exit(failed);
	}
	CHECK_CHILD_OK(pid);
}

static void bad_requests(void)
{
	struct value_ v = {0x01, 0};
	CHECK_EQ(request_on("nosuchdev", &v), ENODEV);
	CHECK_EQ(request((void *)8), EFAULT);
	/* A record in memory that is mapped no more. */
	void *gone = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(gone != MAP_FAILED);
	CHECK_OK(munmap(gone, 4096));
	CHECK_EQ(request(gone), EFAULT);
}

static void settings(void)
{
	struct ecmd_ c = {.cmd = 0x01};
	CHECK_EQ(request(&c), 0);
	CHECK_EQ(c.speed | (uint32_t)c.speed_hi << 16, 10000);
	CHECK_EQ(c.duplex, 1);
	CHECK_EQ(c.autoneg, 1);
	c.cmd = 0x02;
	c.speed = 1000;
	c.duplex = 0;
	CHECK_EQ(request(&c), 0);
	c.duplex = 7;
	CHECK_EQ(request(&c), EINVAL);
	memset(&c, 0, sizeof(c));
	c.cmd = 0x01;
	CHECK_EQ(request(&c), 0);
	CHECK_EQ(c.speed, 1000);
	CHECK_EQ(c.duplex, 0);

	/* sysfs shows them while the end runs; lo has no settings to show. */
	static const struct {
		const char *path, *text;
		int err;
	} files[] = {
		{"/sys/class/net/" PAIR "/speed", "1000\n", 0},
		{"/sys/class/net/" PAIR "/duplex", "half\n", 0},
		{"/sys/class/net/lo/speed", NULL, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char buf[32] = "";
		int fd = open(files[i].path, O_RDONLY);
		CHECK(fd >= 0);
		ssize_t n = read(fd, buf, sizeof(buf) - 1);
		if (files[i].err) {
			CHECK(n == -1 && errno == files[i].err);
		} else if (n < 0 || strcmp(buf, files[i].text)) {
			printf("ethtool_requests: %s reads \"%s\"\n", files[i].path, buf);
			CHECK(!"link setting file");
		}
		close(fd);
	}

	struct drvinfo_ d = {.cmd = 0x03};
	CHECK_EQ(request(&d), 0);
	CHECK(!strcmp(d.driver, "tpair"));
	CHECK_EQ(d.n_stats, 6);
	CHECK_EQ(d.testinfo_len, 2);
	CHECK_EQ(d.n_priv_flags, 1);
	CHECK_EQ(d.regdump_len, 64);
	CHECK_EQ(d.eedump_len, 10000);

	CHECK_EQ(get_value(0x0a), 1); /* the end is up with carrier */
	struct value_ level = {0x08, 0x31};
	CHECK_EQ(request(&level), 0);
	CHECK_EQ(get_value(0x07), 0x31);

	struct {
		uint32_t cmd, size;
		uint8_t addr[8];
	} perm = {0x20, 8, {0}};
	CHECK_EQ(request(&perm), 0);
	CHECK_EQ(perm.size, 6);
	perm.size = 5;
	CHECK_EQ(request(&perm), ETOOSMALL_);

	struct {
		uint32_t cmd, so_timestamping;
		int32_t phc_index;
		uint32_t rest[8];
	} ts = {0x41, 0, 0, {0}};
	CHECK_EQ(request(&ts), 0);
	CHECK_EQ(ts.so_timestamping, 26);
	CHECK_EQ(ts.phc_index, -1);

	/* lo answers only the link query. */
	struct value_ link = {0x0a, 7};
	CHECK_EQ(request_on("lo", &link), 0);
	CHECK_EQ(link.data, 1);
	struct ecmd_ lc = {.cmd = 0x01};
	CHECK_EQ(request_on("lo", &lc), EOPNOTSUPP);
	struct drvinfo_ ld = {.cmd = 0x03};
	CHECK_EQ(request_on("lo", &ld), EOPNOTSUPP);
}

static void eeprom(void)
{
	static struct eeprom_ e;
	uint64_t chunks = statistic("eeprom_chunks");
	memset(&e, 0, sizeof(e));
	e.cmd = 0x0b;
	e.len = 10000;
	CHECK_EQ(request(&e), 0);
	CHECK_EQ(e.len, 10000);
	CHECK_EQ(e.offset, 0);
	int same = 1;
	for (unsigned i = 0; i < 10000; i++)
		same &= e.data[i] == i % 251;
	CHECK(same);
	/* 4096, 4096 and 1808 bytes. */
	CHECK_EQ(statistic("eeprom_chunks") - chunks, 3);

	static const struct {
		uint32_t cmd, offset, len;
		int err;
	} bad[] = {
		{0x0b, 0, 0, EINVAL},            {0x0b, 0xfffffff0, 0x20, EINVAL}, {0x0b, 9990, 20, EINVAL},
		{0x0b, 0, 10001, EINVAL},        {0x0c, 0xffffffff, 2, EINVAL},    {0x0c, 9999, 2, EINVAL},
		{0x43, 0, 257, EINVAL},          {0x43, 0x80000000, 0x80000000, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		memset(&e, 0, 16);
		e.cmd = bad[i].cmd;
		e.offset = bad[i].offset;
		e.len = bad[i].len;
		e.magic = 0x7e570000;
		CHECK_EQ(request(&e), bad[i].err);
	}

	memset(&e, 0, sizeof(e));
	e.cmd = 0x0c;
	e.offset = 5000;
	e.len = 3;
	memcpy(e.data, "abc", 3);
	CHECK_EQ(request(&e), EINVAL); /* wrong magic */
	e.magic = 0x7e570000;
	CHECK_EQ(request(&e), 0);
	memset(&e, 0, sizeof(e));
	e.cmd = 0x0b;
	e.offset = 4999;
	e.len = 5;
	CHECK_EQ(request(&e), 0);
	CHECK_EQ(e.offset, 4999);
	CHECK(!memcmp(e.data + 1, "abc", 3));

	memset(&e, 0, sizeof(e));
	e.cmd = 0x43;
	e.offset = 250;
	e.len = 6;
	CHECK_EQ(request(&e), 0);
	CHECK_EQ(e.data[0], 5);
	CHECK_EQ(e.data[5], 0);

	struct {
		uint32_t cmd, version, len;
		uint8_t data[64];
	} regs = {0x04, 0, 100, {0}};
	CHECK_EQ(request(&regs), 0);
	CHECK_EQ(regs.len, 64);
	CHECK_EQ(regs.version, 1);
	CHECK_EQ(regs.data[63], 63 ^ 0x5a);
}

static void statistics_and_strings(void)
{
	static struct strings_ s;
	CHECK_EQ(read_strings(PAIR, 4, &s), 0);
	CHECK_EQ(s.len, 44);
	CHECK(!strcmp(s.names[0], "tx-scatter-gather"));
	CHECK(!strcmp(s.names[14], "rx-gro"));
	CHECK(!strcmp(s.names[43], "busy-poll"));
	CHECK(!s.names[2][0] && !s.names[23][0] && !s.names[27][0]);
	/* Set 4 needs no driver: lo has it too. */
	CHECK_EQ(read_strings("lo", 4, &s), 0);
	CHECK_EQ(s.len, 44);
	s.string_set = 1;
	CHECK_EQ(request_on("lo", &s), EOPNOTSUPP);

	struct {
		uint32_t cmd, reserved;
		uint64_t mask;
		uint32_t counts[8];
	} info = {0x37, 9, 0x1f, {0}};
	CHECK_EQ(request(&info), 0);
	CHECK_EQ(info.mask, 0x17); /* the end has no filter strings */
	CHECK_EQ(info.reserved, 0);
	CHECK_EQ(info.counts[0], 2);
	CHECK_EQ(info.counts[1], 6);
	CHECK_EQ(info.counts[2], 1);
	CHECK_EQ(info.counts[3], 44);
	/* An empty mask leaves the record as it was. */
	info.cmd = 0x37;
	info.reserved = 9;
	info.mask = 0;
	info.counts[0] = 77;
	CHECK_EQ(request(&info), 0);
	CHECK_EQ(info.reserved, 9);
	CHECK_EQ(info.counts[0], 77);

	uint64_t sent = statistic("tx_packets");
	CHECK(sent < 1000000);
	struct {
		uint32_t cmd, flags, reserved, len;
		uint64_t data[2];
	} test = {0x1a, 0, 0, 0, {9, 9}};
	CHECK_EQ(request(&test), 0);
	CHECK_EQ(test.len, 2);
	CHECK_EQ(test.data[0], 0);
	CHECK_EQ(test.data[1], 0);
}

static void features(void)
{
	struct {
		uint32_t cmd, size;
		struct {
			uint32_t available, requested, active, never_changed;
		} blocks[2];
	} g = {0x3a, 1, {{0}, {7, 7, 7, 7}}};
	CHECK_EQ(request(&g), 0);
	CHECK_EQ(g.size, 2);
	CHECK_EQ(g.blocks[0].never_changed, 0x3400);
	CHECK_EQ(g.blocks[1].available, 7); /* one block asked for, one given */
	CHECK(g.blocks[0].available & 1);   /* scatter-gather is the end's to change */

	struct {
		uint32_t cmd, size;
		struct {
			uint32_t valid, requested;
		} blocks[2];
	} s = {0x3b, 2, {{1u << 12, 0}, {0, 0}}};
	CHECK_EQ(request(&s), EINVAL);
	s.blocks[0].valid = 0;
	s.blocks[1].valid = 1u << 12; /* bit 44: past the last feature */
	CHECK_EQ(request(&s), EINVAL);
	s.size = 1;
	s.blocks[1].valid = 0;
	CHECK_EQ(request(&s), EINVAL);
	/* High DMA is not the end's to change: reported, nothing changed. */
	s.size = 2;
	s.blocks[0].valid = 1u << 5;
	s.blocks[0].requested = 1u << 5;
	CHECK_EQ(ioctl(sock, SIOCETHTOOL_, &(struct ifreq){.ifr_name = PAIR, .ifr_data = (void *)&s}), 1);
	/* Receive-flow filtering is: on, and the legacy flags show it. */
	s.blocks[0].valid = s.blocks[0].requested = 0;
	s.blocks[1].valid = s.blocks[1].requested = 1; /* bit 32 */
	CHECK_EQ(request(&s), 0);
	CHECK_EQ(get_value(0x25) & 0x8000000, 0x8000000);

	static const struct {
		uint32_t flags;
		int err;
	} flags[] = {
		{0x1, EINVAL},            /* not a legacy flag */
		{0x8008000, EOPNOTSUPP},  /* large receive offload: not the end's */
		{0x8000, EINVAL},         /* and filtering off, which is */
		{0x10000000, 0},          /* hashing on, filtering off */
	};
	for (unsigned i = 0; i < sizeof(flags) / sizeof(flags[0]); i++) {
		struct value_ v = {0x26, flags[i].flags};
		CHECK_EQ(request(&v), flags[i].err);
	}
	CHECK_EQ(get_value(0x25), 0x10000000);

	/* One-feature requests: scatter-gather off and on. */
	struct value_ sg = {0x19, 0};
	CHECK_EQ(request(&sg), 0);
	CHECK_EQ(get_value(0x18), 0);
	sg.data = 1;
	CHECK_EQ(request(&sg), 0);
	CHECK_EQ(get_value(0x18), 1);
	struct value_ rx = {0x15, 1};
	CHECK_EQ(request(&rx), EOPNOTSUPP);
}

static void rings_and_channels(void)
{
	struct ring_ r = {.cmd = 0x10};
	CHECK_EQ(request(&r), 0);
	CHECK_EQ(r.rx_max, 4096);
	r.cmd = 0x11;
	r.rx = 1024;
	r.tx = 256;
	CHECK_EQ(request(&r), 0);
	r.rx = 5000;
	CHECK_EQ(request(&r), EINVAL);
	memset(&r, 0, sizeof(r));
	r.cmd = 0x10;
	CHECK_EQ(request(&r), 0);
	CHECK_EQ(r.rx, 1024);
	CHECK_EQ(r.tx, 256);

	struct channels_ c = {.cmd = 0x3c};
	CHECK_EQ(request(&c), 0);
	CHECK_EQ(c.max_combined, 8);
	CHECK_EQ(c.combined, 4);
	c.cmd = 0x3d;
	c.combined = 9;
	CHECK_EQ(request(&c), EINVAL);
	c.combined = 2;
	CHECK_EQ(request(&c), 0);
	struct rxnfc_ rings = {.cmd = 0x2d};
	CHECK_EQ(request(&rings), 0);
	CHECK_EQ(rings.data, 2);
	c.combined = 4;
	CHECK_EQ(request(&c), 0);
}

static void flow_rules(void)
{
	struct rxnfc_ ins = {.cmd = 0x32};
	ins.fs.location = 3;
	ins.fs.ring_cookie = 1;
	CHECK_EQ(request(&ins), 0);
	ins.fs.location = 7;
	ins.fs.ring_cookie = ~0ull;
	CHECK_EQ(request(&ins), 0);
	ins.fs.location = 8;
	ins.fs.ring_cookie = 9; /* no such ring */
	CHECK_EQ(request(&ins), EINVAL);

	struct rxnfc_ cnt = {.cmd = 0x2e};
	CHECK_EQ(request(&cnt), 0);
	CHECK_EQ(cnt.rule_cnt, 2);
	struct rxnfc_ all = {.cmd = 0x30, .rule_cnt = 4};
	CHECK_EQ(request(&all), 0);
	CHECK_EQ(all.rule_cnt, 2);
	CHECK_EQ(all.rule_locs[0], 3);
	CHECK_EQ(all.rule_locs[1], 7);
	all.rule_cnt = 1;
	CHECK_EQ(request(&all), EMSGSIZE);
	all.rule_cnt = 1048577;
	CHECK_EQ(request(&all), ENOMEM);
	all.rule_cnt = 0xffffffff;
	CHECK_EQ(request(&all), ENOMEM);

	struct rxnfc_ one = {.cmd = 0x2f};
	one.fs.location = 7;
	CHECK_EQ(request(&one), 0);
	CHECK(one.fs.ring_cookie == ~0ull);
	struct rxnfc_ del = {.cmd = 0x31};
	del.fs.location = 3;
	CHECK_EQ(request(&del), 0);
	CHECK_EQ(request(&del), ENOENT);
	del.fs.location = 7;
	CHECK_EQ(request(&del), 0);

	struct rxnfc_ hash = {.cmd = 0x2a, .flow_type = 1, .data = 0xf0};
	CHECK_EQ(request(&hash), 0);
	hash.cmd = 0x29;
	hash.data = 0;
	CHECK_EQ(request(&hash), 0);
	CHECK_EQ(hash.data, 0xf0);
}

static void hash_table_and_key(void)
{
	static struct {
		uint32_t cmd, size;
		uint32_t ring[129];
	} t;
	memset(&t, 0, sizeof(t));
	t.cmd = 0x38;
	CHECK_EQ(request(&t), 0);
	CHECK_EQ(t.size, 128);
	t.size = 64;
	CHECK_EQ(request(&t), EINVAL);
	t.cmd = 0x39;
	t.size = 5;
	CHECK_EQ(request(&t), EINVAL);
	/* The default table over four rings. */
	t.size = 0;
	CHECK_EQ(request(&t), 0);
	memset(&t, 0, sizeof(t));
	t.cmd = 0x38;
	t.size = 128;
	CHECK_EQ(request(&t), 0);
	int spread = 1;
	for (unsigned i = 0; i < 128; i++)
		spread &= t.ring[i] == i % 4;
	CHECK(spread);
	/* A table naming a fifth ring is refused. */
	t.cmd = 0x39;
	t.ring[17] = 4;
	CHECK_EQ(request(&t), EINVAL);
	t.ring[17] = 3;
	CHECK_EQ(request(&t), 0);

	static struct rxfh_ h;
	memset(&h, 0, sizeof(h));
	h.cmd = 0x46;
	CHECK_EQ(request(&h), 0);
	CHECK_EQ(h.indir_size, 128);
	CHECK_EQ(h.key_size, 40);
	CHECK_EQ(h.indir[0], 0); /* a query writes no table */
	CHECK_EQ(request(&h), 0);
	CHECK_EQ(h.indir[17], 3);
	CHECK_EQ(h.key[0], 0x6d);

	static const struct {
		uint32_t cmd, context, indir_size, key_size, rsvd;
		int err;
	} bad[] = {
		{0x46, 1, 0, 0, 0, EINVAL},  {0x46, 0, 0, 0, 1, EINVAL},         {0x46, 0, 64, 0, 0, EINVAL},
		{0x46, 0, 0, 41, 0, EINVAL}, {0x47, 0, 0xffffffff, 0, 0, EINVAL}, {0x47, 0, 127, 0, 0, EINVAL},
		{0x47, 0, 0, 39, 0, EINVAL}, {0x47, 2, 0, 0, 0, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		memset(&h, 0, sizeof(h));
		h.cmd = bad[i].cmd;
		h.rss_context = bad[i].context;
		h.indir_size = bad[i].indir_size;
		h.key_size = bad[i].key_size;
		h.rsvd[1] = bad[i].rsvd;
		CHECK_EQ(request(&h), bad[i].err);
	}
	/* A new key with the table left as it is. */
	memset(&h, 0, sizeof(h));
	h.cmd = 0x47;
	h.indir_size = 0xffffffff;
	h.key_size = 40;
	memset(h.indir, 0xab, 40); /* no table bytes: the key follows the head */
	CHECK_EQ(request(&h), 0);
	memset(&h, 0, sizeof(h));
	h.cmd = 0x46;
	h.indir_size = 128;
	h.key_size = 40;
	CHECK_EQ(request(&h), 0);
	CHECK_EQ(h.key[39], 0xab);
	CHECK_EQ(h.indir[17], 3);
}

static void dump_and_identify(void)
{
	struct {
		uint32_t cmd, version, flag, len;
		uint8_t data[128];
	} d = {0x3e, 0, 3, 0, {0}};
	CHECK_EQ(request(&d), 0);
	d.cmd = 0x3f;
	CHECK_EQ(request(&d), 0);
	CHECK_EQ(d.flag, 3);
	CHECK_EQ(d.len, 512);
	d.cmd = 0x40;
	d.len = 100;
	CHECK_EQ(request(&d), 0);
	CHECK_EQ(d.len, 100);
	CHECK_EQ(d.data[99], (uint8_t)(99 * 7));

	/* One second of blinking: on, then off. */
	uint64_t steps = statistic("identify_steps");
	struct value_ id = {0x1c, 1};
	CHECK_EQ(request(&id), 0);
	CHECK_EQ(statistic("identify_steps") - steps, 2);
}

/* The records a driver fills or changes come back as it left them, with
 * their own command code; a driver without the operation is refused. */
static void records_copied_back(void)
{
	struct value_ reset = {0x34, 0xffff};
	CHECK_EQ(request(&reset), 0);
	CHECK_EQ(reset.cmd, 0x34);
	CHECK_EQ(reset.data, 0); /* every component asked for was reset */
	reset.data = 0xffff;
	CHECK_EQ(request_on("lo", &reset), EOPNOTSUPP);
	CHECK_EQ(reset.data, 0xffff);

	struct {
		uint32_t cmd, type, eeprom_len, reserved[8];
	} modinfo = {0x42, 7, 7, {0}};
	_Static_assert(sizeof(modinfo) == 44, "modinfo");
	CHECK_EQ(request(&modinfo), 0);
	CHECK_EQ(modinfo.type, 1);
	CHECK_EQ(modinfo.eeprom_len, 256);

	struct eee_ {
		uint32_t cmd, supported, advertised, lp_advertised, active, enabled, tx_lpi_enabled, tx_lpi_timer;
		uint32_t reserved[2];
	} eee = {0x45, 0, 0, 0, 0, 1, 1, 77, {0, 0}};
	_Static_assert(sizeof(eee) == 40, "eee");
	CHECK_EQ(request(&eee), 0);
	memset(&eee, 0xff, sizeof(eee));
	eee.cmd = 0x44;
	CHECK_EQ(request(&eee), 0);
	CHECK_EQ(eee.cmd, 0x44);
	CHECK_EQ(eee.tx_lpi_timer, 77);
	CHECK_EQ(eee.enabled, 1);
	eee.cmd = 0x44;
	CHECK_EQ(request_on("lo", &eee), EOPNOTSUPP);

	struct {
		uint32_t cmd, supported, wolopts;
		uint8_t sopass[6], pad[2];
	} wol;
	_Static_assert(sizeof(wol) == 20, "wolinfo");
	memset(&wol, 0xff, sizeof(wol));
	wol.cmd = 0x05;
	CHECK_EQ(request(&wol), 0);
	CHECK_EQ(wol.cmd, 0x05);
	CHECK_EQ(wol.supported, 0x20); /* magic packet */
	wol.cmd = 0x05;
	CHECK_EQ(request_on("lo", &wol), EOPNOTSUPP);
}

int main(void)
{
	CHECK_OK(unshare(CLONE_NEWNET));
	mkdir("/proc", 0555);
	if (access("/proc/self", F_OK) != 0)
		CHECK_OK(mount("proc", "/proc", "proc", 0, NULL));
	mkdir("/sys", 0755);
	CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	CHECK_EQ(add_pair(PAIR, PEER), 0);
	CHECK_EQ(set_link(PAIR, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(set_link(PEER, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(set_link("lo", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	sock = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(sock >= 0);

	command_table();
	bad_requests();
	settings();
	eeprom();
	statistics_and_strings();
	features();
	rings_and_channels();
	flow_rules();
	hash_table_and_key();
	dump_and_identify();
	records_copied_back();

	close(sock);
	CHECK_OK(umount("/sys"));
	return check_result();
}
