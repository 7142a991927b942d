// IPv4: the receive path, local output and transmit, the protocol table
// and the per-packet control block.
#pragma once

#include <uapi/varno/ip.h>
#include <varno/byteorder.h>
#include <varno/skbuff.h>
#include <varno/types.h>

struct net;
struct net_device;
struct packet_type;
struct sock;
struct flowi4;
struct flowi;

// What a reply sent without a socket carries (ip_send_unicast_reply).
enum : int { IP_REPLY_ARG_NOSRCCHECK = 1 };
struct ip_reply_arg {
	const void *data;
	int flags;
	__wsum csum;     // seed: the pseudo-header sum
	int csumoffset;  // of the checksum field in data
	int bound_dev_if;
	u8 tos;
	u16 dport;       // network order, for the route's flow
	u16 sport;
};

// Per-packet IPv4 state kept in skb->cb.
struct inet_skb_parm {
	int iif;
	u16 flags;
	u16 frag_max_size;
	u8 opt[16]; // room for the parsed summary of the options (none are accepted yet)
};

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
struct offload_callbacks {
	struct sk_buff *(*gso_segment)(struct sk_buff *skb, u64 features);
	int (*gso_send_check)(struct sk_buff *skb);
	struct sk_buff **(*gro_receive)(struct sk_buff **head, struct sk_buff *skb);
	int (*gro_complete)(struct sk_buff *skb, int nhoff);
};

struct net_offload {
	struct offload_callbacks callbacks;
	unsigned int flags;
};

constexpr int MAX_INET_PROTOS = 256;

// Users of reassembly: who handed the fragment over.
enum : u32 {
	IP_DEFRAG_LOCAL_DELIVER = 0,
	IP_DEFRAG_CALL_RA_CHAIN = 1,
};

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

// Receive. Every step takes over the packet it is given.
int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int ip_rcv_finish(struct sk_buff *skb);
int ip_local_deliver(struct sk_buff *skb);
int ip_local_deliver_finish(struct sk_buff *skb);
// Reassembly: 0 when skb is now the whole datagram, otherwise the fragment
// was kept or dropped.
int ip_defrag(struct sk_buff *skb, u32 user);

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
int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
// Builds a header for skb on its route and sends it.
int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, u32 saddr, u32 daddr);
// Sends data (a transport header with options) in answer to skb from no
// socket, completing the checksum at csumoffset from the seed csum.
int ip_send_unicast_reply(struct net *net, struct sk_buff *skb, u32 daddr, u32 saddr,
			  const struct ip_reply_arg *arg, unsigned int len);
void ip_select_ident(struct sk_buff *skb, struct sock *sk);
int ip_forward(struct sk_buff *skb);
void ip_init(void);

// IPv4 statistics of the namespace.
void ip_inc_stats(struct net *net, int field);
void ip_add_stats(struct net *net, int field, u64 value);
}

// Keeps a kernel constant spelled as a dotted address; no validation, so
// never use it on user text.
u32 in_aton(const char *str);
