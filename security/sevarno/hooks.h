// The SEVarno hook functions: one per slot of sevarno_ops that the module
// fills, with the slot's argument list. Each group says which file
// defines it; hooks.cpp puts them into the table.
#pragma once

#include <varno/security.h>
#include <varno/types.h>

struct common_audit_data;

extern "C" {

// Module state and start-up; defined in hooks.cpp.
// 0 when "security=" did not choose the module; every initcall of the
// module then does nothing.
extern int sevarno_enabled;
// Non-zero when denials are enforced ("enforcing=", the control file
// system's enforce file).
extern int sevarno_enforcing;
// 1 when mappings must ask for execute permission to run code from
// writable or anonymous memory (the boot task did not ask for
// read-implies-exec).
extern int default_noexec;
extern struct security_operations sevarno_ops;
int sevarno_init(void);
// 1 when the module is active.
int sevarno_is_enabled(void);

// Notifications to user space on netlink protocol 7, group 1; defined in
// netlink_notify.cpp. Called by the enforce file and by policy loads and
// boolean commits. May sleep.
int selnl_init(void);
void selnl_notify_setenforce(int val);
void selnl_notify_policyload(u32 seqno);

// Superblocks; defined in superblock.cpp. Called by the security server
// after the first policy load: sets up every superblock mounted before it.
void sevarno_complete_init(void);
// `filesystem` permissions perms of cred on sb.
int superblock_has_perm(const struct cred *cred, struct super_block *sb, u32 perms,
			struct common_audit_data *ad);

// Inode labelling, security contexts and the "security.sevarno" attribute; defined in inode_labels.cpp.
int sevarno_dentry_init_security(struct dentry *dentry, int mode, struct qstr *name, void **ctx, u32 *ctxlen);
int sevarno_inode_alloc_security(struct inode *inode);
void sevarno_inode_free_security(struct inode *inode);
int sevarno_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				const char **name, void **value, size_t *len);
void sevarno_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				 int flags);
int sevarno_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc);
int sevarno_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size,
			      int flags);
int sevarno_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size);
void sevarno_inode_getsecid(const struct inode *inode, u32 *secid);
void sevarno_task_to_inode(struct task_struct *p, struct inode *inode);
void sevarno_d_instantiate(struct dentry *dentry, struct inode *inode);
int sevarno_ismaclabel(const char *name);
int sevarno_secid_to_secctx(u32 secid, char **secdata, u32 *seclen);
int sevarno_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
void sevarno_release_secctx(char *secdata, u32 seclen);
int sevarno_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen);
int sevarno_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen);
int sevarno_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen);

// Superblock labels, mount options and file-system permissions; defined in superblock.cpp.
int sevarno_sb_alloc_security(struct super_block *sb);
void sevarno_sb_free_security(struct super_block *sb);
int sevarno_sb_copy_data(char *orig, char *copy);
int sevarno_sb_remount(struct super_block *sb, void *data);
int sevarno_sb_kern_mount(struct super_block *sb, int flags, void *data);
int sevarno_sb_show_options(struct seq_file *m, struct super_block *sb);
int sevarno_sb_statfs(struct dentry *dentry);
int sevarno_mount(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data);
int sevarno_umount(struct vfsmount *mnt, int flags);
int sevarno_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts, unsigned long kern_flags,
			 unsigned long *set_kern_flags);
int sevarno_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb);
int sevarno_parse_opts_str(char *options, struct security_mnt_opts *opts);

