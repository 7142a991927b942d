// The rules of the X.509 parser that need no kernel: the name a
// certificate's subject or issuer gets, the validity times, and the layout
// checks of the key identifier extensions.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace x509 {

struct segment {
	const char *data; // null when absent
	size_t len;
};

// How the parts of a name combine: the common name alone when it begins
// with the whole organisation name, or when both are 7 bytes or longer and
// agree in their first 7; else "organisation: common name"; else whichever
// is there; else the e-mail address; else nothing. Writes at most out_size
// - 1 bytes and a terminator; returns the full length.
inline size_t build_name(segment cn, segment o, segment email, char *out, size_t out_size)
{
	size_t n = 0;
	auto put = [&](const char *p, size_t len) {
		for (size_t i = 0; i < len; i++, n++)
			if (n + 1 < out_size)
				out[n] = p[i];
	};
	auto same_start = [](segment a, segment b, size_t len) {
		for (size_t i = 0; i < len; i++)
			if (a.data[i] != b.data[i])
				return false;
		return true;
	};
	if (cn.data && o.data) {
		if ((cn.len >= o.len && same_start(cn, o, o.len)) ||
		    (cn.len >= 7 && o.len >= 7 && same_start(cn, o, 7))) {
			put(cn.data, cn.len);
		} else {
			put(o.data, o.len);
			put(": ", 2);
			put(cn.data, cn.len);
		}
	} else if (cn.data) {
		put(cn.data, cn.len);
	} else if (o.data) {
		put(o.data, o.len);
	} else if (email.data) {
		put(email.data, email.len);
	}
	if (out_size)
		out[n < out_size ? n : out_size - 1] = 0;
	return n;
}

constexpr unsigned char TAG_UTC_TIME = 0x17;
constexpr unsigned char TAG_GENERALIZED_TIME = 0x18;

// Broken-down time: year since 1900, month 0-11, as the parser keeps it.
struct time_fields {
	int year, mon, mday, hour, min, sec;
};

// A UTCTime of 13 characters (a two-digit year of 50 or more is in the
// 1900s) or a GeneralizedTime of 15, ending in 'Z'; the digits are taken
// as they come. -EBADMSG for anything else.
inline int decode_time(unsigned char tag, const char *p, size_t len, time_fields *t)
{
	auto two = [&p]() {
		int v = (p[0] - '0') * 10 + (p[1] - '0');
		p += 2;
		return v;
	};
	int year;
	if (tag == TAG_UTC_TIME) {
		if (len != 13)
			return -EBADMSG;
		year = two();
		year += year >= 50 ? 1900 : 2000;
	} else if (tag == TAG_GENERALIZED_TIME) {
		if (len != 15)
			return -EBADMSG;
		year = two() * 100;
		year += two();
	} else {
		return -EBADMSG;
	}
	t->year = year - 1900;
	t->mon = two() - 1;
	t->mday = two();
	t->hour = two();
	t->min = two();
	t->sec = two();
	if (*p != 'Z')
		return -EBADMSG;
	return 0;
}

// The subject key identifier's value: an OCTET STRING with a one-byte
// length. Gives the identifier's bytes, or -EBADMSG.
inline int subject_key_id(const u8 *v, size_t vlen, const u8 **id, size_t *idlen)
{
	if (vlen < 3 || v[0] != 0x04 || v[1] != vlen - 2)
		return -EBADMSG;
	*id = v + 2;
	*idlen = vlen - 2;
	return 0;
}

// The authority key identifier's value: a SEQUENCE whose first element is
// the key identifier [0]. Gives its bytes, or -EBADMSG.
inline int authority_key_id(const u8 *v, size_t vlen, const u8 **id, size_t *idlen)
{
	if (vlen < 5 || v[0] != 0x30 || vlen == 128)
		return -EBADMSG;
	if (vlen < 128) {
		if (v[1] != vlen - 2 || v[2] != 0x80 || v[3] > vlen - 4)
			return -EBADMSG;
		*id = v + 4;
		*idlen = v[3];
		return 0;
	}
	size_t n;
	if (v[1] == 0x81)
		n = 1;
	else if (v[1] == 0x82)
		n = 2;
	else
		return -EBADMSG;
	if (vlen < 4 + n)
		return -EBADMSG;
	size_t seq_len = n == 1 ? v[2] : (static_cast<size_t>(v[2]) << 8 | v[3]);
	if (seq_len != vlen - 2 - n || v[2 + n] != 0x80 || v[3 + n] > vlen - 4 - n)
		return -EBADMSG;
	*id = v + 4 + n;
	*idlen = v[3 + n];
	return 0;
}

} // namespace x509
