// lzop file front end over the LZO library's safe LZO1X decompressor.
#include <varno/decompress/generic.h>
#include <varno/init.h>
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

inline unsigned get_be16(const unsigned char *p)
{
	return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

inline unsigned get_be32(const unsigned char *p)
{
	return (static_cast<unsigned>(p[0]) << 24) | (static_cast<unsigned>(p[1]) << 16) |
	       (static_cast<unsigned>(p[2]) << 8) | p[3];
}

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

} // namespace

extern "C" int unlzo(unsigned char *input, long in_len, decompress_fill_fn fill,
		     decompress_flush_fn flush, unsigned char *output, long *posp,
		     decompress_error_fn error)
{
	int ret = -1;
	unsigned char *in_buf = input;
	unsigned char *in_buf_save = nullptr;
	unsigned char *out_buf = output;
	unsigned long skip;
	long dummy;

	if (!posp)
		posp = &dummy;
	*posp = 0;

	if (output) {
		out_buf = output;
	} else if (!flush) {
		error("NULL output pointer and no flush function provided");
		return -1;
	} else {
		out_buf = static_cast<unsigned char *>(vmalloc(LZO_BLOCK_SIZE));
		if (!out_buf) {
			error("Could not allocate output buffer");
			return -1;
		}
	}

	if (input && fill) {
		error("Both input pointer and fill function provided, don't know what to do");
		goto exit_1;
	} else if (input) {
		in_buf = input;
	} else if (!fill) {
		error("NULL input pointer and missing fill function");
		goto exit_1;
	} else {
		in_buf = static_cast<unsigned char *>(vmalloc(LZO_IN_SIZE));
		if (!in_buf) {
			error("Could not allocate input buffer");
			goto exit_1;
		}
	}
	in_buf_save = in_buf;

	if (fill) {
		// The header is read to the back of the buffer, where the first
		// top-up below moves what is left of it to the front.
		in_buf += HEADER_SIZE_MAX;
		in_len = 0;
		while (in_len < static_cast<long>(HEADER_SIZE_MAX)) {
			long got = fill(in_buf + in_len, HEADER_SIZE_MAX - static_cast<unsigned long>(in_len));
			if (got <= 0)
				break;
			in_len += got;
		}
	}

	skip = parse_header(in_buf, static_cast<unsigned long>(in_len));
	if (!skip) {
		error("invalid header");
		goto exit_2;
	}
	in_buf += skip;
	in_len -= static_cast<long>(skip);
	*posp = static_cast<long>(skip);

	for (;;) {
		// Tops the input up to need bytes when a fill function exists.
		auto top_up = [&](unsigned long need) {
			if (fill && static_cast<unsigned long>(in_len) < need) {
				if (in_len > 0)
					memmove(in_buf_save, in_buf, static_cast<size_t>(in_len));
				in_buf = in_buf_save;
				// Fill may hand over less than asked: go on until
				// enough is there or the input ends.
				while (static_cast<unsigned long>(in_len) < need) {
					long got = fill(in_buf + in_len, LZO_IN_SIZE - static_cast<unsigned long>(in_len));
					if (got <= 0)
						break;
					in_len += got;
				}
			}
		};

		top_up(4);
		if (in_len < 4) {
			error("file corrupted");
			goto exit_2;
		}
		unsigned long dst_len = get_be32(in_buf);
		in_buf += 4;
		in_len -= 4;
		if (dst_len == 0) {
			// The end-of-stream marker.
			*posp += 4;
			break;
		}
		if (dst_len > LZO_BLOCK_SIZE) {
			error("dest len longer than block size");
			goto exit_2;
		}

		top_up(8);
		if (in_len < 8) {
			error("file corrupted");
			goto exit_2;
		}
		unsigned long src_len = get_be32(in_buf);
		in_buf += 8; // compressed length and checksum (not checked)
		in_len -= 8;
		if (src_len == 0 || src_len > dst_len) {
			error("file corrupted");
			goto exit_2;
		}

		top_up(src_len);
		if (static_cast<unsigned long>(in_len) < src_len) {
			error("file corrupted");
			goto exit_2;
		}

		unsigned long tmp = dst_len;
		if (src_len == dst_len) {
			// A block that did not compress is stored.
			memcpy(out_buf, in_buf, src_len);
		} else {
			int r = lzo1x_decompress_safe(in_buf, src_len, out_buf, &tmp, nullptr);
			if (r != LZO_E_OK || dst_len != tmp) {
				error("Compressed data violation");
				goto exit_2;
			}
		}

		if (flush && flush(out_buf, dst_len) != static_cast<long>(dst_len))
			goto exit_2;
		if (output)
			out_buf += dst_len;

		*posp += static_cast<long>(src_len + 12);
		in_buf += src_len;
		in_len -= static_cast<long>(src_len);
	}
	ret = 0;

exit_2:
	if (!input)
		vfree(in_buf_save);
exit_1:
	if (!output)
		vfree(out_buf);
	return ret;
}
