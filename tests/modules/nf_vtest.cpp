// Test module, not part of the system: packet-filter hooks on the local
// delivery point of IPv4 and IPv6 that drop UDP datagrams to port 9 and
// let everything else through. Unloading it brings delivery back. It also
// registers a logger "nf_vtest" for every family, which records nothing:
// it is there to be listed and bound.
#include <uapi/varno/ipv6.h>
#include <varno/byteorder.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/nf_log.h>
#include <varno/netfilter.h>
#include <varno/skbuff.h>
#include <varno/udp.h>

namespace {

constexpr u16 dropped_port = 9;
constexpr u8 udp_protocol = 17;

// The UDP destination port of a datagram whose transport header starts
// at `offset` from the data, or 0 when the header is not all there.
u16 udp_dest(const struct sk_buff *skb, int offset)
{
	struct udphdr buffer;
	const auto *uh = static_cast<const struct udphdr *>(skb_header_pointer(skb, offset, sizeof(buffer), &buffer));
	return uh ? ntohs(uh->dest) : 0;
}

unsigned int drop_ipv4(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
		       const struct net_device *, nf_okfn)
{
	const struct iphdr *iph = ip_hdr(skb);
	const int offset = skb_network_offset(skb) + iph->ihl * 4;
	if (iph->protocol == udp_protocol && udp_dest(skb, offset) == dropped_port)
		return NF_DROP;
	return NF_ACCEPT;
}

// Only datagrams whose UDP header follows the fixed header directly.
unsigned int drop_ipv6(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
		       const struct net_device *, nf_okfn)
{
	const auto *ip6h = reinterpret_cast<const struct ipv6hdr *>(skb_network_header(skb));
	const int offset = skb_network_offset(skb) + static_cast<int>(sizeof(struct ipv6hdr));
	if (ip6h->nexthdr == udp_protocol && udp_dest(skb, offset) == dropped_port)
		return NF_DROP;
	return NF_ACCEPT;
}

struct nf_hook_ops vtest_hooks[] = {
	{.list = {nullptr, nullptr},
	 .hook = drop_ipv4,
	 .owner = THIS_MODULE,
	 .priv = nullptr,
	 .pf = NFPROTO_IPV4,
	 .hooknum = NF_INET_LOCAL_IN,
	 .priority = NF_IP_PRI_FILTER},
	{.list = {nullptr, nullptr},
	 .hook = drop_ipv6,
	 .owner = THIS_MODULE,
	 .priv = nullptr,
	 .pf = NFPROTO_IPV6,
	 .hooknum = NF_INET_LOCAL_IN,
	 .priority = NF_IP6_PRI_FILTER},
};

void vtest_logfn(struct net *, u8, unsigned int, const struct sk_buff *, const struct net_device *,
		 const struct net_device *, const struct nf_loginfo *, const char *)
{
}

struct nf_logger vtest_logger = {
	.me = THIS_MODULE,
	.logfn = vtest_logfn,
	.name = "nf_vtest",
	.list = {},
};

// A namespace's bindings to the logger go before the logger does.
struct pernet_operations vtest_net_ops =
	pernet_ops([](struct net *) { return 0; }, [](struct net *net) { nf_log_unset(net, &vtest_logger); });

} // namespace

static int __init nf_vtest_init(void)
{
	if (const int err = nf_log_register(NFPROTO_UNSPEC, &vtest_logger))
		return err;
	if (const int err = register_pernet_subsys(&vtest_net_ops)) {
		nf_log_unregister(&vtest_logger);
		return err;
	}
	if (const int err = nf_register_hooks(vtest_hooks, 2)) {
		unregister_pernet_subsys(&vtest_net_ops);
		nf_log_unregister(&vtest_logger);
		return err;
	}
	return 0;
}

static void nf_vtest_exit(void)
{
	nf_unregister_hooks(vtest_hooks, 2);
	unregister_pernet_subsys(&vtest_net_ops);
	nf_log_unregister(&vtest_logger);
}

module_init(nf_vtest_init);
module_exit(nf_vtest_exit);
