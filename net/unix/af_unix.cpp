// Local sockets: stream, datagram and sequenced-packet sockets between
// processes of this machine, named by a path, an abstract name or not at
// all. Packets go straight from the sender into the receiver's queue and
// carry the sender's credentials and, on request, open files.
//
// Lock order: readlock (mutex) before unix_table_lock and before a state
// lock; two state locks lower address first, except that a listener's
// state lock is taken before the connecting socket's. Files in flight and
// their collector (garbage.cpp) take unix_gc_lock with no spin lock of this
// file held; packets are never freed under a state or queue lock, as their
// destructors take unix_gc_lock.
#include <varno/af_unix.h>
#include <varno/bottom_half.h>
#include <varno/cred.h>
#include <varno/datagram.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/filter.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>
#include <varno/freezer.h>
#include <varno/timekeeping.h>
#include <varno/user_namespace.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/signal.h>

#include "unix_rules.h"

namespace {
// A stream chunk: 3,776 bytes of linear room (a page less the packet's
// trailer) and 32 KiB of page fragments.
constexpr int UNIX_STREAM_CHUNK = 36544;
constexpr size_t UNIX_STREAM_LINEAR = 3776;
constexpr int UNIX_STREAM_PAGE_ORDER = 3;
// A datagram: 16,064 bytes of linear room (four pages less the trailer),
// at most 68 KiB more in fragments of the same order.
constexpr size_t UNIX_DGRAM_LINEAR = 16064;
constexpr size_t UNIX_DGRAM_MAX_PAGED = 69632;
// The per-namespace max_dgram_qlen, at its default.
constexpr int default_max_dgram_qlen = 10;

constexpr unsigned int POLL_WRITABLE = POLLOUT | POLLWRNORM | POLLWRBAND;
} // namespace

// Buckets 0-255: bound sockets; 256-511: unbound ones. Membership holds a
// reference. Taken from process context only.
static constinit struct hlist_head unix_socket_table[2 * unix_rules::table_size];
static DEFINE_SPINLOCK(unix_table_lock);
// Next automatic name; under unix_table_lock.
static constinit unsigned int ordernum = 1;
static atomic_long_t unix_nr_socks = ATOMIC64_INIT(0);

extern "C" long unix_nr_sockets(void)
{
	return atomic_long_read(&unix_nr_socks);
}

extern "C" const struct proto_ops unix_stream_ops;
extern "C" const struct proto_ops unix_dgram_ops;
extern "C" const struct proto_ops unix_seqpacket_ops;

namespace {

// The state lock of a local sock, as a guard that may be released early
// (a waiter hands it over to its sleep).
class StateLock : public SpinLockGuard {
public:
	[[nodiscard]] explicit StateLock(struct sock *sk) : SpinLockGuard(unix_sk(sk)->lock) {}
};

// Both state locks, lower address first; one when they are the same.
class DoubleStateLock {
public:
	[[nodiscard]] DoubleStateLock(struct sock *a, struct sock *b)
		: first_(unix_sk(a < b ? a : b)->lock), second_(unix_sk(a < b ? b : a)->lock, defer_lock)
	{
		if (a != b)
			second_.relock();
	}

private:
	// Declared in taking order: the second is let go first.
	SpinLockGuard first_;
	SpinLockGuard second_;
};

} // namespace

static struct sock *unix_peer(struct sock *sk)
{
	return unix_sk(sk)->peer;
}

static bool unix_our_peer(struct sock *sk, struct sock *osk)
{
	return unix_peer(osk) == sk;
}

static bool unix_may_send(struct sock *sk, struct sock *osk)
{
	return unix_peer(osk) == nullptr || unix_our_peer(sk, osk);
}

static bool unix_recvq_full(const struct sock *sk)
{
	return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog;
}

static struct sock *unix_peer_get(struct sock *s)
{
	StateLock guard(s);
	struct sock *peer = unix_peer(s);
	if (peer)
		sock_hold(peer);
	return peer;
}

static void unix_release_addr(struct unix_address *addr)
{
	if (atomic_dec_and_test(&addr->refcnt))
		kfree(addr);
}

static struct unix_address *unix_addr(struct sock *sk)
{
	return __atomic_load_n(&unix_sk(sk)->addr, __ATOMIC_ACQUIRE);
}

// Checks a name and measures it: the effective length, or -EINVAL. A path
// is terminated in place (the buffer has room behind the given length).
static int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned int *hashp)
{
	if (!sunaddr || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	switch (unix_rules::kind(len, len > unix_rules::family_len ? sunaddr->sun_path[0] : 0)) {
	case unix_rules::NameKind::path:
		// The address buffer is the socket layer's 128 bytes: a zero
		// behind the longest name (110) still fits.
		reinterpret_cast<char *>(sunaddr)[len] = 0;
		*hashp = unix_rules::path_hash;
		return unix_rules::path_len(sunaddr->sun_path, len);
	case unix_rules::NameKind::abstract:
		*hashp = unix_rules::abstract_hash(reinterpret_cast<const unsigned char *>(sunaddr), len);
		return len;
	default:
		return -EINVAL;
	}
}
static_assert(sizeof(struct __kernel_sockaddr_storage) > sizeof(struct sockaddr_un));

// ---- the name table ----

static void __unix_remove_socket_locked(struct sock *sk)
{
	lockdep_assert_held(&unix_table_lock);
	hlist_del_init(&sk->skc_node);
}

static void __unix_insert_socket_locked(struct hlist_head *list, struct sock *sk)
{
	lockdep_assert_held(&unix_table_lock);
	WARN_ON(!sk_unhashed(sk));
	hlist_add_head(&sk->skc_node, list);
}

static void unix_remove_socket(struct sock *sk)
{
	bool hashed;
	{
		SpinLockGuard guard(unix_table_lock);
		hashed = !sk_unhashed(sk);
		__unix_remove_socket_locked(sk);
	}
	// The table's reference, never the last: whoever removes the socket
	// still holds one of its own.
	if (hashed) {
		WARN_ON(atomic_read(&sk->sk_refcnt) == 1);
		__sock_put(sk);
	}
}

// Abstract names are per network namespace; path names are the file
// system's and reach across namespaces.
static struct sock *__unix_find_socket_byname_locked(struct net *net, const struct sockaddr_un *sunname, int len,
						     int type, unsigned int hash)
{
	lockdep_assert_held(&unix_table_lock);
	struct unix_sock *u;
	hlist_for_each_entry(u, &unix_socket_table[hash ^ static_cast<unsigned int>(type)], sk.skc_node)
	{
		const struct unix_address *addr = u->addr;
		if (!net_eq(sock_net(&u->sk), net))
			continue;
		if (addr && addr->len == len && !memcmp(&addr->name, sunname, static_cast<size_t>(len)))
			return &u->sk;
	}
	return nullptr;
}

static struct sock *unix_find_socket_byinode(struct inode *i)
{
	SpinLockGuard guard(unix_table_lock);
	struct unix_sock *u;
	hlist_for_each_entry(u, &unix_socket_table[i->i_ino & (unix_rules::table_size - 1)], sk.skc_node)
	{
		struct dentry *dentry = u->path.dentry;
		if (dentry && dentry->d_inode == i) {
			sock_hold(&u->sk);
			return &u->sk;
		}
	}
	return nullptr;
}

// ---- creation and release ----

static void unix_write_space(struct sock *sk)
{
	if ((atomic_read(&sk->sk_wmem_alloc) << 2) > sk->sk_sndbuf)
		return;
	sock_wake(sk, POLL_WRITABLE, true);
	sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
}

// Moves the packet's files into the cookie: they are no longer in flight.
static void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	struct scm_fp_list *fpl = UNIXCB(skb).fp;
	scm->fp = fpl;
	UNIXCB(skb).fp = nullptr;
	if (!fpl)
		return;
	for (int i = fpl->count - 1; i >= 0; i--)
		unix_notinflight(fpl->fp[i]);
}

