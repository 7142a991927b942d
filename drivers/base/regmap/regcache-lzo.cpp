// The compressed register cache: the raw default block cut into eight
// blocks, each kept LZO1X-compressed and decompressed for every access,
// with one bitmap of the registers changed since start. It trades
// processor time for memory. All of it runs under the map's lock.
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/device.h>
#include <varno/lzo.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include "internal.h"
#include "regcache_rules.h"

namespace crules = regcache_rules;

namespace {

// The compressed buffer of a block is the worst case for a 4,096-byte
// input, or for the block's own size when it is larger (the compressor
// does not bound its output).
constexpr size_t lzo_min_dst = lzo1x_worst_compress(4096);

struct regcache_lzo_ctx {
	void *wmem; // the compressor's work area, shared by the map's blocks
	void *dst;
	const void *src;
	size_t src_len;
	size_t dst_len;
	size_t decompressed_size;
	unsigned long *sync_bmp; // shared by the map's blocks
	int sync_bmp_nbits;
};

struct regcache_lzo_ctx **lzo_blocks(struct regmap *map) { return static_cast<struct regcache_lzo_ctx **>(map->cache); }

size_t lzo_blksize(const struct regmap *map) { return crules::lzo_block_size(map->cache_size_raw, map->cache_word_size); }

size_t lzo_dst_size(size_t src_len)
{
	const size_t worst = lzo1x_worst_compress(src_len);
	return worst > lzo_min_dst ? worst : lzo_min_dst;
}

int regcache_lzo_compress(struct regcache_lzo_ctx *lzo_ctx)
{
	unsigned long compress_size = 0;
	const int ret = lzo1x_1_compress(static_cast<const unsigned char *>(lzo_ctx->src), lzo_ctx->src_len,
					 static_cast<unsigned char *>(lzo_ctx->dst), &compress_size, lzo_ctx->wmem);
	if (ret != LZO_E_OK || compress_size > lzo_ctx->dst_len)
		return -EINVAL;
	lzo_ctx->dst_len = compress_size;
	return 0;
}

int regcache_lzo_decompress(struct regcache_lzo_ctx *lzo_ctx)
{
	unsigned long dst_len = lzo_ctx->dst_len;
	const int ret = lzo1x_decompress_safe(static_cast<const unsigned char *>(lzo_ctx->src), lzo_ctx->src_len,
					      static_cast<unsigned char *>(lzo_ctx->dst), &dst_len, nullptr);
	if (ret != LZO_E_OK || dst_len != lzo_ctx->dst_len)
		return -EINVAL;
	return 0;
}

// gfp: the map's flags for allocations under its lock (reads and writes
// run there).
int regcache_lzo_compress_cache_block(struct regcache_lzo_ctx *lzo_ctx, gfp_t gfp)
{
	lzo_ctx->dst_len = lzo_dst_size(lzo_ctx->src_len);
	lzo_ctx->dst = kmalloc(lzo_ctx->dst_len, gfp);
	if (!lzo_ctx->dst) {
		lzo_ctx->dst_len = 0;
		return -ENOMEM;
	}
	return regcache_lzo_compress(lzo_ctx);
}

int regcache_lzo_decompress_cache_block(struct regcache_lzo_ctx *lzo_ctx, gfp_t gfp)
{
	lzo_ctx->dst_len = lzo_ctx->decompressed_size;
	// One byte at least, so that an empty block still gets a buffer.
	lzo_ctx->dst = kmalloc(lzo_ctx->dst_len ? lzo_ctx->dst_len : 1, gfp);
	if (!lzo_ctx->dst) {
		lzo_ctx->dst_len = 0;
		return -ENOMEM;
	}
	return regcache_lzo_decompress(lzo_ctx);
}

int regcache_lzo_exit(struct regmap *map)
{
	struct regcache_lzo_ctx **blocks = lzo_blocks(map);
	if (!blocks)
		return 0;
	// The bitmap and the work area are shared: freed once.
	if (blocks[0]) {
		kfree(blocks[0]->sync_bmp);
		vfree(blocks[0]->wmem);
	}
	for (unsigned int i = 0; i < crules::lzo_blocks; i++) {
		if (!blocks[i])
			continue;
		kfree(blocks[i]->dst);
		kfree(blocks[i]);
	}
	kfree(blocks);
	map->cache = nullptr;
	return 0;
}

int regcache_lzo_init(struct regmap *map)
{
	// Blocks of no size cannot hold registers, and their values must be
	// storable words.
	if (!map->cache_size_raw || !map->reg_defaults_raw || !regcache_block_storable(map))
		return -EINVAL;
	auto **blocks = static_cast<struct regcache_lzo_ctx **>(
		kcalloc(crules::lzo_blocks, sizeof(struct regcache_lzo_ctx *), GFP_KERNEL));
	if (!blocks)
		return -ENOMEM;
	map->cache = blocks;

	const unsigned int bmp_size = map->num_reg_defaults_raw;
	auto *sync_bmp = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(bmp_size), sizeof(unsigned long), GFP_KERNEL));
	void *wmem = vmalloc(LZO1X_1_MEM_COMPRESS);
	for (unsigned int i = 0; i < crules::lzo_blocks; i++)
		blocks[i] = static_cast<struct regcache_lzo_ctx *>(kzalloc(sizeof(struct regcache_lzo_ctx), GFP_KERNEL));
	bool all = sync_bmp && wmem;
	for (unsigned int i = 0; i < crules::lzo_blocks; i++)
		all = all && blocks[i];
	if (!all) {
		// The blocks do not hold the shared pieces yet.
		kfree(sync_bmp);
		vfree(wmem);
		regcache_lzo_exit(map);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < crules::lzo_blocks; i++) {
		blocks[i]->wmem = wmem;
		blocks[i]->sync_bmp = sync_bmp;
		blocks[i]->sync_bmp_nbits = static_cast<int>(bmp_size);
	}

	const size_t blksize = lzo_blksize(map);
	const auto *p = static_cast<const u8 *>(map->reg_defaults_raw);
	for (unsigned int i = 0; i < crules::lzo_blocks; i++) {
		const size_t len = crules::lzo_block_len(map->cache_size_raw, blksize, i);
		blocks[i]->src = p + (len ? blksize * i : 0);
		blocks[i]->src_len = len;
		const int ret = regcache_lzo_compress_cache_block(blocks[i], regmap_locked_gfp(map));
		if (ret) {
			regcache_lzo_exit(map);
			return ret;
		}
		blocks[i]->decompressed_size = len;
	}
	return 0;
}

