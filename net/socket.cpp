// The socket layer's file side: sockfs and its socket inodes, the family
// registry and socket creation, the socket system calls, the message calls
// with their header and vector checks, and the socket file operations.
#include <varno/audit.h>
#include <varno/ptp_classify.h>
#include <varno/aio.h>
#include <varno/bottom_half.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netfilter.h>
#include <varno/panic.h>
#include <varno/path.h>
#include <varno/busy_poll.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/signal.h>
#include <varno/splice.h>
#include <varno/sock.h>
#include <varno/socket_compat.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/rcupdate.h>
#include <varno/stat.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/sockios.h>
#include <varno/netdevice.h>
#include <uapi/varno/stat.h>

#include "socket_internal.h"

namespace {
// Longest sum of a message's vector.
constexpr size_t MESSAGE_MAX_BYTES = 0x7FFFFFFF;
constexpr size_t CONTROL_STACK_BYTES = 36;
constexpr int SOMAXCONN = 128;
} // namespace

// The socket and its inode in one object: each is found from the other.
struct socket_alloc {
	struct socket socket;
	struct inode vfs_inode;
};

static struct kmem_cache *sock_inode_cachep;

extern "C" struct socket *SOCKET_I(struct inode *inode)
{
	return &container_of(inode, struct socket_alloc, vfs_inode)->socket;
}

extern "C" struct inode *SOCK_INODE(struct socket *socket)
{
	return &container_of(socket, struct socket_alloc, socket)->vfs_inode;
}

// Set once at start-up.
static constinit struct vfsmount *sock_mnt;

extern "C" kuid_t sock_i_uid(struct sock *sk)
{
	SpinLockIrqSaveGuard guard(sk->sk_callback_lock);
	return sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : GLOBAL_ROOT_UID;
}

extern "C" unsigned long sock_i_ino(struct sock *sk)
{
	SpinLockIrqSaveGuard guard(sk->sk_callback_lock);
	return sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
}

// Written under net_family_lock; read without it (a published pointer).
static constinit const struct net_proto_family *net_families[NPROTO];
static DEFINE_SPINLOCK(net_family_lock);

static atomic_t sockets_in_use = ATOMIC_INIT(0);

// ---- sockfs ----

static struct inode *sock_alloc_inode(struct super_block *)
{
	auto *ei = static_cast<struct socket_alloc *>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	auto *wq = static_cast<struct socket_wq *>(kmalloc(sizeof(struct socket_wq), GFP_KERNEL));
	if (!wq) {
		kmem_cache_free(sock_inode_cachep, ei);
		return nullptr;
	}
	init_waitqueue_head(&wq->wait);
	wq->fasync_list = nullptr;
	ei->socket.wq = wq;
	ei->socket.state = SS_UNCONNECTED;
	ei->socket.type = 0;
	ei->socket.flags = 0;
	ei->socket.file = nullptr;
	ei->socket.sk = nullptr;
	ei->socket.ops = nullptr;
	return &ei->vfs_inode;
}

static void sock_destroy_inode(struct inode *inode)
{
	struct socket_alloc *ei = container_of(inode, struct socket_alloc, vfs_inode);
	kfree_rcu(ei->socket.wq, rcu);
	kmem_cache_free(sock_inode_cachep, ei);
}

// The embedded inode is set up once, when the cache makes the object.
static void init_once(void *foo)
{
	inode_init_once(&static_cast<struct socket_alloc *>(foo)->vfs_inode);
}

static const struct super_operations sockfs_ops = {
	.alloc_inode = sock_alloc_inode,
	.destroy_inode = sock_destroy_inode,
	.statfs = simple_statfs,
};

static char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "socket:[%lu]", dentry->d_inode->i_ino);
}

static const struct dentry_operations sockfs_dentry_operations = {
	.d_dname = sockfs_dname,
};

static struct dentry *sockfs_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "socket:", &sockfs_ops, &sockfs_dentry_operations, SOCKFS_MAGIC);
}

static struct file_system_type sock_fs_type = {
	.name = "sockfs",
	.mount = sockfs_mount,
	.kill_sb = kill_anon_super,
};

// ---- the protocol name as an extended attribute ----

namespace {

constexpr char sockprotoname[] = "system.sockprotoname";
constexpr size_t sockprotoname_len = sizeof(sockprotoname) - 1;

// The socket's dentry carries the name of the protocol that made it.
ssize_t sockfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
	if (strncmp(name, sockprotoname, sockprotoname_len))
		return -ENODATA;
	const size_t len = dentry->d_name.len + 1;
	if (value) {
		if (len > size)
			return -ERANGE;
		memcpy(value, dentry->d_name.name, len - 1);
		static_cast<char *>(value)[len - 1] = '\0';
	}
	return static_cast<ssize_t>(len);
}

// The security module's names first, then the protocol name's.
ssize_t sockfs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	const ssize_t security = security_inode_listsecurity(dentry->d_inode, buffer, size);
	if (security < 0)
		return security;
	const size_t used = static_cast<size_t>(security);
	const size_t total = used + sizeof(sockprotoname);
	if (buffer) {
		if (size < total)
			return -ERANGE;
		memcpy(buffer + used, sockprotoname, sizeof(sockprotoname));
	}
	return static_cast<ssize_t>(total);
}

const struct inode_operations sockfs_inode_ops = {
	.getxattr = sockfs_getxattr,
	.listxattr = sockfs_listxattr,
};

} // namespace

extern "C" struct socket *sock_alloc(void)
{
	struct inode *inode = new_inode_pseudo(sock_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	struct socket *sock = SOCKET_I(inode);
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFSOCK | S_IRWXUGO;
	inode->i_op = &sockfs_inode_ops;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	// Dirty from the start: a socket inode never joins a writeback list.
	inode->i_state = I_DIRTY;
	atomic_inc(&sockets_in_use);
	return sock;
}
EXPORT_SYMBOL(sock_alloc);

extern "C" void sock_release(struct socket *sock)
{
	if (sock->ops) {
		// The operations may live in the module: it is let go last.
		struct module *owner = sock->ops->owner;
		sock->ops->release(sock);
		sock->ops = nullptr;
		module_put(owner);
	}
	if (sock->wq->fasync_list)
		printk(KERN_ERR "%s: fasync list not empty!\n", "sock_release");
	if (test_bit(SOCKF_EXTERNAL, &sock->flags))
		return;
	atomic_dec(&sockets_in_use);
	if (!sock->file) {
		iput(SOCK_INODE(sock));
		return;
	}
	sock->file = nullptr;
}
EXPORT_SYMBOL(sock_release);

extern "C" int socket_in_use(void)
{
	const int n = atomic_read(&sockets_in_use);
	return n < 0 ? 0 : n;
}

// The socket line of /proc/net/sockstat.
extern "C" void socket_seq_show(struct seq_file *seq)
{
	seq_printf(seq, "sockets: used %d\n", socket_in_use());
}

extern "C" struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname)
{
	// Named for what made it: the protocol, when there is one.
	const char *name = dname ? dname : sock->sk && sock->sk->sk_prot_creator ? sock->sk->sk_prot_creator->name : "";
	const struct qstr this_name = QSTR_INIT(name, static_cast<u32>(strlen(name)));
	struct path path;
	path.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &this_name);
	if (!path.dentry)
		return ERR_PTR<struct file>(-ENOMEM);
	path.mnt = mntget(sock_mnt);
	d_instantiate(path.dentry, SOCK_INODE(sock));
	SOCK_INODE(sock)->i_fop = &socket_file_ops;

	struct file *file = alloc_file(&path, FMODE_READ | FMODE_WRITE, &socket_file_ops);
	if (IS_ERR(file)) {
		// The socket stays with its owner.
		ihold(path.dentry->d_inode);
		path_put(&path);
		return file;
	}
	sock->file = file;
	file->f_flags = O_RDWR | (static_cast<unsigned int>(flags) & O_NONBLOCK);
	file->private_data = sock;
	return file;
}
EXPORT_SYMBOL(sock_alloc_file);