// The files of a packet freed unread, with its identity: through a
// cookie, as a receiver would drop them. Out of line, so that packets
// without files are freed without this frame.
static noinline void unix_destruct_files(struct sk_buff *skb)
{
	struct unix_skb_parms &cb = UNIXCB(skb);
	struct scm_cookie scm = {};
	scm.pid = cb.pid;
	cb.pid = nullptr;
	if (cb.fp)
		unix_detach_fds(&scm, skb);
	// Closing the files may release sockets and run the collector.
	scm_destroy(&scm);
}

static void unix_destruct_scm(struct sk_buff *skb)
{
	struct unix_skb_parms &cb = UNIXCB(skb);
	if (cb.fp) {
		unix_destruct_files(skb);
	} else if (struct pid *pid = cb.pid) {
		// Only the identity to drop: what the cookie would do.
		cb.pid = nullptr;
		put_pid(pid);
	}
	sock_wfree(skb);
}

static void unix_sock_destructor(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	// Every charge of a packet sent is gone before the record goes.
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	WARN_ON(!sk_unhashed(sk));
	WARN_ON(sk->sk_socket);
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk(KERN_INFO "unix: Attempt to release alive unix socket: %p\n", sk);
		return;
	}
	if (u->addr)
		unix_release_addr(u->addr);
	atomic_long_dec(&unix_nr_socks);
	{
		BottomHalvesOff bh;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
}

// The record of every local socket; all socket work goes through the
// family's operations, so it has none of its own.
static struct proto unix_proto = {
	.name = "UNIX",
	.obj_size = sizeof(struct unix_sock),
};

static struct sock *unix_create1(struct net *net, struct socket *sock)
{
	// More local sockets than twice the open-file limit would only hold
	// memory: refuse them.
	if (static_cast<unsigned long>(atomic_long_inc_return(&unix_nr_socks)) > 2 * get_max_files()) {
		atomic_long_dec(&unix_nr_socks);
		return nullptr;
	}
	struct sock *sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, &unix_proto);
	if (!sk) {
		atomic_long_dec(&unix_nr_socks);
		return nullptr;
	}
	struct unix_sock *u = unix_sk(sk);
	sock_init_data(sock, sk);
	sk->sk_write_space = unix_write_space;
	sk->sk_max_ack_backlog = static_cast<unsigned short>(net->unx.sysctl_max_dgram_qlen);
	sk->sk_destruct = unix_sock_destructor;
	spin_lock_init(&u->lock);
	mutex_init(&u->readlock);
	init_waitqueue_head(&u->peer_wq.wait);
	INIT_HLIST_NODE(&sk->skc_node);
	INIT_LIST_HEAD(&u->link);
	if (!sock)
		sk->sk_wq = &u->peer_wq;
	sock_hold(sk);
	{
		SpinLockGuard guard(unix_table_lock);
		__unix_insert_socket_locked(
			&unix_socket_table[unix_rules::unbound_bucket(reinterpret_cast<unsigned long>(sk))], sk);
	}
	BottomHalvesOff bh;
	sock_prot_inuse_add(net, &unix_proto, 1);
	return sk;
}

static int unix_create(struct net *net, struct socket *sock, int protocol, int)
{
	if (protocol && protocol != PF_UNIX)
		return -EPROTONOSUPPORT;
	sock->state = SS_UNCONNECTED;
	switch (sock->type) {
	case SOCK_STREAM:
		sock->ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		// Raw local sockets are datagram sockets.
		sock->type = SOCK_DGRAM;
		sock->ops = &unix_dgram_ops;
		break;
	case SOCK_DGRAM:
		sock->ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		sock->ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	return unix_create1(net, sock) ? 0 : -ENOMEM;
}

static void unix_release_sock(struct sock *sk, bool embryo)
{
	struct unix_sock *u = unix_sk(sk);
	unix_remove_socket(sk);

	struct path path;
	struct sock *skpair;
	unsigned char state;
	{
		StateLock guard(sk);
		sock_orphan(sk);
		sk->sk_shutdown = SHUTDOWN_MASK;
		path = u->path;
		u->path.dentry = nullptr;
		u->path.mnt = nullptr;
		state = sk->sk_state;
		sk->sk_state = TCP_CLOSE;
		skpair = u->peer;
		u->peer = nullptr;
	}
	wake_up_interruptible_all(&u->peer_wq.wait);

	if (skpair) {
		if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
			{
				StateLock guard(skpair);
				skpair->sk_shutdown = SHUTDOWN_MASK;
				if (!skb_queue_empty(&sk->sk_receive_queue) || embryo)
					skpair->sk_err = ECONNRESET;
			}
			skpair->sk_state_change(skpair);
			sk_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
		}
		sock_put(skpair);
	}

	// Pending connections die with their listener.
	while (struct sk_buff *skb = skb_dequeue(&sk->sk_receive_queue)) {
		if (state == TCP_LISTEN)
			unix_release_sock(skb->sk, true);
		kfree_skb(skb);
	}
	if (path.dentry)
		path_put(&path);
	sock_put(sk);
	// Closing a socket may leave a cycle that only messages hold.
	if (READ_ONCE(unix_tot_inflight))
		unix_gc();
}

static int unix_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	unix_release_sock(sk, false);
	sock->sk = nullptr;
	return 0;
}

// ---- peer credentials ----

static void init_peercred(struct sock *sk)
{
	if (sk->sk_peer_pid)
		put_pid(sk->sk_peer_pid);
	if (sk->sk_peer_cred)
		put_cred(sk->sk_peer_cred);
	sk->sk_peer_pid = get_pid(task_tgid(current));
	sk->sk_peer_cred = get_cred(current_cred());
}

static void copy_peercred(struct sock *sk, struct sock *peersk)
{
	if (sk->sk_peer_pid)
		put_pid(sk->sk_peer_pid);
	if (sk->sk_peer_cred)
		put_cred(sk->sk_peer_cred);
	sk->sk_peer_pid = peersk->sk_peer_pid ? get_pid(peersk->sk_peer_pid) : nullptr;
	sk->sk_peer_cred = peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr;
}

// ---- names ----

// Moves a newly named socket into its bucket.
static void unix_publish_locked(struct sock *sk, struct unix_address *addr, unsigned int bucket)
{
	lockdep_assert_held(&unix_table_lock);
	__unix_remove_socket_locked(sk);
	__atomic_store_n(&unix_sk(sk)->addr, addr, __ATOMIC_RELEASE);
	__unix_insert_socket_locked(&unix_socket_table[bucket], sk);
}

static int unix_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	InterruptibleMutexGuard readlock(u->readlock);
	if (readlock.error())
		return -EINTR;
	if (u->addr)
		return 0;
	auto *addr = static_cast<struct unix_address *>(kzalloc(sizeof(struct unix_address), GFP_KERNEL));
	if (!addr)
		return -ENOMEM;
	addr->name.sun_family = AF_UNIX;
	atomic_set(&addr->refcnt, 1);
	addr->len = unix_rules::autobind_len;
	for (unsigned int retries = 0; retries < unix_rules::autobind_names; retries++) {
		{
			SpinLockGuard guard(unix_table_lock);
			unix_rules::autobind_name(addr->name.sun_path, ordernum);
			ordernum = (ordernum + 1) & (unix_rules::autobind_names - 1);
			addr->hash = unix_rules::abstract_hash(reinterpret_cast<const unsigned char *>(&addr->name), addr->len);
			if (!__unix_find_socket_byname_locked(sock_net(sk), &addr->name, addr->len, sk->sk_type, addr->hash)) {
				addr->hash ^= sk->sk_type;
				unix_publish_locked(sk, addr, addr->hash);
				return 0;
			}
		}
		cond_resched();
	}
	kfree(addr);
	return -ENOSPC;
}

