// The BER decoder over certificates, keys and a streamed signed message
// made by the openssl tool (tests/host/asn1/), cut and corrupted at every
// byte; small programs for the decoder's loops and errors; and the
// identifier registry.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kapi.h"
#include "program_dir.h"
#include "kapi_rename_on.h"
#include <varno/asn1_decoder.h>
#include <varno/errno.h>
#include <varno/oid_registry.h>
#include "kapi_rename_off.h"

#include "asn1/ec_key_test.asn1.h"
#include "asn1/pkcs7_test.asn1.h"
#include "asn1/rsa_key_test.asn1.h"
#include "asn1/small_test.asn1.h"
#include "asn1/x509_test.asn1.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes fixture(const char *name)
{
	std::ifstream f(program_dir_path(std::string(ASN1_FIXTURE_DIR) + "/" + name), std::ios::binary);
	EXPECT_TRUE(f.good()) << name;
	return bytes(std::istreambuf_iterator<char>(f), {});
}

// What the actions saw.
struct notes {
	std::vector<OID> oids;
	std::vector<std::string> names;
	std::vector<bytes> values;
	std::vector<long> items;
	int calls = 0;
	int fail_with = 0;
};

notes *N(void *context)
{
	return static_cast<notes *>(context);
}

bytes value(const void *v, size_t len)
{
	auto *p = static_cast<const unsigned char *>(v);
	return bytes(p, p + len);
}

int note_oid(void *context, const void *v, size_t len)
{
	N(context)->oids.push_back(look_up_OID(v, len));
	return 0;
}

int note_value(void *context, const void *v, size_t len)
{
	N(context)->values.push_back(value(v, len));
	N(context)->calls++;
	return N(context)->fail_with;
}

long integer_of(const void *v, size_t len)
{
	long n = 0;
	for (size_t i = 0; i < len; i++)
		n = (n << 8) | static_cast<const unsigned char *>(v)[i];
	return n;
}

// Decodes from an allocation of exactly the data's size, so that the
// address sanitizer sees any read past its end.
int decode(const asn1_decoder &decoder, notes &n, const bytes &data, size_t len)
{
	auto *copy = static_cast<unsigned char *>(std::malloc(len ? len : 1));
	std::memcpy(copy, data.data(), len);
	int ret = asn1_ber_decoder(&decoder, &n, copy, len);
	std::free(copy);
	return ret;
}

int decode(const asn1_decoder &decoder, notes &n, const bytes &data)
{
	return decode(decoder, n, data, data.size());
}

} // namespace

// Actions of the test grammars.
#define NOTE_VALUE(name)                                                           \
	int name(void *c, size_t, unsigned char, const void *v, size_t l) { return note_value(c, v, l); }
#define NOTE_OID(name)                                                             \
	int name(void *c, size_t, unsigned char, const void *v, size_t l) { return note_oid(c, v, l); }
NOTE_VALUE(x509_note_tbs_certificate)
NOTE_VALUE(x509_note_signature)
NOTE_VALUE(x509_note_serial)
NOTE_VALUE(x509_note_issuer)
NOTE_VALUE(x509_note_subject)
NOTE_VALUE(x509_note_version)
NOTE_VALUE(x509_note_not_before)
NOTE_VALUE(x509_note_not_after)
NOTE_VALUE(x509_extract_key_data)
NOTE_VALUE(x509_process_extension)
NOTE_OID(x509_note_OID)
int x509_extract_name_segment(void *c, size_t, unsigned char, const void *v, size_t l)
{
	N(c)->names.emplace_back(static_cast<const char *>(v), l);
	return 0;
}
NOTE_VALUE(rsa_note_version)
NOTE_VALUE(rsa_get_n)
NOTE_VALUE(rsa_get_e)
NOTE_VALUE(rsa_get_d)
NOTE_VALUE(ec_note_private)
NOTE_VALUE(ec_note_curve)
NOTE_VALUE(ec_note_public)
NOTE_OID(p7_note_OID)
NOTE_VALUE(p7_note_certificates)
NOTE_VALUE(p7_note_signer_infos)
NOTE_VALUE(p7_note_data)
int small_note_item(void *c, size_t, unsigned char, const void *v, size_t l)
{
	N(c)->items.push_back(integer_of(v, l));
	return 0;
}
NOTE_VALUE(small_note_label)
NOTE_VALUE(small_note_tail)
NOTE_VALUE(small_note_tail_end)

