// The AppArmor policy stream's envelope: the tagged elements, their
// lengths and the bounds every read is held to. Everything here is
// freestanding and allocation-free; policy_unpack.cpp reads a stream only
// through these routines, and the host tests feed them crafted streams.
//
// A read never looks past `end`: every length is compared with the bytes
// left before the bytes it covers are touched. A failed read of a named or
// typed element puts the cursor back where it was, so optional elements can
// be probed; a failure met inside the payload (its length or its bytes)
// leaves the cursor just after the element's type byte. (A string not ended
// by NUL is the exception: it restores the cursor.)
#pragma once

#include <varno/types.h>

// The element type codes: one byte in front of every element.
enum aa_code : u8 {
	AA_U8 = 0,
	AA_U16 = 1,
	AA_U32 = 2,
	AA_U64 = 3,
	AA_NAME = 4,
	AA_STRING = 5,
	AA_BLOB = 6,
	AA_STRUCT = 7,
	AA_STRUCTEND = 8,
	AA_LIST = 9,
	AA_LISTEND = 10,
	AA_ARRAY = 11,
	AA_ARRAYEND = 12,
};

// The read cursor over one stream: [start, end) is the stream, pos the next
// byte to read, version the interface version last read from a header.
struct aa_ext {
	char *start;
	char *end;
	char *pos;
	u32 version;
};