extern "C" int sock_map_fd(struct socket *sock, int flags)
{
	const int fd = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (fd < 0)
		return fd;
	struct file *newfile = sock_alloc_file(sock, flags, nullptr);
	if (IS_ERR(newfile)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return static_cast<int>(PTR_ERR(newfile));
	}
	fd_install(static_cast<unsigned int>(fd), newfile);
	return fd;
}
EXPORT_SYMBOL(sock_map_fd);

extern "C" struct socket *sock_from_file(struct file *file, int *err)
{
	if (file->f_op == &socket_file_ops)
		return static_cast<struct socket *>(file->private_data);
	*err = -ENOTSOCK;
	return nullptr;
}
EXPORT_SYMBOL(sock_from_file);

extern "C" struct socket *sockfd_lookup(int fd, int *err)
{
	struct file *file = fget(static_cast<unsigned int>(fd));
	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	struct socket *sock = sock_from_file(file, err);
	if (!sock)
		fput(file);
	return sock;
}
EXPORT_SYMBOL(sockfd_lookup);

// A table that is not shared cannot lose the file during the call, so the
// light lookup takes a reference only for a shared one.
extern "C" struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
	*fput_needed = 0;
	if (fd < 0) {
		*err = -EBADF;
		return nullptr;
	}
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (!f.file) {
		*err = -EBADF;
		return nullptr;
	}
	struct socket *sock = sock_from_file(f.file, err);
	if (!sock) {
		fdput(f);
		return nullptr;
	}
	*fput_needed = static_cast<int>(f.flags & FDPUT_FPUT);
	return sock;
}
EXPORT_SYMBOL(sockfd_lookup_light);

// ---- families ----

extern "C" int sock_register(const struct net_proto_family *ops)
{
	if (ops->family < 0 || ops->family >= NPROTO) {
		printk(KERN_CRIT "protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	{
		SpinLockGuard guard(net_family_lock);
		if (net_families[ops->family])
			return -EEXIST;
		__atomic_store_n(&net_families[ops->family], ops, __ATOMIC_RELEASE);
	}
	printk(KERN_INFO "NET: Registered protocol family %d\n", ops->family);
	return 0;
}
EXPORT_SYMBOL(sock_register);

extern "C" void sock_unregister(int family)
{
	BUG_ON(family < 0 || family >= NPROTO);
	{
		SpinLockGuard guard(net_family_lock);
		__atomic_store_n(&net_families[family], nullptr, __ATOMIC_RELEASE);
	}
	synchronize_rcu();
	printk(KERN_INFO "NET: Unregistered protocol family %d\n", family);
}
EXPORT_SYMBOL(sock_unregister);

extern "C" int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern)
{
	if (static_cast<unsigned int>(family) >= NPROTO)
		return -EAFNOSUPPORT;
	if (static_cast<unsigned int>(type) >= SOCK_MAX)
		return -EINVAL;
	if (family == AF_INET && type == SOCK_PACKET) {
		// Told once per boot; the packet family serves the call.
		static bool warned;
		if (!warned) {
			warned = true;
			printk(KERN_INFO "%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
		}
		family = AF_PACKET;
	}
	// A user socket belongs to its creator's namespace, a kernel one
	// without a namespace named to the initial one.
	if (!net)
		net = kern ? &init_net : current_net();
	if (const int err = security_socket_create(family, type, protocol, kern))
		return err;

	struct socket *sock = sock_alloc();
	if (!sock) {
		if (net_ratelimit())
			printk(KERN_WARNING "socket: no more sockets\n");
		return -ENFILE;
	}
	sock->type = static_cast<short>(type);

	if (!__atomic_load_n(&net_families[family], __ATOMIC_ACQUIRE)) {
		// Loading fails cleanly until modules can load.
		request_module("net-pf-%d", family);
	}
	// The slot is read and the family's module held within one read-side
	// section, so that sock_unregister's wait covers every reader of the
	// old slot.
	const struct net_proto_family *pf;
	bool held;
	{
		RcuReadGuard rcu;
		pf = __atomic_load_n(&net_families[family], __ATOMIC_ACQUIRE);
		held = pf && try_module_get(pf->owner);
	}
	if (!held) {
		sock_release(sock);
		return -EAFNOSUPPORT;
	}
	if (const int err = pf->create(net, sock, protocol, kern)) {
		// The family did not finish the socket: its release must not
		// run, and no operations' module was taken.
		sock->ops = nullptr;
		module_put(pf->owner);
		sock_release(sock);
		return err;
	}
	// The socket holds the module of its operations until sock_release;
	// the family's own module is needed no longer.
	if (!try_module_get(sock->ops->owner)) {
		sock->ops = nullptr;
		module_put(pf->owner);
		sock_release(sock);
		return -EAFNOSUPPORT;
	}
	module_put(pf->owner);
	if (const int err = security_socket_post_create(sock, family, type, protocol, kern)) {
		sock_release(sock);
		return err;
	}
	*res = sock;
	return 0;
}
EXPORT_SYMBOL(__sock_create);

extern "C" int sock_create(int family, int type, int protocol, struct socket **res)
{
	return __sock_create(nullptr, family, type, protocol, res, 0);
}
EXPORT_SYMBOL(sock_create);

extern "C" int sock_create_kern(int family, int type, int protocol, struct socket **res)
{
	return __sock_create(nullptr, family, type, protocol, res, 1);
}
EXPORT_SYMBOL(sock_create_kern);

// ---- generic refusals ----

extern "C" {
int sock_no_bind(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(struct socket *, struct sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
int sock_no_accept(struct socket *, struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_getname(struct socket *, struct sockaddr *, int *, int) { return -EOPNOTSUPP; }
int sock_no_ioctl(struct socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(struct socket *, int, int, char __user *, unsigned int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(struct socket *, int, int, char __user *, int __user *) { return -EOPNOTSUPP; }
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int) { return -EOPNOTSUPP; }
unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *) { return 0; }
int sock_no_mmap(struct file *, struct socket *, struct vm_area_struct *) { return -ENODEV; }
}

// ---- addresses ----

extern "C" int move_addr_to_kernel(void __user *uaddr, int ulen, struct __kernel_sockaddr_storage *kaddr)
{
	if (static_cast<unsigned int>(ulen) > sizeof(struct __kernel_sockaddr_storage))
		return -EINVAL;
	if (ulen == 0)
		return 0;
	if (copy_from_user(kaddr, uaddr, static_cast<unsigned long>(ulen)))
		return -EFAULT;
	// The address fits the audit area: the storage is no larger.
	static_assert(sizeof(struct __kernel_sockaddr_storage) <= 128);
	return audit_sockaddr(ulen, kaddr);
}
EXPORT_SYMBOL(move_addr_to_kernel);

static int move_addr_to_user(const struct __kernel_sockaddr_storage *kaddr, int klen, void __user *uaddr,
			     int __user *ulen)
{
	BUG_ON(static_cast<unsigned int>(klen) > sizeof(struct __kernel_sockaddr_storage));
	int len;
	if (get_user(len, ulen))
		return -EFAULT;
	if (len > klen)
		len = klen;
	if (len < 0)
		return -EINVAL;
	if (len && copy_to_user(uaddr, kaddr, static_cast<unsigned long>(len)))
		return -EFAULT;
	return put_user(klen, ulen) ? -EFAULT : 0;
}

// ---- send and receive ----

extern "C" int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg, size_t size)
{
	return sock->ops->sendmsg(sock, msg, size);
}

extern "C" int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	if (const int err = security_socket_sendmsg(sock, msg, static_cast<int>(size)))
		return err;
	return sock_sendmsg_nosec(sock, msg, size);
}
EXPORT_SYMBOL(sock_sendmsg);

extern "C" int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	if (const int err = security_socket_recvmsg(sock, msg, static_cast<int>(size), flags))
		return err;
	return sock->ops->recvmsg(sock, msg, size, flags);
}
EXPORT_SYMBOL(sock_recvmsg);

extern "C" int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
	KernelAddrLimitGuard kernel_limit;
	msg->msg_iov = reinterpret_cast<struct iovec *>(vec);
	msg->msg_iovlen = num;
	return sock_sendmsg(sock, msg, size);
}
EXPORT_SYMBOL(kernel_sendmsg);

