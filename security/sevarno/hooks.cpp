// SEVarno's hook table and start-up: the module registers with the
// security framework when "security=sevarno" chooses it, labels the boot
// task "kernel" and starts permissive unless "enforcing=" says otherwise.
// No policy is loaded here: until the first load the security server
// grants everything and superblocks wait for sevarno_complete_init.
#include <varno/cred.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <uapi/varno/personality.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/net_hooks.h"
#include "include/netif.h"
#include "include/netnode.h"
#include "include/netport.h"
#include "include/objsec.h"
#include "include/security.h"
#include "sevarnofs.h"

// Written only by start-up, before any user task runs.
int sevarno_enabled = 1;
// Set by "enforcing=" and later by the control file system's enforce file;
// read without a lock, as every reader takes the value it sees.
int sevarno_enforcing = 0;
int default_noexec = 0;
struct kmem_cache *sel_inode_cache;

namespace {

// "enforcing=N": any base (0x hexadecimal, leading 0 octal); a value that
// is no number leaves the mode as it was. Always handled.
int __init enforcing_setup(char *str)
{
	unsigned long enforcing;
	if (str && !kstrtoul(str, 0, &enforcing))
		sevarno_enforcing = enforcing ? 1 : 0;
	return 1;
}

} // namespace
__setup("enforcing=", enforcing_setup);