// Creates the socket node of a path name; -EADDRINUSE when the name exists.
// The security module judges the new name before the file system makes it,
// as for any other node made by name.
static int unix_mknod(const char *sun_path, umode_t mode, struct path *res)
{
	struct path path;
	struct dentry *dentry = kern_path_create(AT_FDCWD, sun_path, &path, 0);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry) == -EEXIST ? -EADDRINUSE : static_cast<int>(PTR_ERR(dentry));
	int err = security_path_mknod(&path, dentry, mode, 0);
	if (!err)
		err = vfs_mknod(path.dentry->d_inode, dentry, mode, 0);
	if (!err) {
		res->mnt = mntget(path.mnt);
		res->dentry = dget(dentry);
	}
	done_path_create(&path, dentry);
	return err == -EEXIST ? -EADDRINUSE : err;
}

static int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
	// Fewer bytes than the family hold no family at all.
	if (addr_len < unix_rules::family_len || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	if (addr_len == unix_rules::family_len)
		return unix_autobind(sock);

	unsigned int hash;
	const int len = unix_mkname(sunaddr, addr_len, &hash);
	if (len < 0)
		return len;
	InterruptibleMutexGuard readlock(u->readlock);
	if (readlock.error())
		return -EINTR;
	if (u->addr)
		return -EINVAL;
	auto *addr = static_cast<struct unix_address *>(kzalloc(sizeof(struct unix_address), GFP_KERNEL));
	if (!addr)
		return -ENOMEM;
	memcpy(&addr->name, sunaddr, static_cast<size_t>(len));
	addr->len = len;
	addr->hash = hash ^ sk->sk_type;
	atomic_set(&addr->refcnt, 1);

	if (sunaddr->sun_path[0]) {
		// The node takes the permissions of the socket's own inode, which
		// a change of mode on the socket before binding narrows.
		const umode_t perms = SOCK_INODE(sock)->i_mode & S_IRWXUGO;
		const umode_t mode = static_cast<umode_t>(S_IFSOCK | (perms & ~current_umask()));
		struct path path;
		if (int err = unix_mknod(sunaddr->sun_path, mode, &path)) {
			kfree(addr);
			return err;
		}
		addr->hash = unix_rules::path_hash;
		SpinLockGuard guard(unix_table_lock);
		u->path = path;
		unix_publish_locked(sk, addr, path.dentry->d_inode->i_ino & (unix_rules::table_size - 1));
		return 0;
	}
	SpinLockGuard guard(unix_table_lock);
	if (__unix_find_socket_byname_locked(sock_net(sk), sunaddr, len, sk->sk_type, hash)) {
		kfree(addr);
		return -EADDRINUSE;
	}
	unix_publish_locked(sk, addr, addr->hash);
	return 0;
}

// The socket bound to a name, referenced; NULL with *error set.
static struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len, int type, unsigned int hash,
				    int *error)
{
	if (sunname->sun_path[0]) {
		struct path path;
		int err = kern_path(sunname->sun_path, LOOKUP_FOLLOW, &path);
		if (err) {
			*error = err;
			return nullptr;
		}
		struct inode *inode = path.dentry->d_inode;
		err = inode_permission(inode, MAY_WRITE);
		struct sock *u = nullptr;
		if (!err) {
			err = -ECONNREFUSED;
			if (S_ISSOCK(inode->i_mode))
				u = unix_find_socket_byinode(inode);
		}
		if (u && u->sk_type != type) {
			sock_put(u);
			u = nullptr;
			err = -EPROTOTYPE;
		}
		if (u)
			touch_atime(&path);
		path_put(&path);
		if (!u)
			*error = err;
		return u;
	}
	struct sock *u;
	{
		SpinLockGuard guard(unix_table_lock);
		u = __unix_find_socket_byname_locked(net, sunname, len, type, hash);
		if (u)
			sock_hold(u);
	}
	if (!u) {
		*error = -ECONNREFUSED;
		return nullptr;
	}
	if (unix_sk(u)->path.dentry)
		touch_atime(&unix_sk(u)->path);
	return u;
}

static int unix_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	if (peer) {
		sk = unix_peer_get(sk);
		if (!sk)
			return -ENOTCONN;
	} else {
		sock_hold(sk);
	}
	auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
	{
		StateLock guard(sk);
		struct unix_address *addr = unix_sk(sk)->addr;
		if (!addr) {
			sunaddr->sun_family = AF_UNIX;
			sunaddr->sun_path[0] = 0;
			*uaddr_len = unix_rules::family_len;
		} else {
			*uaddr_len = addr->len;
			memcpy(sunaddr, &addr->name, static_cast<size_t>(addr->len));
		}
	}
	sock_put(sk);
	return 0;
}

static void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
	msg->msg_namelen = 0;
	struct unix_address *addr = unix_addr(sk);
	if (addr && msg->msg_name) {
		msg->msg_namelen = addr->len;
		memcpy(msg->msg_name, &addr->name, static_cast<size_t>(addr->len));
	}
}

// ---- waiting ----

// Called with other's state lock held (in guard), which it releases; sleeps
// while other's queue is full. The time left.
static long unix_wait_for_peer(struct sock *other, long timeo, StateLock &guard)
{
	struct unix_sock *u = unix_sk(other);
	DEFINE_WAIT(wait);
	prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, TASK_INTERRUPTIBLE);
	const bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) &&
			   unix_recvq_full(other);
	guard.unlock();
	if (sched)
		timeo = schedule_timeout(timeo);
	finish_wait(&u->peer_wq.wait, &wait);
	return timeo;
}

// ---- connections ----

static int unix_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (!unix_addr(sk))
		return -EINVAL;
	StateLock guard(sk);
	if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
		return -EINVAL;
	if (backlog > sk->sk_max_ack_backlog)
		wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);
	sk->sk_max_ack_backlog = static_cast<unsigned short>(backlog);
	sk->sk_state = TCP_LISTEN;
	init_peercred(sk);
	return 0;
}

