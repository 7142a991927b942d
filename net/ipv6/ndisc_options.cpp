// Parsing the options of neighbour discovery messages.
#include <varno/ndisc_options.h>
#include <varno/string.h>

namespace {

bool ndisc_is_useropt(const struct nd_opt_hdr *opt)
{
	return opt->nd_opt_type == ND_OPT_RDNSS || opt->nd_opt_type == ND_OPT_DNSSL;
}

struct nd_opt_hdr *advance(struct nd_opt_hdr *cur)
{
	return reinterpret_cast<struct nd_opt_hdr *>(reinterpret_cast<u8 *>(cur) + (cur->nd_opt_len << 3));
}

} // namespace

extern "C" struct ndisc_options *ndisc_parse_options(u8 *opt, int opt_len, struct ndisc_options *ndopts)
{
	if (!ndopts || opt_len < 0)
		return nullptr;
	memset(ndopts, 0, sizeof(*ndopts));
	auto *nd_opt = reinterpret_cast<struct nd_opt_hdr *>(opt);
	while (opt_len) {
		if (opt_len < static_cast<int>(sizeof(struct nd_opt_hdr)))
			return nullptr;
		const int l = nd_opt->nd_opt_len << 3;
		if (opt_len < l || l == 0)
			return nullptr;
		switch (nd_opt->nd_opt_type) {
		case ND_OPT_SOURCE_LL_ADDR:
		case ND_OPT_TARGET_LL_ADDR:
		case ND_OPT_MTU:
		case ND_OPT_REDIRECT_HDR:
			// Later duplicates are ignored.
			if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		case ND_OPT_PREFIX_INFO:
			ndopts->nd_opt_array[0] = nd_opt;
			if (!ndopts->nd_opt_array[ND_OPT_PREFIX_INFO])
				ndopts->nd_opt_array[ND_OPT_PREFIX_INFO] = nd_opt;
			break;
		case ND_OPT_ROUTE_INFO:
			ndopts->nd_opts_ri_end = nd_opt;
			if (!ndopts->nd_opts_ri)
				ndopts->nd_opts_ri = nd_opt;
			break;
		default:
			if (ndisc_is_useropt(nd_opt)) {
				ndopts->nd_useropts_end = nd_opt;
				if (!ndopts->nd_useropts)
					ndopts->nd_useropts = nd_opt;
			}
			break;
		}
		opt_len -= l;
		nd_opt = reinterpret_cast<struct nd_opt_hdr *>(reinterpret_cast<u8 *>(nd_opt) + l);
	}
	return ndopts;
}

extern "C" struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur, struct nd_opt_hdr *end)
{
	if (!cur || !end || cur >= end)
		return nullptr;
	const u8 type = cur->nd_opt_type;
	do {
		cur = advance(cur);
	} while (cur < end && cur->nd_opt_type != type);
	return cur <= end && cur->nd_opt_type == type ? cur : nullptr;
}

extern "C" struct nd_opt_hdr *ndisc_next_useropt(struct nd_opt_hdr *cur, struct nd_opt_hdr *end)
{
	if (!cur || !end || cur >= end)
		return nullptr;
	do {
		cur = advance(cur);
	} while (cur < end && !ndisc_is_useropt(cur));
	return cur <= end && ndisc_is_useropt(cur) ? cur : nullptr;
}
