// The hook table's registration rules, the exchange rename's two calls,
// the default answers of a few slots, flow labels, and securityfs entries
// made and removed from kernel code.
#include <initializer_list>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/inet_sock.h>
#include <varno/ipc_abi.h>
#include <varno/ktest.h>
#include <varno/ktest_security.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/msg.h>
#include <varno/namei.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/byteorder.h>
#include <varno/path.h>
#include <varno/rcupdate.h>
#include <varno/security.h>
#include <varno/net.h>
#include <varno/sched.h>
#include <varno/stat.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/filter.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

namespace {


struct path *rename_calls[4];
int rename_call_count;

int record_path_rename(struct path *old_dir, struct dentry *, struct path *new_dir, struct dentry *)
{
	if (rename_call_count < 4)
		rename_calls[rename_call_count] = old_dir;
	rename_call_count++;
	(void)new_dir;
	return 0;
}

int refuse_path_rename(struct path *, struct dentry *, struct path *, struct dentry *)
{
	rename_call_count++;
	return -EACCES;
}

// A module that labels flows: 42 from a socket, 43 from a packet, 44 from a
// connection request; it remembers whether a decode asked for every check.
int decode_ckall = -1;

void label_sk(struct sock *, u32 *secid) { *secid = 42; }

int label_skb(struct sk_buff *, u32 *secid, int ckall)
{
	decode_ckall = ckall;
	*secid = 43;
	return 0;
}

void label_req(const struct request_sock *, struct flowi *fl) { fl->u.__fl_common.flowic_secid = 44; }

// A module that refuses what is done to names beginning with "no", and
// counts the reads it was asked about.
bool refused(const struct dentry *dentry)
{
	return dentry && dentry->d_name.len >= 2 && !memcmp(dentry->d_name.name, "no", 2);
}

int refuse_path_mkdir(struct path *, struct dentry *dentry, umode_t) { return refused(dentry) ? -EACCES : 0; }
int refuse_inode_create(struct inode *, struct dentry *dentry, umode_t) { return refused(dentry) ? -EACCES : 0; }
int refuse_inode_unlink(struct inode *, struct dentry *dentry) { return refused(dentry) ? -EACCES : 0; }
int refuse_inode_setattr(struct dentry *dentry, struct iattr *) { return refused(dentry) ? -EPERM : 0; }
int refuse_file_open(struct file *file, const struct cred *)
{
	return refused(file->f_path.dentry) ? -EACCES : 0;
}

int refuse_socket_create(int, int type, int, int) { return type == SOCK_DGRAM ? -EACCES : 0; }
int refuse_socket_shutdown(struct socket *, int) { return -EPERM; }
int refuse_socket_getsockname(struct socket *) { return -EACCES; }

int reads_asked;
int count_file_permission(struct file *, int mask)
{
	if (mask & MAY_READ)
		reads_asked++;
	return 0;
}
// System V IPC: every object the module labels is given back to it, and
// its refusals reach the caller (types 7 and 9 mark messages it refuses to
// send or to show).
int ipc_blobs;
int count_msg_alloc(struct msg_msg *) { return ++ipc_blobs, 0; }
void count_msg_free(struct msg_msg *) { --ipc_blobs; }
int count_msq_alloc(struct msg_queue *) { return ++ipc_blobs, 0; }
void count_msq_free(struct msg_queue *) { --ipc_blobs; }
int count_sem_alloc(struct sem_array *) { return ++ipc_blobs, 0; }
void count_sem_free(struct sem_array *) { --ipc_blobs; }
int count_shm_alloc(struct shmid_kernel *) { return ++ipc_blobs, 0; }
void count_shm_free(struct shmid_kernel *) { --ipc_blobs; }
int refuse_msq_associate(struct msg_queue *, int) { return -EPERM; }
int refuse_msgsnd_type_7(struct msg_queue *, struct msg_msg *msg, int) { return msg->m_type == 7 ? -EPERM : 0; }
int refuse_msgrcv_type_9(struct msg_queue *, struct msg_msg *msg, struct task_struct *, long, int)
{
	return msg->m_type == 9 ? -EACCES : 0;
}
int refuse_msgctl_stat(struct msg_queue *msq, int cmd) { return cmd == IPC_STAT || (!msq && cmd == IPC_INFO) ? -EPERM : 0; }
int refuse_altering_semop(struct sem_array *, struct sembuf *, unsigned int, int alter) { return alter ? -EPERM : 0; }
int refuse_semctl_setval(struct sem_array *, int cmd) { return cmd == SETVAL ? -EPERM : 0; }
int refuse_shmat(struct shmid_kernel *, char *, int) { return -EPERM; }

// Sockets: each sock's blob comes back when the sock is freed; a refused
// packet never reaches the receive queue. Each test counts only the blobs
// it handed out, tagged with its own tally: socks of earlier tests and
// suites may be freed late (after a grace period, by a worker), while
// this test's module is in place.
struct SockTally {
	int blobs;
};
SockTally *sock_tally;
int count_sk_alloc(struct sock *sk, int, gfp_t)
{
	sk->sk_security = sock_tally;
	++sock_tally->blobs;
	return 0;
}
void count_sk_free(struct sock *sk)
{
	if (sk->sk_security != sock_tally)
		return;
	sk->sk_security = nullptr;
	--sock_tally->blobs;
}
// Gives ops the blob hooks, counting into tally from now on.
void count_sock_blobs(struct security_operations &ops, SockTally &tally)
{
	ops.sk_alloc_security = count_sk_alloc;
	ops.sk_free_security = count_sk_free;
	sock_tally = &tally;
}
int refuse_sock_rcv_skb(struct sock *, struct sk_buff *) { return -EPERM; }

// The TCP handshake: each step the module is told of, counted.
int conn_requests, children_cloned, request_flows, established, synacks_owned;
int count_conn_request(struct sock *, struct sk_buff *, struct request_sock *) { return ++conn_requests, 0; }
void count_csk_clone(struct sock *, const struct request_sock *) { ++children_cloned; }
void count_req_flow(const struct request_sock *, struct flowi *) { ++request_flows; }
void count_established(struct sock *, struct sk_buff *) { ++established; }
void count_owned_by(struct sk_buff *, struct sock *) { ++synacks_owned; }

// Local datagrams carry their sender's label to a receiver that asks for
// it; the module names label 7 "label7".
int label_sender(struct socket *, struct sk_buff *, u32 *secid) { return *secid = 7, 0; }
int name_label(u32 secid, char **secdata, u32 *seclen)
{
	static char text[] = "label?";
	text[5] = static_cast<char>('0' + secid % 10);
	*secdata = text;
	*seclen = sizeof(text) - 1;
	return 0;
}
int peer_labels_released;
void release_label(char *, u32) { ++peer_labels_released; }

} // namespace

