// xz front end over liblzma's .xz stream decoder.
#include <varno/decompress/generic.h>
#include <varno/init.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>

#include <cstddef>
#include <cstdint>

#include <lzma.h>

namespace {

constexpr unsigned long XZ_IOBUF_SIZE = 4096;

void *xz_alloc(void *, size_t nmemb, size_t size)
{
	unsigned long bytes = nmemb * size;
	if (size && bytes / size != nmemb)
		return nullptr;
	if (bytes <= 4096)
		return kmalloc(bytes, GFP_KERNEL);
	return vmalloc(bytes);
}

void xz_free(void *, void *ptr)
{
	kvfree(ptr);
}

constinit const lzma_allocator xz_allocator = {xz_alloc, xz_free, nullptr};

} // namespace

extern "C" int unxz(unsigned char *in, long in_size, decompress_fill_fn fill,
		    decompress_flush_fn flush, unsigned char *out, long *in_used,
		    decompress_error_fn error)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	strm.allocator = &xz_allocator;
	// One decoder serves both the single-call and the streaming use: the
	// dictionary is allocated to whatever size the stream names.
	lzma_ret ret = lzma_stream_decoder(&strm, UINT64_MAX, 0);
	if (ret != LZMA_OK) {
		error("XZ decompressor ran out of memory");
		return -1;
	}
	ScopeExit end_decoder([&] { lzma_end(&strm); });

	if (in_used)
		*in_used = 0;

	unsigned char *outbuf = out;
	if (flush) {
		outbuf = static_cast<unsigned char *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!outbuf) {
			error("XZ decompressor ran out of memory");
			return -1;
		}
		strm.avail_out = XZ_IOBUF_SIZE;
	} else {
		// The caller's buffer, without a known size.
		strm.avail_out = static_cast<size_t>(-1) - reinterpret_cast<unsigned long>(out);
	}
	ScopeExit free_out([&] {
		if (flush)
			kfree(outbuf);
	});
	strm.next_out = outbuf;

	unsigned char *const caller_in = in;
	if (!in) {
		in = static_cast<unsigned char *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!in) {
			error("XZ decompressor ran out of memory");
			return -1;
		}
	}
	ScopeExit free_in([&] {
		if (!caller_in)
			kfree(in);
	});
	strm.next_in = in;
	strm.avail_in = fill ? 0 : static_cast<size_t>(in_size);

	long used_before = 0;
	lzma_action action = fill ? LZMA_RUN : LZMA_FINISH;
	do {
		if (strm.avail_in == 0 && fill) {
			if (in_used)
				*in_used += static_cast<long>(strm.total_in) - used_before;
			used_before = static_cast<long>(strm.total_in);
			long got = fill(in, XZ_IOBUF_SIZE);
			if (got < 0) {
				ret = LZMA_BUF_ERROR;
				break;
			}
			if (got == 0)
				action = LZMA_FINISH;
			strm.next_in = in;
			strm.avail_in = static_cast<size_t>(got);
		}
		ret = lzma_code(&strm, action);
		if (flush && (strm.avail_out == 0 || (ret != LZMA_OK && strm.next_out != outbuf))) {
			long n = strm.next_out - outbuf;
			if (flush(outbuf, n) != n) {
				ret = LZMA_BUF_ERROR;
				break;
			}
			strm.next_out = outbuf;
			strm.avail_out = XZ_IOBUF_SIZE;
		}
	} while (ret == LZMA_OK);

	if (in_used)
		*in_used += static_cast<long>(strm.total_in) - used_before;

	switch (ret) {
	case LZMA_STREAM_END:
		return 0;
	case LZMA_MEM_ERROR:
	case LZMA_MEMLIMIT_ERROR:
		error("XZ decompressor ran out of memory");
		break;
	case LZMA_FORMAT_ERROR:
		error("Input is not in the XZ format (wrong magic bytes)");
		break;
	case LZMA_OPTIONS_ERROR:
		error("Input was encoded with settings that are not supported by this XZ decoder");
		break;
	case LZMA_DATA_ERROR:
	case LZMA_BUF_ERROR:
		error("XZ-compressed data is corrupt");
		break;
	default:
		error("Bug in the XZ decompressor");
		break;
	}
	return -1;
}

// /sys/module knows the decoder under its own name, not this file's. The
// host tests build this file without the module tree.
#ifndef VARNO_HOST_TEST
#include <varno/module.h>
__MODULE_VERSION("xz_dec", "1.0");
#endif