static int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	unsigned int hash;
	int err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		return err;
	addr_len = err;
	if (sock_flag(sk, SOCK_PASSCRED_FLAG) && !unix_addr(sk)) {
		if ((err = unix_autobind(sock)))
			return err;
	}
	long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

	struct sock *newsk = unix_create1(sock_net(sk), nullptr);
	if (!newsk)
		return -ENOMEM;
	struct sk_buff *skb = alloc_skb(1, GFP_KERNEL);
	if (!skb) {
		unix_release_sock(newsk, false);
		return -ENOMEM;
	}
	skb_set_owner_w(skb, newsk);

	struct sock *other = nullptr;
	for (;;) {
		other = unix_find_other(sock_net(sk), sunaddr, addr_len, sk->sk_type, hash, &err);
		if (!other)
			break;
		StateLock other_guard(other);
		if (sock_flag(other, SOCK_DEAD)) {
			other_guard.unlock();
			sock_put(other);
			continue;
		}
		err = -ECONNREFUSED;
		if (other->sk_state != TCP_LISTEN || (other->sk_shutdown & RCV_SHUTDOWN))
			break;
		if (unix_recvq_full(other)) {
			err = -EAGAIN;
			if (!timeo)
				break;
			timeo = unix_wait_for_peer(other, timeo, other_guard);
			if (signal_pending(current)) {
				err = sock_intr_errno(timeo);
				break;
			}
			sock_put(other);
			other = nullptr;
			continue;
		}
		const unsigned char st = sk->sk_state;
		if (st == TCP_ESTABLISHED) {
			err = -EISCONN;
			break;
		}
		if (st != TCP_CLOSE) {
			err = -EINVAL;
			break;
		}
		StateLock own_guard(sk);
		if (sk->sk_state != st) {
			own_guard.unlock();
			other_guard.unlock();
			sock_put(other);
			other = nullptr;
			continue;
		}
		// The module judges the connection as it will be made: both
		// states are held, so neither side changes under its decision.
		err = security_unix_stream_connect(sk, other, newsk);
		if (err)
			break;
		// The embryo: the server side of the connection until accepted.
		struct unix_sock *newu = unix_sk(newsk);
		struct unix_sock *otheru = unix_sk(other);
		sock_hold(sk);
		newu->peer = sk;
		newsk->sk_state = TCP_ESTABLISHED;
		newsk->sk_type = sk->sk_type;
		init_peercred(newsk);
		if (otheru->addr) {
			atomic_inc(&otheru->addr->refcnt);
			newu->addr = otheru->addr;
		}
		if (otheru->path.dentry) {
			path_get(&otheru->path);
			newu->path = otheru->path;
		}
		copy_peercred(sk, other);
		sock->state = SS_CONNECTED;
		sk->sk_state = TCP_ESTABLISHED;
		sock_hold(newsk);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		u->peer = newsk;
		own_guard.unlock();

		skb_queue_tail(&other->sk_receive_queue, skb);
		other_guard.unlock();
		other->sk_data_ready(other);
		sock_put(other);
		return 0;
	}
	kfree_skb(skb);
	unix_release_sock(newsk, false);
	if (other)
		sock_put(other);
	return err;
}

static int unix_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk = sock->sk;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (sk->sk_state != TCP_LISTEN)
		return -EINVAL;
	int err = 0;
	int peeked = 0;
	int off = 0;
	struct sk_buff *skb = __skb_recv_datagram(sk, (flags & O_NONBLOCK) ? static_cast<unsigned int>(MSG_NOWAIT) : 0U,
						  &peeked, &off, &err);
	if (!skb)
		return err ? err : -EINVAL;
	struct sock *tsk = skb->sk;
	// The embryo's own reference outlives its connection packet.
	kfree_skb(skb);
	wake_up_interruptible(&unix_sk(sk)->peer_wq.wait);

	StateLock guard(tsk);
	newsock->state = SS_CONNECTED;
	sock_valbool_flag(tsk, SOCK_PASSCRED_FLAG, sock_flag(sk, SOCK_PASSCRED_FLAG));
	sock_valbool_flag(tsk, SOCK_PASSSEC_FLAG, sock_flag(sk, SOCK_PASSSEC_FLAG));
	sock_graft(tsk, newsock);
	return 0;
}

static int unix_socketpair(struct socket *socka, struct socket *sockb)
{
	struct sock *ska = socka->sk, *skb = sockb->sk;
	sock_hold(ska);
	sock_hold(skb);
	unix_sk(ska)->peer = skb;
	unix_sk(skb)->peer = ska;
	init_peercred(ska);
	init_peercred(skb);
	if (ska->sk_type != SOCK_DGRAM) {
		ska->sk_state = TCP_ESTABLISHED;
		skb->sk_state = TCP_ESTABLISHED;
		socka->state = SS_CONNECTED;
		sockb->state = SS_CONNECTED;
	}
	return 0;
}

static void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
	if (!skb_queue_empty(&sk->sk_receive_queue)) {
		skb_queue_purge(&sk->sk_receive_queue);
		wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);
		// Messages were lost on a two-way link: tell the other side.
		if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
			other->sk_err = ECONNRESET;
			other->sk_error_report(other);
		}
	}
}

static int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int)
{
	struct sock *sk = sock->sk;
	struct sock *other = nullptr;
	struct sock *old_peer = nullptr;
	if (alen >= unix_rules::family_len && addr->sa_family == AF_UNSPEC) {
		// Disconnect.
		StateLock guard(sk);
		old_peer = unix_peer(sk);
		unix_sk(sk)->peer = nullptr;
	} else {
		auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(addr);
		unsigned int hash;
		int err = unix_mkname(sunaddr, alen, &hash);
		if (err < 0)
			return err;
		alen = err;
		if (sock_flag(sk, SOCK_PASSCRED_FLAG) && !unix_addr(sk)) {
			if ((err = unix_autobind(sock)))
				return err;
		}
		for (;;) {
			other = unix_find_other(sock_net(sock->sk), sunaddr, alen, sock->type, hash, &err);
			if (!other)
				return err;
			bool dead = false;
			{
				DoubleStateLock guard(sk, other);
				if (sock_flag(other, SOCK_DEAD)) {
					dead = true;
				} else if (!unix_may_send(sk, other)) {
					err = -EPERM;
				} else {
					err = security_unix_may_send(sk->sk_socket, other->sk_socket);
					if (!err) {
						old_peer = unix_peer(sk);
						unix_sk(sk)->peer = other;
					}
				}
			}
			if (dead) {
				sock_put(other);
				continue;
			}
			if (err) {
				sock_put(other);
				return err;
			}
			break;
		}
	}
	if (old_peer) {
		if (other != old_peer)
			unix_dgram_disconnected(sk, old_peer);
		sock_put(old_peer);
	}
	return 0;
}

// ---- control data ----

// Puts a copy of the file list into the packet; the local sockets among the
// files are then in flight. The deepest nesting among them, or the error.
// Out of line: most packets carry no files, and their senders should not
// pay for the frame this walk needs.
static noinline int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	int max_level = 0;
	bool sockets = false;
	for (int i = scm->fp->count - 1; i >= 0; i--) {
		struct sock *sk = unix_get_socket(scm->fp->fp[i]);
		if (!sk)
			continue;
		sockets = true;
		if (max_level < unix_sk(sk)->recursion_level)
			max_level = unix_sk(sk)->recursion_level;
	}
	if (max_level > UNIX_MAX_RECURSION_LEVEL)
		return -ETOOMANYREFS;
	UNIXCB(skb).fp = scm_fp_dup(scm->fp);
	if (!UNIXCB(skb).fp)
		return -ENOMEM;
	if (sockets) {
		for (int i = scm->fp->count - 1; i >= 0; i--)
			unix_inflight(scm->fp->fp[i]);
	}
	return max_level;
}

// The control record of a local send: the files and claimed credentials
// of the message, the sender's user and group ids, and a process identity
// only when one was claimed. The identity of a plain send is added to its
// packets under the receiver's state lock, and only when a side asked for
// it (unix_add_creds_locked), so that most sends take no pid reference.
// A datagram also carries the sender's security id; stream packets carry
// none. 0 or the error, with the record emptied.
static __always_inline int unix_scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, bool secid)
{
	memset(scm, 0, sizeof(*scm));
	scm->creds.uid = current_uid();
	scm->creds.gid = current_gid();
	// The module may label what this sender sends; no label is no error.
	if (secid)
		security_socket_getpeersec_dgram(sock, nullptr, &scm->secid);
	if (msg->msg_controllen == 0)
		return 0;
	return __scm_send(sock, msg, scm);
}

// Most records of a send hold nothing to release.
static __always_inline void unix_scm_destroy(struct scm_cookie *scm)
{
	if (scm->pid || scm->fp)
		scm_destroy(scm);
}

