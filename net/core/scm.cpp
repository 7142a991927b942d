// Socket-level control messages: parsing passed descriptors and claimed
// credentials on send, writing control messages and installing passed files
// as new descriptors on receive.
#include <varno/cls_cgroup.h>
#include <varno/netprio_cgroup.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/scm.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/socket_compat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <uapi/varno/fcntl.h>

static int scm_fp_copy(const struct cmsghdr *cmsg, const void *data, struct scm_fp_list **fplp)
{
	const int num = static_cast<int>((cmsg->cmsg_len - cmsg::header) / sizeof(int));
	if (num <= 0)
		return 0;
	if (num > SCM_FD_LIMIT)
		return -EINVAL;
	struct scm_fp_list *fpl = *fplp;
	if (!fpl) {
		fpl = static_cast<struct scm_fp_list *>(kmalloc(sizeof(*fpl), GFP_KERNEL));
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		fpl->count = 0;
		fpl->max = SCM_FD_LIMIT;
	}
	if (fpl->count + num > fpl->max)
		return -EINVAL;
	const int *fds = static_cast<const int *>(data);
	for (int i = 0; i < num; i++) {
		const int fd = fds[i];
		struct file *file = fd < 0 ? nullptr : fget_raw(static_cast<unsigned int>(fd));
		if (!file)
			return -EBADF;
		fpl->fp[fpl->count++] = file;
	}
	return num;
}

// The claimed credentials are accepted only when the sender may speak for
// that process and those ids.
static int scm_check_creds(const struct ucred *creds)
{
	const struct cred *cred = current_cred();
	const kuid_t uid = make_kuid(cred->user_ns, creds->uid);
	const kgid_t gid = make_kgid(cred->user_ns, creds->gid);
	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	if ((creds->pid == static_cast<u32>(task_tgid_vnr(current)) ||
	     ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN)) &&
	    ((uid_eq(uid, cred->uid) || uid_eq(uid, cred->euid) || uid_eq(uid, cred->suid)) ||
	     ns_capable(cred->user_ns, CAP_SETUID)) &&
	    ((gid_eq(gid, cred->gid) || gid_eq(gid, cred->egid) || gid_eq(gid, cred->sgid)) ||
	     ns_capable(cred->user_ns, CAP_SETGID)))
		return 0;
	return -EPERM;
}

extern "C" void __scm_destroy(struct scm_cookie *scm)
{
	struct scm_fp_list *fpl = scm->fp;
	if (!fpl)
		return;
	scm->fp = nullptr;
	for (int i = fpl->count - 1; i >= 0; i--)
		fput(fpl->fp[i]);
	kfree(fpl);
}
EXPORT_SYMBOL(__scm_destroy);

extern "C" void scm_destroy(struct scm_cookie *scm)
{
	if (scm->pid)
		put_pid(scm->pid);
	scm->pid = nullptr;
	__scm_destroy(scm);
}
EXPORT_SYMBOL(scm_destroy);

static int scm_parse(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
	const int walked = for_each_cmsg(msg, [&](const struct cmsghdr &hdr, const u8 *data) {
		if (hdr.cmsg_level != SOL_SOCKET)
			return 0;
		switch (hdr.cmsg_type) {
		case SCM_RIGHTS: {
			if (!sock->ops || sock->ops->family != AF_UNIX)
				return -EINVAL;
			const int err = scm_fp_copy(&hdr, data, &p->fp);
			if (err < 0)
				return err;
			break;
		}
		case SCM_SENDER_CREDS: {
			if (hdr.cmsg_len != cmsg::length(sizeof(struct ucred)))
				return -EINVAL;
			struct ucred creds;
			memcpy(&creds, data, sizeof(creds));
			if (const int err = scm_check_creds(&creds))
				return err;
			p->creds.pid = creds.pid;
			if (!p->pid || pid_vnr(p->pid) != static_cast<pid_t>(creds.pid)) {
				struct pid *pid = find_get_pid(static_cast<int>(creds.pid));
				if (!pid)
					return -ESRCH;
				if (p->pid)
					put_pid(p->pid);
				p->pid = pid;
			}
			p->creds.uid = make_kuid(current_user_ns(), creds.uid);
			p->creds.gid = make_kgid(current_user_ns(), creds.gid);
			break;
		}
		default:
			return -EINVAL;
		}
		return 0;
	});
	if (walked)
		return walked;
	if (p->fp && !p->fp->count) {
		kfree(p->fp);
		p->fp = nullptr;
	}
	return 0;
}

extern "C" int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
	const int err = scm_parse(sock, msg, p);
	if (err)
		scm_destroy(p);
	return err;
}
EXPORT_SYMBOL(__scm_send);

extern "C" int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm)
{
	memset(scm, 0, sizeof(*scm));
	scm->pid = get_pid(task_tgid(current));
	scm->creds.pid = static_cast<u32>(task_tgid_vnr(current));
	scm->creds.uid = current_uid();
	scm->creds.gid = current_gid();
	// The module may label what this sender sends; no label is no error.
	security_socket_getpeersec_dgram(sock, nullptr, &scm->secid);
	if (msg->msg_controllen == 0)
		return 0;
	return __scm_send(sock, msg, scm);
}
EXPORT_SYMBOL(scm_send);