extern "C" ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct msghdr msg = {};
	msg.msg_flags = static_cast<unsigned int>(flags);
	struct kvec iov = {static_cast<char *>(page_address(page)) + offset, size};
	return kernel_sendmsg(sock, &msg, &iov, 1, size);
}
EXPORT_SYMBOL(sock_no_sendpage);

extern "C" int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	if (sock->ops->sendpage)
		return static_cast<int>(sock->ops->sendpage(sock, page, offset, size, flags));
	return static_cast<int>(sock_no_sendpage(sock, page, offset, size, flags));
}
EXPORT_SYMBOL(kernel_sendpage);

// A bare socket for kernel users that attach a protocol themselves: no
// family lookup and no operations.
extern "C" int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
	*res = nullptr;
	if (const int err = security_socket_create(family, type, protocol, 1))
		return err;
	struct socket *sock = sock_alloc();
	if (!sock)
		return -ENOMEM;
	sock->type = static_cast<short>(type);
	if (const int err = security_socket_post_create(sock, family, type, protocol, 1)) {
		sock_release(sock);
		return err;
	}
	*res = sock;
	return 0;
}
EXPORT_SYMBOL(sock_create_lite);

// The kernel's socket calls: each goes to the family directly, without a
// descriptor and, but for message transfer, without the system calls'
// security hooks. Buffers are kernel addresses.

extern "C" int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size,
			      int flags)
{
	KernelAddrLimitGuard kernel_limit;
	msg->msg_iov = reinterpret_cast<struct iovec *>(vec);
	msg->msg_iovlen = num;
	return sock_recvmsg(sock, msg, size, flags);
}
EXPORT_SYMBOL(kernel_recvmsg);

extern "C" int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
	return sock->ops->bind(sock, addr, addrlen);
}
EXPORT_SYMBOL(kernel_bind);

// No somaxconn clamp: the kernel caller's backlog stands.
extern "C" int kernel_listen(struct socket *sock, int backlog)
{
	return sock->ops->listen(sock, backlog);
}
EXPORT_SYMBOL(kernel_listen);

extern "C" int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
	struct sock *sk = sock->sk;
	if (const int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock))
		return err;
	const int err = sock->ops->accept(sock, *newsock, flags);
	if (err < 0) {
		sock_release(*newsock);
		*newsock = nullptr;
		return err;
	}
	// sock_release of the new socket lets go of this reference.
	(*newsock)->ops = sock->ops;
	__module_get((*newsock)->ops->owner);
	return err;
}
EXPORT_SYMBOL(kernel_accept);

extern "C" int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
	return sock->ops->connect(sock, addr, addrlen, flags);
}
EXPORT_SYMBOL(kernel_connect);

extern "C" int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
	return sock->ops->getname(sock, addr, addrlen, 0);
}
EXPORT_SYMBOL(kernel_getsockname);

extern "C" int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
	return sock->ops->getname(sock, addr, addrlen, 1);
}
EXPORT_SYMBOL(kernel_getpeername);

extern "C" int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	KernelAddrLimitGuard kernel_limit;
	auto *uval = reinterpret_cast<char __user *>(optval);
	auto *ulen = reinterpret_cast<int __user *>(optlen);
	if (level == SOL_SOCKET)
		return sock_getsockopt(sock, level, optname, uval, ulen);
	return sock->ops->getsockopt(sock, level, optname, uval, ulen);
}
EXPORT_SYMBOL(kernel_getsockopt);

extern "C" int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
	KernelAddrLimitGuard kernel_limit;
	auto *uval = reinterpret_cast<char __user *>(optval);
	if (level == SOL_SOCKET)
		return sock_setsockopt(sock, level, optname, uval, optlen);
	return sock->ops->setsockopt(sock, level, optname, uval, optlen);
}
EXPORT_SYMBOL(kernel_setsockopt);

// No fall-back to the device ioctls.
extern "C" int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg)
{
	KernelAddrLimitGuard kernel_limit;
	return sock->ops->ioctl(sock, static_cast<unsigned int>(cmd), arg);
}
EXPORT_SYMBOL(kernel_sock_ioctl);

extern "C" int kernel_sock_shutdown(struct socket *sock, int how)
{
	return sock->ops->shutdown(sock, how);
}
EXPORT_SYMBOL(kernel_sock_shutdown);

// ---- system calls ----

static bool bad_type_flags(int type)
{
	return type & ~(SOCK_TYPE_MASK | SOCK_CLOEXEC | SOCK_NONBLOCK);
}

extern "C" long sys_socket(int family, int type, int protocol)
{
	if (bad_type_flags(type))
		return -EINVAL;
	const int flags = type & (SOCK_CLOEXEC | SOCK_NONBLOCK);
	struct socket *sock;
	if (const int err = sock_create(family, type & SOCK_TYPE_MASK, protocol, &sock))
		return err;
	const int fd = sock_map_fd(sock, flags);
	if (fd < 0)
		sock_release(sock);
	return fd;
}

