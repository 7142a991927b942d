// Test piece, not part of the design: the test key manager's command
// line parser (see xfrm_vtest_km_rules.h).
#include "xfrm_vtest_km_rules.h"

#include <varno/errno.h>
#include <varno/inet.h>
#include <varno/kstrtox.h>
#include <varno/string.h>

namespace xfrm_vtest_rules {
namespace {

constexpr u16 family_inet = 2;
constexpr u16 family_inet6 = 10;

// A piece of the line: not NUL-terminated.
struct text {
	const char *p;
	size_t n;
	bool is(const char *word) const { return strlen(word) == n && !memcmp(p, word, n); }
	bool empty() const { return n == 0; }
};

// Splits at the first c: the part before, and after (empty when absent).
bool split(text t, char c, text &before, text &after)
{
	for (size_t i = 0; i < t.n; i++)
		if (t.p[i] == c) {
			before = {t.p, i};
			after = {t.p + i + 1, t.n - i - 1};
			return true;
		}
	before = t;
	after = {t.p + t.n, 0};
	return false;
}

// Numbers in decimal or with 0x.
template <typename T>
bool number(text t, T max, T &out)
{
	char buf[24];
	if (t.empty() || t.n >= sizeof(buf))
		return false;
	memcpy(buf, t.p, t.n);
	buf[t.n] = '\0';
	unsigned long long v;
	if (kstrtoull(buf, 0, &v) || v > max)
		return false;
	out = static_cast<T>(v);
	return true;
}

int family_of(text t, u16 &out)
{
	if (t.is("inet") || t.is("2"))
		out = family_inet;
	else if (t.is("inet6") || t.is("10"))
		out = family_inet6;
	else
		return t.empty() ? -EINVAL : -EAFNOSUPPORT;
	return 0;
}

int ipsec_proto(text t, u8 &out)
{
	if (t.is("esp") || t.is("50"))
		out = 50;
	else if (t.is("ah") || t.is("51"))
		out = 51;
	else
		return t.empty() ? -EINVAL : -EPROTONOSUPPORT;
	return 0;
}

int upper_proto(text t, u8 &out)
{
	static constexpr struct {
		const char *name;
		u8 proto;
	} names[] = {{"any", 0}, {"icmp", 1}, {"tcp", 6}, {"udp", 17}, {"icmpv6", 58}};
	for (const auto &n : names)
		if (t.is(n.name)) {
			out = n.proto;
			return 0;
		}
	return number(t, static_cast<u8>(255), out) ? 0 : -EPROTONOSUPPORT;
}

int mode_of(text t, u8 &out)
{
	if (t.is("transport"))
		out = 0;
	else if (t.is("tunnel"))
		out = 1;
	else if (!number(t, mode_max, out))
		return -EINVAL;
	return 0;
}

// An address of either family; its family in *family.
bool address_of(text t, address &out, u16 &family)
{
	memset(&out, 0, sizeof(out));
	if (t.empty())
		return false;
	const char *end;
	if (in4_pton(t.p, static_cast<int>(t.n), out.bytes, -1, &end) && end == t.p + t.n) {
		family = family_inet;
		return true;
	}
	memset(&out, 0, sizeof(out));
	if (in6_pton(t.p, static_cast<int>(t.n), out.bytes, -1, &end) && end == t.p + t.n) {
		family = family_inet6;
		return true;
	}
	return false;
}

// An address with an optional prefix length (the full length without).
bool prefix_of(text t, address &out, u8 &len, u16 &family)
{
	text addr, bits;
	const bool has_len = split(t, '/', addr, bits);
	if (!address_of(addr, out, family))
		return false;
	const u8 max = family == family_inet ? 32 : 128;
	if (!has_len) {
		len = max;
		return true;
	}
	return number(bits, max, len);
}

bool hex_key(text t, command &c)
{
	if (t.n % 2 || t.n / 2 > max_key || t.empty())
		return false;
	for (size_t i = 0; i < t.n; i += 2) {
		char pair[3] = {t.p[i], t.p[i + 1], '\0'};
		unsigned long long v;
		if (kstrtoull(pair, 16, &v))
			return false;
		c.key[i / 2] = static_cast<u8>(v);
	}
	c.key_len = static_cast<u8>(t.n / 2);
	return true;
}

// proto,mode,src,dst,reqid[,optional]
int template_of(text t, tmpl &out)
{
	text f[6];
	size_t n = 0;
	text rest = t;
	for (; n < 6; n++) {
		text after;
		const bool more = split(rest, ',', f[n], after);
		rest = after;
		if (!more) {
			n++;
			break;
		}
	}
	if (!rest.empty() || n < 5)
		return -EINVAL;
	if (const int err = ipsec_proto(f[0], out.proto))
		return err;
	if (const int err = mode_of(f[1], out.mode))
		return err;
	u16 sf = 0, df = 0;
	if (!f[2].empty() && !address_of(f[2], out.src, sf))
		return -EINVAL;
	if (!f[3].empty() && !address_of(f[3], out.dst, df))
		return -EINVAL;
	if (sf && df && sf != df)
		return -EINVAL;
	out.family = sf ? sf : df;
	if (!number(f[4], ~0U, out.reqid))
		return -EINVAL;
	out.optional = n == 6;
	if (out.optional && !f[5].is("optional"))
		return -EINVAL;
	return 0;
}

// Which keys were given.
enum seen_bit : u32 {
	seen_family = 1,
	seen_src = 2,
	seen_dst = 4,
	seen_spi = 8,
	seen_proto = 16,
	seen_mode = 32,
	seen_reqid = 64,
	seen_auth = 128,
	seen_dir = 256,
	seen_encap = 512,
};

// The lifetime keys, in slot order.
constexpr const char *lifetime_keys[lifetime_slots] = {"soft-bytes", "hard-bytes", "soft-packets", "hard-packets",
						       "soft-add",   "hard-add",   "soft-use",     "hard-use"};

bool is_state(verb v) { return v == verb::state_add || v == verb::state_update || v == verb::state_delete; }

// One key=value word for the command's verb.
int word(command &c, text key, text value, u32 &seen)
{
	const bool state = is_state(c.what);
	u16 family = 0;
	if (key.is("family")) {
		seen |= seen_family;
		return family_of(value, c.family);
	}
	if (key.is("src") || key.is("dst")) {
		const bool src = key.is("src");
		address &a = src ? c.src : c.dst;
		u8 &len = src ? c.src_len : c.dst_len;
		const bool ok = state ? address_of(value, a, family) : prefix_of(value, a, len, family);
		if (!ok)
			return -EINVAL;
		(src ? c.src_family : c.dst_family) = family;
		seen |= src ? seen_src : seen_dst;
		return 0;
	}
	if (key.is("proto")) {
		seen |= seen_proto;
		return state ? ipsec_proto(value, c.proto) : upper_proto(value, c.sel_proto);
	}
	if (key.is("mark")) {
		text v, m;
		if (!split(value, '/', v, m))
			m = {"0xffffffff", 10};
		return number(v, ~0U, c.mark_value) && number(m, ~0U, c.mark_mask) ? 0 : -EINVAL;
	}
	if (state) {
		if (key.is("spi")) {
			seen |= seen_spi;
			return number(value, ~0U, c.spi) ? 0 : -EINVAL;
		}
		if (key.is("mode")) {
			seen |= seen_mode;
			return mode_of(value, c.mode);
		}
		if (key.is("reqid")) {
			seen |= seen_reqid;
			return number(value, ~0U, c.reqid) ? 0 : -EINVAL;
		}
		if (key.is("auth")) {
			seen |= seen_auth;
			return hex_key(value, c) ? 0 : -EINVAL;
		}
		if (key.is("replay"))
			return number(value, ~0U, c.replay_window) ? 0 : -EINVAL;
		if (key.is("esn")) {
			u8 v;
			if (!number(value, static_cast<u8>(1), v))
				return -EINVAL;
			c.esn = v;
			return 0;
		}
		if (key.is("sel-family")) {
			if (value.is("any")) {
				c.sel_family = 0;
				return 0;
			}
			return family_of(value, c.sel_family);
		}
		for (u8 i = 0; i < lifetime_slots; i++)
			if (key.is(lifetime_keys[i])) {
				c.has_lifetime[i] = true;
				return number(value, ~static_cast<u64>(0), c.lifetime[i]) ? 0 : -EINVAL;
			}
		if (key.is("encap")) {
			seen |= seen_encap;
			if (value.is("espinudp-non-ike"))
				c.encap_type = 1;
			else if (value.is("espinudp"))
				c.encap_type = 2;
			else
				return -EINVAL;
			return 0;
		}
		if (key.is("sport"))
			return number(value, static_cast<u16>(0xffff), c.encap_sport) ? 0 : -EINVAL;
		if (key.is("dport"))
			return number(value, static_cast<u16>(0xffff), c.encap_dport) ? 0 : -EINVAL;
		if (key.is("seq"))
			return number(value, ~0U, c.seq) ? 0 : -EINVAL;
		return -EINVAL;
	}
	if (key.is("dir")) {
		seen |= seen_dir;
		if (value.is("in"))
			c.dir = 0;
		else if (value.is("out"))
			c.dir = 1;
		else if (value.is("fwd"))
			c.dir = 2;
		else
			return -EINVAL;
		return 0;
	}
	if (key.is("sport"))
		return number(value, static_cast<u16>(0xffff), c.sport) ? 0 : -EINVAL;
	if (key.is("dport"))
		return number(value, static_cast<u16>(0xffff), c.dport) ? 0 : -EINVAL;
	if (key.is("priority"))
		return number(value, ~0U, c.priority) ? 0 : -EINVAL;
	if (key.is("action")) {
		if (value.is("allow"))
			c.action = 0;
		else if (value.is("block"))
			c.action = 1;
		else
			return -EINVAL;
		return 0;
	}
	if (key.is("tmpl") && c.what == verb::policy_add) {
		if (c.nr_tmpls == max_tmpls)
			return -EINVAL;
		return template_of(value, c.tmpls[c.nr_tmpls++]);
	}
	return -EINVAL;
}

// What each verb cannot do without.
u32 needed(verb v)
{
	switch (v) {
	case verb::state_add:
	case verb::state_update:
		return seen_family | seen_src | seen_dst | seen_spi | seen_proto | seen_mode | seen_reqid | seen_auth;
	case verb::state_delete:
		return seen_family | seen_dst | seen_spi | seen_proto;
	case verb::policy_add:
	case verb::policy_delete:
		return seen_dir | seen_family | seen_src | seen_dst;
	default:
		return 0;
	}
}

// The words after the verb, up to the end.
int words(text rest, command &c)
{
	u32 seen = 0;
	c.sel_family = 0xffff; // the state's own family unless given
	while (true) {
		while (rest.n && (rest.p[0] == ' ' || rest.p[0] == '\t' || rest.p[0] == '\n')) {
			rest.p++;
			rest.n--;
		}
		if (rest.empty())
			break;
		size_t n = 0;
		while (n < rest.n && rest.p[n] != ' ' && rest.p[n] != '\t' && rest.p[n] != '\n')
			n++;
		text key, value;
		if (!split({rest.p, n}, '=', key, value) || key.empty())
			return -EINVAL;
		if (const int err = word(c, key, value, seen))
			return err;
		rest = {rest.p + n, rest.n - n};
	}
	const u32 need = needed(c.what);
	if ((seen & need) != need)
		return -EINVAL;
	if ((c.src_family && c.src_family != c.family) || (c.dst_family && c.dst_family != c.family))
		return -EINVAL;
	if (c.sel_family == 0xffff)
		c.sel_family = c.family;
	if (c.what == verb::policy_add && c.action == 0 && c.nr_tmpls == 0)
		return -EINVAL;
	if ((seen & seen_encap) && (!c.encap_sport || !c.encap_dport))
		return -EINVAL;
	return 0;
}

// The next space-separated word of rest, consumed.
text next_word(text &rest)
{
	while (rest.n && rest.p[0] == ' ') {
		rest.p++;
		rest.n--;
	}
	size_t n = 0;
	while (n < rest.n && rest.p[n] != ' ' && rest.p[n] != '\n')
		n++;
	const text w = {rest.p, n};
	rest = {rest.p + n, rest.n - n};
	return w;
}

bool has_nul(const char *p, size_t len) { return memchr(p, '\0', len) != nullptr; }

} // namespace

int parse_line(const char *line, size_t len, command *out)
{
	if (len > max_line || has_nul(line, len))
		return -EINVAL;
	memset(out, 0, sizeof(*out));
	text rest = {line, len};
	const text noun = next_word(rest);
	const text action = next_word(rest);
	static constexpr struct {
		const char *noun, *action;
		verb what;
	} verbs[] = {
		{"state", "add", verb::state_add},       {"state", "update", verb::state_update},
		{"state", "delete", verb::state_delete}, {"state", "flush", verb::state_flush},
		{"policy", "add", verb::policy_add},     {"policy", "delete", verb::policy_delete},
		{"policy", "flush", verb::policy_flush}, {"sockpolicy", "none", verb::sockpolicy_none},
		{"sockpolicy", "text", verb::sockpolicy_text},
	};
	for (const auto &v : verbs)
		if (noun.is(v.noun) && action.is(v.action)) {
			out->what = v.what;
			return words(rest, *out);
		}
	return -EINVAL;
}

int parse_socket_policy(const char *text_, size_t len, command *out)
{
	if (len > max_line || has_nul(text_, len))
		return -EINVAL;
	memset(out, 0, sizeof(*out));
	out->what = verb::policy_add;
	if (const int err = words({text_, len}, *out))
		return err;
	return out->dir <= 1 ? 0 : -EINVAL;
}

} // namespace xfrm_vtest_rules
