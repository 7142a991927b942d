// TCP's shared records: the connection socket (tcp_sock), the per-segment
// control block, the request and TIME-WAIT records of TCP, the congestion
// operations, the tunables and the functions the TCP files call across.
#pragma once

#include <varno/dst.h>
#include <varno/inet_connection_sock.h>
#include <varno/inet_hashtables.h>
#include <varno/inet_timewait_sock.h>
#include <varno/ip.h>
#include <varno/ipv6_proto.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/request_sock.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/tcp_constants.h>
#include <varno/tcp_seq.h>
#include <varno/types.h>
#include <uapi/varno/tcp.h>

struct task_struct;
struct iovec;
struct msghdr;
struct percpu_counter;
struct pipe_inode_info;

// A reader of tcp_read_sock: where the bytes go and how many are still
// wanted.
struct read_descriptor_t {
	size_t written;
	size_t count; // bytes still wanted; 0 stops the reading
	union {
		char __user *buf;
		void *data;
	} arg;
	int error;
};
using sk_read_actor_t = int (*)(read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset, size_t len);
struct tcp_md5sig_info;
struct tcp_md5sig_key;
struct tcp_sock_af_ops;
struct tcp_request_sock_ops;
struct flowi4;


// The socket-option level of TCP: its protocol number.
inline constexpr int SOL_TCP = 6;

// ---- Constants (times in jiffies, HZ 250); the wire and timer numbers
// the rule headers share are in tcp_constants.h ----
inline constexpr unsigned int TCP_TIMEOUT_FALLBACK = 750;    // RTO after a SYN lost with no sample, 3 s
inline constexpr unsigned int TCP_FIN_TIMEOUT = TCP_TIMEWAIT_LEN;
inline constexpr unsigned int TCP_ATO_MIN = 10;
inline constexpr unsigned int TCP_SYNQ_TIMEOUT_MAX = 30000;  // 120 s
inline constexpr unsigned int TCP_PAWS_24DAYS = 60 * 60 * 24 * 24; // seconds
inline constexpr unsigned int TCP_PAWS_MSL = 60;             // seconds
inline constexpr unsigned int TCP_PAWS_WINDOW = 1;
inline constexpr int TCP_MAX_QUICKACKS = 16;

inline constexpr unsigned int TCP_MSS_DEFAULT = 536;  // the MSS when the peer names none
inline constexpr unsigned int MAX_TCP_HEADER = 304;   // headroom of every TCP buffer (max_header)
inline constexpr unsigned int MAX_TCP_WINDOW = 32767;
inline constexpr unsigned int TCP_MAX_WSCALE = 14;
inline constexpr unsigned int TCP_MAX_QUICK_ACKS = 16;
inline constexpr unsigned int TCP_NUM_SACKS = 4;

// The flag byte of the header, as in tcp_skb_cb::tcp_flags.
enum : u8 {
	TCPHDR_FIN = 0x01,
	TCPHDR_SYN = 0x02,
	TCPHDR_RST = 0x04,
	TCPHDR_PSH = 0x08,
	TCPHDR_ACK = 0x10,
	TCPHDR_URG = 0x20,
	TCPHDR_ECE = 0x40,
	TCPHDR_CWR = 0x80,
};

// The flag byte of a header (offset 13).
static inline u8 tcp_flag_byte(const struct tcphdr *th) { return reinterpret_cast<const u8 *>(th)[13]; }
// The 32-bit word at offset 12 (data offset, flags, window) as on the wire.
static inline u32 tcp_flag_word(const struct tcphdr *th) { return reinterpret_cast<const u32 *>(th)[3]; }

// tcp_skb_cb::sacked bits.
enum : u8 {
	TCPCB_SACKED_ACKED = 0x01,
	TCPCB_SACKED_RETRANS = 0x02,
	TCPCB_LOST = 0x04,
	TCPCB_TAGBITS = 0x07,
	TCPCB_REPAIRED = 0x10,
	TCPCB_EVER_RETRANS = 0x80,
	TCPCB_RETRANS = TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_REPAIRED,
};

// tcp_sock::nonagle bits.
enum : u8 {
	TCP_NAGLE_OFF = 1,
	TCP_NAGLE_CORK = 2,
	TCP_NAGLE_PUSH = 4,
};

// tcp_sock::ecn_flags bits.
enum : u8 {
	TCP_ECN_OK = 1,
	TCP_ECN_QUEUE_CWR = 2,
	TCP_ECN_DEMAND_CWR = 4,
	TCP_ECN_SEEN = 8,
};