TEST(BerDecoder, CertificateMadeByOpenssl)
{
	bytes cert = fixture("cert_rsa.der");
	notes n;
	ASSERT_EQ(decode(x509_test_decoder, n, cert), 0);

	// Signature algorithm (twice), name attributes (twice each), key
	// algorithm and the extensions.
	auto count = [&](OID oid) { return std::count(n.oids.begin(), n.oids.end(), oid); };
	EXPECT_EQ(count(OID_sha256WithRSAEncryption), 2);
	EXPECT_EQ(count(OID_rsaEncryption), 1);
	EXPECT_EQ(count(OID_countryName), 2);
	EXPECT_EQ(count(OID_organizationName), 2);
	EXPECT_EQ(count(OID_commonName), 2);
	EXPECT_EQ(count(OID_basicConstraints), 1);
	EXPECT_EQ(n.names, (std::vector<std::string>{"GB", "Varno Test", "varno-test-ca", "GB",
						    "Varno Test", "varno-test-ca"}));
	// The first value is the version, 2 (v3); the signature is last: a
	// 1024-bit key signs 128 bytes, after the unused-bits byte.
	ASSERT_GE(n.values.size(), 8u);
	EXPECT_EQ(n.values.front(), bytes{2});
	EXPECT_EQ(n.values.back().size(), 129u);
	EXPECT_EQ(n.values[1].size(), 20u); // the serial number
}

TEST(BerDecoder, PrivateKeysMadeByOpenssl)
{
	notes rsa;
	ASSERT_EQ(decode(rsa_key_test_decoder, rsa, fixture("key_rsa.der")), 0);
	ASSERT_EQ(rsa.values.size(), 4u);
	EXPECT_EQ(rsa.values[0], bytes{0});
	EXPECT_EQ(rsa.values[1].size(), 129u); // a leading zero keeps n positive
	EXPECT_EQ(rsa.values[2], (bytes{1, 0, 1}));

	notes ec;
	ASSERT_EQ(decode(ec_key_test_decoder, ec, fixture("key_ec.der")), 0);
	ASSERT_EQ(ec.values.size(), 3u);
	EXPECT_EQ(ec.values[0].size(), 32u);
	char text[64];
	ASSERT_EQ(sprint_oid(ec.values[1].data(), ec.values[1].size(), text, sizeof(text)), 19);
	EXPECT_STREQ(text, "1.2.840.10045.3.1.7");
	EXPECT_EQ(ec.values[2].size(), 66u); // unused-bits byte, 04, x, y
}

TEST(BerDecoder, StreamedMessageWithIndefiniteLengths)
{
	bytes msg = fixture("signed_indefinite.p7");
	ASSERT_EQ(msg[1], 0x80);
	notes n;
	ASSERT_EQ(decode(pkcs7_test_decoder, n, msg), 0);
	EXPECT_EQ(n.oids.front(), OID_signed_data);
	EXPECT_EQ(n.oids.back(), OID_data);
	// The data came as a constructed octet string of indefinite length;
	// the action sees all of it, its inner pieces included.
	ASSERT_EQ(n.values.size(), 3u);
	std::string data(n.values[0].begin(), n.values[0].end());
	EXPECT_NE(data.find("Varno signed message"), std::string::npos);
	EXPECT_GT(n.values[1].size(), 500u); // the certificate set
}

// Every prefix of every fixture is refused without a read past its end,
// and so is every single-byte corruption (or it decodes).
TEST(BerDecoder, TruncationAtEveryByteAndCorruption)
{
	struct {
		const char *file;
		const asn1_decoder *decoder;
	} cases[] = {
		{"cert_rsa.der", &x509_test_decoder},
		{"key_rsa.der", &rsa_key_test_decoder},
		{"key_ec.der", &ec_key_test_decoder},
		{"signed_indefinite.p7", &pkcs7_test_decoder},
	};
	std::mt19937 rng(20);
	for (auto &c : cases) {
		bytes data = fixture(c.file);
		for (size_t len = 0; len < data.size(); len++) {
			notes n;
			EXPECT_EQ(decode(*c.decoder, n, data, len), -EBADMSG) << c.file << " cut at " << len;
		}
		for (size_t i = 0; i < data.size(); i++) {
			bytes bad = data;
			bad[i] ^= static_cast<unsigned char>(1 + rng() % 255);
			notes n;
			int ret = decode(*c.decoder, n, bad);
			EXPECT_TRUE(ret == 0 || ret == -EBADMSG) << c.file << " byte " << i;
		}
	}
}

