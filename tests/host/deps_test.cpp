// The third-party libraries the kernel links (zlib, liblzma, LZO, LZ4,
// libgcrypt's integers), built from the same sources and configuration as
// the kernel's copies, exercised on the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>
#include <lzma.h>
#include <lzo/lzo1x.h>
#include <lz4.h>
#include <gcrypt_mpi.h>

#include "deps_testdata.h"

// The kernel services the libgcrypt glue calls.
extern "C" {
void *__kmalloc(size_t size, unsigned int flags)
{
	EXPECT_EQ(flags, 0xd0u) << "libgcrypt must allocate with GFP_KERNEL";
	return std::malloc(size);
}

void kfree(const void *ptr)
{
	std::free(const_cast<void *>(ptr));
}

[[noreturn]] void panic(const char *fmt, ...)
{
	std::fprintf(stderr, "panic: %s\n", fmt);
	std::abort();
}
}

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

Bytes sample_text()
{
	std::string s;
	for (int i = 0; i < 2000; i++)
		s += "initramfs entry " + std::to_string(i % 37) + " of the archive\n";
	return bytes_of(s);
}

// ---- zlib ----

// Allocations go through the caller's hooks, counted to prove it.
struct ZlibHeap {
	int live = 0;
	static voidpf alloc(voidpf opaque, uInt items, uInt size)
	{
		static_cast<ZlibHeap *>(opaque)->live++;
		return std::calloc(items, size);
	}
	static void free(voidpf opaque, voidpf p)
	{
		static_cast<ZlibHeap *>(opaque)->live--;
		std::free(p);
	}
	void attach(z_stream &s)
	{
		std::memset(&s, 0, sizeof(s));
		s.zalloc = alloc;
		s.zfree = free;
		s.opaque = this;
	}
};

Bytes zlib_compress(const Bytes &in, int window_bits, ZlibHeap &heap)
{
	z_stream s;
	heap.attach(s);
	EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
	Bytes out(deflateBound(&s, in.size()));
	s.next_in = const_cast<Bytef *>(in.data());
	s.avail_in = in.size();
	s.next_out = out.data();
	s.avail_out = out.size();
	EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
	out.resize(s.total_out);
	EXPECT_EQ(deflateEnd(&s), Z_OK);
	return out;
}

// Inflates into a buffer of CAPACITY, returning zlib's final result.
int zlib_decompress(const Bytes &in, int window_bits, size_t capacity, Bytes &out,
		    ZlibHeap &heap)
{
	z_stream s;
	heap.attach(s);
	EXPECT_EQ(inflateInit2(&s, window_bits), Z_OK);
	out.assign(capacity, 0);
	s.next_in = const_cast<Bytef *>(in.data());
	s.avail_in = in.size();
	s.next_out = out.data();
	s.avail_out = out.size();
	int ret = inflate(&s, Z_FINISH);
	out.resize(s.total_out);
	inflateEnd(&s);
	return ret;
}

TEST(Zlib, DeflateThenInflateRestoresInputInBothFormats)
{
	const Bytes text = sample_text();
	for (int window_bits : {15, -15}) { // zlib-wrapped, and raw as in gzip
		SCOPED_TRACE(window_bits);
		ZlibHeap heap;
		Bytes packed = zlib_compress(text, window_bits, heap);
		EXPECT_LT(packed.size(), text.size() / 4);
		Bytes out;
		EXPECT_EQ(zlib_decompress(packed, window_bits, text.size() + 16, out, heap),
			  Z_STREAM_END);
		EXPECT_EQ(out, text);
		EXPECT_EQ(heap.live, 0);
	}
}

