// Packet-socket rings: frames shared with the program through a mapping,
// so that frames are captured and sent without a system call each.
// Versions 1 and 2 hold one packet per fixed-size frame; version 3
// (receive only) fills packets of any length into large blocks and hands a
// block over when it is full or its retire timer runs out. Ownership of a
// frame or block passes by its status word: the kernel writes the
// contents first and the status last, the program gives a frame back by
// writing TP_STATUS_KERNEL.
#include <varno/bottom_half.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/flow_keys.h>
#include <varno/gfp.h>
#include <varno/jiffies.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/percpu.h>
#include <varno/poll.h>
#include <varno/datagram.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/vmalloc.h>
#include <uapi/varno/socket.h>

#include "internal.h"
#include "packet_rules.h"

namespace {

// Frame header lengths with the address record behind them.
constexpr unsigned int tpacket_align(unsigned int x) { return static_cast<unsigned int>(packet_rules::tpacket_align(x)); }
constexpr unsigned int TPACKET_HDRLEN = tpacket_align(sizeof(struct tpacket_hdr)) + sizeof(struct sockaddr_ll);
constexpr unsigned int TPACKET2_HDRLEN = tpacket_align(sizeof(struct tpacket2_hdr)) + sizeof(struct sockaddr_ll);
constexpr unsigned int TPACKET3_HDRLEN = tpacket_align(sizeof(struct tpacket3_hdr)) + sizeof(struct sockaddr_ll);
static_assert(TPACKET_HDRLEN == 52 && TPACKET2_HDRLEN == 52 && TPACKET3_HDRLEN == 68);

constexpr unsigned int BLK_HDR_LEN = sizeof(struct tpacket_block_desc);
static_assert(BLK_HDR_LEN == packet_rules::block_desc_len);
constexpr unsigned int blk_plus_priv(unsigned int priv) { return static_cast<unsigned int>(packet_rules::blk_plus_priv(priv)); }

// ---- frames of versions 1 and 2 ----

void *packet_frame_at(const struct packet_ring_buffer *rb, unsigned int position)
{
	const unsigned int block = position / rb->frames_per_block;
	const unsigned int in_block = position % rb->frames_per_block;
	return rb->pg_vec[block].buffer + in_block * rb->frame_size;
}

unsigned int packet_previous_index(const struct packet_ring_buffer *rb)
{
	return rb->head ? rb->head - 1 : rb->frame_max;
}

// ---- blocks of version 3 ----

struct tpacket_block_desc *block_desc(const struct tpacket_kbdq_core *pkc, unsigned int index)
{
	return reinterpret_cast<struct tpacket_block_desc *>(pkc->pkbdq[index].buffer);
}

struct tpacket_block_desc *current_block(const struct tpacket_kbdq_core *pkc)
{
	return block_desc(pkc, pkc->kactive_blk_num);
}

unsigned int next_block_index(const struct tpacket_kbdq_core *pkc)
{
	return pkc->kactive_blk_num < pkc->knum_blocks - 1 ? pkc->kactive_blk_num + 1U : 0;
}

unsigned int previous_block_index(const struct tpacket_kbdq_core *pkc)
{
	return pkc->kactive_blk_num ? pkc->kactive_blk_num - 1U : pkc->knum_blocks - 1;
}

struct tpacket_kbdq_core *rx_core(struct packet_sock *po) { return &po->rx_ring.prb_bdqc; }

void prb_rearm_timer(struct tpacket_kbdq_core *pkc)
{
	mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
	pkc->last_kactive_blk_num = pkc->kactive_blk_num;
}

// Opens a block for writing and thaws the queue.
void prb_open_block(struct tpacket_kbdq_core *pkc, struct tpacket_block_desc *desc)
{
	struct timespec ts;
	getnstimeofday(&ts);
	struct tpacket_hdr_v1 *h = &desc->hdr;
	h->seq_num = pkc->knxt_seq_num++;
	h->num_pkts = 0;
	h->blk_len = blk_plus_priv(pkc->blk_sizeof_priv);
	h->offset_to_first_pkt = blk_plus_priv(pkc->blk_sizeof_priv);
	h->ts_first_pkt.ts_sec = static_cast<u32>(ts.tv_sec);
	h->ts_first_pkt.ts_nsec = static_cast<u32>(ts.tv_nsec);
	desc->offset_to_priv = BLK_HDR_LEN;
	desc->version = pkc->version;
	pkc->pkblk_start = reinterpret_cast<char *>(desc);
	pkc->nxt_offset = pkc->pkblk_start + h->offset_to_first_pkt;
	pkc->prev = pkc->nxt_offset;
	pkc->pkblk_end = pkc->pkblk_start + pkc->kblk_size;
	pkc->reset_pending_on_curr_blk = 0;
	prb_rearm_timer(pkc);
}

void prb_freeze_queue(struct tpacket_kbdq_core *pkc, struct packet_sock *po)
{
	pkc->reset_pending_on_curr_blk = 1;
	po->stats.stats3.tp_freeze_q_cnt++;
}

bool block_owned_by_user(const struct tpacket_block_desc *desc)
{
	return READ_ONCE(desc->hdr.block_status) & TP_STATUS_USER;
}

void prb_wait_for_fills(const struct tpacket_kbdq_core *pkc)
{
	while (atomic_read(&pkc->blk_fill_in_prog))
		cpu_relax();
}

// Closes the current block (still the kernel's) and hands it over; the
// next block becomes current.
void prb_retire_current_block(struct tpacket_kbdq_core *pkc, struct packet_sock *po, unsigned int status)
{
	struct tpacket_block_desc *desc = current_block(pkc);
	if (block_owned_by_user(desc))
		return;
	if (!(status & TP_STATUS_BLK_TMO))
		prb_wait_for_fills(pkc);
	if (po->stats.stats3.tp_drops)
		status |= TP_STATUS_LOSING;
	struct tpacket_hdr_v1 *h = &desc->hdr;
	auto *last = reinterpret_cast<struct tpacket3_hdr *>(pkc->prev);
	if (h->num_pkts) {
		last->tp_next_offset = 0;
		h->ts_last_pkt.ts_sec = last->tp_sec;
		h->ts_last_pkt.ts_nsec = last->tp_nsec;
	} else {
		struct timespec ts;
		getnstimeofday(&ts);
		h->ts_last_pkt.ts_sec = static_cast<u32>(ts.tv_sec);
		h->ts_last_pkt.ts_nsec = static_cast<u32>(ts.tv_nsec);
	}
	smp_wmb();
	WRITE_ONCE(h->block_status, TP_STATUS_USER | status);
	pkc->kactive_blk_num = static_cast<unsigned short>(next_block_index(pkc));
	// The program may be waiting for this block: a block closed by the
	// timer comes with no packet that would wake it.
	if (status & TP_STATUS_BLK_TMO)
		po->sk.sk_data_ready(&po->sk);
}

void prb_retire_rx_blk_timer_expired(unsigned long data)
{
	auto *po = reinterpret_cast<struct packet_sock *>(data);
	struct tpacket_kbdq_core *pkc = rx_core(po);
	SpinLockGuard guard(po->sk.sk_receive_queue.lock);
	if (pkc->delete_blk_timer)
		return;
	struct tpacket_block_desc *desc = current_block(pkc);
	if (desc->hdr.num_pkts)
		prb_wait_for_fills(pkc);
	if (pkc->last_kactive_blk_num == pkc->kactive_blk_num) {
		if (!pkc->reset_pending_on_curr_blk) {
			prb_retire_current_block(pkc, po, TP_STATUS_BLK_TMO);
			struct tpacket_block_desc *next = current_block(pkc);
			if (block_owned_by_user(next)) {
				prb_freeze_queue(pkc, po);
				prb_rearm_timer(pkc);
			} else {
				prb_open_block(pkc, next);
			}
			return;
		}
		if (block_owned_by_user(desc))
			prb_rearm_timer(pkc);
		else
			prb_open_block(pkc, desc);
		return;
	}
	prb_rearm_timer(pkc);
}

void init_prb_bdqc(struct packet_sock *po, struct packet_ring_buffer *rb, struct pgv *pg_vec,
		   const struct tpacket_req3 *req)
{
	struct tpacket_kbdq_core *pkc = &rb->prb_bdqc;
	memset(pkc, 0, sizeof(*pkc));
	pkc->knxt_seq_num = 1;
	pkc->pkbdq = pg_vec;
	pkc->kblk_size = static_cast<int>(req->tp_block_size);
	pkc->knum_blocks = req->tp_block_nr;
	pkc->hdrlen = po->tp_hdrlen;
	pkc->version = static_cast<unsigned short>(po->tp_version);
	po->stats.stats3.tp_freeze_q_cnt = 0;
	unsigned int tov = req->tp_retire_blk_tov;
	if (!tov) {
		struct net_device *dev = po->cached_dev;
		u32 speed = 0;
		u8 duplex = 0;
		bool settings_read = false;
		if (dev) {
			// The device tool reads link settings under the routing-netlink lock.
			RtnlGuard rtnl;
			settings_read = !dev_link_settings(dev, &speed, &duplex);
		}
		tov = packet_rules::retire_timeout_ms(dev != nullptr, settings_read, speed, req->tp_block_size);
	}
	pkc->retire_blk_tov = static_cast<unsigned short>(tov);
	pkc->tov_in_jiffies = msecs_to_jiffies(tov);
	pkc->blk_sizeof_priv = static_cast<unsigned short>(req->tp_sizeof_priv);
	pkc->max_frame_len = req->tp_block_size - blk_plus_priv(req->tp_sizeof_priv);
	pkc->feature_req_word = req->tp_feature_req_word;
	setup_timer(&pkc->retire_blk_timer, prb_retire_rx_blk_timer_expired, reinterpret_cast<unsigned long>(po));
	pkc->retire_blk_timer.expires = jiffies;
	prb_open_block(pkc, block_desc(pkc, 0));
}

void prb_fill_curr_block(char *curr, struct tpacket_kbdq_core *pkc, struct sk_buff *skb, unsigned int len)
{
	auto *ppd = reinterpret_cast<struct tpacket3_hdr *>(curr);
	const unsigned int step = (len + 7) & ~7U;
	ppd->tp_next_offset = step;
	pkc->prev = curr;
	pkc->nxt_offset += step;
	struct tpacket_block_desc *desc = current_block(pkc);
	desc->hdr.blk_len += step;
	desc->hdr.num_pkts++;
	atomic_inc(&pkc->blk_fill_in_prog);
	ppd->hv1.tp_padding = 0;
	if (skb_has_vlan_tag(skb)) {
		ppd->hv1.tp_vlan_tci = skb_vlan_tag(skb);
		ppd->hv1.tp_vlan_tpid = ntohs(skb->vlan_proto);
		ppd->tp_status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
	} else {
		ppd->hv1.tp_vlan_tci = 0;
		ppd->hv1.tp_vlan_tpid = 0;
		ppd->tp_status = 0;
	}
	if (pkc->feature_req_word & TP_FT_REQ_FILL_RXHASH) {
		if (!skb->hash)
			__skb_get_hash(skb);
		ppd->hv1.tp_rxhash = skb->hash;
	} else {
		ppd->hv1.tp_rxhash = 0;
	}
}

// Where a packet of len bytes goes in a version 3 ring, under the receive
// queue's lock; none when the ring is full (the queue freezes).
char *__packet_lookup_frame_in_block(struct packet_sock *po, struct sk_buff *skb, unsigned int len)
{
	struct tpacket_kbdq_core *pkc = rx_core(po);
	struct tpacket_block_desc *desc = current_block(pkc);
	if (pkc->reset_pending_on_curr_blk) {
		if (block_owned_by_user(desc))
			return nullptr;
		prb_open_block(pkc, desc);
	}
	char *curr = pkc->nxt_offset;
	if (curr + ((len + 7) & ~7U) < pkc->pkblk_end) {
		prb_fill_curr_block(curr, pkc, skb, len);
		return curr;
	}
	prb_retire_current_block(pkc, po, 0);
	desc = current_block(pkc);
	if (block_owned_by_user(desc)) {
		prb_freeze_queue(pkc, po);
		return nullptr;
	}
	prb_open_block(pkc, desc);
	curr = pkc->nxt_offset;
	prb_fill_curr_block(curr, pkc, skb, len);
	return curr;
}

// ---- block memory ----

void free_pg_vec(struct pgv *pg_vec, unsigned int order, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++) {
		char *buffer = pg_vec[i].buffer;
		if (!buffer)
			continue;
		if (is_vmalloc_or_module_addr(buffer)) {
			vfree(buffer);
			continue;
		}
		// The block was split into pages (each mapped and referenced on
		// its own): each goes back on its own.
		for (unsigned long pg = 0; pg < (1UL << order); pg++)
			free_page(reinterpret_cast<unsigned long>(buffer) + pg * PAGE_SIZE);
	}
	kfree(pg_vec);
}

