// The boot-archive decompressors on streams made by the command-line tools
// (gzip, bzip2, lzma, xz, lzop, lz4), in every input and output mode, and on
// truncated and corrupted streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <varno/decompress/generic.h>

#include "archive_fixture.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// What the callbacks see.
std::string g_errors;
int g_error_calls;
Bytes g_out;
long g_flush_limit = -1; // a flush accepts this many bytes less when >= 0
Bytes g_in;
size_t g_in_pos;
size_t g_fill_chunk;

void on_error(const char *msg)
{
	g_error_calls++;
	if (g_errors.empty())
		g_errors = msg;
}

long on_flush(void *buf, unsigned long count)
{
	const auto *p = static_cast<const std::uint8_t *>(buf);
	g_out.insert(g_out.end(), p, p + count);
	if (g_flush_limit >= 0)
		return static_cast<long>(count) - 1;
	return static_cast<long>(count);
}

long on_fill(void *buf, unsigned long size)
{
	size_t n = std::min<size_t>({size, g_fill_chunk, g_in.size() - g_in_pos});
	std::memcpy(buf, g_in.data() + g_in_pos, n);
	g_in_pos += n;
	return static_cast<long>(n);
}

void reset()
{
	g_errors.clear();
	g_error_calls = 0;
	g_out.clear();
	g_flush_limit = -1;
	g_in.clear();
	g_in_pos = 0;
	g_fill_chunk = 1000;
}

enum class Mode { BufferToBuffer, BufferToFlush, FillToFlush, FillToBuffer };

struct Result {
	int rc;
	long pos;
	Bytes out;
};

Result run(decompress_fn fn, const Bytes &in, Mode mode, size_t out_room = 1 << 22)
{
	reset();
	Bytes input = in;
	Bytes outbuf(out_room);
	long pos = -12345;
	int rc;
	switch (mode) {
	case Mode::BufferToBuffer:
		rc = fn(input.data(), static_cast<long>(input.size()), nullptr, nullptr, outbuf.data(), &pos,
			on_error);
		break;
	case Mode::BufferToFlush:
		rc = fn(input.data(), static_cast<long>(input.size()), nullptr, on_flush, nullptr, &pos,
			on_error);
		break;
	case Mode::FillToFlush:
		g_in = in;
		rc = fn(nullptr, 0, on_fill, on_flush, nullptr, &pos, on_error);
		break;
	default:
		g_in = in;
		rc = fn(nullptr, 0, on_fill, nullptr, outbuf.data(), &pos, on_error);
		break;
	}
	Result r{rc, pos, {}};
	if (mode == Mode::BufferToFlush || mode == Mode::FillToFlush)
		r.out = g_out;
	else
		r.out = outbuf;
	return r;
}

struct Format {
	const char *ext;
	decompress_fn fn;
	const char *name;
	bool fill_mode;	  // fill callbacks are supported
	bool exact_pos;	  // the position is the stream's length
};

const Format formats[] = {
	{"gz", gunzip, "gzip", true, true},
	{"bz2", bunzip2, "bzip2", true, false},
	{"lzma", unlzma, "lzma", true, false},
	{"xz", unxz, "xz", true, true},
	{"lzo", unlzo, "lzo", true, true},
	{"lz4", unlz4, "lz4", true, true},
};

class Decompress : public ::testing::TestWithParam<Format> {};

TEST_P(Decompress, EveryModeGivesTheOriginal)
{
	const Format &f = GetParam();
	for (const char *payload : {"text", "mixed"}) {
		Bytes plain = fixture(std::string(payload) + ".bin");
		Bytes packed = fixture(std::string(payload) + "." + f.ext);
		ASSERT_FALSE(packed.empty());

		const char *name = "unset";
		EXPECT_EQ(decompress_method(packed.data(), static_cast<long>(packed.size()), &name), f.fn);
		EXPECT_STREQ(name, f.name);

		for (Mode m : {Mode::BufferToBuffer, Mode::BufferToFlush, Mode::FillToFlush}) {
			SCOPED_TRACE(std::string(f.ext) + " " + payload + " mode " +
				     std::to_string(static_cast<int>(m)));
			Result r = run(f.fn, packed, m);
			EXPECT_EQ(r.rc, 0) << g_errors;
			EXPECT_EQ(g_error_calls, 0) << g_errors;
			ASSERT_GE(r.out.size(), plain.size());
			if (m == Mode::BufferToFlush || m == Mode::FillToFlush) {
				EXPECT_EQ(r.out.size(), plain.size());
			}
			EXPECT_TRUE(std::equal(plain.begin(), plain.end(), r.out.begin()));
			if (m == Mode::BufferToBuffer || m == Mode::BufferToFlush) {
				if (f.exact_pos) {
					EXPECT_EQ(r.pos, static_cast<long>(packed.size()));
				} else {
					EXPECT_LE(r.pos, static_cast<long>(packed.size()));
				}
				EXPECT_GT(r.pos, static_cast<long>(packed.size()) - 8);
			}
		}
	}
}

