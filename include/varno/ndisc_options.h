// The options of neighbour discovery messages and their parser.
#pragma once

#include <varno/types.h>

// An option: type, then its whole length in units of 8 bytes.
struct nd_opt_hdr {
	u8 nd_opt_type;
	u8 nd_opt_len;
};
static_assert(sizeof(struct nd_opt_hdr) == 2);

enum : u8 {
	ND_OPT_SOURCE_LL_ADDR = 1,
	ND_OPT_TARGET_LL_ADDR = 2,
	ND_OPT_PREFIX_INFO = 3,
	ND_OPT_REDIRECT_HDR = 4,
	ND_OPT_MTU = 5,
	ND_OPT_ROUTE_INFO = 24,
	ND_OPT_RDNSS = 25,
	ND_OPT_DNSSL = 31,
};

constexpr int __ND_OPT_ARRAY_MAX = 6;

// What the parser found: slot n the first option of type n (slot 0 the
// last prefix option, slot 3 the first), the first and last route
// information options, the first and last user options (25 and 31).
struct ndisc_options {
	struct nd_opt_hdr *nd_opt_array[__ND_OPT_ARRAY_MAX];
	struct nd_opt_hdr *nd_opts_ri;
	struct nd_opt_hdr *nd_opts_ri_end;
	struct nd_opt_hdr *nd_useropts;
	struct nd_opt_hdr *nd_useropts_end;
};

extern "C" {
// Parses opt_len bytes of options; ndopts, or NULL for a malformed set
// (an option of length 0 or running past the end ends the parse).
struct ndisc_options *ndisc_parse_options(u8 *opt, int opt_len, struct ndisc_options *ndopts);
// The next option of cur's type after it, not beyond end; NULL if none.
struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur, struct nd_opt_hdr *end);
// The next user option (25 or 31) after cur, not beyond end.
struct nd_opt_hdr *ndisc_next_useropt(struct nd_opt_hdr *cur, struct nd_opt_hdr *end);
}
