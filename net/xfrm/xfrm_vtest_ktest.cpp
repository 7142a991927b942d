// The IPsec test pieces against the framework: the key manager's command
// lines (good ones, and malformed ones that leave nothing behind), the
// test types' integrity value on a packet taken out and back in through
// the test modes, and the registries' refusals. One benchmark, asked for
// by name (ktest=xfrm_bench.test_tunnel_per_kib) and printed, never
// judged: the guest instructions per KiB taken out through the test tunnel
// and back in.
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/socket.h>
#include <asm/timex.h>
#include <varno/audit.h>
#include <varno/byteorder.h>
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/ktest_loopback.h>
#include <varno/ktest_netns.h>
#include <varno/ktest_skb.h>
#include <varno/net_namespace.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/xfrm.h>
#include <varno/xfrm_vtest.h>

namespace {

// The test types, modes and key manager, registered for one test.
struct Registered {
	int types, modes, km;
	Registered()
		: types(xfrm_vtest_types_register(nullptr)), modes(xfrm_vtest_modes_register(nullptr)),
		  km(xfrm_vtest_km_register(nullptr))
	{
		xfrm_vtest_set_knob(xfrm_vtest_knob::sync);
	}
	~Registered()
	{
		if (!km)
			xfrm_vtest_km_unregister();
		if (!modes)
			xfrm_vtest_modes_unregister();
		if (!types)
			xfrm_vtest_types_unregister();
	}
	bool ok() const { return !types && !modes && !km; }
};

// The test registrations over a namespace of the test's own.
struct RegisteredNet : Registered, TestNet {
	bool ok() const { return Registered::ok() && TestNet::ok(); }
};

int command(struct net *net, const char *line) { return xfrm_vtest_km_command(net, line, strlen(line)); }

u32 states(struct net *net)
{
	struct xfrmk_sadinfo si;
	xfrm_sad_getinfo(net, &si);
	return si.sadcnt;
}

u32 policies(struct net *net)
{
	struct xfrmk_spdinfo si;
	xfrm_spd_getinfo(net, &si);
	return si.incnt + si.outcnt + si.fwdcnt;
}

bool log_has(const char *needle)
{
	static char text[4096];
	xfrm_vtest_km_log(text, sizeof(text));
	return strstr(text, needle) != nullptr;
}

constexpr const char esp4_transport[] =
	"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=0x100 proto=esp mode=transport reqid=7 "
	"auth=00112233445566778899aabbccddeeff00112233 replay=32";

} // namespace

KTEST(xfrm_vtest, control_lines_add_and_delete_states_and_policies)
{
	RegisteredNet t;
	KT_ASSERT(t.ok());
	struct {
		const char *line;
		int result;
		int states, policies; // after the line
	} const cases[] = {
		{esp4_transport, 0, 1, 0},
		{esp4_transport, -EEXIST, 1, 0},
		{"state update family=inet src=10.1.0.1 dst=10.1.0.2 spi=0x100 proto=esp mode=transport reqid=7 "
		 "auth=0011 hard-add=100",
		 0, 1, 0},
		{"state add family=inet6 src=fd00::1 dst=fd00::2 spi=0x200 proto=ah mode=tunnel reqid=8 auth=ab "
		 "replay=128 esn=1 sel-family=any soft-add=5 hard-add=10",
		 0, 2, 0},
		{"state add family=inet src=10.1.0.1 dst=10.1.0.3 spi=0x300 proto=esp mode=tunnel reqid=9 auth=ab "
		 "encap=espinudp sport=4500 dport=4500",
		 0, 3, 0},
		{"policy add dir=out family=inet src=10.1.0.1/32 dst=10.1.0.0/24 proto=udp dport=9 "
		 "tmpl=esp,transport,,,7",
		 0, 3, 1},
		{"policy add dir=fwd family=inet6 src=fd00::/64 dst=fd01::/64 tmpl=esp,tunnel,fd00::1,fd00::2,8 "
		 "tmpl=ah,transport,,,0,optional",
		 0, 3, 2},
		{"policy add dir=in family=inet src=0.0.0.0/0 dst=0.0.0.0/0 action=block priority=5", 0, 3, 3},
		{"policy delete dir=in family=inet src=0.0.0.0/0 dst=0.0.0.0/0", 0, 3, 2},
		{"policy delete dir=in family=inet src=0.0.0.0/0 dst=0.0.0.0/0", -ENOENT, 3, 2},
		{"state delete family=inet dst=10.1.0.2 spi=0x100 proto=esp", 0, 2, 2},
		{"state delete family=inet dst=10.1.0.2 spi=0x100 proto=esp", -ESRCH, 2, 2},
		{"state flush", 0, 0, 2},
		{"policy flush", 0, 0, 0},
		{"sockpolicy text", 0, 0, 0},
		{"sockpolicy none", 0, 0, 0},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(command(t.net, c.line), c.result);
		KT_EXPECT_EQ(states(t.net), static_cast<u32>(c.states));
		KT_EXPECT_EQ(policies(t.net), static_cast<u32>(c.policies));
	}
}