KTEST(security, local_datagrams_carry_the_senders_label)
{
	static struct security_operations ops = {.name = "ktest10"};
	static SockTally tally;
	count_sock_blobs(ops, tally);
	ops.socket_getpeersec_dgram = label_sender;
	ops.secid_to_secctx = name_label;
	ops.release_secctx = release_label;
	peer_labels_released = 0;
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);
	{
		KernelAddrLimitGuard kds;
		int sv[2];
		KT_ASSERT(sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
		// Local sockets are made through the common allocator too.
		KT_EXPECT_EQ(tally.blobs, 2);
		int on = 1;
		KT_EXPECT_EQ(sys_setsockopt(sv[1], SOL_SOCKET, SO_PASSSEC, reinterpret_cast<char *>(&on), sizeof(on)), 0);
		char c = 'x';
		KT_EXPECT_EQ(sys_sendto(sv[0], &c, 1, 0, nullptr, 0), 1);
		struct iovec iov = {&c, 1};
		alignas(struct cmsghdr) char control[64] = {};
		struct user_msghdr msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
		KT_EXPECT_EQ(sys_recvmsg(sv[1], &msg, 0), 1);
		const auto *cm = reinterpret_cast<const struct cmsghdr *>(control);
		KT_EXPECT_EQ(cm->cmsg_level, SOL_SOCKET);
		KT_EXPECT_EQ(cm->cmsg_type, SCM_SECURITY);
		KT_EXPECT_EQ(cm->cmsg_len, sizeof(struct cmsghdr) + 6);
		KT_EXPECT_EQ(memcmp(control + sizeof(struct cmsghdr), "label7", 6), 0);
		KT_EXPECT_EQ(peer_labels_released, 1);
		sys_close(static_cast<unsigned int>(sv[0]));
		sys_close(static_cast<unsigned int>(sv[1]));
	}
	// A kernel thread's last file references are put by a worker.
	flush_delayed_fput();
	rcu_barrier();
	KT_EXPECT_EQ(tally.blobs, 0);
}