// Credentials, program execution, tasks, capabilities, the system log and /proc/<pid>/attr; defined in hooks_task.cpp.
int sevarno_ptrace_access_check(struct task_struct *child, unsigned int mode);
int sevarno_ptrace_traceme(struct task_struct *parent);
int sevarno_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		   kernel_cap_t *permitted);
int sevarno_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		   const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int sevarno_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit);
int sevarno_syslog(int type);
int sevarno_vm_enough_memory(struct mm_struct *mm, long pages);
int sevarno_bprm_set_creds(struct varno_binprm *bprm);
int sevarno_bprm_secureexec(struct varno_binprm *bprm);
void sevarno_bprm_committing_creds(struct varno_binprm *bprm);
void sevarno_bprm_committed_creds(struct varno_binprm *bprm);
int sevarno_task_create(unsigned long clone_flags);
int sevarno_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void sevarno_cred_free(struct cred *cred);
int sevarno_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp);
void sevarno_cred_transfer(struct cred *new_cred, const struct cred *old);
int sevarno_kernel_act_as(struct cred *new_cred, u32 secid);
int sevarno_kernel_create_files_as(struct cred *new_cred, struct inode *inode);
int sevarno_kernel_module_request(char *kmod_name);
int sevarno_task_setpgid(struct task_struct *p, pid_t pgid);
int sevarno_task_getpgid(struct task_struct *p);
int sevarno_task_getsid(struct task_struct *p);
void sevarno_task_getsecid(struct task_struct *p, u32 *secid);
int sevarno_task_setnice(struct task_struct *p, int nice);
int sevarno_task_setioprio(struct task_struct *p, int ioprio);
int sevarno_task_getioprio(struct task_struct *p);
int sevarno_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim);
int sevarno_task_setscheduler(struct task_struct *p);
int sevarno_task_getscheduler(struct task_struct *p);
int sevarno_task_movememory(struct task_struct *p);
int sevarno_task_kill(struct task_struct *p, struct siginfo *info, int sig, u32 secid);
int sevarno_task_wait(struct task_struct *p);
int sevarno_getprocattr(struct task_struct *p, char *name, char **value);
int sevarno_setprocattr(struct task_struct *p, char *name, void *value, size_t size);

// Inode access, open files, memory mapping and quota; defined in hooks_file.cpp.
int sevarno_quotactl(int cmds, int type, int id, struct super_block *sb);
int sevarno_quota_on(struct dentry *dentry);
int sevarno_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode);
int sevarno_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
int sevarno_inode_unlink(struct inode *dir, struct dentry *dentry);
int sevarno_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
int sevarno_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int sevarno_inode_rmdir(struct inode *dir, struct dentry *dentry);
int sevarno_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int sevarno_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry);
int sevarno_inode_readlink(struct dentry *dentry);
int sevarno_inode_follow_link(struct dentry *dentry, struct nameidata *nd);
int sevarno_inode_permission(struct inode *inode, int mask);
int sevarno_inode_setattr(struct dentry *dentry, struct iattr *attr);
int sevarno_inode_getattr(struct vfsmount *mnt, struct dentry *dentry);
int sevarno_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
			   int flags);
int sevarno_inode_getxattr(struct dentry *dentry, const char *name);
int sevarno_inode_listxattr(struct dentry *dentry);
int sevarno_inode_removexattr(struct dentry *dentry, const char *name);
int sevarno_file_permission(struct file *file, int mask);
int sevarno_file_alloc_security(struct file *file);
void sevarno_file_free_security(struct file *file);
int sevarno_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int sevarno_mmap_addr(unsigned long addr);
int sevarno_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
int sevarno_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
int sevarno_file_lock(struct file *file, unsigned int cmd);
int sevarno_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
int sevarno_file_set_fowner(struct file *file);
int sevarno_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig);
int sevarno_file_receive(struct file *file);
int sevarno_file_open(struct file *file, const struct cred *cred);

// System V IPC objects and keys; defined in hooks_ipc.cpp.
int sevarno_ipc_permission(struct kern_ipc_perm *ipcp, short flag);
void sevarno_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid);
int sevarno_msg_msg_alloc_security(struct msg_msg *msg);
void sevarno_msg_msg_free_security(struct msg_msg *msg);
int sevarno_msg_queue_alloc_security(struct msg_queue *msq);
void sevarno_msg_queue_free_security(struct msg_queue *msq);
int sevarno_msg_queue_associate(struct msg_queue *msq, int msqflg);
int sevarno_msg_queue_msgctl(struct msg_queue *msq, int cmd);
int sevarno_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg);
int sevarno_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target,
			     long type, int mode);
