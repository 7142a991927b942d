// The identifier registry. The encoded forms and the search table are
// built by the compiler from the dotted names below, so there is one list
// to keep.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/oid_registry.h>
#include <varno/sprintf.h>

namespace {

// In enum OID order.
constexpr const char *oid_dotted[OID__NR] = {
	"1.2.840.10040.4.3",	   "1.2.840.10040.4.1",	     "1.2.840.10045.4.1",
	"1.2.840.10045.2.1",	   "1.2.840.113549.1.1.1",   "1.2.840.113549.1.1.2",
	"1.2.840.113549.1.1.3",	   "1.2.840.113549.1.1.4",   "1.2.840.113549.1.1.5",
	"1.2.840.113549.1.1.11",   "1.2.840.113549.1.1.12",  "1.2.840.113549.1.1.13",
	"1.2.840.113549.1.1.14",   "1.2.840.113549.1.7.1",   "1.2.840.113549.1.7.2",
	"1.2.840.113549.1.9.1",	   "1.2.840.113549.1.9.3",   "1.2.840.113549.1.9.4",
	"1.2.840.113549.1.9.5",	   "1.2.840.113549.1.9.15",  "1.2.840.113549.1.9.16.2.11",
	"1.2.840.113549.2.2",	   "1.2.840.113549.2.4",     "1.2.840.113549.2.5",
	"1.3.6.1.5.5.7.1.1",	   "1.3.6.1.4.1.311.16.4",   "1.3.14.3.2.26",
	"2.5.4.3",		   "2.5.4.4",		     "2.5.4.6",
	"2.5.4.7",		   "2.5.4.8",		     "2.5.4.10",
	"2.5.4.11",		   "2.5.4.12",		     "2.5.4.13",
	"2.5.4.41",		   "2.5.4.42",		     "2.5.4.43",
	"2.5.4.44",		   "2.5.29.14",		     "2.5.29.15",
	"2.5.29.17",		   "2.5.29.18",		     "2.5.29.19",
	"2.5.29.31",		   "2.5.29.32",		     "2.5.29.35",
	"2.5.29.37",
};

constexpr unsigned max_encoded = 16;

struct encoded_oid {
	unsigned char bytes[max_encoded];
	unsigned char len;
};

constexpr unsigned long next_arc(const char *&p)
{
	unsigned long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + static_cast<unsigned long>(*p++ - '0');
	if (*p == '.')
		p++;
	return v;
}

constexpr encoded_oid encode(const char *dotted)
{
	encoded_oid e{};
	const char *p = dotted;
	unsigned long first = next_arc(p);
	unsigned long second = next_arc(p);
	e.bytes[e.len++] = static_cast<unsigned char>(first * 40 + second);
	while (*p) {
		unsigned long arc = next_arc(p);
		unsigned char tmp[10]{};
		unsigned n = 0;
		do {
			tmp[n++] = arc & 0x7f;
			arc >>= 7;
		} while (arc);
		while (n > 1)
			e.bytes[e.len++] = tmp[--n] | 0x80;
		e.bytes[e.len++] = tmp[0];
	}
	return e;
}

constexpr unsigned char oid_hash(const unsigned char *bytes, size_t len)
{
	u32 hash = static_cast<u32>(len - 1);
	for (size_t i = 0; i < len; i++)
		hash += bytes[i] * 33u;
	hash = (hash >> 24) ^ (hash >> 16) ^ (hash >> 8) ^ hash;
	return static_cast<unsigned char>(hash);
}

struct registry {
	unsigned char data[OID__NR * max_encoded];
	unsigned short index[OID__NR + 1];
	struct {
		unsigned char hash;
		unsigned char oid;
	} search[OID__NR];
};

// Compares by hash, then length, then the bytes from the last one back.
constexpr int compare(unsigned char hash_a, const unsigned char *a, size_t alen,
		      unsigned char hash_b, const unsigned char *b, size_t blen)
{
	if (hash_a != hash_b)
		return hash_a < hash_b ? -1 : 1;
	if (alen != blen)
		return alen < blen ? -1 : 1;
	for (size_t i = alen; i-- > 0;)
		if (a[i] != b[i])
			return a[i] < b[i] ? -1 : 1;
	return 0;
}

constexpr registry build_registry()
{
	registry r{};
	unsigned pos = 0;
	for (unsigned i = 0; i < OID__NR; i++) {
		encoded_oid e = encode(oid_dotted[i]);
		r.index[i] = static_cast<unsigned short>(pos);
		for (unsigned j = 0; j < e.len; j++)
			r.data[pos++] = e.bytes[j];
		r.search[i] = {oid_hash(e.bytes, e.len), static_cast<unsigned char>(i)};
	}
	r.index[OID__NR] = static_cast<unsigned short>(pos);
	// Insertion sort of the search table.
	for (unsigned i = 1; i < OID__NR; i++) {
		auto key = r.search[i];
		unsigned j = i;
		while (j > 0) {
			auto prev = r.search[j - 1];
			const unsigned char *kb = r.data + r.index[key.oid];
			const unsigned char *pb = r.data + r.index[prev.oid];
			size_t kl = r.index[key.oid + 1] - r.index[key.oid];
			size_t pl = r.index[prev.oid + 1] - r.index[prev.oid];
			if (compare(prev.hash, pb, pl, key.hash, kb, kl) <= 0)
				break;
			r.search[j] = prev;
			j--;
		}
		r.search[j] = key;
	}
	return r;
}

constexpr registry oid_registry = build_registry();

static_assert(oid_registry.index[OID__NR] < sizeof(oid_registry.data));
// 1.2.840.113549.1.1.11 is 2A 86 48 86 F7 0D 01 01 0B.
static_assert(oid_registry.index[OID_sha256WithRSAEncryption + 1] -
			      oid_registry.index[OID_sha256WithRSAEncryption] == 9 &&
	      oid_registry.data[oid_registry.index[OID_sha256WithRSAEncryption] + 4] == 0xf7);

} // namespace