// The 173 hooks of the module, by the file that defines them; the
// framework's defaults fill the other slots.
constinit struct security_operations sevarno_ops = [] {
	struct security_operations ops{};
	constexpr char name[] = "sevarno";
	for (size_t i = 0; i < sizeof(name); ++i)
		ops.name[i] = name[i];
	// Superblocks and mounts.
	ops.sb_alloc_security = sevarno_sb_alloc_security;
	ops.sb_free_security = sevarno_sb_free_security;
	ops.sb_copy_data = sevarno_sb_copy_data;
	ops.sb_remount = sevarno_sb_remount;
	ops.sb_kern_mount = sevarno_sb_kern_mount;
	ops.sb_show_options = sevarno_sb_show_options;
	ops.sb_statfs = sevarno_sb_statfs;
	ops.sb_mount = sevarno_mount;
	ops.sb_umount = sevarno_umount;
	ops.sb_set_mnt_opts = sevarno_set_mnt_opts;
	ops.sb_clone_mnt_opts = sevarno_sb_clone_mnt_opts;
	ops.sb_parse_opts_str = sevarno_parse_opts_str;
	// Inode labels.
	ops.dentry_init_security = sevarno_dentry_init_security;
	ops.inode_alloc_security = sevarno_inode_alloc_security;
	ops.inode_free_security = sevarno_inode_free_security;
	ops.inode_init_security = sevarno_inode_init_security;
	ops.inode_post_setxattr = sevarno_inode_post_setxattr;
	ops.inode_getsecurity = sevarno_inode_getsecurity;
	ops.inode_setsecurity = sevarno_inode_setsecurity;
	ops.inode_listsecurity = sevarno_inode_listsecurity;
	ops.inode_getsecid = sevarno_inode_getsecid;
	ops.task_to_inode = sevarno_task_to_inode;
	ops.d_instantiate = sevarno_d_instantiate;
	ops.ismaclabel = sevarno_ismaclabel;
	ops.secid_to_secctx = sevarno_secid_to_secctx;
	ops.secctx_to_secid = sevarno_secctx_to_secid;
	ops.release_secctx = sevarno_release_secctx;
	ops.inode_notifysecctx = sevarno_inode_notifysecctx;
	ops.inode_setsecctx = sevarno_inode_setsecctx;
	ops.inode_getsecctx = sevarno_inode_getsecctx;
	// Audit rules.
	ops.audit_rule_init = sevarno_audit_rule_init;
	ops.audit_rule_known = sevarno_audit_rule_known;
	ops.audit_rule_match = sevarno_audit_rule_match;
	ops.audit_rule_free = sevarno_audit_rule_free;
	// Processes, credentials and execution; files and inodes; IPC and keys.
	// The execution, file and inode slots, and kernel_create_files_as,
	// read inode blobs and come with the inode labelling slots.
	ops.ptrace_access_check = sevarno_ptrace_access_check;
	ops.ptrace_traceme = sevarno_ptrace_traceme;
	ops.capget = sevarno_capget;
	ops.capset = sevarno_capset;
	ops.capable = sevarno_capable;
	ops.syslog = sevarno_syslog;
	ops.vm_enough_memory = sevarno_vm_enough_memory;
	ops.task_create = sevarno_task_create;
	ops.cred_alloc_blank = sevarno_cred_alloc_blank;
	ops.cred_free = sevarno_cred_free;
	ops.cred_prepare = sevarno_cred_prepare;
	ops.cred_transfer = sevarno_cred_transfer;
	ops.kernel_act_as = sevarno_kernel_act_as;
	ops.kernel_module_request = sevarno_kernel_module_request;
	ops.task_setpgid = sevarno_task_setpgid;
	ops.task_getpgid = sevarno_task_getpgid;
	ops.task_getsid = sevarno_task_getsid;
	ops.task_getsecid = sevarno_task_getsecid;
	ops.task_setnice = sevarno_task_setnice;
	ops.task_setioprio = sevarno_task_setioprio;
	ops.task_getioprio = sevarno_task_getioprio;
	ops.task_setrlimit = sevarno_task_setrlimit;
	ops.task_setscheduler = sevarno_task_setscheduler;
	ops.task_getscheduler = sevarno_task_getscheduler;
	ops.task_movememory = sevarno_task_movememory;
	ops.task_kill = sevarno_task_kill;
	ops.task_wait = sevarno_task_wait;
	ops.getprocattr = sevarno_getprocattr;
	ops.setprocattr = sevarno_setprocattr;
	ops.ipc_permission = sevarno_ipc_permission;
	ops.ipc_getsecid = sevarno_ipc_getsecid;
	ops.msg_msg_alloc_security = sevarno_msg_msg_alloc_security;
	ops.msg_msg_free_security = sevarno_msg_msg_free_security;
	ops.msg_queue_alloc_security = sevarno_msg_queue_alloc_security;
	ops.msg_queue_free_security = sevarno_msg_queue_free_security;
	ops.msg_queue_associate = sevarno_msg_queue_associate;
	ops.msg_queue_msgctl = sevarno_msg_queue_msgctl;
	ops.msg_queue_msgsnd = sevarno_msg_queue_msgsnd;
	ops.msg_queue_msgrcv = sevarno_msg_queue_msgrcv;
	ops.shm_alloc_security = sevarno_shm_alloc_security;
	ops.shm_free_security = sevarno_shm_free_security;
	ops.shm_associate = sevarno_shm_associate;
	ops.shm_shmctl = sevarno_shm_shmctl;
	ops.shm_shmat = sevarno_shm_shmat;
	ops.sem_alloc_security = sevarno_sem_alloc_security;
	ops.sem_free_security = sevarno_sem_free_security;
	ops.sem_associate = sevarno_sem_associate;
	ops.sem_semctl = sevarno_sem_semctl;
	ops.sem_semop = sevarno_sem_semop;
	ops.key_alloc = sevarno_key_alloc;
	ops.key_free = sevarno_key_free;
	ops.key_permission = sevarno_key_permission;
	ops.key_getsecurity = sevarno_key_getsecurity;
	// Execution, files, inodes and quota: they read inode blobs and come
	// with the inode labels.
	ops.bprm_set_creds = sevarno_bprm_set_creds;
	ops.bprm_secureexec = sevarno_bprm_secureexec;
	ops.bprm_committing_creds = sevarno_bprm_committing_creds;
	ops.bprm_committed_creds = sevarno_bprm_committed_creds;
	ops.kernel_create_files_as = sevarno_kernel_create_files_as;
	ops.quotactl = sevarno_quotactl;
	ops.quota_on = sevarno_quota_on;
	ops.inode_create = sevarno_inode_create;
	ops.inode_link = sevarno_inode_link;
	ops.inode_unlink = sevarno_inode_unlink;
	ops.inode_symlink = sevarno_inode_symlink;
	ops.inode_mkdir = sevarno_inode_mkdir;
	ops.inode_rmdir = sevarno_inode_rmdir;
	ops.inode_mknod = sevarno_inode_mknod;
	ops.inode_rename = sevarno_inode_rename;
	ops.inode_readlink = sevarno_inode_readlink;
	ops.inode_follow_link = sevarno_inode_follow_link;
	ops.inode_permission = sevarno_inode_permission;
	ops.inode_setattr = sevarno_inode_setattr;
	ops.inode_getattr = sevarno_inode_getattr;
	ops.inode_setxattr = sevarno_inode_setxattr;
	ops.inode_getxattr = sevarno_inode_getxattr;
	ops.inode_listxattr = sevarno_inode_listxattr;
	ops.inode_removexattr = sevarno_inode_removexattr;
	ops.file_permission = sevarno_file_permission;
	ops.file_alloc_security = sevarno_file_alloc_security;
	ops.file_free_security = sevarno_file_free_security;
	ops.file_ioctl = sevarno_file_ioctl;
	ops.mmap_addr = sevarno_mmap_addr;
	ops.mmap_file = sevarno_mmap_file;
	ops.file_mprotect = sevarno_file_mprotect;
	ops.file_lock = sevarno_file_lock;
	ops.file_fcntl = sevarno_file_fcntl;
	ops.file_set_fowner = sevarno_file_set_fowner;
	ops.file_send_sigiotask = sevarno_file_send_sigiotask;
	ops.file_receive = sevarno_file_receive;
	ops.file_open = sevarno_file_open;
	// Sockets, packets, netlink messages and IPsec.
	ops.unix_stream_connect = sevarno_socket_unix_stream_connect;
	ops.unix_may_send = sevarno_socket_unix_may_send;
	ops.socket_create = sevarno_socket_create;
	ops.socket_post_create = sevarno_socket_post_create;
	ops.socket_bind = sevarno_socket_bind;
	ops.socket_connect = sevarno_socket_connect;
	ops.socket_listen = sevarno_socket_listen;
	ops.socket_accept = sevarno_socket_accept;
	ops.socket_sendmsg = sevarno_socket_sendmsg;
	ops.socket_recvmsg = sevarno_socket_recvmsg;
	ops.socket_getsockname = sevarno_socket_getsockname;
	ops.socket_getpeername = sevarno_socket_getpeername;
	ops.socket_getsockopt = sevarno_socket_getsockopt;
	ops.socket_setsockopt = sevarno_socket_setsockopt;
	ops.socket_shutdown = sevarno_socket_shutdown;
	ops.socket_getpeersec_stream = sevarno_socket_getpeersec_stream;
	ops.socket_getpeersec_dgram = sevarno_socket_getpeersec_dgram;
	ops.sk_alloc_security = sevarno_sk_alloc_security;
	ops.sk_free_security = sevarno_sk_free_security;
	ops.sk_clone_security = sevarno_sk_clone_security;
	ops.sk_getsecid = sevarno_sk_getsecid;
	ops.sock_graft = sevarno_sock_graft;
	ops.inet_conn_request = sevarno_inet_conn_request;
	ops.inet_csk_clone = sevarno_inet_csk_clone;
	ops.inet_conn_established = sevarno_inet_conn_established;
	ops.req_classify_flow = sevarno_req_classify_flow;
	ops.tun_dev_alloc_security = sevarno_tun_dev_alloc_security;
	ops.tun_dev_free_security = sevarno_tun_dev_free_security;
	ops.tun_dev_create = sevarno_tun_dev_create;
	ops.tun_dev_attach_queue = sevarno_tun_dev_attach_queue;
	ops.tun_dev_attach = sevarno_tun_dev_attach;
	ops.tun_dev_open = sevarno_tun_dev_open;
	ops.socket_sock_rcv_skb = sevarno_socket_sock_rcv_skb;
	ops.secmark_relabel_packet = sevarno_secmark_relabel_packet;
	ops.secmark_refcount_inc = sevarno_secmark_refcount_inc;
	ops.secmark_refcount_dec = sevarno_secmark_refcount_dec;
	ops.skb_owned_by = sevarno_skb_owned_by;
	ops.netlink_send = sevarno_netlink_send;
	ops.xfrm_policy_alloc_security = sevarno_xfrm_policy_alloc;
	ops.xfrm_policy_clone_security = sevarno_xfrm_policy_clone;
	ops.xfrm_policy_free_security = sevarno_xfrm_policy_free;
	ops.xfrm_policy_delete_security = sevarno_xfrm_policy_delete;
	ops.xfrm_state_alloc = sevarno_xfrm_state_alloc;
	ops.xfrm_state_alloc_acquire = sevarno_xfrm_state_alloc_acquire;
	ops.xfrm_state_free_security = sevarno_xfrm_state_free;
	ops.xfrm_state_delete_security = sevarno_xfrm_state_delete;
	ops.xfrm_policy_lookup = sevarno_xfrm_policy_lookup;
	ops.xfrm_state_pol_flow_match = sevarno_xfrm_state_pol_flow_match;
	ops.xfrm_decode_session = sevarno_xfrm_decode_session;
	return ops;
}();