KTEST(xfrm_vtest, malformed_control_lines_are_refused_and_leave_nothing)
{
	RegisteredNet t;
	KT_ASSERT(t.ok());
	struct {
		const char *line;
		int result;
	} const cases[] = {
		{"", -EINVAL},
		{"state", -EINVAL},
		{"state frobnicate", -EINVAL},
		{"state add", -EINVAL},
		{"state add family=ipx src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=transport reqid=1 auth=ab",
		 -EAFNOSUPPORT},
		{"state add family=17 src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=transport reqid=1 auth=ab",
		 -EAFNOSUPPORT},
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=udp mode=transport reqid=1 auth=ab",
		 -EPROTONOSUPPORT},
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=108 mode=transport reqid=1 auth=ab",
		 -EPROTONOSUPPORT},
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=sideways reqid=1 auth=ab",
		 -EINVAL},
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=5 reqid=1 auth=ab", -EINVAL},
		// A mode number no mode serves: the binding refuses it.
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=4 reqid=1 auth=ab",
		 -EPROTONOSUPPORT},
		// Transport between families.
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=transport reqid=1 auth=ab "
		 "sel-family=inet6",
		 -EPROTONOSUPPORT},
		{"state add family=inet src=fd00::1 dst=10.1.0.2 spi=1 proto=esp mode=transport reqid=1 auth=ab",
		 -EINVAL},
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=transport reqid=1 auth=abc",
		 -EINVAL},
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=transport reqid=1", -EINVAL},
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=transport reqid=1 auth=ab "
		 "encap=espinudp",
		 -EINVAL},
		// ESP in UDP over IPv6 is not taken by the test type.
		{"state add family=inet6 src=fd00::1 dst=fd00::2 spi=1 proto=esp mode=transport reqid=1 auth=ab "
		 "encap=espinudp sport=1 dport=2",
		 -EINVAL},
		// A replay window the bitmap form cannot describe.
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=transport reqid=1 auth=ab "
		 "esn=1 replay=0",
		 -EINVAL},
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=1 proto=esp mode=transport reqid=1 auth=ab "
		 "colour=blue",
		 -EINVAL},
		{"state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=99999999999 proto=esp mode=transport reqid=1 "
		 "auth=ab",
		 -EINVAL},
		{"policy add dir=out family=inet src=10.1.0.1/33 dst=10.1.0.0/24 tmpl=esp,transport,,,7", -EINVAL},
		{"policy add dir=up family=inet src=10.1.0.1/32 dst=10.1.0.0/24 tmpl=esp,transport,,,7", -EINVAL},
		{"policy add dir=out family=inet src=10.1.0.1/32 dst=10.1.0.0/24", -EINVAL},
		{"policy add dir=out family=inet src=10.1.0.1/32 dst=10.1.0.0/24 tmpl=gre,transport,,,7",
		 -EPROTONOSUPPORT},
		{"policy add dir=out family=inet src=10.1.0.1/32 dst=10.1.0.0/24 tmpl=esp,warp,,,7", -EINVAL},
		{"policy add dir=out family=inet src=10.1.0.1/32 dst=10.1.0.0/24 tmpl=esp,tunnel,10.0.0.1,fd00::1,7",
		 -EINVAL},
		{"policy add dir=out family=inet src=10.1.0.1/32 dst=10.1.0.0/24 tmpl=esp,transport,,,7,sometimes",
		 -EINVAL},
		{"policy add dir=out family=inet src=1/32 dst=10.1.0.0/24 tmpl=esp,transport,,,7", -EINVAL},
		{"policy add dir=out family=inet6 src=10.1.0.1/32 dst=10.1.0.0/24 tmpl=esp,transport,,,7", -EINVAL},
		{"sockpolicy binary", -EINVAL},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(command(t.net, c.line), c.result);
		KT_EXPECT_EQ(states(t.net), 0u);
		KT_EXPECT_EQ(policies(t.net), 0u);
	}
	// A line with a NUL inside is refused as a whole.
	static constexpr char with_nul[] = "state flush\0 junk";
	KT_EXPECT_EQ(xfrm_vtest_km_command(t.net, with_nul, sizeof(with_nul) - 1), -EINVAL);
}