// A block: zeroed contiguous pages without warning or retries, then
// zeroed virtually mapped memory, then contiguous pages with retries.
// Contiguous blocks are split so that every page carries its own count, as
// the program's mapping and the transmit path's fragments take each page
// on its own.
char *alloc_one_pg_vec_page(unsigned int order)
{
	constexpr gfp_t quiet = static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO | GFP_NOWARN | GFP_NORETRY;
	unsigned long addr = __get_free_pages(quiet, order);
	if (!addr) {
		if (void *v = vzalloc((1UL << order) * PAGE_SIZE))
			return static_cast<char *>(v);
		addr = __get_free_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO, order);
		if (!addr)
			return nullptr;
	}
	if (order)
		split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
	return reinterpret_cast<char *>(addr);
}

struct pgv *alloc_pg_vec(const struct tpacket_req3 *req, unsigned int order)
{
	const unsigned int block_nr = req->tp_block_nr;
	auto *pg_vec = static_cast<struct pgv *>(kcalloc(block_nr, sizeof(struct pgv), GFP_KERNEL));
	if (!pg_vec)
		return nullptr;
	for (unsigned int i = 0; i < block_nr; i++) {
		pg_vec[i].buffer = alloc_one_pg_vec_page(order);
		if (!pg_vec[i].buffer) {
			free_pg_vec(pg_vec, order, block_nr);
			return nullptr;
		}
	}
	return pg_vec;
}

} // namespace

