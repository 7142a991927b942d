// The test descriptor rows (154), in strcmp order of their names.
	{
		.alg = "__cbc-cast5-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__cbc-cast6-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__cbc-serpent-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__cbc-serpent-avx2",
		.test = alg_test_null,
	},
	{
		.alg = "__cbc-serpent-sse2",
		.test = alg_test_null,
	},
	{
		.alg = "__cbc-twofish-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-aes-aesni",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "__driver-cbc-camellia-aesni",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-camellia-aesni-avx2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-cast5-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-cast6-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-serpent-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-serpent-avx2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-serpent-sse2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-cbc-twofish-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-aes-aesni",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "__driver-ecb-camellia-aesni",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-camellia-aesni-avx2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-cast5-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-cast6-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-serpent-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-serpent-avx2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-serpent-sse2",
		.test = alg_test_null,
	},
	{
		.alg = "__driver-ecb-twofish-avx",
		.test = alg_test_null,
	},
	{
		.alg = "__ghash-pclmulqdqni",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "ansi_cprng",
		.test = alg_test_cprng,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(md5),ecb(cipher_null))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha1),cbc(aes))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha1),cbc(des))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha1),cbc(des3_ede))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha1),ecb(cipher_null))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha224),cbc(des))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha224),cbc(des3_ede))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha256),cbc(aes))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha256),cbc(des))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha256),cbc(des3_ede))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha384),cbc(des))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha384),cbc(des3_ede))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha512),cbc(aes))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha512),cbc(des))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "authenc(hmac(sha512),cbc(des3_ede))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "cbc(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
		.suite = {.cipher = {.enc = {aes_cbc_enc_tv_template, ARRAY_SIZE(aes_cbc_enc_tv_template)}, .dec = {aes_cbc_dec_tv_template, ARRAY_SIZE(aes_cbc_dec_tv_template)}}},
	},
	{
		.alg = "cbc(anubis)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(blowfish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(camellia)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(cast5)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(cast6)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(des)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(des3_ede)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "cbc(serpent)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cbc(twofish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ccm(aes)",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "cmac(aes)",
		.test = alg_test_hash,
	},
	{
		.alg = "cmac(des3_ede)",
		.test = alg_test_hash,
	},
	{
		.alg = "compress_null",
		.test = alg_test_null,
	},
	{
		.alg = "crc32c",
		.test = alg_test_crc32c,
		.fips_allowed = 1,
	},
	{
		.alg = "crct10dif",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "cryptd(__driver-cbc-aes-aesni)",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "cryptd(__driver-cbc-camellia-aesni)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-cbc-camellia-aesni-avx2)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-cbc-serpent-avx2)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-aes-aesni)",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "cryptd(__driver-ecb-camellia-aesni)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-camellia-aesni-avx2)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-cast5-avx)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-cast6-avx)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-serpent-avx)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-serpent-avx2)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-serpent-sse2)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-ecb-twofish-avx)",
		.test = alg_test_null,
	},
	{
		.alg = "cryptd(__driver-gcm-aes-aesni)",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "cryptd(__ghash-pclmulqdqni)",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "ctr(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "ctr(blowfish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(camellia)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(cast5)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(cast6)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(des)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(des3_ede)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(serpent)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ctr(twofish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "cts(cbc(aes))",
		.test = alg_test_skcipher,
	},
	{
		.alg = "deflate",
		.test = alg_test_comp,
		.fips_allowed = 1,
	},
	{
		.alg = "digest_null",
		.test = alg_test_null,
	},
	{
		.alg = "ecb(__aes-aesni)",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "ecb(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
		.suite = {.cipher = {.enc = {aes_enc_tv_template, ARRAY_SIZE(aes_enc_tv_template)}, .dec = {aes_dec_tv_template, ARRAY_SIZE(aes_dec_tv_template)}}},
	},
	{
		.alg = "ecb(anubis)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(arc4)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(blowfish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(camellia)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(cast5)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(cast6)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(cipher_null)",
		.test = alg_test_null,
	},
	{
		.alg = "ecb(des)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "ecb(des3_ede)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "ecb(fcrypt)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(khazad)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(seed)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(serpent)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(tea)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(tnepres)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(twofish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(xeta)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "ecb(xtea)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "gcm(aes)",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "ghash",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "hmac(crc32)",
		.test = alg_test_hash,
	},
	{
		.alg = "hmac(md5)",
		.test = alg_test_hash,
	},
	{
		.alg = "hmac(rmd128)",
		.test = alg_test_hash,
	},
	{
		.alg = "hmac(rmd160)",
		.test = alg_test_hash,
	},
	{
		.alg = "hmac(sha1)",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "hmac(sha224)",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "hmac(sha256)",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "hmac(sha384)",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "hmac(sha512)",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "lrw(aes)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "lrw(camellia)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "lrw(cast6)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "lrw(serpent)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "lrw(twofish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "lzo",
		.test = alg_test_comp,
		.fips_allowed = 1,
		.suite = {.comp = {.comp = {lzo_comp_tv_template, ARRAY_SIZE(lzo_comp_tv_template)}, .decomp = {lzo_decomp_tv_template, ARRAY_SIZE(lzo_decomp_tv_template)}}},
	},
	{
		.alg = "md4",
		.test = alg_test_hash,
	},
	{
		.alg = "md5",
		.test = alg_test_hash,
		.suite = {.hash = {md5_tv_template, ARRAY_SIZE(md5_tv_template)}},
	},
	{
		.alg = "michael_mic",
		.test = alg_test_hash,
	},
	{
		.alg = "ofb(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "pcbc(fcrypt)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "rfc3686(ctr(aes))",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "rfc4106(gcm(aes))",
		.test = alg_test_aead,
	},
	{
		.alg = "rfc4309(ccm(aes))",
		.test = alg_test_aead,
		.fips_allowed = 1,
	},
	{
		.alg = "rfc4543(gcm(aes))",
		.test = alg_test_aead,
	},
	{
		.alg = "rmd128",
		.test = alg_test_hash,
	},
	{
		.alg = "rmd160",
		.test = alg_test_hash,
	},
	{
		.alg = "rmd256",
		.test = alg_test_hash,
	},
	{
		.alg = "rmd320",
		.test = alg_test_hash,
	},
	{
		.alg = "salsa20",
		.test = alg_test_skcipher,
	},
	{
		.alg = "sha1",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = {sha1_tv_template, ARRAY_SIZE(sha1_tv_template)}},
	},
	{
		.alg = "sha224",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "sha256",
		.test = alg_test_hash,
		.fips_allowed = 1,
	},
	{
		.alg = "sha384",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = {sha384_tv_template, ARRAY_SIZE(sha384_tv_template)}},
	},
	{
		.alg = "sha512",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = {sha512_tv_template, ARRAY_SIZE(sha512_tv_template)}},
	},
	{
		.alg = "tgr128",
		.test = alg_test_hash,
	},
	{
		.alg = "tgr160",
		.test = alg_test_hash,
	},
	{
		.alg = "tgr192",
		.test = alg_test_hash,
	},
	{
		.alg = "vmac(aes)",
		.test = alg_test_hash,
	},
	{
		.alg = "wp256",
		.test = alg_test_hash,
	},
	{
		.alg = "wp384",
		.test = alg_test_hash,
	},
	{
		.alg = "wp512",
		.test = alg_test_hash,
	},
	{
		.alg = "xcbc(aes)",
		.test = alg_test_hash,
	},
	{
		.alg = "xts(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
	},
	{
		.alg = "xts(camellia)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "xts(cast6)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "xts(serpent)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "xts(twofish)",
		.test = alg_test_skcipher,
	},
	{
		.alg = "zlib",
		.test = alg_test_pcomp,
		.fips_allowed = 1,
	},
