// The IPv6 packet paths: the header of a packet, the per-packet control
// block, the tables of next-header handlers, the counters every path
// raises, and the extension-header walkers.
#pragma once

#include <uapi/varno/ipv6.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/ipv6.h>
#include <varno/mip6_rules.h>
#include <varno/skbuff.h>
#include <varno/types.h>

struct net;
struct net_device;
struct packet_type;
struct rtmsg;
struct inet6_dev;

// Next-header values the IPv6 paths name.
enum : u8 {
	NEXTHDR_HOP = 0,
	NEXTHDR_TCP = 6,
	NEXTHDR_UDP = 17,
	NEXTHDR_IPV6 = 41,
	NEXTHDR_ROUTING = 43,
	NEXTHDR_FRAGMENT = 44,
	NEXTHDR_GRE = 47,
	NEXTHDR_ESP = 50,
	NEXTHDR_AUTH = 51,
	NEXTHDR_ICMP = 58,
	NEXTHDR_NONE = 59,
	NEXTHDR_DEST = 60,
	NEXTHDR_MOBILITY = 135,
};

// The home address destination option (Mobile IPv6 defines it).
using mip6_rules::IPV6_TLV_HAO;

static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct ipv6hdr *>(skb_network_header(skb));
}

// The IPv6 control block: the first 24 bytes of cb. Offsets are from the
// network header.
struct inet6_skb_parm {
	s32 iif;
	u16 ra;       // network order
	u16 hop;
	u16 dst0;
	u16 srcrt;
	u16 dst1;
	u16 lastopt;
	u16 nhoff;
	u16 flags;
	u16 dsthao;
	u16 frag_max_size;
};
static_assert(sizeof(struct inet6_skb_parm) == 24);

enum : u16 {
	IP6_PARM_XFRM_DONE = 1,
	IP6_PARM_FORWARDED = 2,
	IP6_PARM_REROUTED = 4,
	IP6_PARM_ROUTER_ALERT = 8,
	IP6_PARM_REASSEMBLED = 16,
};

static inline struct inet6_skb_parm *IP6CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct inet6_skb_parm *>(skb->cb);
}

// A receive handler of a next-header value.
struct inet6_protocol {
	void (*early_demux)(struct sk_buff *skb);
	// > 0: go on with the next header (nhoff and the transport position
	// advanced); 0: delivered; < 0: consumed otherwise.
	int (*handler)(struct sk_buff *skb);
	void (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, u32 info);
	unsigned int flags;
};

enum : unsigned int {
	PROTO6_NO_POLICY = 1, // no IPsec inbound policy check before the handler
	PROTO6_FINAL = 2,     // an upper-layer protocol: no extension header follows
};

enum : unsigned int {
	OFFLOAD6_EXTHDR = 1, // an extension header the offload code skips
};

// The flags of ipv6_find_hdr.
enum : int {
	IP6_FH_F_FRAG = 1,
	IP6_FH_F_AUTH = 2,
	IP6_FH_F_SKIP_RH = 4,
};

// Whether a multicast address's scope field (the low nibble of its second
// byte) is the given one.
static inline int ipv6_addr_mc_scope(const struct in6_addr *addr) { return addr->s6_addr[1] & 0x0F; }

extern "C" {
extern const struct inet6_protocol *inet6_protos[MAX_INET_PROTOS];
extern const struct net_offload *inet6_offloads[MAX_INET_PROTOS];
int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char num);
int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char num);
int inet6_add_offload(const struct net_offload *prot, unsigned char num);
int inet6_del_offload(const struct net_offload *prot, unsigned char num);

// Counters: each raises the device's record (when given) and the
// namespace's table.
void ip6_inc_stats(struct net *net, struct inet6_dev *idev, int field);
void ip6_add_stats(struct net *net, struct inet6_dev *idev, int field, u64 value);
// The namespace's folded value of a counter.
u64 ip6_stats_read(struct net *net, int field);