// tcp_sock::urg_data.
enum : u16 {
	TCP_URG_VALID = 0x0100,
	TCP_URG_NOTYET = 0x0200,
	TCP_URG_READ = 0x0400,
};

// tcp_sock::repair_queue.
enum : u8 {
	TCP_NO_QUEUE = 0,
	TCP_RECV_QUEUE = 1,
	TCP_SEND_QUEUE = 2,
	TCP_QUEUES_NR = 3,
};

enum tcp_ca_state : u8 {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};

// Bit numbers of tcp_sock::tsq_flags.
enum tsq_flags : int {
	TSQ_THROTTLED = 0,
	TSQ_QUEUED = 1,
	TCP_TSQ_DEFERRED = 2,
	TCP_WRITE_TIMER_DEFERRED = 3,
	TCP_DELACK_TIMER_DEFERRED = 4,
	TCP_MTU_REDUCED_DEFERRED = 5,
};

enum tcp_ca_event : int {
	CA_EVENT_TX_START = 0,
	CA_EVENT_CWND_RESTART = 1,
	CA_EVENT_COMPLETE_CWR = 2,
	CA_EVENT_LOSS = 3,
	CA_EVENT_FAST_ACK = 4,
	CA_EVENT_SLOW_ACK = 5,
};

struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

// A SACK block as on the wire (network order).
struct tcp_sack_block_wire {
	u32 start_seq;
	u32 end_seq;
};

struct tcp_fastopen_cookie {
	s8 len; // negative: none known; 0: ask for one
	u8 val[16];
};

struct tcp_fastopen_request {
	struct tcp_fastopen_cookie cookie;
	struct msghdr *data;
	size_t size;
	int copied;
};

// What the options of received segments told (parsing: tcp_parse_options).
struct tcp_options_received {
	long ts_recent_stamp; // seconds clock of the last ts_recent update
	u32 ts_recent;        // timestamp to echo
	u32 rcv_tsval;
	u32 rcv_tsecr;
	u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 4, snd_wscale : 4, rcv_wscale : 4;
	u8 num_sacks;
	u16 user_mss;
	u16 mss_clamp;
};

// Bits of tcp_options_received::sack_ok.
enum : u8 {
	TCP_SACK_SEEN = 1,
	TCP_FACK_ENABLED = 2,
	TCP_DSACK_SEEN = 4,
};

static inline void tcp_clear_options(struct tcp_options_received *rx_opt)
{
	rx_opt->tstamp_ok = 0;
	rx_opt->sack_ok = 0;
	rx_opt->wscale_ok = 0;
	rx_opt->snd_wscale = 0;
}

// The TCP connection. Every field is guarded by the socket lock: process
// context holds it as owner; softirq input and timers hold the socket's
// spin lock and defer to the owner (backlog, tsq_flags) when there is one.
struct tcp_sock {
	struct inet_connection_sock inet_conn; // first: a tcp_sock is an inet_connection_sock
	u16 tcp_header_len;
	u16 xmit_size_goal_segs;
	u32 pred_flags; // network order; 0 disables the fast path
	u32 rcv_nxt;
	u32 copied_seq;
	u32 rcv_wup;
	u32 snd_nxt;
	u32 snd_una;
	u32 snd_sml;
	u32 rcv_tstamp;
	u32 lsndtime;
	u32 tsoffset;
	struct list_head tsq_node;
	unsigned long tsq_flags; // atomic bit operations
	struct {
		struct sk_buff_head prequeue;
		struct task_struct *task;
		struct iovec *iov;
		int memory;
		int len;
	} ucopy;
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_window;
	u32 mss_cache;
	u32 window_clamp;
	u32 rcv_ssthresh;
	u16 advmss;
	u8 nonagle : 4, thin_lto : 1, thin_dupack : 1, repair : 1, frto : 1;
	u8 repair_queue;
	u8 do_early_retrans : 1, syn_data : 1, syn_fastopen : 1, syn_data_acked : 1, is_cwnd_limited : 1;
	u32 tlp_high_seq;
	u32 srtt_us;     // smoothed RTT << 3, microseconds
	u32 mdev_us;     // mean deviation << 2
	u32 mdev_max_us;
	u32 rttvar_us;
	u32 rtt_seq;
	u32 packets_out;
	u32 retrans_out;
	u32 max_packets_out;
	u32 max_packets_seq;
	u16 urg_data;
	u8 ecn_flags;
	u8 reordering;
	u32 snd_up;
	u8 keepalive_probes;
	struct tcp_options_received rx_opt;
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u32 snd_cwnd_cnt;
	u32 snd_cwnd_clamp;
	u32 snd_cwnd_used;
	u32 snd_cwnd_stamp;
	u32 prior_cwnd;
	u32 prr_delivered;
	u32 prr_out;
	u32 rcv_wnd;
	u32 write_seq;
	u32 notsent_lowat;
	u32 pushed_seq;
	u32 lost_out;
	u32 sacked_out;
	u32 fackets_out;
	u32 tso_deferred;
	struct sk_buff *lost_skb_hint;
	struct sk_buff *retransmit_skb_hint;
	struct sk_buff_head out_of_order_queue;
	struct tcp_sack_block duplicate_sack[1];
	struct tcp_sack_block selective_acks[4];
	struct tcp_sack_block recv_sack_cache[4];
	struct sk_buff *highest_sack;
	int lost_cnt_hint;
	u32 retransmit_high;
	u32 lost_retrans_low;
	u32 prior_ssthresh;
	u32 high_seq;
	u32 retrans_stamp;
	u32 undo_marker;
	int undo_retrans;
	u32 total_retrans;
	u32 urg_seq;
	unsigned int keepalive_time;
	unsigned int keepalive_intvl;
	int linger2;
	struct {
		u32 rtt;
		u32 seq;
		u32 time;
	} rcv_rtt_est;
	struct {
		int space;
		u32 seq;
		u32 time;
	} rcvq_space;
	struct {
		u32 probe_seq_start;
		u32 probe_seq_end;
	} mtu_probe;
	u32 mtu_info;
	const struct tcp_sock_af_ops *af_specific;
	struct tcp_md5sig_info *md5sig_info;
	struct tcp_fastopen_request *fastopen_req;
	struct request_sock *fastopen_rsk;
};