// A packet without a sender identity yet gets the current process's, with
// its user and group ids, when the sender or the receiver asked for
// credentials, or when the receiver has no file side yet (a connection not
// accepted, whose acceptor may ask for them later). Called with the
// receiver's state lock held, so that the receiver's flag is read where the
// packet is queued.
static __always_inline void unix_add_creds_locked(struct sk_buff *skb, const struct sock *sk, struct sock *other)
{
	lockdep_assert_held(&unix_sk(other)->lock);
	struct unix_skb_parms &cb = UNIXCB(skb);
	if (cb.pid)
		return;
	if (sock_flag(sk, SOCK_PASSCRED_FLAG) || !other->sk_socket || sock_flag(other, SOCK_PASSCRED_FLAG)) {
		cb.pid = get_pid(task_tgid(current));
		cb.uid = current_uid();
		cb.gid = current_gid();
	}
}

// Moves the sender's identity and (with files) a copy of the file list into
// the packet; the packet's destructor releases them. The nesting level of
// the sockets sent, or the error.
static int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds)
{
	struct unix_skb_parms &cb = UNIXCB(skb);
	cb.pid = scm->pid ? get_pid(scm->pid) : nullptr;
	cb.uid = scm->creds.uid;
	cb.gid = scm->creds.gid;
	cb.fp = nullptr;
	cb.secid = scm->secid;
	cb.consumed = 0;
	skb->destructor = unix_destruct_scm;
	if (send_fds && scm->fp)
		return unix_attach_fds(scm, skb);
	return 0;
}

// The receiver of a packet carrying sockets nested `level` deep is one
// deeper. Called with the receiver's state lock held.
static __always_inline void unix_raise_recursion_level_locked(struct sock *other, int level)
{
	lockdep_assert_held(&unix_sk(other)->lock);
	if (level + 1 > unix_sk(other)->recursion_level)
		unix_sk(other)->recursion_level = static_cast<unsigned char>(level + 1);
}

// Delivers the credentials (when the receiver asked for them) and the
// files of a receive, and empties the cookie.
static noinline void unix_scm_deliver(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags)
{
	if (sock->sk && sock_flag(sock->sk, SOCK_PASSCRED_FLAG)) {
		struct ucred ucreds = {
			static_cast<u32>(scm->pid ? pid_vnr(scm->pid) : 0),
			from_kuid_munged(current_user_ns(), scm->creds.uid),
			from_kgid_munged(current_user_ns(), scm->creds.gid),
		};
		put_cmsg(msg, SOL_SOCKET, SCM_SENDER_CREDS, sizeof(ucreds), &ucreds);
	}
	if (sock->sk && sock_flag(sock->sk, SOCK_PASSSEC_FLAG) && msg->msg_control) {
		char *secdata;
		u32 seclen;
		if (!security_secid_to_secctx(scm->secid, &secdata, &seclen)) {
			put_cmsg(msg, SOL_SOCKET, SCM_SECURITY, static_cast<int>(seclen), secdata);
			security_release_secctx(secdata, seclen);
		}
	}
	scm_recv(sock, msg, scm, flags);
}

// A receiver that asked for nothing, of a read that brought neither an
// identity nor files, gets no control message and has nothing to drop.
static inline void unix_scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags)
{
	if (!scm->pid && !scm->fp &&
	    (!sock->sk || (!sock_flag(sock->sk, SOCK_PASSCRED_FLAG) && !sock_flag(sock->sk, SOCK_PASSSEC_FLAG))))
		return;
	unix_scm_deliver(sock, msg, scm, flags);
}

static bool unix_same_sender(const struct scm_cookie *scm, struct sk_buff *skb)
{
	const struct unix_skb_parms &cb = UNIXCB(skb);
	return scm->pid == cb.pid && uid_eq(scm->creds.uid, cb.uid) && gid_eq(scm->creds.gid, cb.gid);
}

static void unix_set_creds(struct scm_cookie *scm, struct sk_buff *skb)
{
	const struct unix_skb_parms &cb = UNIXCB(skb);
	if (scm->pid)
		put_pid(scm->pid);
	scm->pid = cb.pid ? get_pid(cb.pid) : nullptr;
	scm->creds.uid = cb.uid;
	scm->creds.gid = cb.gid;
	scm->secid = cb.secid;
}

static void sk_peek_offset_bwd(struct sock *sk, int val)
{
	if (sk->sk_peek_off >= 0)
		sk->sk_peek_off = sk->sk_peek_off >= val ? sk->sk_peek_off - val : 0;
}

static void sk_peek_offset_fwd(struct sock *sk, int val)
{
	if (sk->sk_peek_off >= 0)
		sk->sk_peek_off += val;
}

// ---- stream transfer ----

static int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	wait_for_unix_gc();
	struct scm_cookie scm;
	if (int err = unix_scm_send(sock, msg, &scm, false))
		return err;
	int err;
	size_t sent = 0;
	bool fds_sent = false;
	int max_level = 0;
	struct sock *other = nullptr;
	if (msg->msg_flags & MSG_OOB) {
		err = -EOPNOTSUPP;
		goto out_err;
	}
	if (msg->msg_namelen) {
		err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out_err;
	}
	other = unix_peer(sk);
	if (!other) {
		err = -ENOTCONN;
		goto out_err;
	}
	if (sk->sk_shutdown & SEND_SHUTDOWN)
		goto pipe_err;

	while (sent < len) {
		size_t size = len - sent;
		const size_t cap = static_cast<size_t>((sk->sk_sndbuf >> 1) - 64);
		if (size > cap)
			size = cap;
		if (size > UNIX_STREAM_CHUNK)
			size = UNIX_STREAM_CHUNK;
		// Up to a page of linear room (less the packet's trailer); the
		// rest of a chunk goes in page fragments of up to order 3.
		const size_t paged = size > UNIX_STREAM_LINEAR ? min(size, PAGE_ALIGN(size - UNIX_STREAM_LINEAR)) : 0;
		struct sk_buff *skb = sock_alloc_send_pskb(sk, size - paged, paged, msg->msg_flags & MSG_NOWAIT, &err,
							   UNIX_STREAM_PAGE_ORDER);
		if (!skb) {
			if (err == -EPIPE)
				goto pipe_err;
			goto out_err;
		}
		if ((err = unix_scm_to_skb(&scm, skb, !fds_sent)) < 0) {
			kfree_skb(skb);
			goto out_err;
		}
		if (!fds_sent)
			max_level = err;
		fds_sent = true;
		skb_put(skb, static_cast<unsigned int>(size - paged));
		skb->data_len = static_cast<unsigned int>(paged);
		skb->len = static_cast<unsigned int>(size);
		if (skb_copy_datagram_from_iovec(skb, 0, msg->msg_iov, static_cast<int>(sent), static_cast<int>(size))) {
			kfree_skb(skb);
			err = -EFAULT;
			goto out_err;
		}
		{
			StateLock guard(other);
			if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
				guard.unlock();
				kfree_skb(skb);
				goto pipe_err;
			}
			unix_add_creds_locked(skb, sk, other);
			skb_queue_tail(&other->sk_receive_queue, skb);
			unix_raise_recursion_level_locked(other, max_level);
		}
		other->sk_data_ready(other);
		sent += size;
	}
	unix_scm_destroy(&scm);
	return static_cast<int>(sent);

