// The slab allocator on a simulated node: bootstrap, cache geometry for
// the sizes that decide between on- and off-slab freelists, alignment,
// the kmalloc class for sizes at and around each boundary, constructors,
// bad frees and destroying busy caches. The allocator comes up once per
// process, after every test that needs it down has run.
#include <gtest/gtest.h>

#include "case_names.h"

#include <set>
#include <string>
#include <vector>

#include "kapi.h"
#include "simulated_node.h"

#include "kapi_rename_on.h"
#include <varno/jiffies.h>
#include <varno/ratelimit.h>
#include <varno/slab.h>
#include <varno/slab_def.h>
#include <varno/vmalloc.h>
#include "kapi_rename_off.h"

extern "C" {
extern int slab_max_order;
void kmem_cache_init(void);
void kmem_cache_init_late(void);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_possible(unsigned int cpu, bool possible);
struct kmem_cache *slab_object_cache(const void *objp);
// The kernel page tables, which area placement never walks.
pgd_t init_level4_pgt[PTRS_PER_PGD];
pteval_t __supported_pte_mask = ~0UL;
}


namespace {

void slab_up()
{
	static SimulatedNode *node;
	if (node)
		return;
	set_cpu_possible(0, true);
	set_cpu_online(0, true);
	node = new SimulatedNode({{8 * MiB, 12 * MiB}, {16 * MiB, 48 * MiB}});
	kmem_cache_init();
	kmem_cache_init_late();
	kernel_messages.clear();
}

struct geometry_case {
	const char *name;
	size_t size, align;
	unsigned long flags;
	unsigned int num, order;
	bool off_slab;
	size_t colour, freelist_size;
};

const geometry_case geometry_cases[] = {
	// One object fills the page: its one-byte freelist stays off-slab.
	{"page_sized", 4096, 0, 0, 1, 0, true, 0, 1},
	// 20 objects leave 96 bytes: the 24-byte freelist moves on-slab and
	// 72 bytes are left for one 64-byte colour step.
	{"two_hundred", 200, 8, 0, 20, 0, false, 1, 24},
	// 32 objects fill the page exactly: the freelist stays off-slab.
	{"one_twenty_eight", 128, 0, 0, 32, 0, true, 0, 32},
	// The smallest slot is 16 bytes; never more than 255 objects.
	{"one_byte", 1, 0, 0, 240, 0, false, 0, 240},
	// Objects larger than a page get the first order that holds one.
	{"sixteen_k", 16384, 0, 0, 1, 2, true, 0, 1},
	{"four_mib", 4 << 20, 0, 0, 1, 10, true, 0, 1},
};

class SlabGeometry : public ::testing::TestWithParam<geometry_case> {};

TEST_P(SlabGeometry, order_objects_and_freelist_place)
{
	slab_up();
	const geometry_case &c = GetParam();
	struct kmem_cache *s = kmem_cache_create(c.name, c.size, c.align, c.flags, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->num, c.num);
	EXPECT_EQ(s->gfporder, c.order);
	EXPECT_EQ((s->flags & CFLGS_OFF_SLAB) != 0, c.off_slab);
	EXPECT_EQ(s->colour, c.colour);
	EXPECT_EQ(s->freelist_size, c.freelist_size);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	std::memset(a, 0x11, c.size);
	std::memset(b, 0x22, c.size);
	EXPECT_EQ(static_cast<unsigned char *>(a)[c.size - 1], 0x11);
	kmem_cache_free(s, a);
	kmem_cache_free(s, b);
	kmem_cache_destroy(s);
	EXPECT_EQ(kernel_log().find("still has objects"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SlabGeometry, ::testing::ValuesIn(geometry_cases),
			 CaseName{});

TEST(SlabGeometry, objects_above_four_mib_are_refused)
{
	slab_up();
	EXPECT_EQ(kmem_cache_create("too_big", (4 << 20) + 8, 0, 0, nullptr), nullptr);
	EXPECT_NE(kernel_log().find("kmem_cache_create(too_big) failed with error -7"), std::string::npos);
}

TEST(SlabGeometry, larger_maximum_order_packs_small_objects_tighter)
{
	slab_up();
	slab_max_order = 1;
	// 1 KiB + 8 wastes more than an eighth of one page, not of two.
	struct kmem_cache *s = kmem_cache_create("max_order_one", 1032, 8, 0, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->gfporder, 1U);
	slab_max_order = 0;
	kmem_cache_destroy(s);
}

TEST(SlabAlignment, hardware_cache_alignment_halves_for_small_objects)
{
	slab_up();
	struct {
		size_t size;
		int align;
	} cases[] = {{30, 32}, {100, 64}, {8, 8}, {64, 64}};
	for (auto c : cases) {
		struct kmem_cache *s = kmem_cache_create("hwalign", c.size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->align, c.align) << c.size;
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0U);
		kmem_cache_free(s, p);
		kmem_cache_destroy(s);
	}
}

TEST(KmallocClasses, sizes_at_and_around_each_boundary)
{
	slab_up();
	struct {
		size_t size, cls;
	} cases[] = {{1, 32},     {32, 32},     {33, 64},     {64, 64},       {65, 96},      {96, 96},
		     {97, 128},   {128, 128},   {129, 192},   {192, 192},     {193, 256},    {256, 256},
		     {257, 512},  {4096, 4096}, {4097, 8192}, {1 << 20, 1 << 20}, {(1 << 20) + 1, 2 << 20},
		     {4 << 20, 4 << 20}};
	for (auto c : cases) {
		void *p = kmalloc(c.size, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << c.size;
		EXPECT_EQ(ksize(p), c.cls) << c.size;
		EXPECT_EQ(std::string(slab_object_cache(p)->name), "kmalloc-" + std::to_string(c.cls));
		kfree(p);
	}
	void *d = kmalloc(100, gfp_t{GFP_KERNEL} | GFP_DMA);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(std::string(slab_object_cache(d)->name), "dma-kmalloc-128");
	EXPECT_EQ(page_zonenum(virt_to_page(d)), ZONE_DMA);
	kfree(d);
	EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	host_warnings = 0;
	EXPECT_EQ(kmalloc((4 << 20) + 1, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmalloc((4 << 20) + 1, GFP_KERNEL), nullptr);
	EXPECT_EQ(host_warnings, 1) << "one warning per boot";
}

int ctor_calls;
void count_ctor(void *obj)
{
	ctor_calls++;
	std::memset(obj, 0x5a, 24);
}

// How many double frees the frees report. The report is rate-limited per
// call site and the tests before may have used up its burst, so the
// limit's interval is let pass first: then every report up to the burst
// shows.
template <typename Frees>
size_t double_frees_reported(Frees frees)
{
	jiffies = jiffies + DEFAULT_RATELIMIT_INTERVAL + 1;
	kernel_messages.clear();
	frees();
	const std::string log = kernel_log();
	size_t reports = 0;
	for (size_t at = log.find("slab: double free of"); at != std::string::npos;
	     at = log.find("slab: double free of", at + 1))
		reports++;
	return reports;
}

TEST(KmemCache, constructor_runs_once_per_object_of_a_new_slab)
{
	slab_up();
	ctor_calls = 0;
	struct kmem_cache *c = kmem_cache_create("test_ctor", 24, 0, 0, count_ctor);
	ASSERT_NE(c, nullptr);
	auto *a = static_cast<unsigned char *>(kmem_cache_alloc(c, GFP_KERNEL));
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(ctor_calls, static_cast<int>(c->num));
	EXPECT_EQ(a[23], 0x5a);
	kmem_cache_free(c, a);
	auto *b = static_cast<unsigned char *>(kmem_cache_alloc(c, GFP_KERNEL));
	EXPECT_EQ(b, a) << "the last object freed comes back first";
	EXPECT_EQ(ctor_calls, static_cast<int>(c->num)) << "a freed object is still constructed";
	EXPECT_EQ(b[0], 0x5a);
	kmem_cache_free(c, b);
	kmem_cache_destroy(c);
}

TEST(KmemCache, alignment_zeroing_and_bad_arguments)
{
	slab_up();
	struct kmem_cache *c = kmem_cache_create("test_align", 40, 256, SLAB_HWCACHE_ALIGN, nullptr);
	ASSERT_NE(c, nullptr);
	std::vector<void *> objs;
	for (int i = 0; i < 20; i++) {
		void *p = kmem_cache_zalloc(c, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0U);
		for (int k = 0; k < 40; k++)
			ASSERT_EQ(static_cast<unsigned char *>(p)[k], 0);
		std::memset(p, 0xee, 40);
		objs.push_back(p);
	}
	for (void *p : objs)
		kmem_cache_free(c, p);
	kmem_cache_destroy(c);

	EXPECT_EQ(kmem_cache_create("bad_align", 40, 24, 0, nullptr), nullptr);
	EXPECT_EQ(kmem_cache_create("too_big", 8 << 20, 0, 0, nullptr), nullptr);
	EXPECT_EQ(kmem_cache_create("empty", 0, 0, 0, nullptr), nullptr);
	EXPECT_DEATH(kmem_cache_create("must_exist", 8 << 20, 0, SLAB_PANIC, nullptr), "must_exist");
}

TEST(KmemCache, destroying_a_busy_cache_reports_and_keeps_it)
{
	slab_up();
	struct kmem_cache *c = kmem_cache_create("busy", 100, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	void *o = kmem_cache_alloc(c, GFP_KERNEL);
	kmem_cache_destroy(c);
	EXPECT_NE(kernel_log().find("kmem_cache_destroy busy: Slab cache still has objects"), std::string::npos);
	void *p = kmem_cache_alloc(c, GFP_KERNEL);
	EXPECT_NE(p, nullptr) << "the cache stays usable";
	kmem_cache_free(c, p);
	kmem_cache_free(c, o);
}

TEST(BadFree, double_free_foreign_pointer_and_interior_pointer_are_refused)
{
	slab_up();
	static int outside;
	kernel_messages.clear();
	kfree(&outside);
	EXPECT_NE(kernel_log().find("which no cache holds"), std::string::npos);
	auto *p = static_cast<char *>(kmalloc(64, GFP_KERNEL));
	kfree(p + 8);
	EXPECT_NE(kernel_log().find("inside an object of cache kmalloc-64"), std::string::npos);
	kfree(p);
	EXPECT_EQ(double_frees_reported([p] { kfree(p); }), 1U);
	std::set<void *> seen;
	for (int i = 0; i < 300; i++) {
		void *q = kmalloc(64, GFP_KERNEL);
		EXPECT_TRUE(seen.insert(q).second) << "an object is handed out twice";
	}
	for (void *q : seen)
		kfree(q);
}

// A cache whose objects carry no free mark: a constructed one keeps its
// free objects constructed, and the readers of an RCU-released one's slabs
// may still read a freed object.
struct unmarked_cache_case {
	const char *name;
	size_t size;
	unsigned long flags;
	void (*ctor)(void *);
	unsigned int least_num;
};

// Without a free mark and with no room at the end of its slabs for a free
// record, a cache keeps none, so every free searches for the object among
// the free ones; each index place in a slab's free list, and each object
// still in use, is tried.
TEST(BadFree, double_free_in_a_cache_without_room_for_a_free_record_is_found_at_every_free_list_place)
{
	slab_up();
	const unmarked_cache_case cases[] = {
		// 163 objects and their on-slab free list leave 16 bytes, short
		// of the record's three words; the free list spans several words.
		{"search_ctor", 24, 0, count_ctor, 17},
		// Objects that fill their page, their free lists off-slab.
		{"search_rcu", 128, SLAB_DESTROY_BY_RCU, nullptr, 2},
		{"search_ctor_1k", 1024, 0, count_ctor, 2},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		struct kmem_cache *c = kmem_cache_create(k.name, k.size, 0, k.flags, k.ctor);
		ASSERT_NE(c, nullptr);
		EXPECT_FALSE(c->flags & (CFLGS_FREE_RECORD | CFLGS_FREE_MARKS));
		ASSERT_GE(c->num, k.least_num);
		std::vector<void *> objs;
		for (unsigned int i = 0; i < c->num; i++) {
			void *p = kmem_cache_alloc(c, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			objs.push_back(p);
		}
		// The first object keeps its slab partly used; the others go back
		// to the slabs' free lists once the arrays are drained.
		EXPECT_EQ(double_frees_reported([&] {
				  for (size_t i = 1; i < objs.size(); i++)
					  kmem_cache_free(c, objs[i]);
			  }),
			  0U);
		kmem_cache_shrink(c);
		for (size_t i = 1; i < objs.size(); i++)
			EXPECT_EQ(double_frees_reported([&] { kmem_cache_free(c, objs[i]); }), 1U) << "object " << i;
		std::set<void *> seen;
		for (unsigned int i = 1; i < c->num; i++) {
			void *p = kmem_cache_alloc(c, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			EXPECT_TRUE(seen.insert(p).second) << "an object freed twice is handed out twice";
		}
		EXPECT_EQ(seen.count(objs[0]), 0U) << "an object in use was handed out";
		// Every object in use is freed once without a report.
		EXPECT_EQ(double_frees_reported([&] {
				  for (void *p : seen)
					  kmem_cache_free(c, p);
				  kmem_cache_free(c, objs[0]);
			  }),
			  0U);
		kmem_cache_destroy(c);
	}
}

// Caches without a free mark whose slabs have room for a free record.
const unmarked_cache_case free_record_cases[] = {
	{"record_ctor", 576, 0, count_ctor, 2},
	{"record_rcu", 576, SLAB_DESTROY_BY_RCU, nullptr, 2},
};

// A constructed or RCU-released cache whose slabs have room at their end
// keeps a bit per object that is set while the object is free: a second
// free is refused wherever the object waits (this processor's array or its
// slab's free list), so that it is never handed out twice, and no free of
// an object in use is reported.
TEST(BadFree, double_free_in_a_cache_with_a_free_record_is_refused_wherever_the_object_waits)
{
	slab_up();
	for (const auto &c : free_record_cases) {
		SCOPED_TRACE(c.name);
		struct kmem_cache *k = kmem_cache_create(c.name, c.size, 0, c.flags, c.ctor);
		ASSERT_NE(k, nullptr);
		ASSERT_TRUE(k->flags & CFLGS_FREE_RECORD);
		std::vector<void *> objs;
		for (unsigned int i = 0; i < 3 * k->num; i++)
			objs.push_back(kmem_cache_alloc(k, GFP_KERNEL));
		// objs[0] keeps its slab partly used; a neighbour of it goes back to
		// that slab's free list when the arrays are drained.
		void *neighbour = nullptr;
		for (size_t i = 1; i < objs.size() && !neighbour; i++)
			if (compound_head(virt_to_page(objs[i])) == compound_head(virt_to_page(objs[0])))
				neighbour = objs[i];
		ASSERT_NE(neighbour, nullptr);
		EXPECT_EQ(double_frees_reported([&] {
				  for (size_t i = 1; i < objs.size(); i++)
					  kmem_cache_free(k, objs[i]);
			  }),
			  0U)
			<< "an ordinary free is reported";
		EXPECT_EQ(double_frees_reported([&] { kmem_cache_free(k, objs.back()); }), 1U) << "on the array";
		kmem_cache_shrink(k);
		EXPECT_EQ(double_frees_reported([&] { kfree(neighbour); }), 1U) << "in its slab's free list";
		std::set<void *> seen{objs[0]};
		for (unsigned int i = 0; i < 3 * k->num; i++) {
			void *p = kmem_cache_alloc(k, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			EXPECT_TRUE(seen.insert(p).second) << "an object freed twice is handed out twice";
		}
		// Every object in use is freed once without a report.
		EXPECT_EQ(double_frees_reported([&] {
				  for (void *p : seen)
					  kmem_cache_free(k, p);
			  }),
			  0U);
		kmem_cache_destroy(k);
	}
}

// A zeroed object leaves its slab's free record as any other does: its
// free is an ordinary one, it is handed out again, and only a second free
// of it is refused.
TEST(BadFree, zeroed_object_of_a_cache_with_a_free_record_is_freed_as_any_other)
{
	slab_up();
	for (const auto &c : free_record_cases) {
		SCOPED_TRACE(c.name);
		struct kmem_cache *k = kmem_cache_create(c.name, c.size, 0, c.flags, c.ctor);
		ASSERT_NE(k, nullptr);
		ASSERT_TRUE(k->flags & CFLGS_FREE_RECORD);
		auto *z = static_cast<unsigned char *>(kmem_cache_zalloc(k, GFP_KERNEL));
		ASSERT_NE(z, nullptr);
		for (size_t i = 0; i < c.size; i++)
			ASSERT_EQ(z[i], 0) << "byte " << i;
		EXPECT_EQ(double_frees_reported([&] { kmem_cache_free(k, z); }), 0U);
		void *again = kmem_cache_alloc(k, GFP_KERNEL);
		EXPECT_EQ(again, z) << "the last object freed comes back first";
		EXPECT_EQ(double_frees_reported([&] { kmem_cache_free(k, again); }), 0U);
		EXPECT_EQ(double_frees_reported([&] { kmem_cache_free(k, again); }), 1U);
		kmem_cache_destroy(k);
	}
}

// Where a cache keeps a free record, the record (a bit per object in whole
// words at the end of the block) lies past the last object at every colour
// offset, the largest among them, so that no object shares a word with
// it; where it keeps none, its geometry left no room.
TEST(Slab, free_record_lies_past_the_last_object_at_every_colour_offset)
{
	slab_up();
	// Small objects whose records take two words, on-slab free lists with
	// and without colour, blocks of several pages with many colours; and
	// objects that leave less than a word, or nothing, of their block.
	const struct {
		size_t size;
		bool record;
	} cases[] = {
		{40, true},   {48, true},  {96, true},   {192, true},	{200, true},  {320, true},
		{576, true},  {700, true}, {1536, true}, {3000, true},	{9000, true}, {24, false},
		{32, false},  {256, false}, {1024, false}, {4096, false},
	};
	for (const auto &k : cases) {
		const std::string name = "record_" + std::to_string(k.size);
		SCOPED_TRACE(name);
		struct kmem_cache *c = kmem_cache_create(name.c_str(), k.size, 0, 0, count_ctor);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ((c->flags & CFLGS_FREE_RECORD) != 0, k.record);
		if (!(c->flags & CFLGS_FREE_RECORD)) {
			kmem_cache_destroy(c);
			continue;
		}
		const size_t block_size = PAGE_SIZE << c->gfporder;
		const size_t record_bytes = BITS_TO_LONGS(c->num) * sizeof(unsigned long);
		const size_t freelist_bytes = (c->flags & CFLGS_OFF_SLAB) ? 0 : c->freelist_size;
		// Each new slab takes the next colour offset: as many slabs as
		// there are offsets take them all.
		std::vector<void *> objs;
		std::set<struct page *> slabs;
		while (slabs.size() < std::max(c->colour, size_t{1})) {
			void *p = kmem_cache_alloc(c, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			objs.push_back(p);
			slabs.insert(compound_head(virt_to_page(p)));
		}
		size_t largest_offset = 0;
		for (struct page *slab : slabs) {
			auto *block = static_cast<char *>(page_address(slab));
			auto *objects = static_cast<char *>(slab->s_mem);
			const size_t offset = static_cast<size_t>(objects - block) - freelist_bytes;
			largest_offset = std::max(largest_offset, offset);
			EXPECT_LE(objects + c->num * c->size, block + block_size - record_bytes)
				<< "the slab at colour offset " << offset;
		}
		EXPECT_EQ(largest_offset, c->colour ? (c->colour - 1) * c->colour_off : 0);
		for (void *p : objs)
			kmem_cache_free(c, p);
		kmem_cache_destroy(c);
	}
}

TEST(Slab, many_objects_come_back_and_empty_slabs_are_released)
{
	slab_up();
	struct kmem_cache *c = kmem_cache_create("churn", 512, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	const unsigned long slab_pages_before = global_page_state(NR_SLAB_UNRECLAIMABLE);
	std::vector<void *> objs;
	for (int i = 0; i < 5000; i++)
		objs.push_back(kmem_cache_alloc(c, GFP_KERNEL));
	EXPECT_GE(global_page_state(NR_SLAB_UNRECLAIMABLE), slab_pages_before + 5000 / 8);
	for (void *o : objs)
		kmem_cache_free(c, o);
	EXPECT_EQ(kmem_cache_shrink(c), 0);
	struct kmem_cache_node *n = c->node[0];
	EXPECT_TRUE(list_empty(&n->slabs_full));
	EXPECT_TRUE(list_empty(&n->slabs_partial));
	EXPECT_TRUE(list_empty(&n->slabs_free));
	EXPECT_EQ(n->free_objects, 0U);
	kmem_cache_destroy(c);
}

TEST(Utilities, duplication_and_resizing)
{
	slab_up();
	EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
	char *s = kstrndup("abcdef", 3, GFP_KERNEL);
	EXPECT_STREQ(s, "abc");
	auto *same = static_cast<char *>(krealloc(s, 8, GFP_KERNEL));
	EXPECT_EQ(same, s) << "fits in the same object";
	auto *moved = static_cast<char *>(__krealloc(s, 100, GFP_KERNEL));
	ASSERT_NE(moved, s);
	EXPECT_STREQ(moved, "abc");
	EXPECT_STREQ(s, "abc") << "__krealloc never frees the old block";
	kfree(s);
	EXPECT_EQ(krealloc(moved, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	char *f = kasprintf(GFP_KERNEL, "%s-%d", "kmalloc", 96);
	EXPECT_STREQ(f, "kmalloc-96");
	kzfree(f);
	kvfree(nullptr);
}

// ---- vmalloc space ----------------------------------------------------------

void vmalloc_up()
{
	static bool up;
	slab_up();
	if (!up)
		vmalloc_init();
	up = true;
}

unsigned long addr_of(const vm_struct *vm) { return reinterpret_cast<unsigned long>(vm->addr); }

constexpr unsigned long vmalloc_top = VMALLOC_END + 1;
constexpr unsigned long page = 4096;

// Boot registrations, in any order, come out of vmlist by address, which
// is the order the area allocator takes them over in.
TEST(VmArea, early_registrations_are_kept_in_address_order)
{
	vm_struct *const saved = vmlist;
	vmlist = nullptr;
	vm_struct high{}, low{}, middle{};
	high.addr = reinterpret_cast<void *>(VMALLOC_START + 8 * page);
	high.size = 2 * page;
	low.addr = reinterpret_cast<void *>(VMALLOC_START);
	low.size = page;
	middle.addr = reinterpret_cast<void *>(VMALLOC_START + 4 * page);
	middle.size = 4 * page; // ends where high starts
	for (vm_struct *vm : {&high, &low, &middle})
		vm_area_add_early(vm);
	EXPECT_EQ(vmlist, &low);
	EXPECT_EQ(low.next, &middle);
	EXPECT_EQ(middle.next, &high);
	EXPECT_EQ(high.next, nullptr);
	vmlist = saved;
}

TEST(VmArea, areas_follow_each_other_with_guard_pages_and_ioremap_alignment)
{
	vmalloc_up();
	vm_struct *a = get_vm_area(3 * page, VM_ALLOC);
	vm_struct *b = get_vm_area(page, VM_ALLOC);
	ASSERT_TRUE(a && b);
	EXPECT_GE(addr_of(a), VMALLOC_START);
	EXPECT_EQ(a->size, 4 * page) << "a trailing guard page";
	EXPECT_EQ(addr_of(b), addr_of(a) + 4 * page);

	// An I/O area of 5 pages is aligned to the power of two above it.
	vm_struct *c = get_vm_area(5 * page, VM_IOREMAP);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(addr_of(c) % (8 * page), 0u);
	EXPECT_GE(addr_of(c), addr_of(b) + 2 * page);

	// A freed area keeps its addresses until the lazy purge.
	const unsigned long b_addr = addr_of(b);
	free_vm_area(b);
	vm_struct *d = get_vm_area(page, VM_ALLOC);
	ASSERT_NE(d, nullptr);
	EXPECT_NE(addr_of(d), b_addr);
	purge_vmap_area_lazy();
	vm_struct *e = get_vm_area(page, VM_ALLOC);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(addr_of(e), b_addr) << "first fit takes the purged hole";

	// A range start is honoured and aligned.
	vm_struct *f = __get_vm_area(page, VM_ALLOC, VMALLOC_START + 0x10000000UL + 123, vmalloc_top);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(addr_of(f), VMALLOC_START + 0x10000000UL + page);

	for (vm_struct *vm : {a, c, d, e, f})
		free_vm_area(vm);
	purge_vmap_area_lazy();
}

TEST(VmArea, per_cpu_groups_keep_their_offsets_and_are_placed_top_down)
{
	vmalloc_up();
	constexpr unsigned long MiB = 1UL << 20;
	const unsigned long offsets[] = {0, 4 * MiB};
	const size_t sizes[] = {2 * MiB, 2 * MiB};

	vm_struct **first = pcpu_get_vm_areas(offsets, sizes, 2, 2 * MiB);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(addr_of(first[1]) - addr_of(first[0]), 4 * MiB);
	EXPECT_EQ(addr_of(first[1]) + 2 * MiB, vmalloc_top) << "at the top of the range";
	EXPECT_EQ(first[0]->size, 2 * MiB);
	EXPECT_EQ(first[0]->flags, static_cast<unsigned long>(VM_ALLOC));
	EXPECT_EQ(find_vm_area(first[1]->addr), first[1]);

	// The next group fits around the first one, below its last area.
	vm_struct **second = pcpu_get_vm_areas(offsets, sizes, 2, 2 * MiB);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(addr_of(second[1]) - addr_of(second[0]), 4 * MiB);
	EXPECT_LT(addr_of(second[1]), addr_of(first[1]));
	for (vm_struct *x : {first[0], first[1]})
		for (vm_struct *y : {second[0], second[1]})
			EXPECT_TRUE(addr_of(x) + 2 * MiB <= addr_of(y) || addr_of(y) + 2 * MiB <= addr_of(x));

	// Once both are gone and purged, the top is free again.
	pcpu_free_vm_areas(second, 2);
	pcpu_free_vm_areas(first, 2);
	purge_vmap_area_lazy();
	vm_struct **third = pcpu_get_vm_areas(offsets, sizes, 2, 2 * MiB);
	ASSERT_NE(third, nullptr);
	EXPECT_EQ(addr_of(third[1]) + 2 * MiB, vmalloc_top);
	pcpu_free_vm_areas(third, 2);
	purge_vmap_area_lazy();

	// A span beyond the range warns and gives nothing.
	const int warnings = host_warnings;
	const size_t huge[] = {VMALLOC_SIZE + 2 * MiB};
	const unsigned long zero[] = {0};
	EXPECT_EQ(pcpu_get_vm_areas(zero, huge, 1, 2 * MiB), nullptr);
	EXPECT_EQ(host_warnings, warnings + 1);
	// Requested areas that overlap are a bug.
	const unsigned long overlapping[] = {0, 1 * MiB};
	EXPECT_DEATH(pcpu_get_vm_areas(overlapping, sizes, 2, 1 * MiB), "");
}

} // namespace