struct page *pgv_to_page(void *addr)
{
	if (is_vmalloc_or_module_addr(addr))
		return vmalloc_to_page(addr);
	return virt_to_page(addr);
}

void packet_increment_head(struct packet_ring_buffer *rb)
{
	rb->head = rb->head != rb->frame_max ? rb->head + 1 : 0;
}

// The pending count of a transmit ring: a counter per processor, changed
// atomically (completions run in any context), summed modulo 2^32.
void packet_inc_pending(struct packet_ring_buffer *rb)
{
	__atomic_fetch_add(per_cpu_ptr(rb->pending_refcnt, raw_smp_processor_id()), 1U, __ATOMIC_RELAXED);
}

void packet_dec_pending(struct packet_ring_buffer *rb)
{
	__atomic_fetch_sub(per_cpu_ptr(rb->pending_refcnt, raw_smp_processor_id()), 1U, __ATOMIC_RELAXED);
}

// ---- status words ----

extern "C" void __packet_set_status(struct packet_sock *po, void *frame, int status)
{
	switch (po->tp_version) {
	case TPACKET_V1:
		WRITE_ONCE(static_cast<struct tpacket_hdr *>(frame)->tp_status, static_cast<unsigned long>(status));
		break;
	case TPACKET_V2:
		WRITE_ONCE(static_cast<struct tpacket2_hdr *>(frame)->tp_status, static_cast<u32>(status));
		break;
	default:
		WARN(1, "TPACKET version not supported.\n");
		BUG();
	}
	smp_wmb();
}

