// IPv6's association routines: the selector and addresses of a larval
// association made for a flow and a template, and the order in which
// nested associations and templates apply (a stable sort by mode class).
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/byteorder.h>
#include <varno/export.h>
#include <varno/string.h>
#include <varno/xfrm.h>

namespace {

void __xfrm6_init_tempsel(struct xfrm_selector *sel, const struct flowi *fl)
{
	const struct flowi6 *fl6 = &fl->u.ip6;
	sel->daddr.in6 = fl6->daddr;
	sel->saddr.in6 = fl6->saddr;
	sel->dport = xfrm_flowi_dport(fl, &fl6->uli);
	sel->dport_mask = 0xffff;
	sel->sport = xfrm_flowi_sport(fl, &fl6->uli);
	sel->sport_mask = 0xffff;
	sel->family = AF_INET6;
	sel->prefixlen_d = 128;
	sel->prefixlen_s = 128;
	sel->proto = fl6->flowi6_proto;
	sel->ifindex = fl6->flowi6_oif;
}

bool all_zero(const union xfrm_address_t &a)
{
	static constexpr union xfrm_address_t any = {};
	return !memcmp(&a, &any, sizeof(a));
}

void xfrm6_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *tmpl, const union xfrm_address_t *daddr,
			const union xfrm_address_t *saddr)
{
	x->id = tmpl->id;
	if (all_zero(x->id.daddr))
		x->id.daddr = *daddr;
	x->props.saddr = tmpl->saddr;
	if (all_zero(x->props.saddr))
		x->props.saddr = *saddr;
	x->props.mode = tmpl->mode;
	x->props.reqid = tmpl->reqid;
	x->props.family = AF_INET6;
}

// A stable counting sort of n entries into classes 1 to maxclass - 1;
// each source slot is cleared as it is placed.
template <typename T, typename ClassOf>
int __xfrm6_sort(T **dst, T **src, int n, ClassOf class_of, int maxclass)
{
	int count[XFRM_MAX_DEPTH + 1] = {};
	int cls[XFRM_MAX_DEPTH] = {};
	if (n > XFRM_MAX_DEPTH)
		return -EINVAL;
	for (int i = 0; i < n; i++) {
		cls[i] = class_of(src[i]);
		count[cls[i]]++;
	}
	for (int c = 2; c < maxclass; c++)
		count[c] += count[c - 1];
	// count[c] now ends class c; shifted, it starts it.
	for (int c = maxclass - 1; c > 0; c--)
		count[c] = count[c - 1];
	count[0] = 0;
	for (int i = 0; i < n; i++) {
		dst[count[cls[i]]++] = src[i];
		src[i] = nullptr;
	}
	return 0;
}

int state_class(const struct xfrm_state *x)
{
	switch (x->props.mode) {
	case 0:
		return x->id.proto == 51 ? 3 : 1;
	case 2:
	case 3:
		return 2;
	case 1:
	case 4:
		return 4;
	default:
		return 5;
	}
}

int tmpl_class(const struct xfrm_tmpl *t)
{
	switch (t->mode) {
	case 0:
		return 1;
	case 2:
	case 3:
		return 2;
	case 1:
	case 4:
		return 3;
	default:
		return 4;
	}
}

int __xfrm6_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n)
{
	return __xfrm6_sort(dst, src, n, state_class, 6);
}

int __xfrm6_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n)
{
	return __xfrm6_sort(dst, src, n, tmpl_class, 5);
}

struct xfrm_state_afinfo xfrm6_state_afinfo = {
	.family = AF_INET6,
	.proto = 41, // IPv6 in IPv6
	.eth_proto = htons(0x86dd),
	.owner = nullptr,
	.init_flags = nullptr,
	.init_tempsel = __xfrm6_init_tempsel,
	.init_temprop = xfrm6_init_temprop,
	.tmpl_sort = __xfrm6_tmpl_sort,
	.state_sort = __xfrm6_state_sort,
	.output = xfrm6_output,
	.output_finish = xfrm6_output_finish,
	.extract_input = xfrm6_extract_input,
	.extract_output = xfrm6_extract_output,
	.transport_finish = xfrm6_transport_finish,
	.local_error = xfrm6_local_error,
};

} // namespace

extern "C" {

int xfrm6_state_init(void) { return xfrm_state_register_afinfo(&xfrm6_state_afinfo); }

void xfrm6_state_fini(void) { xfrm_state_unregister_afinfo(&xfrm6_state_afinfo); }

} // extern "C"