static inline struct tcp_sock *tcp_sk(const struct sock *sk)
{
	return reinterpret_cast<struct tcp_sock *>(const_cast<struct sock *>(sk));
}

// ---- The per-segment control block, in skb->cb ----
struct tcp_skb_cb {
	union {
		struct inet_skb_parm h4; // where the IPv4 layer left it on input
		struct inet6_skb_parm h6; // where the IPv6 layer left it
	} header;
	u32 seq;
	u32 end_seq; // seq + payload + 1 for SYN + 1 for FIN
	u32 when;    // TCP clock of the last transmission
	u8 tcp_flags;
	u8 sacked;
	u8 ip_dsfield;
	u32 ack_seq;
};
static_assert(sizeof(struct tcp_skb_cb) <= sizeof(static_cast<struct sk_buff *>(nullptr)->cb),
	      "tcp_skb_cb fits the control area of a buffer");

static inline struct tcp_skb_cb *TCP_SKB_CB(const struct sk_buff *skb)
{
	return reinterpret_cast<struct tcp_skb_cb *>(const_cast<char *>(skb->cb));
}

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct tcphdr *>(skb_transport_header(skb));
}
static inline unsigned int tcp_hdrlen(const struct sk_buff *skb) { return tcp_hdr(skb)->doff * 4u; }
static inline unsigned int tcp_optlen(const struct sk_buff *skb) { return (tcp_hdr(skb)->doff - 5u) * 4u; }

// Segments a buffer counts for (TSO buffers more than one).
static inline int tcp_skb_pcount(const struct sk_buff *skb)
{
	const int segs = skb_shinfo(skb)->gso_segs;
	return segs ? segs : 1;
}
static inline int tcp_skb_mss(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size; }

// ---- TCP's request and TIME-WAIT records ----
struct inet_request_sock {
	struct request_sock req;
	u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1, acked : 1,
		no_srccheck : 1;
	struct ip_options_rcu *opt;
	struct sk_buff *pktopts;
	u32 ir_mark;
};

static inline struct inet_request_sock *inet_rsk(const struct request_sock *req)
{
	return reinterpret_cast<struct inet_request_sock *>(const_cast<struct request_sock *>(req));
}

// The identity fields of a request, by their roles.
static inline u32 &ir_rmt_addr(struct request_sock *req) { return req->__req_common.skc_daddr; }
static inline u32 &ir_loc_addr(struct request_sock *req) { return req->__req_common.skc_rcv_saddr; }
static inline u16 &ir_rmt_port(struct request_sock *req) { return req->__req_common.skc_dport; }
static inline u16 &ir_num(struct request_sock *req) { return req->__req_common.skc_num; }
static inline int &ir_iif(struct request_sock *req) { return req->__req_common.skc_bound_dev_if; }

struct tcp_request_sock {
	struct inet_request_sock req;
	const struct tcp_request_sock_ops *af_specific;
	struct sock *listener; // Fast Open: the listener while the handshake is unfinished
	u32 rcv_isn;
	u32 snt_isn;
	u32 snt_synack; // TCP clock when the SYN-ACK was sent
	u32 rcv_nxt;
};