pipe_err:
	if (sent == 0 && !(msg->msg_flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	err = -EPIPE;
out_err:
	unix_scm_destroy(&scm);
	return sent ? static_cast<int>(sent) : err;
}

static int unix_skb_len(struct sk_buff *skb)
{
	return static_cast<int>(skb->len - UNIXCB(skb).consumed);
}

// Sleeps until the queue's last packet is no longer `last`, an error is
// pending, the receive side is shut down, a signal is pending or the time
// is up. The time left.
// The caller has just found the queue ending at `last`, so the condition is
// first looked at once this task is on the wait queue (not before as well):
// a packet appended in between still finds the task there and wakes it.
// After a sleep the condition is looked at before the task goes back on the
// queue, and looked at again once it is there: the wake-up of a packet took
// the entry off, and most sleeps end with the packet they waited for.
static long unix_stream_data_wait(struct sock *sk, long timeo, struct sk_buff *last)
{
	// The tail is only compared, never followed, so it is read without the
	// queue lock: a packet appended after the read finds this task on the
	// wait queue (the read comes after queueing and its barrier) and wakes
	// it, and any change sends the caller back to look under the locks.
	auto done = [&] {
		const struct sk_buff_head *queue = &sk->sk_receive_queue;
		const struct sk_buff *tail = READ_ONCE(queue->prev);
		if (tail == reinterpret_cast<const struct sk_buff *>(queue))
			tail = nullptr;
		return tail != last || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo;
	};
	wait_queue_head_t *wq = &sk->sk_wq->wait;
	wait_queue_t entry;
	init_waitqueue_func_entry(&entry, autoremove_wake_function);
	entry.private_ = current;
	entry.flags = 0;
	set_bit(SOCKF_ASYNC_WAITDATA, &sk->sk_socket->flags);
	if (!prepare_to_wait_event(wq, &entry, TASK_INTERRUPTIBLE) && !done()) {
		do
			timeo = freezable_schedule_timeout(timeo);
		while (!done() && !prepare_to_wait_event(wq, &entry, TASK_INTERRUPTIBLE) && !done());
	}
	finish_wait(wq, &entry);
	clear_bit(SOCKF_ASYNC_WAITDATA, &sk->sk_socket->flags);
	return timeo;
}

static int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	if (sk->sk_state != TCP_ESTABLISHED)
		return -EINVAL;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	size_t target = (flags & MSG_WAITALL) ? size
					      : (static_cast<size_t>(sk->sk_rcvlowat) < size
							 ? static_cast<size_t>(sk->sk_rcvlowat)
							 : size);
	if (!target)
		target = 1;
	long timeo = sock_rcvtimeo(sk, flags & MSG_NOWAIT);
	void *sunaddr = msg->msg_name;
	msg->msg_namelen = 0;

	struct scm_cookie scm = {};
	bool check_creds = false;
	int copied = 0;
	int err = 0;
	MutexGuard readlock(u->readlock, defer_lock);
	if (readlock.relock_interruptible())
		return (flags & MSG_NOWAIT) ? -EAGAIN : -ERESTARTSYS;

	int skip = (flags & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
	do {
		struct sk_buff *skb, *last;
		{
			StateLock guard(sk);
			struct sk_buff_head *queue = &sk->sk_receive_queue;
			{
				SpinLockIrqSaveGuard qguard(queue->lock);
				last = skb = skb_peek(queue);
				while (skb && skip >= unix_skb_len(skb)) {
					skip -= unix_skb_len(skb);
					last = skb;
					skb = skb_peek_next(skb, queue);
				}
			}
			if (!skb) {
				u->recursion_level = 0;
				if (static_cast<size_t>(copied) >= target)
					break;
				if ((err = sock_error(sk)))
					break;
				if (sk->sk_shutdown & RCV_SHUTDOWN)
					break;
				if (!timeo) {
					err = -EAGAIN;
					break;
				}
				guard.unlock();
				readlock.unlock();
				timeo = unix_stream_data_wait(sk, timeo, last);
				if (signal_pending(current) || readlock.relock_interruptible()) {
					scm_destroy(&scm);
					return copied ? copied : sock_intr_errno(timeo);
				}
				continue;
			}
		}
		if (check_creds) {
			// Data of different writers never goes out in one read.
			if (!unix_same_sender(&scm, skb))
				break;
		} else if (sock_flag(sk, SOCK_PASSCRED_FLAG)) {
			unix_set_creds(&scm, skb);
			check_creds = true;
		}
		if (sunaddr) {
			unix_copy_addr(msg, skb->sk);
			sunaddr = nullptr;
		}
		{
			int chunk = unix_skb_len(skb) - skip;
			if (static_cast<size_t>(chunk) > size)
				chunk = static_cast<int>(size);
			if (skb_copy_datagram_iovec(skb, static_cast<int>(UNIXCB(skb).consumed) + skip, msg->msg_iov,
						    chunk)) {
				if (!copied)
					copied = -EFAULT;
				break;
			}
			copied += chunk;
			size -= static_cast<size_t>(chunk);

			if (!(flags & MSG_PEEK)) {
				UNIXCB(skb).consumed += static_cast<u32>(chunk);
				sk_peek_offset_bwd(sk, chunk);
				if (UNIXCB(skb).fp)
					unix_detach_fds(&scm, skb);
				if (unix_skb_len(skb))
					break;
				skb_unlink(skb, &sk->sk_receive_queue);
				consume_skb(skb);
				// Files end a read.
				if (scm.fp)
					break;
			} else {
				if (UNIXCB(skb).fp)
					scm.fp = scm_fp_dup(UNIXCB(skb).fp);
				sk_peek_offset_fwd(sk, chunk);
				break;
			}
		}
	} while (size);

	readlock.unlock();
	unix_scm_recv(sock, msg, &scm, flags);
	return copied ? copied : err;
}

// ---- datagram transfer ----

static int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	wait_for_unix_gc();
	struct scm_cookie scm;
	if (int err = unix_scm_send(sock, msg, &scm, true))
		return err;
	int err;
	int max_level;
	auto *sunaddr = static_cast<struct sockaddr_un *>(msg->msg_name);
	int namelen = 0;
	unsigned int hash = 0;
	struct sock *other = nullptr;
	struct sk_buff *skb = nullptr;
	long timeo;

	if (msg->msg_flags & MSG_OOB) {
		err = -EOPNOTSUPP;
		goto out;
	}
	if (msg->msg_namelen) {
		err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
		if (err < 0)
			goto out;
		namelen = err;
	} else {
		sunaddr = nullptr;
		other = unix_peer_get(sk);
		if (!other) {
			err = -ENOTCONN;
			goto out;
		}
	}
	if (sock_flag(sk, SOCK_PASSCRED_FLAG) && !unix_addr(sk)) {
		if ((err = unix_autobind(sock)))
			goto out;
	}
	err = -EMSGSIZE;
	if (len > static_cast<size_t>(sk->sk_sndbuf - 32))
		goto out;
	{
		// Up to four pages of linear room (less the packet's trailer);
		// beyond it, page fragments of up to order 3.
		const size_t paged =
			len > UNIX_DGRAM_LINEAR ? PAGE_ALIGN(min(len - UNIX_DGRAM_LINEAR, UNIX_DGRAM_MAX_PAGED)) : 0;
		skb = sock_alloc_send_pskb(sk, len - paged, paged, msg->msg_flags & MSG_NOWAIT, &err,
					   UNIX_STREAM_PAGE_ORDER);
		if (!skb)
			goto out;
		skb_put(skb, static_cast<unsigned int>(len - paged));
		skb->data_len = static_cast<unsigned int>(paged);
		skb->len = static_cast<unsigned int>(len);
	}
	if ((err = unix_scm_to_skb(&scm, skb, true)) < 0)
		goto out_free;
	max_level = err;
	if (skb_copy_datagram_from_iovec(skb, 0, msg->msg_iov, 0, static_cast<int>(len))) {
		err = -EFAULT;
		goto out_free;
	}
	timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_NOWAIT);

	for (;;) {
		if (!other) {
			err = -ECONNRESET;
			if (!sunaddr)
				goto out_free;
			other = unix_find_other(sock_net(sk), sunaddr, namelen, sk->sk_type, hash, &err);
			if (!other)
				goto out_free;
		}
		// A datagram the receiver's filter rejects is dropped in
		// silence: the sender is told it went.
		if (sk_filter(other, skb) < 0) {
			err = static_cast<int>(len);
			goto out_free;
		}
		StateLock guard(other);
		err = -EPERM;
		if (!unix_may_send(sk, other))
			goto out_free;
		if (sock_flag(other, SOCK_DEAD)) {
			// The receiver went: forget it when it was our peer.
			guard.unlock();
			sock_put(other);
			bool was_peer = false;
			{
				StateLock own(sk);
				if (unix_peer(sk) == other) {
					u->peer = nullptr;
					was_peer = true;
				}
			}
			if (was_peer) {
				unix_dgram_disconnected(sk, other);
				sock_put(other);
				other = nullptr;
				err = -ECONNREFUSED;
				goto out_free;
			}
			other = nullptr;
			continue;
		}
		err = -EPIPE;
		if (other->sk_shutdown & RCV_SHUTDOWN)
			goto out_free;
		// A dead or shut receiver is reported as such before the security
		// module is asked; a sequenced-packet pair was approved at connect.
		if (sk->sk_type != SOCK_SEQPACKET) {
			err = security_unix_may_send(sk->sk_socket, other->sk_socket);
			if (err)
				goto out_free;
		}
		if (unix_peer(other) != sk && unix_recvq_full(other)) {
			if (!timeo) {
				err = -EAGAIN;
				goto out_free;
			}
			timeo = unix_wait_for_peer(other, timeo, guard);
			err = sock_intr_errno(timeo);
			if (signal_pending(current))
				goto out_free;
			continue;
		}
		// A receiver asking for time stamps gets the time of sending.
		if (sock_flag(other, SOCK_RCVTSTAMP))
			skb->tstamp = ktime_get_real();
		unix_add_creds_locked(skb, sk, other);
		skb_queue_tail(&other->sk_receive_queue, skb);
		unix_raise_recursion_level_locked(other, max_level);
		guard.unlock();
		other->sk_data_ready(other);
		sock_put(other);
		unix_scm_destroy(&scm);
		return static_cast<int>(len);
	}

