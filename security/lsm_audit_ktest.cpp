// The common security audit record: the text written for every kind of
// object, and the network part filled from IPv4 and IPv6 packets.
#include "../kernel/audit.h"

#include <varno/af_unix.h>
#include <varno/byteorder.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/inet_sock.h>
#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/lsm_audit.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/ipv6.h>

namespace {

// What the module's closing callback saw: the whole record text before
// the record is sent.
struct captured_record {
	char text[512];
	int type;
	bool seen;
};
captured_record capture;

void pre_fields(struct audit_buffer *ab, void *)
{
	audit_log_format(ab, "pre=1");
}

void post_capture(struct audit_buffer *ab, void *)
{
	capture.seen = true;
	capture.type = ab->type;
	strlcpy(capture.text, ab->text, sizeof(capture.text));
}

// Writes a and returns the text of its record after the acting task's
// fields ("pre=1 pid=N comm=...").
const char *object_fields(struct common_audit_data *a)
{
	memset(&capture, 0, sizeof(capture));
	common_lsm_audit(a, pre_fields, post_capture);
	if (!capture.seen)
		return nullptr;
	// The record's text so far: the stamp the audit layer put first, then
	// what the module's opening callback wrote.
	char head[64];
	snprintf(head, sizeof(head), "pre=1 pid=%d comm=\"%s\"", task_pid_nr(current), current->comm);
	const char *start = strstr(capture.text, "pre=1 ");
	const size_t n = strlen(head);
	if (!start || strncmp(start, head, n) != 0)
		return nullptr;
	return start + n;
}

template <typename T> struct KfreeGuard {
	T *p;
	explicit KfreeGuard(T *q) : p(q) {}
	KfreeGuard(const KfreeGuard &) = delete;
	KfreeGuard &operator=(const KfreeGuard &) = delete;
	~KfreeGuard() { kfree(p); }
};

struct SkbGuard {
	struct sk_buff *skb;
	explicit SkbGuard(struct sk_buff *s) : skb(s) {}
	SkbGuard(const SkbGuard &) = delete;
	SkbGuard &operator=(const SkbGuard &) = delete;
	~SkbGuard() { kfree_skb(skb); }
};

bool comm_prints_quoted()
{
	return !audit_string_contains_control(current->comm, strlen(current->comm));
}

} // namespace

KTEST(lsm_audit, kinds_without_objects_print_their_fields)
{
	if (!comm_prints_quoted())
		KT_SKIP("the test task's name prints in hexadecimal");
	KtestPrintkUnlimitedGuard printk_all;
	char desc[] = "user:ring";
	char kmod[] = "net-pf-99";
	struct {
		struct common_audit_data a;
		const char *out;
	} cases[] = {
		{{.type = LSM_AUDIT_DATA_NONE, .u = {}, .apparmor_audit_data = nullptr}, ""},
		{{.type = LSM_AUDIT_DATA_CAP, .u = {.cap = 21}, .apparmor_audit_data = nullptr}, " capability=21 "},
		{{.type = LSM_AUDIT_DATA_IPC, .u = {.ipc_id = -3}, .apparmor_audit_data = nullptr}, " key=-3 "},
		{{.type = LSM_AUDIT_DATA_KEY, .u = {.key_struct = {12, nullptr}}, .apparmor_audit_data = nullptr},
		 " key_serial=12"},
		{{.type = LSM_AUDIT_DATA_KEY, .u = {.key_struct = {-1, desc}}, .apparmor_audit_data = nullptr},
		 " key_serial=4294967295 key_desc=\"user:ring\""},
		{{.type = LSM_AUDIT_DATA_NO_MEMBER, .u = {}, .apparmor_audit_data = nullptr}, ""},
		{{.type = LSM_AUDIT_DATA_KMOD, .u = {.kmod_name = kmod}, .apparmor_audit_data = nullptr},
		 " kmod=\"net-pf-99\""},
		{{.type = LSM_AUDIT_DATA_TASK, .u = {.tsk = &init_task}, .apparmor_audit_data = nullptr}, ""},
		{{.type = LSM_AUDIT_DATA_TASK, .u = {.tsk = nullptr}, .apparmor_audit_data = nullptr}, ""},
		{{.type = 11, .u = {.cap = 5}, .apparmor_audit_data = nullptr}, ""},
	};
	for (auto &c : cases) {
		const char *fields = object_fields(&c.a);
		KT_ASSERT(fields);
		KT_EXPECT_EQ(capture.type, AUDIT_AVC);
		KT_EXPECT_STREQ(fields, c.out);
	}
}