// Receive.
int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int ip6_rcv_finish(struct sk_buff *skb);
int ip6_input(struct sk_buff *skb);
int ip6_mc_input(struct sk_buff *skb);
// Packets routed through this host.
int ip6_forward(struct sk_buff *skb);
void ip6_route_input(struct sk_buff *skb);
// Registers ipv6_rcv for link-layer type 0x86DD.
void ipv6_packet_init(void);
// Raw sockets' copies of a received packet; whether any socket took one.
bool raw6_local_deliver(struct sk_buff *skb, int nexthdr);
// The multicast routing part of a route reply for a multicast
// destination: 0 while resolution is pending, negative on failure.
int ip6mr_get_route(struct net *net, struct sk_buff *skb, struct rtmsg *rtm, int nowait);
// The multicast router's part of a received packet (takes it over).
int ip6_mr_input(struct sk_buff *skb);

// The IPsec input check of a home address option or type-2 routing
// header: 1, or a negative error when no state takes it.
int xfrm6_input_addr(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr, u8 proto);

// Extension headers.
int ipv6_parse_hopopts(struct sk_buff *skb);
bool ipv6_ext_hdr(u8 nexthdr);
int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, u16 *frag_offp);
int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags);
int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type);
int ipv6_exthdrs_init(void);
void ipv6_exthdrs_exit(void);
int ipv6_exthdrs_offload_init(void);

// Reassembly: the fragment header's handler and its settings.
struct frag_queue;
struct inet_frags;
int ipv6_frag_init(void);
void ipv6_frag_exit(void);
// The bucket of a packet's fragment queue (0..1023).
unsigned int inet6_hash_frag(u32 id, const struct in6_addr *saddr, const struct in6_addr *daddr);
// A queue's time-out: killed, counted, and answered with time exceeded
// when its first fragment is there.
void ip6_expire_frag_queue(struct net *net, struct frag_queue *fq, struct inet_frags *frags);
int ip6_frag_mem(struct net *net);
int ip6_frag_nqueues(struct net *net);

// Segmentation and receive aggregation of IPv6 packets.
int ipv6_gso_pull_exthdrs(struct sk_buff *skb, int proto);
// UDP over IPv6 checksums: the receive check (0 to go on, nonzero to
// drop; for next header 17 or 136) and the sender's.
struct udphdr;
int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto);
void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
		   int len);
}

struct sock;
struct flowi6;

// A socket's extension headers to send: one block of tot_len bytes, the
// record followed by the headers it points at, each at a multiple of 8.
struct ipv6_txoptions {
	s32 tot_len;
	u16 opt_flen;  // the fragmentable part: destination options after a routing header
	u16 opt_nflen; // hop-by-hop, destination options before routing, routing header
	struct ipv6_opt_hdr *hopopt;
	struct ipv6_opt_hdr *dst0opt;
	struct ipv6_rt_hdr *srcrt;
	struct ipv6_opt_hdr *dst1opt;
};


// The length of an options or routing header as on the wire.
static inline int ipv6_optlen(const void *hdr) { return (static_cast<const u8 *>(hdr)[1] + 1) << 3; }

extern "C" {
struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt);
struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
					  struct ipv6_opt_hdr __user *newopt, int newoptlen);
struct ipv6_txoptions *ipv6_fixup_options(struct ipv6_txoptions *opt_space, struct ipv6_txoptions *opt);
void ipv6_push_nfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto, struct in6_addr **daddr);
void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto);
struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt, struct in6_addr *orig);
}

// The cork's flag: every packet of the datagram carries a fragment header.
constexpr unsigned int IPCORK_ALLFRAG = 2;
// The features metric's bit asking for a fragment header on every packet.
constexpr u32 RTAX_FEATURE_ALLFRAG = 1U << 3;


struct ipv6_mc_socklist;
struct ipv6_ac_socklist;
struct ipv6_fl_socklist;

