// zswap: a frontswap backend that compresses swap pages into a zbud pool.
// Each swap type has a tree of entries keyed by slot offset; when the pool
// outgrows its share of memory, zbud evicts its oldest pages through
// zswap_writeback_entry, which puts the page back in the swap cache and
// writes it to the swap device.
//
// Lock order: a page's lock, then a tree's lock. A tree's lock guards the
// tree and its entries' reference counts; compression and decompression
// run without it, an entry held by its reference.
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <asm/numa.h>
#include <varno/crypto.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/frontswap.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/moduleparam.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/radix-tree.h>
#include <varno/rbtree.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/swapops.h>
#include <varno/writeback.h>
#include <varno/zbud.h>

#include "zbud_rules.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "zswap."

// ---- Tunables and statistics -------------------------------------------------

namespace {

// Set on the boot command line only: zswap stays as start-up left it.
constinit bool zswap_enabled = false;
constinit char zswap_compressor_name[32] = "lzo";
constexpr const char *ZSWAP_COMPRESSOR_DEFAULT = "lzo";
} // namespace

// The pool's share of all RAM, in percent; writable at run time.
extern "C" {
constinit unsigned int zswap_max_pool_percent = 20;
}

module_param_named(enabled, zswap_enabled, bool, 0444);
module_param_string(compressor, zswap_compressor_name, sizeof(zswap_compressor_name), 0444);
module_param_named(max_pool_percent, zswap_max_pool_percent, uint, 0644);

extern "C" {
// Pool size in pages, refreshed after every store and free.
u64 zswap_pool_pages;
atomic_t zswap_stored_pages;
u64 zswap_pool_limit_hit;
u64 zswap_written_back_pages;
u64 zswap_reject_reclaim_fail;
u64 zswap_reject_compress_poor;
u64 zswap_reject_alloc_fail;
u64 zswap_reject_kmemcache_fail;
u64 zswap_duplicate_entry;
}

// ---- Compression ----------------------------------------------------------------

