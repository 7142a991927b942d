// Choosing the boot-archive decompressor from the first two bytes.
#include <varno/decompress/generic.h>
#include <varno/init.h>
#include <varno/printk.h>

namespace {

struct compress_format {
	unsigned char magic[2];
	const char *name;
	decompress_fn decompressor;
};

constinit const compress_format compressed_formats[] = {
	{{0x1f, 0x8b}, "gzip", gunzip},
	{{0x1f, 0x9e}, "gzip", gunzip},
	{{0x42, 0x5a}, "bzip2", bunzip2},
	{{0x5d, 0x00}, "lzma", unlzma},
	{{0xfd, 0x37}, "xz", unxz},
	{{0x89, 0x4c}, "lzo", unlzo},
	{{0x02, 0x21}, "lz4", unlz4},
};

} // namespace

extern "C" decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name)
{
	if (len < 2)
		return nullptr;
	pr_debug("Compressed data magic: %#.2x %#.2x\n", inbuf[0], inbuf[1]);
	for (const compress_format &cf : compressed_formats) {
		if (inbuf[0] == cf.magic[0] && inbuf[1] == cf.magic[1]) {
			if (name)
				*name = cf.name;
			return cf.decompressor;
		}
	}
	if (name)
		*name = nullptr;
	return nullptr;
}
