// Temporary weak stand-ins for TCP functions that neighbouring work
// provides; each entry goes when the real definition arrives.
#include <varno/errno.h>
#include <varno/tcp.h>

#define PENDING __attribute__((weak))

extern "C" {

// Loss recovery.
PENDING void tcp_simple_retransmit(struct sock *) {}

// IP-level socket options.
PENDING int ip_setsockopt(struct sock *, int, int, char __user *, unsigned int) { return -ENOPROTOOPT; }
PENDING int ip_getsockopt(struct sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }

} // extern "C"
