// The rules of local socket names, apart from the sockets they name: which
// lengths and first bytes make a path, an abstract or no name, the length a
// path name is measured to, the hash of an abstract name and the form of
// automatic names.
#pragma once

#include <uapi/varno/errno.h>
#include <uapi/varno/socket.h>
#include <varno/types.h>

namespace unix_rules {

inline constexpr int family_len = sizeof(sa_family_t);
inline constexpr int max_len = sizeof(struct sockaddr_un);
// Hash of every path-bound address: not a bucket of the abstract names.
inline constexpr unsigned int path_hash = 256;
inline constexpr unsigned int table_size = 256;
// Automatic names: a zero byte and five lower-case hexadecimal digits.
inline constexpr int autobind_len = family_len + 1 + 5;
inline constexpr unsigned int autobind_names = 1u << 20;

enum class NameKind { invalid, unnamed, path, abstract };

// What a length and first path byte make of an address (the family is
// checked by the caller).
constexpr NameKind kind(int len, char first)
{
	if (len == family_len)
		return NameKind::unnamed;
	if (len <= family_len || len > max_len)
		return NameKind::invalid;
	return first ? NameKind::path : NameKind::abstract;
}

// The Internet checksum of the bytes (16-bit little-endian words, an odd
// last byte as the low half), folded and complemented.
constexpr u16 checksum(const unsigned char *p, int len)
{
	u32 sum = 0;
	int i = 0;
	for (; i + 1 < len; i += 2)
		sum += static_cast<u32>(p[i]) | static_cast<u32>(p[i + 1]) << 8;
	if (i < len)
		sum += p[i];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<u16>(~sum);
}

// Hash bucket of an abstract address of len bytes, family included.
constexpr unsigned int abstract_hash(const unsigned char *addr, int len)
{
	const unsigned int v = checksum(addr, len);
	return (v ^ (v >> 8)) & (table_size - 1);
}

// Effective length of a path name: the path up to its first zero byte
// within `len` bytes of address, plus the family and one terminating zero.
constexpr int path_len(const char *path, int len)
{
	int n = 0;
	while (n < len - family_len && path[n])
		n++;
	return n + family_len + 1;
}

// Writes the automatic name for `number` (mod 2^20) into path (six bytes:
// a zero and five digits).
constexpr void autobind_name(char *path, unsigned int number)
{
	constexpr char digits[] = "0123456789abcdef";
	path[0] = 0;
	for (int i = 5; i >= 1; i--) {
		path[i] = digits[number & 0xf];
		number >>= 4;
	}
}

// Bucket of an unbound socket, from its record's address.
constexpr unsigned int unbound_bucket(unsigned long address)
{
	unsigned long h = address ^ (address >> 16);
	h ^= h >> 8;
	return table_size + (h & (table_size - 1));
}

} // namespace unix_rules
