// SEVarno's network rules on plain values: the netlink message tables,
// socket classes, the port and node choices of binds and connects, the
// packet header views and the IPsec context rules.
#include <gtest/gtest.h>

#include "../../security/sevarno/nlmsgtab_rules.h"
#include "../../security/sevarno/packet_rules.h"
#include "../../security/sevarno/socket_rules.h"
#include "../../security/sevarno/xfrm_rules.h"

namespace {

using nlmsgtab_rules::NLMSG_READ;
using nlmsgtab_rules::NLMSG_WRITE;
constexpr u32 RELAY = NETLINK_AUDIT_SOCKET__NLMSG_RELAY;
constexpr u32 READPRIV = NETLINK_AUDIT_SOCKET__NLMSG_READPRIV;
constexpr u32 TTY_AUDIT = NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT;

TEST(SevarnoNlmsgTable, MessagesMapToTheirPermissions)
{
	const struct {
		u16 sclass, type;
		u32 perm;
	} cases[] = {
		{SECCLASS_NETLINK_ROUTE_SOCKET, 18, NLMSG_READ},  // get link
		{SECCLASS_NETLINK_ROUTE_SOCKET, 24, NLMSG_WRITE}, // new route
		{SECCLASS_NETLINK_ROUTE_SOCKET, 16, NLMSG_WRITE},
		{SECCLASS_NETLINK_ROUTE_SOCKET, 52, NLMSG_WRITE}, // new prefix
		{SECCLASS_NETLINK_ROUTE_SOCKET, 58, NLMSG_READ},
		{SECCLASS_NETLINK_ROUTE_SOCKET, 67, NLMSG_WRITE},
		{SECCLASS_NETLINK_ROUTE_SOCKET, 80, NLMSG_WRITE},
		{SECCLASS_NETLINK_ROUTE_SOCKET, 82, NLMSG_READ},
		{SECCLASS_NETLINK_ROUTE_SOCKET, 84, NLMSG_WRITE},
		{SECCLASS_NETLINK_ROUTE_SOCKET, 86, NLMSG_READ},
		{SECCLASS_NETLINK_TCPDIAG_SOCKET, 18, NLMSG_READ},
		{SECCLASS_NETLINK_TCPDIAG_SOCKET, 19, NLMSG_READ},
		{SECCLASS_NETLINK_TCPDIAG_SOCKET, 20, NLMSG_READ},
		{SECCLASS_NETLINK_XFRM_SOCKET, 16, NLMSG_WRITE},
		{SECCLASS_NETLINK_XFRM_SOCKET, 18, NLMSG_READ},
		{SECCLASS_NETLINK_XFRM_SOCKET, 21, NLMSG_READ},
		{SECCLASS_NETLINK_XFRM_SOCKET, 22, NLMSG_WRITE},
		{SECCLASS_NETLINK_XFRM_SOCKET, 26, NLMSG_WRITE},
		{SECCLASS_NETLINK_XFRM_SOCKET, 30, NLMSG_WRITE},
		{SECCLASS_NETLINK_XFRM_SOCKET, 31, NLMSG_READ},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1000, NLMSG_READ},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1001, NLMSG_WRITE},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1002, READPRIV},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1013, READPRIV},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1005, RELAY},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1010, NLMSG_READ},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1016, NLMSG_READ},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1017, TTY_AUDIT},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1018, NLMSG_WRITE},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1019, NLMSG_READ},
		// User messages are relayed whatever their type in the two ranges.
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1100, RELAY},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1199, RELAY},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 2100, RELAY},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 2999, RELAY},
	};
	for (const auto &c : cases) {
		u32 perm = 0;
		EXPECT_EQ(nlmsgtab_rules::nlmsg_lookup(c.sclass, c.type, &perm), 0) << c.sclass << " " << c.type;
		EXPECT_EQ(perm, c.perm) << c.sclass << " " << c.type;
	}
}

