// The red-black tree register cache: blocks of consecutive registers,
// each with its values (in the map's wire format when it has one, so a
// run can be sent as it is) and a presence bitmap. Nearby registers join
// a block rather than making new ones; the block used last answers
// repeated accesses without a walk. All of it runs under the map's lock.
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/debugfs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "internal.h"
#include "regcache_rules.h"

namespace crules = regcache_rules;

namespace {

struct regcache_rbtree_node {
	void *block;			// blklen values of cache_word_size bytes
	unsigned long *cache_present;	// blklen bits, in whole words
	unsigned int base_reg;
	unsigned int blklen;
	struct rb_node node;
};

struct regcache_rbtree_ctx {
	struct rb_root root;
	struct regcache_rbtree_node *cached_rbnode;
};

struct regcache_rbtree_ctx *rbtree_ctx(struct regmap *map) { return static_cast<struct regcache_rbtree_ctx *>(map->cache); }

unsigned int stride_of(const struct regmap *map) { return static_cast<unsigned int>(map->reg_stride); }

unsigned int node_top(const struct regmap *map, const struct regcache_rbtree_node *rbnode)
{
	return crules::block_top(rbnode->base_reg, rbnode->blklen, stride_of(map));
}

struct regcache_rbtree_node *node_of(struct rb_node *node) { return rb_entry(node, struct regcache_rbtree_node, node); }

void regcache_rbtree_set_register(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int idx,
				  unsigned int val)
{
	set_bit(idx, rbnode->cache_present);
	regcache_set_val(map, rbnode->block, idx, val);
}

struct regcache_rbtree_node *regcache_rbtree_lookup(struct regmap *map, unsigned int reg)
{
	struct regcache_rbtree_ctx *ctx = rbtree_ctx(map);
	if (struct regcache_rbtree_node *rbnode = ctx->cached_rbnode) {
		if (reg >= rbnode->base_reg && reg <= node_top(map, rbnode))
			return rbnode;
	}
	struct rb_node *node = ctx->root.rb_node;
	while (node) {
		struct regcache_rbtree_node *rbnode = node_of(node);
		if (reg > node_top(map, rbnode)) {
			node = node->rb_right;
		} else if (reg < rbnode->base_reg) {
			node = node->rb_left;
		} else {
			ctx->cached_rbnode = rbnode;
			return rbnode;
		}
	}
	return nullptr;
}

// False when the block's base falls inside a block already there.
bool regcache_rbtree_insert(struct regmap *map, struct rb_root *root, struct regcache_rbtree_node *rbnode)
{
	struct rb_node **n = &root->rb_node, *parent = nullptr;
	while (*n) {
		struct regcache_rbtree_node *tmp = node_of(*n);
		parent = *n;
		if (rbnode->base_reg >= tmp->base_reg && rbnode->base_reg <= node_top(map, tmp))
			return false;
		n = rbnode->base_reg < tmp->base_reg ? &(*n)->rb_left : &(*n)->rb_right;
	}
	rb_link_node(&rbnode->node, parent, n);
	rb_insert_color(&rbnode->node, root);
	return true;
}

void regcache_rbtree_free_node(struct regcache_rbtree_node *rbnode)
{
	kfree(rbnode->cache_present);
	kfree(rbnode->block);
	kfree(rbnode);
}

// Grows a block to take reg. On an allocation failure the block keeps
// its span and presence bits (its value array may be the larger one).
int regcache_rbtree_insert_to_block(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int reg,
				    unsigned int value)
{
	const crules::growth g = crules::grow_block(rbnode->base_reg, node_top(map, rbnode), reg, stride_of(map));
	void *blk = krealloc(rbnode->block, static_cast<size_t>(g.blklen) * map->cache_word_size, regmap_locked_gfp(map));
	if (!blk)
		return -ENOMEM;
	rbnode->block = blk;

	unsigned long *present = rbnode->cache_present;
	const size_t old_words = BITS_TO_LONGS(rbnode->blklen);
	const size_t new_words = BITS_TO_LONGS(g.blklen);
	if (new_words > old_words) {
		present = static_cast<unsigned long *>(krealloc(present, new_words * sizeof(unsigned long), regmap_locked_gfp(map)));
		if (!present)
			return -ENOMEM;
		memset(present + old_words, 0, (new_words - old_words) * sizeof(unsigned long));
		rbnode->cache_present = present;
	}
	if (g.offset) {
		memmove(static_cast<u8 *>(blk) + static_cast<size_t>(g.offset) * map->cache_word_size, blk,
			static_cast<size_t>(rbnode->blklen) * map->cache_word_size);
		bitmap_shift_left(present, present, g.offset, g.blklen);
	}
	rbnode->blklen = g.blklen;
	rbnode->base_reg = g.base_reg;
	regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / stride_of(map), value);
	return 0;
}