extern "C" int __packet_get_status(struct packet_sock *po, void *frame)
{
	smp_rmb();
	switch (po->tp_version) {
	case TPACKET_V1:
		return static_cast<int>(READ_ONCE(static_cast<struct tpacket_hdr *>(frame)->tp_status));
	case TPACKET_V2:
		return static_cast<int>(READ_ONCE(static_cast<struct tpacket2_hdr *>(frame)->tp_status));
	default:
		WARN(1, "TPACKET version not supported.\n");
		BUG();
	}
}

extern "C" void *packet_lookup_frame(struct packet_sock *po, struct packet_ring_buffer *rb, unsigned int position,
				     int status)
{
	void *frame = packet_frame_at(rb, position);
	return __packet_get_status(po, frame) == status ? frame : nullptr;
}

extern "C" unsigned int packet_read_pending(const struct packet_ring_buffer *rb)
{
	if (!rb->pending_refcnt)
		return 0;
	unsigned int sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += __atomic_load_n(per_cpu_ptr(rb->pending_refcnt, cpu), __ATOMIC_RELAXED);
	return sum;
}

extern "C" u32 tpacket_get_timestamp(struct sk_buff *skb, struct timespec *ts, unsigned int flags)
{
	const struct skb_shared_hwtstamps *hw = &skb_shinfo(skb)->hwtstamps;
	if ((flags & SOF_TIMESTAMPING_SYS_HARDWARE) && hw->syststamp) {
		*ts = ktime_to_timespec(hw->syststamp);
		return TP_STATUS_TS_SYS_HARDWARE;
	}
	if ((flags & SOF_TIMESTAMPING_RAW_HARDWARE) && hw->hwtstamp) {
		*ts = ktime_to_timespec(hw->hwtstamp);
		return TP_STATUS_TS_RAW_HARDWARE;
	}
	if (skb->tstamp) {
		*ts = ktime_to_timespec(skb->tstamp);
		return TP_STATUS_TS_SOFTWARE;
	}
	return 0;
}