TEST(SevarnoNlmsgTable, UnknownTypesAndClassesWithoutTables)
{
	const struct {
		u16 sclass, type;
		int result;
	} cases[] = {
		{SECCLASS_NETLINK_ROUTE_SOCKET, 87, -EINVAL}, // past the table
		{SECCLASS_NETLINK_ROUTE_SOCKET, 64, -EINVAL}, // not listed
		{SECCLASS_NETLINK_ROUTE_SOCKET, 23, -EINVAL},
		{SECCLASS_NETLINK_TCPDIAG_SOCKET, 21, -EINVAL},
		{SECCLASS_NETLINK_XFRM_SOCKET, 32, -EINVAL},
		{SECCLASS_NETLINK_XFRM_SOCKET, 15, -EINVAL},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1099, -EINVAL},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 1200, -EINVAL},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 2099, -EINVAL},
		{SECCLASS_NETLINK_AUDIT_SOCKET, 3000, -EINVAL},
		{SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, 18, -ENOENT},
		{SECCLASS_NETLINK_SOCKET, 16, -ENOENT},
		{SECCLASS_NETLINK_SEVARNO_SOCKET, 16, -ENOENT},
		{SECCLASS_TCP_SOCKET, 16, -ENOENT},
	};
	for (const auto &c : cases) {
		u32 perm = 0x5a5a;
		EXPECT_EQ(nlmsgtab_rules::nlmsg_lookup(c.sclass, c.type, &perm), c.result) << c.sclass << " " << c.type;
		EXPECT_EQ(perm, 0x5a5au) << "the permission is left alone";
	}
}

TEST(SevarnoNlmsgTable, TablesListEveryTypeOnce)
{
	const auto unique = [](const auto &table) {
		for (const auto &a : table) {
			int seen = 0;
			for (const auto &b : table)
				seen += a.nlmsg_type == b.nlmsg_type;
			if (seen != 1)
				return false;
		}
		return true;
	};
	EXPECT_TRUE(unique(nlmsgtab_rules::nlmsg_route_perms));
	EXPECT_TRUE(unique(nlmsgtab_rules::nlmsg_tcpdiag_perms));
	EXPECT_TRUE(unique(nlmsgtab_rules::nlmsg_xfrm_perms));
	EXPECT_TRUE(unique(nlmsgtab_rules::nlmsg_audit_perms));
	EXPECT_EQ(std::size(nlmsgtab_rules::nlmsg_xfrm_perms), 16u);
	EXPECT_EQ(std::size(nlmsgtab_rules::nlmsg_audit_perms), 16u);
}

TEST(SevarnoSocketRules, ClassesByFamilyTypeAndProtocol)
{
	const struct {
		int family, type, protocol;
		u16 sclass;
	} cases[] = {
		{1, 1, 0, SECCLASS_UNIX_STREAM_SOCKET},
		{1, 5, 0, SECCLASS_UNIX_STREAM_SOCKET},
		{1, 2, 0, SECCLASS_UNIX_DGRAM_SOCKET},
		{1, 3, 0, SECCLASS_SOCKET},
		{2, 1, 0, SECCLASS_TCP_SOCKET},
		{10, 1, 6, SECCLASS_TCP_SOCKET},
		{2, 1, 132, SECCLASS_RAWIP_SOCKET},
		{2, 2, 0, SECCLASS_UDP_SOCKET},
		{10, 2, 17, SECCLASS_UDP_SOCKET},
		{2, 2, 1, SECCLASS_RAWIP_SOCKET},
		{2, 6, 0, SECCLASS_DCCP_SOCKET},
		{10, 6, 33, SECCLASS_DCCP_SOCKET},
		{2, 3, 255, SECCLASS_RAWIP_SOCKET},
		{10, 5, 0, SECCLASS_RAWIP_SOCKET},
		{16, 0, 0, SECCLASS_NETLINK_ROUTE_SOCKET},
		{16, 3, 3, SECCLASS_NETLINK_FIREWALL_SOCKET},
		{16, 3, 4, SECCLASS_NETLINK_TCPDIAG_SOCKET},
		{16, 3, 5, SECCLASS_NETLINK_NFLOG_SOCKET},
		{16, 3, 6, SECCLASS_NETLINK_XFRM_SOCKET},
		{16, 3, 7, SECCLASS_NETLINK_SEVARNO_SOCKET},
		{16, 3, 9, SECCLASS_NETLINK_AUDIT_SOCKET},
		{16, 3, 13, SECCLASS_NETLINK_IP6FW_SOCKET},
		{16, 3, 14, SECCLASS_NETLINK_DNRT_SOCKET},
		{16, 3, 15, SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET},
		{16, 3, 1, SECCLASS_NETLINK_SOCKET},
		{16, 3, 2, SECCLASS_NETLINK_SOCKET},
		{16, 3, 8, SECCLASS_NETLINK_SOCKET},
		{16, 3, 12, SECCLASS_NETLINK_SOCKET},
		{16, 3, 16, SECCLASS_NETLINK_SOCKET},
		{16, 3, 31, SECCLASS_NETLINK_SOCKET},
		{17, 3, 0, SECCLASS_PACKET_SOCKET},
		{15, 3, 2, SECCLASS_KEY_SOCKET},
		{5, 2, 0, SECCLASS_APPLETALK_SOCKET},
		{4, 2, 0, SECCLASS_SOCKET},
		{0, 1, 0, SECCLASS_SOCKET},
	};
	for (const auto &c : cases)
		EXPECT_EQ(socket_rules::socket_type_to_security_class(c.family, c.type, c.protocol), c.sclass)
			<< c.family << " " << c.type << " " << c.protocol;
}

