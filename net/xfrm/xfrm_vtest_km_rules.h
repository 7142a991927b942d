// Test piece, not part of the design: the command lines of the test key
// manager (net/xfrm/xfrm_vtest_km.cpp), parsed apart from the kernel so
// that the host tests check the same parser.
//
// A line is a verb and then words of the form key=value, separated by
// spaces:
//   state add|update  family= src= dst= spi= proto= mode= reqid= auth=
//                     [replay=] [esn=0|1] [sel-family=inet|inet6|any]
//                     [soft-bytes= hard-bytes= soft-packets= hard-packets=
//                      soft-add= hard-add= soft-use= hard-use=]
//                     [encap=espinudp|espinudp-non-ike sport= dport=]
//                     [seq=] [mark=value/mask]
//   state delete      family= dst= spi= proto= [mark=]
//   state flush
//   policy add        dir=in|out|fwd family= src=addr/len dst=addr/len
//                     [proto=] [sport=] [dport=] [priority=]
//                     [action=allow|block] [mark=] tmpl=... (1 to 6)
//   policy delete     dir= family= src= dst= [proto=] [sport=] [dport=]
//                     [mark=]
//   policy flush
//   sockpolicy none|text
// family is inet or inet6 (or 2, 10); proto is esp, ah, 50 or 51 for a
// state, a number or tcp, udp, icmp, icmpv6 for a selector; mode is
// transport, tunnel or a mode number 0 to 4. auth is the integrity key in
// hexadecimal. A template is proto,mode,src,dst,reqid[,optional] with the
// addresses empty for any. With "sockpolicy text" a socket's IPsec
// policy option carries the words of a "policy add" line (without the
// verb, and without dir: the option's own direction word dir=in or
// dir=out is required).
#pragma once

#include <varno/types.h>

namespace xfrm_vtest_rules {

inline constexpr unsigned int max_line = 1024;
inline constexpr unsigned int max_key = 64;
inline constexpr unsigned int max_tmpls = 6;
inline constexpr u8 mode_max = 4;

enum class verb : u8 {
	state_add,
	state_update,
	state_delete,
	state_flush,
	policy_add,
	policy_delete,
	policy_flush,
	sockpolicy_none,
	sockpolicy_text,
};

// Addresses in network order; IPv4 in the first 4 bytes.
struct address {
	u8 bytes[16];
};

struct tmpl {
	u8 proto;
	u8 mode;
	u16 family; // of the addresses; 0 when both are empty
	address src, dst;
	u32 reqid;
	bool optional;
};

// Limits in the order of struct xfrm_lifetime_cfg.
enum lifetime_slot : u8 {
	soft_bytes,
	hard_bytes,
	soft_packets,
	hard_packets,
	soft_add,
	hard_add,
	soft_use,
	hard_use,
	lifetime_slots
};

struct command {
	verb what;
	u16 family;
	address src, dst;
	u8 src_len, dst_len;     // selector prefixes of a policy
	u16 src_family, dst_family; // of the addresses given
	// A state's.
	u32 spi; // host order
	u8 proto;
	u8 mode;
	u32 reqid;
	u8 key[max_key];
	u8 key_len;
	u32 replay_window;
	bool esn;
	u16 sel_family; // 0: any
	bool has_lifetime[lifetime_slots];
	u64 lifetime[lifetime_slots];
	u16 encap_type;               // 0: none
	u16 encap_sport, encap_dport; // host order
	u32 seq;                      // the acquire answered, 0: none
	u32 mark_value, mark_mask;
	// A policy's.
	u8 dir;
	u8 action; // 0 allow, 1 block
	u32 priority;
	u8 sel_proto;
	u16 sport, dport; // host order, 0: any
	u8 nr_tmpls;
	tmpl tmpls[max_tmpls];
};

// Parses a whole line (len bytes, no newline needed): 0, or -EINVAL for a
// malformed line, -EAFNOSUPPORT for an unknown family, -EPROTONOSUPPORT
// for an unknown protocol. A line missing what its verb needs is
// malformed.
int parse_line(const char *line, size_t len, command *out);
// Parses the words of a socket's policy option as "policy add" takes
// them (dir= in or out required): the same results.
int parse_socket_policy(const char *text, size_t len, command *out);

} // namespace xfrm_vtest_rules
