// TCP MD5 signatures (RFC 2385): per-socket keys by peer address, the
// per-processor hashing contexts, signing and input verification.
#pragma once

#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/types.h>
#include <uapi/varno/tcp.h>

struct sock;
struct sk_buff;
struct request_sock;
struct shash_desc;
struct in6_addr;
struct tcphdr;

// The peer address a key belongs to: 4 bytes compared for IPv4, 16 for IPv6.
union tcp_md5_addr {
	u32 a4;
	u8 a6[16];
};

struct tcp_md5sig_key {
	struct hlist_node node;
	u8 keylen;
	u8 family;
	union tcp_md5_addr addr;
	u8 key[TCP_MD5SIG_MAXKEYLEN];
	struct rcu_head rcu;
};

struct tcp_md5sig_info {
	struct hlist_head head;
	struct rcu_head rcu;
};

// Scratch space for the pseudo-header that is hashed.
union tcp_md5sum_block {
	u8 ip4[12];
	u8 ip6[40];
};

struct tcp_md5sig_pool {
	struct shash_desc *md5_desc;
	union tcp_md5sum_block md5_blk;
};

// How a family signs a full socket's segments (tcp_sock's af_specific).
struct tcp_sock_af_ops {
	// The socket's key for addr_sk's peer address, or none.
	struct tcp_md5sig_key *(*md5_lookup)(struct sock *sk, const struct sock *addr_sk);
	// Writes the 16-byte digest of skb; 1 (and zeros) when it cannot.
	int (*calc_md5_hash)(char *location, const struct tcp_md5sig_key *md5, const struct sock *sk,
			     const struct request_sock *req, const struct sk_buff *skb);
	// The key option's record from the user: add or delete a key.
	int (*md5_parse)(struct sock *sk, char __user *optval, int optlen);
};

// How a family signs the SYN-ACK of a request (tcp_request_sock's
// af_specific).
struct tcp_request_sock_ops {
	struct tcp_md5sig_key *(*md5_lookup)(struct sock *sk, struct request_sock *req);
	int (*calc_md5_hash)(char *location, const struct tcp_md5sig_key *md5, const struct sock *sk,
			     const struct request_sock *req, const struct sk_buff *skb);
};

extern "C" {
extern const struct tcp_sock_af_ops tcp_sock_ipv4_specific;
extern const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops;

struct tcp_md5sig_key *tcp_md5_do_lookup(const struct sock *sk, const union tcp_md5_addr *addr, int family);
struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, const struct sock *addr_sk);
struct tcp_md5sig_key *tcp_v4_reqsk_md5_lookup(struct sock *sk, struct request_sock *req);
int tcp_md5_do_add(struct sock *sk, const union tcp_md5_addr *addr, int family, const u8 *newkey, u8 newkeylen,
		   gfp_t gfp);
int tcp_md5_do_del(struct sock *sk, const union tcp_md5_addr *addr, int family);
int tcp_v4_parse_md5_keys(struct sock *sk, char __user *optval, int optlen);
// Removes every key and the list; when the socket is destroyed.
void tcp_clear_md5_list(struct sock *sk);
// Gives newsk a copy of listener's key for newsk's peer, without sleeping.
void tcp_v4_md5_copy_to_child(struct sock *listener, struct sock *newsk);

bool tcp_alloc_md5sig_pool(void);
struct tcp_md5sig_pool *tcp_get_md5sig_pool(void);
void tcp_put_md5sig_pool(void);

int tcp_md5_hash_header(struct tcp_md5sig_pool *hp, const struct tcphdr *th);
int tcp_md5_hash_skb_data(struct tcp_md5sig_pool *hp, const struct sk_buff *skb, unsigned int header_len);
int tcp_md5_hash_key(struct tcp_md5sig_pool *hp, const struct tcp_md5sig_key *key);
int tcp_v4_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, u32 daddr, u32 saddr,
			const struct tcphdr *th);
int tcp_v4_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct request_sock *req, const struct sk_buff *skb);
const u8 *tcp_parse_md5sig_option(const struct tcphdr *th);
bool tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb);

// The IPv6 forms: keys of family AF_INET6 by full address, the 40-byte
// pseudo-header.
struct tcp_md5sig_key *tcp_v6_md5_do_lookup(const struct sock *sk, const struct in6_addr *addr);
struct tcp_md5sig_key *tcp_v6_md5_lookup(struct sock *sk, const struct sock *addr_sk);
struct tcp_md5sig_key *tcp_v6_reqsk_md5_lookup(struct sock *sk, struct request_sock *req);
int tcp_v6_md5_hash_hdr(char *md5_hash, const struct tcp_md5sig_key *key, const struct in6_addr *daddr,
			const struct in6_addr *saddr, const struct tcphdr *th);
int tcp_v6_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct request_sock *req, const struct sk_buff *skb);
int tcp_v6_parse_md5_keys(struct sock *sk, char __user *optval, int optlen);
bool tcp_v6_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb);
// Gives a child of an IPv6 listener a copy of the listener's key for its peer.
void tcp_v6_md5_copy_to_child(struct sock *listener, struct sock *newsk);
}