namespace {

// Room for the compressor's worst case on a page (which exceeds a page).
constexpr unsigned int ZSWAP_DSTMEM_SIZE = 2 * PAGE_SIZE;

constinit struct crypto_comp **zswap_comp_pcpu_tfms = nullptr;
DEFINE_PER_CPU(u8 *, zswap_dstmem);

enum class comp_op { compress, decompress };

// Runs on this processor's transform; the caller keeps preemption off.
int zswap_comp_op(comp_op op, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	struct crypto_comp *tfm = *this_cpu_ptr(zswap_comp_pcpu_tfms);
	return op == comp_op::compress ? crypto_comp_compress(tfm, src, slen, dst, dlen)
				       : crypto_comp_decompress(tfm, src, slen, dst, dlen);
}

void free_cpu_resources(unsigned long cpu)
{
	struct crypto_comp **tfm = per_cpu_ptr(zswap_comp_pcpu_tfms, cpu);
	if (*tfm) {
		crypto_free_comp(*tfm);
		*tfm = nullptr;
	}
	kfree(per_cpu(zswap_dstmem, cpu));
	per_cpu(zswap_dstmem, cpu) = nullptr;
}

int __zswap_cpu_notifier(unsigned long action, unsigned long cpu)
{
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE: {
		struct crypto_comp *tfm = crypto_alloc_comp(zswap_compressor_name, 0, 0);
		if (IS_ERR(tfm)) {
			pr_err("zswap: can't allocate compressor transform\n");
			return NOTIFY_BAD;
		}
		*per_cpu_ptr(zswap_comp_pcpu_tfms, cpu) = tfm;
		auto *dst = static_cast<u8 *>(kmalloc_node(ZSWAP_DSTMEM_SIZE, GFP_KERNEL, cpu_to_node(static_cast<int>(cpu))));
		if (!dst) {
			pr_err("zswap: can't allocate compressor buffer\n");
			crypto_free_comp(tfm);
			*per_cpu_ptr(zswap_comp_pcpu_tfms, cpu) = nullptr;
			return NOTIFY_BAD;
		}
		per_cpu(zswap_dstmem, cpu) = dst;
		break;
	}
	case CPU_EV_DEAD:
	case CPU_EV_UP_CANCELED:
		free_cpu_resources(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

int zswap_cpu_notifier(struct notifier_block *, unsigned long action, void *pcpu)
{
	return __zswap_cpu_notifier(action, reinterpret_cast<unsigned long>(pcpu));
}

constinit struct notifier_block zswap_cpu_notifier_block = {.notifier_call = zswap_cpu_notifier};

int zswap_cpu_init()
{
	cpu_maps_update_begin();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (__zswap_cpu_notifier(CPU_EV_UP_PREPARE, cpu) != NOTIFY_OK) {
			unsigned int undo;
			for_each_online_cpu(undo)
				__zswap_cpu_notifier(CPU_EV_UP_CANCELED, undo);
			cpu_maps_update_done();
			return -ENOMEM;
		}
	}
	__register_cpu_notifier(&zswap_cpu_notifier_block);
	cpu_maps_update_done();
	return 0;
}

int zswap_comp_init()
{
	if (!crypto_has_alg(zswap_compressor_name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK)) {
		pr_info("zswap: %s compressor not available\n", zswap_compressor_name);
		strlcpy(zswap_compressor_name, ZSWAP_COMPRESSOR_DEFAULT, sizeof(zswap_compressor_name));
		if (!crypto_has_alg(zswap_compressor_name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK))
			return -ENODEV;
	}
	pr_info("zswap: using %s compressor\n", zswap_compressor_name);
	zswap_comp_pcpu_tfms = alloc_percpu(struct crypto_comp *);
	if (!zswap_comp_pcpu_tfms)
		return -ENOMEM;
	return 0;
}

} // namespace

// ---- Entries and trees ------------------------------------------------------------

struct zswap_entry {
	struct rb_node rbnode;
	unsigned long offset;	// slot offset, the tree's key
	int refcount;		// the tree's lock
	unsigned int length;	// compressed bytes
	unsigned long handle;	// zbud handle of header and bytes
};

// Leads every stored object: whose slot the bytes belong to.
struct zswap_header {
	swp_entry_t swpentry;
};
static_assert(sizeof(zswap_header) == 8);

struct zswap_tree {
	struct rb_root rbroot;
	spinlock_t lock;
};

namespace {

constinit struct zswap_tree *zswap_trees[MAX_SWAP_AREAS] = {};
constinit struct zbud_pool *zswap_pool = nullptr;
constinit struct kmem_cache *zswap_entry_cache = nullptr;

void zswap_update_total_size() { zswap_pool_pages = zbud_get_pool_size(zswap_pool); }

struct zswap_entry *zswap_entry_cache_alloc(gfp_t gfp)
{
	auto *entry = static_cast<zswap_entry *>(kmem_cache_alloc(zswap_entry_cache, gfp));
	if (!entry)
		return nullptr;
	entry->refcount = 1;
	RB_CLEAR_NODE(&entry->rbnode);
	return entry;
}

struct zswap_entry *zswap_rb_search_locked(struct zswap_tree *tree, unsigned long offset)
{
	lockdep_assert_held(&tree->lock);
	struct rb_node *node = tree->rbroot.rb_node;
	while (node) {
		auto *entry = rb_entry(node, zswap_entry, rbnode);
		if (entry->offset > offset)
			node = node->rb_left;
		else if (entry->offset < offset)
			node = node->rb_right;
		else
			return entry;
	}
	return nullptr;
}

// -EEXIST, with *dupentry set, when the offset is taken.
int zswap_rb_insert_locked(struct zswap_tree *tree, struct zswap_entry *entry, struct zswap_entry **dupentry)
{
	lockdep_assert_held(&tree->lock);
	struct rb_node **link = &tree->rbroot.rb_node;
	struct rb_node *parent = nullptr;
	while (*link) {
		parent = *link;
		auto *myentry = rb_entry(parent, zswap_entry, rbnode);
		if (myentry->offset > entry->offset)
			link = &(*link)->rb_left;
		else if (myentry->offset < entry->offset)
			link = &(*link)->rb_right;
		else {
			*dupentry = myentry;
			return -EEXIST;
		}
	}
	rb_link_node(&entry->rbnode, parent, link);
	rb_insert_color(&entry->rbnode, &tree->rbroot);
	return 0;
}

void zswap_rb_erase_locked(struct zswap_tree *tree, struct zswap_entry *entry)
{
	lockdep_assert_held(&tree->lock);
	if (!RB_EMPTY_NODE(&entry->rbnode)) {
		rb_erase(&entry->rbnode, &tree->rbroot);
		RB_CLEAR_NODE(&entry->rbnode);
	}
}

// Frees the stored object and the entry: it must be out of its tree.
void zswap_free_entry(struct zswap_entry *entry)
{
	zbud_free(zswap_pool, entry->handle);
	kmem_cache_free(zswap_entry_cache, entry);
	atomic_dec(&zswap_stored_pages);
	zswap_update_total_size();
}

void zswap_entry_get_locked(struct zswap_tree *tree, struct zswap_entry *entry)
{
	lockdep_assert_held(&tree->lock);
	entry->refcount++;
}

// Drops one reference; the last one takes the entry out of the tree and
// frees it.
void zswap_entry_put_locked(struct zswap_tree *tree, struct zswap_entry *entry)
{
	lockdep_assert_held(&tree->lock);
	const int refcount = --entry->refcount;
	BUG_ON(refcount < 0);
	if (refcount == 0) {
		zswap_rb_erase_locked(tree, entry);
		zswap_free_entry(entry);
	}
}

struct zswap_entry *zswap_entry_find_get_locked(struct zswap_tree *tree, unsigned long offset)
{
	struct zswap_entry *entry = zswap_rb_search_locked(tree, offset);
	if (entry)
		zswap_entry_get_locked(tree, entry);
	return entry;
}

// ---- Writeback ------------------------------------------------------------------

enum class swap_cache_result { fail_nomem, exists, new_page };

// A swap-cache page for the entry, locked and new (to be filled), unless
// the entry's page is in the swap cache already (it is in use).
swap_cache_result zswap_get_swap_cache_page(swp_entry_t entry, struct page **retpage)
{
	bool added;
	*retpage = find_or_add_swap_cache_page(entry, GFP_KERNEL, &added);
	if (!*retpage)
		return swap_cache_result::fail_nomem;
	return added ? swap_cache_result::new_page : swap_cache_result::exists;
}

} // namespace

// zbud's eviction callback: decompresses the object into a new swap-cache
// page and starts its write to the device. The entry then leaves zswap;
// its slot's frontswap bit stays until the slot is freed, and a load
// finds no entry and reads the device.
extern "C" int zswap_writeback_entry(struct zbud_pool *pool, unsigned long handle)
{
	auto *zhdr = static_cast<zswap_header *>(zbud_map(pool, handle));
	const swp_entry_t swpentry = zhdr->swpentry;
	zbud_unmap(pool, handle);
	const unsigned int type = swp_type(swpentry);
	const unsigned long offset = swp_offset(swpentry);
	struct zswap_tree *tree = type < MAX_SWAP_AREAS ? zswap_trees[type] : nullptr;
	if (!tree)
		return 0;

	struct zswap_entry *entry;
	{
		SpinLockGuard guard(tree->lock);
		entry = zswap_entry_find_get_locked(tree, offset);
	}
	// Already invalidated.
	if (!entry)
		return 0;
	BUG_ON(offset != entry->offset);

	struct page *page;
	int ret = 0;
	switch (zswap_get_swap_cache_page(swpentry, &page)) {
	case swap_cache_result::fail_nomem:
		ret = -ENOMEM;
		break;
	case swap_cache_result::exists:
		// In use, perhaps being loaded right now.
		page_cache_release(page);
		ret = -EEXIST;
		break;
	case swap_cache_result::new_page: {
		unsigned int dlen = PAGE_SIZE;
		const u8 *src = static_cast<const u8 *>(zbud_map(pool, entry->handle)) + sizeof(zswap_header);
		u8 *dst = static_cast<u8 *>(page_address(page));
		int err;
		{
			PreemptDisableGuard on_this_cpu;
			err = zswap_comp_op(comp_op::decompress, src, entry->length, dst, &dlen);
		}
		zbud_unmap(pool, entry->handle);
		BUG_ON(err);
		BUG_ON(dlen != PAGE_SIZE);
		SetPageUptodate(page);
		// To the tail of the inactive list once written.
		SetPageReclaim(page);
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		__swap_writepage(page, &wbc, end_swap_bio_write);
		page_cache_release(page);
		zswap_written_back_pages++;
		break;
	}
	}

	SpinLockGuard guard(tree->lock);
	if (ret) {
		zswap_entry_put_locked(tree, entry);
		return ret;
	}
	// The tree's reference goes too, unless the entry was invalidated (or
	// replaced) meanwhile; its data is on its way to the device.
	const bool still_in_tree = zswap_rb_search_locked(tree, offset) == entry;
	zswap_entry_put_locked(tree, entry);
	if (still_in_tree)
		zswap_entry_put_locked(tree, entry);
	return 0;
}

// ---- Frontswap operations -----------------------------------------------------------

extern "C" int zswap_frontswap_store(unsigned int type, unsigned long offset, struct page *page)
{
	struct zswap_tree *tree = zswap_trees[type];
	if (!tree)
		return -ENODEV;

	if (static_cast<u64>(totalram_pages) * zswap_max_pool_percent / 100 < zswap_pool_pages) {
		zswap_pool_limit_hit++;
		if (zbud_reclaim_page(zswap_pool, 8)) {
			zswap_reject_reclaim_fail++;
			return -ENOMEM;
		}
	}

	struct zswap_entry *entry = zswap_entry_cache_alloc(GFP_KERNEL);
	if (!entry) {
		zswap_reject_kmemcache_fail++;
		return -ENOMEM;
	}

	unsigned long handle = 0;
	unsigned int dlen = ZSWAP_DSTMEM_SIZE;
	{
		// This processor's buffer holds the result until it is copied out.
		PreemptDisableGuard on_this_cpu;
		u8 *dst = *this_cpu_ptr(&zswap_dstmem);
		if (zswap_comp_op(comp_op::compress, static_cast<const u8 *>(page_address(page)), PAGE_SIZE, dst,
				  &dlen)) {
			kmem_cache_free(zswap_entry_cache, entry);
			return -EINVAL;
		}
		const int ret = zbud_alloc(zswap_pool, dlen + sizeof(zswap_header),
					   static_cast<gfp_t>(GFP_NORETRY) | GFP_NOWARN, &handle);
		if (ret) {
			if (ret == -ENOSPC)
				zswap_reject_compress_poor++;
			else
				zswap_reject_alloc_fail++;
			kmem_cache_free(zswap_entry_cache, entry);
			return ret;
		}
		auto *zhdr = static_cast<zswap_header *>(zbud_map(zswap_pool, handle));
		zhdr->swpentry = swp_entry(type, offset);
		memcpy(zhdr + 1, dst, dlen);
		zbud_unmap(zswap_pool, handle);
	}
	entry->offset = offset;
	entry->handle = handle;
	entry->length = dlen;

	{
		SpinLockGuard guard(tree->lock);
		struct zswap_entry *dupentry;
		while (zswap_rb_insert_locked(tree, entry, &dupentry) == -EEXIST) {
			zswap_duplicate_entry++;
			zswap_rb_erase_locked(tree, dupentry);
			zswap_entry_put_locked(tree, dupentry);
		}
	}
	atomic_inc(&zswap_stored_pages);
	zswap_update_total_size();
	return 0;
}

extern "C" int zswap_frontswap_load(unsigned int type, unsigned long offset, struct page *page)
{
	struct zswap_tree *tree = zswap_trees[type];
	if (!tree)
		return -1;
	struct zswap_entry *entry;
	{
		SpinLockGuard guard(tree->lock);
		entry = zswap_entry_find_get_locked(tree, offset);
	}
	// Written back: the device has it.
	if (!entry)
		return -1;

	unsigned int dlen = PAGE_SIZE;
	const u8 *src = static_cast<const u8 *>(zbud_map(zswap_pool, entry->handle)) + sizeof(zswap_header);
	int ret;
	{
		PreemptDisableGuard on_this_cpu;
		ret = zswap_comp_op(comp_op::decompress, src, entry->length, static_cast<u8 *>(page_address(page)),
				    &dlen);
	}
	zbud_unmap(zswap_pool, entry->handle);
	BUG_ON(ret);

	SpinLockGuard guard(tree->lock);
	zswap_entry_put_locked(tree, entry);
	return 0;
}

extern "C" void zswap_frontswap_invalidate_page(unsigned int type, unsigned long offset)
{
	struct zswap_tree *tree = zswap_trees[type];
	if (!tree)
		return;
	SpinLockGuard guard(tree->lock);
	struct zswap_entry *entry = zswap_rb_search_locked(tree, offset);
	if (!entry)
		return;
	zswap_rb_erase_locked(tree, entry);
	zswap_entry_put_locked(tree, entry);
}

extern "C" void zswap_frontswap_invalidate_area(unsigned int type)
{
	struct zswap_tree *tree = zswap_trees[type];
	if (!tree)
		return;
	{
		SpinLockGuard guard(tree->lock);
		struct rb_node *node = rb_first_postorder(&tree->rbroot);
		while (node) {
			struct rb_node *next = rb_next_postorder(node);
			zswap_free_entry(rb_entry(node, zswap_entry, rbnode));
			node = next;
		}
		tree->rbroot = RB_ROOT;
	}
	kfree(tree);
	zswap_trees[type] = nullptr;
}

extern "C" void zswap_frontswap_init(unsigned int type)
{
	auto *tree = static_cast<zswap_tree *>(kzalloc(sizeof(zswap_tree), GFP_KERNEL));
	if (!tree) {
		pr_err("zswap: alloc failed, zswap disabled for swap type %d\n", type);
		return;
	}
	tree->rbroot = RB_ROOT;
	spin_lock_init(&tree->lock);
	zswap_trees[type] = tree;
}

// Whether start-up brought zswap up (its pool exists).
extern "C" bool zswap_is_enabled(void) { return zswap_pool != nullptr; }

extern "C" {
struct zbud_ops zswap_zbud_ops = {.evict = zswap_writeback_entry};

struct frontswap_ops zswap_frontswap_ops = {
	.init = zswap_frontswap_init,
	.store = zswap_frontswap_store,
	.load = zswap_frontswap_load,
	.invalidate_page = zswap_frontswap_invalidate_page,
	.invalidate_area = zswap_frontswap_invalidate_area,
};
}

// ---- Start-up ---------------------------------------------------------------------

namespace {

constinit struct dentry *zswap_debugfs_root = nullptr;

int zswap_debugfs_init()
{
	if (!debugfs_initialized())
		return -ENODEV;
	zswap_debugfs_root = debugfs_create_dir("zswap", nullptr);
	if (!zswap_debugfs_root || IS_ERR(zswap_debugfs_root))
		return -ENOMEM;
	struct {
		const char *name;
		u64 *value;
	} const counters[] = {
		{"pool_limit_hit", &zswap_pool_limit_hit},
		{"reject_reclaim_fail", &zswap_reject_reclaim_fail},
		{"reject_alloc_fail", &zswap_reject_alloc_fail},
		{"reject_kmemcache_fail", &zswap_reject_kmemcache_fail},
		{"reject_compress_poor", &zswap_reject_compress_poor},
		{"written_back_pages", &zswap_written_back_pages},
		{"duplicate_entry", &zswap_duplicate_entry},
		{"pool_pages", &zswap_pool_pages},
	};
	for (const auto &c : counters)
		debugfs_create_u64(c.name, 0444, zswap_debugfs_root, c.value);
	debugfs_create_atomic_t("stored_pages", 0444, zswap_debugfs_root, &zswap_stored_pages);
	return 0;
}

int __init init_zswap()
{
	if (!zswap_enabled)
		return 0;
	pr_info("zswap: loading zswap\n");

	zswap_pool = zbud_create_pool(GFP_KERNEL, &zswap_zbud_ops);
	if (!zswap_pool) {
		pr_err("zswap: zbud pool creation failed\n");
		return -ENOMEM;
	}
	auto undo_pool = [] {
		zbud_destroy_pool(zswap_pool);
		zswap_pool = nullptr;
	};

	zswap_entry_cache = kmem_cache_create("zswap_entry", sizeof(zswap_entry), 0, 0, nullptr);
	if (!zswap_entry_cache) {
		pr_err("zswap: entry cache creation failed\n");
		undo_pool();
		return -ENOMEM;
	}
	auto undo_cache = [&] {
		kmem_cache_destroy(zswap_entry_cache);
		zswap_entry_cache = nullptr;
		undo_pool();
	};

	if (zswap_comp_init()) {
		pr_err("zswap: compressor initialization failed\n");
		undo_cache();
		return -ENOMEM;
	}
	if (zswap_cpu_init()) {
		pr_err("zswap: per-cpu initialization failed\n");
		free_percpu(zswap_comp_pcpu_tfms);
		zswap_comp_pcpu_tfms = nullptr;
		undo_cache();
		return -ENOMEM;
	}

	frontswap_register_ops(&zswap_frontswap_ops);
	if (zswap_debugfs_init())
		pr_warn("zswap: debugfs initialization failed\n");
	return 0;
}

} // namespace

late_initcall(init_zswap);
