// gzip front end over the zlib library: raw inflate of the deflate data
// after the gzip header; the trailer is skipped unchecked.
#include <varno/decompress/generic.h>
#include <varno/init.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>

#include <zlib.h>

namespace {

constexpr unsigned long GZIP_IOBUF_SIZE = 16 * 1024;
constexpr unsigned long GZIP_WINDOW_SIZE = 32 * 1024;

long nofill(void *, unsigned long)
{
	return -1;
}

// zlib asks for its state and window through these; they come from the
// kernel's allocators (the window is larger than a page).
voidpf zlib_alloc(voidpf, uInt items, uInt size)
{
	unsigned long bytes = static_cast<unsigned long>(items) * size;
	if (bytes <= 4096)
		return kmalloc(bytes, GFP_KERNEL);
	return vmalloc(bytes);
}

void zlib_free(voidpf, voidpf address)
{
	kvfree(address);
}

} // namespace

extern "C" int gunzip(unsigned char *buf, long len, decompress_fill_fn fill,
		      decompress_flush_fn flush, unsigned char *out_buf, long *pos,
		      decompress_error_fn error)
{
	unsigned char *out = out_buf;
	if (flush) {
		out = static_cast<unsigned char *>(vmalloc(GZIP_WINDOW_SIZE));
		if (!out) {
			error("Out of memory while allocating output buffer");
			return -1;
		}
	}
	ScopeExit free_out([&] {
		if (flush)
			vfree(out);
	});

	unsigned char *zbuf = buf;
	if (!buf) {
		zbuf = static_cast<unsigned char *>(kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL));
		if (!zbuf) {
			error("Out of memory while allocating input buffer");
			return -1;
		}
	}
	ScopeExit free_in([&] {
		if (!buf)
			kfree(zbuf);
	});

	z_stream *strm = static_cast<z_stream *>(kzalloc(sizeof(*strm), GFP_KERNEL));
	if (!strm) {
		error("Out of memory while allocating z_stream");
		return -1;
	}
	ScopeExit free_strm([&] { kfree(strm); });
	strm->zalloc = zlib_alloc;
	strm->zfree = zlib_free;
	strm->opaque = Z_NULL;

	if (!fill)
		fill = nofill;
	if (len == 0)
		len = fill(zbuf, GZIP_IOBUF_SIZE);

	// Deflate inside a gzip member: 1F 8B 08, then the rest of the header.
	if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
		if (pos)
			*pos = 0;
		error("Not a gzip file");
		return -1;
	}

	strm->next_in = zbuf + 10;
	strm->avail_in = static_cast<uInt>(len - 10);
	// Only the file name of the optional fields is understood.
	if (zbuf[3] & 0x8) {
		do {
			if (strm->avail_in == 0) {
				error("header error");
				return -1;
			}
			--strm->avail_in;
		} while (*strm->next_in++);
	}
	unsigned long consumed = static_cast<unsigned long>(strm->next_in - zbuf);

	strm->next_out = out;
	strm->avail_out = flush ? GZIP_WINDOW_SIZE : 0xffffffffu;

	int ret = inflateInit2(strm, -MAX_WBITS);
	if (ret != Z_OK) {
		error("Out of memory while allocating workspace");
		return -1;
	}
	ScopeExit end_inflate([&] { inflateEnd(strm); });

	while (ret == Z_OK) {
		if (strm->avail_in == 0) {
			// Everything of the last buffer was taken: refill it.
			long got = fill(zbuf, GZIP_IOBUF_SIZE);
			if (got < 0) {
				error("read error");
				return -1;
			}
			strm->next_in = zbuf;
			strm->avail_in = static_cast<uInt>(got);
		}
		unsigned long before = strm->total_in;
		ret = inflate(strm, 0);
		consumed += strm->total_in - before;
		if (!flush && strm->avail_out == 0) {
			// The caller's buffer has room to the end of memory.
			strm->avail_out = 0xffffffffu;
		}
		if (flush && strm->next_out > out) {
			long l = strm->next_out - out;
			if (flush(out, l) != l) {
				error("write error");
				return -1;
			}
			strm->next_out = out;
			strm->avail_out = GZIP_WINDOW_SIZE;
		}
		if (ret == Z_BUF_ERROR && strm->avail_in == 0) {
			// More input is needed: the fill above decides.
			long got = fill(zbuf, GZIP_IOBUF_SIZE);
			if (got <= 0) {
				error(got < 0 ? "read error" : "uncompression error");
				return -1;
			}
			strm->next_in = zbuf;
			strm->avail_in = static_cast<uInt>(got);
			ret = Z_OK;
		}
	}

	if (ret != Z_STREAM_END) {
		error("uncompression error");
		return -1;
	}
	// The trailer: CRC and length, not checked.
	if (pos)
		*pos = static_cast<long>(consumed + 8);
	return 0;
}
