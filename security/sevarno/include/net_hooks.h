// What the socket, packet and netlink hooks share beyond the hook table:
// the socket permission check, the creation label of sockets, the packet
// labels and the enabling conditions of packet-level controls.
#pragma once

#include <varno/atomic.h>
#include <varno/types.h>

struct sock;
struct sk_buff;
struct task_struct;
struct task_security_struct;
struct common_audit_data;
struct net_device;
struct nf_hook_ops;

extern "C" {

// perms of the socket's class on sk for task: 0 for a kernel socket (SID 1),
// else the cache's decision with a "network" record naming the socket.
int sock_has_perm(struct task_struct *task, struct sock *sk, u32 perms);

// The SID a new socket of class secclass gets: the task's sockcreate_sid
// when set, else the type transition of the task on itself.
int socket_sockcreate_sid(const struct task_security_struct *tsec, u16 secclass, u32 *socksid);

// Packet-filter rules that set packet labels (changed by the packet-filter
// code through the secmark hooks).
extern atomic_t sevarno_secmark_refcount;

// 1 while packet labels (secmark) or peer labels (labelled IPsec) are in
// use, by the always-network capability or a count above zero.
int sevarno_secmark_enabled(void);
int sevarno_peerlbl_enabled(void);

// The peer label of a packet for the family: its IPsec label resolved by
// the security server; -EACCES when it cannot be determined.
int sevarno_skb_peerlbl_sid(struct sk_buff *skb, u16 family, u32 *sid);

// The label of a connection: sk_sid when the packet has no peer label,
// else sk_sid with the MLS part of skb_sid.
int sevarno_conn_sid(u32 sk_sid, u32 skb_sid, u32 *conn_sid);

// Fills the "network" audit data's addresses and ports from the packet, by
// the family already in ad; *addrp (when given) points at the recorded
// source (src non-zero) or destination address, or is NULL for another
// family; *proto (when given) gets the transport protocol.
int sevarno_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, char **addrp, int src, u8 *proto);

// The packet-filter hooks: forwarded packets by their input interface,
// outgoing ones by their output interface; local output always passes.
unsigned int sevarno_ipv4_forward(const struct nf_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
				  const struct net_device *out, int (*okfn)(struct sk_buff *));
unsigned int sevarno_ipv4_postroute(const struct nf_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
				    const struct net_device *out, int (*okfn)(struct sk_buff *));
unsigned int sevarno_ipv4_output(const struct nf_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
				 const struct net_device *out, int (*okfn)(struct sk_buff *));
unsigned int sevarno_ipv6_forward(const struct nf_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
				  const struct net_device *out, int (*okfn)(struct sk_buff *));
unsigned int sevarno_ipv6_postroute(const struct nf_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
				    const struct net_device *out, int (*okfn)(struct sk_buff *));

// The netlink permission of a message type on a socket of class sclass: 0
// with it, -EINVAL when the class's table lacks the type, -ENOENT for a
// class without a table.
int sevarno_nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm);

// Start-up, run by the module's device initcall (hooks.cpp): registers
// the packet hooks.
int sevarno_nf_ip_init(void);

} // extern "C"
