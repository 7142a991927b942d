// What the files of the packet-socket family share: the socket record, the
// rings, the fanout groups and device memberships, and the steps one file
// calls in another.
#pragma once

#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/percpu.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <uapi/varno/if_packet.h>

struct packet_fanout;

// One block of a ring.
struct pgv {
	char *buffer;
};

// The receive state of a version 3 ring.
struct tpacket_kbdq_core {
	struct pgv *pkbdq;
	unsigned int feature_req_word;
	unsigned int hdrlen;
	unsigned char reset_pending_on_curr_blk; // frozen: the program owns the current block
	unsigned char delete_blk_timer;          // the ring is being torn down
	unsigned short kactive_blk_num;
	unsigned short blk_sizeof_priv;
	unsigned short last_kactive_blk_num;
	char *pkblk_start;
	char *pkblk_end;
	int kblk_size;
	unsigned int max_frame_len;
	unsigned int knum_blocks;
	u64 knxt_seq_num;
	char *prev;
	char *nxt_offset;
	struct sk_buff *skb;
	atomic_t blk_fill_in_prog;
	unsigned short retire_blk_tov; // ms
	unsigned short version;
	unsigned long tov_in_jiffies;
	struct timer_list retire_blk_timer;
};

struct packet_ring_buffer {
	struct pgv *pg_vec;
	unsigned int head;
	unsigned int frames_per_block;
	unsigned int frame_size;
	unsigned int frame_max;
	unsigned int pg_vec_order;
	unsigned int pg_vec_pages;
	unsigned int pg_vec_len;
	unsigned int *pending_refcnt; // transmit ring only
	struct tpacket_kbdq_core prb_bdqc;
};

// A device membership of a socket.
struct packet_mclist {
	struct packet_mclist *next;
	int ifindex;
	int count;
	unsigned short type;
	unsigned short alen;
	unsigned char addr[32];
};

using packet_xmit_fn = int (*)(struct sk_buff *skb);

struct packet_sock {
	struct sock sk; // first: the generic socket
	struct packet_fanout *fanout;
	union tpacket_stats_u stats;
	struct packet_ring_buffer rx_ring;
	struct packet_ring_buffer tx_ring;
	int copy_thresh;
	spinlock_t bind_lock;
	struct mutex pg_vec_lock;
	unsigned int running : 1;
	unsigned int auxdata : 1;
	unsigned int origdev : 1;
	unsigned int has_vnet_hdr : 1;
	int ifindex;
	u16 num; // network order
	struct packet_mclist *mclist;
	atomic_t mapped;
	enum tpacket_versions tp_version;
	unsigned int tp_hdrlen;
	unsigned int tp_reserve;
	unsigned int tp_loss : 1;
	unsigned int tp_tx_has_off : 1;
	unsigned int tp_tstamp;
	struct net_device *cached_dev; // read under RCU by the send path
	packet_xmit_fn xmit;
	struct packet_type prot_hook;
};

static inline struct packet_sock *pkt_sk(struct sock *sk) { return reinterpret_cast<struct packet_sock *>(sk); }

// The 48-byte control area of a received buffer.
struct packet_skb_cb {
	unsigned int origlen;
	union {
		struct sockaddr_pkt pkt;
		struct sockaddr_ll ll;
	} sa;
};
static_assert(sizeof(packet_skb_cb) <= 48);

static inline struct packet_skb_cb *PACKET_SKB_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct packet_skb_cb *>(skb->cb);
}

inline constexpr unsigned int PACKET_FANOUT_MAX = 256;

struct packet_fanout {
	struct net *net;
	unsigned int num_members;
	u16 id;
	u8 type;
	u8 flags; // the option's flags >> 8
	atomic_t rr_cur;
	struct list_head list;
	struct sock *arr[PACKET_FANOUT_MAX];
	int next[PACKET_FANOUT_MAX];
	spinlock_t lock;
	atomic_t sk_ref;
	struct packet_type prot_hook;
};