int sevarno_shm_alloc_security(struct shmid_kernel *shp);
void sevarno_shm_free_security(struct shmid_kernel *shp);
int sevarno_shm_associate(struct shmid_kernel *shp, int shmflg);
int sevarno_shm_shmctl(struct shmid_kernel *shp, int cmd);
int sevarno_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg);
int sevarno_sem_alloc_security(struct sem_array *sma);
void sevarno_sem_free_security(struct sem_array *sma);
int sevarno_sem_associate(struct sem_array *sma, int semflg);
int sevarno_sem_semctl(struct sem_array *sma, int cmd);
int sevarno_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned int nsops, int alter);
int sevarno_key_alloc(struct key *key, const struct cred *cred, unsigned long flags);
void sevarno_key_free(struct key *key);
int sevarno_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned int perm);
int sevarno_key_getsecurity(struct key *key, char **buffer);

// Sockets, connection labels and tunnel devices; defined in hooks_socket.cpp.
int sevarno_socket_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk);
int sevarno_socket_unix_may_send(struct socket *sock, struct socket *other);
int sevarno_socket_create(int family, int type, int protocol, int kern);
int sevarno_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern);
int sevarno_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen);
int sevarno_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen);
int sevarno_socket_listen(struct socket *sock, int backlog);
int sevarno_socket_accept(struct socket *sock, struct socket *newsock);
int sevarno_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size);
int sevarno_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags);
int sevarno_socket_getsockname(struct socket *sock);
int sevarno_socket_getpeername(struct socket *sock);
int sevarno_socket_getsockopt(struct socket *sock, int level, int optname);
int sevarno_socket_setsockopt(struct socket *sock, int level, int optname);
int sevarno_socket_shutdown(struct socket *sock, int how);
int sevarno_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned int len);
int sevarno_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid);
int sevarno_sk_alloc_security(struct sock *sk, int family, gfp_t priority);
void sevarno_sk_free_security(struct sock *sk);
void sevarno_sk_clone_security(const struct sock *sk, struct sock *newsk);
void sevarno_sk_getsecid(struct sock *sk, u32 *secid);
void sevarno_sock_graft(struct sock *sk, struct socket *parent);
int sevarno_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void sevarno_inet_csk_clone(struct sock *newsk, const struct request_sock *req);
void sevarno_inet_conn_established(struct sock *sk, struct sk_buff *skb);
void sevarno_req_classify_flow(const struct request_sock *req, struct flowi *fl);
int sevarno_tun_dev_alloc_security(void **security);
void sevarno_tun_dev_free_security(void *security);
int sevarno_tun_dev_create(void);
int sevarno_tun_dev_attach_queue(void *security);
int sevarno_tun_dev_attach(struct sock *sk, void *security);
int sevarno_tun_dev_open(void *security);

// Packet receipt and packet labels; defined in hooks_packet.cpp.
int sevarno_socket_sock_rcv_skb(struct sock *sk, struct sk_buff *skb);
int sevarno_secmark_relabel_packet(u32 secid);
void sevarno_secmark_refcount_inc(void);
void sevarno_secmark_refcount_dec(void);
void sevarno_skb_owned_by(struct sk_buff *skb, struct sock *sk);

// Netlink messages; defined in nlmsgtab.cpp.
int sevarno_netlink_send(struct sock *sk, struct sk_buff *skb);

// IPsec security contexts; defined in xfrm.cpp.
int sevarno_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx, gfp_t gfp);
int sevarno_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp);
void sevarno_xfrm_policy_free(struct xfrm_sec_ctx *ctx);
int sevarno_xfrm_policy_delete(struct xfrm_sec_ctx *ctx);
int sevarno_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *sec_ctx);
int sevarno_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid);
void sevarno_xfrm_state_free(struct xfrm_state *x);
int sevarno_xfrm_state_delete(struct xfrm_state *x);
int sevarno_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8 dir);
int sevarno_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl);
int sevarno_xfrm_decode_session(struct sk_buff *skb, u32 *secid, int ckall);

// Audit rules with security-context fields; defined in ss/services_lookup.cpp.
int sevarno_audit_rule_init(u32 field, u32 op, char *rulestr, void **lsmrule);
int sevarno_audit_rule_known(struct audit_krule *krule);
int sevarno_audit_rule_match(u32 secid, u32 field, u32 op, void *lsmrule, struct audit_context *actx);
void sevarno_audit_rule_free(void *lsmrule);

} // extern "C"