// ---- receive into the ring ----

namespace {

struct RingPlace {
	void *frame = nullptr;
	struct sk_buff *copy_skb = nullptr; // the whole packet, also queued
};

// The frame offsets of a packet of this socket type (16-bit by the
// frame headers): where its link-layer and network headers go.
void ring_offsets(const struct packet_sock *po, const struct sk_buff *skb, unsigned int *macoff, unsigned int *netoff)
{
	const auto off = packet_rules::frame_offsets(po->sk.sk_type == SOCK_DGRAM, po->tp_hdrlen, po->tp_reserve,
						     static_cast<unsigned int>(skb_network_offset(skb)));
	// Past 16 bits the frame headers cannot say where the headers are:
	// the receive path drops such a frame.
	*macoff = off.mac > 0xffff ? 0x10000 : static_cast<unsigned int>(off.mac);
	*netoff = off.net > 0xffff ? 0x10000 : static_cast<unsigned int>(off.net);
}

void ring_fill_header(struct packet_sock *po, void *h, struct sk_buff *skb, unsigned int snaplen, unsigned int macoff,
		      unsigned int netoff, const struct timespec &ts, u32 status)
{
	switch (po->tp_version) {
	case TPACKET_V1: {
		auto *h1 = static_cast<struct tpacket_hdr *>(h);
		h1->tp_len = skb->len;
		h1->tp_snaplen = snaplen;
		h1->tp_mac = static_cast<u16>(macoff);
		h1->tp_net = static_cast<u16>(netoff);
		h1->tp_sec = static_cast<u32>(ts.tv_sec);
		h1->tp_usec = static_cast<u32>(ts.tv_nsec / 1000);
		break;
	}
	case TPACKET_V2: {
		auto *h2 = static_cast<struct tpacket2_hdr *>(h);
		h2->tp_len = skb->len;
		h2->tp_snaplen = snaplen;
		h2->tp_mac = static_cast<u16>(macoff);
		h2->tp_net = static_cast<u16>(netoff);
		h2->tp_sec = static_cast<u32>(ts.tv_sec);
		h2->tp_nsec = static_cast<u32>(ts.tv_nsec);
		if (skb_has_vlan_tag(skb)) {
			h2->tp_vlan_tci = skb_vlan_tag(skb);
			h2->tp_vlan_tpid = ntohs(skb->vlan_proto);
		} else {
			h2->tp_vlan_tci = 0;
			h2->tp_vlan_tpid = 0;
		}
		memset(h2->tp_padding, 0, sizeof(h2->tp_padding));
		break;
	}
	case TPACKET_V3: {
		auto *h3 = static_cast<struct tpacket3_hdr *>(h);
		h3->tp_status |= status;
		h3->tp_len = skb->len;
		h3->tp_snaplen = snaplen;
		h3->tp_mac = static_cast<u16>(macoff);
		h3->tp_net = static_cast<u16>(netoff);
		h3->tp_sec = static_cast<u32>(ts.tv_sec);
		h3->tp_nsec = static_cast<u32>(ts.tv_nsec);
		memset(h3->tp_padding, 0, sizeof(h3->tp_padding));
		break;
	}
	}
}

u32 ring_vlan_status(const struct packet_sock *po, const struct sk_buff *skb)
{
	if (po->tp_version == TPACKET_V2 && skb_has_vlan_tag(skb))
		return TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
	return 0;
}

} // namespace