static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req)
{
	return reinterpret_cast<struct tcp_request_sock *>(const_cast<struct request_sock *>(req));
}

struct tcp_timewait_sock {
	struct inet_timewait_sock tw_sk;
	u32 tw_rcv_nxt;
	u32 tw_snd_nxt;
	u32 tw_rcv_wnd;
	u32 tw_ts_offset;
	u32 tw_ts_recent;
	long tw_ts_recent_stamp;
	struct tcp_md5sig_key *tw_md5_key;
};

static inline struct tcp_timewait_sock *tcp_twsk(const struct sock *sk)
{
	return reinterpret_cast<struct tcp_timewait_sock *>(const_cast<struct sock *>(sk));
}

// ---- Congestion control ----
inline constexpr unsigned int TCP_CA_NAME_MAX = 16;
inline constexpr unsigned long TCP_CONG_NON_RESTRICTED = 0x1;

struct tcp_congestion_ops {
	struct list_head list;
	unsigned long flags;
	void (*init)(struct sock *sk);
	void (*release)(struct sock *sk);
	u32 (*ssthresh)(struct sock *sk);
	void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
	void (*set_state)(struct sock *sk, u8 new_state);
	void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
	u32 (*undo_cwnd)(struct sock *sk);
	void (*pkts_acked)(struct sock *sk, u32 num_acked, s32 rtt_us);
	void (*get_info)(struct sock *sk, u32 ext, struct sk_buff *skb);
	char name[TCP_CA_NAME_MAX];
	struct module *owner;
};

// ---- The TCP clock ----
static inline u32 tcp_time_stamp() { return static_cast<u32>(jiffies); }

// ---- Tunables (set through the "tcp_*" sysctl files) ----
extern "C" {
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_fack;
extern int sysctl_tcp_dsack;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_early_retrans;
extern int sysctl_tcp_frto;
extern int sysctl_tcp_thin_dupack;
extern int sysctl_tcp_thin_linear_timeouts;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_rfc1337;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_keepalive_intvl;
extern int sysctl_tcp_max_orphans;
extern int sysctl_tcp_mtu_probing;
extern int sysctl_tcp_base_mss;
extern int sysctl_tcp_tso_win_divisor;
extern int sysctl_tcp_min_tso_segs;
extern int sysctl_tcp_limit_output_bytes;
extern int sysctl_tcp_autocorking;
extern int sysctl_tcp_notsent_lowat;
extern int sysctl_tcp_slow_start_after_idle;
extern int sysctl_tcp_workaround_signed_windows;
extern int sysctl_tcp_adv_win_scale;
extern int sysctl_tcp_app_win;
extern int sysctl_tcp_moderate_rcvbuf;
extern int sysctl_tcp_low_latency;
extern int sysctl_tcp_abort_on_overflow;
extern int sysctl_tcp_tw_reuse;
extern int sysctl_tcp_syncookies;
extern int sysctl_tcp_fastopen;
// Bits of sysctl_tcp_fastopen.
enum : int {
	TFO_CLIENT_ENABLE = 0x1,          // clients put data into their SYN
	TFO_SERVER_ENABLE = 0x2,          // listeners accept Fast Open
	TFO_CLIENT_NO_COOKIE = 0x4,       // SYN data even without a cached cookie
	TFO_SERVER_COOKIE_NOT_REQD = 0x200, // SYN data taken without a valid cookie
	TFO_SERVER_EVERY_LISTENER = 0x400,  // every listener, limit = its backlog
	TFO_SERVER_EVERY_LISTENER_TUNABLE = 0x800, // every listener, limit = bits 16 up
};
// A listener's Fast Open queue with max_qlen as its limit, made when it has
// none: 0 or -ENOMEM.
int tcp_fastopen_set_limit(struct sock *sk, int max_qlen);
extern int sysctl_tcp_nometrics_save;
extern int sysctl_tcp_challenge_ack_limit;
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_rmem[3];

// ---- Global state ----
extern struct percpu_counter tcp_sockets_allocated;
extern struct percpu_counter tcp_orphan_count;
extern atomic_long_t tcp_memory_allocated;
extern int tcp_memory_pressure;
extern struct proto tcp_prot;
extern const struct inet_connection_sock_af_ops ipv4_specific;
extern struct request_sock_ops tcp_request_sock_ops;
extern struct timewait_sock_ops tcp_timewait_sock_ops;
extern struct tcp_congestion_ops tcp_init_congestion_ops;
extern struct tcp_congestion_ops tcp_reno;

// ---- The server's Fast Open key (tcp_fastopen.cpp) ----
inline constexpr unsigned int TCP_FASTOPEN_KEY_LENGTH = 16;
struct crypto_cipher;
struct tcp_fastopen_context {
	struct crypto_cipher *tfm; // "aes", keyed with key
	u8 key[TCP_FASTOPEN_KEY_LENGTH];
	struct rcu_head rcu;
};
// Published under tcp_fastopen_ctx_lock, read under RCU; none until a key
// is installed.
extern struct tcp_fastopen_context *tcp_fastopen_ctx;
extern spinlock_t tcp_fastopen_ctx_lock;
// Fills the key with random bytes the first time; with publish, the
// caller that filled it installs it.
void tcp_fastopen_init_key_once(bool publish);
// Builds a context for the key and publishes it; the old one is freed
// after a grace period.
int tcp_fastopen_reset_cipher(void *key, unsigned int len);
void tcp_fastopen_ctx_free(struct rcu_head *head);
// The installed key, or zeros when there is none.
void tcp_fastopen_get_key(u8 key[TCP_FASTOPEN_KEY_LENGTH]);
// Fast Open cookies are the first 8 bytes of one AES block.
inline constexpr int TCP_FASTOPEN_COOKIE_SIZE = 8;
// Encrypts the 16-byte path into foc; false without a published key.
bool __tcp_fastopen_cookie_gen(const void *path, struct tcp_fastopen_cookie *foc);
// The decision for a SYN on a listener: true when a child was made from it
// (the SYN-ACK then acknowledges its data). foc comes in as parsed from the
// SYN and leaves as the cookie the SYN-ACK carries (length -1: none).
bool tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
		      struct tcp_fastopen_cookie *foc, struct dst_entry *dst);