TEST(Zlib, InflateRejectsCorruptAndTruncatedStreams)
{
	const Bytes text = sample_text();
	ZlibHeap heap;
	Bytes packed = zlib_compress(text, 15, heap);

	Bytes corrupt = packed;
	corrupt[corrupt.size() - 2] ^= 0x55; // inside the Adler-32 trailer
	Bytes out;
	EXPECT_EQ(zlib_decompress(corrupt, 15, text.size() + 16, out, heap), Z_DATA_ERROR);

	Bytes bad_header = packed;
	bad_header[0] = 0x79; // compression method 9 does not exist
	EXPECT_EQ(zlib_decompress(bad_header, 15, text.size(), out, heap), Z_DATA_ERROR);

	Bytes truncated(packed.begin(), packed.begin() + packed.size() / 2);
	EXPECT_EQ(zlib_decompress(truncated, 15, text.size(), out, heap), Z_BUF_ERROR);

	// Too small an output buffer stops without writing past it.
	EXPECT_EQ(zlib_decompress(packed, 15, 100, out, heap), Z_BUF_ERROR);
	EXPECT_EQ(out.size(), 100u);
	EXPECT_EQ(heap.live, 0);
}

// ---- liblzma ----

struct LzmaHeap {
	int live = 0;
	static void *alloc(void *opaque, size_t nmemb, size_t size)
	{
		static_cast<LzmaHeap *>(opaque)->live++;
		return std::calloc(nmemb, size);
	}
	static void free(void *opaque, void *p)
	{
		if (p)
			static_cast<LzmaHeap *>(opaque)->live--;
		std::free(p);
	}
	lzma_allocator allocator{alloc, free, this};
};

// Decodes a whole .xz stream, feeding input in CHUNK-byte pieces.
lzma_ret xz_decode(const std::uint8_t *in, size_t len, size_t chunk, Bytes &out,
		   LzmaHeap &heap)
{
	lzma_stream s = LZMA_STREAM_INIT;
	s.allocator = &heap.allocator;
	lzma_ret ret = lzma_stream_decoder(&s, UINT64_MAX, 0);
	if (ret != LZMA_OK)
		return ret;
	out.clear();
	std::uint8_t buf[4096];
	size_t fed = 0;
	do {
		if (s.avail_in == 0 && fed < len) {
			s.next_in = in + fed;
			s.avail_in = std::min(chunk, len - fed);
			fed += s.avail_in;
		}
		s.next_out = buf;
		s.avail_out = sizeof(buf);
		ret = lzma_code(&s, fed == len ? LZMA_FINISH : LZMA_RUN);
		out.insert(out.end(), buf, buf + (sizeof(buf) - s.avail_out));
	} while (ret == LZMA_OK);
	lzma_end(&s);
	return ret;
}

struct XzSample {
	const char *name;
	const std::uint8_t *stream;
	size_t stream_len;
	const std::uint8_t *plain;
	size_t plain_len;
};

const XzSample xz_samples[] = {
	{"lzma2", xz_text_stream, sizeof(xz_text_stream), xz_text_plain,
	 sizeof(xz_text_plain)},
	{"x86+lzma2", xz_code_stream, sizeof(xz_code_stream), xz_code_plain,
	 sizeof(xz_code_plain)},
};

TEST(Xz, DecodesStreamsMadeByTheXzTool)
{
	for (const XzSample &x : xz_samples) {
		for (size_t chunk : {size_t{1} << 20, size_t{7}}) {
			SCOPED_TRACE(std::string(x.name) + " chunk " + std::to_string(chunk));
			LzmaHeap heap;
			Bytes out;
			EXPECT_EQ(xz_decode(x.stream, x.stream_len, chunk, out, heap),
				  LZMA_STREAM_END);
			EXPECT_EQ(out, Bytes(x.plain, x.plain + x.plain_len));
			EXPECT_EQ(heap.live, 0) << "every allocation went through the caller and was freed";
		}
	}
}

TEST(Xz, DecoderUsesOnlyTheCallersAllocator)
{
	LzmaHeap heap;
	lzma_stream s = LZMA_STREAM_INIT;
	s.allocator = &heap.allocator;
	ASSERT_EQ(lzma_stream_decoder(&s, UINT64_MAX, 0), LZMA_OK);
	EXPECT_GT(heap.live, 0);
	lzma_end(&s);
	EXPECT_EQ(heap.live, 0);
}