extern "C" int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			   struct net_device *orig_dev)
{
	auto *sk = static_cast<struct sock *>(pt->af_packet_priv);
	struct packet_sock *po = pkt_sk(sk);
	struct packet_caller_view view;
	unsigned int snaplen;
	if (!packet_rcv_take(skb, dev, sk, &view, &snaplen))
		return 0;
	u32 status = TP_STATUS_USER;
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		status |= TP_STATUS_CSUMNOTREADY;

	unsigned int macoff, netoff;
	ring_offsets(po, skb, &macoff, &netoff);
	if (netoff > 0xffff) {
		// The frame headers keep offsets in 16 bits: a link-layer header
		// this long cannot be described.
		{
			SpinLockGuard guard(sk->sk_receive_queue.lock);
			po->stats.stats1.tp_drops++;
		}
		view.restore();
		consume_skb(skb);
		return 0;
	}
	struct sk_buff *copy_skb = nullptr;
	if (po->tp_version <= TPACKET_V2) {
		if (macoff + snaplen > po->rx_ring.frame_size) {
			if (po->copy_thresh && atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf) {
				copy_skb = skb_shared(skb) ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
				if (copy_skb)
					skb_set_owner_r(copy_skb, sk);
			}
			snaplen = po->rx_ring.frame_size > macoff ? po->rx_ring.frame_size - macoff : 0;
		}
	} else {
		const unsigned int max = rx_core(po)->max_frame_len;
		if (macoff + snaplen > max) {
			static bool told;
			if (!told) {
				told = true;
				pr_err("tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen,
				       max - macoff, macoff);
			}
			if (max > macoff) {
				snaplen = max - macoff;
			} else {
				snaplen = 0;
				macoff = max;
			}
		}
	}

	void *h = nullptr;
	{
		SpinLockGuard guard(sk->sk_receive_queue.lock);
		if (po->tp_version <= TPACKET_V2)
			h = packet_lookup_frame(po, &po->rx_ring, po->rx_ring.head, TP_STATUS_KERNEL);
		else
			h = __packet_lookup_frame_in_block(po, skb, macoff + snaplen);
		if (!h) {
			po->stats.stats1.tp_drops++;
		} else {
			if (po->tp_version <= TPACKET_V2) {
				packet_increment_head(&po->rx_ring);
				if (po->stats.stats1.tp_drops)
					status |= TP_STATUS_LOSING;
			}
			po->stats.stats1.tp_packets++;
			if (copy_skb) {
				status |= TP_STATUS_COPY;
				__skb_queue_tail(&sk->sk_receive_queue, copy_skb);
			}
		}
	}
	if (!h) {
		sk->sk_data_ready(sk);
		if (copy_skb)
			kfree_skb(copy_skb);
		view.restore();
		consume_skb(skb);
		return 0;
	}

	skb_copy_bits(skb, 0, static_cast<char *>(h) + macoff, static_cast<int>(snaplen));
	struct timespec ts;
	if (const u32 ts_status = tpacket_get_timestamp(skb, &ts, po->tp_tstamp))
		status |= ts_status;
	else
		getnstimeofday(&ts);
	status |= ring_vlan_status(po, skb);
	ring_fill_header(po, h, skb, snaplen, macoff, netoff, ts, status);

	const unsigned int hdr_room = po->tp_version == TPACKET_V3 ? sizeof(struct tpacket3_hdr)
								   : tpacket_align(sizeof(struct tpacket2_hdr));
	static_assert(tpacket_align(sizeof(struct tpacket_hdr)) == tpacket_align(sizeof(struct tpacket2_hdr)));
	auto *sll = reinterpret_cast<struct sockaddr_ll *>(static_cast<char *>(h) + hdr_room);
	packet_fill_sll(sll, skb, dev, po, orig_dev);

	smp_mb();
	if (po->tp_version <= TPACKET_V2)
		__packet_set_status(po, h, static_cast<int>(status));
	else
		atomic_dec(&rx_core(po)->blk_fill_in_prog);
	sk->sk_data_ready(sk);
	view.restore();
	consume_skb(skb);
	return 0;
}

