// IPv4: the receive path, local output and transmit, the protocol table
// and the per-packet control block.
#pragma once

#include <uapi/varno/ip.h>
#include <varno/byteorder.h>
#include <varno/ip_options_rules.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/types.h>

struct net;
struct net_device;
struct packet_type;
struct sock;
struct flowi4;
struct rtable;
struct ipcm_cookie;
struct inet_cork;
struct msghdr;

// How a socket holds its options: replaced by pointer exchange under the
// socket lock, read under RCU, freed after a grace period.
struct ip_options_rcu {
	struct rcu_head rcu;
	struct ip_options opt; // last: its option bytes follow
};

// Room for the longest option block, for replies built on the stack.
struct ip_options_data {
	struct ip_options_rcu opt;
	u8 data[40];
};

constexpr unsigned int IP_OPTIONS_MAX = 40;
struct flowi;

// Per-packet IPv4 state kept in skb->cb.
struct inet_skb_parm {
	struct ip_options opt; // the parsed options of a received packet
	u16 flags;
	u16 frag_max_size;
};
static_assert(sizeof(struct inet_skb_parm) <= sizeof(((struct sk_buff *)nullptr)->cb));

enum : u16 {
	IPSKB_FORWARDED = 1,
	IPSKB_XFRM_TUNNEL_SIZE = 2,
	IPSKB_XFRM_TRANSFORMED = 4,
	IPSKB_FRAG_COMPLETE = 8,
	IPSKB_REROUTED = 16,
	IPSKB_DOREDIRECT = 32, // forwarded back out of its arrival interface
};

static inline struct inet_skb_parm *IPCB(struct sk_buff *skb)
{
	return reinterpret_cast<struct inet_skb_parm *>(skb->cb);
}

// What receive records for the packet-information control message
// (ipv4_pktinfo_prepare) before it queues a packet on a socket. It lies
// over the two hop addresses that open the option summary: they serve
// source-route processing and forwarding only, and mean nothing once the
// packet waits on a socket. The option offsets behind them stay intact, so
// that the options can still be echoed for IP_RETOPTS when it is read.
struct ip_pktinfo_record {
	int ifindex;  // the interface the packet came in by
	u32 spec_dst; // the local address to answer from, network order
};
static_assert(sizeof(struct ip_pktinfo_record) <= __builtin_offsetof(struct ip_options, optlen));
static_assert(__builtin_offsetof(struct inet_skb_parm, opt) == 0);

static inline struct ip_pktinfo_record *PKTINFO_SKB_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct ip_pktinfo_record *>(skb->cb);
}

static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct iphdr *>(skb_network_header(skb));
}

// A transport protocol above IPv4, supplied (never copied) by the
// protocol that registers it.
struct net_protocol {
	// Optional: attaches the socket and its cached input route to a packet
	// that has neither, before input routing.
	void (*early_demux)(struct sk_buff *skb);
	// Takes one packet whose data starts at the transport header; 0 or more
	// when it consumed it, -P to have it delivered again as protocol P.
	int (*handler)(struct sk_buff *skb);
	// Called by ICMP for a received error about this protocol.
	void (*err_handler)(struct sk_buff *skb, u32 info);
	unsigned int no_policy : 1, netns_ok : 1, icmp_strict_tag_validation : 1;
};

// Segmentation and aggregation handlers of a protocol above IPv4.
struct net_offload {
	struct offload_callbacks callbacks;
	unsigned int flags;
};

constexpr int MAX_INET_PROTOS = 256;

// Users of reassembly: who handed the fragment over.
enum : u32 {
	IP_DEFRAG_LOCAL_DELIVER = 0,
	IP_DEFRAG_CALL_RA_CHAIN = 1,
	IP_DEFRAG_CONNTRACK_IN = 2, // one per connection-tracking zone
	__IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + 65535,
	IP_DEFRAG_CONNTRACK_OUT,
	__IP_DEFRAG_CONNTRACK_OUT_END = IP_DEFRAG_CONNTRACK_OUT + 65535,
	IP_DEFRAG_CONNTRACK_BRIDGE_IN,
	__IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 65535,
	IP_DEFRAG_VS_IN,
	IP_DEFRAG_VS_OUT,
	IP_DEFRAG_VS_FWD,
	IP_DEFRAG_AF_PACKET,
	IP_DEFRAG_MACVLAN,
};
static_assert(IP_DEFRAG_CONNTRACK_OUT == 65538 && IP_DEFRAG_CONNTRACK_BRIDGE_IN == 131074);
static_assert(IP_DEFRAG_VS_IN == 196610 && IP_DEFRAG_MACVLAN == 196614);

// A fragment: more fragments follow, or it does not start the datagram.
static inline bool ip_is_fragment(const struct iphdr *iph)
{
	return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0;
}


// Ones'-complement checksum of an IPv4 header of ihl words.
u16 ip_fast_csum(const void *iph, unsigned int ihl);
static inline void ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