TEST(Xz, RejectsDamagedStreams)
{
	const XzSample &x = xz_samples[0];
	const Bytes good(x.stream, x.stream + x.stream_len);
	struct Case {
		const char *what;
		size_t offset; // byte to flip, counted from the start
		lzma_ret expect;
	};
	const Case cases[] = {
		{"magic", 0, LZMA_FORMAT_ERROR},
		{"stream flags", 7, LZMA_DATA_ERROR},       // header CRC32 no longer matches
		{"compressed data", good.size() / 2, LZMA_DATA_ERROR},
		{"footer", good.size() - 3, LZMA_DATA_ERROR},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes bad = good;
		bad[c.offset] ^= 0x40;
		LzmaHeap heap;
		Bytes out;
		EXPECT_EQ(xz_decode(bad.data(), bad.size(), bad.size(), out, heap), c.expect);
		EXPECT_EQ(heap.live, 0);
	}

	LzmaHeap heap;
	Bytes out;
	EXPECT_EQ(xz_decode(good.data(), good.size() - 20, good.size(), out, heap),
		  LZMA_BUF_ERROR)
		<< "a truncated stream never reports success";
}

// ---- LZO ----

Bytes lzo_compress(const Bytes &in)
{
	Bytes out(in.size() + in.size() / 16 + 64 + 3);
	std::vector<std::uint8_t> work(LZO1X_1_MEM_COMPRESS);
	lzo_uint out_len = out.size();
	EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), out.data(), &out_len, work.data()),
		  LZO_E_OK);
	out.resize(out_len);
	return out;
}

int lzo_decompress(const Bytes &in, size_t capacity, Bytes &out)
{
	out.assign(capacity, 0);
	lzo_uint out_len = capacity;
	int ret = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &out_len, nullptr);
	out.resize(out_len);
	return ret;
}

TEST(Lzo, CompressThenSafeDecompressRestoresInput)
{
	const Bytes inputs[] = {sample_text(), bytes_of("x"), Bytes(70000, 0xAB)};
	for (const Bytes &in : inputs) {
		SCOPED_TRACE(in.size());
		Bytes packed = lzo_compress(in);
		Bytes out;
		EXPECT_EQ(lzo_decompress(packed, in.size(), out), LZO_E_OK);
		EXPECT_EQ(out, in);
	}
}

TEST(Lzo, SafeDecompressRejectsTruncatedInputAndSmallOutput)
{
	const Bytes text = sample_text();
	Bytes packed = lzo_compress(text);
	Bytes out;
	for (size_t cut : {size_t{1}, size_t{3}, packed.size() / 2}) {
		SCOPED_TRACE(cut);
		Bytes truncated(packed.begin(), packed.end() - cut);
		EXPECT_EQ(lzo_decompress(truncated, text.size(), out), LZO_E_INPUT_OVERRUN);
	}
	EXPECT_EQ(lzo_decompress(packed, text.size() - 1, out), LZO_E_OUTPUT_OVERRUN);
}

// ---- LZ4 ----

struct Lz4Case {
	const char *what;
	Bytes block;
	int capacity;
	int expect; // decoded length, or -1 for "rejected"
	std::string plain;
};

