// TCP over the loopback device with kernel sockets: connect, accept, data
// both ways, close.
#include <varno/errno.h>
#include <varno/inet_sock.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/fcntl.h>

namespace {

// Kernel buffers pass the user-copy checks while this lives.
class KernelAddressLimit {
public:
	KernelAddressLimit() : old_(get_fs()) { set_fs(KERNEL_ADDR_LIMIT); }
	~KernelAddressLimit() { set_fs(old_); }
	KernelAddressLimit(const KernelAddressLimit &) = delete;
	KernelAddressLimit &operator=(const KernelAddressLimit &) = delete;

private:
	unsigned long old_;
};

struct sockaddr_in loopback(u16 port)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(0x7f000001);
	return sin;
}

int send_bytes(struct socket *sock, const void *data, size_t len)
{
	struct iovec iov = {const_cast<void *>(data), len};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	return sock_sendmsg(sock, &msg, len);
}

int receive_bytes(struct socket *sock, void *data, size_t len)
{
	struct iovec iov = {data, len};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	return sock_recvmsg(sock, &msg, len, 0);
}

} // namespace

KTEST_MANUAL(tcp, loopback_echo)
{
	KernelAddressLimit kernel_buffers;
	struct socket *lsock, *csock, *asock;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &lsock), 0);
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &csock), 0);
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &asock), 0);

	struct sockaddr_in sin = loopback(0);
	KT_ASSERT_EQ(lsock->ops->bind(lsock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
	KT_ASSERT_EQ(lsock->ops->listen(lsock, 4), 0);
	int len = sizeof(sin);
	KT_ASSERT_EQ(lsock->ops->getname(lsock, reinterpret_cast<struct sockaddr *>(&sin), &len, 0), 0);
	KT_EXPECT(sin.sin_port != 0);

	KT_ASSERT_EQ(csock->ops->connect(csock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0), 0);
	KT_EXPECT_EQ(csock->sk->sk_state, TCP_ESTABLISHED);
	KT_ASSERT_EQ(lsock->ops->accept(lsock, asock, 0), 0);
	KT_EXPECT_EQ(asock->sk->sk_state, TCP_ESTABLISHED);

	static const char ping[] = "ping";
	static const char pong[] = "pong, longer";
	char buf[32] = {};
	KT_EXPECT_EQ(send_bytes(csock, ping, sizeof(ping)), static_cast<int>(sizeof(ping)));
	KT_EXPECT_EQ(receive_bytes(asock, buf, sizeof(buf)), static_cast<int>(sizeof(ping)));
	KT_EXPECT_STREQ(buf, ping);
	KT_EXPECT_EQ(send_bytes(asock, pong, sizeof(pong)), static_cast<int>(sizeof(pong)));
	KT_EXPECT_EQ(receive_bytes(csock, buf, sizeof(buf)), static_cast<int>(sizeof(pong)));
	KT_EXPECT_STREQ(buf, pong);

	// The client's close reads as end of data at the other end.
	sock_release(csock);
	KT_EXPECT_EQ(receive_bytes(asock, buf, sizeof(buf)), 0);
	sock_release(asock);
	sock_release(lsock);
}
