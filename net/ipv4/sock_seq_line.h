// The socket lines of /proc/net/udp, udplite, icmp and raw: one header and
// one line after the slot number; the first three pad every line with
// blanks to 127 characters, raw ends each line where it ends.
#pragma once

#include <varno/seq_file.h>
#include <varno/sock.h>
#include <varno/user_namespace.h>

inline constexpr char IPV4_SOCK_SEQ_HEADER[] =
	"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
	"timeout inode ref pointer drops";

struct sock_seq_ports {
	unsigned int local, remote;
};

// The fields after "slot: " of sk's line.
inline void ipv4_sock_seq_fields(struct seq_file *seq, struct sock *sk, sock_seq_ports ports)
{
	seq_printf(seq, "%08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d",
		   sk->skc_rcv_saddr, ports.local, sk->skc_daddr, ports.remote, sk->sk_state,
		   atomic_read(&sk->sk_wmem_alloc) - 1, atomic_read(&sk->sk_rmem_alloc), 0, 0UL, 0,
		   from_kuid_munged(seq->user_ns, sock_i_uid(sk)), 0, sock_i_ino(sk), atomic_read(&sk->sk_refcnt), sk,
		   atomic_read(&sk->sk_drops));
}

// One padded line of /proc/net/udp, udplite or icmp: the header for the
// start token, else the line of the socket v, its ports given by ports_of.
template <typename PortsOf>
inline void ipv4_dgram_sock_seq_line(struct seq_file *seq, void *v, int slot, PortsOf ports_of)
{
	seq_setwidth(seq, 127);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, IPV4_SOCK_SEQ_HEADER);
	} else {
		auto *sk = static_cast<struct sock *>(v);
		seq_printf(seq, "%5d: ", slot);
		ipv4_sock_seq_fields(seq, sk, ports_of(sk));
	}
	seq_pad(seq, '\n');
}
