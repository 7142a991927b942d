// The audit records of IPsec events (type 1415): policies added and
// deleted, associations added and deleted, and the packets an association
// refused (replays, exhausted numbers, integrity failures) or that found
// none. Written only while auditing is enabled, without sleeping.
#include <uapi/varno/ipv6.h>
#include <uapi/varno/socket.h>
#include <varno/audit.h>
#include <varno/byteorder.h>
#include <varno/export.h>
#include <varno/ip.h>
#include <varno/ipv6_proto.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/user_namespace.h>
#include <varno/xfrm.h>

namespace {

constexpr int audit_mac_ipsec_event = 1415;

// A started record with its operation, or NULL.
struct audit_buffer *xfrm_audit_start(const char *op)
{
	// Records of the IPsec state are written only while auditing is on.
	if (!audit_enabled)
		return nullptr;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, audit_mac_ipsec_event);
	audit_log_format(ab, "op=%s", op);
	return ab;
}

void xfrm_audit_helper_usrinfo(bool task_valid, struct audit_buffer *ab)
{
	const u32 auid = task_valid ? from_kuid(&init_user_ns, audit_get_loginuid(current)) : 4294967295U;
	const u32 ses = task_valid ? audit_get_sessionid(current) : 4294967295U;
	audit_log_format(ab, " auid=%u ses=%u", auid, ses);
	audit_log_task_context(ab);
}

void sec_ctx(struct audit_buffer *ab, const struct xfrm_sec_ctx *ctx)
{
	if (ctx)
		audit_log_format(ab, " sec_alg=%u sec_doi=%u sec_obj=%.*s", ctx->ctx_alg, ctx->ctx_doi,
				 static_cast<int>(ctx->ctx_len), ctx->ctx_str);
}

void xfrm_audit_helper_sainfo(struct xfrm_state *x, struct audit_buffer *ab)
{
	sec_ctx(ab, x->security);
	switch (x->props.family) {
	case AF_INET:
		audit_log_format(ab, " src=%pI4 dst=%pI4", &x->props.saddr.a4, &x->id.daddr.a4);
		break;
	case AF_INET6:
		audit_log_format(ab, " src=%pI6 dst=%pI6", x->props.saddr.a6, x->id.daddr.a6);
		break;
	}
	audit_log_format(ab, " spi=%u(0x%x)", ntohl(x->id.spi), ntohl(x->id.spi));
}

void xfrm_audit_helper_pktinfo(struct sk_buff *skb, u16 family, struct audit_buffer *ab)
{
	switch (family) {
	case AF_INET: {
		const struct iphdr *iph = ip_hdr(skb);
		audit_log_format(ab, " src=%pI4 dst=%pI4", &iph->saddr, &iph->daddr);
		break;
	}
	case AF_INET6: {
		const struct ipv6hdr *ip6h = ipv6_hdr(skb);
		audit_log_format(ab, " src=%pI6 dst=%pI6 flowlbl=0x%x%02x%02x", &ip6h->saddr, &ip6h->daddr,
				 ip6h->flow_lbl[0] & 0x0f, ip6h->flow_lbl[1], ip6h->flow_lbl[2]);
		break;
	}
	}
}

// The selector part of a policy record: addresses with their prefix
// lengths, the length left out for a host.
void policy_selector(struct audit_buffer *ab, const struct xfrm_selector *sel)
{
	switch (sel->family) {
	case AF_INET:
		audit_log_format(ab, " src=%pI4", &sel->saddr.a4);
		if (sel->prefixlen_s != 32)
			audit_log_format(ab, " src_prefixlen=%d", sel->prefixlen_s);
		audit_log_format(ab, " dst=%pI4", &sel->daddr.a4);
		if (sel->prefixlen_d != 32)
			audit_log_format(ab, " dst_prefixlen=%d", sel->prefixlen_d);
		break;
	case AF_INET6:
		audit_log_format(ab, " src=%pI6", sel->saddr.a6);
		if (sel->prefixlen_s != 128)
			audit_log_format(ab, " src_prefixlen=%d", sel->prefixlen_s);
		audit_log_format(ab, " dst=%pI6", sel->daddr.a6);
		if (sel->prefixlen_d != 128)
			audit_log_format(ab, " dst_prefixlen=%d", sel->prefixlen_d);
		break;
	}
}

