// ICMP for IPv4: error messages about received packets and the answers to
// echo and timestamp requests.
#pragma once

#include <uapi/varno/icmp.h>
#include <varno/skbuff.h>
#include <varno/types.h>

struct sk_buff;
struct net;
struct net_protocol;
struct sock;

static inline struct icmphdr *icmp_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct icmphdr *>(skb_transport_header(skb));
}

// What a destination-unreachable code means to the socket that hears of
// it: the error number and whether it is fatal (hard) for a connection.
struct icmp_err {
	int errno_value;
	bool fatal;
};

extern "C" {
// Indexed by unreachable code 0 to NR_ICMP_UNREACH.
extern const struct icmp_err icmp_err_convert[];

// Sends an ICMP error of type and code about skb_in (info: gateway, MTU or
// pointer, network order), within the rate limits.
void icmp_send(struct sk_buff *skb_in, int type, int code, u32 info);
int icmp_rcv(struct sk_buff *skb);
void icmp_err(struct sk_buff *skb, u32 info);
// What a destination-unreachable of code about skb tells the datagram
// socket sk, into err and harderr (left as they are for a code past the
// table). "Fragmentation needed" updates the socket's path MTU first, and
// false says the socket, which fragments locally, is not told of it.
bool icmp_unreach_err(struct sk_buff *skb, struct sock *sk, u32 info, int code, int *err, bool *harderr);
int icmp_init(void);
// The receive protocol record the INET family registers for protocol 1.
extern const struct net_protocol icmp_protocol;
void icmp_out_count(struct net *net, unsigned char type);
}
