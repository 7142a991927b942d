// Front end for the legacy LZ4 frame over the LZ4 library: a magic word,
// then chunks of at most 8 MiB output, each preceded by its length.
#include <varno/byteorder.h>
#include <varno/decompress/generic.h>
#include <varno/init.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include <lz4.h>

namespace {

constexpr unsigned ARCHIVE_MAGICNUMBER = 0x184c2102;
constexpr unsigned long LZ4_CHUNK = 8 * 1024 * 1024;
// LZ4's bound for an incompressible chunk: n + n/255 + 16.
constexpr unsigned long LZ4_CHUNK_BOUND = LZ4_CHUNK + LZ4_CHUNK / 255 + 16;
static_assert(LZ4_CHUNK_BOUND == 8421520);

// Reads exactly count bytes through fill, which may hand over less per
// call; the result is what arrived.
long fill_exact(decompress_fill_fn fill, unsigned char *buf, unsigned long count)
{
	unsigned long got = 0;
	while (got < count) {
		long n = fill(buf + got, count - got);
		if (n <= 0)
			break;
		got += static_cast<unsigned long>(n);
	}
	return static_cast<long>(got);
}

} // namespace

extern "C" int unlz4(unsigned char *input, long in_len, decompress_fill_fn fill,
		     decompress_flush_fn flush, unsigned char *output, long *posp,
		     decompress_error_fn error)
{
	long dummy;
	if (!posp)
		posp = &dummy;
	*posp = 0;

	unsigned char *outp = output;
	if (!output) {
		if (!flush) {
			error("NULL output pointer and no flush function provided");
			return -1;
		}
		outp = static_cast<unsigned char *>(vmalloc(LZ4_CHUNK));
		if (!outp) {
			error("Could not allocate output buffer");
			return -1;
		}
	}
	ScopeExit free_out([&] {
		if (!output)
			vfree(outp);
	});

	if (input && fill) {
		error("Both input pointer and fill function provided,");
		return -1;
	}
	unsigned char *inp = input;
	if (!input) {
		if (!fill) {
			error("NULL input pointer and missing fill function");
			return -1;
		}
		inp = static_cast<unsigned char *>(vmalloc(LZ4_CHUNK_BOUND));
		if (!inp) {
			error("Could not allocate input buffer");
			return -1;
		}
	}
	unsigned char *const inp_start = inp;
	ScopeExit free_in([&] {
		if (!input)
			vfree(inp_start);
	});

	long size = in_len;
	if (fill) {
		size = fill_exact(fill, inp, 4);
		if (size < 4) {
			error("data corrupted");
			return -1;
		}
	}
	if (size < 4 || get_le32(inp) != ARCHIVE_MAGICNUMBER) {
		error("invalid header");
		return -1;
	}
	*posp += 4;
	if (!fill) {
		inp += 4;
		size -= 4;
	}

	for (;;) {
		if (fill) {
			size = fill_exact(fill, inp, 4);
			if (size == 0)
				return 0;
			// A short read of the length word ends the input.
			if (size < 4) {
				error("data corrupted");
				return -1;
			}
		} else if (size < 4) {
			// Trailing bytes too short for a length word.
			error("data corrupted");
			return -1;
		}
		unsigned long chunksize = get_le32(inp);
		if (!fill) {
			inp += 4;
			size -= 4;
		}
		*posp += 4;
		if (chunksize == ARCHIVE_MAGICNUMBER) {
			// A further concatenated stream.
			continue;
		}

		if (fill) {
			if (chunksize > LZ4_CHUNK_BOUND) {
				error("chunk length is longer than allocated");
				return -1;
			}
			long got = fill_exact(fill, inp, chunksize);
			// A short fill is corrupt input, never stale bytes.
			if (static_cast<unsigned long>(got) != chunksize) {
				error("data corrupted");
				return -1;
			}
		} else if (chunksize > static_cast<unsigned long>(size)) {
			error("data corrupted");
			return -1;
		}

		int dest_len = LZ4_decompress_safe(reinterpret_cast<const char *>(inp),
						   reinterpret_cast<char *>(outp),
						   static_cast<int>(chunksize), static_cast<int>(LZ4_CHUNK));
		if (dest_len < 0) {
			error("Decoding failed");
			return dest_len;
		}

		// A short flush fails without a message of its own.
		if (flush && flush(outp, static_cast<unsigned long>(dest_len)) != dest_len)
			return -1;
		if (output)
			outp += dest_len;
		*posp += static_cast<long>(chunksize);

		if (!fill) {
			size -= static_cast<long>(chunksize);
			if (size == 0)
				return 0;
			inp += chunksize;
		}
	}
}
