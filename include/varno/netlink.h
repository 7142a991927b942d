// Netlink attributes: policies, the parser that indexes a stream of
// attributes by type, lookup and comparison, and the writers that append
// attributes to a packet buffer under construction.
//
// A stream is walked while at least 4 bytes remain, the current nla_len is
// at least 4 and does not exceed what remains; each step drops the aligned
// nla_len. Bytes left over at the end are a truncated or malformed tail.
#pragma once

#include <varno/compiler.h>
#include <varno/skbuff.h>
#include <varno/types.h>
#include <uapi/varno/netlink.h>

// Policy kinds.
enum {
	NLA_UNSPEC = 0,
	NLA_U8 = 1,
	NLA_U16 = 2,
	NLA_U32 = 3,
	NLA_U64 = 4,
	NLA_STRING = 5,
	NLA_FLAG = 6,
	NLA_MSECS = 7,
	NLA_NESTED = 8,
	NLA_NESTED_COMPAT = 9,
	NLA_NUL_STRING = 10,
	NLA_BINARY = 11,
	NLA_S8 = 12,
	NLA_S16 = 13,
	NLA_S32 = 14,
	NLA_S64 = 15,
	__NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

// One entry per attribute type, indexed by type from 0 to the maximum
// (entry 0 is never used). `len` depends on the kind: a minimum payload
// length, a maximum string or binary length, or 0 for the kind's default.
struct nla_policy {
	u16 type;
	u16 len;
};

extern "C" {
int nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy);
int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
	      const struct nla_policy *policy);
int nla_policy_len(const struct nla_policy *policy, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_append(struct sk_buff *skb, int attrlen, const void *data);
}

// Sizes: header plus payload, and that rounded up to the next attribute.
static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla)
{
	return const_cast<char *>(reinterpret_cast<const char *>(nla) + NLA_HDRLEN);
}
static inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }

// Whether a whole attribute starts here with `remaining` bytes left.
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	return remaining >= static_cast<int>(sizeof(*nla)) && nla->nla_len >= sizeof(*nla) &&
	       nla->nla_len <= remaining;
}

static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	int totlen = NLA_ALIGN(nla->nla_len);
	*remaining -= totlen;
	return reinterpret_cast<struct nlattr *>(const_cast<char *>(reinterpret_cast<const char *>(nla)) +
						 totlen);
}

#define nla_for_each_attr(pos, head, len, rem)                                     \
	for (pos = (head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem)                                         \
	nla_for_each_attr(pos, static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), rem)

static inline struct nlattr *nla_find_nested(const struct nlattr *nla, int attrtype)
{
	return nla_find(static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), attrtype);
}

static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
				   const struct nla_policy *policy)
{
	return nla_parse(tb, maxtype, static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), policy);
}

static inline int nla_validate_nested(const struct nlattr *start, int maxtype,
				      const struct nla_policy *policy)
{
	return nla_validate(static_cast<struct nlattr *>(nla_data(start)), nla_len(start), maxtype,
			    policy);
}

// Typed writers: the value is the payload, in host byte order.
template <typename T>
static inline int nla_put_value(struct sk_buff *skb, int attrtype, T value)
{
	return nla_put(skb, attrtype, sizeof(T), &value);
}

static inline int nla_put_u8(struct sk_buff *skb, int t, u8 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_u16(struct sk_buff *skb, int t, u16 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_u32(struct sk_buff *skb, int t, u32 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_u64(struct sk_buff *skb, int t, u64 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_s8(struct sk_buff *skb, int t, s8 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_s16(struct sk_buff *skb, int t, s16 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_s32(struct sk_buff *skb, int t, s32 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_s64(struct sk_buff *skb, int t, s64 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_msecs(struct sk_buff *skb, int t, unsigned long ms)
{
	return nla_put_value(skb, t, static_cast<u64>(ms));
}
static inline int nla_put_flag(struct sk_buff *skb, int attrtype)
{
	return nla_put(skb, attrtype, 0, nullptr);
}
static inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str)
{
	return nla_put(skb, attrtype, static_cast<int>(__builtin_strlen(str)) + 1, str);
}

// Typed readers of a validated attribute.
template <typename T>
static inline T nla_get_value(const struct nlattr *nla)
{
	T v;
	__builtin_memcpy(&v, nla_data(nla), sizeof(T));
	return v;
}

static inline u8 nla_get_u8(const struct nlattr *nla) { return nla_get_value<u8>(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) { return nla_get_value<u16>(nla); }
static inline u32 nla_get_u32(const struct nlattr *nla) { return nla_get_value<u32>(nla); }
static inline u64 nla_get_u64(const struct nlattr *nla) { return nla_get_value<u64>(nla); }
static inline s8 nla_get_s8(const struct nlattr *nla) { return nla_get_value<s8>(nla); }
static inline s16 nla_get_s16(const struct nlattr *nla) { return nla_get_value<s16>(nla); }
static inline s32 nla_get_s32(const struct nlattr *nla) { return nla_get_value<s32>(nla); }
static inline s64 nla_get_s64(const struct nlattr *nla) { return nla_get_value<s64>(nla); }
static inline unsigned long nla_get_msecs(const struct nlattr *nla)
{
	return static_cast<unsigned long>(nla_get_value<u64>(nla));
}
static inline bool nla_get_flag(const struct nlattr *nla) { return nla != nullptr; }

// Nesting: start an empty attribute, append its members, then end it to
// fix its length.
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype)
{
	struct nlattr *start = reinterpret_cast<struct nlattr *>(skb_tail_pointer(skb));
	if (nla_put(skb, attrtype, 0, nullptr) < 0)
		return nullptr;
	return start;
}

static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	start->nla_len = static_cast<u16>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(start));
	return static_cast<int>(skb->len);
}
