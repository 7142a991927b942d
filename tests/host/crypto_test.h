// What the crypto API's host tests share: the fixture that registers the
// built-in algorithms, test messages and whole pages, the synchronous hash
// helpers, a set-key step that takes any key and a toy random generator.
// Everything here is inline: several test files include it, and the build
// may compile them alone or as one unit.
#pragma once

#include "crypto_support.h"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto_kernel.h"

namespace crypto_test {

using crypto_host::module_requests;

inline std::vector<u8> unhex(const char *hex)
{
	std::vector<u8> out;
	for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
		out.push_back(static_cast<u8>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
	return out;
}

inline std::vector<u8> msg(unsigned int n)
{
	std::vector<u8> m(n);
	for (unsigned int i = 0; i < n; i++)
		m[i] = static_cast<u8>(i * 7 + 3);
	return m;
}

// Whole pages from the C library: page descriptors of the host stand for
// frames of its own memory.
struct Pages {
	explicit Pages(size_t n) : size(n * 4096)
	{
		mem = static_cast<u8 *>(std::aligned_alloc(4096, size));
		std::memset(mem, 0, size);
	}
	~Pages() { std::free(mem); }
	u8 *mem;
	size_t size;
};

class Crypto : public ::testing::Test {
protected:
	void SetUp() override
	{
		crypto_host::register_builtins();
		module_requests.clear();
	}
};

// A synchronous hash by name, or an error pointer the test has reported.
inline struct crypto_shash *alloc_shash(const char *name)
{
	struct crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
	EXPECT_FALSE(IS_ERR(tfm)) << name;
	return tfm;
}

inline std::vector<u8> shash_digest(struct crypto_shash *tfm, const u8 *data, unsigned int len)
{
	std::vector<u8> desc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm));
	auto *d = reinterpret_cast<struct shash_desc *>(desc.data());
	d->tfm = tfm;
	d->flags = 0;
	std::vector<u8> out(crypto_shash_digestsize(tfm));
	EXPECT_EQ(crypto_shash_digest(d, data, len, out.data()), 0);
	return out;
}

// The one-byte digest of the toy hashes the registry tests register, which
// tells them apart.
inline int tag_of(struct crypto_shash *tfm)
{
	std::vector<u8> desc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm));
	auto *d = reinterpret_cast<struct shash_desc *>(desc.data());
	d->tfm = tfm;
	d->flags = 0;
	u8 out = 0;
	EXPECT_EQ(crypto_shash_digest(d, nullptr, 0, &out), 0);
	return out;
}

// The tag of the hash a lookup of name finds, or -1 where it finds none.
inline int tag_found(const char *name)
{
	struct crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
	if (IS_ERR(tfm))
		return -1;
	const int tag = tag_of(tfm);
	crypto_free_shash(tfm);
	return tag;
}

// A set-key operation that takes any key.
template <typename Tfm>
int any_key(Tfm *, const u8 *, unsigned int)
{
	return 0;
}

// A generator that records the seeds it is given and can be made to fail.
struct ToyRng {
	int fail;
	int reset_fail;
	int resets;
	bool seeded;
	unsigned int slen;
};
inline ToyRng toy_rng;

inline int toy_rng_make_random(struct crypto_rng *, u8 *buf, unsigned int len)
{
	if (toy_rng.fail)
		return toy_rng.fail;
	std::memset(buf, 0xa5, len);
	return 0;
}

inline int toy_rng_reset(struct crypto_rng *, u8 *seed, unsigned int slen)
{
	toy_rng.resets++;
	toy_rng.seeded = seed != nullptr;
	toy_rng.slen = slen;
	return toy_rng.reset_fail;
}

inline struct crypto_alg toy_rng_alg()
{
	struct crypto_alg a = {};
	a.cra_flags = CRYPTO_ALG_TYPE_RNG;
	a.cra_priority = 300;
	a.cra_type = &crypto_rng_type;
	kern_strlcpy(a.cra_name, "stdrng", sizeof(a.cra_name));
	kern_strlcpy(a.cra_driver_name, "toy-rng", sizeof(a.cra_driver_name));
	a.cra_u.rng.rng_make_random = toy_rng_make_random;
	a.cra_u.rng.rng_reset = toy_rng_reset;
	a.cra_u.rng.seedsize = 24;
	return a;
}

} // namespace crypto_test