// ---- The socket and its states (tcp.cpp) ----
void tcp_init_sock(struct sock *sk);
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);
void tcp_sock_destruct(struct sock *sk);
void tcp_init(void);
// Orphans over the limit or memory over the hard limit: true (and a
// warning) when the caller should reset and destroy an orphan.
bool tcp_check_oom(struct sock *sk, int shift);

// ---- Sending ----
int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size);
int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask);
bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(struct sock *sk, unsigned int mss_now);
unsigned int tcp_current_mss(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
void tcp_mtup_init(struct sock *sk);
u32 tcp_select_window(struct sock *sk);
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
			       u8 *rcv_wscale, u32 init_rcv_wnd);
struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp);
void tcp_send_ack(struct sock *sk);
void tcp_send_delayed_ack(struct sock *sk);
void tcp_send_fin(struct sock *sk);
void tcp_send_active_reset(struct sock *sk, gfp_t priority);
int tcp_send_synack(struct sock *sk);
int tcp_connect(struct sock *sk);
void tcp_connect_init(struct sock *sk);
struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req,
				struct tcp_fastopen_cookie *foc);
void tcp_send_probe0(struct sock *sk);
int tcp_write_wakeup(struct sock *sk);
void tcp_send_loss_probe(struct sock *sk);
bool tcp_schedule_loss_probe(struct sock *sk);
int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
void tcp_xmit_retransmit_queue(struct sock *sk);
void tcp_release_cb(struct sock *sk);
void tcp_tasklet_init(void);
void tcp_wfree(struct sk_buff *skb);
void tcp_cwnd_restart(struct sock *sk, const struct dst_entry *dst);
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp);
void tcp_set_skb_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now);
void tcp_init_nondata_skb(struct sk_buff *skb, u32 seq, u8 flags);
void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal);
unsigned int tcp_xmit_size_goal(struct sock *sk, u32 mss_now, int large_allowed);

// ---- Receiving ----
int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags, int *addr_len);
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);
void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len);
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len);
void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
		       struct tcp_fastopen_cookie *foc);
bool tcp_prequeue(struct sock *sk, struct sk_buff *skb);
void tcp_cleanup_rbuf(struct sock *sk, int copied);
void tcp_rcv_space_adjust(struct sock *sk);
void tcp_init_buffer_space(struct sock *sk);
void tcp_fin(struct sock *sk);
void tcp_reset(struct sock *sk);
void tcp_enter_quickack_mode(struct sock *sk);
void tcp_init_transfer(struct sock *sk);
void tcp_finish_connect(struct sock *sk, struct sk_buff *skb);
void tcp_init_metrics(struct sock *sk);
// The metrics cache of every namespace and its netlink family, at boot.
void tcp_metrics_init(void);
void tcp_update_metrics(struct sock *sk);
// The peer's last timestamp kept across connections (for TIME-WAIT
// recycling and PAWS on new connections); true when an entry exists.
bool tcp_remember_stamp(struct sock *sk);
bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw);
void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst);
bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check);
// The Fast Open client's memory per destination: the server's MSS, its
// cookie and how many SYNs with data were lost in a row.
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie, int *syn_loss,
			    unsigned long *last_syn_loss);