extern "C" long sys_socketpair(int family, int type, int protocol, int __user *usockvec)
{
	if (bad_type_flags(type))
		return -EINVAL;
	const int flags = type & (SOCK_CLOEXEC | SOCK_NONBLOCK);
	type &= SOCK_TYPE_MASK;

	struct socket *sock1, *sock2;
	if (int err = sock_create(family, type, protocol, &sock1))
		return err;
	if (int err = sock_create(family, type, protocol, &sock2)) {
		sock_release(sock1);
		return err;
	}
	int err = sock1->ops->socketpair(sock1, sock2);
	if (err < 0) {
		sock_release(sock2);
		sock_release(sock1);
		return err;
	}
	const int fd1 = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (fd1 < 0) {
		sock_release(sock2);
		sock_release(sock1);
		return fd1;
	}
	const int fd2 = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (fd2 < 0) {
		put_unused_fd(static_cast<unsigned int>(fd1));
		sock_release(sock2);
		sock_release(sock1);
		return fd2;
	}
	struct file *newfile1 = sock_alloc_file(sock1, flags, nullptr);
	if (IS_ERR(newfile1)) {
		put_unused_fd(static_cast<unsigned int>(fd1));
		put_unused_fd(static_cast<unsigned int>(fd2));
		sock_release(sock2);
		sock_release(sock1);
		return PTR_ERR(newfile1);
	}
	struct file *newfile2 = sock_alloc_file(sock2, flags, nullptr);
	if (IS_ERR(newfile2)) {
		fput(newfile1);
		put_unused_fd(static_cast<unsigned int>(fd1));
		put_unused_fd(static_cast<unsigned int>(fd2));
		sock_release(sock2);
		return PTR_ERR(newfile2);
	}
	if (put_user(fd1, &usockvec[0]) || put_user(fd2, &usockvec[1])) {
		fput(newfile1);
		fput(newfile2);
		put_unused_fd(static_cast<unsigned int>(fd1));
		put_unused_fd(static_cast<unsigned int>(fd2));
		return -EFAULT;
	}
	audit_fd_pair(fd1, fd2);
	fd_install(static_cast<unsigned int>(fd1), newfile1);
	fd_install(static_cast<unsigned int>(fd2), newfile2);
	return 0;
}

extern "C" long sys_bind(int fd, struct sockaddr __user *umyaddr, int addrlen)
{
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	struct __kernel_sockaddr_storage address;
	if (int err = move_addr_to_kernel(umyaddr, addrlen, &address))
		return err;
	if (int err = security_socket_bind(sock.get(), reinterpret_cast<struct sockaddr *>(&address), addrlen))
		return err;
	return sock.get()->ops->bind(sock.get(), reinterpret_cast<struct sockaddr *>(&address), addrlen);
}

extern "C" long sys_listen(int fd, int backlog)
{
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	if (static_cast<unsigned int>(backlog) > SOMAXCONN)
		backlog = SOMAXCONN;
	if (int err = security_socket_listen(sock.get(), backlog))
		return err;
	return sock.get()->ops->listen(sock.get(), backlog);
}

extern "C" long sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen, int flags)
{
	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	SocketRef ref(fd);
	struct socket *sock = ref.get();
	if (!sock)
		return ref.error();
	struct socket *newsock = sock_alloc();
	if (!newsock)
		return -ENFILE;
	newsock->type = sock->type;
	// Held as by every socket with operations: sock_release lets it go.
	newsock->ops = sock->ops;
	__module_get(newsock->ops->owner);
	if (const int err = security_socket_accept(sock, newsock)) {
		sock_release(newsock);
		return err;
	}

	const int newfd = get_unused_fd_flags(static_cast<unsigned int>(flags));
	if (newfd < 0) {
		sock_release(newsock);
		return newfd;
	}
	struct file *newfile = sock_alloc_file(newsock, flags, nullptr);
	if (IS_ERR(newfile)) {
		put_unused_fd(static_cast<unsigned int>(newfd));
		sock_release(newsock);
		return PTR_ERR(newfile);
	}
	int err = sock->ops->accept(sock, newsock, static_cast<int>(sock->file->f_flags));
	if (err >= 0 && upeer_sockaddr) {
		struct __kernel_sockaddr_storage address;
		int len;
		if (newsock->ops->getname(newsock, reinterpret_cast<struct sockaddr *>(&address), &len, 2) < 0)
			err = -ECONNABORTED;
		else
			err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
	}
	if (err < 0) {
		fput(newfile);
		put_unused_fd(static_cast<unsigned int>(newfd));
		return err;
	}
	fd_install(static_cast<unsigned int>(newfd), newfile);
	return newfd;
}

extern "C" long sys_accept(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen)
{
	return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

extern "C" long sys_connect(int fd, struct sockaddr __user *uservaddr, int addrlen)
{
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	struct __kernel_sockaddr_storage address;
	if (int err = move_addr_to_kernel(uservaddr, addrlen, &address))
		return err;
	if (int err = security_socket_connect(sock.get(), reinterpret_cast<struct sockaddr *>(&address), addrlen))
		return err;
	return sock.get()->ops->connect(sock.get(), reinterpret_cast<struct sockaddr *>(&address), addrlen,
					static_cast<int>(sock.file()->f_flags));
}

static long get_name(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len, int peer)
{
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	if (int err = peer ? security_socket_getpeername(sock.get()) : security_socket_getsockname(sock.get()))
		return err;
	struct __kernel_sockaddr_storage address;
	int len = 0;
	if (int err = sock.get()->ops->getname(sock.get(), reinterpret_cast<struct sockaddr *>(&address), &len, peer))
		return err;
	return move_addr_to_user(&address, len, usockaddr, usockaddr_len);
}

extern "C" long sys_getsockname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len)
{
	return get_name(fd, usockaddr, usockaddr_len, 0);
}

extern "C" long sys_getpeername(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len)
{
	return get_name(fd, usockaddr, usockaddr_len, 1);
}

extern "C" long sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
			   int addr_len)
{
	if (len > MESSAGE_MAX_BYTES)
		len = MESSAGE_MAX_BYTES;
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	struct iovec iov = {buff, len};
	struct __kernel_sockaddr_storage address;
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	if (addr) {
		if (int err = move_addr_to_kernel(addr, addr_len, &address))
			return err;
		msg.msg_name = &address;
		msg.msg_namelen = addr_len;
	}
	if (sock.file()->f_flags & O_NONBLOCK)
		flags |= MSG_NOWAIT;
	msg.msg_flags = flags;
	return sock_sendmsg(sock.get(), &msg, len);
}

extern "C" long sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, struct sockaddr __user *addr,
			     int __user *addr_len)
{
	if (size > MESSAGE_MAX_BYTES)
		size = MESSAGE_MAX_BYTES;
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	struct iovec iov = {ubuf, size};
	struct __kernel_sockaddr_storage address;
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_name = addr ? &address : nullptr;
	if (sock.file()->f_flags & O_NONBLOCK)
		flags |= MSG_NOWAIT;
	const int err = sock_recvmsg(sock.get(), &msg, size, static_cast<int>(flags));
	if (err >= 0 && addr) {
		if (int err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len))
			return err2;
	}
	return err;
}

extern "C" long sys_setsockopt(int fd, int level, int optname, char __user *optval, int optlen)
{
	if (optlen < 0)
		return -EINVAL;
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	if (int err = security_socket_setsockopt(sock.get(), level, optname))
		return err;
	if (level == SOL_SOCKET)
		return sock_setsockopt(sock.get(), level, optname, optval, static_cast<unsigned int>(optlen));
	return sock.get()->ops->setsockopt(sock.get(), level, optname, optval, static_cast<unsigned int>(optlen));
}

extern "C" long sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen)
{
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	if (int err = security_socket_getsockopt(sock.get(), level, optname))
		return err;
	if (level == SOL_SOCKET)
		return sock_getsockopt(sock.get(), level, optname, optval, optlen);
	return sock.get()->ops->getsockopt(sock.get(), level, optname, optval, optlen);
}

extern "C" long sys_shutdown(int fd, int how)
{
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	if (int err = security_socket_shutdown(sock.get(), how))
		return err;
	return sock.get()->ops->shutdown(sock.get(), how);
}

// ---- message calls ----