KTEST(lsm_audit, task_kind_prints_the_target_task)
{
	if (!comm_prints_quoted())
		KT_SKIP("the test task's name prints in hexadecimal");
	struct common_audit_data a = {.type = LSM_AUDIT_DATA_TASK, .u = {.tsk = current}, .apparmor_audit_data = nullptr};
	const char *fields = object_fields(&a);
	KT_ASSERT(fields);
	char want[64];
	snprintf(want, sizeof(want), " pid=%d comm=\"%s\"", task_pid_nr(current), current->comm);
	KT_EXPECT_STREQ(fields, want);
}

KTEST(lsm_audit, file_kinds_print_name_device_and_inode)
{
	if (!comm_prints_quoted())
		KT_SKIP("the test task's name prints in hexadecimal");
	struct path root;
	get_fs_root(current->fs, &root);
	PathGuard pin(root);
	struct inode *inode = d_inode(root.dentry);
	KT_ASSERT(inode);
	KT_ASSERT(!audit_string_contains_control(inode->i_sb->s_id, strlen(inode->i_sb->s_id)));
	char tail[96];
	snprintf(tail, sizeof(tail), " dev=\"%s\" ino=%lu", inode->i_sb->s_id, inode->i_ino);
	char want[128];

	struct common_audit_data by_path = {.type = LSM_AUDIT_DATA_PATH, .u = {.path = root}, .apparmor_audit_data = nullptr};
	snprintf(want, sizeof(want), " path=\"/\"%s", tail);
	const char *fields = object_fields(&by_path);
	KT_ASSERT(fields);
	KT_EXPECT_STREQ(fields, want);

	snprintf(want, sizeof(want), " name=\"/\"%s", tail);
	struct common_audit_data by_dentry = {
		.type = LSM_AUDIT_DATA_DENTRY, .u = {.dentry = root.dentry}, .apparmor_audit_data = nullptr};
	fields = object_fields(&by_dentry);
	KT_ASSERT(fields);
	KT_EXPECT_STREQ(fields, want);

	const unsigned int refs = d_count(root.dentry);
	struct common_audit_data by_inode = {.type = LSM_AUDIT_DATA_INODE, .u = {.inode = inode}, .apparmor_audit_data = nullptr};
	fields = object_fields(&by_inode);
	KT_ASSERT(fields);
	KT_EXPECT_STREQ(fields, want);
	// The alias found for the name is given back.
	KT_EXPECT_EQ(d_count(root.dentry), refs);
}

KTEST(lsm_audit, packet_fields_skip_zero_values_and_name_the_interface)
{
	if (!comm_prints_quoted())
		KT_SKIP("the test task's name prints in hexadecimal");
	struct lsm_network_audit v4 = {};
	v4.family = 2;
	v4.fam.v4.saddr = htonl(0x0a000001);
	v4.sport = htons(1234);
	v4.dport = htons(80);
	v4.netif = 1;
	struct lsm_network_audit v6 = {};
	v6.family = 10;
	v6.fam.v6.daddr.s6_addr[15] = 1;
	v6.fam.v6.saddr.s6_addr[0] = 0xfe;
	v6.fam.v6.saddr.s6_addr[1] = 0x80;
	v6.fam.v6.saddr.s6_addr[15] = 2;
	v6.sport = htons(22);
	v6.netif = 0x7fff0000;
	struct lsm_network_audit none = {};
	none.family = 2;
	struct {
		struct lsm_network_audit *net;
		const char *out;
	} cases[] = {
		{&v4, " saddr=10.0.0.1 src=1234 dest=80 netif=lo"},
		{&v6, " saddr=fe80::2 src=22 daddr=::1"},
		{&none, ""},
	};
	KT_ASSERT(init_net.loopback_dev && init_net.loopback_dev->ifindex == 1);
	for (auto &c : cases) {
		struct common_audit_data a = {.type = LSM_AUDIT_DATA_NET, .u = {.net = c.net}, .apparmor_audit_data = nullptr};
		const char *fields = object_fields(&a);
		KT_ASSERT(fields);
		KT_EXPECT_STREQ(fields, c.out);
	}
}

