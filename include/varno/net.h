// The socket layer: the file-side socket object, the operation table each
// address family fills, the family registry and the message header the
// families are handed.
#pragma once

#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/jump_label.h>
#include <varno/types.h>
#include <varno/wait.h>

// Magic number of the socket file system's super block.
inline constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;

struct sock;
struct poll_table_struct;
struct pipe_inode_info;
struct vm_area_struct;
struct net;
struct module;
struct page;
struct kvec;

enum socket_state : int {
	SS_FREE = 0,
	SS_UNCONNECTED = 1,
	SS_CONNECTING = 2,
	SS_CONNECTED = 3,
	SS_DISCONNECTING = 4,
};

// Bits of socket::flags.
enum : int {
	SOCKF_ASYNC_NOSPACE = 0,
	SOCKF_ASYNC_WAITDATA = 1,
	SOCKF_EXTERNAL = 5,
};

// What sock_wake_async is asked to tell the file's signal owners.
enum : int {
	SOCK_WAKE_IO = 0,    // something happened: SIGIO
	SOCK_WAKE_WAITD = 1, // data arrived: SIGIO unless a reader already waits
	SOCK_WAKE_SPACE = 2, // room to send: SIGIO once per episode of no room
	SOCK_WAKE_URG = 3,   // urgent data: SIGURG
};

struct socket_wq {
	// Every sleeper on the socket waits here.
	wait_queue_head_t wait;
	struct fasync_struct *fasync_list;
	// Freed after a grace period: wakers find the queue through the
	// protocol side under RCU and may still be walking it.
	struct rcu_head rcu;
};

// The kernel's copy of a message header. For a send, msg_name and
// msg_control point at kernel copies; for a receive, msg_name points at a
// kernel buffer the family fills and msg_control is the user's buffer,
// advanced as control messages are written. msg_iov is always a kernel
// copy of the user's vector, consumed as data is copied.
struct msghdr {
	void *msg_name;
	int msg_namelen;
	struct iovec *msg_iov;
	size_t msg_iovlen;
	void *msg_control;
	size_t msg_controllen;
	unsigned int msg_flags;
};

struct socket;