// Frees the socket's Fast Open request once its connect is over.
void tcp_free_fastopen_req(struct tcp_sock *tp);
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie, bool syn_lost);
void tcp_clear_retrans(struct tcp_sock *tp);
void tcp_enter_loss(struct sock *sk, int how);
void tcp_enter_cwr(struct sock *sk, const int set_ssthresh);
void tcp_set_rto(struct sock *sk);
void tcp_valid_rtt_meas(struct sock *sk, u32 seq_rtt_us);
// Options, timestamps and PAWS (tcp_input.cpp).
bool tcp_parse_aligned_timestamp(struct tcp_sock *tp, const struct tcphdr *th);
bool tcp_fast_parse_options(const struct sk_buff *skb, const struct tcphdr *th, struct tcp_sock *tp);
void tcp_store_ts_recent(struct tcp_sock *tp);
bool tcp_paws_check(const struct tcp_options_received *rx_opt, int paws_win);
bool tcp_paws_reject(const struct tcp_options_received *rx_opt, int rst);
void tcp_initialize_rcv_mss(struct sock *sk);
// Validation, ACK scheduling and processing, data reception.
bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, int syn_inerr);
int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag);
void tcp_data_queue(struct sock *sk, struct sk_buff *skb);
int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen);
int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size);
// Repair mode: size bytes of the message go straight onto the receive
// queue at rcv_nxt. size, or -ENOMEM.
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size);
void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th);
void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb);
void tcp_incr_quickack(struct sock *sk);
bool tcp_in_quickack_mode(const struct sock *sk);
void TCP_ECN_check_ce(struct tcp_sock *tp, const struct sk_buff *skb);
void tcp_fast_path_check(struct sock *sk);
void tcp_data_snd_check(struct sock *sk);
void __tcp_ack_snd_check(struct sock *sk, int ofo_possible);
void tcp_synack_rtt_meas(struct sock *sk, u32 synack_stamp);
void tcp_sndbuf_expand(struct sock *sk);
void tcp_new_space(struct sock *sk);
// The SACK scoreboard and loss marking (tcp_input.cpp). The walk takes
// the ACK's SACK option at the offset its control block's sacked byte
// holds; the result is the ACK flags it produced, with the SACK RTT.
int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una, long *sack_rtt_us);
void tcp_update_reordering(struct sock *sk, const int metric, const int ts);
void tcp_disable_fack(struct tcp_sock *tp);
void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb);
// Loss recovery, undo and window reduction (tcp_input.cpp).
void tcp_fastretrans_alert(struct sock *sk, int acked, int prior_unsacked, bool is_dupack, int flag);
void tcp_init_cwnd_reduction(struct sock *sk, bool set_ssthresh);
void tcp_end_cwnd_reduction(struct sock *sk);
void tcp_try_keep_open(struct sock *sk);
bool tcp_any_retrans_done(const struct sock *sk);
// The reader's side of the prequeue and the receive queue.
void tcp_prequeue_process(struct sock *sk);
struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off);
// In-order data handed to a reader in place (splicing, in-kernel readers):
// the actor gets (descriptor, buffer, offset, length) and answers the bytes
// it used, or <= 0 to stop; a descriptor count of 0 stops after the
// current buffer. The bytes consumed or the actor's first error.
int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor);
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags);
int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
void tcp_openreq_init_rwin(struct request_sock *req, struct sock *sk, struct dst_entry *dst);
int tcp_disconnect(struct sock *sk, int flags);
void tcp_close(struct sock *sk, long timeout);
void tcp_shutdown(struct sock *sk, int how);
void tcp_enter_memory_pressure(struct sock *sk);
int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
// Fills info (all of it, zeroed first) from the connection or listener.
void tcp_get_info(const struct sock *sk, struct tcp_info *info);

// ---- Timers ----
void tcp_init_xmit_timers(struct sock *sk);
void tcp_write_timer_handler(struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);
void tcp_set_keepalive(struct sock *sk, int val);
void tcp_syn_ack_timeout(struct sock *sk, struct request_sock *req);
void tcp_rearm_rto(struct sock *sk);
void tcp_resume_early_retransmit(struct sock *sk);