TEST(BerDecoder, SmallProgramsTable)
{
	struct {
		const char *what;
		bytes data;
		int ret;
		std::vector<long> items;
		size_t values;
	} cases[] = {
		{"three members loop three times", {0x30, 0x0e, 0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02,
			0x02, 0x01, 0x03, 0x04, 0x01, 'a'}, 0, {1, 2, 3}, 1},
		{"no members", {0x30, 0x05, 0x30, 0x00, 0x04, 0x01, 'a'}, 0, {}, 1},
		{"indefinite lengths end at their zero bytes",
		 {0x30, 0x80, 0x30, 0x80, 0x02, 0x01, 0x07, 0x02, 0x01, 0x08, 0x00, 0x00, 0x04, 0x01, 'a',
		  0x00, 0x00}, 0, {7, 8}, 1},
		{"optional constructed tail present",
		 {0x30, 0x0c, 0x30, 0x00, 0x04, 0x01, 'a', 0xa0, 0x03, 0x02, 0x01, 0x09, 0x00, 0x00}, -EBADMSG,
		 {}, 0},
		{"optional constructed tail present, exact",
		 {0x30, 0x0a, 0x30, 0x00, 0x04, 0x01, 'a', 0xa0, 0x03, 0x02, 0x01, 0x09}, 0, {}, 3},
		{"primitive expectation takes the constructed form",
		 {0x30, 0x08, 0x30, 0x00, 0x24, 0x04, 0x04, 0x02, 'a', 'b'}, 0, {}, 1},
		{"constructed expectation refuses the primitive form", {0x10, 0x00}, -EBADMSG, {}, 0},
		// Only optional members may be passed over when their level has
		// no data left; a missing mandatory one is malformed data.
		{"mandatory member missing at the end of its sequence", {0x30, 0x02, 0x30, 0x00}, -EBADMSG,
		 {}, 0},
		{"a member of the wrong type cannot loop for ever",
		 {0x30, 0x08, 0x30, 0x03, 0x04, 0x01, 'x', 0x04, 0x01, 'a'}, -EBADMSG, {}, 0},
		{"three length bytes are not supported", {0x30, 0x83, 0x00, 0x00, 0x03, 0x30, 0x00, 0x04, 0x00},
		 -EBADMSG, {}, 0},
		{"length past the data", {0x30, 0x7f, 0x30, 0x00}, -EBADMSG, {}, 0},
		{"long tags are refused", {0x3f, 0x81, 0x01, 0x00}, -EBADMSG, {}, 0},
		{"indefinite primitive", {0x30, 0x06, 0x30, 0x00, 0x04, 0x80, 0x00, 0x00}, -EBADMSG, {}, 0},
		{"indefinite without its end", {0x30, 0x80, 0x30, 0x00, 0x04, 0x00}, -EBADMSG, {}, 0},
		{"end of contents with a length", {0x30, 0x80, 0x30, 0x00, 0x04, 0x00, 0x00, 0x01}, -EBADMSG,
		 {}, 0},
		{"trailing bytes inside the sequence",
		 {0x30, 0x07, 0x30, 0x00, 0x04, 0x01, 'a', 0x05, 0x00}, -EBADMSG, {}, 0},
		{"over-long length inside a skipped element",
		 {0x30, 0x80, 0x30, 0x00, 0x24, 0x80, 0x04, 0x88, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00, 0x00,
		  0x00}, -EBADMSG, {}, 0},
		{"nesting deeper than the stack",
		 {0x30, 0x80, 0x30, 0x00, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80,
		  0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x04, 0x01, 'a', 0, 0,
		  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {}, 1},
	};
	for (auto &c : cases) {
		notes n;
		EXPECT_EQ(decode(small_test_decoder, n, c.data), c.ret) << c.what;
		if (c.ret == 0) {
			EXPECT_EQ(n.items, c.items) << c.what;
			EXPECT_EQ(n.values.size(), c.values) << c.what;
		}
	}
}

TEST(BerDecoder, ActionErrorIsReturned)
{
	notes n;
	n.fail_with = -EKEYREJECTED;
	bytes data{0x30, 0x05, 0x30, 0x00, 0x04, 0x01, 'a'};
	EXPECT_EQ(decode(small_test_decoder, n, data), -EKEYREJECTED);
	EXPECT_EQ(n.calls, 1);
}

TEST(BerDecoder, OverLongInputIsRefusedUnread)
{
	bytes big(65536, 0);
	notes n;
	EXPECT_EQ(decode(small_test_decoder, n, big), -EMSGSIZE);
	EXPECT_EQ(n.calls, 0);
}

TEST(BerDecoder, BrokenProgramsFail)
{
	static const asn1_action_t none[] = {nullptr};
	struct {
		const char *what;
		bytes program;
	} cases[] = {
		{"reserved opcode", {0x06}},
		{"opcode 40 and above", {0x28}},
		{"runs off the end", {ASN1_OP_MATCH_ANY}},
		{"instruction cut short", {ASN1_OP_MATCH}},
		{"stacks not empty", {ASN1_OP_MATCH, 0x30, ASN1_OP_COMPLETE}},
		{"end without an element", {ASN1_OP_END_SEQ, ASN1_OP_COMPLETE}},
		{"return without a jump", {ASN1_OP_RETURN}},
		{"jump into a primitive", {ASN1_OP_MATCH_JUMP, 0x02, 0x00}},
	};
	bytes data{0x30, 0x03, 0x02, 0x01, 0x05};
	for (auto &c : cases) {
		asn1_decoder d{c.program.data(), c.program.size(), none};
		notes n;
		EXPECT_EQ(decode(d, n, data), -EBADMSG) << c.what;
	}
}

namespace {
bytes encode_oid(const std::string &dotted)
{
	std::vector<unsigned long> arcs;
	size_t pos = 0;
	while (pos <= dotted.size()) {
		size_t dot = dotted.find('.', pos);
		if (dot == std::string::npos)
			dot = dotted.size();
		arcs.push_back(std::stoul(dotted.substr(pos, dot - pos)));
		pos = dot + 1;
	}
	bytes out{static_cast<unsigned char>(arcs[0] * 40 + arcs[1])};
	for (size_t i = 2; i < arcs.size(); i++) {
		bytes tmp;
		unsigned long a = arcs[i];
		do {
			tmp.insert(tmp.begin(), (a & 0x7f) | (tmp.empty() ? 0 : 0x80));
			a >>= 7;
		} while (a);
		out.insert(out.end(), tmp.begin(), tmp.end());
	}
	return out;
}
} // namespace

TEST(OidRegistry, EveryEntryRoundTrips)
{
	for (int i = 0; i < OID__NR; i++) {
		char text[64];
		int len = sprint_OID(static_cast<OID>(i), text, sizeof(text));
		ASSERT_GT(len, 0);
		EXPECT_EQ(static_cast<size_t>(len), std::strlen(text));
		bytes enc = encode_oid(text);
		EXPECT_EQ(look_up_OID(enc.data(), enc.size()), i) << text;
	}
	EXPECT_STREQ(([] { static char t[64]; sprint_OID(OID_smimeAuthenticatedAttrs, t, 64); return t; })(),
		     "1.2.840.113549.1.9.16.2.11");
}

TEST(OidRegistry, LookUpAndPrintTable)
{
	const unsigned char sha256rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
	EXPECT_EQ(look_up_OID(sha256rsa, sizeof(sha256rsa)), OID_sha256WithRSAEncryption);
	const unsigned char unknown[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x7f};
	EXPECT_EQ(look_up_OID(unknown, sizeof(unknown)), OID__NR);
	EXPECT_EQ(look_up_OID(unknown, 0), OID__NR);

	struct {
		bytes data;
		size_t bufsize;
		int ret;
		const char *text;
	} cases[] = {
		{{0x55, 0x04, 0x03}, 64, 7, "2.5.4.3"},
		{{0x55, 0x04, 0x03}, 8, 7, "2.5.4.3"},
		{{0x55, 0x04, 0x03}, 7, -ENOBUFS, nullptr},
		{{0x55, 0x04, 0x03}, 3, -ENOBUFS, nullptr},
		{{}, 64, -EBADMSG, nullptr},
		{{0x55, 0x04, 0x83}, 64, -EBADMSG, nullptr},
		{{0x2a, 0x86, 0x48}, 64, 7, "1.2.840"},
		{{0x2b, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 64, -EBADMSG,
		 nullptr},
	};
	for (auto &c : cases) {
		char text[64];
		std::memset(text, 'x', sizeof(text));
		EXPECT_EQ(sprint_oid(c.data.data(), c.data.size(), text, c.bufsize), c.ret);
		if (c.text) {
			EXPECT_STREQ(text, c.text);
		}
	}
}