struct proto_ops {
	int family;
	struct module *owner;
	int (*release)(struct socket *sock);
	int (*bind)(struct socket *sock, struct sockaddr *addr, int len);
	int (*connect)(struct socket *sock, struct sockaddr *addr, int len, int flags);
	int (*socketpair)(struct socket *a, struct socket *b);
	int (*accept)(struct socket *sock, struct socket *newsock, int flags);
	int (*getname)(struct socket *sock, struct sockaddr *addr, int *len, int peer);
	unsigned int (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
	int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*listen)(struct socket *sock, int backlog);
	int (*shutdown)(struct socket *sock, int how);
	int (*setsockopt)(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
	int (*getsockopt)(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
	int (*sendmsg)(struct socket *sock, struct msghdr *m, size_t total_len);
	int (*recvmsg)(struct socket *sock, struct msghdr *m, size_t total_len, int flags);
	// Maps the family's shared memory (NULL: mapping is refused, -ENODEV).
	int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
	// Sends size bytes of page at offset (NULL: copied through sendmsg by
	// kernel_sendpage); the byte count or a negative error.
	ssize_t (*sendpage)(struct socket *sock, struct page *page, int offset, size_t size, int flags);
	int (*set_peek_off)(struct sock *sk, int val);
	// Moves received bytes into a pipe by page reference (NULL: splicing
	// from the socket is refused); the byte count or a negative error.
	ssize_t (*splice_read)(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			       unsigned int flags);
	// The 32-bit callers' forms where the family's records differ (NULL:
	// the native operation serves them, or -ENOIOCTLCMD for ioctl).
	int (*compat_setsockopt)(struct socket *sock, int level, int optname, char __user *optval,
				 unsigned int optlen);
	int (*compat_getsockopt)(struct socket *sock, int level, int optname, char __user *optval,
				 int __user *optlen);
	int (*compat_ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
};

struct socket {
	socket_state state;
	short type;
	unsigned long flags;
	struct socket_wq *wq;  // never NULL while the socket lives
	struct file *file;     // the owning open file, or NULL
	struct sock *sk;       // the protocol side, or NULL
	const struct proto_ops *ops;
};

struct net_proto_family {
	int family;
	int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
	struct module *owner;
};

extern "C" {
// Whether a network warning may be printed now: the limit every network
// message that input can trigger shares.
int net_ratelimit(void);
// The limiter behind net_ratelimit: "message_cost" sets its interval,
// "message_burst" its burst.
extern struct ratelimit_state net_ratelimit_state;
// The setting "warnings": zero silences the rate-limited diagnostics about
// bad packets and misuse.
extern int net_msg_warn;

// Fills buf with nbytes of random data the first time it is called for
// *done; true only to that caller. once_key is the call site's key, turned
// off afterwards so that later calls cost a patched branch.
bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *once_key);

int sock_register(const struct net_proto_family *ops);
void sock_unregister(int family);
struct socket *sock_alloc(void);
// The inode every socket is made with (its file's, when it has one).
struct inode *SOCK_INODE(struct socket *socket);
// The socket an inode of the socket file system was made with.
struct socket *SOCKET_I(struct inode *inode);
void sock_release(struct socket *sock);
// The number of sockets allocated and not yet released (never negative).
int socket_in_use(void);
// Signal-driven notification of the socket's file owners; -1 when nobody
// asked for it. Safe from any context.
int sock_wake_async(struct socket *sock, int how, int band);
// Configuration hooks for socket ioctls that optional modules serve; NULL
// removes the hook. A hook is only called under its own mutex, so removal
// waits for running calls.
void brioctl_set(int (*hook)(struct net *net, unsigned int cmd, void __user *arg));
void vlan_ioctl_set(int (*hook)(struct net *net, void __user *arg));
void dlci_ioctl_set(int (*hook)(unsigned int cmd, void __user *arg));
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
int sock_map_fd(struct socket *sock, int flags);
struct socket *sock_from_file(struct file *file, int *err);
struct socket *sockfd_lookup(int fd, int *err);
// The socket of a descriptor without a reference when the descriptor table
// is not shared; *fput_needed says whether the caller must fput the
// socket's file when done.
struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed);
int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern);
int sock_create(int family, int type, int protocol, struct socket **res);
int sock_create_kern(int family, int type, int protocol, struct socket **res);
int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t size);
// sock_sendmsg without asking the security module.
int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg, size_t size);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int move_addr_to_kernel(void __user *uaddr, int ulen, struct __kernel_sockaddr_storage *kaddr);

// Refusals for the slots a family does not serve.
int sock_no_bind(struct socket *, struct sockaddr *, int);
int sock_no_connect(struct socket *, struct sockaddr *, int, int);
int sock_no_socketpair(struct socket *, struct socket *);
int sock_no_accept(struct socket *, struct socket *, int);
int sock_no_getname(struct socket *, struct sockaddr *, int *, int);
int sock_no_ioctl(struct socket *, unsigned int, unsigned long);
int sock_no_listen(struct socket *, int);
int sock_no_shutdown(struct socket *, int);
int sock_no_setsockopt(struct socket *, int, int, char __user *, unsigned int);
int sock_no_getsockopt(struct socket *, int, int, char __user *, int __user *);
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t);
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int);
// No events ever; no mapping (-ENODEV).
unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *);
int sock_no_mmap(struct file *, struct socket *, struct vm_area_struct *);
// The copying page sender: the page range through the family's sendmsg.
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);

// Kernel callers' sends: the vector holds kernel addresses.
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size);
// The family's sendpage, or the copying sender when it has none.
int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
// A bare socket with only its type, for kernel users that attach a protocol.
int sock_create_lite(int family, int type, int protocol, struct socket **res);
// The rest of the kernel's socket calls: the family's operation, with
// kernel buffers where they take any.
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size, int flags);
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg);
int kernel_sock_shutdown(struct socket *sock, int how);

extern const struct file_operations socket_file_ops;
}

// A per-boot secret filled on first use: each call site has its own flag
// and key (the default template argument makes a new type per site).
template <typename Site = decltype([] {})>
inline bool net_get_random_once(void *buf, int nbytes)
{
	static constinit bool done = false;
	static constinit struct static_key once_key = STATIC_KEY_INIT_TRUE;
	if (static_key_true(&once_key))
		return __net_get_random_once(buf, nbytes, &done, &once_key);
	return false;
}