extern "C" enum OID look_up_OID(const void *data, size_t datasize)
{
	const unsigned char *octets = static_cast<const unsigned char *>(data);
	if (datasize == 0 || datasize > max_encoded)
		return OID__NR;
	unsigned char hash = oid_hash(octets, datasize);

	size_t lo = 0, hi = OID__NR;
	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		unsigned oid = oid_registry.search[mid].oid;
		const unsigned char *bytes = oid_registry.data + oid_registry.index[oid];
		size_t len = oid_registry.index[oid + 1] - oid_registry.index[oid];
		int c = compare(oid_registry.search[mid].hash, bytes, len, hash, octets, datasize);
		if (c == 0)
			return static_cast<enum OID>(oid);
		if (c < 0)
			lo = mid + 1;
		else
			hi = mid;
	}
	return OID__NR;
}

extern "C" int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize)
{
	const unsigned char *v = static_cast<const unsigned char *>(data);
	const unsigned char *end = v + datasize;
	size_t ret = 0;

	if (datasize == 0)
		return -EBADMSG;

	unsigned char first = *v++;
	int n = snprintf(buffer, bufsize, "%u.%u", first / 40u, first % 40u);
	if (n < 0 || static_cast<size_t>(n) >= bufsize)
		return -ENOBUFS;
	buffer += n;
	bufsize -= n;
	ret += n;

	while (v < end) {
		unsigned long num = 0;
		unsigned char c;
		do {
			if (v >= end)
				return -EBADMSG;
			// More than 64 bits of sub-identifier cannot be printed
			// truthfully.
			if (num >> 57)
				return -EBADMSG;
			c = *v++;
			num = (num << 7) | (c & 0x7f);
		} while (c & 0x80);
		n = snprintf(buffer, bufsize, ".%lu", num);
		if (n < 0 || static_cast<size_t>(n) >= bufsize)
			return -ENOBUFS;
		buffer += n;
		bufsize -= n;
		ret += n;
	}
	return static_cast<int>(ret);
}

extern "C" int sprint_OID(enum OID oid, char *buffer, size_t bufsize)
{
	BUG_ON(static_cast<unsigned>(oid) >= OID__NR);
	return sprint_oid(oid_registry.data + oid_registry.index[oid],
			  oid_registry.index[oid + 1] - oid_registry.index[oid], buffer, bufsize);
}