extern "C" struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
	if (!fpl)
		return nullptr;
	const size_t size = __builtin_offsetof(struct scm_fp_list, fp) + sizeof(struct file *) * static_cast<size_t>(fpl->count);
	auto *copy = static_cast<struct scm_fp_list *>(kmalloc(size, GFP_KERNEL));
	if (!copy)
		return nullptr;
	copy->count = copy->max = fpl->count;
	for (int i = 0; i < fpl->count; i++)
		copy->fp[i] = get_file(fpl->fp[i]);
	return copy;
}
EXPORT_SYMBOL(scm_fp_dup);

extern "C" int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data)
{
	if (msg->msg_flags & MSG_COMPAT32)
		return put_cmsg_compat(msg, level, type, len, data);
	auto *cm = static_cast<unsigned char __user *>(msg->msg_control);
	if (!cm || msg->msg_controllen < sizeof(struct cmsghdr)) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	size_t cmlen = cmsg::length(static_cast<size_t>(len));
	if (msg->msg_controllen < cmlen) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = msg->msg_controllen;
	}
	const struct cmsghdr hdr = {cmlen, level, type};
	if (copy_to_user(cm, &hdr, sizeof(hdr)))
		return -EFAULT;
	if (copy_to_user(cm + cmsg::header, data, cmlen - sizeof(hdr)))
		return -EFAULT;
	size_t space = cmsg::space(static_cast<size_t>(len));
	if (space > msg->msg_controllen)
		space = msg->msg_controllen;
	msg->msg_control = cm + space;
	msg->msg_controllen -= space;
	return 0;
}
EXPORT_SYMBOL(put_cmsg);

namespace {

// The two layouts of a control message a receiver may read: the native one
// (16-byte header, messages at 8-byte boundaries) and the 32-bit one
// (12-byte header, 4-byte boundaries).
struct native_cmsg_layout {
	using header_type = struct cmsghdr;
	static constexpr size_t header = cmsg::header;
	static constexpr size_t length(size_t len) { return cmsg::length(len); }
	static constexpr size_t space(size_t len) { return cmsg::space(len); }
};

struct compat_cmsg_layout {
	using header_type = struct compat_cmsghdr;
	static constexpr size_t header = compat_cmsg::header;
	static constexpr size_t length(size_t len) { return compat_cmsg::length(len); }
	static constexpr size_t space(size_t len) { return compat_cmsg::space(len); }
};

// Installs the cookie's files as descriptors of the receiver and writes
// one SCM_RIGHTS message of the layout; ends by releasing the cookie's
// list.
template <typename Layout>
void detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
	auto *cm = static_cast<unsigned char __user *>(msg->msg_control);
	const int fdmax = msg->msg_controllen > Layout::header
				  ? static_cast<int>((msg->msg_controllen - Layout::header) / sizeof(int))
				  : 0;
	const int fdnum = scm->fp->count;
	int i = 0;
	auto *cmfptr = reinterpret_cast<int __user *>(cm + Layout::header);
	for (; i < fdmax && i < fdnum; i++, cmfptr++) {
		if (security_file_receive(scm->fp->fp[i]))
			break;
		const int new_fd =
			get_unused_fd_flags((msg->msg_flags & MSG_FDS_CLOEXEC) ? O_CLOEXEC : 0);
		if (new_fd < 0)
			break;
		if (put_user(new_fd, cmfptr)) {
			put_unused_fd(static_cast<unsigned int>(new_fd));
			break;
		}
		// A socket passed in takes the receiver's control-group tags.
		int err;
		if (struct socket *sock = sock_from_file(scm->fp->fp[i], &err); sock && sock->sk) {
			sock_update_netprioidx(sock->sk);
			const u32 classid = in_serving_softirq() ? 0 : task_cls_classid(current);
			if (sock->sk->sk_classid != classid)
				sock->sk->sk_classid = classid;
		}
		fd_install(static_cast<unsigned int>(new_fd), get_file(scm->fp->fp[i]));
	}
	if (i > 0) {
		const size_t data = static_cast<size_t>(i) * sizeof(int);
		using cmsg_len_type = decltype(typename Layout::header_type{}.cmsg_len);
		const typename Layout::header_type hdr = {static_cast<cmsg_len_type>(Layout::length(data)), SOL_SOCKET,
							  SCM_RIGHTS};
		if (!copy_to_user(cm, &hdr, sizeof(hdr))) {
			size_t space = Layout::space(data);
			if (space > msg->msg_controllen)
				space = msg->msg_controllen;
			msg->msg_control = cm + space;
			msg->msg_controllen -= space;
		}
	}
	if (i < fdnum || (fdnum && fdmax <= 0))
		msg->msg_flags |= MSG_CTRUNC;
	__scm_destroy(scm);
}

} // namespace

extern "C" void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
	if (msg->msg_flags & MSG_COMPAT32)
		return scm_detach_fds_compat(msg, scm);
	detach_fds<native_cmsg_layout>(msg, scm);
}
EXPORT_SYMBOL(scm_detach_fds);

extern "C" void scm_detach_fds_compat(struct msghdr *kmsg, struct scm_cookie *scm)
{
	detach_fds<compat_cmsg_layout>(kmsg, scm);
}

extern "C" void scm_recv(struct socket *, struct msghdr *msg, struct scm_cookie *scm, int)
{
	if (!msg->msg_control) {
		if (scm->fp)
			msg->msg_flags |= MSG_CTRUNC;
		scm_destroy(scm);
		return;
	}
	if (scm->fp)
		scm_detach_fds(msg, scm);
	scm_destroy(scm);
}
EXPORT_SYMBOL(scm_recv);