namespace {

enum class Direction { send, receive };

// A message header checked and copied in: the vector (on the stack up to
// eight entries), the name buffer and, for a send, the control data. Frees
// what it allocated when it goes. Control data longer than the stack
// buffer is option memory charged to the socket, so its length is bounded
// by the socket's option-memory limit, never by the general allocator.
class KernelMessage {
public:
	explicit KernelMessage(struct sock *sk) : sk_(sk) {}
	~KernelMessage()
	{
		if (iov_ != iovstack_)
			kfree(iov_);
		if (control_ != ctl_stack_)
			sock_kfree_s(sk_, control_, static_cast<int>(control_len_));
	}
	KernelMessage(const KernelMessage &) = delete;
	KernelMessage &operator=(const KernelMessage &) = delete;

	// The total length, or the error. A 32-bit header (compat) has 32-bit
	// pointers and sizes, and 32-bit vector entries and control messages.
	long copy_in(const void __user *umsg, Direction dir, bool compat)
	{
		struct user_msghdr u;
		if (compat) {
			if (int err = get_compat_msghdr(&msg, static_cast<const struct compat_msghdr __user *>(umsg)))
				return err;
			u.msg_name = msg.msg_name;
			u.msg_namelen = msg.msg_namelen;
			u.msg_iov = static_cast<struct iovec __user *>(static_cast<void __user *>(msg.msg_iov));
			u.msg_iovlen = msg.msg_iovlen;
			u.msg_control = msg.msg_control;
			u.msg_controllen = msg.msg_controllen;
		} else if (copy_from_user(&u, umsg, sizeof(u))) {
			return -EFAULT;
		}
		uname_ = u.msg_name;
		int namelen = u.msg_namelen;
		if (u.msg_name) {
			if (namelen < 0)
				return -EINVAL;
			if (namelen > static_cast<int>(sizeof(address_)))
				namelen = sizeof(address_);
		} else {
			namelen = 0;
		}
		if (u.msg_iovlen > UIO_MAXIOV)
			return -EMSGSIZE;
		if (u.msg_iovlen > UIO_FASTIOV) {
			iov_ = static_cast<struct iovec *>(kmalloc(sizeof(struct iovec) * u.msg_iovlen, GFP_KERNEL));
			if (!iov_)
				return -ENOMEM;
		}
		msg.msg_name = nullptr;
		msg.msg_namelen = 0;
		if (u.msg_name && namelen) {
			if (dir == Direction::send) {
				if (int err = move_addr_to_kernel(u.msg_name, namelen, &address_))
					return err;
			}
			msg.msg_name = &address_;
			msg.msg_namelen = namelen;
		}
		size_t total = 0;
		if (compat) {
			msg.msg_iov = u.msg_iov;
			const int got = verify_compat_iovec(&msg, iov_, nullptr, 0);
			if (got < 0)
				return got;
			total = static_cast<size_t>(got);
		} else {
			if (u.msg_iovlen && copy_from_user(iov_, u.msg_iov, sizeof(struct iovec) * u.msg_iovlen))
				return -EFAULT;
			msg.msg_iov = iov_;
			msg.msg_iovlen = u.msg_iovlen;
			for (size_t i = 0; i < u.msg_iovlen; i++) {
				const size_t room = MESSAGE_MAX_BYTES - total;
				if (iov_[i].iov_len > room)
					iov_[i].iov_len = room;
				total += iov_[i].iov_len;
			}
		}
		if (u.msg_controllen >= 0x80000000UL)
			return -ENOBUFS;
		msg.msg_control = u.msg_control;
		msg.msg_controllen = u.msg_controllen;
		if (dir == Direction::send && compat && u.msg_controllen) {
			if (int err = cmsghdr_from_user_compat_to_kern(&msg, sk_, ctl_stack_, sizeof(ctl_stack_)))
				return err;
			if (msg.msg_control != ctl_stack_) {
				control_ = static_cast<unsigned char *>(msg.msg_control);
				control_len_ = msg.msg_controllen;
			}
		} else if (dir == Direction::send && u.msg_controllen) {
			if (u.msg_controllen > CONTROL_STACK_BYTES) {
				// Below 2^31, so the length fits the charge.
				auto *control = static_cast<unsigned char *>(
					sock_kmalloc(sk_, static_cast<int>(u.msg_controllen), GFP_KERNEL));
				if (!control)
					return -ENOBUFS;
				control_ = control;
				control_len_ = u.msg_controllen;
			}
			if (copy_from_user(control_, u.msg_control, u.msg_controllen))
				return -EFAULT;
			msg.msg_control = control_;
		}
		return static_cast<long>(total);
	}

	struct msghdr msg = {};
	void __user *uname_ = nullptr;
	struct __kernel_sockaddr_storage address_;

private:
	struct sock *sk_;            // charged for control_ when not the stack buffer
	size_t control_len_ = 0;     // the charge
	struct iovec iovstack_[UIO_FASTIOV];
	struct iovec *iov_ = iovstack_;
	alignas(8) unsigned char ctl_stack_[CONTROL_STACK_BYTES];
	unsigned char *control_ = ctl_stack_;
};

// The destination of the previous message of one sendmmsg call. A length
// of all ones matches no message, so the first one is always checked.
struct used_address {
	struct __kernel_sockaddr_storage name;
	unsigned int name_len = ~0U;
};

bool same_destination(const struct used_address &used, const struct msghdr &msg)
{
	if (used.name_len != static_cast<unsigned int>(msg.msg_namelen))
		return false;
	return !msg.msg_namelen || !memcmp(&used.name, msg.msg_name, used.name_len);
}

// A header of either layout; which one is fixed by MSG_COMPAT32 in the flags.
// With a previous address, a message to the same destination as the one
// before it is not put to the security module again: it approved that
// destination already.
long do_sendmsg(struct socket *sock, struct file *file, void __user *umsg, unsigned int flags,
		struct used_address *used)
{
	KernelMessage km(sock->sk);
	const long total = km.copy_in(umsg, Direction::send, flags & MSG_COMPAT32);
	if (total < 0)
		return total;
	if (file->f_flags & O_NONBLOCK)
		flags |= MSG_NOWAIT;
	km.msg.msg_flags = flags & ~MSG_COMPAT32;
	const size_t size = static_cast<size_t>(total);
	if (!used)
		return sock_sendmsg(sock, &km.msg, size);
	if (same_destination(*used, km.msg))
		return sock_sendmsg_nosec(sock, &km.msg, size);
	const int err = sock_sendmsg(sock, &km.msg, size);
	if (err >= 0) {
		used->name_len = static_cast<unsigned int>(km.msg.msg_namelen);
		if (km.msg.msg_name)
			memcpy(&used->name, km.msg.msg_name, used->name_len);
	}
	return err;
}

long do_recvmsg(struct socket *sock, struct file *file, void __user *umsg, unsigned int flags)
{
	const bool compat = flags & MSG_COMPAT32;
	KernelMessage km(sock->sk);
	const long total = km.copy_in(umsg, Direction::receive, compat);
	if (total < 0)
		return total;
	auto *cmsg_start = static_cast<unsigned char __user *>(km.msg.msg_control);
	km.msg.msg_namelen = 0;
	// The families see MSG_COMPAT32 in the header only: put_cmsg and the
	// descriptor hand-over write 32-bit control messages for it.
	km.msg.msg_flags = flags & (MSG_FDS_CLOEXEC | MSG_COMPAT32);
	flags &= ~MSG_COMPAT32;
	if (file->f_flags & O_NONBLOCK)
		flags |= MSG_NOWAIT;
	const int len = sock_recvmsg(sock, &km.msg, static_cast<size_t>(total), static_cast<int>(flags));
	if (len < 0)
		return len;
	if (km.uname_) {
		int __user *namelen = compat ? &static_cast<struct compat_msghdr __user *>(umsg)->msg_namelen
					     : &static_cast<struct user_msghdr __user *>(umsg)->msg_namelen;
		if (int err = move_addr_to_user(&km.address_, km.msg.msg_namelen, km.uname_, namelen))
			return err;
	}
	const unsigned int out_flags = km.msg.msg_flags & ~MSG_COMPAT32;
	const size_t controllen = static_cast<size_t>(static_cast<unsigned char __user *>(km.msg.msg_control) - cmsg_start);
	if (compat) {
		auto __user *cm = static_cast<struct compat_msghdr __user *>(umsg);
		if (put_user(out_flags, &cm->msg_flags) || put_user(static_cast<u32>(controllen), &cm->msg_controllen))
			return -EFAULT;
		return len;
	}
	auto __user *um = static_cast<struct user_msghdr __user *>(umsg);
	if (put_user(out_flags, &um->msg_flags) || put_user(controllen, &um->msg_controllen))
		return -EFAULT;
	return len;
}

// Where the i-th header of a multi-message array and its length lie.
void __user *mmsg_header(void __user *mmsg, unsigned int i, bool compat)
{
	const size_t size = compat ? sizeof(struct compat_mmsghdr) : sizeof(struct mmsghdr);
	return static_cast<char __user *>(mmsg) + size * i;
}

unsigned int __user *mmsg_len(void __user *mmsg, unsigned int i, bool compat)
{
	const size_t offset = compat ? offsetof(struct compat_mmsghdr, msg_len) : offsetof(struct mmsghdr, msg_len);
	return reinterpret_cast<unsigned int __user *>(static_cast<char __user *>(mmsg_header(mmsg, i, compat)) + offset);
}

unsigned int __user *mmsg_flags(void __user *mmsg, unsigned int i, bool compat)
{
	const size_t offset = compat ? offsetof(struct compat_msghdr, msg_flags) : offsetof(struct user_msghdr, msg_flags);
	return reinterpret_cast<unsigned int __user *>(static_cast<char __user *>(mmsg_header(mmsg, i, compat)) + offset);
}

} // namespace

