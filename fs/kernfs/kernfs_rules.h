// The arithmetic of the kernfs tree apart from its locks and memory: the
// name hash that orders a directory and is its listing position, and the
// rendering of paths and relative link targets into fixed buffers.
#pragma once

#include <varno/hash.h>
#include <varno/types.h>

namespace kernfs_rules {

// Listing positions: "." and ".." take 0 and 1, the end is 0x7fffffff, so
// hashes lie in 2 .. 0x7ffffffe.
inline constexpr unsigned int pos_dot = 0;
inline constexpr unsigned int pos_dotdot = 1;
inline constexpr unsigned int pos_end = 0x7fffffff;
inline constexpr unsigned int hash_min = 2;
inline constexpr unsigned int hash_max = 0x7ffffffe;

constexpr unsigned int hash_fold(unsigned int h)
{
	h &= 0x7fffffff;
	if (h < hash_min)
		h += 2;
	if (h >= pos_end)
		h = hash_max;
	return h;
}

// What each byte value adds to the hash before the multiplication,
// (c << 4) + (c >> 4) of the byte widened as a signed value (0x80..0xff
// become huge values): one table read per byte in place of the shifts.
struct ByteTerms {
	u64 term[256];
};

inline constexpr ByteTerms byte_terms = [] {
	ByteTerms t{};
	for (unsigned int b = 0; b < 256; b++) {
		const u64 c = static_cast<u64>(static_cast<s64>(static_cast<signed char>(static_cast<unsigned char>(b))));
		t.term[b] = (c << 4) + (c >> 4);
	}
	return t;
}();
static_assert(byte_terms.term['a'] == (97 << 4) + (97 >> 4));
static_assert(byte_terms.term[0xe9] == 0xfffffffffffffe90ULL + 0x0ffffffffffffffeULL);

// The hash of the NUL-terminated `name` under the tag whose address is
// `ns`. One pass: the name's end is found by the same walk.
constexpr unsigned int name_hash(const char *name, unsigned long ns)
{
	u64 h = 0;
	for (; *name; name++)
		h = (h + byte_terms.term[static_cast<unsigned char>(*name)]) * 11;
	const u64 tag = hash_64(static_cast<u64>(ns), 31);
	return hash_fold(static_cast<unsigned int>(h) ^ static_cast<unsigned int>(tag));
}

constexpr size_t str_len(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

// Renders the path of `kn` from its hierarchy's root ("/" for the root,
// "/name" for a child of it) at the end of buf. Node gives parent(n) (null
// for the root) and name(n). Returns the path's start inside buf, or null
// with buf set to "" when it does not fit.
template <typename Node, typename Parent, typename Name>
char *render_path(const Node *kn, char *buf, size_t buflen, Parent parent, Name name)
{
	if (buflen == 0)
		return nullptr;
	char *p = buf + buflen - 1;
	*p = '\0';
	if (!parent(kn)) {
		if (p == buf) {
			buf[0] = '\0';
			return nullptr;
		}
		*--p = '/';
		return p;
	}
	for (const Node *n = kn; parent(n); n = parent(n)) {
		const char *s = name(n);
		const size_t len = str_len(s);
		if (static_cast<size_t>(p - buf) < len + 1) {
			buf[0] = '\0';
			return nullptr;
		}
		p -= len;
		for (size_t i = 0; i < len; i++)
			p[i] = s[i];
		*--p = '/';
	}
	return p;
}

// The target of a link in directory `dir` to `target`, relative to `dir`
// ("../c/d" for a link in /a/b to /a/c/d). Writes into buf of buflen
// bytes; 0, -EINVAL (error_inval) for a target without a name below the
// root, or -ENAMETOOLONG (error_toolong) when it does not fit.
template <typename Node, typename Parent, typename Name>
int relative_target(const Node *dir, const Node *target, char *buf, size_t buflen, Parent parent, Name name,
		    int error_inval, int error_toolong)
{
	const Node *base = dir;
	size_t up = 0;
	// Climb until the base is an ancestor of the target (the root is).
	while (parent(base)) {
		bool ancestor = false;
		for (const Node *k = parent(target); k && parent(k); k = parent(k))
			if (k == base) {
				ancestor = true;
				break;
			}
		if (ancestor)
			break;
		up++;
		base = parent(base);
	}
	size_t len = 0;
	for (const Node *k = target; k != base && parent(k); k = parent(k))
		len += str_len(name(k)) + 1;
	if (len < 2)
		return error_inval;
	len--;
	if (up * 3 + len + 1 > buflen)
		return error_toolong;
	char *p = buf;
	for (size_t i = 0; i < up; i++, p += 3) {
		p[0] = '.';
		p[1] = '.';
		p[2] = '/';
	}
	p[len] = '\0';
	size_t end = len;
	for (const Node *k = target; k != base && parent(k); k = parent(k)) {
		const char *s = name(k);
		const size_t n = str_len(s);
		end -= n;
		for (size_t i = 0; i < n; i++)
			p[end + i] = s[i];
		if (end)
			p[--end] = '/';
	}
	return 0;
}

} // namespace kernfs_rules