// Manual: it brings lo up.
KTEST_MANUAL(security, tcp_handshake_goes_to_the_module)
{
	{
		RtnlGuard rtnl;
		struct net_device *lo = init_net.loopback_dev;
		KT_ASSERT_EQ(dev_change_flags(lo, lo->flags | IFF_UP), 0);
	}
	static struct security_operations ops = {.name = "ktest9"};
	ops.inet_conn_request = count_conn_request;
	ops.inet_csk_clone = count_csk_clone;
	ops.req_classify_flow = count_req_flow;
	ops.inet_conn_established = count_established;
	ops.skb_owned_by = count_owned_by;
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);
	struct socket *lsock, *csock, *asock;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &lsock), 0);
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &csock), 0);
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &asock), 0);
	{
		KernelAddrLimitGuard kds;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(0x7f000001);
		auto *addr = reinterpret_cast<struct sockaddr *>(&sin);
		KT_EXPECT_EQ(lsock->ops->bind(lsock, addr, sizeof(sin)), 0);
		KT_EXPECT_EQ(lsock->ops->listen(lsock, 4), 0);
		int len = sizeof(sin);
		KT_EXPECT_EQ(lsock->ops->getname(lsock, addr, &len, 0), 0);
		KT_EXPECT_EQ(csock->ops->connect(csock, addr, sizeof(sin), 0), 0);
		KT_EXPECT_EQ(lsock->ops->accept(lsock, asock, 0), 0);
	}
	KT_EXPECT_EQ(conn_requests, 1);
	// Classified twice: the SYN-ACK's route and the child's own.
	KT_EXPECT_EQ(request_flows, 2);
	KT_EXPECT_EQ(synacks_owned, 1);
	KT_EXPECT_EQ(children_cloned, 1);
	KT_EXPECT_EQ(established, 1);
	sock_release(csock);
	sock_release(asock);
	sock_release(lsock);
}

KTEST(security, sockets_and_their_packets_go_to_the_module)
{
	static struct security_operations ops = {.name = "ktest8"};
	static SockTally tally;
	count_sock_blobs(ops, tally);
	ops.socket_sock_rcv_skb = refuse_sock_rcv_skb;
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);
	struct socket *sock;
	KT_EXPECT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &sock), 0);
	KT_EXPECT_EQ(tally.blobs, 1);
	if (tally.blobs == 1) {
		// The module's refusal comes before any socket filter.
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KT_EXPECT(skb != nullptr);
		if (skb) {
			KT_EXPECT_EQ(sk_filter(sock->sk, skb), -EPERM);
			kfree_skb(skb);
		}
		{
			KernelAddrLimitGuard kds;
			char label[16];
			int len = sizeof(label);
			// No module gives a peer context.
			KT_EXPECT_EQ(sock_getsockopt(sock, SOL_SOCKET, SO_PEERSEC, label, &len), -ENOPROTOOPT);
		}
		sock_release(sock);
	}
	rcu_barrier();
	KT_EXPECT_EQ(tally.blobs, 0);
}

// The control sockets of ICMP and TCP are made and freed outside the
// ordinary socket release: their blobs come back to the module all the same.
KTEST(security, control_socket_gives_its_blob_back)
{
	static struct security_operations ops = {.name = "ktest11"};
	static SockTally tally;
	count_sock_blobs(ops, tally);
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);
	struct sock *sk = nullptr;
	KT_EXPECT_EQ(inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_ICMP, &init_net), 0);
	KT_EXPECT_EQ(tally.blobs, 1);
	inet_ctl_sock_destroy(sk);
	rcu_barrier();
	KT_EXPECT_EQ(tally.blobs, 0);
}

