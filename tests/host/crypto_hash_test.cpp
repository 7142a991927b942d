// The built-in hashes against reference digests at boundary lengths and
// published vectors; scatter lists split at every offset, the hash walk,
// the asynchronous default finup under backlog, key and state checks,
// and the legacy hash interface.
#include "crypto_test.h"

namespace {

using namespace crypto_test;

struct BoundaryDigest {
	const char *alg;
	unsigned int len;
	const char *hex;
};

// Digests of msg(n), byte i = (7i + 3) mod 256, by the reference
// definitions of the hashes.
static const BoundaryDigest boundary_digests[] = {
	{"md5", 0, "d41d8cd98f00b204e9800998ecf8427e"},
	{"sha1", 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
	{"sha384", 0, "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
	{"sha512", 0, "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
	{"md5", 1, "8666683506aacd900bbd5a74ac4edf68"},
	{"sha1", 1, "9842926af7ca0a8cca12604f945414f07b01e13d"},
	{"sha384", 1, "8a6c69af6fb6247635f837958446fb8f10e39bd5fbc244f7e635176339a3be614f6394247f01dbe1126c178c7bd48cb5"},
	{"sha512", 1, "e45bf5817ddf94aa2f7a407071f0eedc6beb98f768b4cd33d1176d44d1563a45a5d7212290eb7670c6786b13591aedac86478993895e8b24e612014abaa6ba04"},
	{"md5", 3, "c9aee4810523ef8658121b8d492c6b41"},
	{"sha1", 3, "4201de9f98cb0a9b8cf52398be7802b55d45266a"},
	{"sha384", 3, "de5060203c58b419f136c17666d339a05705575827e3600f0475f6fb3089870aede26c5a0903dea5938bcded4ee9e619"},
	{"sha512", 3, "8853167ab14c043919981a6409307ef68b5b726f4b80dcab259daa24b7cabcb8b4bbfd3e2e36ed98465059661f672e6529cdcc673e7eabfa78dd3186745b112a"},
	{"md5", 55, "52c0e574e1198de5fe3f8f11440dcb1b"},
	{"sha1", 55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},
	{"sha384", 55, "fc2728f452750d08b5dbad1aea53202e7fc19c06894d13e36c433b0444a899277c49f16e0577c03db0f0605578836ef6"},
	{"sha512", 55, "14fd424b1fcadee624da946ab03f7e1def7c0d6e00f689594319881a26ff30b875ba4c622ac13100c8cc784c9c2eb23159aecbb4a02e3999062f551193e2b256"},
	{"md5", 56, "46c9907fc908ee68b1e7b8e71286a518"},
	{"sha1", 56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
	{"sha384", 56, "6c969a865f38d2eaac60b7963a84c97ba27bcb76e589cbe1e2e89ead6aee4ad0337a4268f054be49c604ddd99692036d"},
	{"sha512", 56, "480fa85be41ef55a41208ca28ffc8743c91cf7d24758defe6f95bfb16de614fc86b701034896b047dd571de4318853d80e0809df162f1752cb26da6ddb94a0dd"},
	{"md5", 57, "1c805dd236c35cab25fcb1bc73802c51"},
	{"sha1", 57, "11a02dcf95859677a62e75024067c22b165d890f"},
	{"sha384", 57, "a6c1a73ce16f33c777d99dd4a66304bc5de531caab5aa4f80b46eaf18b08b45875aa2b385bc511d5a5f1985cad2e5dee"},
	{"sha512", 57, "0582c85feba6881e7c3c371a82a645547a1a9bdb3fd0709d6a42e271697333b23d1692ff0076071fef520f46d04ca74c2b088b58a60ade3ba0c18380d230789c"},
	{"md5", 63, "a62f6d59e837867693f042f5b8f5a236"},
	{"sha1", 63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
	{"sha384", 63, "be67a9a1162c1d97f183980dc811f4f4f835b8b850eb32ecbf87397b26369bc6646a8f2234940dcff142b627c8e21ebb"},
	{"sha512", 63, "ecd42a703a4e93e163d60d55e3785b1a763838b0351bc2e6f7c94b4bfb24f9aa15da5d744ebcebe11f0fc4315d45ba3a047b6e60e07448357f2795bf34b73502"},
	{"md5", 64, "7160b8fb5e9e4023d549c3971fbaeead"},
	{"sha1", 64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},
	{"sha384", 64, "99d26430f561864c2f7d90b68650b960c86c85d6bf7f54ceeee404bdd59663a7f05588b5c750b862a2a24f6a9ad4c050"},
	{"sha512", 64, "8f3cc30b3fb5bf963688a46488249248ac2c67f0f85a145233c6c1e3c16dcd1df634c07d1d31da02576f65b9cf64e1c3fdb318b689b8a14e2e9552bcf30fb133"},
	{"md5", 65, "70bd662e7aefbda85a0f7244167b7897"},
	{"sha1", 65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
	{"sha384", 65, "cada16d798ec25243470f7827eb89a2402d52680b092dffc0f59f5a919e5058aebf7ad79dba85c61b179d23534d7c855"},
	{"sha512", 65, "22050d1b2c5bd016c4b04c3e84f513ffbbbc057f83dc9ab196fee6684e5ee19d98b84c6538b3c5e1fc67dbc484e9d0a198254e41d0fa0cf5106991e106632419"},
	{"md5", 111, "13f00cb15f0c3fe588d1c17cde14b38f"},
	{"sha1", 111, "4a01b1272627e5be00f57bc3c3029c23a452e629"},
	{"sha384", 111, "341388a9dc2275074e90cf394323761919761c805fd9e370977c9966a0e8c81a52135f02577670b0071638a4a26dbc31"},
	{"sha512", 111, "68cffa6d0d76f309c9ce0d35280939f8e25990c43b7b086ccdf709be35b07d4ddba599541ff2b1c19d34ea49aeafb9659adb7ac3c0b078bb30a22d57fc6687ef"},
	{"md5", 112, "5fe6a9f76b541ec645559589da9a088a"},
	{"sha1", 112, "54c08c2a0ed21de25e3d8606c3929454eb1d3f8b"},
	{"sha384", 112, "619cc5d06138526d70659eccf602d197e63e1050e22039a7feb40a30a5b2b08fb03729e291df12f8c576e6f1cd8af22a"},
	{"sha512", 112, "d0865c524d1dddf7c23b799c413f5adcd7caefd3f66a9b49750ec81066012c25a8bcf94ddea6dc525691673097ca40e0101e897fc97218cfdb0704084e2bef4b"},
	{"md5", 113, "d4be13fd3019b6e959e11ff06e5671ae"},
	{"sha1", 113, "9f359093c0426170a6d53fdfb89679b592d8ebac"},
	{"sha384", 113, "484a92d02b61b620ccae687fce4cd073eb995294a777d5deb5356bc8c1e2ce984f63f16420058ac5da666fda410a4feb"},
	{"sha512", 113, "606314353bd419f9f7720e8297f2af8a9ed5f0bb0bed29b716bf18e34577623ae7effa46f496bd4282134e7e895284a4760a910d2ad8ec11e9dd75863058cd9c"},
	{"md5", 127, "acce2474d6cc8302120d09c818d17ef7"},
	{"sha1", 127, "34d5e582029e9b9b85b2febe31da3db7cdabaaea"},
	{"sha384", 127, "f8234ab81f5f9641c656680825a9bbb3c2616bcc80b65d5e479a4d96742e1b8742330c9e8256ef5f03caa932487044ca"},
	{"sha512", 127, "e0b6a20f1c0c88970a9340152cd5a1c1ecf3d3b8de55102741879438079473540133b812706e5dbec322c8c9523b6fc8c6d16ee626e87ad5fe3d2916afedc369"},
	{"md5", 128, "10b2da1a82f16d99a81a7203fe9f02cb"},
	{"sha1", 128, "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
	{"sha384", 128, "e8480e9c4dd90f88104a79cbaccec48edbd798a142b4f241d726dc252f1502350e824c7d18dadd59d7d716919fb8f9bf"},
	{"sha512", 128, "99b16f17aa0b969a5b8f08f367719d516e330ccd2660b6f0688ec031dbc783de50a1cd185a2568dba75070a2403d17d4741d163578515dfd2ff756ddfe4d47b1"},
	{"md5", 129, "03fefbbcebe2959cf2270241aafe0250"},
	{"sha1", 129, "808aea332ce367541d37adae7f94e59c5c1a934e"},
	{"sha384", 129, "430173387764874661acba1e914e50f6d0fbac534809e859b1da4396fad3d5f24c25c6a2d02486d8fbda3994713d981a"},
	{"sha512", 129, "a1556e29185778aa5991e34b8884c840d589f0fbb4b8ed590e51e9ac4eb03a008125000db2671f8fe7f485b59a77b518670078ecb41a54b4cd02a7f1d2ca4c6d"},
	{"md5", 200, "4c79b81ac94bad7a875519ce6b964c66"},
	{"sha1", 200, "892b673ca3c696ab13ab8aab3cf3abfbc3aaeb3b"},
	{"sha384", 200, "8deb83535fa35d2f493c6c3695b1057b19232d2f531a0d398d2b958413855aa1594b6bcca0ddcbd24a981330a7ff1cc1"},
	{"sha512", 200, "cca3c0276046ef9f2897bdfc3ec330f77f4959914b1462bd581b232ddb3e9aa98acf5f5a2b21c7f49d2e43721daa61a2b5cee6af6052dfeb766e66ddb0d1719c"},
	{"md5", 1000, "10046f077f2082ac19676b8079f1cb1a"},
	{"sha1", 1000, "4231a8a50a10fa9758db8ec71fdef855b751048a"},
	{"sha384", 1000, "94c38db521ca733b8904c2d14b6e82d33dcfcc26e1318c579dbee1fc2f472019034e792263b9d46e90e700de2f6e7e91"},
	{"sha512", 1000, "00e36fccf193e59697a92b5ab24666ce6326d7fa16bf10832d0991ddc591112e9dfa6a636950ed9c4d67344a760654c2ff7785e1d60094d651038735b5dccabd"},
};

// ---------------------------------------------------------------- hashes

TEST_F(Crypto, HashesMatchReferenceDigestsAtBoundaryLengths)
{
	for (const auto &b : boundary_digests) {
		SCOPED_TRACE(std::string(b.alg) + " length " + std::to_string(b.len));
		struct crypto_shash *tfm = alloc_shash(b.alg);
		ASSERT_FALSE(IS_ERR(tfm));
		std::vector<u8> m = msg(b.len);
		EXPECT_EQ(shash_digest(tfm, m.data(), b.len), unhex(b.hex));

		// Byte by byte through update, and through export and import.
		std::vector<u8> desc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm));
		auto *d = reinterpret_cast<struct shash_desc *>(desc.data());
		d->tfm = tfm;
		d->flags = 0;
		ASSERT_EQ(crypto_shash_init(d), 0);
		for (unsigned int i = 0; i < b.len; i++) {
			ASSERT_EQ(crypto_shash_update(d, &m[i], 1), 0);
			if (i == b.len / 2) {
				std::vector<u8> state(crypto_shash_statesize(tfm));
				ASSERT_EQ(crypto_shash_export(d, state.data()), 0);
				ASSERT_EQ(crypto_shash_init(d), 0);
				ASSERT_EQ(crypto_shash_import(d, state.data()), 0);
			}
		}
		std::vector<u8> out(crypto_shash_digestsize(tfm));
		ASSERT_EQ(crypto_shash_final(d, out.data()), 0);
		EXPECT_EQ(out, unhex(b.hex));
		crypto_free_shash(tfm);
	}
}

TEST_F(Crypto, PublishedHashVectors)
{
	struct V {
		const char *alg, *text, *hex;
	};
	const V v[] = {
		{"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
		{"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
		{"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
		{"sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
		{"sha384", "abc",
		 "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
		{"sha512", "abc",
		 "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
		 "454d4423643ce80e2a9ac94fa54ca49f"},
	};
	for (const auto &x : v) {
		struct crypto_shash *tfm = alloc_shash(x.alg);
		ASSERT_FALSE(IS_ERR(tfm));
		EXPECT_EQ(shash_digest(tfm, reinterpret_cast<const u8 *>(x.text),
				       static_cast<unsigned int>(std::strlen(x.text))),
			  unhex(x.hex))
			<< x.alg << " " << x.text;
		crypto_free_shash(tfm);
	}
}

// Digests through the asynchronous interface of a list made of two
// entries, split at every offset, and of three uneven entries.
TEST_F(Crypto, ScatterListsSplitAtEveryOffsetGiveTheSameDigest)
{
	const unsigned int len = 300;
	std::vector<u8> m = msg(len);
	for (const char *alg : {"md5", "sha1", "sha384", "sha512"}) {
		SCOPED_TRACE(alg);
		struct crypto_shash *stfm = alloc_shash(alg);
		std::vector<u8> want = shash_digest(stfm, m.data(), len);
		crypto_free_shash(stfm);

		struct crypto_ahash *tfm = crypto_alloc_ahash(alg, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		struct ahash_request *req = ahash_request_alloc(tfm, 0);
		ASSERT_NE(req, nullptr);
		ahash_request_set_callback(req, 0, nullptr, nullptr);

		// The data sit at the end of one page and the start of the next.
		Pages pages(2);
		u8 *data = pages.mem + 4096 - 150;
		std::memcpy(data, m.data(), len);

		for (unsigned int split = 0; split <= len; split++) {
			struct scatterlist sg[2];
			sg_init_table(sg, 2);
			sg_set_buf(&sg[0], data, split);
			sg_set_buf(&sg[1], data + split, len - split);
			std::vector<u8> out(crypto_ahash_digestsize(tfm));
			ahash_request_set_crypt(req, split ? sg : &sg[1], out.data(), len);
			if (!split)
				sg_mark_end(&sg[1]);
			ASSERT_EQ(crypto_ahash_digest(req), 0);
			EXPECT_EQ(out, want) << "split at " << split;

			// Stepwise, with the result at an odd address.
			std::vector<u8> odd(crypto_ahash_digestsize(tfm) + 1);
			ahash_request_set_crypt(req, split ? sg : &sg[1], odd.data() + 1, len);
			ASSERT_EQ(crypto_ahash_init(req), 0);
			ASSERT_EQ(crypto_ahash_update(req), 0);
			ASSERT_EQ(crypto_ahash_final(req), 0);
			EXPECT_EQ(std::vector<u8>(odd.begin() + 1, odd.end()), want) << "split at " << split;
			EXPECT_EQ(req->result, odd.data() + 1);
		}

		for (unsigned int a : {1u, 7u, 64u, 99u}) {
			for (unsigned int b : {1u, 63u, 128u}) {
				struct scatterlist sg[3];
				sg_init_table(sg, 3);
				sg_set_buf(&sg[0], data, a);
				sg_set_buf(&sg[1], data + a, b);
				sg_set_buf(&sg[2], data + a + b, len - a - b);
				std::vector<u8> out(crypto_ahash_digestsize(tfm));
				ahash_request_set_crypt(req, sg, out.data(), len);
				ASSERT_EQ(crypto_ahash_init(req), 0);
				ASSERT_EQ(crypto_ahash_finup(req), 0);
				EXPECT_EQ(out, want) << a << "+" << b;
			}
		}
		ahash_request_free(req);
		crypto_free_ahash(tfm);
	}
}

TEST_F(Crypto, TheHashWalkCutsPiecesAtPagesAndAlignment)
{
	Pages pages(4);
	struct scatterlist sg;
	sg_init_one(&sg, pages.mem + 100, 10000);

	struct crypto_ahash *tfm = crypto_alloc_ahash("sha1", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct ahash_request *req = ahash_request_alloc(tfm, 0);
	ahash_request_set_callback(req, 0, nullptr, nullptr);
	ahash_request_set_crypt(req, &sg, nullptr, 10000);

	struct crypto_hash_walk walk;
	std::vector<int> pieces;
	for (int n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0))
		pieces.push_back(n);
	EXPECT_EQ(pieces, (std::vector<int>{3996, 4096, 1908}));

	ahash_request_free(req);
	crypto_free_ahash(tfm);

	// With an alignment mask of 7, a start at offset 3 yields 5 bytes
	// first, then continues aligned; the digest is that of aligned data.
	auto aligned = tag_alg<8>("align7-hash", nullptr, 0);
	aligned.base.cra_alignmask = 7;
	ASSERT_EQ(crypto_register_shash(&aligned), 0);
	tfm = crypto_alloc_ahash("align7-hash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	req = ahash_request_alloc(tfm, 0);
	ahash_request_set_callback(req, 0, nullptr, nullptr);
	sg_init_one(&sg, pages.mem + 3, 100);
	ahash_request_set_crypt(req, &sg, nullptr, 100);
	pieces.clear();
	for (int n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0)) {
		pieces.push_back(n);
		if (pieces.size() > 1) {
			EXPECT_EQ(reinterpret_cast<unsigned long>(walk.data) & 7, 0u);
		}
	}
	EXPECT_EQ(pieces, (std::vector<int>{5, 95}));

	std::vector<u8> m = msg(100);
	std::memcpy(pages.mem + 3, m.data(), 100);
	u8 out[2] = {};
	ahash_request_set_crypt(req, &sg, out + 1, 100);
	ASSERT_EQ(crypto_ahash_digest(req), 0);
	struct crypto_shash *stfm = crypto_alloc_shash("align7-hash", 0, 0);
	ASSERT_FALSE(IS_ERR(stfm));
	EXPECT_EQ(out[1], tag_of(stfm) + [&] {
		u8 sum = 0;
		for (u8 b : m)
			sum = static_cast<u8>(sum + b);
		return sum;
	}() - 8 + 8);
	// Unaligned data through the synchronous interface: a bounce for the
	// first bytes, the rest in place, the same digest.
	EXPECT_EQ(shash_digest(stfm, pages.mem + 3, 100), shash_digest(stfm, m.data(), 100));
	crypto_free_shash(stfm);
	ahash_request_free(req);
	crypto_free_ahash(tfm);
	EXPECT_EQ(crypto_unregister_shash(&aligned), 0);
}

// An asynchronous hash whose steps are always backlogged: each one parks
// its request for the test to complete, first with the progress report,
// then with the outcome.
struct ahash_request *parked_request;
int park(struct ahash_request *req)
{
	parked_request = req;
	return -EBUSY;
}
int parked_init(struct ahash_request *)
{
	return 0;
}
int parked_digest(struct ahash_request *)
{
	return -ENOSYS;
}
void record_completion(struct crypto_async_request *areq, int err)
{
	static_cast<std::vector<int> *>(areq->data)->push_back(err);
}
// A progress report leaves the request parked; an outcome takes it back.
void complete_parked(int err)
{
	struct ahash_request *req = parked_request;
	if (err != -EINPROGRESS)
		parked_request = nullptr;
	ASSERT_NE(req, nullptr);
	req->base.complete(&req->base, err);
}

// An asynchronous one-byte hash named name with no finup of its own,
// whose update and final steps are the test's, to register.
struct ahash_alg parked_hash_alg(const char *name, int (*update)(struct ahash_request *),
				 int (*final)(struct ahash_request *), unsigned int alignmask = 0)
{
	struct ahash_alg alg = {};
	alg.init = parked_init;
	alg.update = update;
	alg.final = final;
	alg.digest = parked_digest;
	alg.halg.digestsize = 1;
	alg.halg.base.cra_flags = CRYPTO_ALG_ASYNC;
	alg.halg.base.cra_blocksize = 1;
	alg.halg.base.cra_alignmask = alignmask;
	kern_strlcpy(alg.halg.base.cra_name, name, sizeof(alg.halg.base.cra_name));
	return alg;
}

TEST_F(Crypto, TheDefaultFinupPassesBacklogProgressToTheCaller)
{
	struct ahash_alg alg = parked_hash_alg("parked-hash", park, park);
	ASSERT_EQ(crypto_register_ahash(&alg), 0);
	struct crypto_ahash *tfm = crypto_alloc_ahash("parked-hash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct ahash_request *req = ahash_request_alloc(tfm, 0);
	ASSERT_NE(req, nullptr);

	std::vector<int> events;
	u8 data[4] = {1, 2, 3, 4};
	u8 out[1] = {};
	struct scatterlist sg;
	sg_init_one(&sg, data, sizeof(data));
	ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, record_completion, &events);
	ahash_request_set_crypt(req, &sg, out, sizeof(data));

	EXPECT_EQ(crypto_ahash_finup(req), -EBUSY);
	complete_parked(-EINPROGRESS);
	EXPECT_EQ(events, (std::vector<int>{-EINPROGRESS}));
	complete_parked(0);   // the update is done: final is parked next
	// Final's -EBUSY never reached the caller, so neither does its
	// progress report.
	complete_parked(-EINPROGRESS);
	EXPECT_EQ(events, (std::vector<int>{-EINPROGRESS}));
	ASSERT_NE(parked_request, nullptr);
	parked_request->result[0] = 0x42;
	complete_parked(0);
	EXPECT_EQ(events, (std::vector<int>{-EINPROGRESS, 0}));
	EXPECT_EQ(out[0], 0x42);
	EXPECT_EQ(req->result, out);
	EXPECT_EQ(req->priv, nullptr);

	ahash_request_free(req);
	crypto_free_ahash(tfm);
	EXPECT_EQ(crypto_unregister_ahash(&alg), 0);
}

// Steps that either finish at once or are backlogged, chosen per case; a
// final that finishes writes its digest byte at once, a parked one when
// the test completes it.
bool update_parks, final_parks, final_is_parked;
int maybe_parked_update(struct ahash_request *req)
{
	final_is_parked = false;
	return update_parks ? park(req) : 0;
}
int maybe_parked_final(struct ahash_request *req)
{
	final_is_parked = final_parks;
	if (final_parks)
		return park(req);
	req->result[0] = 0x42;
	return 0;
}

TEST_F(Crypto, AMisalignedDefaultFinupRestoresEachBounceOnceAndReportsProgressOncePerBusy)
{
	// A native hash with an alignment mask and no finup of its own: a
	// misaligned result is bounced once by finup and again by the default
	// finup inside it.
	struct ahash_alg alg = parked_hash_alg("parked-align3-hash", maybe_parked_update, maybe_parked_final, 3);
	ASSERT_EQ(crypto_register_ahash(&alg), 0);
	struct crypto_ahash *tfm = crypto_alloc_ahash("parked-align3-hash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct ahash_request *req = ahash_request_alloc(tfm, 0);
	ASSERT_NE(req, nullptr);

	const struct {
		unsigned int offset; // of the result: 1 is misaligned
		bool update_parks, final_parks;
		int returned;
		std::vector<int> events;
	} cases[] = {
		{0, false, false, 0, {}},
		{0, false, true, -EBUSY, {-EINPROGRESS, 0}},
		{0, true, false, -EBUSY, {-EINPROGRESS, 0}},
		{1, false, false, 0, {}},
		{1, false, true, -EBUSY, {-EINPROGRESS, 0}},
		{1, true, false, -EBUSY, {-EINPROGRESS, 0}},
		{1, true, true, -EBUSY, {-EINPROGRESS, 0}},
	};
	u8 data[4] = {1, 2, 3, 4};
	struct scatterlist sg;
	sg_init_one(&sg, data, sizeof(data));
	for (const auto &x : cases) {
		SCOPED_TRACE(testing::Message() << "offset " << x.offset << " update parks " << x.update_parks
						<< " final parks " << x.final_parks);
		update_parks = x.update_parks;
		final_parks = x.final_parks;
		alignas(4) u8 out[8] = {};
		std::vector<int> events;
		ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, record_completion, &events);
		ahash_request_set_crypt(req, &sg, out + x.offset, sizeof(data));

		EXPECT_EQ(crypto_ahash_finup(req), x.returned);
		// Every backlogged step reports progress, then its outcome.
		while (struct ahash_request *parked = parked_request) {
			complete_parked(-EINPROGRESS);
			if (final_is_parked)
				parked->result[0] = 0x42;
			complete_parked(0);
		}
		EXPECT_EQ(events, x.events);
		EXPECT_EQ(out[x.offset], 0x42);
		EXPECT_EQ(req->result, out + x.offset);
		EXPECT_EQ(req->base.complete, record_completion);
		EXPECT_EQ(req->base.data, &events);
		EXPECT_EQ(req->priv, nullptr);
	}

	ahash_request_free(req);
	crypto_free_ahash(tfm);
	EXPECT_EQ(crypto_unregister_ahash(&alg), 0);
}

TEST_F(Crypto, KeylessHashesRefuseKeysAndOversizeStatesAreRefused)
{
	struct crypto_shash *tfm = alloc_shash("md5");
	const u8 key[4] = {};
	EXPECT_EQ(crypto_shash_setkey(tfm, key, 4), -ENOSYS);
	crypto_free_shash(tfm);

	auto big = tag_alg<9>("too-big", nullptr, 0);
	big.descsize = 513;
	EXPECT_EQ(crypto_register_shash(&big), -EINVAL);

	// Defaults of a hash registered without finup, digest and export.
	auto plain = tag_alg<10>("plain-hash", nullptr, 0);
	ASSERT_EQ(crypto_register_shash(&plain), 0);
	EXPECT_NE(plain.finup, nullptr);
	EXPECT_NE(plain.digest, nullptr);
	EXPECT_EQ(plain.statesize, plain.descsize);
	EXPECT_EQ(tag_found("plain-hash"), 10);
	EXPECT_EQ(crypto_unregister_shash(&plain), 0);
}

TEST_F(Crypto, AlignmentMasksBeyondTheBounceBuffersAreRefused)
{
	auto wide = tag_alg<11>("align1023-hash", nullptr, 0);
	wide.base.cra_alignmask = 1023;
	EXPECT_EQ(crypto_register_shash(&wide), -EINVAL);

	// The largest mask accepted: unaligned data and results go through
	// the bounce buffers (the sanitizers see any write past them) and
	// give the digest of aligned data.
	auto widest = tag_alg<12>("align511-hash", nullptr, 0);
	widest.base.cra_alignmask = 511;
	ASSERT_EQ(crypto_register_shash(&widest), 0);
	struct crypto_shash *tfm = crypto_alloc_shash("align511-hash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	Pages pages(2);
	std::vector<u8> m = msg(1500);
	std::memcpy(pages.mem + 1, m.data(), m.size());
	std::vector<u8> desc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm));
	auto *d = reinterpret_cast<struct shash_desc *>(desc.data());
	d->tfm = tfm;
	d->flags = 0;
	ASSERT_EQ(crypto_shash_init(d), 0);
	ASSERT_EQ(crypto_shash_update(d, pages.mem + 1, static_cast<unsigned int>(m.size())), 0);
	ASSERT_EQ(crypto_shash_final(d, pages.mem + 4096 + 3), 0);
	EXPECT_EQ(pages.mem[4096 + 3], shash_digest(tfm, m.data(), static_cast<unsigned int>(m.size()))[0]);
	crypto_free_shash(tfm);
	EXPECT_EQ(crypto_unregister_shash(&widest), 0);
}

// The legacy hash interface over a synchronous hash.
TEST_F(Crypto, TheLegacyHashInterfaceDigestsScatterLists)
{
	struct crypto_tfm *tfm = crypto_alloc_base("sha1", CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_HASH_MASK);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(tfm->crt_hash.digestsize, 20u);
	Pages p(2);
	std::memcpy(p.mem + 4000, "abc", 3);
	std::vector<u8> m = msg(200);
	std::memcpy(p.mem + 4000, m.data(), 200);
	struct scatterlist sg;
	sg_init_one(&sg, p.mem + 4000, 200);
	struct hash_desc hd = {reinterpret_cast<struct crypto_hash *>(tfm), 0};
	u8 out[20];
	ASSERT_EQ(tfm->crt_hash.digest(&hd, &sg, 200, out), 0);
	struct crypto_shash *s = alloc_shash("sha1");
	EXPECT_EQ(std::vector<u8>(out, out + 20), shash_digest(s, m.data(), 200));
	crypto_free_shash(s);
	ASSERT_EQ(tfm->crt_hash.init(&hd), 0);
	ASSERT_EQ(tfm->crt_hash.update(&hd, &sg, 120), 0);
	ASSERT_EQ(tfm->crt_hash.final(&hd, out), 0);
	s = alloc_shash("sha1");
	EXPECT_EQ(std::vector<u8>(out, out + 20), shash_digest(s, m.data(), 120));
	crypto_free_shash(s);
	crypto_free_tfm(tfm);
}

} // namespace