TEST(Lz4, DecompressSafeDecodesHandMadeBlocksAndRejectsMalformedOnes)
{
	// Token: literal count in the high nibble, match length - 4 in the low;
	// a 2-byte little-endian offset follows the literals of a match.
	const Lz4Case cases[] = {
		{"literals only", {0xc0, 'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'},
		 64, 12, "hello, world"},
		{"overlapping match", {0x48, 'a', 'b', 'c', 'd', 0x04, 0x00, 0x50, 'e', 'f', 'g', 'h', 'i'},
		 64, 21, "abcdabcdabcdabcdefghi"},
		{"long literal run", [] {
			 Bytes b{0xf0, 20 - 15};
			 for (int i = 0; i < 20; i++)
				 b.push_back(static_cast<std::uint8_t>('A' + i));
			 return b;
		 }(), 64, 20, "ABCDEFGHIJKLMNOPQRST"},
		{"match offset before the output", {0x48, 'a', 'b', 'c', 'd', 0x08, 0x00, 0x50, 'e', 'f', 'g', 'h', 'i'},
		 64, -1, ""},
		{"literals past the input", {0xc0, 'h', 'e', 'l', 'l', 'o'}, 64, -1, ""},
		{"output too small", {0xc0, 'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'},
		 8, -1, ""},
	};
	for (const Lz4Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<char> out(c.capacity + 16, '\x7f');
		int n = LZ4_decompress_safe(reinterpret_cast<const char *>(c.block.data()), out.data(),
					    static_cast<int>(c.block.size()), c.capacity);
		if (c.expect < 0) {
			EXPECT_LT(n, 0);
		} else {
			ASSERT_EQ(n, c.expect);
			EXPECT_EQ(std::string(out.data(), n), c.plain);
		}
		for (size_t i = c.capacity; i < out.size(); i++)
			ASSERT_EQ(out[i], '\x7f') << "wrote past the output buffer";
	}
}

// ---- libgcrypt integers ----

Bytes from_hex(const char *hex)
{
	Bytes b;
	size_t n = std::strlen(hex);
	if (n % 2)
		b.push_back(static_cast<std::uint8_t>(std::strtoul(std::string(1, hex[0]).c_str(), nullptr, 16))),
			hex++, n--;
	for (size_t i = 0; i < n; i += 2)
		b.push_back(static_cast<std::uint8_t>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
	return b;
}

gcry_mpi_t mpi_of(const Bytes &b)
{
	gcry_mpi_t m = nullptr;
	EXPECT_EQ(gcry_mpi_scan(&m, GCRYMPI_FMT_USG, b.data(), b.size(), nullptr), 0u);
	return m;
}

Bytes bytes_of(gcry_mpi_t m)
{
	size_t len = 0;
	EXPECT_EQ(gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &len, m), 0u);
	Bytes b(len);
	EXPECT_EQ(gcry_mpi_print(GCRYMPI_FMT_USG, b.data(), b.size(), &len, m), 0u);
	b.resize(len);
	return b;
}

struct PowmCase {
	const char *base, *exponent, *modulus, *result;
};

TEST(GcryptMpi, ModularExponentiationMatchesKnownResults)
{
	// Results of Python's pow(b, e, m).
	const PowmCase cases[] = {
		{"03", "05", "07", "05"},
		{"294902d820d0b29c0cf197f45625871b82b9bfbc91ba7257dabe22cad37b17c64a894db7e48f12b96a5d670af9a3638e5b08acc213a5bf07da1b195060c40eb7",
		 "010001",
		 "88718c966f3d88f7f4b1b64633be40f5515c61236c88c5373cf3bd58da60fb1ceb7a79959588532d4242aadbc8f429a479c8c2926b94b5b5749882321e35049f",
		 "0ab8bacae43dcd918af29bf6d1fb3214ba2823e99fc839af7c67edac5108192bd6238b5e390ee0d342e4a1ae059786797531f77b24a5eadb28dbb8d46921fb2e"},
		{"294902d820d0b29c0cf197f45625871b82b9bfbc91ba7257dabe22cad37b17c64a894db7e48f12b96a5d670af9a3638e5b08acc213a5bf07da1b195060c40eb7",
		 "e085b021e0d44f2b135ab03d8de49eb1b039ee169646a7184f3d9a4de6cf02bb83d8e92df2adcc0ee683acdf2060d7c4400cb70f964e03c0b4a3165de1ab3e01",
		 "88718c966f3d88f7f4b1b64633be40f5515c61236c88c5373cf3bd58da60fb1ceb7a79959588532d4242aadbc8f429a479c8c2926b94b5b5749882321e35049f",
		 "47159b992cb97b42c9ebea1a19f84b2926f1222e83491670857f655c63e2b7496aaeb2b6fc2c2739f4e23966b66085aef60fcf8d69e2b53cc989784ee229276e"},
		{"07", "00", "0d", "01"}, // x^0 = 1
		{"0d", "03", "0d", "00"}, // base equal to the modulus
	};
	for (const PowmCase &c : cases) {
		SCOPED_TRACE(c.result);
		gcry_mpi_t b = mpi_of(from_hex(c.base));
		gcry_mpi_t e = mpi_of(from_hex(c.exponent));
		gcry_mpi_t m = mpi_of(from_hex(c.modulus));
		gcry_mpi_t r = gcry_mpi_new(0);
		gcry_mpi_powm(r, b, e, m);
		gcry_mpi_t want = mpi_of(from_hex(c.result));
		EXPECT_EQ(gcry_mpi_cmp(r, want), 0);
		EXPECT_LT(gcry_mpi_cmp(r, m), 0) << "result reduced below the modulus";
		// The result may replace the base, as RSA code does in place.
		gcry_mpi_powm(b, b, e, m);
		EXPECT_EQ(gcry_mpi_cmp(b, want), 0);
		for (gcry_mpi_t x : {b, e, m, r, want})
			gcry_mpi_release(x);
	}
}

