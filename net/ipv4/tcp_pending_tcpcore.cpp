// Temporary weak stand-ins for TCP functions that neighbouring work
// provides; each entry goes when the real definition arrives.
#include <varno/errno.h>
#include <varno/tcp.h>

#define PENDING __attribute__((weak))

extern "C" {

// Sending side.
PENDING void tcp_close(struct sock *sk, long) { sk_common_release(sk); }
PENDING int tcp_disconnect(struct sock *, int) { return -EOPNOTSUPP; }
PENDING void tcp_shutdown(struct sock *, int) {}
PENDING int tcp_sendmsg(struct sock *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
PENDING void tcp_enter_memory_pressure(struct sock *) {}
PENDING void tcp_simple_retransmit(struct sock *) {}

// IP-level socket options.
PENDING int ip_setsockopt(struct sock *, int, int, char __user *, unsigned int) { return -ENOPROTOOPT; }
PENDING int ip_getsockopt(struct sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }

} // extern "C"
