// Netlink attributes: validation against policies, parsing, lookup,
// comparison and the writers that append to a packet buffer.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/string.h>

namespace {

// Minimum payload lengths of the kinds, used when a policy gives no length.
struct minlen_table {
	u16 len[NLA_TYPE_MAX + 1];
};

constexpr minlen_table make_minlen_table()
{
	minlen_table t{};
	t.len[NLA_U8] = sizeof(u8);
	t.len[NLA_U16] = sizeof(u16);
	t.len[NLA_U32] = sizeof(u32);
	t.len[NLA_U64] = sizeof(u64);
	t.len[NLA_MSECS] = sizeof(u64);
	t.len[NLA_NESTED] = NLA_HDRLEN;
	t.len[NLA_S8] = sizeof(s8);
	t.len[NLA_S16] = sizeof(s16);
	t.len[NLA_S32] = sizeof(s32);
	t.len[NLA_S64] = sizeof(s64);
	return t;
}

constexpr minlen_table nla_attr_minlen = make_minlen_table();
static_assert(nla_attr_minlen.len[NLA_UNSPEC] == 0 && nla_attr_minlen.len[NLA_STRING] == 0 &&
	      nla_attr_minlen.len[NLA_NESTED] == 4);

int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy)
{
	int attrlen = nla_len(nla), type = nla_type(nla);
	if (type <= 0 || type > maxtype)
		return 0;

	const struct nla_policy *pt = &policy[type];
	BUG_ON(pt->type > NLA_TYPE_MAX);
	const char *payload = static_cast<const char *>(nla_data(nla));
	int minlen = 0;

	switch (pt->type) {
	case NLA_FLAG:
		if (attrlen > 0)
			return -ERANGE;
		break;

	case NLA_NUL_STRING:
		minlen = pt->len ? min(attrlen, pt->len + 1) : attrlen;
		if (!minlen || !memchr(payload, '\0', static_cast<size_t>(minlen)))
			return -EINVAL;
		[[fallthrough]];
	case NLA_STRING:
		if (attrlen < 1)
			return -ERANGE;
		if (pt->len) {
			if (payload[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				return -ERANGE;
		}
		break;

	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			return -ERANGE;
		break;

	case NLA_NESTED_COMPAT: {
		// A fixed-size header of `len` bytes, then optionally attributes.
		int aligned = NLA_ALIGN(pt->len);
		if (attrlen < pt->len)
			return -ERANGE;
		if (attrlen < aligned)
			break;
		if (attrlen < aligned + NLA_HDRLEN)
			return -ERANGE;
		const struct nlattr *inner = reinterpret_cast<const struct nlattr *>(payload + aligned);
		if (attrlen < aligned + inner->nla_len)
			return -ERANGE;
		break;
	}

	case NLA_NESTED:
		// An empty nest is allowed; otherwise it must hold a header.
		if (attrlen == 0)
			break;
		[[fallthrough]];
	default:
		if (pt->len)
			minlen = pt->len;
		else if (pt->type != NLA_UNSPEC)
			minlen = nla_attr_minlen.len[pt->type];
		if (attrlen < minlen)
			return -ERANGE;
	}
	return 0;
}

// Payload length of an attribute that may be malformed: never negative.
size_t payload_len(const struct nlattr *nla)
{
	return nla->nla_len > NLA_HDRLEN ? static_cast<size_t>(nla->nla_len - NLA_HDRLEN) : 0;
}

// The largest payload whose attribute length still fits in nla_len.
constexpr int max_payload = 0xffff - NLA_HDRLEN;

bool payload_fits(int attrlen)
{
	return attrlen >= 0 && attrlen <= max_payload;
}

// A bare payload has no length field, but its aligned size must not wrap.
bool bare_payload_fits(int attrlen)
{
	return attrlen >= 0 && attrlen <= INT_MAX - NLA_ALIGNTO;
}

} // namespace

extern "C" int nla_validate(const struct nlattr *head, int len, int maxtype,
			    const struct nla_policy *policy)
{
	const struct nlattr *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem) {
		int err = validate_nla(nla, maxtype, policy);
		if (err < 0)
			return err;
	}
	return 0;
}
EXPORT_SYMBOL(nla_validate);

extern "C" int nla_policy_len(const struct nla_policy *p, int n)
{
	int len = 0;
	for (int i = 0; i < n; i++, p++) {
		BUG_ON(p->type > NLA_TYPE_MAX);
		if (p->len)
			len += nla_total_size(p->len);
		else if (nla_attr_minlen.len[p->type])
			len += nla_total_size(nla_attr_minlen.len[p->type]);
	}
	return len;
}
EXPORT_SYMBOL(nla_policy_len);