KTEST(xfrm_vtest, key_manager_hears_acquires_expiries_and_reports)
{
	RegisteredNet t;
	KT_ASSERT(t.ok());
	xfrm_vtest_km_log_clear();
	KT_ASSERT_EQ(command(t.net, esp4_transport), 0);
	const union xfrm_address_t dst = {.a4 = htonl(0x0a010002)};
	struct xfrm_state *x = xfrm_state_lookup(t.net, 0, &dst, htonl(0x100), 50, AF_INET);
	KT_ASSERT(x);
	// It listens, so that lookups lacking an association ask it.
	struct km_event alive = {};
	alive.net = t.net;
	KT_EXPECT(km_is_alive(&alive));
	struct xfrm_tmpl tmpl = {};
	tmpl.id.proto = 50;
	tmpl.reqid = 7;
	KT_EXPECT_EQ(km_query(x, &tmpl, nullptr), 0);
	KT_EXPECT(log_has("acquire seq="));
	KT_EXPECT(log_has("proto=50 mode=0 reqid=7"));
	km_state_expired(x, 1, 0);
	KT_EXPECT(log_has("expire hard=1 spi=0x100 proto=50 dst=10.1.0.2"));
	struct xfrm_selector sel = {};
	sel.family = AF_INET;
	KT_EXPECT_EQ(km_report(t.net, 50, &sel, &x->id.daddr), 0);
	KT_EXPECT(log_has("report proto=50 addr=10.1.0.2"));
	KT_EXPECT_EQ(km_new_mapping(x, &x->id.daddr, htons(4500)), 0);
	KT_EXPECT(log_has("mapping spi=0x100 addr=10.1.0.2 sport=4500"));
	xfrm_state_release(x);
	xfrm_vtest_km_log_clear();
	KT_EXPECT(!log_has("acquire"));
	KT_EXPECT_EQ(command(t.net, "state flush"), 0);
}

namespace {

// A UDP datagram of 37 bytes (an odd length: padding is needed) from
// 10.1.0.1 to 10.1.0.2, its payload counting up.
struct sk_buff *udp_packet()
{
	constexpr unsigned int payload = 37;
	struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_UDP, payload, 128);
	if (!skb)
		return nullptr;
	struct iphdr *iph = ip_hdr(skb);
	iph->saddr = htonl(0x0a010001);
	iph->daddr = htonl(0x0a010002);
	u8 *p = skb_put(skb, payload);
	for (unsigned int i = 0; i < payload; i++)
		p[i] = static_cast<u8>(i);
	skb->protocol = htons(0x0800);
	return skb;
}

// Takes the packet out through x's mode and type with number seq, as the
// output loop does: 0 or the error.
int transform_out(struct xfrm_state *x, struct sk_buff *skb, u32 seq, u32 seq_hi)
{
	XFRM_SKB_CB(skb)->seq.output.low = seq;
	XFRM_SKB_CB(skb)->seq.output.hi = seq_hi;
	if (const int err = x->outer_mode->output(x, skb))
		return err;
	return x->type->output(x, skb);
}

// And back in as the input loop does: the next header or the error.
int transform_in(struct xfrm_state *x, struct sk_buff *skb, u32 seq_hi)
{
	skb_set_transport_header(skb, ip_hdr(skb)->ihl * 4);
	skb_pull(skb, ip_hdr(skb)->ihl * 4U);
	XFRM_SKB_CB(skb)->seq.input.hi = htonl(seq_hi);
	const int nexthdr = x->type->input(x, skb);
	if (nexthdr <= 0)
		return nexthdr;
	XFRM_MODE_SKB_CB(skb)->protocol = static_cast<u8>(nexthdr);
	const int err = x->inner_mode->input(x, skb);
	return err ? err : nexthdr;
}

} // namespace

