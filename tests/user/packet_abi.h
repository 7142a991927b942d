/*
 * The packet-socket records the user tests and helpers write by hand: the
 * link-level address and the ring's request, frame and block headers.
 */
#ifndef VARNO_USER_PACKET_ABI_H
#define VARNO_USER_PACKET_ABI_H

#include <stdint.h>

struct sockaddr_ll_ {
	uint16_t sll_family;
	uint16_t sll_protocol;
	int32_t sll_ifindex;
	uint16_t sll_hatype;
	uint8_t sll_pkttype;
	uint8_t sll_halen;
	uint8_t sll_addr[8];
};
_Static_assert(sizeof(struct sockaddr_ll_) == 20, "sockaddr_ll");

struct tpacket_req3_ {
	uint32_t tp_block_size, tp_block_nr, tp_frame_size, tp_frame_nr;
	uint32_t tp_retire_blk_tov, tp_sizeof_priv, tp_feature_req_word;
};

struct tpacket2_hdr_ {
	uint32_t tp_status, tp_len, tp_snaplen;
	uint16_t tp_mac, tp_net;
	uint32_t tp_sec, tp_nsec;
	uint16_t tp_vlan_tci, tp_vlan_tpid;
	uint8_t tp_padding[4];
};
_Static_assert(sizeof(struct tpacket2_hdr_) == 32, "tpacket2_hdr");

struct tpacket3_hdr_ {
	uint32_t tp_next_offset, tp_sec, tp_nsec, tp_snaplen, tp_len, tp_status;
	uint16_t tp_mac, tp_net;
	uint32_t tp_rxhash, tp_vlan_tci;
	uint16_t tp_vlan_tpid, tp_padding;
	uint8_t tp_padding2[8];
};
_Static_assert(sizeof(struct tpacket3_hdr_) == 48, "tpacket3_hdr");

struct tpacket_block_desc_ {
	uint32_t version, offset_to_priv;
	uint32_t block_status, num_pkts, offset_to_first_pkt, blk_len;
	uint32_t seq_lo, seq_hi;
	uint32_t first_sec, first_nsec, last_sec, last_nsec;
};
_Static_assert(sizeof(struct tpacket_block_desc_) == 48, "tpacket_block_desc");

#endif
