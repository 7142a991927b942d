// The kernel's socket calls, driven as a kernel user would: a local stream
// listener, a connection accepted without descriptors, data both ways in
// kernel buffers, options read and set through kernel pointers, names,
// shutdown, and the refusals that leave nothing behind.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/string.h>
#include <varno/uio.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/socket.h>

namespace {

// An abstract local name: no file is made.
struct sockaddr_un abstract_name(int *len)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	static constexpr char name[] = "ksock-test";
	memcpy(sun.sun_path + 1, name, sizeof(name) - 1);
	*len = static_cast<int>(sizeof(sun.sun_family) + 1 + sizeof(name) - 1);
	return sun;
}

int send_text(struct socket *sock, const char *text)
{
	struct msghdr msg = {};
	struct kvec vec = {const_cast<char *>(text), strlen(text)};
	return kernel_sendmsg(sock, &msg, &vec, 1, vec.iov_len);
}

int receive(struct socket *sock, char *buf, size_t size, int flags)
{
	struct msghdr msg = {};
	struct kvec vec = {buf, size};
	return kernel_recvmsg(sock, &msg, &vec, 1, size, flags);
}

} // namespace

KTEST(kernel_socket, a_kernel_user_connects_talks_and_shuts_down)
{
	struct socket *listener = nullptr, *client = nullptr, *server = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &listener), 0);
	int len;
	struct sockaddr_un name = abstract_name(&len);
	auto *addr = reinterpret_cast<struct sockaddr *>(&name);
	KT_EXPECT_EQ(kernel_bind(listener, addr, len), 0);
	KT_EXPECT_EQ(kernel_listen(listener, 1), 0);

	// Nothing pending: a non-blocking accept leaves no socket behind.
	struct socket *none = listener;
	KT_EXPECT_EQ(kernel_accept(listener, &none, O_NONBLOCK), -EAGAIN);
	KT_EXPECT(none == nullptr);

	KT_ASSERT_EQ(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &client), 0);
	KT_EXPECT_EQ(kernel_connect(client, addr, len, 0), 0);
	KT_ASSERT_EQ(kernel_accept(listener, &server, 0), 0);
	KT_EXPECT(server->ops == listener->ops);
	KT_EXPECT_EQ(server->type, static_cast<short>(SOCK_STREAM));

	// Names through kernel pointers: the listener's own, the peer's.
	struct sockaddr_un got = {};
	int got_len = sizeof(got);
	KT_EXPECT_EQ(kernel_getsockname(listener, reinterpret_cast<struct sockaddr *>(&got), &got_len), 0);
	KT_EXPECT_EQ(got_len, len);
	KT_EXPECT_EQ(memcmp(&got, &name, static_cast<size_t>(len)), 0);
	got_len = sizeof(got);
	KT_EXPECT_EQ(kernel_getpeername(client, reinterpret_cast<struct sockaddr *>(&got), &got_len), 0);
	KT_EXPECT_EQ(got_len, len);

	KT_EXPECT_EQ(send_text(client, "hello"), 5);
	char buf[16] = {};
	KT_EXPECT_EQ(receive(server, buf, sizeof(buf), 0), 5);
	KT_EXPECT_EQ(memcmp(buf, "hello", 5), 0);
	KT_EXPECT_EQ(send_text(server, "back"), 4);
	KT_EXPECT_EQ(receive(client, buf, sizeof(buf), 0), 4);

	// Options at the socket level, read and written in kernel buffers;
	// another level goes to the family, which has none.
	int size = 8192, read_back = 0, read_len = sizeof(read_back);
	KT_EXPECT_EQ(kernel_setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&size), sizeof(size)), 0);
	KT_EXPECT_EQ(kernel_getsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&read_back), &read_len), 0);
	KT_EXPECT_EQ(read_len, static_cast<int>(sizeof(read_back)));
	KT_EXPECT_EQ(read_back, 2 * size);
	KT_EXPECT_EQ(kernel_setsockopt(client, 0 /* IP */, 1, reinterpret_cast<char *>(&size), sizeof(size)),
		     -EOPNOTSUPP);

	// The writer's shutdown ends the reader's stream; a bad mode is refused.
	KT_EXPECT_EQ(kernel_sock_shutdown(client, 3), -EINVAL);
	KT_EXPECT_EQ(kernel_sock_shutdown(client, 1), 0);
	KT_EXPECT_EQ(receive(server, buf, sizeof(buf), 0), 0);

	sock_release(server);
	sock_release(client);
	sock_release(listener);
}

// A bare socket carries its type only; releasing it before any protocol
// is attached drops just the inode.
KTEST(kernel_socket, a_bare_socket_has_a_type_and_no_operations)
{
	struct socket *bare = nullptr;
	KT_ASSERT_EQ(sock_create_lite(AF_UNIX, SOCK_DGRAM, 0, &bare), 0);
	KT_EXPECT_EQ(bare->type, static_cast<short>(SOCK_DGRAM));
	KT_EXPECT(bare->ops == nullptr);
	KT_EXPECT(bare->sk == nullptr);
	sock_release(bare);
}