extern "C" long __sys_sendmsg(int fd, void __user *msg, unsigned int flags)
{
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	return do_sendmsg(sock.get(), sock.file(), msg, flags, nullptr);
}

extern "C" long __sys_recvmsg(int fd, void __user *msg, unsigned int flags)
{
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	return do_recvmsg(sock.get(), sock.file(), msg, flags);
}

extern "C" long sys_sendmsg(int fd, struct user_msghdr __user *msg, unsigned int flags)
{
	if (flags & MSG_COMPAT32)
		return -EINVAL;
	return __sys_sendmsg(fd, msg, flags);
}

extern "C" long sys_recvmsg(int fd, struct user_msghdr __user *msg, unsigned int flags)
{
	if (flags & MSG_COMPAT32)
		return -EINVAL;
	return __sys_recvmsg(fd, msg, flags);
}

extern "C" long __sys_sendmmsg(int fd, void __user *mmsg, unsigned int vlen, unsigned int flags)
{
	const bool compat = flags & MSG_COMPAT32;
	if (vlen > UIO_MAXIOV)
		vlen = UIO_MAXIOV;
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	struct used_address used;
	unsigned int datagrams = 0;
	long err = 0;
	for (; datagrams < vlen; datagrams++) {
		err = do_sendmsg(sock.get(), sock.file(), mmsg_header(mmsg, datagrams, compat), flags, &used);
		if (err < 0)
			break;
		if (put_user(static_cast<unsigned int>(err), mmsg_len(mmsg, datagrams, compat))) {
			err = -EFAULT;
			break;
		}
	}
	// A count sent hides a later error.
	if (datagrams)
		return datagrams;
	return err;
}

extern "C" long sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags)
{
	if (flags & MSG_COMPAT32)
		return -EINVAL;
	return __sys_sendmmsg(fd, mmsg, vlen, flags);
}

// The time-out is checked between messages only: a blocking receive of one
// message is not limited by it.
extern "C" long __sys_recvmmsg(int fd, void __user *mmsg, unsigned int vlen, unsigned int flags,
			       struct timespec *timeout)
{
	const bool compat = flags & MSG_COMPAT32;
	struct timespec end_time;
	if (timeout && poll_select_set_timeout(&end_time, timeout->tv_sec, timeout->tv_nsec))
		return -EINVAL;
	SocketRef sock(fd);
	if (!sock.get())
		return sock.error();
	struct sock *sk = sock.get()->sk;
	if (int err = sock_error(sk))
		return err;
	unsigned int datagrams = 0;
	long err = 0;
	while (datagrams < vlen) {
		err = do_recvmsg(sock.get(), sock.file(), mmsg_header(mmsg, datagrams, compat), flags & ~MSG_WAIT_FIRST);
		if (err < 0)
			break;
		if (put_user(static_cast<unsigned int>(err), mmsg_len(mmsg, datagrams, compat))) {
			err = -EFAULT;
			break;
		}
		datagrams++;
		if (flags & MSG_WAIT_FIRST)
			flags |= MSG_NOWAIT;
		if (timeout) {
			struct timespec now;
			ktime_get_ts(&now);
			*timeout = timespec_sub(end_time, now);
			if (timeout->tv_sec < 0) {
				timeout->tv_sec = timeout->tv_nsec = 0;
				break;
			}
			if (timeout->tv_nsec == 0 && timeout->tv_sec == 0)
				break;
		}
		unsigned int got;
		if (!get_user(got, mmsg_flags(mmsg, datagrams - 1, compat)) && (got & MSG_OOB))
			break;
	}
	if (err >= 0)
		return datagrams;
	if (datagrams == 0)
		return err;
	// The error waits for the next call.
	if (err != -EAGAIN)
		__atomic_store_n(&sk->sk_err, static_cast<int>(-err), __ATOMIC_SEQ_CST);
	return datagrams;
}

extern "C" long sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
			     struct timespec __user *timeout)
{
	if (flags & MSG_COMPAT32)
		return -EINVAL;
	if (!timeout)
		return __sys_recvmmsg(fd, mmsg, vlen, flags, nullptr);
	struct timespec ts;
	if (copy_from_user(&ts, timeout, sizeof(ts)))
		return -EFAULT;
	const long datagrams = __sys_recvmmsg(fd, mmsg, vlen, flags, &ts);
	if (datagrams > 0 && copy_to_user(timeout, &ts, sizeof(ts)))
		return -EFAULT;
	return datagrams;
}

extern "C" long sys_send(int fd, void __user *buff, size_t len, unsigned int flags)
{
	return sys_sendto(fd, buff, len, flags, nullptr, 0);
}

extern "C" long sys_recv(int fd, void __user *ubuf, size_t size, unsigned int flags)
{
	return sys_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}

namespace {

constexpr unsigned char AL(int n) { return static_cast<unsigned char>(n * sizeof(unsigned long)); }

// Bytes of arguments of each multiplexed call, one unsigned long to an
// argument; there is no call 0.
constexpr unsigned char nargs[21] = {
	0,     AL(3), AL(3), AL(3), AL(2), AL(3), AL(3), AL(3), AL(4), AL(4), AL(4),
	AL(6), AL(6), AL(2), AL(5), AL(5), AL(3), AL(3), AL(4), AL(5), AL(4),
};
static_assert(nargs[SYS_SENDMMSG] == 32 && nargs[SYS_RECVFROM] == 48);

template <typename T>
T __user *uarg(unsigned long a)
{
	return reinterpret_cast<T __user *>(a);
}

} // namespace