KTEST(xfrm_vtest, test_type_round_trip_and_integrity_failure)
{
	RegisteredNet t;
	KT_ASSERT(t.ok());
	struct {
		const char *name;
		const char *line;
		u32 seq_hi_out, seq_hi_in;
		int result;
	} const cases[] = {
		{"a good packet", esp4_transport, 0, 0, IPPROTO_UDP},
		{"extended numbers agreeing on the high word",
		 "state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=0x100 proto=esp mode=transport reqid=7 auth=ab "
		 "esn=1 replay=64",
		 5, 5, IPPROTO_UDP},
		{"extended numbers differing in the high word",
		 "state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=0x100 proto=esp mode=transport reqid=7 auth=ab "
		 "esn=1 replay=64",
		 5, 6, -EBADMSG},
		{"the integrity type of protocol 51",
		 "state add family=inet src=10.1.0.1 dst=10.1.0.2 spi=0x100 proto=ah mode=transport reqid=7 auth=cd",
		 0, 0, IPPROTO_UDP},
	};
	for (const auto &c : cases) {
		KT_ASSERT_EQ(command(t.net, c.line), 0);
		const u8 proto = strstr(c.line, "proto=ah") ? 51 : 50;
		const union xfrm_address_t dst = {.a4 = htonl(0x0a010002)};
		struct xfrm_state *x = xfrm_state_lookup(t.net, 0, &dst, htonl(0x100), proto, AF_INET);
		KT_ASSERT(x);
		struct sk_buff *skb = udp_packet();
		KT_ASSERT(skb);
		u8 original[37];
		memcpy(original, skb->data + sizeof(struct iphdr), sizeof(original));
		KT_EXPECT_EQ(transform_out(x, skb, 42, c.seq_hi_out), 0);
		// The wire: the IP header names the type; SPI and number follow
		// it; header, 37 bytes, 1 byte of padding, 2 of trailer, 12 of
		// integrity value.
		KT_EXPECT_EQ(ip_hdr(skb)->protocol, proto);
		const u8 *esph = skb->data + sizeof(struct iphdr);
		KT_EXPECT_EQ(skb->len, sizeof(struct iphdr) + 8 + 37 + 1 + 2 + XFRM_VTEST_ICV_LEN);
		KT_EXPECT(!memcmp(esph, "\x00\x00\x01\x00\x00\x00\x00\x2a", 8));
		KT_EXPECT(!memcmp(esph + 8 + 37, "\x01\x01\x11", 3));
		KT_EXPECT_EQ(transform_in(x, skb, c.seq_hi_in), c.result);
		if (c.result > 0) {
			KT_EXPECT(!memcmp(skb->data, original, sizeof(original)));
			KT_EXPECT_EQ(skb->len, sizeof(original));
			KT_EXPECT_EQ(ntohs(ip_hdr(skb)->tot_len), sizeof(struct iphdr) + sizeof(original));
		}
		kfree_skb(skb);

		// A flipped payload bit fails the integrity check.
		skb = udp_packet();
		KT_ASSERT(skb);
		KT_EXPECT_EQ(transform_out(x, skb, 43, 0), 0);
		skb->data[sizeof(struct iphdr) + 8 + 3] ^= 0x10;
		KT_EXPECT_EQ(transform_in(x, skb, 0), -EBADMSG);
		kfree_skb(skb);
		xfrm_state_release(x);
		KT_EXPECT_EQ(command(t.net, "state flush"), 0);
	}
	// Too short for header and trailer.
	struct sk_buff *skb = ktest_ipv4_skb(50, 12);
	KT_ASSERT(skb);
	skb_put(skb, 12);
	KT_ASSERT_EQ(command(t.net, esp4_transport), 0);
	const union xfrm_address_t dst = {.a4 = htonl(0x0a010002)};
	struct xfrm_state *x = xfrm_state_lookup(t.net, 0, &dst, htonl(0x100), 50, AF_INET);
	KT_ASSERT(x);
	KT_EXPECT_EQ(transform_in(x, skb, 0), -EINVAL);
	kfree_skb(skb);
	xfrm_state_release(x);
	KT_EXPECT_EQ(command(t.net, "state flush"), 0);
}

