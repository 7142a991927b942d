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
	// Its skc_node links it into the name table, under unix_table_lock.
	struct sock sk;
	// Set once by bind or autobind (under unix_table_lock), shared with
	// accepted connections; read without a lock once set.
	struct unix_address *addr;
	struct path path;
	// Serialises readers, binding and peek-offset changes.
	struct mutex readlock;
	struct sock *peer;        // under lock; referenced
	// In gc_inflight_list while inflight > 0, or in the collector's
	// working lists; under unix_gc_lock.
	struct list_head link;
	// References to this socket's file inside queued messages. Changed
	// under unix_gc_lock.
	atomic_long_t inflight;
	// The state lock: sk_state, sk_shutdown, peer and queue admission.
	spinlock_t lock;
	unsigned char recursion_level;
	// unix_gc_flag bits; under unix_gc_lock.
	unsigned long gc_flags;
	// Writers waiting for room in this socket's receive queue; the wait
	// queue of a connection socket not accepted yet.
	struct socket_wq peer_wq;
};

static inline struct unix_sock *unix_sk(struct sock *sk)
{
	return reinterpret_cast<struct unix_sock *>(sk);
}

// The collector's marks on a sock.
enum unix_gc_flag : unsigned long {
	UNIX_GC_CANDIDATE = 1ul << 0,
	UNIX_GC_MAYBE_CYCLE = 1ul << 1,
};

// Deepest nesting of local sockets inside messages that may still be sent.
inline constexpr unsigned char UNIX_MAX_RECURSION_LEVEL = 4;
// Local-socket files in flight beyond which every sender collects first.
inline constexpr unsigned int UNIX_INFLIGHT_TRIGGER_GC = 16000;

extern "C" {
long unix_nr_sockets(void);

// Local-socket files inside messages, over all sockets; under unix_gc_lock,
// read without it for the triggers.
extern unsigned int unix_tot_inflight;

struct sock *unix_get_socket(struct file *filp);
void unix_inflight(struct file *fp);
void unix_notinflight(struct file *fp);
void unix_gc(void);
void wait_for_unix_gc(void);
}