namespace policy_unpack_rules {

// Most entries of the exec transition table and most controlled resource
// limits a profile may carry.
inline constexpr unsigned xtable_max_entries = 12;
inline constexpr unsigned rlimits_max_entries = 16;
// The only interface version a header may leave implicit.
inline constexpr u32 implicit_version = 5;

inline size_t bytes_left(const aa_ext *e)
{
	return e->pos <= e->end ? static_cast<size_t>(e->end - e->pos) : 0;
}

inline bool inbounds(const aa_ext *e, size_t size)
{
	return size <= bytes_left(e);
}

// The caller has checked the bounds.
inline u16 read_le16(const char *p)
{
	const auto *b = reinterpret_cast<const u8 *>(p);
	return static_cast<u16>(b[0] | (b[1] << 8));
}

inline u32 read_le32(const char *p)
{
	const auto *b = reinterpret_cast<const u8 *>(p);
	return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
	       static_cast<u32>(b[3]) << 24;
}

inline u64 read_le64(const char *p)
{
	return static_cast<u64>(read_le32(p)) | static_cast<u64>(read_le32(p + 4)) << 32;
}

// Consumes the code byte if it is the next byte and equals code.
inline bool unpack_X(aa_ext *e, aa_code code)
{
	if (!inbounds(e, 1) || static_cast<u8>(*e->pos) != code)
		return false;
	e->pos++;
	return true;
}

// A 2-byte length and that many bytes: returns the length and points chunk
// at the bytes, or returns 0 and leaves the cursor and chunk as they were
// when either does not fit.
inline size_t unpack_u16_chunk(aa_ext *e, char **chunk)
{
	if (!inbounds(e, sizeof(u16)))
		return 0;
	size_t size = read_le16(e->pos);
	if (!inbounds(e, sizeof(u16) + size))
		return 0;
	e->pos += sizeof(u16);
	*chunk = e->pos;
	e->pos += size;
	return size;
}

// Whether a name element's bytes [tag, tag + size) spell name: the first
// NUL must lie within them, and what precedes it must equal name.
inline bool tag_is(const char *tag, size_t size, const char *name)
{
	size_t i = 0;
	for (; i < size && tag[i]; i++)
		if (tag[i] != name[i])
			return false;
	return i < size && name[i] == '\0';
}

// A typed element, named when name is not null. Without a name asked, a
// name element in front is skipped. On failure the cursor is restored.
inline bool unpack_nameX(aa_ext *e, aa_code code, const char *name)
{
	char *pos = e->pos;
	if (unpack_X(e, AA_NAME)) {
		char *tag = nullptr;
		size_t size = unpack_u16_chunk(e, &tag);
		// A name element that does not fit the stream is never skipped.
		if (!tag || (name && (size == 0 || !tag_is(tag, size, name)))) {
			e->pos = pos;
			return false;
		}
	} else if (name) {
		e->pos = pos;
		return false;
	}
	if (unpack_X(e, code))
		return true;
	e->pos = pos;
	return false;
}

inline bool unpack_u32(aa_ext *e, u32 *data, const char *name)
{
	if (!unpack_nameX(e, AA_U32, name) || !inbounds(e, sizeof(u32)))
		return false;
	if (data)
		*data = read_le32(e->pos);
	e->pos += sizeof(u32);
	return true;
}

inline bool unpack_u64(aa_ext *e, u64 *data, const char *name)
{
	if (!unpack_nameX(e, AA_U64, name) || !inbounds(e, sizeof(u64)))
		return false;
	if (data)
		*data = read_le64(e->pos);
	e->pos += sizeof(u64);
	return true;
}

// The element count of an array, 0 when there is none.
inline size_t unpack_array(aa_ext *e, const char *name)
{
	if (!unpack_nameX(e, AA_ARRAY, name) || !inbounds(e, sizeof(u16)))
		return 0;
	size_t size = read_le16(e->pos);
	e->pos += sizeof(u16);
	return size;
}

// A blob: its length, blob pointing at its first byte; 0 when absent or
// when it does not fit.
inline size_t unpack_blob(aa_ext *e, char **blob, const char *name)
{
	if (!unpack_nameX(e, AA_BLOB, name) || !inbounds(e, sizeof(u32)))
		return 0;
	size_t size = read_le32(e->pos);
	if (size > bytes_left(e) - sizeof(u32))
		return 0;
	e->pos += sizeof(u32);
	*blob = e->pos;
	e->pos += size;
	return size;
}

// A string: its length including the final NUL, string pointing into the
// stream; 0 when absent (cursor restored), not ended by NUL (cursor
// restored), or of length 0 or longer than the stream (cursor after the
// type byte).
inline size_t unpack_str(aa_ext *e, const char **string, const char *name)
{
	char *pos = e->pos;
	if (!unpack_nameX(e, AA_STRING, name))
		return 0;
	char *payload = e->pos;
	char *src = nullptr;
	size_t size = unpack_u16_chunk(e, &src);
	if (!size) {
		e->pos = payload;
		return 0;
	}
	if (src[size - 1] != '\0') {
		e->pos = pos;
		return 0;
	}
	*string = src;
	return size;
}

// Where a DFA inside a blob starts: the blob's first byte lies at offset b
// from the stream's start and the blob ends at offset e. The DFA starts
// padding bytes into the blob, padding being the distance from
// s = b - (e mod 8) up to the next multiple of 8 (the DFA is padding bytes
// shorter than the blob).
inline size_t dfa_padding(size_t b, size_t e)
{
	size_t s = b - (e % 8);
	return (8 - (s % 8)) % 8;
}

// Profile modes carried by the flags structure's mode word.
enum class flags_mode : u8 { enforce, complain, kill, unconfined };

inline flags_mode mode_from_word(u32 word)
{
	switch (word) {
	case 1: return flags_mode::complain;
	case 2: return flags_mode::kill;
	case 3: return flags_mode::unconfined;
	default: return flags_mode::enforce;
	}
}

inline bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An exec transition table entry of size bytes (its final NUL included):
// no leading white space; NULs inside it are counted over all but its last
// two bytes; a "namespace:profile" entry (first byte ':') holds exactly one
// and a non-NUL second byte, any other holds none.
inline bool xtable_entry_ok(const char *str, size_t size)
{
	if (size == 0 || is_space(str[0]))
		return false;
	size_t inner = 0;
	for (size_t i = 0; i + 2 < size; i++)
		if (str[i] == '\0')
			inner++;
	if (str[0] == ':')
		return inner == 1 && size >= 2 && str[1] != '\0';
	return inner == 0;
}

} // namespace policy_unpack_rules
