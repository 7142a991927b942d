// What local sockets put to the security module. Binding to a path: the
// node takes the socket's own permissions less the file-creation mask, and
// the module judges the new name before the file system makes it. A stream
// connection: judged with both sides' states held, and a refusal leaves
// neither a pending connection nor a changed client.
#include <varno/af_unix.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/ktest.h>
#include <varno/ktest_security.h>
#include <varno/ktest_files.h>
#include <varno/net.h>
#include <varno/security.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/stat.h>

namespace {

constexpr long err(int e) { return -static_cast<long>(e); }

// A file-creation mask of the test's choice while this lives.
class with_umask {
public:
	[[nodiscard]] explicit with_umask(int mask) : old_(current->fs->umask) { current->fs->umask = mask; }
	~with_umask() { current->fs->umask = old_; }
	with_umask(const with_umask &) = delete;
	with_umask &operator=(const with_umask &) = delete;

private:
	int old_;
};


// What the module was last asked to allow.
struct {
	int calls;
	umode_t mode;
} asked;

// Refuses names starting with "refused"; remembers the mode of the others.
int judge_mknod(struct path *, struct dentry *dentry, umode_t mode, unsigned int)
{
	asked.calls++;
	if (!strncmp(reinterpret_cast<const char *>(dentry->d_name.name), "refused", 7))
		return -EACCES;
	asked.mode = mode;
	return 0;
}

long bind_path(long fd, const char *path)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, path);
	return sys_bind(static_cast<int>(fd), reinterpret_cast<struct sockaddr *>(&sa),
			static_cast<int>(offsetof(struct sockaddr_un, sun_path) + strlen(path)));
}

unsigned int node_mode(const char *path)
{
	struct kstat st;
	return vfs_stat(path, &st) ? 0 : st.mode;
}

} // namespace

KTEST(unix_bind, path_node_is_judged_first_and_takes_the_socket_permissions)
{
	KtestPrivateFiles files;
	if (sys_access("/", 0))
		KT_SKIP("no root file system");
	KT_ASSERT_EQ(sys_mkdir("/ktunix_bind", 0755), 0L);
	struct remove_all {
		~remove_all()
		{
			sys_unlink("/ktunix_bind/narrowed");
			sys_unlink("/ktunix_bind/plain");
			sys_rmdir("/ktunix_bind");
		}
	} remove;
	with_umask mask(022);
	static struct security_operations ops = {.name = "ktunix"};
	ops.path_mknod = judge_mknod;
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);

	const long a = sys_socket(AF_UNIX, SOCK_STREAM, 0);
	const long b = sys_socket(AF_UNIX, SOCK_DGRAM, 0);
	KT_ASSERT(a >= 0);
	KT_ASSERT(b >= 0);

	// A refusal is the bind's answer: no node, and the socket stays
	// unbound, free to take another name.
	asked = {};
	KT_EXPECT_EQ(bind_path(a, "/ktunix_bind/refused"), err(EACCES));
	KT_EXPECT_EQ(asked.calls, 1);
	KT_EXPECT_EQ(node_mode("/ktunix_bind/refused"), 0u);

	// The socket's own permissions, narrowed on the socket before
	// binding, less the mask: what the module is asked about and what
	// the node gets.
	KT_ASSERT_EQ(sys_fchmod(static_cast<unsigned int>(a), 0660), 0L);
	KT_EXPECT_EQ(bind_path(a, "/ktunix_bind/narrowed"), 0L);
	KT_EXPECT_EQ(asked.calls, 2);
	KT_EXPECT_EQ(asked.mode, static_cast<umode_t>(S_IFSOCK | 0640));
	KT_EXPECT_EQ(node_mode("/ktunix_bind/narrowed"), static_cast<unsigned int>(S_IFSOCK | 0640));

	// An untouched socket's node has every permission the mask leaves.
	KT_EXPECT_EQ(bind_path(b, "/ktunix_bind/plain"), 0L);
	KT_EXPECT_EQ(asked.mode, static_cast<umode_t>(S_IFSOCK | 0755));
	KT_EXPECT_EQ(node_mode("/ktunix_bind/plain"), static_cast<unsigned int>(S_IFSOCK | 0755));

	// A name in use is refused before the module is asked about it.
	const long c = sys_socket(AF_UNIX, SOCK_STREAM, 0);
	KT_ASSERT(c >= 0);
	const int calls = asked.calls;
	KT_EXPECT_EQ(bind_path(c, "/ktunix_bind/plain"), err(EADDRINUSE));
	KT_EXPECT_EQ(asked.calls, calls);

	sys_close(static_cast<unsigned int>(a));
	sys_close(static_cast<unsigned int>(b));
	sys_close(static_cast<unsigned int>(c));
}

namespace {

// What the module saw of the last stream connection put to it.
struct {
	int calls;
	bool both_locked;
} judged;

int refuse_stream_connect(struct sock *sk, struct sock *other, struct sock *)
{
	judged.calls++;
	judged.both_locked = spin_is_locked(&unix_sk(sk)->lock) && spin_is_locked(&unix_sk(other)->lock);
	return -EPERM;
}

} // namespace

KTEST(unix_connect, a_refused_stream_connection_is_judged_under_both_locks_and_leaves_nothing)
{
	KtestPrivateFiles files;
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, "\0ktunix_conn", 12);
	const int len = static_cast<int>(offsetof(struct sockaddr_un, sun_path) + 12);
	auto *addr = reinterpret_cast<struct sockaddr *>(&sa);

	const long listener = sys_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	const long client = sys_socket(AF_UNIX, SOCK_STREAM, 0);
	KT_ASSERT(listener >= 0);
	KT_ASSERT(client >= 0);
	KT_ASSERT_EQ(sys_bind(static_cast<int>(listener), addr, len), 0L);
	KT_ASSERT_EQ(sys_listen(static_cast<int>(listener), 1), 0L);
	{
		static struct security_operations ops = {.name = "ktunixc"};
		ops.unix_stream_connect = refuse_stream_connect;
		registered_module module(&ops);
		KT_ASSERT_EQ(module.error(), 0);
		judged = {};
		KT_EXPECT_EQ(sys_connect(static_cast<int>(client), addr, len), err(EPERM));
		KT_EXPECT_EQ(judged.calls, 1);
		KT_EXPECT(judged.both_locked);
	}
	// Nothing is pending on the listener, and the client is still free to
	// connect.
	KT_EXPECT_EQ(sys_accept4(static_cast<int>(listener), nullptr, nullptr, 0), err(EAGAIN));
	KT_EXPECT_EQ(sys_connect(static_cast<int>(client), addr, len), 0L);
	const long accepted = sys_accept4(static_cast<int>(listener), nullptr, nullptr, 0);
	KT_EXPECT(accepted >= 0);
	if (accepted >= 0)
		sys_close(static_cast<unsigned int>(accepted));
	sys_close(static_cast<unsigned int>(client));
	sys_close(static_cast<unsigned int>(listener));
}
