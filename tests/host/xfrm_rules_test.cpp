// The IPsec policy tables' arithmetic as tables: address hashes of both
// families (with the wrap of the IPv4 sum), the index hash, which
// selectors are hashed, prefix matching, the ports a flow is matched on
// by protocol, and the index generator.
#include <gtest/gtest.h>

#include <cstring>

#include <varno/xfrm_rules.h>

namespace {

using namespace xfrm_rules;

// A dotted IPv4 address as its network-order word.
u32 v4(const char *text)
{
	unsigned int a = 0, b = 0, c = 0, d = 0;
	EXPECT_EQ(sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << text;
	return htonl(a << 24 | b << 16 | c << 8 | d);
}

struct Six {
	u32 w[4];
};
// An IPv6 address written as eight groups, or with one "::" for zeros.
Six v6(const char *text)
{
	u16 head[8] = {}, tail[8] = {};
	int nhead = 0, ntail = 0;
	bool gap = false;
	for (const char *p = text; *p;) {
		if (p[0] == ':' && p[1] == ':') {
			gap = true;
			p += 2;
			continue;
		}
		if (*p == ':') {
			p++;
			continue;
		}
		char *end;
		const unsigned long g = strtoul(p, &end, 16);
		(gap ? tail[ntail++] : head[nhead++]) = static_cast<u16>(g);
		p = end;
	}
	u8 bytes[16] = {};
	for (int i = 0; i < nhead; i++) {
		bytes[2 * i] = static_cast<u8>(head[i] >> 8);
		bytes[2 * i + 1] = static_cast<u8>(head[i]);
	}
	for (int i = 0; i < ntail; i++) {
		const int at = 8 - ntail + i;
		bytes[2 * at] = static_cast<u8>(tail[i] >> 8);
		bytes[2 * at + 1] = static_cast<u8>(tail[i]);
	}
	Six s;
	memcpy(s.w, bytes, sizeof(bytes));
	return s;
}

TEST(XfrmRules, AddressHashes)
{
	struct Case4 {
		const char *d, *s;
		unsigned int hmask, bucket;
	} cases4[] = {
		{"10.0.0.1", "10.0.0.2", 7, 3},
		{"10.0.0.1", "10.0.0.2", 0xffff, 0x1403},
		{"192.168.1.1", "192.168.255.254", 0xff, 0x51},
		{"192.168.1.1", "192.168.255.254", 0xffff, 0x8151},
		// The sum of the raw words wraps.
		{"255.255.255.255", "0.0.0.1", 0xffff, 0xff},
	};
	for (const Case4 &c : cases4) {
		const u32 d[4] = {v4(c.d), 0, 0, 0}, s[4] = {v4(c.s), 0, 0, 0};
		EXPECT_EQ(addr_hash(family_inet, d, s, c.hmask), c.bucket) << c.d << " " << c.s;
	}
	struct Case6 {
		const char *d, *s;
		unsigned int hmask, bucket;
	} cases6[] = {
		{"2001:db8::1", "2001:db8::2", 0xffff, 3},
		{"fe80::1:2:3:4", "2001:db8::abcd:ef01", 0xff, 0xc8},
		{"fe80::1:2:3:4", "2001:db8::abcd:ef01", 0xffff, 0x44c8},
		// Only the low halves count.
		{"2001:db8:1:2::1", "fe80::2", 0xffff, 3},
	};
	for (const Case6 &c : cases6) {
		const Six d = v6(c.d), s = v6(c.s);
		EXPECT_EQ(addr_hash(family_inet6, d.w, s.w, c.hmask), c.bucket) << c.d << " " << c.s;
	}
	const u32 other[4] = {1, 2, 3, 4};
	EXPECT_EQ(addr_hash(1, other, other, 0xffff), 0u);
	EXPECT_EQ(addr_hash(0, other, other, 0xffff), 0u);
}

TEST(XfrmRules, IndexHash)
{
	struct Case {
		u32 index;
		unsigned int hmask, bucket;
	} cases[] = {
		{0, 7, 0}, {1, 7, 1}, {8, 7, 0}, {8, 0xff, 8}, {0x101, 0xff, 0}, {0x12345678, 7, 6}, {0x12345678, 0xff, 0x2e},
	};
	for (const Case &c : cases)
		EXPECT_EQ(idx_hash(c.index, c.hmask), c.bucket) << c.index;
}

TEST(XfrmRules, OnlyHostToHostSelectorsAreHashed)
{
	struct Case {
		u16 family;
		u8 d, s;
		bool exact;
	} cases[] = {
		{family_inet, 32, 32, true},   {family_inet, 32, 8, false},    {family_inet, 8, 32, false},
		{family_inet, 0, 0, false},    {family_inet6, 128, 128, true}, {family_inet6, 128, 64, false},
		{family_inet6, 32, 32, false}, {0, 32, 32, false},             {1, 128, 128, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(selector_is_exact(c.family, c.d, c.s), c.exact) << c.family << "/" << int(c.d) << "/" << int(c.s);
}

TEST(XfrmRules, IndexGenerator)
{
	struct Case {
		u32 generator;
		unsigned int dir;
		u32 index, next;
	} cases[] = {
		{0, 0, 8, 8}, {0, 1, 1, 8}, {0, 5, 5, 8}, {8, 0, 8, 16}, {16, 2, 18, 24},
		// The generator wraps; 0 is never given out.
		{0xfffffff8, 0, 0xfffffff8, 0}, {0xfffffff8, 4, 0xfffffffc, 0},
	};
	for (const Case &c : cases) {
		const index_step step = next_index(c.generator, c.dir);
		EXPECT_EQ(step.index, c.index) << c.generator << " " << c.dir;
		EXPECT_EQ(step.generator, c.next) << c.generator << " " << c.dir;
	}
}

TEST(XfrmRules, PrefixMatch)
{
	struct Case4 {
		const char *a, *b;
		u8 plen;
		bool match;
	} cases4[] = {
		{"10.0.0.1", "192.0.2.1", 0, true},  {"10.0.0.1", "10.255.0.9", 8, true},
		{"10.0.0.1", "11.0.0.1", 8, false},  {"10.0.0.1", "10.0.0.1", 32, true},
		{"10.0.0.1", "10.0.0.0", 32, false}, {"10.0.0.1", "10.0.0.0", 31, true},
		{"192.0.2.129", "192.0.2.200", 25, true}, {"192.0.2.127", "192.0.2.200", 25, false},
	};
	for (const Case4 &c : cases4)
		EXPECT_EQ(addr4_match(v4(c.a), v4(c.b), c.plen), c.match) << c.a << " " << c.b << "/" << int(c.plen);
	struct Case6 {
		const char *a, *b;
		u8 plen;
		bool match;
	} cases6[] = {
		{"2001:db8::1", "fe80::1", 0, true},         {"2001:db8::1", "2001:db8:ffff::1", 32, true},
		{"2001:db8::1", "2001:db9::1", 32, false},   {"2001:db8::1", "2001:db8::1", 128, true},
		{"2001:db8::1", "2001:db8::3", 127, false},  {"2001:db8::2", "2001:db8::3", 127, true},
		{"2001:db8:0:8000::", "2001:db8:0:ffff::", 49, true}, {"2001:db8:0:7fff::", "2001:db8:0:8000::", 49, false},
	};
	for (const Case6 &c : cases6) {
		const Six a = v6(c.a), b = v6(c.b);
		EXPECT_EQ(addr6_match(a.w, b.w, c.plen), c.match) << c.a << " " << c.b << "/" << int(c.plen);
	}
}

TEST(XfrmRules, FlowPortsByProtocol)
{
	// Memory order: destination port 0x1234, source port 0xabcd; as ICMP
	// type 0x12 and code 0x34; as a GRE key 0x1234abcd.
	const flow_uli_bytes uli = {{0x12, 0x34, 0xab, 0xcd}};
	struct Case {
		u8 proto;
		u16 dport, sport; // host order
	} cases[] = {
		{proto_tcp, 0x1234, 0xabcd},  {proto_udp, 0x1234, 0xabcd},    {proto_udplite, 0x1234, 0xabcd},
		{proto_sctp, 0x1234, 0xabcd}, {proto_icmp, 0x34, 0x12},       {proto_icmpv6, 0x34, 0x12},
		{proto_gre, 0xabcd, 0x1234},  {proto_mh, 0, 0x12},            {50, 0, 0},
		{0, 0, 0},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(ntohs(flow_dport(c.proto, uli)), c.dport) << int(c.proto);
		EXPECT_EQ(ntohs(flow_sport(c.proto, uli)), c.sport) << int(c.proto);
	}
	EXPECT_TRUE(port_match(htons(80), htons(80), 0xffff));
	EXPECT_FALSE(port_match(htons(81), htons(80), 0xffff));
	EXPECT_TRUE(port_match(htons(81), 0, 0));
	EXPECT_TRUE(port_match(htons(0x1234), htons(0x12ff), htons(0xff00)));
}

} // namespace

TEST(XfrmRules, AssociationHashes)
{
	const u32 d[4] = {v4("10.0.0.1"), 0, 0, 0}, s[4] = {v4("10.0.0.2"), 0, 0, 0};
	// The pair mixes to 0x14000003; the family, request id and SPI enter
	// by XOR before the fold.
	EXPECT_EQ(addr_pair(family_inet, d, s), 0x14000003u);
	EXPECT_EQ(state_dst_hash(family_inet, d, s, 5, 7), 4u);
	EXPECT_EQ(state_dst_hash(family_inet, d, s, 5, 0xffff), 0x1404u);
	EXPECT_EQ(state_src_hash(family_inet, d, s, 0xffff), 0x1401u);
	// The source enters the by-source hash too.
	const u32 s2[4] = {v4("10.0.0.3"), 0, 0, 0};
	EXPECT_NE(state_src_hash(family_inet, d, s, 0xffff), state_src_hash(family_inet, d, s2, 0xffff));
	// SPI 0x1000 of ESP: 0x0a000001 ^ 0x00100000 (as stored) ^ 50, folded
	// by 10 and 20 bits.
	EXPECT_EQ(state_spi_hash(family_inet, d, htonl(0x1000), 50, 0xff), 0x92u);
	EXPECT_EQ(state_spi_hash(family_inet, d, htonl(0x1000), 50, 7), 2u);
	// IPv6 takes the low two words of the destination only.
	const Six d6 = v6("2001:db8::1"), d6b = v6("2001:db9::1");
	EXPECT_EQ(state_spi_hash(family_inet6, d6.w, htonl(0x1000), 50, 0xffff),
		  state_spi_hash(family_inet6, d6b.w, htonl(0x1000), 50, 0xffff));
	EXPECT_EQ(state_spi_hash(family_inet6, d6.w, 0, 0, 0xffff), 1u);
	// Other families hash only what they are given besides addresses.
	EXPECT_EQ(state_dst_hash(1, d, s, 0, 0xffff), 1u);
}

// The replay window's verdicts, for the three forms.
// A window record with a ring of four words after it.
struct Esn {
	u32 storage[sizeof(struct xfrm_replay_state_esn) / 4 + 4]{};
	struct xfrm_replay_state_esn &r() { return *reinterpret_cast<struct xfrm_replay_state_esn *>(storage); }
	u32 word(int i) const { return storage[sizeof(struct xfrm_replay_state_esn) / 4 + i]; }
};

Esn esn_window(u32 window, u32 top, u32 top_hi = 0)
{
	Esn e;
	e.r().bmp_len = 4;
	e.r().replay_window = window;
	e.r().seq = top;
	e.r().seq_hi = top_hi;
	return e;
}

TEST(XfrmRules, LegacyWindow)
{
	for (const u8 window : {u8(32), u8(64)}) {
		struct xfrm_replay_state r{};
		legacy_advance(r, window, 100);
		struct {
			u32 seq;
			replay_verdict v;
		} const cases[] = {
			{68, replay_verdict::too_old}, {69, replay_verdict::accept}, {100, replay_verdict::replayed},
			{101, replay_verdict::accept}, {0, replay_verdict::reject_zero},
		};
		for (const auto &c : cases)
			EXPECT_EQ(legacy_check(r, window, c.seq), c.v) << int(window) << " " << c.seq;
		legacy_advance(r, window, 101);
		EXPECT_EQ(r.seq, 101u);
		EXPECT_EQ(r.bitmap, 3u); // bit 0: 101, bit 1: 100
		legacy_advance(r, window, 90);
		EXPECT_EQ(legacy_check(r, window, 90), replay_verdict::replayed);
		legacy_advance(r, window, 200); // a jump past the window
		EXPECT_EQ(r.bitmap, 1u);
	}
	// No window: everything passes.
	struct xfrm_replay_state none{};
	EXPECT_EQ(legacy_check(none, 0, 0), replay_verdict::accept);
}

TEST(XfrmRules, BitmapWindow)
{
	Esn e = esn_window(128, 0);
	for (u32 seq = 1; seq <= 10; seq++)
		bmp_advance(e.r(), seq);
	EXPECT_EQ(e.word(0), 0x3ffu);
	EXPECT_EQ(bmp_check(e.r(), 10), replay_verdict::replayed);
	EXPECT_EQ(bmp_check(e.r(), 11), replay_verdict::accept);
	EXPECT_EQ(bmp_check(e.r(), 0), replay_verdict::reject_zero);
	// A jump of more than the window clears every word and sets only the
	// bit of 200: (200 - 1) mod 128 = 71, word 2 bit 7.
	bmp_advance(e.r(), 200);
	EXPECT_EQ(e.r().seq, 200u);
	EXPECT_EQ(e.word(0), 0u);
	EXPECT_EQ(e.word(1), 0u);
	EXPECT_EQ(e.word(2), 1u << 7);
	EXPECT_EQ(e.word(3), 0u);
	struct {
		u32 seq;
		replay_verdict v;
	} const cases[] = {
		{72, replay_verdict::too_old}, {73, replay_verdict::accept}, {199, replay_verdict::accept},
		{200, replay_verdict::replayed}, {201, replay_verdict::accept},
	};
	for (const auto &c : cases)
		EXPECT_EQ(bmp_check(e.r(), c.seq), c.v) << c.seq;
	// An older number in the window gets its bit; a small step up clears
	// the numbers skipped.
	bmp_advance(e.r(), 150);
	EXPECT_EQ(bmp_check(e.r(), 150), replay_verdict::replayed);
	bmp_advance(e.r(), 203);
	EXPECT_EQ(bmp_check(e.r(), 201), replay_verdict::accept);
	EXPECT_EQ(bmp_check(e.r(), 202), replay_verdict::accept);
	EXPECT_EQ(bmp_check(e.r(), 203), replay_verdict::replayed);
	EXPECT_EQ(bmp_check(e.r(), 200), replay_verdict::replayed);
}

TEST(XfrmRules, ExtendedSequenceNumbers)
{
	// Top 0xfffffff0 of block 0, window 64: 5 lies in block 1.
	Esn e = esn_window(64, 0xfffffff0);
	EXPECT_EQ(esn_seqhi(e.r(), 5), 1u);
	EXPECT_EQ(esn_seqhi(e.r(), 0xffffffe0), 0u);
	EXPECT_EQ(esn_check(e.r(), 5), replay_verdict::accept);
	esn_advance(e.r(), 5);
	EXPECT_EQ(e.r().seq, 5u);
	EXPECT_EQ(e.r().seq_hi, 1u);
	EXPECT_EQ(esn_check(e.r(), 5), replay_verdict::replayed);
	// The window now straddles the block boundary: numbers just below it
	// belong to block 0 and are in the window.
	EXPECT_EQ(esn_seqhi(e.r(), 0xfffffff8), 0u);
	EXPECT_EQ(esn_check(e.r(), 0xfffffff8), replay_verdict::accept);
	EXPECT_EQ(esn_check(e.r(), 0xfffffff0), replay_verdict::accept);
	EXPECT_EQ(esn_check(e.r(), 0xffffff00), replay_verdict::accept); // a later block: passes check
	esn_advance(e.r(), 0xfffffff8);
	EXPECT_EQ(e.r().seq, 5u);
	EXPECT_EQ(e.r().seq_hi, 1u);
	EXPECT_EQ(esn_check(e.r(), 0xfffffff8), replay_verdict::replayed);
	// At the very start, number 0 is refused without counting.
	Esn start = esn_window(64, 0);
	EXPECT_EQ(esn_check(start.r(), 0), replay_verdict::reject_zero);
	Esn none = esn_window(0, 0);
	EXPECT_EQ(esn_check(none.r(), 0), replay_verdict::accept);
}

TEST(XfrmRules, OutboundCounterExhaustion)
{
	u32 oseq = 0xfffffffe;
	EXPECT_TRUE(next_oseq(oseq).ok);
	EXPECT_EQ(oseq, 0xffffffffu);
	for (int i = 0; i < 2; i++) {
		EXPECT_FALSE(next_oseq(oseq).ok);
		EXPECT_EQ(oseq, 0xffffffffu);
	}
	// The low word wraps into the high one.
	u32 lo = 0xffffffff, hi = 6;
	const next_number n = next_oseq_esn(lo, hi);
	EXPECT_TRUE(n.ok);
	EXPECT_EQ(n.low, 0u);
	EXPECT_EQ(n.hi, 7u);
	lo = hi = 0xffffffff;
	for (int i = 0; i < 2; i++) {
		EXPECT_FALSE(next_oseq_esn(lo, hi).ok);
		EXPECT_EQ(lo, 0xffffffffu);
		EXPECT_EQ(hi, 0xffffffffu);
	}
}

// SPI allocation's tries and the SPI each random value picks, over the
// range's ends and the wrap of the 32-bit count.
TEST(XfrmRules, SpiRangeAllocation)
{
	struct {
		u32 low, high;
		u32 tries;
	} const ranges[] = {
		{0x100, 0x1ff, 0x100},
		{0x100, 0x101, 2},
		{1, 0xffffffff, 0xffffffff},
		{0, 0xffffffff, 0}, // all 2^32 values: no tries
	};
	for (const auto &r : ranges)
		EXPECT_EQ(spi_tries(r.low, r.high), r.tries) << r.low << ".." << r.high;
	struct {
		u32 low, high, random, spi;
	} const picks[] = {
		{0x100, 0x1ff, 0, 0x100},          {0x100, 0x1ff, 0xff, 0x1ff},
		{0x100, 0x1ff, 0x100, 0x100},      {0x100, 0x1ff, 0xffffffff, 0x1ff},
		{0x100, 0x101, 7, 0x101},          {1, 0xffffffff, 0xfffffffe, 0xffffffff},
		{1, 0xffffffff, 0xffffffff, 1},
	};
	for (const auto &p : picks)
		EXPECT_EQ(spi_candidate(p.low, p.high, p.random), p.spi) << p.low << ".." << p.high << " " << p.random;
}