TEST(GcryptMpi, ZeroModulusGivesZeroInsteadOfStopping)
{
	gcry_mpi_t b = mpi_of(from_hex("05"));
	gcry_mpi_t e = mpi_of(from_hex("03"));
	gcry_mpi_t m = mpi_of(Bytes{});
	gcry_mpi_t r = mpi_of(from_hex("77"));
	gcry_mpi_powm(r, b, e, m);
	EXPECT_EQ(gcry_mpi_cmp_ui(r, 0), 0);
	for (gcry_mpi_t x : {b, e, m, r})
		gcry_mpi_release(x);
}

TEST(GcryptMpi, BigEndianImportExportRoundTripsAndDropsLeadingZeros)
{
	const Bytes key = from_hex(
		"88718c966f3d88f7f4b1b64633be40f5515c61236c88c5373cf3bd58da60fb1ceb7a79959588532d4242aadbc8f429a479c8c2926b94b5b5749882321e35049f");
	gcry_mpi_t n = mpi_of(key);
	EXPECT_EQ(gcry_mpi_get_nbits(n), 512u);
	EXPECT_EQ(bytes_of(n), key);

	Bytes padded(3, 0);
	padded.insert(padded.end(), key.begin(), key.end());
	gcry_mpi_t p = mpi_of(padded);
	EXPECT_EQ(gcry_mpi_cmp(n, p), 0);
	EXPECT_EQ(bytes_of(p), key);

	gcry_mpi_t small = mpi_of(from_hex("0001ff"));
	EXPECT_EQ(gcry_mpi_get_nbits(small), 9u);
	EXPECT_EQ(bytes_of(small), from_hex("01ff"));
	EXPECT_LT(gcry_mpi_cmp(small, n), 0);
	EXPECT_GT(gcry_mpi_cmp(n, small), 0);
	EXPECT_EQ(gcry_mpi_cmp_ui(small, 0x1ff), 0);

	gcry_mpi_t zero = mpi_of(Bytes{});
	EXPECT_EQ(gcry_mpi_get_nbits(zero), 0u);
	EXPECT_EQ(bytes_of(zero), Bytes{});

	// An export buffer one byte short is refused, not overrun.
	Bytes out(key.size() - 1);
	size_t len = 0;
	EXPECT_EQ(gcry_err_code(gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &len, n)),
		  unsigned{GCRY_ERR_TOO_SHORT});
	for (gcry_mpi_t x : {n, p, small, zero})
		gcry_mpi_release(x);
}

} // namespace