// The IPv6 state of a socket, at the end of its transport's record and
// reached through the inet_sock's pinet6.
struct ipv6_pinfo {
	struct in6_addr saddr;
	struct in6_pktinfo sticky_pktinfo;
	const struct in6_addr *daddr_cache;
	const struct in6_addr *saddr_cache;
	u32 flow_label;
	u32 frag_size;
	s16 hop_limit : 9, mc_loop : 1, : 6;
	s16 mcast_hops : 9, : 7;
	int ucast_oif;
	int mcast_oif;
	union {
		struct {
			u16 srcrt : 1, osrcrt : 1, rxinfo : 1, rxoinfo : 1, rxhlim : 1, rxohlim : 1, hopopts : 1,
				ohopopts : 1, dstopts : 1, odstopts : 1, rxflow : 1, rxtclass : 1, rxpmtu : 1,
				rxorigdstaddr : 1, : 2;
		} bits;
		u16 all;
	} rxopt;
	u16 recverr : 1, sndflow : 1, repflow : 1, pmtudisc : 3, ipv6only : 1, srcprefs : 3, dontfrag : 1;
	u8 min_hopcount;
	u8 tclass;
	u32 rcv_flowinfo;
	u32 dst_cookie;
	u32 rx_dst_cookie;
	struct ipv6_mc_socklist *ipv6_mc_list;
	struct ipv6_ac_socklist *ipv6_ac_list;
	struct ipv6_fl_socklist *ipv6_fl_list;
	struct ipv6_txoptions *opt;
	struct sk_buff *pktoptions;
	struct sk_buff *rxpmtu;
	struct {
		struct ipv6_txoptions *opt;
		u8 hop_limit;
		u8 tclass;
	} cork;
};

static inline struct ipv6_pinfo *inet6_sk(const struct sock *sk) { return inet_sk(sk)->pinet6; }

struct rt6_info;
struct dst_entry;

extern "C" {
// Output.
int ip6_xmit(struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, struct ipv6_txoptions *opt, int tclass);
int ip6_append_data(struct sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen, int hlimit,
		    int tclass, struct ipv6_txoptions *opt, struct flowi6 *fl6, struct rt6_info *rt,
		    unsigned int flags, int dontfrag);
int ip6_push_pending_frames(struct sock *sk);
void ip6_flush_pending_frames(struct sock *sk);
int __ip6_local_out(struct sk_buff *skb);
int ip6_local_out(struct sk_buff *skb);
int ip6_output(struct sock *sk, struct sk_buff *skb);
int ip6_finish_output(struct sk_buff *skb);
int ip6_finish_output2(struct sk_buff *skb);
int ip6_dst_hoplimit(struct dst_entry *dst);
void ip6_copy_metadata(struct sk_buff *to, struct sk_buff *from);
int ip6_dst_lookup(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
struct dst_entry *ip6_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst);
struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst);
// A new identification for a datagram's fragments.
void ipv6_select_ident(struct frag_hdr *fhdr, struct rt6_info *rt);
// Fragmentation: the packet is consumed.
int ip6_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *));
// The length of the unfragmentable part, with *nexthdr at the next-header
// byte before the fragmentable part; -EINVAL when the header chain runs
// past the linear data or beyond 65,535 bytes.
int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr);
int ip6_forward_finish(struct sk_buff *skb);
// An identification for a packet someone else built, kept in its
// segmentation information.
void ipv6_proxy_select_ident(struct sk_buff *skb);
// The socket's error queue and path-MTU slot.
void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info);
void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu);
// The source address for a destination through a route's device.
int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct in6_addr *daddr, unsigned int prefs,
			struct in6_addr *saddr);
int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
		       unsigned int prefs, struct in6_addr *saddr);
// The MTU of an IPv6 route.
unsigned int ip6_mtu(const struct dst_entry *dst);
}


extern "C" {
// The policy label of an address (type reduced to the mapped,
// IPv4-compatible and loopback bits inside).
u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex);
// Adds a label for prefix/prefixlen (on device ifindex, 0 for any); 0,
// -EINVAL, -ENOMEM or -EEXIST (without replace).
int ip6addrlbl_add(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex, u32 label,
		   int replace);
// The label table with its per-namespace defaults, and its netlink
// handlers.
int ipv6_addr_label_init(void);
void ipv6_addr_label_cleanup(void);
void ipv6_addr_label_rtnl_register(void);
}