KTEST(xfrm_vtest, registries_refuse_bad_registrations)
{
	Registered r;
	KT_ASSERT(r.ok());
	// Everything is taken once already.
	KT_EXPECT_EQ(xfrm_vtest_types_register(nullptr), -EEXIST);
	KT_EXPECT_EQ(xfrm_vtest_modes_register(nullptr), -EEXIST);
	// The failed calls left the first registrations in place.
	const struct xfrm_type *esp = xfrm_get_type(50, AF_INET6);
	KT_ASSERT(esp);
	xfrm_put_type(esp);
	struct xfrm_mode *tunnel = xfrm_get_mode(XFRM_MODE_TUNNEL, AF_INET6);
	KT_ASSERT(tunnel);
	xfrm_put_mode(tunnel);

	struct xfrm_type other = *esp;
	KT_EXPECT_EQ(xfrm_register_type(&other, 40), -EAFNOSUPPORT);
	KT_EXPECT_EQ(xfrm_register_type(&other, 41), -EAFNOSUPPORT);
	KT_EXPECT_EQ(xfrm_unregister_type(&other, AF_INET), -ENOENT);
	other.proto = 200;
	KT_EXPECT_EQ(xfrm_unregister_type(&other, AF_INET), -ENOENT);
	KT_EXPECT(!xfrm_get_type(201, 41));

	struct xfrm_mode beyond = *tunnel;
	beyond.encap = 5;
	KT_EXPECT_EQ(xfrm_register_mode(&beyond, AF_INET), -EINVAL);
	KT_EXPECT(!xfrm_get_mode(5, AF_INET));
	KT_EXPECT(!xfrm_get_mode(XFRM_MODE_TUNNEL, 41));

	struct xfrm_state_afinfo *inet = xfrm_state_get_afinfo(AF_INET);
	KT_ASSERT(inet);
	struct xfrm_state_afinfo second = {};
	second.family = AF_INET;
	xfrm_state_put_afinfo(inet);
	KT_EXPECT_EQ(xfrm_state_register_afinfo(&second), -ENOBUFS);
	KT_EXPECT_EQ(xfrm_state_unregister_afinfo(&second), -EINVAL);
	second.family = 41;
	KT_EXPECT_EQ(xfrm_state_register_afinfo(&second), -EAFNOSUPPORT);
	KT_EXPECT_EQ(xfrm_state_register_afinfo(nullptr), -EINVAL);

	// The input tables by the same rules, through a family no protocol
	// of this system uses; an empty slot unregisters as nothing to do.
	struct xfrm_input_afinfo input = {}, other_input = {};
	input.family = AF_INET;
	KT_EXPECT_EQ(xfrm_input_register_afinfo(&input), -ENOBUFS);
	KT_EXPECT_EQ(xfrm_input_unregister_afinfo(&input), -EINVAL);
	input.family = other_input.family = 40;
	KT_EXPECT_EQ(xfrm_input_unregister_afinfo(&input), 0);
	KT_ASSERT_EQ(xfrm_input_register_afinfo(&input), 0);
	KT_EXPECT_EQ(xfrm_input_register_afinfo(&other_input), -ENOBUFS);
	KT_EXPECT_EQ(xfrm_input_unregister_afinfo(&other_input), -EINVAL);
	KT_EXPECT_EQ(xfrm_input_unregister_afinfo(&input), 0);
	KT_EXPECT_EQ(xfrm_input_unregister_afinfo(&input), 0);
	KT_EXPECT_EQ(xfrm_input_register_afinfo(&other_input), 0); // the slot is free again
	KT_EXPECT_EQ(xfrm_input_unregister_afinfo(&other_input), 0);
	input.family = 41;
	KT_EXPECT_EQ(xfrm_input_register_afinfo(&input), -EAFNOSUPPORT);
	KT_EXPECT_EQ(xfrm_input_unregister_afinfo(&input), -EAFNOSUPPORT);
	KT_EXPECT_EQ(xfrm_input_register_afinfo(nullptr), -EINVAL);
	KT_EXPECT_EQ(xfrm_input_unregister_afinfo(nullptr), -EINVAL);
}