// Where a register lives; false for a register outside the raw block,
// which the compressed cache cannot hold.
bool regcache_lzo_locate(struct regmap *map, unsigned int reg, crules::lzo_position *pos)
{
	*pos = crules::lzo_locate(reg, static_cast<unsigned int>(map->reg_stride), map->cache_word_size, lzo_blksize(map));
	return pos->index < map->num_reg_defaults_raw && pos->block < crules::lzo_blocks;
}

// Decompresses block into a new buffer the caller frees (lzo_ctx->dst),
// keeping the compressed block.
int regcache_lzo_open_block(struct regmap *map, struct regcache_lzo_ctx *lzo_ctx, void **compressed,
			    size_t *compressed_len)
{
	*compressed = lzo_ctx->dst;
	*compressed_len = lzo_ctx->dst_len;
	lzo_ctx->src = *compressed;
	lzo_ctx->src_len = *compressed_len;
	const int ret = regcache_lzo_decompress_cache_block(lzo_ctx, regmap_locked_gfp(map));
	if (ret) {
		kfree(lzo_ctx->dst);
		lzo_ctx->dst = *compressed;
		lzo_ctx->dst_len = *compressed_len;
	}
	return ret;
}

int regcache_lzo_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	crules::lzo_position pos;
	if (!regcache_lzo_locate(map, reg, &pos))
		return -EINVAL;
	struct regcache_lzo_ctx *lzo_ctx = lzo_blocks(map)[pos.block];
	void *compressed;
	size_t compressed_len;
	const int ret = regcache_lzo_open_block(map, lzo_ctx, &compressed, &compressed_len);
	if (ret)
		return ret;
	*value = regcache_get_val(map, lzo_ctx->dst, pos.pos);
	kfree(lzo_ctx->dst);
	lzo_ctx->dst = compressed;
	lzo_ctx->dst_len = compressed_len;
	return 0;
}

int regcache_lzo_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	crules::lzo_position pos;
	if (!regcache_lzo_locate(map, reg, &pos))
		return -EINVAL;
	struct regcache_lzo_ctx *lzo_ctx = lzo_blocks(map)[pos.block];
	void *compressed;
	size_t compressed_len;
	int ret = regcache_lzo_open_block(map, lzo_ctx, &compressed, &compressed_len);
	if (ret)
		return ret;
	void *tmp = lzo_ctx->dst;
	if (regcache_set_val(map, tmp, pos.pos, value)) {
		kfree(tmp);
		lzo_ctx->dst = compressed;
		lzo_ctx->dst_len = compressed_len;
		return 0;
	}
	lzo_ctx->src = tmp;
	lzo_ctx->src_len = lzo_ctx->dst_len;
	ret = regcache_lzo_compress_cache_block(lzo_ctx, regmap_locked_gfp(map));
	if (ret) {
		kfree(lzo_ctx->dst);
		kfree(tmp);
		lzo_ctx->dst = compressed;
		lzo_ctx->dst_len = compressed_len;
		return ret;
	}
	set_bit(pos.index, lzo_ctx->sync_bmp);
	kfree(compressed);
	kfree(tmp);
	return 0;
}

int regcache_lzo_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	struct regcache_lzo_ctx *lzo_ctx = lzo_blocks(map)[0];
	const unsigned int stride = static_cast<unsigned int>(map->reg_stride);
	unsigned long i;
	for_each_set_bit(i, lzo_ctx->sync_bmp, static_cast<unsigned long>(lzo_ctx->sync_bmp_nbits)) {
		const unsigned int reg = static_cast<unsigned int>(i) * stride;
		if (reg < min)
			continue;
		if (reg > max)
			break;
		// Raw and multi-register writes check only the writeable
		// predicate, so a register the write table refuses can be in
		// the cache; writing it back could only fail.
		if (!regmap_writeable(map, reg))
			continue;
		const int ret = regcache_sync_reg(map, reg);
		if (ret)
			return ret;
	}
	return 0;
}

} // namespace

constinit const struct regcache_ops regcache_lzo_ops = {
	.name = "lzo",
	.type = REGCACHE_COMPRESSED,
	.init = regcache_lzo_init,
	.exit = regcache_lzo_exit,
	.debugfs_init = nullptr,
	.read = regcache_lzo_read,
	.write = regcache_lzo_write,
	.sync = regcache_lzo_sync,
	.drop = nullptr,
};