// ---- Congestion control ----
int tcp_register_congestion_control(struct tcp_congestion_ops *ca);
void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca);
void tcp_init_congestion_control(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
void tcp_assign_congestion_control(struct sock *sk);
u32 tcp_reno_ssthresh(struct sock *sk);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
void tcp_slow_start(struct tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w);

// ---- Mini sockets: requests and TIME-WAIT (tcp_minisocks.cpp) ----
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			   struct request_sock **prev, bool fastopen);
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);
struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct sk_buff *skb);
// What tcp_timewait_state_process decided for a segment.
enum tcp_tw_status : int {
	TCP_TW_SUCCESS = 0,
	TCP_TW_RST = 1,
	TCP_TW_ACK = 2,
	TCP_TW_SYN = 3,
};
enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
					      const struct tcphdr *th);
void tcp_time_wait(struct sock *sk, int state, int timeo);
void tcp_twsk_destructor(struct sock *sk);

// ---- TCP over IPv4 (tcp_ipv4.cpp) ----
int tcp_v4_rcv(struct sk_buff *skb);
void tcp_v4_early_demux(struct sk_buff *skb);
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);
void tcp_v4_err(struct sk_buff *skb, u32 info);
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb);
struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst);
void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb);
void __tcp_v4_send_check(struct sk_buff *skb, u32 saddr, u32 daddr);
// Segmentation and receive aggregation (tcp_offload.cpp): the TCP entry of
// the IPv4 offload table and its family-independent parts.
struct sk_buff *tcp_gso_segment(struct sk_buff *skb, u64 features);
int tcp_v4_gso_send_check(struct sk_buff *skb);
struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb);
struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int tcp_gro_complete(struct sk_buff *skb);
int tcp4_gro_complete(struct sk_buff *skb, int thoff);
int tcpv4_offload_init(void);
void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb);
void tcp_v4_mtu_reduced(struct sock *sk);
int tcp_v4_init_sock(struct sock *sk);
void tcp_v4_destroy_sock(struct sock *sk);
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp);
void tcp_v4_init(void);
// SYN cookies over IPv4 (syncookies.cpp). The sequence number of a
// SYN-ACK sent without a request (the MSS rounded down to the table), the
// MSS a cookie carries or 0, the SYN-ACK timestamp with the options in its
// low bits, and the check of a final ACK: the listener (not a cookie), a
// new child, or NULL (drop).
struct ip_options;
u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp);
u32 cookie_v4_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp);
int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie);
u32 cookie_init_timestamp(struct request_sock *req);
// The IPv6 forms (net/ipv6/syncookies.cpp).
u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, u16 *mssp);
u32 cookie_v6_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp);
int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th, u32 cookie);
struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb);
bool cookie_check_timestamp(struct tcp_options_received *tcp_opt, struct net *net, bool *ecn_ok);
// The steps of taking an ACK as a cookie's answer that both families share
// (net/ipv4/syncookies.cpp). cookie_ack_options: whether the listener may
// take the ACK on its cookie (mss: the cookie's decoded MSS, 0 when the
// cookie is not valid or the SYN queue has not overflowed lately; counted
// as received or failed) and, if so, the ACK's options with its timestamp
// decoded.
bool cookie_ack_options(struct sock *sk, struct sk_buff *skb, int mss, struct tcp_options_received *tcp_opt,
			bool *ecn_ok);
// Fills what a cookie restores of the request (all but its addresses and
// the family's own parts).
void cookie_init_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req, u32 cookie, int mss,
			 const struct tcp_options_received *tcp_opt, bool ecn_ok);
// The child socket of the request over its route, queued on the listener;
// nullptr (the request freed) when none can be made.
struct sock *cookie_request_child(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst);
struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb, struct ip_options *opt);
// A received segment's IPv4 options reversed for the replies of a request
// made from it (tcp_ipv4.cpp); nullptr when it has none.
struct ip_options_rcu *tcp_v4_reversed_options(const struct ip_options *opt, struct sk_buff *skb);
// The mark of a request made from a SYN that came to listener sk
// (tcp_ipv4.cpp): a listener without a mark of its own may hand the SYN's
// on to the connection (tcp_fwmark_accept), so that replies follow the
// rules that steered the SYN; else the listener's.
u32 tcp_v4_request_mark(const struct sock *sk, const struct sk_buff *skb);
// /proc/net/tcp in every namespace (tcp_proc.cpp).
int tcp4_proc_init(void);
// /proc/net/tcp6 in every namespace (registered by TCP over IPv6).
int tcp6_proc_init(void);
void tcp6_proc_exit(void);
void tcp4_proc_exit(void);
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);

