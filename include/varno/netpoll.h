// netpoll: UDP datagrams sent through a network device by polling it,
// where the normal stack cannot run (interrupts off, console and crash
// paths): no sockets, routing or neighbour resolution. A user fills a
// struct netpoll (from an option string or by hand), binds it to a device
// with netpoll_setup and sends with netpoll_send_udp.
#pragma once

#include <uapi/varno/if.h>
#include <uapi/varno/in6.h>
#include <varno/rcupdate.h>
#include <varno/semaphore.h>
#include <varno/skbuff.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct net_device;

// An IPv4 address (the first 4 bytes, network order) or an IPv6 one.
union inet_addr {
	u32 all[4];
	u32 ip;
	u32 ip6[4];
	struct in6_addr in6;
};
static_assert(sizeof(union inet_addr) == 16);

struct netpoll {
	struct net_device *dev; // the bound device, referenced while bound
	char dev_name[IFNAMSIZ];
	const char *name; // the user's name: the prefix of its messages
	union inet_addr local_ip, remote_ip;
	bool ipv6;
	u16 local_port, remote_port; // host order
	u8 remote_mac[6];
	struct work_struct cleanup_work; // netpoll_async_cleanup
};

// One per device, shared by every netpoll bound to it; reached from the
// device's npinfo (published under RCU, freed after a grace period).
struct netpoll_info {
	atomic_t refcnt;             // bound struct netpoll
	struct semaphore dev_lock;   // held while the device opens or closes
	struct sk_buff_head txq;     // packets waiting for the deferred transmit
	struct delayed_work tx_work; // queue_process
	struct netpoll *netpoll;     // the last bound
	struct rcu_head rcu;
};

// Buffers of the reserve pool: a full UDP payload of 1460 bytes with its
// UDP, IPv4 and Ethernet headers.
constexpr unsigned int MAX_UDP_CHUNK = 1460;
constexpr unsigned int MAX_SKBS = 32;
constexpr unsigned int NETPOLL_POOL_BUFFER = MAX_UDP_CHUNK + 8 + 20 + 14;
static_assert(NETPOLL_POOL_BUFFER == 1502);

extern "C" {
// "[local-port]@[local-ip]/[device],[remote-port]@remote-ip/[remote-mac]":
// 0, or -1 when it does not parse. The text is cut up in place.
int netpoll_parse_options(struct netpoll *np, char *opt);
void netpoll_print_options(struct netpoll *np);
int netpoll_setup(struct netpoll *np);
int __netpoll_setup(struct netpoll *np, struct net_device *ndev);
void netpoll_send_udp(struct netpoll *np, const char *msg, int len);
void netpoll_send_skb_on_dev(struct netpoll *np, struct sk_buff *skb, struct net_device *dev);
void netpoll_poll_dev(struct net_device *dev);
void netpoll_poll_disable(struct net_device *dev);
void netpoll_poll_enable(struct net_device *dev);
void netpoll_cleanup(struct netpoll *np);
void __netpoll_cleanup(struct netpoll *np);
void __netpoll_free_async(struct netpoll *np);
}

// Text at s (up to the first character that ends an address) as an IPv4
// address (0) or an IPv6 one (1) in addr, or -1: used by the option parser.
int netpoll_parse_ip_addr(const char *s, union inet_addr *addr);