extern "C" int sevarno_is_enabled(void)
{
	return sevarno_enabled ? 1 : 0;
}
EXPORT_SYMBOL_GPL(sevarno_is_enabled);

namespace {

// The boot task's real credential: labelled "kernel", before and after.
__init void cred_init_security()
{
	auto *tsec = static_cast<struct task_security_struct *>(kzalloc(sizeof(struct task_security_struct),
									 GFP_KERNEL));
	if (!tsec)
		panic("SEVarno:  Failed to initialize initial task.\n");
	tsec->osid = tsec->sid = SECINITSID_KERNEL;
	const_cast<struct cred *>(current->real_cred)->security = tsec;
}

} // namespace

extern "C" int __init sevarno_init(void)
{
	if (!security_module_enable(&sevarno_ops)) {
		sevarno_enabled = 0;
		return 0;
	}
	if (!sevarno_enabled) {
		pr_info("SEVarno:  Disabled at boot.\n");
		return 0;
	}
	pr_info("SEVarno:  Initializing.\n");
	cred_init_security();
	default_noexec = !(current->personality & READ_IMPLIES_EXEC);
	sel_inode_cache = kmem_cache_create("sevarno_inode_security", sizeof(struct inode_security_struct), 0,
					    SLAB_PANIC, nullptr);
	avc_init();
	if (register_security(&sevarno_ops))
		panic("SEVarno: Unable to register with kernel.\n");
	if (sevarno_enforcing)
		printk(KERN_DEBUG "SEVarno:  Starting in enforcing mode\n");
	else
		printk(KERN_DEBUG "SEVarno:  Starting in permissive mode\n");
	return 0;
}

namespace {

struct sevarno_init_step {
	const char *name;
	int (*fn)(void);
};

// The module's start-up at the "device" level, in this order: the packet
// hooks, the control file system, the notification socket, the network
// label caches, the audit rules' refresh. Each step returns at once while
// the module is off.
constexpr sevarno_init_step sevarno_device_steps[] = {
	{"sevarno_nf_ip_init", sevarno_nf_ip_init},
	{"init_sel_fs", init_sel_fs},
	{"selnl_init", selnl_init},
	{"sel_netif_init", sel_netif_init},
	{"sel_netnode_init", sel_netnode_init},
	{"sel_netport_init", sel_netport_init},
	{"aurule_init", aurule_init},
};

// One initcall runs the steps so that their order does not depend on the
// order in which the files are linked. As for any initcall, a failure is
// only logged.
int __init sevarno_device_init(void)
{
	for (const auto &step : sevarno_device_steps) {
		if (const int ret = step.fn())
			pr_err("initcall %s returned %d\n", step.name, ret);
	}
	return 0;
}

} // namespace
device_initcall(sevarno_device_init);