// Per-namespace: every packet socket, newest first.
struct packet_net {
	struct mutex sklist_lock;
	struct hlist_head sklist;
};
struct packet_net *packet_pernet(struct net *net);

extern "C" {
// Reception (af_packet.cpp); the caller holds bind_lock.
void register_prot_hook(struct sock *sk);
void __unregister_prot_hook(struct sock *sk, bool sync);
int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);

// Sending (af_packet_send.cpp).
int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int packet_sendmsg_spkt(struct socket *sock, struct msghdr *msg, size_t len);
int packet_direct_xmit(struct sk_buff *skb);
u16 __packet_pick_tx_queue(struct net_device *dev, struct sk_buff *skb);

// Rings (af_packet_ring.cpp).
int packet_set_ring(struct sock *sk, const struct tpacket_req3 *req, int closing, int tx_ring);
unsigned int packet_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int packet_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
void *packet_lookup_frame(struct packet_sock *po, struct packet_ring_buffer *rb, unsigned int position, int status);
void __packet_set_status(struct packet_sock *po, void *frame, int status);
int __packet_get_status(struct packet_sock *po, void *frame);
unsigned int packet_read_pending(const struct packet_ring_buffer *rb);
u32 tpacket_get_timestamp(struct sk_buff *skb, struct timespec *ts, unsigned int flags);
void tpacket_destruct_skb(struct sk_buff *skb);

// Fanout groups, memberships and options (af_packet_opts.cpp).
int packet_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
void __fanout_link(struct sock *sk, struct packet_sock *po);
void __fanout_unlink(struct sock *sk, struct packet_sock *po);
void fanout_release(struct sock *sk);
bool packet_rcv_has_room(struct packet_sock *po, struct sk_buff *skb);
void packet_flush_mclist(struct sock *sk);
void packet_dev_mclist(struct net_device *dev, struct packet_mclist *i, int what);
}

// Steps of the receive handlers both the queued and the ring paths take.
// Whether the frame is for this socket at all (not looped back, not of
// another namespace).
bool packet_frame_is_ours(const struct sk_buff *skb, const struct sock *sk, const struct net_device *dev);
// Where the frame the socket sees starts: the link-layer header goes back
// in front for raw sockets; outgoing frames lose it for datagram sockets.
void packet_adjust_start(struct sk_buff *skb, const struct sock *sk, const struct net_device *dev);
// The snapshot length after the socket filter: 0 drops silently.
unsigned int packet_run_filter(const struct sk_buff *skb, const struct sock *sk, unsigned int res);
// The caller's view of a received frame (data start and length), put back
// before the frame goes when others hold the buffer. Whether they do is
// decided on entry: a buffer that only becomes shared later (the ring path
// queueing a second reference whole) keeps the socket's view.
struct packet_caller_view {
	struct sk_buff *skb;
	unsigned char *data;
	unsigned int len;
	bool shared;

	void restore() const
	{
		if (shared && skb->data != data) {
			skb->data = data;
			skb->len = len;
		}
	}
};
// The first steps of both receive handlers: whether the socket takes the
// frame. When it does, the frame's device is set, its start moved for the
// socket, *view is the caller's view of it and *snaplen the filter's
// snapshot length, at most the frame's length; when it does not (another
// namespace, looped back, or dropped by the filter), the frame is consumed.
bool packet_rcv_take(struct sk_buff *skb, struct net_device *dev, const struct sock *sk,
		     struct packet_caller_view *view, unsigned int *snaplen);
// The source address of a received frame into sll (family, type, protocol,
// class, index, parsed hardware address).
void packet_fill_sll(struct sockaddr_ll *sll, const struct sk_buff *skb, const struct net_device *dev,
		     const struct packet_sock *po, const struct net_device *orig_dev);

// Ring helpers the send path shares (af_packet_ring.cpp).
struct page *pgv_to_page(void *addr);
void packet_increment_head(struct packet_ring_buffer *rb);
void packet_inc_pending(struct packet_ring_buffer *rb);
void packet_dec_pending(struct packet_ring_buffer *rb);