KTEST(security, system_v_ipc_asks_the_module)
{
	static struct security_operations ops = {.name = "ktest7"};
	ops.msg_msg_alloc_security = count_msg_alloc;
	ops.msg_msg_free_security = count_msg_free;
	ops.msg_queue_alloc_security = count_msq_alloc;
	ops.msg_queue_free_security = count_msq_free;
	ops.sem_alloc_security = count_sem_alloc;
	ops.sem_free_security = count_sem_free;
	ops.shm_alloc_security = count_shm_alloc;
	ops.shm_free_security = count_shm_free;
	ops.msg_queue_associate = refuse_msq_associate;
	ops.msg_queue_msgsnd = refuse_msgsnd_type_7;
	ops.msg_queue_msgrcv = refuse_msgrcv_type_9;
	ops.msg_queue_msgctl = refuse_msgctl_stat;
	ops.sem_semop = refuse_altering_semop;
	ops.sem_semctl = refuse_semctl_setval;
	ops.shm_shmat = refuse_shmat;
	ipc_blobs = 0;
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);
	KernelAddrLimitGuard kds;
	constexpr key_t key = 0x5ec7e57;
	long q = sys_msgget(key, IPC_CREAT | IPC_EXCL | 0600);
	KT_EXPECT(q >= 0);
	// Found by key: the module refuses the association.
	KT_EXPECT_EQ(sys_msgget(key, 0600), -EPERM);
	struct {
		long type;
		char text[8];
	} m = {7, "refused"};
	KT_EXPECT_EQ(sys_msgsnd(static_cast<int>(q), &m, sizeof(m.text), IPC_NOWAIT), -EPERM);
	m.type = 9;
	KT_EXPECT_EQ(sys_msgsnd(static_cast<int>(q), &m, sizeof(m.text), IPC_NOWAIT), 0);
	// The queued message is hidden from every search.
	KT_EXPECT_EQ(sys_msgrcv(static_cast<int>(q), &m, sizeof(m.text), 0, IPC_NOWAIT), -ENOMSG);
	struct msqid64_ds ds;
	KT_EXPECT_EQ(sys_msgctl(static_cast<int>(q), IPC_STAT, &ds), -EPERM);
	struct msginfo info;
	KT_EXPECT_EQ(sys_msgctl(0, IPC_INFO, &info), -EPERM);
	KT_EXPECT_EQ(sys_msgctl(static_cast<int>(q), IPC_RMID, nullptr), 0);

	long sem = sys_semget(IPC_PRIVATE, 1, 0600);
	KT_EXPECT(sem >= 0);
	struct sembuf up = {0, 1, IPC_NOWAIT}, zero = {0, 0, IPC_NOWAIT};
	KT_EXPECT_EQ(sys_semop(static_cast<int>(sem), &up, 1), -EPERM);
	KT_EXPECT_EQ(sys_semop(static_cast<int>(sem), &zero, 1), 0);
	// A refused SETVAL reads as a permission refusal.
	KT_EXPECT_EQ(sys_semctl(static_cast<int>(sem), 0, SETVAL, 1), -EACCES);
	KT_EXPECT_EQ(sys_semctl(static_cast<int>(sem), 0, IPC_RMID, 0), 0);

	long shm = sys_shmget(IPC_PRIVATE, 4096, 0600);
	KT_EXPECT(shm >= 0);
	KT_EXPECT_EQ(sys_shmat(static_cast<int>(shm), nullptr, 0), -EPERM);
	KT_EXPECT_EQ(sys_shmctl(static_cast<int>(shm), IPC_RMID, nullptr), 0);

	// Every blob the module gave out came back once the objects went (the
	// objects themselves after a grace period).
	rcu_barrier();
	KT_EXPECT_EQ(ipc_blobs, 0);
}

KTEST(security, second_registration_is_refused_and_completed)
{
	static struct security_operations first = {.name = "ktest1"};
	static struct security_operations second = {.name = "ktest2"};
	KT_EXPECT_EQ(register_security(nullptr), -EINVAL);
	registered_module module(&first);
	KT_ASSERT_EQ(module.error(), 0);
	KT_EXPECT_EQ(register_security(&second), -EAGAIN);
	module.reset();
	// Both tables came back complete.
	KT_EXPECT(first.capable == security_default_hooks.capable);
	KT_EXPECT(second.inode_getsecurity == security_default_hooks.inode_getsecurity);
	KT_EXPECT(second.audit_rule_free == security_default_hooks.audit_rule_free);
}