// A new block for reg: the whole readable range it lies in when the map
// has a read table, else just the register.
struct regcache_rbtree_node *regcache_rbtree_node_alloc(struct regmap *map, unsigned int reg)
{
	const gfp_t gfp = regmap_locked_gfp(map);
	auto *rbnode = static_cast<struct regcache_rbtree_node *>(kzalloc(sizeof(struct regcache_rbtree_node), gfp));
	if (!rbnode)
		return nullptr;
	if (map->rd_table) {
		for (unsigned int i = 0; i < map->rd_table->n_yes_ranges; i++) {
			const struct regmap_range *range = &map->rd_table->yes_ranges[i];
			if (regmap_reg_in_ranges(reg, range, 1)) {
				rbnode->base_reg = range->range_min;
				rbnode->blklen = (range->range_max - range->range_min) / stride_of(map) + 1;
				break;
			}
		}
	}
	if (!rbnode->blklen) {
		rbnode->blklen = 1;
		rbnode->base_reg = reg;
	}
	rbnode->block = kmalloc(static_cast<size_t>(rbnode->blklen) * map->cache_word_size, gfp);
	rbnode->cache_present = static_cast<unsigned long *>(
		kcalloc(BITS_TO_LONGS(rbnode->blklen), sizeof(unsigned long), gfp));
	if (!rbnode->block || !rbnode->cache_present) {
		regcache_rbtree_free_node(rbnode);
		return nullptr;
	}
	return rbnode;
}

int regcache_rbtree_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	struct regcache_rbtree_ctx *ctx = rbtree_ctx(map);
	if (struct regcache_rbtree_node *rbnode = regcache_rbtree_lookup(map, reg)) {
		regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / stride_of(map), value);
		return 0;
	}

	// A block near enough costs less grown than a new block would.
	const crules::span window = crules::near_window(reg, crules::max_distance(stride_of(map), map->cache_word_size));
	for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
		struct regcache_rbtree_node *rbnode = node_of(node);
		if (!crules::block_overlaps(rbnode->base_reg, node_top(map, rbnode), window))
			continue;
		const int ret = regcache_rbtree_insert_to_block(map, rbnode, reg, value);
		if (ret)
			return ret;
		ctx->cached_rbnode = rbnode;
		return 0;
	}

	struct regcache_rbtree_node *rbnode = regcache_rbtree_node_alloc(map, reg);
	if (!rbnode)
		return -ENOMEM;
	if (!regcache_rbtree_insert(map, &ctx->root, rbnode)) {
		// The readable range starts inside a block already there: the
		// register (which lies in no block) gets a block of its own, so
		// that its value is kept.
		rbnode->base_reg = reg;
		rbnode->blklen = 1;
		bitmap_zero(rbnode->cache_present, 1);
		if (!regcache_rbtree_insert(map, &ctx->root, rbnode)) {
			regcache_rbtree_free_node(rbnode);
			return -EINVAL;
		}
	}
	regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / stride_of(map), value);
	ctx->cached_rbnode = rbnode;
	return 0;
}

int regcache_rbtree_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	struct regcache_rbtree_node *rbnode = regcache_rbtree_lookup(map, reg);
	if (!rbnode)
		return -ENOENT;
	const unsigned int idx = (reg - rbnode->base_reg) / stride_of(map);
	if (!test_bit(idx, rbnode->cache_present))
		return -ENOENT;
	*value = regcache_get_val(map, rbnode->block, idx);
	return 0;
}