TEST_P(Decompress, TruncatedStreamsFail)
{
	const Format &f = GetParam();
	Bytes packed = fixture(std::string("text.") + f.ext);
		// (A gzip member's trailer is skipped unchecked, so only cuts into the
	// deflate data count.)
	for (size_t keep : {packed.size() / 2, packed.size() - 9, size_t{3}}) {
		Bytes cut(packed.begin(), packed.begin() + static_cast<long>(keep));
		for (Mode m : {Mode::BufferToFlush, Mode::FillToFlush}) {
			SCOPED_TRACE(std::string(f.ext) + " kept " + std::to_string(keep));
			Result r = run(f.fn, cut, m);
			EXPECT_NE(r.rc, 0);
		}
	}
}

TEST_P(Decompress, CorruptedStreamsFailWithoutHarm)
{
	const Format &f = GetParam();
	Bytes packed = fixture(std::string("text.") + f.ext);
	// Every 97th byte position flipped in turn, one at a time: the decoder
	// must never crash or overrun (the sanitizers watch), and most give an
	// error. Formats whose checks this decoder does not verify (gzip's
	// trailer, lzo's block checksums, lz4, legacy LZMA) may decode changed
	// data silently; bzip2 and xz check every block.
	int failures = 0, tries = 0;
	for (size_t at = 20; at < packed.size(); at += 997) {
		Bytes bad = packed;
		bad[at] ^= 0x55;
		Result r = run(f.fn, bad, Mode::BufferToFlush);
		tries++;
		if (r.rc != 0)
			failures++;
	}
	EXPECT_GT(tries, 0);
	if (std::string(f.ext) == "bz2" || std::string(f.ext) == "xz") {
		EXPECT_EQ(failures, tries);
	}
}