KTEST(security, exchange_rename_asks_about_both_directions)
{
	static struct security_operations ops = {.name = "ktest3"};
	ops.path_rename = record_path_rename;
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);
	struct path a = {}, b = {};
	struct dentry da = {}, db = {};
	rename_call_count = 0;
	KT_EXPECT_EQ(security_path_rename(&a, &da, &b, &db, RENAME_EXCHANGE), 0);
	KT_EXPECT_EQ(rename_call_count, 2);
	KT_EXPECT(rename_calls[0] == &b); // the swapped pair first
	KT_EXPECT(rename_calls[1] == &a);
	rename_call_count = 0;
	KT_EXPECT_EQ(security_path_rename(&a, &da, &b, &db, 0), 0);
	KT_EXPECT_EQ(rename_call_count, 1);
	// A refusal of the swapped call stops the second.
	ops.path_rename = refuse_path_rename;
	rename_call_count = 0;
	KT_EXPECT_EQ(security_path_rename(&a, &da, &b, &db, RENAME_EXCHANGE), -EACCES);
	KT_EXPECT_EQ(rename_call_count, 1);
}

KTEST(security, default_answers)
{
	const struct security_operations &d = security_default_hooks;
	KT_EXPECT_EQ(d.inode_getsecurity(nullptr, "x", nullptr, false), -EOPNOTSUPP);
	KT_EXPECT_EQ(d.getprocattr(nullptr, nullptr, nullptr), -EINVAL);
	KT_EXPECT_EQ(d.socket_getpeersec_dgram(nullptr, nullptr, nullptr), -ENOPROTOOPT);
	KT_EXPECT_EQ(d.xfrm_state_pol_flow_match(nullptr, nullptr, nullptr), 1);
	KT_EXPECT_EQ(d.file_permission(nullptr, MAY_READ), 0);
	u32 secid = 7;
	KT_EXPECT_EQ(d.secctx_to_secid(nullptr, 0, &secid), 0);
	KT_EXPECT_EQ(secid, 0u);
	char *buffer = reinterpret_cast<char *>(1);
	KT_EXPECT_EQ(d.key_getsecurity(nullptr, &buffer), 0);
	KT_EXPECT(buffer == nullptr);
	struct security_mnt_opts opts = {};
	KT_EXPECT_EQ(d.sb_set_mnt_opts(nullptr, &opts, 0, nullptr), 0);
	opts.num_mnt_opts = 1;
	KT_EXPECT_EQ(d.sb_set_mnt_opts(nullptr, &opts, 0, nullptr), -EOPNOTSUPP);
	// A private inode bypasses the module.
	struct inode inode = {};
	inode.i_flags = S_PRIVATE;
	KT_EXPECT_EQ(security_inode_getsecurity(&inode, "x", nullptr, false), -EOPNOTSUPP);
	KT_EXPECT_EQ(security_inode_permission(&inode, MAY_READ), 0);
}

KTEST(security, flows_take_the_modules_label)
{
	struct flowi4 fl4;
	flowi4_init_output(&fl4, 0, 0, 0, 0, 6, 0, 0x0100007f, 0x0100007f, 80, 1024);
	// Without a module a flow stays unlabelled.
	security_sk_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	security_skb_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	security_req_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	KT_EXPECT_EQ(fl4.flowi4_secid, 0u);

	static struct security_operations ops = {.name = "ktest4"};
	ops.sk_getsecid = label_sk;
	ops.xfrm_decode_session = label_skb;
	ops.req_classify_flow = label_req;
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);
	security_sk_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	KT_EXPECT_EQ(fl4.flowi4_secid, 42u);
	security_skb_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	KT_EXPECT_EQ(fl4.flowi4_secid, 43u);
	KT_EXPECT_EQ(decode_ckall, 0); // a reply flow asks for no full check
	security_req_classify_flow(nullptr, flowi4_to_flowi(&fl4));
	KT_EXPECT_EQ(fl4.flowi4_secid, 44u);
	// The label lands in the common part, so the rest of the key is intact.
	KT_EXPECT_EQ(fl4.flowi4_proto, 6);
	KT_EXPECT_EQ(fl4.daddr, 0x0100007fu);
	KT_EXPECT_EQ(fl4.fl4_dport, 80);
	u32 secid = 0;
	KT_EXPECT_EQ(security_xfrm_decode_session(nullptr, &secid), 0);
	KT_EXPECT_EQ(secid, 43u);
	KT_EXPECT_EQ(decode_ckall, 1);
}