int regcache_rbtree_exit(struct regmap *map)
{
	struct regcache_rbtree_ctx *ctx = rbtree_ctx(map);
	if (!ctx)
		return 0;
	while (struct rb_node *next = rb_first(&ctx->root)) {
		rb_erase(next, &ctx->root);
		regcache_rbtree_free_node(node_of(next));
	}
	kfree(ctx);
	map->cache = nullptr;
	return 0;
}

int regcache_rbtree_init(struct regmap *map)
{
	// Block values need a storable word: a map without value formatters
	// stores 1-, 2- or 4-byte integers only.
	if (!regcache_block_storable(map))
		return -EINVAL;
	auto *ctx = static_cast<struct regcache_rbtree_ctx *>(kzalloc(sizeof(struct regcache_rbtree_ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->root = RB_ROOT;
	map->cache = ctx;
	for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
		const int ret = regcache_rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
		if (ret) {
			regcache_rbtree_exit(map);
			return ret;
		}
	}
	return 0;
}

// Calls fn(block, indices) for each block [min, max] touches, in order.
template <typename Fn>
int regcache_rbtree_for_blocks(struct regmap *map, unsigned int min, unsigned int max, Fn fn)
{
	for (struct rb_node *node = rb_first(&rbtree_ctx(map)->root); node; node = rb_next(node)) {
		struct regcache_rbtree_node *rbnode = node_of(node);
		if (rbnode->base_reg > max)
			break;
		if (node_top(map, rbnode) < min)
			continue;
		const int ret = fn(rbnode, crules::sync_indices(rbnode->base_reg, rbnode->blklen, stride_of(map), min, max));
		if (ret)
			return ret;
	}
	return 0;
}

int regcache_rbtree_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	const int ret = regcache_rbtree_for_blocks(map, min, max, [map](struct regcache_rbtree_node *rbnode,
									 crules::index_range r) {
		return regcache_sync_block(map, rbnode->block, rbnode->cache_present, rbnode->base_reg, r.start, r.end);
	});
	if (ret)
		return ret;
	return regmap_async_complete(map);
}

int regcache_rbtree_drop(struct regmap *map, unsigned int min, unsigned int max)
{
	return regcache_rbtree_for_blocks(map, min, max, [](struct regcache_rbtree_node *rbnode, crules::index_range r) {
		bitmap_clear(rbnode->cache_present, r.start, static_cast<int>(r.end - r.start));
		return 0;
	});
}

// The "rbtree" debug file: the blocks and what they cost, read under the
// map's lock.
int rbtree_show(struct seq_file *s, void *)
{
	auto *map = static_cast<struct regmap *>(s->private_);
	RegmapLockGuard guard(map);
	struct regcache_rbtree_ctx *ctx = rbtree_ctx(map);
	if (!ctx || map->cache_ops != &regcache_rbtree_ops)
		return 0;
	size_t mem_size = sizeof(*ctx);
	int nodes = 0;
	unsigned int registers = 0;
	for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
		struct regcache_rbtree_node *n = node_of(node);
		mem_size += sizeof(*n) + static_cast<size_t>(n->blklen) * map->cache_word_size +
			    crules::presence_bytes(n->blklen);
		seq_printf(s, "%x-%x (%d)\n", n->base_reg, node_top(map, n), static_cast<int>(n->blklen));
		nodes++;
		registers += n->blklen;
	}
	const int average = nodes ? static_cast<int>(registers / static_cast<unsigned int>(nodes)) : 0;
	seq_printf(s, "%d nodes, %d registers, average %d registers, used %zu bytes\n", nodes,
		   static_cast<int>(registers), average, mem_size);
	return 0;
}

void rbtree_debugfs_init(struct regmap *map)
{
	debugfs_create_file("rbtree", 0400, map->debugfs, map, &single_show_data_fops<rbtree_show, inode_private_data>);
}

} // namespace

constinit const struct regcache_ops regcache_rbtree_ops = {
	.name = "rbtree",
	.type = REGCACHE_RBTREE,
	.init = regcache_rbtree_init,
	.exit = regcache_rbtree_exit,
	.debugfs_init = rbtree_debugfs_init,
	.read = regcache_rbtree_read,
	.write = regcache_rbtree_write,
	.sync = regcache_rbtree_sync,
	.drop = regcache_rbtree_drop,
};