out_free:
	kfree_skb(skb);
out:
	if (other)
		sock_put(other);
	unix_scm_destroy(&scm);
	return err;
}

static int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	msg->msg_namelen = 0;
	InterruptibleMutexGuard readlock(u->readlock);
	if (readlock.error())
		return (flags & MSG_NOWAIT) ? -EAGAIN : -ERESTARTSYS;

	int err = 0;
	int skip = (flags & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
	int peeked = 0;
	struct sk_buff *skb = __skb_recv_datagram(sk, static_cast<unsigned int>(flags), &peeked, &skip, &err);
	if (!skb) {
		// 0 (end of file) when the receive side is shut down: a blocking
		// read is told so by the wait; a sequenced-packet reader that may
		// not wait learns it here, as a stream reader would.
		if (err == -EAGAIN && sk->sk_type == SOCK_SEQPACKET && (sk->sk_shutdown & RCV_SHUTDOWN))
			return 0;
		return err;
	}
	wake_up_interruptible_sync_poll(&u->peer_wq.wait, POLL_WRITABLE);
	if (msg->msg_name)
		unix_copy_addr(msg, skb->sk);

	const size_t avail = skb->len - static_cast<unsigned int>(skip);
	if (size > avail)
		size = avail;
	else if (size < avail)
		msg->msg_flags |= MSG_TRUNC;

	struct scm_cookie scm = {};
	if (skb_copy_datagram_iovec(skb, skip, msg->msg_iov, static_cast<int>(size))) {
		err = -EFAULT;
	} else {
		if (sock_flag(sk, SOCK_RCVTSTAMP))
			__sock_recv_timestamp(msg, sk, skb);
		unix_set_creds(&scm, skb);
		if (!(flags & MSG_PEEK)) {
			unix_detach_fds(&scm, skb);
			sk_peek_offset_bwd(sk, static_cast<int>(skb->len));
		} else {
			if (UNIXCB(skb).fp)
				scm.fp = scm_fp_dup(UNIXCB(skb).fp);
			sk_peek_offset_fwd(sk, static_cast<int>(size));
		}
		err = (flags & MSG_TRUNC) ? static_cast<int>(avail) : static_cast<int>(size);
		unix_scm_recv(sock, msg, &scm, flags);
	}
	kfree_skb(skb);
	return err;
}

static int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	if (int err = sock_error(sk))
		return err;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	msg->msg_namelen = 0;
	return unix_dgram_sendmsg(sock, msg, len);
}

static int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	if (sock->sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	return unix_dgram_recvmsg(sock, msg, size, flags);
}

// ---- shutdown, poll, ioctl ----

static int unix_shutdown(struct socket *sock, int mode)
{
	struct sock *sk = sock->sk;
	if (mode < 0 || mode > 2)
		return -EINVAL;
	// 0, 1, 2 become RCV_SHUTDOWN, SEND_SHUTDOWN, both.
	const unsigned char bits = static_cast<unsigned char>(mode + 1);
	struct sock *other;
	{
		StateLock guard(sk);
		sk->sk_shutdown |= bits;
		other = unix_peer(sk);
		if (other)
			sock_hold(other);
	}
	sk->sk_state_change(sk);
	if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
		unsigned char peer_bits = 0;
		if (bits & RCV_SHUTDOWN)
			peer_bits |= SEND_SHUTDOWN;
		if (bits & SEND_SHUTDOWN)
			peer_bits |= RCV_SHUTDOWN;
		{
			StateLock guard(other);
			other->sk_shutdown |= peer_bits;
		}
		other->sk_state_change(other);
		// The peer's owner hears of a hang-up when this call ended both
		// of the peer's sides, of end-of-file when it ended only its
		// receiving.
		if (bits == SHUTDOWN_MASK)
			sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
		else if (peer_bits & RCV_SHUTDOWN)
			sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
	}
	if (other)
		sock_put(other);
	return 0;
}

static bool unix_writable(const struct sock *sk)
{
	return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf;
}

static unsigned int unix_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	sock_poll_wait(file, sock, wait);
	unsigned int mask = 0;
	if (sk->sk_err)
		mask |= POLLERR;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;
	if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE)
		mask |= POLLHUP;
	if (unix_writable(sk))
		mask |= POLL_WRITABLE;
	return mask;
}

static unsigned int unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	unsigned int mask;
	if (!datagram_poll_receive_events(file, sock, wait, &mask))
		return mask;
	if (wait && !(poll_requested_events(wait) & POLL_WRITABLE))
		return mask;
	bool writable = unix_writable(sk);
	if (struct sock *other = unix_peer_get(sk)) {
		if (unix_peer(other) != sk) {
			poll_wait(file, &unix_sk(other)->peer_wq.wait, wait);
			if (unix_recvq_full(other))
				writable = false;
		}
		sock_put(other);
	}
	if (writable)
		mask |= POLL_WRITABLE;
	else
		set_bit(SOCKF_ASYNC_NOSPACE, &sock->flags);
	return mask;
}

static long unix_inq_len(struct sock *sk)
{
	if (sk->sk_state == TCP_LISTEN)
		return -EINVAL;
	struct sk_buff_head *queue = &sk->sk_receive_queue;
	SpinLockIrqSaveGuard guard(queue->lock);
	long amount = 0;
	if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
		for (struct sk_buff *skb = skb_peek(queue); skb; skb = skb_peek_next(skb, queue))
			amount += unix_skb_len(skb);
	} else if (struct sk_buff *skb = skb_peek(queue)) {
		amount = skb->len;
	}
	return amount;
}

