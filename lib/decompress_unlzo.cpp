// lzop file front end over the LZO library's safe LZO1X decompressor.
#include <varno/byteorder.h>
#include <varno/decompress/generic.h>
#include <varno/init.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include <lzo/lzo1x.h>

namespace {

constexpr unsigned long LZO_BLOCK_SIZE = 256 * 1024;
// The worst case of LZO1X for one block: block + block/16 + 64 + 3.
constexpr unsigned long LZO_IN_SIZE = LZO_BLOCK_SIZE + LZO_BLOCK_SIZE / 16 + 64 + 3;
// The largest header: magic 9, version fields 7, level 1, flags 4, filter 4,
// mode 4, times 8, name length 1, name 255, checksum 4.
constexpr unsigned long HEADER_SIZE_MAX = 9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4;
constexpr unsigned long HEADER_SIZE_MIN = 9 + 7 + 4 + 8 + 1 + 4;
static_assert(LZO_IN_SIZE == 278595);
static_assert(HEADER_SIZE_MAX == 297);

constexpr unsigned char lzop_magic[] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

// Parses the header at input[0, in_len); returns its size, or 0 when it is
// not an lzop header.
unsigned long parse_header(const unsigned char *input, unsigned long in_len)
{
	const unsigned char *p = input;
	const unsigned char *end = input + in_len;

	if (in_len < HEADER_SIZE_MIN)
		return 0;
	if (memcmp(p, lzop_magic, sizeof(lzop_magic)) != 0)
		return 0;
	p += sizeof(lzop_magic);
	unsigned version = get_be16(p);
	// Version, library version, version needed to extract, method.
	p += 7;
	if (version >= 0x0940)
		p++; // level
	if (end - p < 4)
		return 0;
	unsigned flags = get_be32(p);
	p += (flags & 0x800) ? 8 : 4; // the filter's word follows the flags
	if (end - p < 13)
		return 0;
	p += 8; // mode and low modification time
	if (version >= 0x0940)
		p += 4; // high modification time
	if (end - p < 1)
		return 0;
	unsigned name_len = *p++;
	if (end - p < static_cast<long>(name_len) + 4)
		return 0;
	p += name_len + 4; // name and header checksum, not checked
	return static_cast<unsigned long>(p - input);
}

// The input: the caller's whole buffer, or a buffer refilled through fill.
struct lzo_input {
	unsigned char *buf;   // the next unread byte
	unsigned char *start; // the buffer
	long len;             // bytes unread at buf
	decompress_fill_fn fill;

	// The header is read to the back of the buffer, where the first
	// top-up moves what is left of it to the front.
	void read_header_area()
	{
		buf += HEADER_SIZE_MAX;
		len = 0;
		while (len < static_cast<long>(HEADER_SIZE_MAX)) {
			long got = fill(buf + len, HEADER_SIZE_MAX - static_cast<unsigned long>(len));
			if (got <= 0)
				break;
			len += got;
		}
	}

	// Tops the input up to need bytes when a fill function exists; true
	// when need bytes are there.
	bool top_up(unsigned long need)
	{
		if (fill && static_cast<unsigned long>(len) < need) {
			if (len > 0)
				memmove(start, buf, static_cast<size_t>(len));
			buf = start;
			// Fill may hand over less than asked: go on until
			// enough is there or the input ends.
			while (static_cast<unsigned long>(len) < need) {
				long got = fill(buf + len, LZO_IN_SIZE - static_cast<unsigned long>(len));
				if (got <= 0)
					break;
				len += got;
			}
		}
		return static_cast<unsigned long>(len) >= need;
	}

	void consume(unsigned long n)
	{
		buf += n;
		len -= static_cast<long>(n);
	}
};

enum class block_result { more, end, failed };

// Decodes one block into out: its uncompressed and compressed lengths,
// then its data, stored or compressed. *dst_len is the block's size
// decoded, *block_len the input it took.
block_result decode_block(lzo_input &in, unsigned char *out, unsigned long *dst_len,
			  unsigned long *block_len, decompress_error_fn error)
{
	if (!in.top_up(4)) {
		error("file corrupted");
		return block_result::failed;
	}
	*dst_len = get_be32(in.buf);
	in.consume(4);
	if (*dst_len == 0) {
		// The end-of-stream marker.
		*block_len = 4;
		return block_result::end;
	}
	if (*dst_len > LZO_BLOCK_SIZE) {
		error("dest len longer than block size");
		return block_result::failed;
	}

	if (!in.top_up(8)) {
		error("file corrupted");
		return block_result::failed;
	}
	unsigned long src_len = get_be32(in.buf);
	in.consume(8); // compressed length and checksum (not checked)
	if (src_len == 0 || src_len > *dst_len || !in.top_up(src_len)) {
		error("file corrupted");
		return block_result::failed;
	}

	unsigned long tmp = *dst_len;
	if (src_len == *dst_len) {
		// A block that did not compress is stored.
		memcpy(out, in.buf, src_len);
	} else {
		int r = lzo1x_decompress_safe(in.buf, src_len, out, &tmp, nullptr);
		if (r != LZO_E_OK || *dst_len != tmp) {
			error("Compressed data violation");
			return block_result::failed;
		}
	}
	in.consume(src_len);
	*block_len = src_len + 12;
	return block_result::more;
}

} // namespace

extern "C" int unlzo(unsigned char *input, long in_len, decompress_fill_fn fill,
		     decompress_flush_fn flush, unsigned char *output, long *posp,
		     decompress_error_fn error)
{
	unsigned char *out_buf = output;
	long dummy;

	if (!posp)
		posp = &dummy;
	*posp = 0;

	if (!output) {
		if (!flush) {
			error("NULL output pointer and no flush function provided");
			return -1;
		}
		out_buf = static_cast<unsigned char *>(vmalloc(LZO_BLOCK_SIZE));
		if (!out_buf) {
			error("Could not allocate output buffer");
			return -1;
		}
	}
	ScopeExit free_out([&] {
		if (!output)
			vfree(out_buf);
	});

	lzo_input in{input, input, in_len, fill};
	if (input && fill) {
		error("Both input pointer and fill function provided, don't know what to do");
		return -1;
	} else if (!input) {
		if (!fill) {
			error("NULL input pointer and missing fill function");
			return -1;
		}
		in.buf = in.start = static_cast<unsigned char *>(vmalloc(LZO_IN_SIZE));
		if (!in.buf) {
			error("Could not allocate input buffer");
			return -1;
		}
	}
	ScopeExit free_in([&] {
		if (!input)
			vfree(in.start);
	});

	if (fill)
		in.read_header_area();
	const unsigned long skip = parse_header(in.buf, static_cast<unsigned long>(in.len));
	if (!skip) {
		error("invalid header");
		return -1;
	}
	in.consume(skip);
	*posp = static_cast<long>(skip);

	for (;;) {
		unsigned long dst_len, block_len;
		const block_result r = decode_block(in, out_buf, &dst_len, &block_len, error);
		if (r == block_result::failed)
			return -1;
		if (r == block_result::end) {
			*posp += static_cast<long>(block_len);
			return 0;
		}
		if (flush && flush(out_buf, dst_len) != static_cast<long>(dst_len))
			return -1;
		*posp += static_cast<long>(block_len);
		if (output)
			out_buf += dst_len;
	}
}