KTEST(xfrm_vtest, policy_and_state_changes_write_audit_records)
{
	if (!audit_enabled)
		KT_SKIP("auditing is off (boot with audit=1)");
	// Every record must reach the log to be counted.
	KtestPrintkUnlimitedGuard printk_all;
	RegisteredNet t;
	KT_ASSERT(t.ok());
	struct {
		const char *line;
		const char *op, *rest;
	} const cases[] = {
		{"policy add dir=out family=inet src=10.0.0.0/8 dst=192.168.1.1/32 tmpl=esp,transport,,,7",
		 "SPD-add", "res=1 src=10.0.0.0 src_prefixlen=8 dst=192.168.1.1"},
		{"policy delete dir=out family=inet src=10.0.0.0/8 dst=192.168.1.1/32",
		 "SPD-delete", "res=1 src=10.0.0.0 src_prefixlen=8 dst=192.168.1.1"},
		{esp4_transport, "SAD-add", "src=10.1.0.1 dst=10.1.0.2 spi=256(0x100) res=1"},
		{esp4_transport, "SAD-add", "src=10.1.0.1 dst=10.1.0.2 spi=256(0x100) res=0"},
		{"state delete family=inet dst=10.1.0.2 spi=0x100 proto=esp",
		 "SAD-delete", "src=10.1.0.1 dst=10.1.0.2 spi=256(0x100) res=1"},
	};
	// The task part as this task shows it.
	char task[48];
	scnprintf(task, sizeof(task), "auid=%u ses=%u", from_kuid(&init_user_ns, audit_get_loginuid(current)),
		  audit_get_sessionid(current));
	for (const auto &c : cases) {
		char record[192];
		scnprintf(record, sizeof(record), "op=%s %s %s", c.op, task, c.rest);
		const int before = ktest_log_count(record);
		command(t.net, c.line);
		KT_EXPECT_EQ(ktest_log_count(record), before + 1);
	}
	KT_EXPECT_EQ(ktest_log_count("sec_alg="), 0);
}

namespace {

constexpr unsigned int kib = 1024;

// A UDP datagram of 1 KiB from 10.1.0.1 to 10.1.0.2 on the route given,
// with room for the tunnel's headers.
struct sk_buff *kib_packet(struct dst_entry *route)
{
	struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_UDP, kib, 128);
	if (!skb)
		return nullptr;
	struct iphdr *iph = ip_hdr(skb);
	iph->saddr = htonl(0x0a010001);
	iph->daddr = htonl(0x0a010002);
	memset(skb_put(skb, kib), 0x5a, kib);
	skb->protocol = htons(0x0800);
	dst_hold(route);
	skb_dst_set(skb, route);
	return skb;
}

} // namespace

KTEST_MANUAL(xfrm_bench, test_tunnel_per_kib)
{
	RegisteredNet t;
	KT_ASSERT(t.ok());
	KT_ASSERT_EQ(command(t.net, "state add family=inet src=10.1.0.1 dst=10.1.0.3 spi=0x300 proto=esp mode=tunnel "
				    "reqid=9 auth=00112233445566778899aabbccddeeff00112233"),
		     0);
	const union xfrm_address_t dst = {.a4 = htonl(0x0a010003)};
	struct xfrm_state *x = xfrm_state_lookup(t.net, 0, &dst, htonl(0x300), 50, AF_INET);
	KT_ASSERT(x);
	// The outer route only lends the packet its family.
	struct dst_entry *route = ktest_loopback_route(t.net);
	KT_ASSERT(route);
	// 1 MiB out and back in, a KiB at a time.
	u64 out = 0, in = 0;
	u32 done = 0;
	for (u32 seq = 1; seq <= kib; seq++, done++) {
		struct sk_buff *skb = kib_packet(route);
		if (!skb)
			break;
		u64 start = get_cycles();
		const int sent = transform_out(x, skb, seq, 0);
		out += get_cycles() - start;
		start = get_cycles();
		const int got = sent ? sent : transform_in(x, skb, 0);
		in += get_cycles() - start;
		const bool whole = got == IPPROTO_IPIP && skb->len == sizeof(struct iphdr) + kib &&
				   ip_hdr(skb)->daddr == htonl(0x0a010002);
		kfree_skb(skb);
		if (!whole)
			break;
	}
	KT_EXPECT_EQ(done, kib);
	pr_info("xfrm_bench: 1 MiB through the test tunnel: %llu instructions per KiB out, %llu per KiB in\n",
		static_cast<unsigned long long>(out / kib), static_cast<unsigned long long>(in / kib));
	dst_release(route);
	xfrm_state_release(x);
	KT_EXPECT_EQ(command(t.net, "state flush"), 0);
}
