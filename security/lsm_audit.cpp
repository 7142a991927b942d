// The common audit record of security modules: the acting task and the
// object of a decision, framed by the calling module's own fields; and the
// network part of such a record filled from a packet.
#include "lsm_audit_rules.h"

#include <varno/af_unix.h>
#include <varno/audit.h>
#include <varno/byteorder.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/ipv6_proto.h>
#include <varno/lsm_audit.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/ipv6.h>

namespace {

using namespace lsm_audit_rules;

constexpr unsigned short FAMILY_UNIX = 1;
constexpr unsigned short FAMILY_INET = 2;
constexpr unsigned short FAMILY_INET6 = 10;

// The first two 16-bit fields of a transport header: source then
// destination port, as on the wire.
struct transport_ports {
	u16 source;
	u16 dest;
};

// The ports at the start of a transport header go into the record.
void copy_ports(struct lsm_network_audit *net, const void *th)
{
	struct transport_ports ports;
	memcpy(&ports, th, sizeof(ports));
	net->sport = ports.source;
	net->dport = ports.dest;
}

// A transport header pointer is missing while the offset was never set.
unsigned char *transport_header_of(const struct sk_buff *skb)
{
	if (!skb->head || skb->transport_header == SKB_HEADER_UNSET)
		return nullptr;
	return skb_transport_header(skb);
}

void print_device_and_inode(struct audit_buffer *ab, const struct inode *inode)
{
	audit_log_format(ab, " dev=");
	audit_log_untrustedstring(ab, inode->i_sb->s_id);
	audit_log_format(ab, " ino=%lu", inode->i_ino);
}

void print_ipv4_addr(struct audit_buffer *ab, u32 addr, u16 port, const char *name_addr, const char *name_port)
{
	if (addr)
		audit_log_format(ab, " %s=%pI4", name_addr, &addr);
	if (port)
		audit_log_format(ab, " %s=%d", name_port, ntohs(port));
}

void print_ipv6_addr(struct audit_buffer *ab, const struct in6_addr *addr, u16 port, const char *name_addr,
		     const char *name_port)
{
	static constexpr struct in6_addr zero{};
	if (memcmp(addr, &zero, sizeof(zero)) != 0)
		audit_log_format(ab, " %s=%pI6c", name_addr, addr);
	if (port)
		audit_log_format(ab, " %s=%d", name_port, ntohs(port));
}

void print_socket(struct audit_buffer *ab, struct sock *sk)
{
	switch (sk->sk_family) {
	case FAMILY_INET: {
		const struct inet_sock *inet = inet_sk(sk);
		print_ipv4_addr(ab, sk->skc_rcv_saddr, inet->inet_sport, "laddr", "lport");
		print_ipv4_addr(ab, sk->skc_daddr, sk->skc_dport, "faddr", "fport");
		break;
	}
	case FAMILY_INET6: {
		const struct inet_sock *inet = inet_sk(sk);
		print_ipv6_addr(ab, &sk->skc_v6_rcv_saddr, inet->inet_sport, "laddr", "lport");
		print_ipv6_addr(ab, &sk->skc_v6_daddr, sk->skc_dport, "faddr", "fport");
		break;
	}
	case FAMILY_UNIX: {
		struct unix_sock *u = unix_sk(sk);
		if (u->path.dentry) {
			audit_log_d_path(ab, " path=", &u->path);
			break;
		}
		const struct unix_address *addr = u->addr;
		if (!addr)
			break;
		const char *name = addr->name.sun_path;
		const int len = unix_abstract_name_len(addr->len);
		audit_log_format(ab, " path=");
		if (len > 0 && name[0])
			audit_log_untrustedstring(ab, name);
		else
			audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(name), static_cast<size_t>(len));
		break;
	}
	default:
		break;
	}
}

void print_network(struct audit_buffer *ab, const struct lsm_network_audit *net)
{
	if (net->sk)
		print_socket(ab, net->sk);
	switch (net->family) {
	case FAMILY_INET:
		print_ipv4_addr(ab, net->fam.v4.saddr, net->sport, "saddr", "src");
		print_ipv4_addr(ab, net->fam.v4.daddr, net->dport, "daddr", "dest");
		break;
	case FAMILY_INET6:
		print_ipv6_addr(ab, &net->fam.v6.saddr, net->sport, "saddr", "src");
		print_ipv6_addr(ab, &net->fam.v6.daddr, net->dport, "daddr", "dest");
		break;
	default:
		break;
	}
	if (net->netif > 0) {
		struct net_device *dev = dev_get_by_index(&init_net, net->netif);
		if (dev) {
			audit_log_format(ab, " netif=%s", dev->name);
			dev_put(dev);
		}
	}
}