static int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	long amount;
	switch (cmd) {
	case SIOCOUTQ:
		amount = atomic_read(&sk->sk_wmem_alloc) - 1;
		break;
	case SIOCINQ:
		amount = unix_inq_len(sk);
		if (amount < 0)
			return static_cast<int>(amount);
		break;
	default:
		return -ENOIOCTLCMD;
	}
	return put_user(static_cast<int>(amount), reinterpret_cast<int __user *>(arg)) ? -EFAULT : 0;
}

static int unix_set_peek_off(struct sock *sk, int val)
{
	InterruptibleMutexGuard readlock(unix_sk(sk)->readlock);
	if (readlock.error())
		return -EINTR;
	sk->sk_peek_off = val;
	return 0;
}

static constexpr struct proto_ops unix_stream_table = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_stream_sendmsg,
	.recvmsg = unix_stream_recvmsg,
	.set_peek_off = unix_set_peek_off,
};

extern "C" const struct proto_ops unix_stream_ops = unix_stream_table;

// Datagram sockets connect, poll, send and receive as datagrams, and
// neither accept nor listen.
static constexpr struct proto_ops unix_dgram_table()
{
	struct proto_ops ops = unix_stream_table;
	ops.connect = unix_dgram_connect;
	ops.accept = sock_no_accept;
	ops.listen = sock_no_listen;
	ops.poll = unix_dgram_poll;
	ops.sendmsg = unix_dgram_sendmsg;
	ops.recvmsg = unix_dgram_recvmsg;
	return ops;
}
extern "C" const struct proto_ops unix_dgram_ops = unix_dgram_table();

// Sequenced-packet sockets connect like streams and poll like datagrams.
static constexpr struct proto_ops unix_seqpacket_table()
{
	struct proto_ops ops = unix_stream_table;
	ops.poll = unix_dgram_poll;
	ops.sendmsg = unix_seqpacket_sendmsg;
	ops.recvmsg = unix_seqpacket_recvmsg;
	return ops;
}
extern "C" const struct proto_ops unix_seqpacket_ops = unix_seqpacket_table();

static const struct net_proto_family unix_family_ops = {
	.family = PF_UNIX,
	.create = unix_create,
	.owner = nullptr,
};

// ---- /proc/net/unix ----

namespace {
// A reading position: the bucket in the high bits, the 1-based index of the
// socket among that bucket's sockets of the reader's namespace below; 0 is
// the header.
constexpr unsigned int POS_BUCKET_SHIFT = 54;
constexpr unsigned long POS_OFFSET_MASK = (1ul << POS_BUCKET_SHIFT) - 1;
} // namespace

// The socket at *pos, or the first one after it (*pos moved there),
// referenced so that it stays while the table lock is not held; NULL past
// the last.
static struct sock *unix_seq_find(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net_of(seq);
	unsigned long bucket = static_cast<unsigned long>(*pos) >> POS_BUCKET_SHIFT;
	unsigned long offset = static_cast<unsigned long>(*pos) & POS_OFFSET_MASK;
	SpinLockGuard guard(unix_table_lock);
	for (; bucket < 2 * unix_rules::table_size; bucket++, offset = 1) {
		unsigned long count = 0;
		struct unix_sock *u;
		hlist_for_each_entry(u, &unix_socket_table[bucket], sk.skc_node) {
			if (!net_eq(sock_net(&u->sk), net))
				continue;
			if (++count < offset)
				continue;
			sock_hold(&u->sk);
			*pos = static_cast<loff_t>(bucket << POS_BUCKET_SHIFT | count);
			return &u->sk;
		}
	}
	return nullptr;
}

static void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (!*pos)
		return SEQ_START_TOKEN;
	return unix_seq_find(seq, pos);
}

static void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	if (v != SEQ_START_TOKEN)
		sock_put(static_cast<struct sock *>(v));
	++*pos;
	return unix_seq_find(seq, pos);
}

static void unix_seq_stop(struct seq_file *, void *v)
{
	if (v && v != SEQ_START_TOKEN)
		sock_put(static_cast<struct sock *>(v));
}

static int unix_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}
	struct sock *s = static_cast<struct sock *>(v);
	struct unix_sock *u = unix_sk(s);
	const unsigned long ino = sock_i_ino(s);
	StateLock guard(s);
	const bool established = s->sk_state == TCP_ESTABLISHED;
	const unsigned int state = s->sk_socket ? (established ? SS_CONNECTED : SS_UNCONNECTED)
					     : (established ? SS_CONNECTING : SS_DISCONNECTING);
	// The count less the reader's own reference.
	seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, atomic_read(&s->sk_refcnt) - 1, 0,
		   s->sk_state == TCP_LISTEN ? 0x10000 : 0, s->sk_type, state, ino);
	if (const struct unix_address *addr = u->addr) {
		seq_putc(seq, ' ');
		int i = 0;
		int len = addr->len - unix_rules::family_len;
		if (addr->name.sun_path[0]) {
			len--;
		} else {
			seq_putc(seq, '@');
			i++;
		}
		for (; i < len; i++)
			seq_putc(seq, addr->name.sun_path[i]);
	}
	seq_putc(seq, '\n');
	return 0;
}

static const struct seq_operations unix_seq_ops = {unix_seq_start, unix_seq_stop, unix_seq_next, unix_seq_show};

// The private record is only the namespace pointer.
static constexpr const struct file_operations &unix_seq_fops = proc_net_seq_fops<&unix_seq_ops>;

static const struct ctl_table unix_table[] = {
	{.procname = "max_dgram_qlen", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

// Each namespace's file is a copy pointing at its own value, hidden when
// an unprivileged user namespace owns the namespace.
static int unix_sysctl_register(struct net *net)
{
	auto *table = static_cast<struct ctl_table *>(kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL));
	if (!table)
		return -ENOMEM;
	if (net->user_ns != &init_user_ns)
		table[0].procname = nullptr;
	table[0].data = &net->unx.sysctl_max_dgram_qlen;
	net->unx.ctl = register_net_sysctl(net, "net/unix", table);
	if (!net->unx.ctl) {
		kfree(table);
		return -ENOMEM;
	}
	return 0;
}

static void unix_sysctl_unregister(struct net *net)
{
	struct ctl_table *table = net->unx.ctl->ctl_table_arg;
	unregister_net_sysctl_table(net->unx.ctl);
	net->unx.ctl = nullptr;
	kfree(table);
}

static int unix_net_init(struct net *net)
{
	net->unx.sysctl_max_dgram_qlen = default_max_dgram_qlen;
	if (const int err = unix_sysctl_register(net))
		return err;
	if (proc_net_register_file(net, "unix", 0, &unix_seq_fops)) {
		unix_sysctl_unregister(net);
		return -ENOMEM;
	}
	return 0;
}

static void unix_net_exit(struct net *net)
{
	unix_sysctl_unregister(net);
	proc_net_remove_file(net, "unix");
}

static constinit struct pernet_operations unix_net_ops = {
	.list = {nullptr, nullptr},
	.init = unix_net_init,
	.exit = unix_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

static int __init af_unix_init(void)
{
	if (const int err = proto_register(&unix_proto, 1)) {
		printk(KERN_CRIT "unix: %s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
		return err;
	}
	if (const int err = sock_register(&unix_family_ops))
		return err;
	return register_pernet_subsys(&unix_net_ops);
}
fs_initcall(af_unix_init);

[[maybe_unused]] static void __exit af_unix_exit(void)
{
	sock_unregister(PF_UNIX);
	proto_unregister(&unix_proto);
	unregister_pernet_subsys(&unix_net_ops);
}
module_exit(af_unix_exit);
