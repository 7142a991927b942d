// Whether a sender hears its own multicast: the kernel's own packets
// always, an IPv4 socket as its IP_MULTICAST_LOOP setting says, and no
// packet sent from inside a nested device transmit.
#include <varno/ktest.h>
#include <varno/inet_sock.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/preempt.h>
#include <varno/sock.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>

KTEST(sock, multicast_loop_follows_the_sender)
{
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	struct sock *sk = sock->sk;
	KT_EXPECT(sk_mc_loop(nullptr));
	// A new socket hears its own groups.
	KT_EXPECT(sk_mc_loop(sk));
	inet_sk(sk)->mc_loop = 0;
	KT_EXPECT(!sk_mc_loop(sk));
	inet_sk(sk)->mc_loop = 1;
	KT_EXPECT(sk_mc_loop(sk));
	{
		// As a device whose transmit sends through another device.
		PreemptDisableGuard on_this_cpu;
		int *recursion = this_cpu_ptr(&xmit_recursion);
		(*recursion)++;
		const bool nested_sk = sk_mc_loop(sk);
		const bool nested_kernel = sk_mc_loop(nullptr);
		(*recursion)--;
		KT_EXPECT(!nested_sk);
		KT_EXPECT(!nested_kernel);
	}
	sock_release(sock);
}