KTEST(lsm_audit, socket_fields_by_family)
{
	if (!comm_prints_quoted())
		KT_SKIP("the test task's name prints in hexadecimal");
	auto *inet = static_cast<struct inet_sock *>(kzalloc(sizeof(struct inet_sock), GFP_KERNEL));
	KfreeGuard<struct inet_sock> free_inet(inet);
	auto *local = static_cast<struct unix_sock *>(kzalloc(sizeof(struct unix_sock), GFP_KERNEL));
	KfreeGuard<struct unix_sock> free_local(local);
	auto *addr = static_cast<struct unix_address *>(kzalloc(sizeof(struct unix_address), GFP_KERNEL));
	KfreeGuard<struct unix_address> free_addr(addr);
	KT_ASSERT(inet && local && addr);

	inet->sk.sk_family = 2;
	inet->sk.skc_rcv_saddr = htonl(0x7f000001);
	inet->inet_sport = htons(5000);
	inet->sk.skc_daddr = htonl(0xc0a80102);
	inet->sk.skc_dport = htons(443);
	struct lsm_network_audit net = {};
	net.sk = &inet->sk;
	struct common_audit_data a = {.type = LSM_AUDIT_DATA_NET, .u = {.net = &net}, .apparmor_audit_data = nullptr};
	const char *fields = object_fields(&a);
	KT_ASSERT(fields);
	KT_EXPECT_STREQ(fields, " laddr=127.0.0.1 lport=5000 faddr=192.168.1.2 fport=443");

	inet->sk.sk_family = 10;
	inet->sk.skc_v6_rcv_saddr.s6_addr[15] = 1;
	inet->sk.skc_dport = 0;
	fields = object_fields(&a);
	KT_ASSERT(fields);
	KT_EXPECT_STREQ(fields, " laddr=::1 lport=5000");

	// A local socket: unbound, then with an abstract name, then a plain name.
	local->sk.sk_family = 1;
	net.sk = &local->sk;
	fields = object_fields(&a);
	KT_ASSERT(fields);
	KT_EXPECT_STREQ(fields, "");

	local->addr = addr;
	addr->name.sun_family = 1;
	memcpy(addr->name.sun_path, "\0abc", 4);
	addr->len = 2 + 4;
	fields = object_fields(&a);
	KT_ASSERT(fields);
	KT_EXPECT_STREQ(fields, " path=00616263");

	memcpy(addr->name.sun_path, "sock", 5);
	addr->len = 2 + 5;
	fields = object_fields(&a);
	KT_ASSERT(fields);
	KT_EXPECT_STREQ(fields, " path=\"sock\"");

	// Bound to a file: the path wins over the address.
	struct path root;
	get_fs_root(current->fs, &root);
	PathGuard pin(root);
	local->path = root;
	fields = object_fields(&a);
	local->path = {};
	KT_ASSERT(fields);
	KT_EXPECT_STREQ(fields, " path=\"/\"");
}

KTEST(lsm_audit, records_reach_the_log_as_type_1400)
{
	KtestPrintkUnlimitedGuard printk_all;
	if (audit_initialized != 1)
		KT_SKIP("auditing is off for this boot");
	const int before = ktest_log_count("audit: type=1400 ");
	struct common_audit_data a = {.type = LSM_AUDIT_DATA_CAP, .u = {.cap = 33}, .apparmor_audit_data = nullptr};
	common_lsm_audit(&a, nullptr, nullptr);
	common_lsm_audit(nullptr, pre_fields, post_capture);
	KT_EXPECT_EQ(ktest_log_count("audit: type=1400 "), before + 1);
	KT_EXPECT(ktest_log_count(" capability=33 ") > 0);
}

namespace {

constexpr u32 SRC4 = 0x0a000001, DST4 = 0x0a000002;

// A record's network part with both ports set to 7 beforehand, to show
// which cases leave them alone.
struct PacketRecord {
	struct lsm_network_audit net = {};
	struct common_audit_data ad = {.type = LSM_AUDIT_DATA_NET, .u = {.net = &net}, .apparmor_audit_data = nullptr};
	PacketRecord()
	{
		net.sport = htons(7);
		net.dport = htons(7);
	}
	PacketRecord(const PacketRecord &) = delete;
	PacketRecord &operator=(const PacketRecord &) = delete;
};

// An IPv4 packet: header (protocol, fragment field in host order), then
// the source and destination ports when ports is set.
struct sk_buff *ipv4_packet(u8 protocol, u16 frag, bool with_transport)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	auto *ih = static_cast<struct iphdr *>(static_cast<void *>(skb_put(skb, sizeof(struct iphdr))));
	memset(ih, 0, sizeof(*ih));
	ih->protocol = protocol;
	ih->frag_off = htons(frag);
	ih->saddr = htonl(SRC4);
	ih->daddr = htonl(DST4);
	skb_reset_network_header(skb);
	const u16 ports[2] = {htons(4000), htons(53)};
	memcpy(skb_put(skb, sizeof(ports)), ports, sizeof(ports));
	if (with_transport)
		skb_set_transport_header(skb, sizeof(struct iphdr));
	return skb;
}

} // namespace

