// Local (AF_UNIX) sockets: the family's socket record and the control block
// its packets carry.
#pragma once

#include <varno/mutex.h>
#include <varno/path.h>
#include <varno/scm.h>
#include <varno/sock.h>

struct unix_address {
	atomic_t refcnt;
	int len;            // of name, family included
	unsigned int hash;  // 0-255 for abstract names (type folded in); 256 for paths
	struct sockaddr_un name;
};

struct unix_skb_parms {
	struct pid *pid;          // the sender's process, referenced
	kuid_t uid;
	kgid_t gid;
	struct scm_fp_list *fp;   // files in flight, or NULL
	u32 secid;
	u32 consumed;             // bytes of a stream packet already read
};
static_assert(sizeof(struct unix_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct unix_skb_parms &UNIXCB(struct sk_buff *skb)
{
	return *reinterpret_cast<struct unix_skb_parms *>(skb->cb);
}

struct unix_sock {
	struct sock sk;
	// Set once by bind or autobind (under unix_table_lock), shared with
	// accepted connections; read without a lock once set.
	struct unix_address *addr;
	struct path path;
	// Serialises readers, binding and peek-offset changes.
	struct mutex readlock;
	struct sock *peer;        // under lock; referenced
	atomic_long_t inflight;
	// The state lock: sk_state, sk_shutdown, peer and queue admission.
	spinlock_t lock;
	unsigned char recursion_level;
	// Link in the name table, under unix_table_lock.
	struct hlist_node table_node;
	// Writers waiting for room in this socket's receive queue; the wait
	// queue of a connection socket not accepted yet.
	struct socket_wq peer_wq;
};

static inline struct unix_sock *unix_sk(struct sock *sk)
{
	return reinterpret_cast<struct unix_sock *>(sk);
}

extern "C" long unix_nr_sockets(void);
