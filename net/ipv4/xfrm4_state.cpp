// IPv4's association routines: the selector and addresses of a larval
// association made for a flow and a template, and the family's flags.
#include <uapi/varno/socket.h>
#include <varno/byteorder.h>
#include <varno/export.h>
#include <varno/ip_fib.h>
#include <varno/xfrm.h>

namespace {

int xfrm4_init_flags(struct xfrm_state *x)
{
	if (net_ipv4(x->xs_net)->sysctl_ip_no_pmtu_disc)
		x->props.flags |= XFRM_STATE_NOPMTUDISC;
	return 0;
}

void __xfrm4_init_tempsel(struct xfrm_selector *sel, const struct flowi *fl)
{
	const struct flowi4 *fl4 = &fl->u.ip4;
	const auto *uli = reinterpret_cast<const union flowi_uli *>(&fl4->fl4_dport);
	sel->daddr.a4 = fl4->daddr;
	sel->saddr.a4 = fl4->saddr;
	sel->dport = xfrm_flowi_dport(fl, uli);
	sel->dport_mask = 0xffff;
	sel->sport = xfrm_flowi_sport(fl, uli);
	sel->sport_mask = 0xffff;
	sel->family = AF_INET;
	sel->prefixlen_d = 32;
	sel->prefixlen_s = 32;
	sel->proto = fl4->flowi4_proto;
	sel->ifindex = fl4->flowi4_oif;
}

void xfrm4_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *tmpl, const union xfrm_address_t *daddr,
			const union xfrm_address_t *saddr)
{
	x->id = tmpl->id;
	if (x->id.daddr.a4 == 0)
		x->id.daddr.a4 = daddr->a4;
	x->props.saddr = tmpl->saddr;
	if (x->props.saddr.a4 == 0)
		x->props.saddr.a4 = saddr->a4;
	x->props.mode = tmpl->mode;
	x->props.reqid = tmpl->reqid;
	x->props.family = AF_INET;
}

struct xfrm_state_afinfo xfrm4_state_afinfo = {
	.family = AF_INET,
	.proto = 4, // IP in IP
	.eth_proto = htons(0x0800),
	.owner = nullptr,
	.init_flags = xfrm4_init_flags,
	.init_tempsel = __xfrm4_init_tempsel,
	.init_temprop = xfrm4_init_temprop,
	.tmpl_sort = nullptr,
	.state_sort = nullptr,
	.output = xfrm4_output,
	.output_finish = xfrm4_output_finish,
	.extract_input = xfrm4_extract_input,
	.extract_output = xfrm4_extract_output,
	.transport_finish = xfrm4_transport_finish,
	.local_error = xfrm4_local_error,
};

} // namespace

extern "C" void xfrm4_state_init(void) { xfrm_state_register_afinfo(&xfrm4_state_afinfo); }
