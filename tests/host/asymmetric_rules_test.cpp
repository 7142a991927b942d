// The checks of asymmetric keys that need no numbers: the PKCS#1 v1.5
// encoding of an RSA signature, and the X.509 parser's names, times and
// key identifier layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../crypto/asymmetric_keys/pkcs1_rules.h"
#include "../../crypto/asymmetric_keys/x509_rules.h"

namespace {

const u8 prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const pkcs1::digest_info sha1{prefix, sizeof(prefix)};

// EM without its leading zero byte, for a k-byte modulus.
std::vector<u8> encoding(size_t k, const std::vector<u8> &digest)
{
	std::vector<u8> em(k - 1, 0xff);
	em[0] = 0x01;
	const size_t sep = k - sizeof(prefix) - digest.size() - 1;
	em[sep - 1] = 0x00;
	std::memcpy(&em[sep], prefix, sizeof(prefix));
	std::memcpy(&em[sep + sizeof(prefix)], digest.data(), digest.size());
	return em;
}

TEST(Pkcs1, EncodingCases)
{
	const size_t k = 128;
	const std::vector<u8> digest(20, 0x5a);
	struct Case {
		const char *what;
		long index; // byte to change in em, -1 none
		u8 value;
		bool other_digest;
		int want;
	};
	const size_t sep = k - sizeof(prefix) - digest.size() - 1;
	const Case cases[] = {
		{"good", -1, 0, false, 0},
		{"other digest", -1, 0, true, -EKEYREJECTED},
		{"block type 2", 0, 0x02, false, -EBADMSG},
		{"padding byte not 0xff", 5, 0xfe, false, -EBADMSG},
		{"no separator", static_cast<long>(sep - 1), 0x01, false, -EBADMSG},
		{"prefix changed", static_cast<long>(sep + 3), 0x00, false, -EBADMSG},
	};
	for (const Case &c : cases) {
		std::vector<u8> em = encoding(k, digest);
		if (c.index >= 0)
			em[static_cast<size_t>(c.index)] = c.value;
		std::vector<u8> want_digest = digest;
		if (c.other_digest)
			want_digest[19] ^= 1;
		EXPECT_EQ(pkcs1::check_encoding(em.data(), k, sha1, want_digest.data(), want_digest.size()), c.want)
			<< c.what;
	}
	// Too short for prefix, digest and the three fixed bytes.
	std::vector<u8> em(sizeof(prefix) + 20 + 1, 0);
	EXPECT_EQ(pkcs1::check_encoding(em.data(), sizeof(prefix) + 20 + 2, sha1, digest.data(), 20), -EBADMSG);
}

x509::segment seg(const char *s)
{
	return {s, s ? std::strlen(s) : 0};
}

TEST(X509, NameRules)
{
	struct Case {
		const char *cn, *o, *email, *want;
	} cases[] = {
		{"Varno build key", "Varno", nullptr, "Varno build key"},
		{"Magrathea signing", "Magrathean Corp", nullptr, "Magrathea signing"},
		{"Signer", "Example Ltd", nullptr, "Example Ltd: Signer"},
		{"Sign", "Signatures", nullptr, "Signatures: Sign"},
		{nullptr, "Only Org", "a@b", "Only Org"},
		{"Only CN", nullptr, "a@b", "Only CN"},
		{nullptr, nullptr, "a@b", "a@b"},
		{nullptr, nullptr, nullptr, ""},
	};
	for (const Case &c : cases) {
		char out[64];
		size_t n = x509::build_name(seg(c.cn), seg(c.o), seg(c.email), out, sizeof(out));
		EXPECT_STREQ(out, c.want);
		EXPECT_EQ(n, std::strlen(c.want));
	}
	// A short buffer keeps a terminated prefix and reports the full length.
	char small[6];
	EXPECT_EQ(x509::build_name(seg("Signer"), seg("Example Ltd"), seg(nullptr), small, sizeof(small)), 19U);
	EXPECT_STREQ(small, "Examp");
}

TEST(X509, Times)
{
	struct Case {
		unsigned char tag;
		const char *text;
		int want, year, mon, mday;
	} cases[] = {
		{x509::TAG_UTC_TIME, "491231235959Z", 0, 149, 11, 31},
		{x509::TAG_UTC_TIME, "500101000000Z", 0, 50, 0, 1},
		{x509::TAG_GENERALIZED_TIME, "21060704120000Z", 0, 206, 6, 4},
		{x509::TAG_UTC_TIME, "491231235959", -EBADMSG, 0, 0, 0},
		{x509::TAG_UTC_TIME, "4912312359590", -EBADMSG, 0, 0, 0},
		{x509::TAG_GENERALIZED_TIME, "491231235959Z", -EBADMSG, 0, 0, 0},
		{0x04, "491231235959Z", -EBADMSG, 0, 0, 0},
	};
	for (const Case &c : cases) {
		x509::time_fields t{};
		EXPECT_EQ(x509::decode_time(c.tag, c.text, std::strlen(c.text), &t), c.want) << c.text;
		if (c.want == 0) {
			EXPECT_EQ(t.year, c.year) << c.text;
			EXPECT_EQ(t.mon, c.mon) << c.text;
			EXPECT_EQ(t.mday, c.mday) << c.text;
		}
	}
}

TEST(X509, KeyIdentifierLayouts)
{
	const u8 *id;
	size_t len;
	const u8 ski[] = {0x04, 0x03, 0xaa, 0xbb, 0xcc};
	ASSERT_EQ(x509::subject_key_id(ski, sizeof(ski), &id, &len), 0);
	EXPECT_EQ(len, 3U);
	EXPECT_EQ(id[0], 0xaa);
	const u8 ski_bad_len[] = {0x04, 0x04, 0xaa, 0xbb, 0xcc};
	EXPECT_EQ(x509::subject_key_id(ski_bad_len, sizeof(ski_bad_len), &id, &len), -EBADMSG);
	const u8 ski_bad_tag[] = {0x05, 0x03, 0xaa, 0xbb, 0xcc};
	EXPECT_EQ(x509::subject_key_id(ski_bad_tag, sizeof(ski_bad_tag), &id, &len), -EBADMSG);

	const u8 aki[] = {0x30, 0x05, 0x80, 0x03, 0x01, 0x02, 0x03};
	ASSERT_EQ(x509::authority_key_id(aki, sizeof(aki), &id, &len), 0);
	EXPECT_EQ(len, 3U);
	EXPECT_EQ(id[2], 0x03);
	const u8 aki_long_id[] = {0x30, 0x05, 0x80, 0x04, 0x01, 0x02, 0x03};
	EXPECT_EQ(x509::authority_key_id(aki_long_id, sizeof(aki_long_id), &id, &len), -EBADMSG);
	const u8 aki_other_tag[] = {0x30, 0x05, 0x81, 0x03, 0x01, 0x02, 0x03};
	EXPECT_EQ(x509::authority_key_id(aki_other_tag, sizeof(aki_other_tag), &id, &len), -EBADMSG);

	// Long form: 0x81 and one length byte; exactly 128 bytes is refused.
	std::vector<u8> big(140, 0);
	big[0] = 0x30;
	big[1] = 0x81;
	big[2] = static_cast<u8>(big.size() - 3);
	big[3] = 0x80;
	big[4] = 20;
	ASSERT_EQ(x509::authority_key_id(big.data(), big.size(), &id, &len), 0);
	EXPECT_EQ(len, 20U);
	EXPECT_EQ(id, big.data() + 5);
	big[4] = 200;
	EXPECT_EQ(x509::authority_key_id(big.data(), big.size(), &id, &len), -EBADMSG);
	std::vector<u8> exact(128, 0);
	exact[0] = 0x30;
	EXPECT_EQ(x509::authority_key_id(exact.data(), exact.size(), &id, &len), -EBADMSG);
}

} // namespace