extern "C" long sys_socketcall(int call, unsigned long __user *args)
{
	if (call < SYS_SOCKET || call > SYS_SENDMMSG)
		return -EINVAL;
	const unsigned int len = nargs[call];
	if (len > sizeof(unsigned long) * 6)
		return -EINVAL;
	unsigned long a[6] = {};
	if (copy_from_user(a, args, len))
		return -EFAULT;
	if (!audit_dummy_context()) {
		if (int err = __audit_socketcall(static_cast<int>(len / sizeof(unsigned long)), a))
			return err;
	}
	const int a0 = static_cast<int>(a[0]);
	const int a1 = static_cast<int>(a[1]);
	const int a2 = static_cast<int>(a[2]);
	switch (call) {
	case SYS_SOCKET:
		return sys_socket(a0, a1, a2);
	case SYS_BIND:
		return sys_bind(a0, uarg<struct sockaddr>(a[1]), a2);
	case SYS_CONNECT:
		return sys_connect(a0, uarg<struct sockaddr>(a[1]), a2);
	case SYS_LISTEN:
		return sys_listen(a0, a1);
	case SYS_ACCEPT:
		return sys_accept4(a0, uarg<struct sockaddr>(a[1]), uarg<int>(a[2]), 0);
	case SYS_GETSOCKNAME:
		return sys_getsockname(a0, uarg<struct sockaddr>(a[1]), uarg<int>(a[2]));
	case SYS_GETPEERNAME:
		return sys_getpeername(a0, uarg<struct sockaddr>(a[1]), uarg<int>(a[2]));
	case SYS_SOCKETPAIR:
		return sys_socketpair(a0, a1, a2, uarg<int>(a[3]));
	case SYS_SEND:
		return sys_send(a0, uarg<void>(a[1]), a[2], static_cast<unsigned int>(a[3]));
	case SYS_RECV:
		return sys_recv(a0, uarg<void>(a[1]), a[2], static_cast<unsigned int>(a[3]));
	case SYS_SENDTO:
		return sys_sendto(a0, uarg<void>(a[1]), a[2], static_cast<unsigned int>(a[3]), uarg<struct sockaddr>(a[4]),
				  static_cast<int>(a[5]));
	case SYS_RECVFROM:
		return sys_recvfrom(a0, uarg<void>(a[1]), a[2], static_cast<unsigned int>(a[3]),
				    uarg<struct sockaddr>(a[4]), uarg<int>(a[5]));
	case SYS_SHUTDOWN:
		return sys_shutdown(a0, a1);
	case SYS_SETSOCKOPT:
		return sys_setsockopt(a0, a1, a2, uarg<char>(a[3]), static_cast<int>(a[4]));
	case SYS_GETSOCKOPT:
		return sys_getsockopt(a0, a1, a2, uarg<char>(a[3]), uarg<int>(a[4]));
	case SYS_SENDMSG:
		return sys_sendmsg(a0, uarg<struct user_msghdr>(a[1]), static_cast<unsigned int>(a[2]));
	case SYS_RECVMSG:
		return sys_recvmsg(a0, uarg<struct user_msghdr>(a[1]), static_cast<unsigned int>(a[2]));
	case SYS_ACCEPT4:
		return sys_accept4(a0, uarg<struct sockaddr>(a[1]), uarg<int>(a[2]), static_cast<int>(a[3]));
	case SYS_RECVMMSG:
		return sys_recvmmsg(a0, uarg<struct mmsghdr>(a[1]), static_cast<unsigned int>(a[2]),
				    static_cast<unsigned int>(a[3]), uarg<struct timespec>(a[4]));
	case SYS_SENDMMSG:
		return sys_sendmmsg(a0, uarg<struct mmsghdr>(a[1]), static_cast<unsigned int>(a[2]),
				    static_cast<unsigned int>(a[3]));
	}
	return -EINVAL;
}

// ---- file operations ----

static ssize_t sock_io(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, Direction dir)
{
	struct file *file = iocb->ki_filp;
	auto *sock = static_cast<struct socket *>(file->private_data);
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	// The families consume the vector: hand them a copy.
	struct iovec stack[UIO_FASTIOV];
	struct iovec *copy = stack;
	if (nr_segs > UIO_FASTIOV) {
		copy = static_cast<struct iovec *>(kmalloc(sizeof(struct iovec) * nr_segs, GFP_KERNEL));
		if (!copy)
			return -ENOMEM;
	}
	size_t total = 0;
	for (unsigned long i = 0; i < nr_segs; i++) {
		copy[i] = iov[i];
		const size_t room = MESSAGE_MAX_BYTES - total;
		if (copy[i].iov_len > room)
			copy[i].iov_len = room;
		total += copy[i].iov_len;
	}
	struct msghdr msg = {};
	msg.msg_iov = copy;
	msg.msg_iovlen = nr_segs;
	const unsigned int flags = (file->f_flags & O_NONBLOCK) ? static_cast<unsigned int>(MSG_NOWAIT) : 0U;
	ssize_t ret;
	if (dir == Direction::receive) {
		ret = total ? sock_recvmsg(sock, &msg, total, static_cast<int>(flags)) : 0;
	} else {
		msg.msg_flags = flags;
		if (sock->type == SOCK_SEQPACKET)
			msg.msg_flags |= MSG_EOR;
		ret = sock_sendmsg(sock, &msg, total);
	}
	if (copy != stack)
		kfree(copy);
	return ret;
}

static ssize_t sock_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	if (pos != 0)
		return -ESPIPE;
	return sock_io(iocb, iov, nr_segs, Direction::receive);
}

static ssize_t sock_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	if (pos != 0)
		return -ESPIPE;
	return sock_io(iocb, iov, nr_segs, Direction::send);
}

// The family's answer, with POLL_BUSY_FLAG when the socket can busy-poll,
// so that poll and select know to ask for a busy pass on their next round.
static unsigned int sock_poll(struct file *file, poll_table *wait)
{
	auto *sock = static_cast<struct socket *>(file->private_data);
	unsigned int busy_flag = 0;
	if (struct sock *sk = sock->sk; sk && sk_can_busy_loop(sk)) {
		busy_flag = POLL_BUSY_FLAG;
		if (wait && (poll_requested_events(wait) & POLL_BUSY_FLAG))
			sk_busy_loop(sk, 1); // one pass, without waiting
	}
	return busy_flag | sock->ops->poll(file, sock, wait);
}

static int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *sock = static_cast<struct socket *>(file->private_data);
	if (!sock->ops->mmap)
		return -ENODEV;
	return sock->ops->mmap(file, sock, vma);
}

