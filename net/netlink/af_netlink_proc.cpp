// /proc/net/netlink: a line for each netlink socket of the reader's
// namespace, walked through the port-id hashes of every unit.
#include <varno/fs.h>
#include <varno/net_namespace.h>
#include <varno/proc_net_file.h>
#include <varno/seq_file.h>

#include "af_netlink.h"

namespace {
struct nl_seq_iter {
	void *net_private; // the per-namespace seq file's own first member
	int link;
	unsigned int hash_idx;
};
} // namespace

static struct netlink_sock *netlink_seq_socket_idx(struct seq_file *seq, loff_t pos)
{
	auto *iter = static_cast<struct nl_seq_iter *>(seq->private_);
	struct net *net = seq_file_net_of(seq);
	loff_t off = 0;
	for (int i = 0; i < MAX_LINKS; i++) {
		struct nl_portid_hash *hash = &nl_table[i].hash;
		for (unsigned int j = 0; j <= hash->mask; j++) {
			struct netlink_sock *nlk;
			hlist_for_each_entry(nlk, &hash->table[j], node) {
				if (!net_eq(sock_net(&nlk->sk), net))
					continue;
				if (off == pos) {
					iter->link = i;
					iter->hash_idx = j;
					return nlk;
				}
				++off;
			}
		}
	}
	return nullptr;
}

// The walk keeps a shared hold of the table from start to stop, so the
// hashes stay as they are while it sleeps copying out.
static void *netlink_seq_start(struct seq_file *seq, loff_t *pos)
{
	netlink_lock_table();
	return *pos ? static_cast<void *>(netlink_seq_socket_idx(seq, *pos - 1)) : SEQ_START_TOKEN;
}

static void *netlink_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return netlink_seq_socket_idx(seq, 0);
	auto *iter = static_cast<struct nl_seq_iter *>(seq->private_);
	struct net *net = seq_file_net_of(seq);
	struct netlink_sock *nlk = static_cast<struct netlink_sock *>(v);
	for (struct hlist_node *n = nlk->node.next; n; n = n->next) {
		nlk = hlist_entry(n, struct netlink_sock, node);
		if (net_eq(sock_net(&nlk->sk), net))
			return nlk;
	}
	unsigned int j = iter->hash_idx + 1;
	for (int i = iter->link; i < MAX_LINKS; i++, j = 0) {
		struct nl_portid_hash *hash = &nl_table[i].hash;
		for (; j <= hash->mask; j++) {
			hlist_for_each_entry(nlk, &hash->table[j], node) {
				if (net_eq(sock_net(&nlk->sk), net)) {
					iter->link = i;
					iter->hash_idx = j;
					return nlk;
				}
			}
		}
	}
	return nullptr;
}

static void netlink_seq_stop(struct seq_file *, void *)
{
	netlink_unlock_table();
}

static int netlink_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n");
		return 0;
	}
	struct netlink_sock *nlk = static_cast<struct netlink_sock *>(v);
	struct sock *s = &nlk->sk;
	struct socket *sock = s->sk_socket;
	const unsigned long ino = sock && sock->file ? file_inode(sock->file)->i_ino : 0;
	seq_printf(seq, "%pK %-3d %-6u %08x %-8d %-8d %d %-8d %-8d %-8lu\n", s, s->sk_protocol, nlk->portid,
		   nlk->groups ? static_cast<u32>(nlk->groups[0]) : 0, atomic_read(&s->sk_rmem_alloc),
		   atomic_read(&s->sk_wmem_alloc) - 1, nlk->cb_running ? 1 : 0, atomic_read(&s->sk_refcnt),
		   atomic_read(&s->sk_drops), ino);
	return 0;
}

static const struct seq_operations netlink_seq_ops = {netlink_seq_start, netlink_seq_stop, netlink_seq_next,
						       netlink_seq_show};

static constexpr const struct file_operations &netlink_seq_fops =
	proc_net_seq_fops<&netlink_seq_ops, sizeof(struct nl_seq_iter)>;

// Each namespace's /proc/net/netlink.
static int netlink_net_init(struct net *net)
{
	return proc_net_file_create(net, "netlink", 0, &netlink_seq_fops);
}

static void netlink_net_exit(struct net *net) { proc_net_remove_file(net, "netlink"); }

constinit struct pernet_operations netlink_net_ops = pernet_ops(netlink_net_init, netlink_net_exit);