// TTL minus one with the header checksum updated incrementally: the TTL is
// the high byte of its 16-bit word, so the sum grows by 0x0100 in network
// order, with the end-around carry.
static inline void ip_decrease_ttl(struct iphdr *iph)
{
	u32 check = iph->check;
	check += htons(0x0100);
	iph->check = static_cast<u16>(check + (check >= 0xFFFF));
	iph->ttl--;
}

static inline bool ipv4_is_multicast(u32 addr) { return (addr & htonl(0xF0000000)) == htonl(0xE0000000); }
static inline bool ipv4_is_lbcast(u32 addr) { return addr == htonl(0xFFFFFFFF); }
static inline bool ipv4_is_zeronet(u32 addr) { return (addr & htonl(0xFF000000)) == 0; }
static inline bool ipv4_is_loopback(u32 addr) { return (addr & htonl(0xFF000000)) == htonl(0x7F000000); }
static inline bool ipv4_is_local_multicast(u32 addr) { return (addr & htonl(0xFFFFFF00)) == htonl(0xE0000000); }
static inline bool ipv4_is_badclass(u32 addr) { return (addr & htonl(0xF0000000)) == htonl(0xF0000000); }

extern "C" {
extern const struct net_protocol *inet_protos[MAX_INET_PROTOS];
extern const struct net_offload *inet_offloads[MAX_INET_PROTOS];
int inet_add_protocol(const struct net_protocol *prot, unsigned char num);
int inet_del_protocol(const struct net_protocol *prot, unsigned char num);
int inet_add_offload(const struct net_offload *prot, unsigned char num);
int inet_del_offload(const struct net_offload *prot, unsigned char num);

// Early demultiplexing before input routing (one global switch); the
// default TTL of packets whose socket and route give none.
extern int sysctl_ip_early_demux;
extern int sysctl_ip_default_ttl;

// Start-up: the statistics files snmp, netstat and sockstat of every
// namespace; 0 or the registration's error.
int ip_misc_proc_init(void);

// Receive. Every step takes over the packet it is given.
int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int ip_rcv_finish(struct sk_buff *skb);
int ip_local_deliver(struct sk_buff *skb);
int ip_local_deliver_finish(struct sk_buff *skb);
// The router-alert chain: raw sockets that take the packets carrying the
// router-alert option which this host would otherwise forward. Entries are
// appended and unlinked under ip_ra_lock and read under RCU; an entry whose
// socket is cleared is leaving and is skipped.
struct ip_ra_chain {
	struct ip_ra_chain *next;
	struct sock *sk;
	union {
		void (*destructor)(struct sock *); // called when the socket leaves
		struct sock *saved_sk;             // the leaving socket, released after the grace period
	};
	struct rcu_head rcu;
};
extern struct ip_ra_chain *ip_ra_chain;
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));
// Offers a router-alert packet to the chain: true when a socket took it
// (the packet is consumed), false when none matched (the caller keeps it).
bool ip_call_ra_chain(struct sk_buff *skb);

// Reassembly: 0 when skb is now the whole datagram, otherwise the fragment
// was kept or dropped.
int ip_defrag(struct sk_buff *skb, u32 user);
// The buffer itself when it holds no well-formed IPv4 fragment, the whole
// datagram, or NULL when the fragment was kept or dropped.
struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user);
// Bytes and queues reassembly holds in the namespace.
int ip_frag_mem(struct net *net);
int ip_frag_nqueues(struct net *net);
void ipfrag_init(void);
// Largest fragment-distance allowed (ipfrag_max_dist).
extern int sysctl_ipfrag_max_dist;

// Local output and transmit.
int __ip_local_out(struct sk_buff *skb);
int ip_local_out_sk(struct sock *sk, struct sk_buff *skb);
int ip_local_out(struct sk_buff *skb);
int ip_output(struct sock *sk, struct sk_buff *skb);
int ip_mc_output(struct sock *sk, struct sk_buff *skb);
int ip_finish_output(struct sk_buff *skb);
int ip_finish_output2(struct sk_buff *skb);
void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from);
int ip_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *));
// Whether a datagram's chain is cut so that each member can go out as a
// fragment in place: every member at most space bytes, a multiple of 8 but
// the last, with headroom bytes of room in front and not shared. Each
// member is then owned by the datagram's socket with its true size moved
// off the datagram's; false, with every change undone, when one is not.
bool ip_frag_chain_claim(struct sk_buff *skb, unsigned int space, unsigned int headroom);
int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
// Builds a header for skb on its route and sends it.
int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, u32 saddr, u32 daddr, struct ip_options_rcu *opt);
void ip_select_ident(struct sk_buff *skb, struct sock *sk);
int ip_forward(struct sk_buff *skb);
int ip_forward_finish(struct sk_buff *skb);
// Transmit priority of a TOS value, indexed by (TOS & 0x1E) >> 1.
extern const u8 ip_tos2prio[16];
void ip_init(void);