// Received bytes moved into a pipe (splice from the socket).
static ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				unsigned int flags)
{
	auto *sock = static_cast<struct socket *>(file->private_data);
	if (!sock->ops->splice_read)
		return -EINVAL;
	return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

// ---- signal-driven I/O and ioctls ----

extern "C" int sock_wake_async(struct socket *sock, int how, int band)
{
	if (!sock || !sock->wq || !READ_ONCE(sock->wq->fasync_list))
		return -1;
	struct socket_wq *wq = sock->wq;
	switch (how) {
	case SOCK_WAKE_WAITD:
		// A reader already sleeping will see the data itself.
		if (!test_bit(SOCKF_ASYNC_WAITDATA, &sock->flags))
			kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_SPACE:
		// One signal per episode of missing room: only the waker that
		// clears the flag sends it.
		if (test_and_clear_bit(SOCKF_ASYNC_NOSPACE, &sock->flags))
			kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_IO:
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		kill_fasync(&wq->fasync_list, SIGURG, band);
		break;
	default:
		break;
	}
	return 0;
}
EXPORT_SYMBOL(sock_wake_async);

static int sock_fasync(int fd, struct file *filp, int on)
{
	auto *sock = static_cast<struct socket *>(filp->private_data);
	struct sock *sk = sock->sk;
	if (!sk)
		return -EINVAL;
	SockLockGuard guard(sk);
	const int err = fasync_helper(fd, filp, on, &sock->wq->fasync_list);
	// The flag lets the wakers skip the socket cheaply when nobody listens.
	if (sock->wq->fasync_list)
		sock_set_flag(sk, SOCK_FASYNC);
	else
		sock_reset_flag(sk, SOCK_FASYNC);
	return err < 0 ? err : 0;
}

namespace {

// One configuration hook that a loadable module installs: the module
// loaded on demand and the mutex every call and every change holds.
template <class Hook>
struct IoctlHook {
	Hook hook;
	struct mutex lock;
	const char *module;
};

constinit IoctlHook<int (*)(struct net *, unsigned int, void __user *)> br_ioctl = {
	nullptr, __MUTEX_INITIALIZER(br_ioctl.lock), "bridge"};
constinit IoctlHook<int (*)(struct net *, void __user *)> vlan_ioctl = {nullptr, __MUTEX_INITIALIZER(vlan_ioctl.lock),
									 "8021q"};
constinit IoctlHook<int (*)(unsigned int, void __user *)> dlci_ioctl = {nullptr, __MUTEX_INITIALIZER(dlci_ioctl.lock),
									 "dlci"};

template <class Hook>
void ioctl_hook_set(IoctlHook<Hook> &h, Hook hook)
{
	MutexGuard guard(h.lock);
	h.hook = hook;
}

// Loads the hook's module once if nobody installed the hook, then calls
// it under its mutex; -ENOPKG when it is still missing.
template <class Hook, class Call>
long ioctl_hook_call(IoctlHook<Hook> &h, Call call)
{
	if (!READ_ONCE(h.hook))
		request_module("%s", h.module);
	MutexGuard guard(h.lock);
	return h.hook ? call(h.hook) : -ENOPKG;
}

constexpr bool in_range(unsigned int cmd, unsigned int first, unsigned int last)
{
	return cmd >= first && cmd <= last;
}

} // namespace

extern "C" void brioctl_set(int (*hook)(struct net *, unsigned int, void __user *))
{
	ioctl_hook_set(br_ioctl, hook);
}
EXPORT_SYMBOL(brioctl_set);

extern "C" void vlan_ioctl_set(int (*hook)(struct net *, void __user *))
{
	ioctl_hook_set(vlan_ioctl, hook);
}
EXPORT_SYMBOL(vlan_ioctl_set);

extern "C" void dlci_ioctl_set(int (*hook)(unsigned int, void __user *))
{
	ioctl_hook_set(dlci_ioctl, hook);
}
EXPORT_SYMBOL(dlci_ioctl_set);

// The family first; what it does not know goes to the device layer, which
// refuses unknown commands with -ENOTTY.
extern "C" long sock_do_ioctl(struct net *net, struct socket *sock, unsigned int cmd, unsigned long arg)
{
	const int err = sock->ops->ioctl(sock, cmd, arg);
	if (err == -ENOIOCTLCMD)
		return dev_ioctl(net, cmd, reinterpret_cast<void __user *>(arg));
	return err;
}

extern "C" long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *sock = static_cast<struct socket *>(file->private_data);
	struct net *net = sock->sk ? sock_net(sock->sk) : current_net();
	void __user *argp = reinterpret_cast<void __user *>(arg);
	if (in_range(cmd, SIOCDEVPRIVATE, SIOCDEVPRIVATE_LAST) || in_range(cmd, SIOCIWFIRST, SIOCIWLAST))
		return dev_ioctl(net, cmd, argp);
	switch (cmd) {
	case FIOSETOWN:
	case SIOCSPGRP: {
		int owner;
		if (get_user(owner, static_cast<int __user *>(argp)))
			return -EFAULT;
		// Negative values name process groups.
		return f_setown(file, static_cast<unsigned long>(static_cast<long>(owner)), 1);
	}
	case FIOGETOWN:
	case SIOCGPGRP:
		return put_user(static_cast<int>(f_getown(file)), static_cast<int __user *>(argp)) ? -EFAULT : 0;
	case SIOCGIFBR:
	case SIOCSIFBR:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
		return ioctl_hook_call(br_ioctl, [&](auto hook) { return hook(net, cmd, argp); });
	case SIOCGIFVLAN:
	case SIOCSIFVLAN:
		return ioctl_hook_call(vlan_ioctl, [&](auto hook) { return hook(net, argp); });
	case SIOCADDDLCI:
	case SIOCDELDLCI:
		return ioctl_hook_call(dlci_ioctl, [&](auto hook) { return hook(cmd, argp); });
	default:
		return sock_do_ioctl(net, sock, cmd, arg);
	}
}

// Pages spliced or sent from a file to the socket (sendfile, splice).
static ssize_t sock_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *, int more)
{
	auto *sock = static_cast<struct socket *>(file->private_data);
	int flags = more;
	if (file->f_flags & O_NONBLOCK)
		flags |= static_cast<int>(MSG_NOWAIT);
	return kernel_sendpage(sock, page, offset, size, flags);
}

static int sock_close(struct inode *inode, struct file *)
{
	sock_release(SOCKET_I(inode));
	return 0;
}

// A socket reached through its /proc/PID/fd link cannot be opened again.
static int sock_no_open(struct inode *, struct file *)
{
	return -ENXIO;
}

extern "C" const struct file_operations socket_file_ops = {
	.llseek = no_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = sock_aio_read,
	.aio_write = sock_aio_write,
	.poll = sock_poll,
	.unlocked_ioctl = sock_ioctl,
	.compat_ioctl = compat_sock_ioctl,
	.mmap = sock_mmap,
	.open = sock_no_open,
	.release = sock_close,
	.fasync = sock_fasync,
	.sendpage = sock_sendpage,
	.splice_write = generic_splice_sendpage,
	.splice_read = sock_splice_read,
};

// A socket node in a file system cannot be opened.
extern "C" const struct file_operations bad_sock_fops = {
	.llseek = noop_llseek,
	.open = sock_no_open,
};

static int __init sock_init(void)
{
	// The setting root comes before any family registers its tables.
	if (const int err = net_sysctl_init())
		return err;
	// Packet buffers come first: every socket family allocates them.
	skb_init();
	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once);
	if (!sock_inode_cachep)
		return -ENOMEM;
	if (int err = register_filesystem(&sock_fs_type))
		return err;
	sock_mnt = kern_mount(&sock_fs_type);
	if (IS_ERR(sock_mnt)) {
		const int err = static_cast<int>(PTR_ERR(sock_mnt));
		unregister_filesystem(&sock_fs_type);
		return err;
	}
	if (const int err = netfilter_init())
		return err;
	ptp_classifier_init();
	return 0;
}
core_initcall(sock_init);