// The fields of the object a names, after the acting task's.
void print_object(struct audit_buffer *ab, struct common_audit_data *a)
{
	switch (a->type) {
	case LSM_AUDIT_DATA_PATH: {
		audit_log_d_path(ab, " path=", &a->u.path);
		const struct inode *inode = a->u.path.dentry ? d_inode(a->u.path.dentry) : nullptr;
		if (inode)
			print_device_and_inode(ab, inode);
		break;
	}
	case LSM_AUDIT_DATA_NET:
		if (a->u.net)
			print_network(ab, a->u.net);
		break;
	case LSM_AUDIT_DATA_CAP:
		audit_log_format(ab, " capability=%d ", a->u.cap);
		break;
	case LSM_AUDIT_DATA_IPC:
		audit_log_format(ab, " key=%d ", a->u.ipc_id);
		break;
	case LSM_AUDIT_DATA_TASK: {
		struct task_struct *tsk = a->u.tsk;
		if (tsk && task_pid_nr(tsk)) {
			audit_log_format(ab, " pid=%d comm=", task_pid_nr(tsk));
			audit_log_untrustedstring(ab, tsk->comm);
		}
		break;
	}
	case LSM_AUDIT_DATA_KEY:
		audit_log_format(ab, " key_serial=%u", static_cast<unsigned int>(a->u.key_struct.key));
		if (a->u.key_struct.key_desc) {
			audit_log_format(ab, " key_desc=");
			audit_log_untrustedstring(ab, a->u.key_struct.key_desc);
		}
		break;
	case LSM_AUDIT_DATA_KMOD:
		audit_log_format(ab, " kmod=");
		audit_log_untrustedstring(ab, a->u.kmod_name);
		break;
	case LSM_AUDIT_DATA_INODE: {
		struct inode *inode = a->u.inode;
		struct dentry *dentry = d_find_alias(inode);
		if (dentry) {
			audit_log_format(ab, " name=");
			audit_log_untrustedstring(ab, reinterpret_cast<const char *>(dentry->d_name.name));
			dput(dentry);
		}
		print_device_and_inode(ab, inode);
		break;
	}
	case LSM_AUDIT_DATA_DENTRY: {
		struct dentry *dentry = a->u.dentry;
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, reinterpret_cast<const char *>(dentry->d_name.name));
		if (const struct inode *inode = d_inode(dentry))
			print_device_and_inode(ab, inode);
		break;
	}
	default: // none, the kind without member, and unknown kinds
		break;
	}
}

} // namespace

extern "C" {

void common_lsm_audit(struct common_audit_data *a, void (*pre_audit)(struct audit_buffer *, void *),
		      void (*post_audit)(struct audit_buffer *, void *))
{
	if (!a)
		return;
	struct audit_buffer *ab = audit_log_start(current->audit_context, static_cast<gfp_t>(GFP_ATOMIC) | GFP_NOWARN, AUDIT_AVC);
	if (!ab)
		return;
	if (pre_audit)
		pre_audit(ab, a);
	audit_log_format(ab, " pid=%d comm=", task_pid_nr(current));
	audit_log_untrustedstring(ab, current->comm);
	print_object(ab, a);
	if (post_audit)
		post_audit(ab, a);
	audit_log_end(ab);
}
EXPORT_SYMBOL(common_lsm_audit);

int ipv4_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
	const auto *ih = skb->head ? reinterpret_cast<const struct iphdr *>(skb_network_header(skb)) : nullptr;
	if (!ih)
		return -EINVAL;
	struct lsm_network_audit *net = ad->u.net;
	net->fam.v4.saddr = ih->saddr;
	net->fam.v4.daddr = ih->daddr;
	if (proto)
		*proto = ih->protocol;
	if (ipv4_is_later_fragment(ih->frag_off))
		return 0;
	if (!transport_has_ports(ih->protocol))
		return -EINVAL;
	if (const unsigned char *th = transport_header_of(skb))
		copy_ports(net, th);
	return 0;
}
EXPORT_SYMBOL(ipv4_skb_to_auditdata);

int ipv6_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
	const auto *ip6 = skb->head ? reinterpret_cast<const struct ipv6hdr *>(skb_network_header(skb)) : nullptr;
	if (!ip6)
		return -EINVAL;
	struct lsm_network_audit *net = ad->u.net;
	net->fam.v6.saddr = ip6->saddr;
	net->fam.v6.daddr = ip6->daddr;
	u8 nexthdr = ip6->nexthdr;
	u16 frag_off;
	const int offset = ipv6_skip_exthdr(skb, skb_network_offset(skb) + static_cast<int>(sizeof(struct ipv6hdr)),
					    &nexthdr, &frag_off);
	if (offset < 0)
		return 0;
	if (proto)
		*proto = nexthdr;
	const int len = ipv6_transport_header_len(nexthdr);
	if (!len)
		return -EINVAL;
	unsigned char buffer[20];
	const void *th = skb_header_pointer(skb, offset, len, buffer);
	if (th)
		copy_ports(net, th);
	return 0;
}
EXPORT_SYMBOL(ipv6_skb_to_auditdata);

} // extern "C"
