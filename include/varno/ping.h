// Ping sockets: datagram sockets of protocol ICMP through which programs
// without the net_raw capability send echo requests and receive the
// matching replies and errors.
#pragma once

#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct sk_buff;
struct sock;
struct net;

inline constexpr int PING_HTABLE_SIZE = 64;
inline constexpr int PING_HTABLE_MASK = PING_HTABLE_SIZE - 1;

// Every ping socket with an identifier, in the slot of its identifier.
// Writers hold the lock with bottom halves off; receive-side lookups and
// the listing read under it.
struct ping_table {
	struct hlist_head hash[PING_HTABLE_SIZE];
	rwlock_t lock;
};

// The /proc iterator's private data.
struct ping_iter_state {
	struct net *net; // first: the seq_file namespace handle
	int bucket;
	unsigned short family;
};

extern "C" {
extern struct proto ping_prot;

void ping_init(void);
int ping_proc_init(void);
void ping_proc_exit(void);
// An echo reply; the caller keeps and frees the packet (data after the
// ICMP header).
void ping_rcv(struct sk_buff *skb);
// An ICMP error about an echo request; skb's data at the quoted IP header,
// offset the quoted ICMP header's place from it.
void ping_err(struct sk_buff *skb, int offset, u32 info);
int ping_get_port(struct sock *sk, unsigned short ident);
}