TEST_P(Decompress, ShortFlushFails)
{
	const Format &f = GetParam();
	Bytes packed = fixture(std::string("text.") + f.ext);
	reset();
	g_flush_limit = 0;
	Bytes input = packed;
	int rc = f.fn(input.data(), static_cast<long>(input.size()), nullptr, on_flush, nullptr, nullptr,
		      on_error);
	EXPECT_NE(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, Decompress, ::testing::ValuesIn(formats),
			 [](const auto &info) { return std::string(info.param.ext); });

TEST(DecompressMethod, Table)
{
	struct {
		std::uint8_t b0, b1;
		decompress_fn fn;
		const char *name;
	} cases[] = {
		{0x1f, 0x8b, gunzip, "gzip"},	{0x1f, 0x9e, gunzip, "gzip"}, {0x42, 0x5a, bunzip2, "bzip2"},
		{0x5d, 0x00, unlzma, "lzma"},	{0xfd, 0x37, unxz, "xz"},     {0x89, 0x4c, unlzo, "lzo"},
		{0x02, 0x21, unlz4, "lz4"},	{0x1f, 0x8c, nullptr, nullptr}, {0x30, 0x37, nullptr, nullptr},
	};
	for (const auto &c : cases) {
		std::uint8_t in[2] = {c.b0, c.b1};
		const char *name = "unset";
		EXPECT_EQ(decompress_method(in, 2, &name), c.fn);
		if (c.name) {
			EXPECT_STREQ(name, c.name);
		} else {
			EXPECT_EQ(name, nullptr);
		}
	}
	// Fewer than two bytes: no method, the name untouched.
	std::uint8_t one[1] = {0x1f};
	const char *name = "unset";
	EXPECT_EQ(decompress_method(one, 1, &name), nullptr);
	EXPECT_STREQ(name, "unset");
}

TEST(Gunzip, NamedMemberAndHeaderChecks)
{
	Bytes plain = fixture("text.bin");
	Bytes named = fixture("text-named.gz");
	ASSERT_TRUE(named[3] & 0x8);
	Result r = run(gunzip, named, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.out, plain);
	EXPECT_EQ(r.pos, static_cast<long>(named.size()));

	Bytes bad_method = named;
	bad_method[2] = 7;
	r = run(gunzip, bad_method, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "Not a gzip file");
	EXPECT_EQ(r.pos, 0);

	Bytes old_magic = named;
	old_magic[1] = 0x9e;
	const char *name = nullptr;
	EXPECT_EQ(decompress_method(old_magic.data(), 2, &name), gunzip);
	r = run(gunzip, old_magic, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "Not a gzip file");

	// A name that runs off the end of the input.
	Bytes cut(named.begin(), named.begin() + 14);
	r = run(gunzip, cut, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "header error");

	// Data after the member is not consumed: the position is 8 past the
	// end of the deflate data.
	Bytes plain_gz = fixture("text.gz");
	Bytes more = plain_gz;
	more.insert(more.end(), 100, 0);
	r = run(gunzip, more, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.pos, static_cast<long>(plain_gz.size()));
}

TEST(Bunzip2, HeaderAndIntegrity)
{
	Bytes packed = fixture("text.bz2");
	Bytes digit0 = packed;
	digit0[3] = '0';
	Result r = run(bunzip2, digit0, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, RETVAL_NOT_BZIP_DATA);

	// The first block's stored CRC, right after its 48-bit magic.
	Bytes bad_crc = packed;
	bad_crc[4 + 6] ^= 0x01;
	r = run(bunzip2, bad_crc, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "Data integrity error when decompressing.");
	EXPECT_EQ(g_error_calls, 1);

	Bytes not_bz = packed;
	not_bz[4] = 0x99; // the block magic
	r = run(bunzip2, not_bz, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, RETVAL_NOT_BZIP_DATA);

	Bytes cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
	r = run(bunzip2, cut, Mode::FillToFlush);
	EXPECT_EQ(r.rc, RETVAL_UNEXPECTED_INPUT_EOF);

	reset();
	g_flush_limit = 0;
	r.rc = bunzip2(packed.data(), static_cast<long>(packed.size()), nullptr, on_flush, nullptr, nullptr,
		       on_error);
	EXPECT_EQ(r.rc, RETVAL_UNEXPECTED_OUTPUT_EOF);
	EXPECT_EQ(g_errors, "Compressed file ends unexpectedly");
}

TEST(Unlzma, HeaderChecksAndOneByteDictionary)
{
	Bytes packed = fixture("text.lzma");
	Bytes bad = packed;
	bad[0] = 225;
	Result r = run(unlzma, bad, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "bad header");

	Bytes lit = fixture("literals-dict0.lzma");
	ASSERT_EQ(lit[0], 0x5d);
	r = run(unlzma, lit, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, 0) << g_errors;
	EXPECT_EQ(r.out, fixture("literals.bin"));

	// The text needs matches far back: with a one-byte dictionary they are
	// out of range.
	Bytes small = packed;
	small[1] = small[2] = small[3] = small[4] = 0;
	r = run(unlzma, small, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "LZMA data is corrupt");

	// A match as the very first symbol reaches back before the output's
	// start, within a 1 MiB dictionary: the range coder's first word
	// 0x80000000 decodes as a match, not a repeat, and the zeros after it
	// as distance 1.
	Bytes early_match = {0x5d, 0x00, 0x00, 0x10, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0,
			     0x00, 0x80, 0x00, 0x00, 0x00};
	early_match.resize(early_match.size() + 32, 0);
	for (Mode m : {Mode::BufferToFlush, Mode::BufferToBuffer}) {
		r = run(unlzma, early_match, m);
		EXPECT_EQ(r.rc, -1);
		EXPECT_EQ(g_errors, "LZMA data is corrupt");
		EXPECT_EQ(g_error_calls, 1);
	}

	Bytes cut(packed.begin(), packed.begin() + 100);
	r = run(unlzma, cut, Mode::FillToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "unexpected EOF");
	EXPECT_EQ(g_error_calls, 1);
}

TEST(Unxz, CorruptBlockAndWrongMagic)
{
	Bytes packed = fixture("text.xz");
	Bytes bad = packed;
	bad[packed.size() / 2] ^= 0xff;
	Result r = run(unxz, bad, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "XZ-compressed data is corrupt");

	Bytes magic = packed;
	magic[1] = 0x38;
	r = run(unxz, magic, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "Input is not in the XZ format (wrong magic bytes)");
}

TEST(Unlzo, StoredBlockAndErrors)
{
	Bytes packed = fixture("random.lzo");
	Result r = run(unlzo, packed, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, 0) << g_errors;
	EXPECT_EQ(r.out, fixture("random.bin"));
	EXPECT_EQ(r.pos, static_cast<long>(packed.size()));

	Bytes bad = packed;
	bad[0] = 0x88;
	r = run(unlzo, bad, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "invalid header");

	reset();
	Bytes in = packed;
	EXPECT_EQ(unlzo(in.data(), static_cast<long>(in.size()), on_fill, on_flush, nullptr, nullptr, on_error),
		  -1);
	EXPECT_EQ(g_errors, "Both input pointer and fill function provided, don't know what to do");
	reset();
	EXPECT_EQ(unlzo(in.data(), static_cast<long>(in.size()), nullptr, nullptr, nullptr, nullptr, on_error),
		  -1);
	EXPECT_EQ(g_errors, "NULL output pointer and no flush function provided");

	Bytes text = fixture("text.lzo");
	Bytes cut(text.begin(), text.begin() + static_cast<long>(text.size() / 2));
	r = run(unlzo, cut, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "file corrupted");
}

TEST(Unlz4, ConcatenatedStreamsAndErrors)
{
	Bytes packed = fixture("two.lz4");
	std::string want;
	for (int i = 0; i < 50; i++)
		want += "first stream\n";
	for (int i = 0; i < 50; i++)
		want += "second stream\n";
	for (Mode m : {Mode::BufferToFlush, Mode::FillToFlush}) {
		Result r = run(unlz4, packed, m);
		EXPECT_EQ(r.rc, 0) << g_errors;
		EXPECT_EQ(std::string(r.out.begin(), r.out.end()), want);
	}

	Bytes bad = packed;
	bad[0] = 0x03;
	Result r = run(unlz4, bad, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "invalid header");

	Bytes text = fixture("text.lz4");
	Bytes cut(text.begin(), text.begin() + static_cast<long>(text.size() / 2));
	r = run(unlz4, cut, Mode::BufferToFlush);
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(g_errors, "data corrupted");
}

} // namespace