// The file-system calls ask the module, which can refuse each of them.
KTEST(security, file_system_calls_ask_the_module)
{
	if (!current->fs || !current->fs->root.mnt)
		KT_SKIP("no root file system");
	KernelAddrLimitGuard kds;
	if (sys_mkdir("/sec_kt", 0755))
		KT_SKIP("the root file system cannot hold the fixtures");
	KT_ASSERT(sys_mknod("/sec_kt/no_open", S_IFREG | 0644, 0) == 0);
	KT_ASSERT(sys_mknod("/sec_kt/no_unlink", S_IFREG | 0644, 0) == 0);

	static struct security_operations ops = {.name = "ktest5"};
	ops.path_mkdir = refuse_path_mkdir;
	ops.inode_create = refuse_inode_create;
	ops.inode_unlink = refuse_inode_unlink;
	ops.inode_setattr = refuse_inode_setattr;
	ops.file_open = refuse_file_open;
	ops.file_permission = count_file_permission;
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);
	KT_EXPECT_EQ(sys_mkdir("/sec_kt/no_dir", 0755), -EACCES);
	KT_EXPECT_EQ(sys_mkdir("/sec_kt/dir", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/sec_kt/no_file", S_IFREG | 0644, 0), -EACCES);
	KT_EXPECT_EQ(sys_open("/sec_kt/no_create", O_CREAT | O_WRONLY, 0644), -EACCES);
	KT_EXPECT_EQ(sys_open("/sec_kt/no_open", O_RDONLY, 0), -EACCES);
	KT_EXPECT_EQ(sys_unlink("/sec_kt/no_unlink"), -EACCES);
	KT_EXPECT_EQ(sys_chmod("/sec_kt/no_open", 0600), -EPERM);
	long fd = sys_open("/sec_kt/file", O_CREAT | O_RDWR, 0644);
	KT_EXPECT(fd >= 0);
	if (fd >= 0) {
		char c;
		reads_asked = 0;
		KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), &c, 1), 0);
		KT_EXPECT_EQ(reads_asked, 1);
		sys_close(static_cast<unsigned int>(fd));
	}
	module.reset();

	// Nothing the module refused was made or removed.
	struct kstat st;
	KT_EXPECT_EQ(vfs_stat("/sec_kt/no_dir", &st), -ENOENT);
	KT_EXPECT_EQ(vfs_stat("/sec_kt/no_file", &st), -ENOENT);
	KT_EXPECT_EQ(vfs_stat("/sec_kt/no_create", &st), -ENOENT);
	KT_EXPECT_EQ(vfs_stat("/sec_kt/no_unlink", &st), 0);
	KT_EXPECT_EQ(vfs_stat("/sec_kt/no_open", &st), 0);
	KT_EXPECT_EQ(st.mode & 07777, 0644);
	for (const char *f : {"/sec_kt/no_open", "/sec_kt/no_unlink", "/sec_kt/file"})
		sys_unlink(f);
	sys_rmdir("/sec_kt/dir");
	sys_rmdir("/sec_kt");
}