extern "C" int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
			 const struct nla_policy *policy)
{
	if (maxtype < 0)
		return -EINVAL;
	for (int i = 0; i <= maxtype; i++)
		tb[i] = nullptr;

	const struct nlattr *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem) {
		int type = nla_type(nla);
		if (type > 0 && type <= maxtype) {
			if (policy) {
				int err = validate_nla(nla, maxtype, policy);
				if (err < 0)
					return err;
			}
			tb[type] = const_cast<struct nlattr *>(nla);
		}
	}

	if (unlikely(rem > 0))
		pr_warn_ratelimited("netlink: %d bytes leftover after parsing attributes in process `%s'.\n",
				    rem, current->comm);
	return 0;
}
EXPORT_SYMBOL(nla_parse);

extern "C" struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
	const struct nlattr *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return const_cast<struct nlattr *>(nla);
	return nullptr;
}
EXPORT_SYMBOL(nla_find);

extern "C" size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	size_t srclen = payload_len(nla);
	const char *src = static_cast<const char *>(nla_data(nla));
	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;

	if (dstsize > 0) {
		size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
		memset(dst, 0, dstsize);
		memcpy(dst, src, len);
	}
	return srclen;
}
EXPORT_SYMBOL(nla_strlcpy);

extern "C" int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	if (count <= 0)
		return 0;
	size_t minlen = min(static_cast<size_t>(count), payload_len(src));
	memcpy(dest, nla_data(src), minlen);
	return static_cast<int>(minlen);
}
EXPORT_SYMBOL(nla_memcpy);

extern "C" int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = static_cast<int>(payload_len(nla)) - static_cast<int>(size);
	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}
EXPORT_SYMBOL(nla_memcmp);

extern "C" int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = static_cast<int>(strlen(str));
	const char *buf = static_cast<const char *>(nla_data(nla));
	int attrlen = static_cast<int>(payload_len(nla));
	if (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;

	int d = attrlen - len;
	if (d == 0)
		d = memcmp(buf, str, static_cast<size_t>(len));
	return d;
}
EXPORT_SYMBOL(nla_strcmp);

// Writers. The unchecked forms rely on the caller having checked the room;
// appending past the buffer's end is a fatal error of the packet buffer.

extern "C" struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	struct nlattr *nla = reinterpret_cast<struct nlattr *>(
		skb_put(skb, static_cast<unsigned int>(nla_total_size(attrlen))));
	nla->nla_type = static_cast<u16>(attrtype);
	nla->nla_len = static_cast<u16>(nla_attr_size(attrlen));
	memset(reinterpret_cast<unsigned char *>(nla) + nla->nla_len, 0,
	       static_cast<size_t>(nla_padlen(attrlen)));
	return nla;
}
EXPORT_SYMBOL(__nla_reserve);

extern "C" void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	void *start = skb_put(skb, static_cast<unsigned int>(NLA_ALIGN(attrlen)));
	memset(start, 0, static_cast<size_t>(NLA_ALIGN(attrlen)));
	return start;
}
EXPORT_SYMBOL(__nla_reserve_nohdr);

// The checked forms also refuse a payload whose length cannot be
// represented in the 16-bit nla_len, as they refuse one that does not fit.
extern "C" struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(!payload_fits(attrlen) || skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}
EXPORT_SYMBOL(nla_reserve);

extern "C" void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	if (unlikely(!bare_payload_fits(attrlen) || skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}
EXPORT_SYMBOL(nla_reserve_nohdr);

extern "C" void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
	if (attrlen > 0)
		memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
}
EXPORT_SYMBOL(__nla_put);

extern "C" void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);
	if (attrlen > 0)
		memcpy(start, data, static_cast<size_t>(attrlen));
}
EXPORT_SYMBOL(__nla_put_nohdr);

extern "C" int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(!payload_fits(attrlen) || skb_tailroom(skb) < nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}
EXPORT_SYMBOL(nla_put);

extern "C" int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(!bare_payload_fits(attrlen) || skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}
EXPORT_SYMBOL(nla_put_nohdr);

extern "C" int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(!bare_payload_fits(attrlen) || skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	if (attrlen > 0)
		memcpy(skb_put(skb, static_cast<unsigned int>(attrlen)), data,
		       static_cast<size_t>(attrlen));
	return 0;
}
EXPORT_SYMBOL(nla_append);