TEST(SevarnoSocketRules, BindsCheckPortsOutsideTheEphemeralRange)
{
	const struct {
		u16 port;
		int low, high;
		bool checked;
	} cases[] = {
		{0, 32768, 61000, false},     // port 0: only bind and node_bind
		{80, 32768, 61000, true},     // a reserved port
		{1023, 32768, 61000, true},
		{1024, 32768, 61000, true},   // below the range
		{40000, 32768, 61000, false}, // inside the range
		{32768, 32768, 61000, false},
		{61000, 32768, 61000, false},
		{61001, 32768, 61000, true},  // above the range
		{1023, 500, 61000, true},     // a range reaching below 1024 does not cover it
		{1024, 500, 61000, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(socket_rules::bind_checks_name(c.port, c.low, c.high), c.checked) << c.port;
}

TEST(SevarnoSocketRules, ClassSpecificBindAndConnectBits)
{
	EXPECT_EQ(socket_rules::node_bind_perm(SECCLASS_TCP_SOCKET), 0x2000000u);
	EXPECT_EQ(socket_rules::node_bind_perm(SECCLASS_UDP_SOCKET), 0x400000u);
	EXPECT_EQ(socket_rules::node_bind_perm(SECCLASS_RAWIP_SOCKET), 0x400000u);
	EXPECT_EQ(socket_rules::node_bind_perm(SECCLASS_DCCP_SOCKET), 0x400000u);
	EXPECT_EQ(socket_rules::name_connect_perm(SECCLASS_TCP_SOCKET), 0x4000000u);
	EXPECT_EQ(socket_rules::name_connect_perm(SECCLASS_DCCP_SOCKET), 0x800000u);
	EXPECT_TRUE(socket_rules::connect_checks_name(SECCLASS_TCP_SOCKET));
	EXPECT_TRUE(socket_rules::connect_checks_name(SECCLASS_DCCP_SOCKET));
	EXPECT_FALSE(socket_rules::connect_checks_name(SECCLASS_UDP_SOCKET));
	EXPECT_EQ(socket_rules::connect_min_addrlen(2), 16);
	EXPECT_EQ(socket_rules::connect_min_addrlen(10), 24);
	EXPECT_TRUE(socket_rules::stream_has_peer(SECCLASS_UNIX_STREAM_SOCKET));
	EXPECT_TRUE(socket_rules::stream_has_peer(SECCLASS_TCP_SOCKET));
	EXPECT_FALSE(socket_rules::stream_has_peer(SECCLASS_UDP_SOCKET));
	EXPECT_FALSE(socket_rules::stream_has_peer(SECCLASS_UNIX_DGRAM_SOCKET));
}

TEST(SevarnoPacketRules, LabelsAreInUseByCapabilityOrCount)
{
	EXPECT_FALSE(packet_rules::secmark_enabled(0, 0));
	EXPECT_TRUE(packet_rules::secmark_enabled(1, 0));
	EXPECT_TRUE(packet_rules::secmark_enabled(0, 1));
	EXPECT_FALSE(packet_rules::peerlbl_enabled(0, 0));
	EXPECT_FALSE(packet_rules::peerlbl_enabled(0, -1));
	EXPECT_TRUE(packet_rules::peerlbl_enabled(0, 2));
	EXPECT_TRUE(packet_rules::peerlbl_enabled(1, 0));
}

struct iphdr make_iphdr(unsigned ihl, u16 frag_off_host)
{
	struct iphdr iph = {};
	iph.version = 4;
	iph.ihl = ihl & 0xf;
	iph.frag_off = htons(frag_off_host);
	return iph;
}

TEST(SevarnoPacketRules, Ipv4HeaderViews)
{
	const struct {
		unsigned ihl;
		u16 frag_off;
		int error, header_len;
		bool first;
	} cases[] = {
		{5, 0, 0, 20, true},
		{15, 0, 0, 60, true},       // with options
		{5, 0x4000, 0, 20, true},   // don't-fragment is no fragment
		{5, 0x2000, 0, 20, true},   // first fragment of several
		{5, 0x0001, 0, 20, false},  // a later fragment: no ports
		{5, 0x3fff, 0, 20, false},
		{4, 0, -EINVAL, 16, false}, // too short
		{0, 0, -EINVAL, 0, false},
	};
	for (const auto &c : cases) {
		const auto view = packet_rules::view_ipv4_header(make_iphdr(c.ihl, c.frag_off));
		EXPECT_EQ(view.error, c.error) << c.ihl << " " << c.frag_off;
		EXPECT_EQ(view.header_len, c.header_len) << c.ihl;
		EXPECT_EQ(view.first_fragment, c.first) << c.frag_off;
	}
	EXPECT_EQ(packet_rules::transport_header_len(6), 20);
	EXPECT_EQ(packet_rules::transport_header_len(17), 8);
	EXPECT_EQ(packet_rules::transport_header_len(33), 12);
	EXPECT_EQ(packet_rules::transport_header_len(1), 0);
}

struct xfrm_user_sec_ctx user_ctx(u8 doi, u8 alg, u16 ctx_len, u16 len)
{
	struct xfrm_user_sec_ctx u = {};
	u.len = len;
	u.ctx_doi = doi;
	u.ctx_alg = alg;
	u.ctx_len = ctx_len;
	return u;
}

TEST(SevarnoXfrmRules, UserContextsAreChecked)
{
	const struct {
		struct xfrm_user_sec_ctx u;
		int result;
	} cases[] = {
		{user_ctx(1, 1, 10, 18), 0},
		{user_ctx(1, 1, 4095, 8 + 4095), 0},	// the longest string
		{user_ctx(1, 1, 4096, 8 + 4096), -ENOMEM}, // a page is too long
		{user_ctx(2, 1, 10, 18), -EINVAL},	// another domain
		{user_ctx(1, 0, 10, 18), -EINVAL},	// another module
		{user_ctx(1, 1, 10, 17), -EINVAL},	// the attribute is shorter than its string
		{user_ctx(1, 1, 10, 40), 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(xfrm_rules::check_user_ctx(c.u), c.result) << c.u.ctx_len << " " << c.u.len;
	EXPECT_TRUE(xfrm_rules::ctx_is_sevarno(1, 1));
	EXPECT_FALSE(xfrm_rules::ctx_is_sevarno(1, 2));
	EXPECT_TRUE(xfrm_rules::is_ipsec_protocol(50));
	EXPECT_TRUE(xfrm_rules::is_ipsec_protocol(51));
	EXPECT_TRUE(xfrm_rules::is_ipsec_protocol(108));
	EXPECT_FALSE(xfrm_rules::is_ipsec_protocol(6));
}

// Folds labels given from the last association to the first.
std::pair<u32, int> fold(std::initializer_list<u32> sids, bool ckall)
{
	xfrm_rules::ingress_fold f{ckall};
	for (u32 sid : sids)
		if (!f.take(sid))
			break;
	return {f.sid, f.error};
}

TEST(SevarnoXfrmRules, InboundLabelsAgreeWhenChecked)
{
	EXPECT_EQ(fold({}, false), std::make_pair(0u, 0));
	EXPECT_EQ(fold({}, true), std::make_pair(0u, 0));
	EXPECT_EQ(fold({30}, true), std::make_pair(30u, 0));
	EXPECT_EQ(fold({30, 31}, false), std::make_pair(30u, 0)); // the last association's label wins
	EXPECT_EQ(fold({30, 30, 30}, true), std::make_pair(30u, 0));
	EXPECT_EQ(fold({30, 31}, true), std::make_pair(0u, -EINVAL));
	EXPECT_EQ(fold({30, 31, 30}, true), std::make_pair(0u, -EINVAL));
}

} // namespace