// Building datagrams from pieces. A copy function takes len bytes at
// offset of its source into to; odd is the position of to in the
// datagram, for the parity of a partial checksum. 0 or a negative errno.
using ip_getfrag_t = int (*)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
// The two ways of filling the last buffer of a corked datagram from
// getfrag, for both families: up to copy bytes into page fragments from
// pfrag (the socket's page), charged to the socket's write memory; or copy
// bytes into its linear room. The count copied, or an error.
int ip_append_to_page_frags(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag, ip_getfrag_t getfrag,
			    void *from, int offset, int copy);
int ip_append_to_linear(struct sk_buff *skb, ip_getfrag_t getfrag, void *from, int offset, int copy);
// The end of a corked datagram of either family: the buffers left on
// queue hang on skb's fragment list, each without the headers skb carries,
// and skb takes over their length and charge. Room a transform asked for
// in front of skb's network header is dropped first.
void ip_chain_queued(struct sk_buff *skb, struct sk_buff_head *queue);
// The first buffer of a datagram for a device that cuts UDP datagrams
// itself, for both families: room for the link-layer reserve hh_len, the
// network (fragheaderlen) and transport (transhdrlen) headers and 20 bytes
// more, the headers in place, queued on queue. NULL with *err when none
// can be had.
struct sk_buff *ip_ufo_alloc_queued(struct sock *sk, struct sk_buff_head *queue, int hh_len, int fragheaderlen,
				    int transhdrlen, unsigned int flags, int *err);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
int ip_reply_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
int ip_setup_cork(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc, struct rtable **rtp);
// pfrag: the send cache the pieces of a scatter-gather device go to.
int __ip_append_data(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork,
		     struct page_frag *pfrag, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		     unsigned int flags);
// Called with the socket lock held.
int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
		   int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags);
// Appends size bytes of page at offset by reference to the datagram the
// socket's cork holds (started by ip_append_data); called with the socket
// lock held. -EOPNOTSUPP when the route's device cannot take page pieces.
int ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset, size_t size, int flags);
struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
			      struct inet_cork *cork);
// The socket's pending buffers joined into one datagram, or NULL.
struct sk_buff *ip_finish_skb(struct sock *sk, struct flowi4 *fl4);
int ip_send_skb(struct net *net, struct sk_buff *skb);
int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4);
void __ip_flush_pending_frames(struct sock *sk, struct sk_buff_head *queue, struct inet_cork *cork);
void ip_flush_pending_frames(struct sock *sk);
// One datagram built without touching the socket's queue: the datagram,
// NULL for a probe, or an error pointer.
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
			    int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags);

// A reply without a full socket (TCP's resets and acknowledgements).
struct ip_reply_arg {
	struct iovec *iov; // one kernel vector: transport header and payload
	int flags;         // IP_REPLY_ARG_NOSRCCHECK
	u32 csum;          // partial sum of the pseudo header
	int csumoffset;    // checksum field, in 16-bit words from the transport header; negative: none
	int bound_dev_if;
	u8 tos;
};
inline constexpr int IP_REPLY_ARG_NOSRCCHECK = 1;
void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, u32 daddr, u32 saddr,
			   const struct ip_reply_arg *arg, unsigned int len);

// Socket options of level 0, control messages and the error queue.
int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6);
void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb);
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb);
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, u16 port, u32 info, u8 *payload);
void ip_local_error(struct sock *sk, int err, u32 daddr, u16 dport, u32 info);
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
// The receive of a raw or ping socket: the next datagram from its data on,
// at most len bytes (MSG_TRUNC when cut), the sender's IPv4 address and the
// control messages asked for. The bytes copied, or with `whole_on_trunc`
// and MSG_TRUNC in flags the datagram's whole length.
int ip_recv_datagram(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len,
		     bool whole_on_trunc);
// Header options. The parser's -EINVAL comes with an ICMP parameter problem
// pointing at the bad byte when it parses a received packet (skb set).
int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb);
int ip_options_get(struct net *net, struct ip_options_rcu **optp, unsigned char *data, int optlen);
int ip_options_get_from_user(struct net *net, struct ip_options_rcu **optp, unsigned char __user *data,
			     int optlen);
int ip_options_get_finish(struct net *net, struct ip_options_rcu **optp, struct ip_options_rcu *opt, int optlen);
void ip_options_build(struct sk_buff *skb, struct ip_options *opt, u32 daddr, struct rtable *rt, int is_frag);
int ip_options_echo(struct ip_options *dopt, struct sk_buff *skb);
void ip_options_fragment(struct sk_buff *skb);
void ip_options_undo(struct ip_options *opt);
int ip_options_rcv_srr(struct sk_buff *skb);
void ip_forward_options(struct sk_buff *skb);

// IPv4 statistics of the namespace.
void ip_inc_stats(struct net *net, int field);
void ip_add_stats(struct net *net, int field, u64 value);
}