KTEST(lsm_audit, ipv4_packets_fill_addresses_and_ports)
{
	const struct {
		u8 protocol;
		u16 frag;
		bool transport;
		int result;
		u16 sport, dport;
	} cases[] = {
		{6, 0, true, 0, 4000, 53},
		{17, 0x4000, true, 0, 4000, 53}, // don't-fragment flag only: a whole packet
		{132, 0, true, 0, 4000, 53},
		{33, 0, true, 0, 4000, 53},
		{6, 0x0001, true, 0, 7, 7},	 // a later fragment: no transport header
		{17, 0x2000 | 0x00b9, true, 0, 7, 7},
		{1, 0, true, -EINVAL, 7, 7},	 // ICMP: no ports
		{6, 0, false, 0, 7, 7},		 // no transport header set
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = ipv4_packet(c.protocol, c.frag, c.transport);
		KT_ASSERT(skb);
		SkbGuard free_skb(skb);
		PacketRecord r;
		struct lsm_network_audit &net = r.net;
		struct common_audit_data &ad = r.ad;
		u8 proto = 0xff;
		KT_EXPECT_EQ(ipv4_skb_to_auditdata(skb, &ad, &proto), c.result);
		KT_EXPECT_EQ(proto, c.protocol);
		KT_EXPECT_EQ(ntohl(net.fam.v4.saddr), SRC4);
		KT_EXPECT_EQ(ntohl(net.fam.v4.daddr), DST4);
		KT_EXPECT_EQ(ntohs(net.sport), c.sport);
		KT_EXPECT_EQ(ntohs(net.dport), c.dport);
		// The protocol output may be left out.
		KT_EXPECT_EQ(ipv4_skb_to_auditdata(skb, &ad, nullptr), c.result);
	}
}

namespace {

// An IPv6 packet: header, an optional 8-byte hop-by-hop header, then a
// transport header of len bytes beginning with the ports.
struct sk_buff *ipv6_packet(u8 transport, bool hop_by_hop, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	auto *ip6 = static_cast<struct ipv6hdr *>(static_cast<void *>(skb_put(skb, sizeof(struct ipv6hdr))));
	memset(ip6, 0, sizeof(*ip6));
	ip6->version = 6;
	ip6->nexthdr = hop_by_hop ? 0 : transport;
	ip6->saddr.s6_addr[15] = 1;
	ip6->daddr.s6_addr[0] = 0xfe;
	ip6->daddr.s6_addr[15] = 9;
	skb_reset_network_header(skb);
	if (hop_by_hop) {
		unsigned char *opt = skb_put(skb, 8);
		memset(opt, 0, 8);
		opt[0] = transport; // next header; length 0 means 8 bytes
		opt[2] = 1;	    // a PadN option filling the rest
		opt[3] = 4;
	}
	unsigned char *th = skb_put(skb, len);
	memset(th, 0, len);
	const u16 ports[2] = {htons(2222), htons(443)};
	memcpy(th, ports, len < sizeof(ports) ? len : sizeof(ports));
	return skb;
}

} // namespace

KTEST(lsm_audit, ipv6_packets_skip_extension_headers)
{
	const struct {
		u8 transport;
		bool hop;
		unsigned int len;
		int result;
		u8 proto;
		u16 sport, dport;
	} cases[] = {
		{6, false, 20, 0, 6, 2222, 443},
		{6, true, 20, 0, 6, 2222, 443},	   // the ports lie behind the hop-by-hop header
		{17, true, 8, 0, 17, 2222, 443},
		{132, false, 12, 0, 132, 2222, 443},
		{6, false, 10, 0, 6, 7, 7},	   // too short for a TCP header: ports unread
		{58, false, 8, -EINVAL, 58, 7, 7}, // ICMPv6: no ports
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = ipv6_packet(c.transport, c.hop, c.len);
		KT_ASSERT(skb);
		SkbGuard free_skb(skb);
		PacketRecord r;
		struct lsm_network_audit &net = r.net;
		struct common_audit_data &ad = r.ad;
		u8 proto = 0xff;
		KT_EXPECT_EQ(ipv6_skb_to_auditdata(skb, &ad, &proto), c.result);
		KT_EXPECT_EQ(proto, c.proto);
		KT_EXPECT_EQ(net.fam.v6.saddr.s6_addr[15], 1);
		KT_EXPECT_EQ(net.fam.v6.daddr.s6_addr[0], 0xfe);
		KT_EXPECT_EQ(net.fam.v6.daddr.s6_addr[15], 9);
		KT_EXPECT_EQ(ntohs(net.sport), c.sport);
		KT_EXPECT_EQ(ntohs(net.dport), c.dport);
	}
}