void policy_record(const char *op, struct xfrm_policy *xp, int result, bool task_valid)
{
	struct audit_buffer *ab = xfrm_audit_start(op);
	if (!ab)
		return;
	xfrm_audit_helper_usrinfo(task_valid, ab);
	audit_log_format(ab, " res=%u", result);
	sec_ctx(ab, xp->security);
	policy_selector(ab, &xp->selector);
	audit_log_end(ab);
}

void state_record(const char *op, struct xfrm_state *x, int result, bool task_valid)
{
	struct audit_buffer *ab = xfrm_audit_start(op);
	if (!ab)
		return;
	xfrm_audit_helper_usrinfo(task_valid, ab);
	xfrm_audit_helper_sainfo(x, ab);
	audit_log_format(ab, " res=%u", result);
	audit_log_end(ab);
}

} // namespace

extern "C" {

void xfrm_audit_policy_add(struct xfrm_policy *xp, int result, bool task_valid)
{
	policy_record("SPD-add", xp, result, task_valid);
}
EXPORT_SYMBOL(xfrm_audit_policy_add);

void xfrm_audit_policy_delete(struct xfrm_policy *xp, int result, bool task_valid)
{
	policy_record("SPD-delete", xp, result, task_valid);
}
EXPORT_SYMBOL(xfrm_audit_policy_delete);

void xfrm_audit_state_add(struct xfrm_state *x, int result, bool task_valid)
{
	state_record("SAD-add", x, result, task_valid);
}
EXPORT_SYMBOL(xfrm_audit_state_add);

void xfrm_audit_state_delete(struct xfrm_state *x, int result, bool task_valid)
{
	state_record("SAD-delete", x, result, task_valid);
}
EXPORT_SYMBOL(xfrm_audit_state_delete);

void xfrm_audit_state_replay_overflow(struct xfrm_state *x, struct sk_buff *skb)
{
	struct audit_buffer *ab = xfrm_audit_start("SA-replay-overflow");
	if (!ab)
		return;
	xfrm_audit_helper_pktinfo(skb, x->props.family, ab);
	const u32 spi = ntohl(x->id.spi);
	audit_log_format(ab, " spi=%u(0x%x)", spi, spi);
	audit_log_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_replay_overflow);

void xfrm_audit_state_replay(struct xfrm_state *x, struct sk_buff *skb, u32 net_seq)
{
	struct audit_buffer *ab = xfrm_audit_start("SA-replayed-pkt");
	if (!ab)
		return;
	xfrm_audit_helper_pktinfo(skb, x->props.family, ab);
	const u32 spi = ntohl(x->id.spi);
	audit_log_format(ab, " spi=%u(0x%x) seqno=%u", spi, spi, ntohl(net_seq));
	audit_log_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_replay);

void xfrm_audit_state_notfound_simple(struct sk_buff *skb, u16 family)
{
	struct audit_buffer *ab = xfrm_audit_start("SA-notfound");
	if (!ab)
		return;
	xfrm_audit_helper_pktinfo(skb, family, ab);
	audit_log_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_notfound_simple);

void xfrm_audit_state_notfound(struct sk_buff *skb, u16 family, u32 net_spi, u32 net_seq)
{
	struct audit_buffer *ab = xfrm_audit_start("SA-notfound");
	if (!ab)
		return;
	xfrm_audit_helper_pktinfo(skb, family, ab);
	const u32 spi = ntohl(net_spi);
	audit_log_format(ab, " spi=%u(0x%x) seqno=%u", spi, spi, ntohl(net_seq));
	audit_log_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_notfound);

void xfrm_audit_state_icvfail(struct xfrm_state *x, struct sk_buff *skb, u8 proto)
{
	struct audit_buffer *ab = xfrm_audit_start("SA-icv-failure");
	if (!ab)
		return;
	xfrm_audit_helper_pktinfo(skb, x->props.family, ab);
	u32 net_spi, net_seq;
	if (xfrm_parse_spi(skb, proto, &net_spi, &net_seq) == 0) {
		const u32 spi = ntohl(net_spi);
		audit_log_format(ab, " spi=%u(0x%x) seqno=%u", spi, spi, ntohl(net_seq));
	}
	audit_log_end(ab);
}
EXPORT_SYMBOL(xfrm_audit_state_icvfail);

} // extern "C"