void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_simple_retransmit(struct sock *sk);
void tcp_retransmit_timer(struct sock *sk);
bool tcp_syn_flood_action(struct sock *sk, const struct sk_buff *skb, const char *proto);
// Routes a connection socket again when its cached route went stale.
int inet_sk_rebuild_header(struct sock *sk);
// The interface a packet came in on, as its input route recorded it.
int inet_iif(const struct sk_buff *skb);
extern const struct net_protocol tcp_protocol;
// The IP-level socket options TCP sockets pass on.
int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);

// ---- Sequence numbers and port offsets (net/core/secure_seq.cpp) ----
u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
u64 secure_dccp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
u32 secure_tcpv6_sequence_number(const u32 *saddr, const u32 *daddr, u16 sport, u16 dport);
u32 secure_ipv6_port_ephemeral(const u32 *saddr, const u32 *daddr, u16 dport);
u64 secure_dccpv6_sequence_number(const u32 *saddr, const u32 *daddr, u16 sport, u16 dport);
}

// ---- Small inline helpers every TCP file uses ----
static inline bool tcp_in_initial_slowstart(const struct tcp_sock *tp)
{
	return tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH;
}

static inline u32 tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;
}

// A counter that would drop below zero is a bookkeeping fault: warn once
// and hold it at zero, so that an unsigned in-flight count never wraps.
static inline void tcp_counter_sub(u32 &counter, u32 value)
{
	if (value > counter) {
		WARN_ON_ONCE(1);
		counter = 0;
		return;
	}
	counter -= value;
}

static inline u32 tcp_receive_window(const struct tcp_sock *tp)
{
	const s32 win = static_cast<s32>(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
	return win < 0 ? 0u : static_cast<u32>(win);
}

static inline unsigned int tcp_left_out(const struct tcp_sock *tp) { return tp->sacked_out + tp->lost_out; }

// Changes the congestion-avoidance state, telling the module first.
static inline void tcp_set_ca_state(struct sock *sk, const u8 ca_state)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
		icsk->icsk_ca_ops->set_state(sk, ca_state);
	icsk->icsk_ca_state = ca_state & 0x1f;
}


static inline bool tcp_is_sack(const struct tcp_sock *tp) { return tp->rx_opt.sack_ok != 0; }
static inline bool tcp_is_reno(const struct tcp_sock *tp) { return !tcp_is_sack(tp); }

static inline struct sk_buff *tcp_write_queue_head(const struct sock *sk)
{
	return skb_peek(&const_cast<struct sock *>(sk)->sk_write_queue);
}
static inline struct sk_buff *tcp_write_queue_tail(const struct sock *sk)
{
	return skb_peek_tail(&const_cast<struct sock *>(sk)->sk_write_queue);
}
static inline struct sk_buff *tcp_send_head(const struct sock *sk) { return sk->sk_send_head; }

static inline unsigned int keepalive_intvl_when(const struct tcp_sock *tp)
{
	return tp->keepalive_intvl ? tp->keepalive_intvl : static_cast<unsigned int>(sysctl_tcp_keepalive_intvl);
}
static inline unsigned int keepalive_time_when(const struct tcp_sock *tp)
{
	return tp->keepalive_time ? tp->keepalive_time : static_cast<unsigned int>(sysctl_tcp_keepalive_time);
}
static inline int keepalive_probes(const struct tcp_sock *tp)
{
	return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
}
// Idle time as keep-alive counts it: since the last data or ACK received.
static inline u32 keepalive_time_elapsed(const struct tcp_sock *tp)
{
	const struct inet_connection_sock *icsk = &tp->inet_conn;
	const u32 since_data = tcp_time_stamp() - icsk->icsk_ack.lrcvtime;
	const u32 since_ack = tcp_time_stamp() - tp->rcv_tstamp;
	return since_data < since_ack ? since_data : since_ack;
}
static inline int tcp_fin_time(const struct sock *sk)
{
	int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : sysctl_tcp_fin_timeout;
	const int rto = static_cast<int>(inet_csk(sk)->icsk_rto);
	if (fin_timeout < (rto << 2) - (rto >> 1))
		fin_timeout = (rto << 2) - (rto >> 1);
	return fin_timeout;
}

// The smallest RTO: the route's own (kept in milliseconds, held to
// TCP_RTO_MAX) when the route locks it, else TCP_RTO_MIN. In microseconds,
// and in jiffies rounded up.
extern "C" u32 tcp_rto_min_us(const struct sock *sk);
extern "C" u32 tcp_rto_min(const struct sock *sk);

#include <varno/tcp_output.h>