// ---- set-up and tear-down ----

extern "C" int packet_set_ring(struct sock *sk, const struct tpacket_req3 *req, int closing, int tx_ring)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_ring_buffer *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
	struct sk_buff_head *rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;

	if (!closing && tx_ring && po->tp_version > TPACKET_V2) {
		pr_warn("Tx-ring is not supported.\n");
		return -EINVAL;
	}
	if (!closing) {
		if (atomic_read(&po->mapped))
			return -EBUSY;
		if (packet_read_pending(rb))
			return -EBUSY;
	}

	struct pgv *pg_vec = nullptr;
	unsigned int order = 0;
	if (req->tp_block_nr) {
		if (rb->pg_vec)
			return -EBUSY;
		switch (po->tp_version) {
		case TPACKET_V1:
			po->tp_hdrlen = TPACKET_HDRLEN;
			break;
		case TPACKET_V2:
			po->tp_hdrlen = TPACKET2_HDRLEN;
			break;
		case TPACKET_V3:
			po->tp_hdrlen = TPACKET3_HDRLEN;
			break;
		}
		const packet_rules::RingRequest r = {req->tp_block_size, req->tp_block_nr, req->tp_frame_size,
						     req->tp_frame_nr, req->tp_sizeof_priv};
		if (const int err = packet_rules::check_ring_request(po->tp_version, po->tp_hdrlen, po->tp_reserve, r))
			return err;
		order = get_order(req->tp_block_size);
		pg_vec = alloc_pg_vec(req, order);
		if (!pg_vec)
			return -ENOMEM;
		if (po->tp_version == TPACKET_V3 && !tx_ring)
			init_prb_bdqc(po, rb, pg_vec, req);
	} else if (req->tp_frame_nr) {
		return -EINVAL;
	}

	// Whatever ends up unused: the new blocks when they could not be
	// installed, else the old ones.
	struct pgv *to_free = pg_vec;
	unsigned int to_free_order = order;
	unsigned int to_free_len = req->tp_block_nr;
	int err = -EBUSY;
	{
		SockLockGuard sock_guard(sk);
		bool was_running;
		u16 num;
		{
			SpinLockGuard guard(po->bind_lock);
			was_running = po->running;
			num = po->num;
			if (was_running) {
				po->num = 0;
				__unregister_prot_hook(sk, false);
			}
		}
		synchronize_net();

		{
			MutexGuard guard(po->pg_vec_lock);
			if (closing || atomic_read(&po->mapped) == 0) {
				err = 0;
				{
					SpinLockBhGuard queue_guard(rb_queue->lock);
					to_free = rb->pg_vec;
					rb->pg_vec = pg_vec;
					rb->frame_max = req->tp_frame_nr - 1;
					rb->head = 0;
					rb->frame_size = req->tp_frame_size;
				}
				to_free_order = rb->pg_vec_order;
				rb->pg_vec_order = order;
				to_free_len = rb->pg_vec_len;
				rb->pg_vec_len = req->tp_block_nr;
				rb->frames_per_block = req->tp_frame_size ? req->tp_block_size / req->tp_frame_size : 0;
				rb->pg_vec_pages = req->tp_block_size / PAGE_SIZE;
				po->prot_hook.func = po->rx_ring.pg_vec ? tpacket_rcv : packet_rcv;
				skb_queue_purge(rb_queue);
				if (atomic_read(&po->mapped))
					pr_err("packet_mmap: vma is busy: %d\n", atomic_read(&po->mapped));
			}
		}

		{
			SpinLockGuard guard(po->bind_lock);
			if (was_running) {
				po->num = num;
				register_prot_hook(sk);
			}
		}
		if (closing && po->tp_version == TPACKET_V3 && !tx_ring) {
			struct tpacket_kbdq_core *pkc = rx_core(po);
			{
				SpinLockBhGuard queue_guard(sk->sk_receive_queue.lock);
				pkc->delete_blk_timer = 1;
			}
			del_timer_sync(&pkc->retire_blk_timer);
		}
	}
	if (to_free)
		free_pg_vec(to_free, to_free_order, to_free_len);
	return err;
}

