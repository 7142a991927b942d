// Control data of a message on its way through the kernel: files passed by
// descriptor and the sender's claimed credentials.
#pragma once

#include <varno/net.h>
#include <varno/string.h>
#include <varno/uidgid.h>

struct pid;
struct file;

inline constexpr int SCM_FD_LIMIT = 253;

struct scm_fp_list {
	short count;
	short max;
	struct file *fp[SCM_FD_LIMIT];  // each holds one reference
};

struct scm_creds {
	u32 pid;
	kuid_t uid;
	kgid_t gid;
};

struct scm_cookie {
	struct pid *pid;        // referenced, or NULL
	struct scm_fp_list *fp; // or NULL
	struct scm_creds creds;
	u32 secid;
};

extern "C" {
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
void __scm_destroy(struct scm_cookie *scm);
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl);
int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data);
void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm);
// Fills the cookie with the sender's own identity and parses the message's
// control data; 0 or the error, with the cookie emptied.
int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
// Delivers credentials (when asked for) and files to the receiver and
// empties the cookie.
void scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags);
void scm_destroy(struct scm_cookie *scm);
}

// Walks the control messages of msg in order, calling fn(header, data) for
// each: a message shorter than its header or running past the buffer ends
// the walk with -EINVAL, and a non-zero answer of fn ends it with that
// answer. 0 once every message was seen (at once without control data).
template <typename Fn>
int for_each_cmsg(const struct msghdr *msg, Fn fn)
{
	const auto *base = static_cast<const u8 *>(msg->msg_control);
	const size_t total = base ? msg->msg_controllen : 0;
	for (long off = cmsg::first(total); off >= 0;) {
		struct cmsghdr hdr;
		memcpy(&hdr, base + off, sizeof(hdr));
		if (hdr.cmsg_len < sizeof(hdr) || hdr.cmsg_len > total - static_cast<size_t>(off))
			return -EINVAL;
		if (const int err = fn(static_cast<const struct cmsghdr &>(hdr), base + off + cmsg::header))
			return err;
		off = cmsg::next(static_cast<size_t>(off), hdr.cmsg_len, total);
	}
	return 0;
}
