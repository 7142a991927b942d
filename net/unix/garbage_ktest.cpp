// The count of local-socket files in flight, before and after a collection.
// Each case passes local sockets through local sockets, closes some of the
// descriptors and runs the collector: what only in-flight messages still
// hold is collected and leaves the count, what a descriptor still reaches
// stays in flight. Every case ends with everything closed and the count,
// and the number of local sockets in use, back where they started.
#include <varno/af_unix.h>
#include <varno/compiler.h>
#include <varno/file.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/net_namespace.h>
#include <varno/printk.h>
#include <varno/sock.h>
#include <varno/string.h>

namespace {

// Sends one byte on `via` carrying the descriptor `carried`.
long send_descriptor(int via, int carried)
{
	alignas(struct cmsghdr) char control[cmsg::space(sizeof(int))] = {};
	auto *c = reinterpret_cast<struct cmsghdr *>(control);
	c->cmsg_len = cmsg::length(sizeof(int));
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	memcpy(control + cmsg::header, &carried, sizeof(carried));
	char byte = 'x';
	struct iovec iov = {&byte, 1};
	struct user_msghdr msg = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
	return sys_sendmsg(via, &msg, 0);
}

unsigned int in_flight() { return READ_ONCE(unix_tot_inflight); }

// One case: two connected pairs (descriptors 0-1 and 2-3 in the case's
// terms), the descriptors sent through the others, those closed before the
// collection, and how many files it must leave in flight.
struct Case {
	const char *what;
	struct {
		int via, carried;
	} sends[3];
	int n_sends;
	bool closed[4];
	unsigned int left_in_flight;
};

constexpr Case cases[] = {
	{"a pair sent through each other, both closed",
	 {{0, 0}, {1, 1}}, 2, {true, true, false, false}, 0},
	{"a socket in its own queue, closed",
	 {{1, 0}}, 1, {true, false, false, false}, 0},
	{"a socket in its own queue with its descriptor open",
	 {{1, 0}}, 1, {false, false, false, false}, 1},
	{"a cycle held by an open socket's queue",
	 {{0, 0}, {1, 1}, {3, 0}}, 3, {true, true, false, false}, 3},
};

} // namespace

KTEST(unix_gc, in_flight_count_drops_by_what_a_collection_frees)
{
	KtestPrivateFiles files;
	// Settle what earlier tests left, then take the starting figures.
	unix_gc();
	flush_delayed_fput();
	const unsigned int start = in_flight();
	int probe[2];
	KT_ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_STREAM, 0, probe), 0L);
	struct file *probe_file = fget(static_cast<unsigned int>(probe[0]));
	KT_ASSERT(probe_file != nullptr);
	struct proto *prot = unix_get_socket(probe_file)->sk_prot;
	fput(probe_file);
	sys_close(static_cast<unsigned int>(probe[0]));
	sys_close(static_cast<unsigned int>(probe[1]));
	flush_delayed_fput();
	const int sockets = sock_prot_inuse_get(&init_net, prot);

	for (const Case &c : cases) {
		pr_info("unix_gc: case: %s\n", c.what);
		int fd[4];
		KT_ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0L);
		KT_ASSERT_EQ(sys_socketpair(AF_UNIX, SOCK_STREAM, 0, fd + 2), 0L);
		for (int i = 0; i < c.n_sends; i++)
			KT_EXPECT_EQ(send_descriptor(fd[c.sends[i].via], fd[c.sends[i].carried]), 1L);
		KT_EXPECT_EQ(in_flight(), start + static_cast<unsigned int>(c.n_sends));
		for (int i = 0; i < 4; i++)
			if (c.closed[i])
				sys_close(static_cast<unsigned int>(fd[i]));
		// Closing what messages still hold releases nothing.
		flush_delayed_fput();
		KT_EXPECT_EQ(in_flight(), start + static_cast<unsigned int>(c.n_sends));
		unix_gc();
		KT_EXPECT_EQ(in_flight(), start + c.left_in_flight);

		// Closing the rest releases a socket, which collects whatever
		// became garbage.
		for (int i = 0; i < 4; i++)
			if (!c.closed[i])
				sys_close(static_cast<unsigned int>(fd[i]));
		flush_delayed_fput();
		unix_gc();
		flush_delayed_fput();
		KT_EXPECT_EQ(in_flight(), start);
		KT_EXPECT_EQ(sock_prot_inuse_get(&init_net, prot), sockets);
	}
}