// ---- polling and mapping ----

extern "C" unsigned int packet_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	unsigned int mask = datagram_poll(file, sock, wait);
	{
		SpinLockBhGuard guard(sk->sk_receive_queue.lock);
		if (po->rx_ring.pg_vec) {
			bool readable;
			if (po->tp_version == TPACKET_V3) {
				const struct tpacket_kbdq_core *pkc = rx_core(po);
				readable = READ_ONCE(block_desc(pkc, previous_block_index(pkc))->hdr.block_status) != 0;
			} else {
				readable = !packet_lookup_frame(po, &po->rx_ring, packet_previous_index(&po->rx_ring),
								TP_STATUS_KERNEL);
			}
			if (readable)
				mask |= POLLIN | POLLRDNORM;
		}
	}
	{
		SpinLockBhGuard guard(sk->sk_write_queue.lock);
		if (po->tx_ring.pg_vec &&
		    packet_lookup_frame(po, &po->tx_ring, po->tx_ring.head, TP_STATUS_AVAILABLE))
			mask |= POLLOUT | POLLWRNORM;
	}
	return mask;
}

namespace {

void packet_mm_open(struct vm_area_struct *vma)
{
	auto *sock = static_cast<struct socket *>(vma->vm_file->private_data);
	if (struct sock *sk = sock->sk)
		atomic_inc(&pkt_sk(sk)->mapped);
}

void packet_mm_close(struct vm_area_struct *vma)
{
	auto *sock = static_cast<struct socket *>(vma->vm_file->private_data);
	if (struct sock *sk = sock->sk)
		atomic_dec(&pkt_sk(sk)->mapped);
}

const struct vm_operations_struct packet_mmap_ops = {
	.open = packet_mm_open,
	.close = packet_mm_close,
};

} // namespace

extern "C" int packet_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	if (vma->vm_pgoff)
		return -EINVAL;
	MutexGuard guard(po->pg_vec_lock);
	const struct packet_ring_buffer *const rings[] = {&po->rx_ring, &po->tx_ring};
	unsigned long expected = 0;
	for (const struct packet_ring_buffer *rb : rings) {
		if (rb->pg_vec)
			expected += static_cast<unsigned long>(rb->pg_vec_len) * rb->pg_vec_pages * PAGE_SIZE;
	}
	if (!expected || vma->vm_end - vma->vm_start != expected)
		return -EINVAL;
	unsigned long start = vma->vm_start;
	for (const struct packet_ring_buffer *rb : rings) {
		if (!rb->pg_vec)
			continue;
		for (unsigned int i = 0; i < rb->pg_vec_len; i++) {
			char *kaddr = rb->pg_vec[i].buffer;
			for (unsigned int pg = 0; pg < rb->pg_vec_pages; pg++) {
				if (const int err = vm_insert_page(vma, start, pgv_to_page(kaddr)))
					return err;
				start += PAGE_SIZE;
				kaddr += PAGE_SIZE;
			}
		}
	}
	atomic_inc(&po->mapped);
	vma->vm_ops = &packet_mmap_ops;
	return 0;
}