KTEST(security, socket_calls_ask_the_module)
{
	static struct security_operations ops = {.name = "ktest6"};
	ops.socket_create = refuse_socket_create;
	ops.socket_shutdown = refuse_socket_shutdown;
	ops.socket_getsockname = refuse_socket_getsockname;
	registered_module module(&ops);
	KT_ASSERT_EQ(module.error(), 0);
	KT_EXPECT_EQ(sys_socket(AF_UNIX, SOCK_DGRAM, 0), -EACCES);
	long fd = sys_socket(AF_UNIX, SOCK_STREAM, 0);
	KT_EXPECT(fd >= 0);
	if (fd >= 0) {
		KernelAddrLimitGuard kds;
		struct __kernel_sockaddr_storage addr;
		int len = sizeof(addr);
		// How 2: both directions.
		KT_EXPECT_EQ(sys_shutdown(static_cast<int>(fd), 2), -EPERM);
		KT_EXPECT_EQ(sys_getsockname(static_cast<int>(fd), reinterpret_cast<struct sockaddr *>(&addr), &len),
			     -EACCES);
		sys_close(static_cast<unsigned int>(fd));
	}
	module.reset();
	fd = sys_socket(AF_UNIX, SOCK_DGRAM, 0);
	KT_EXPECT(fd >= 0);
	if (fd >= 0)
		sys_close(static_cast<unsigned int>(fd));
}

KTEST(security, securityfs_create_duplicate_and_remove)
{
	struct dentry *dir = securityfs_create_dir("ktest", nullptr);
	KT_ASSERT(!IS_ERR(dir));
	KT_EXPECT(S_ISDIR(dir->d_inode->i_mode));
	static const struct file_operations fops = {};
	int data;
	// A character-device mode becomes a regular file with the same bits.
	struct dentry *file = securityfs_create_file("status", S_IFCHR | 0440, dir, &data, &fops);
	KT_ASSERT(!IS_ERR(file));
	KT_EXPECT_EQ(file->d_inode->i_mode, static_cast<umode_t>(S_IFREG | 0440));
	KT_EXPECT(file->d_inode->i_private == &data);
	struct dentry *again = securityfs_create_file("status", 0440, dir, nullptr, &fops);
	KT_EXPECT_EQ(PTR_ERR(again), -EEXIST);
	KT_EXPECT(file->d_inode != nullptr); // the first entry stays
	KT_EXPECT_EQ(PTR_ERR(securityfs_create_dir("ktest", nullptr)), -EEXIST);
	securityfs_remove(file);
	securityfs_remove(dir);
	// The name is free again.
	dir = securityfs_create_dir("ktest", nullptr);
	KT_ASSERT(!IS_ERR(dir));
	securityfs_remove(dir);
	securityfs_remove(nullptr);
	securityfs_remove(static_cast<struct dentry *>(ERR_PTR(-ENOMEM)));
}

// A file still open when it is removed (its open holds the dentry) is gone
// from its directory at once, so the directory can be removed after it.
KTEST(security, securityfs_removes_a_file_still_open)
{
	struct dentry *dir = securityfs_create_dir("ktest_open", nullptr);
	KT_ASSERT(!IS_ERR(dir));
	static const struct file_operations fops = {};
	struct dentry *file = securityfs_create_file("status", 0444, dir, nullptr, &fops);
	KT_ASSERT(!IS_ERR(file));
	struct dentry *held = dget(file);
	securityfs_remove(file);
	KT_EXPECT(d_unhashed(held));
	KT_EXPECT(simple_empty(dir));
	securityfs_remove(dir);
	// The directory went: its name can be made again.
	struct dentry *again = securityfs_create_dir("ktest_open", nullptr);
	KT_EXPECT(!IS_ERR(again));
	securityfs_remove(again);
	dput(held);
}

// Loadable security modules publish their files on securityfs and keep the
// capability rules for mappings beneath their own: both must resolve from
// a module.
KTEST(security, securityfs_and_mapping_rules_reach_modules)
{
	const struct {
		const char *name;
		const void *address;
	} exported[] = {
		{"securityfs_create_file", reinterpret_cast<const void *>(&securityfs_create_file)},
		{"securityfs_create_dir", reinterpret_cast<const void *>(&securityfs_create_dir)},
		{"securityfs_remove", reinterpret_cast<const void *>(&securityfs_remove)},
		{"cap_mmap_addr", reinterpret_cast<const void *>(&cap_mmap_addr)},
		{"cap_mmap_file", reinterpret_cast<const void *>(&cap_mmap_file)},
	};
	for (const auto &e : exported) {
		void *found = __symbol_get(e.name);
		KT_EXPECT(found == e.address);
		if (found)
			__symbol_put(e.name);
	}
}
