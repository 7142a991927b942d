// The allocators' trace events (system "kmem"): the hooks the slab and
// page allocators call, the record layout of each event class with the
// function that fills it, and the decoding of allocation flags the text
// form uses. Records start with the tracing header; their layouts are
// seen by user space, hence the asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>
#include <varno/types.h>

struct page;

extern "C" {
extern struct tracepoint __tracepoint_kmalloc;
extern struct tracepoint __tracepoint_kmem_cache_alloc;
extern struct tracepoint __tracepoint_kmalloc_node;
extern struct tracepoint __tracepoint_kmem_cache_alloc_node;
extern struct tracepoint __tracepoint_kfree;
extern struct tracepoint __tracepoint_kmem_cache_free;
extern struct tracepoint __tracepoint_mm_page_free;
extern struct tracepoint __tracepoint_mm_page_free_batched;
extern struct tracepoint __tracepoint_mm_page_alloc;
extern struct tracepoint __tracepoint_mm_page_alloc_zone_locked;
extern struct tracepoint __tracepoint_mm_page_pcpu_drain;
extern struct tracepoint __tracepoint_mm_page_alloc_extfrag;
}

// (call site, object, bytes requested, bytes allocated, flags)
inline constexpr tracepoint_event<__tracepoint_kmalloc, unsigned long, const void *, size_t, size_t, gfp_t> trace_kmalloc;
inline constexpr tracepoint_event<__tracepoint_kmem_cache_alloc, unsigned long, const void *, size_t, size_t, gfp_t>
	trace_kmem_cache_alloc;
// (as above, then the node asked for)
inline constexpr tracepoint_event<__tracepoint_kmalloc_node, unsigned long, const void *, size_t, size_t, gfp_t, int>
	trace_kmalloc_node;
inline constexpr tracepoint_event<__tracepoint_kmem_cache_alloc_node, unsigned long, const void *, size_t, size_t,
				  gfp_t, int>
	trace_kmem_cache_alloc_node;
// (call site, object)
inline constexpr tracepoint_event<__tracepoint_kfree, unsigned long, const void *> trace_kfree;
inline constexpr tracepoint_event<__tracepoint_kmem_cache_free, unsigned long, const void *> trace_kmem_cache_free;
// (page, order)
inline constexpr tracepoint_event<__tracepoint_mm_page_free, struct page *, unsigned int> trace_mm_page_free;
// (page, cold)
inline constexpr tracepoint_event<__tracepoint_mm_page_free_batched, struct page *, int> trace_mm_page_free_batched;
// (page, order, flags, migrate type)
inline constexpr tracepoint_event<__tracepoint_mm_page_alloc, struct page *, unsigned int, gfp_t, int>
	trace_mm_page_alloc;
// (page, order, migrate type)
inline constexpr tracepoint_event<__tracepoint_mm_page_alloc_zone_locked, struct page *, unsigned int, int>
	trace_mm_page_alloc_zone_locked;
inline constexpr tracepoint_event<__tracepoint_mm_page_pcpu_drain, struct page *, unsigned int, int>
	trace_mm_page_pcpu_drain;
// (page, alloc order, fallback order, alloc migrate type, fallback migrate
// type, change of ownership)
inline constexpr tracepoint_event<__tracepoint_mm_page_alloc_extfrag, struct page *, int, int, int, int, int>
	trace_mm_page_alloc_extfrag;

// Record layouts (event classes).

struct kmem_alloc_record {
	struct trace_entry ent;
	unsigned long call_site;
	const void *ptr;
	size_t bytes_req;
	size_t bytes_alloc;
	gfp_t gfp_flags;

	void assign(unsigned long site, const void *p, size_t req, size_t alloc, gfp_t flags)
	{
		call_site = site;
		ptr = p;
		bytes_req = req;
		bytes_alloc = alloc;
		gfp_flags = flags;
	}
};
static_assert(__builtin_offsetof(kmem_alloc_record, call_site) == 8);
static_assert(__builtin_offsetof(kmem_alloc_record, ptr) == 16);
static_assert(__builtin_offsetof(kmem_alloc_record, bytes_req) == 24);
static_assert(__builtin_offsetof(kmem_alloc_record, bytes_alloc) == 32);
static_assert(__builtin_offsetof(kmem_alloc_record, gfp_flags) == 40);

struct kmem_alloc_node_record {
	struct trace_entry ent;
	unsigned long call_site;
	const void *ptr;
	size_t bytes_req;
	size_t bytes_alloc;
	gfp_t gfp_flags;
	int node;

	void assign(unsigned long site, const void *p, size_t req, size_t alloc, gfp_t flags, int n)
	{
		call_site = site;
		ptr = p;
		bytes_req = req;
		bytes_alloc = alloc;
		gfp_flags = flags;
		node = n;
	}
};
static_assert(__builtin_offsetof(kmem_alloc_node_record, gfp_flags) == 40);
static_assert(__builtin_offsetof(kmem_alloc_node_record, node) == 44);

struct kmem_free_record {
	struct trace_entry ent;
	unsigned long call_site;
	const void *ptr;

	void assign(unsigned long site, const void *p)
	{
		call_site = site;
		ptr = p;
	}
};
static_assert(__builtin_offsetof(kmem_free_record, ptr) == 16);
static_assert(sizeof(kmem_free_record) == 24);

struct mm_page_free_record {
	struct trace_entry ent;
	struct page *page;
	unsigned int order;

	void assign(struct page *p, unsigned int o)
	{
		page = p;
		order = o;
	}
};
static_assert(__builtin_offsetof(mm_page_free_record, page) == 8);
static_assert(__builtin_offsetof(mm_page_free_record, order) == 16);

struct mm_page_free_batched_record {
	struct trace_entry ent;
	struct page *page;
	int cold;

	void assign(struct page *p, int c)
	{
		page = p;
		cold = c;
	}
};
static_assert(__builtin_offsetof(mm_page_free_batched_record, cold) == 16);

struct mm_page_alloc_record {
	struct trace_entry ent;
	struct page *page;
	unsigned int order;
	gfp_t gfp_flags;
	int migratetype;

	void assign(struct page *p, unsigned int o, gfp_t flags, int mt)
	{
		page = p;
		order = o;
		gfp_flags = flags;
		migratetype = mt;
	}
};
static_assert(__builtin_offsetof(mm_page_alloc_record, order) == 16);
static_assert(__builtin_offsetof(mm_page_alloc_record, gfp_flags) == 20);
static_assert(__builtin_offsetof(mm_page_alloc_record, migratetype) == 24);

// mm_page: mm_page_alloc_zone_locked and mm_page_pcpu_drain.
struct mm_page_record {
	struct trace_entry ent;
	struct page *page;
	unsigned int order;
	int migratetype;

	void assign(struct page *p, unsigned int o, int mt)
	{
		page = p;
		order = o;
		migratetype = mt;
	}
};
static_assert(__builtin_offsetof(mm_page_record, order) == 16);
static_assert(__builtin_offsetof(mm_page_record, migratetype) == 20);

struct mm_page_alloc_extfrag_record {
	struct trace_entry ent;
	struct page *page;
	int alloc_order;
	int fallback_order;
	int alloc_migratetype;
	int fallback_migratetype;
	int change_ownership;

	void assign(struct page *p, int ao, int fo, int amt, int fmt, int change)
	{
		page = p;
		alloc_order = ao;
		fallback_order = fo;
		alloc_migratetype = amt;
		fallback_migratetype = fmt;
		change_ownership = change;
	}
};
static_assert(__builtin_offsetof(mm_page_alloc_extfrag_record, alloc_order) == 16);
static_assert(__builtin_offsetof(mm_page_alloc_extfrag_record, change_ownership) == 32);

// The text form's frame number of a page: its index in the descriptor
// array, 0 for none.
inline constexpr unsigned long kmem_trace_page_array = 0xffffea0000000000UL;
extern "C" unsigned long kmem_trace_pfn(const struct page *page);

// The names of allocation-flag combinations, matched in this order.
struct kmem_gfp_name {
	gfp_t bits;
	const char *name;
};
inline constexpr kmem_gfp_name kmem_gfp_names[] = {
	{0x4352DA, "GFP_TRANSHUGE"}, {0x200DA, "GFP_HIGHUSER_MOVABLE"}, {0x200D2, "GFP_HIGHUSER"},
	{0x200D0, "GFP_USER"},	     {0x800D0, "GFP_TEMPORARY"},	{0xD0, "GFP_KERNEL"},
	{0x50, "GFP_NOFS"},	     {0x20, "GFP_ATOMIC"},		{0x10, "GFP_NOIO"},
	{0x20, "GFP_HIGH"},	     {0x10, "GFP_WAIT"},		{0x40, "GFP_IO"},
	{0x100, "GFP_COLD"},	     {0x200, "GFP_NOWARN"},		{0x400, "GFP_REPEAT"},
	{0x800, "GFP_NOFAIL"},	     {0x1000, "GFP_NORETRY"},		{0x4000, "GFP_COMP"},
	{0x8000, "GFP_ZERO"},	     {0x10000, "GFP_NOMEMALLOC"},	{0x2000, "GFP_MEMALLOC"},
	{0x20000, "GFP_HARDWALL"},   {0x40000, "GFP_THISNODE"},		{0x80000, "GFP_RECLAIMABLE"},
	{0x8, "GFP_MOVABLE"},	     {0x200000, "GFP_NOTRACK"},		{0x400000, "GFP_NO_KSWAPD"},
	{0x800000, "GFP_OTHER_NODE"},
};
static_assert(sizeof(kmem_gfp_names) / sizeof(kmem_gfp_names[0]) == 28);

// The print description of every "gfp_flags=%s": the table above
// written out for decoders, GFP_NOWAIT for 0.
inline constexpr char kmem_gfp_print_fmt[] =
	"(REC->gfp_flags) ? __print_flags(REC->gfp_flags, \"|\", {(unsigned long)0x4352DA, \"GFP_TRANSHUGE\"}, "
	"{(unsigned long)0x200DA, \"GFP_HIGHUSER_MOVABLE\"}, {(unsigned long)0x200D2, \"GFP_HIGHUSER\"}, "
	"{(unsigned long)0x200D0, \"GFP_USER\"}, {(unsigned long)0x800D0, \"GFP_TEMPORARY\"}, "
	"{(unsigned long)0xD0, \"GFP_KERNEL\"}, {(unsigned long)0x50, \"GFP_NOFS\"}, {(unsigned long)0x20, \"GFP_ATOMIC\"}, "
	"{(unsigned long)0x10, \"GFP_NOIO\"}, {(unsigned long)0x20, \"GFP_HIGH\"}, {(unsigned long)0x10, \"GFP_WAIT\"}, "
	"{(unsigned long)0x40, \"GFP_IO\"}, {(unsigned long)0x100, \"GFP_COLD\"}, {(unsigned long)0x200, \"GFP_NOWARN\"}, "
	"{(unsigned long)0x400, \"GFP_REPEAT\"}, {(unsigned long)0x800, \"GFP_NOFAIL\"}, "
	"{(unsigned long)0x1000, \"GFP_NORETRY\"}, {(unsigned long)0x4000, \"GFP_COMP\"}, "
	"{(unsigned long)0x8000, \"GFP_ZERO\"}, {(unsigned long)0x10000, \"GFP_NOMEMALLOC\"}, "
	"{(unsigned long)0x2000, \"GFP_MEMALLOC\"}, {(unsigned long)0x20000, \"GFP_HARDWALL\"}, "
	"{(unsigned long)0x40000, \"GFP_THISNODE\"}, {(unsigned long)0x80000, \"GFP_RECLAIMABLE\"}, "
	"{(unsigned long)0x8, \"GFP_MOVABLE\"}, {(unsigned long)0x200000, \"GFP_NOTRACK\"}, "
	"{(unsigned long)0x400000, \"GFP_NO_KSWAPD\"}, {(unsigned long)0x800000, \"GFP_OTHER_NODE\"}) : \"GFP_NOWAIT\"";

// Writes the text of "gfp_flags=%s" into buf (at most len bytes with the
// NUL): "GFP_NOWAIT" for 0, else the matching names joined by "|", each
// removing its bits, and any bits left over in hexadecimal as the flag
// printer shows them. Returns the length the whole text needs.
inline size_t kmem_decode_gfp_flags(char *buf, size_t len, gfp_t flags)
{
	size_t n = 0;
	auto put = [&](const char *s) {
		for (; *s; s++, n++) {
			if (n + 1 < len)
				buf[n] = *s;
		}
	};
	if (flags == 0) {
		put("GFP_NOWAIT");
	} else {
		for (const auto &e : kmem_gfp_names) {
			if (flags && (flags & e.bits) == e.bits) {
				if (n)
					put("|");
				put(e.name);
				flags &= ~e.bits;
			}
		}
		if (flags) {
			char hex[12] = "0x";
			int digits = 0;
			for (gfp_t v = flags; v; v >>= 4)
				digits++;
			for (int i = 0; i < digits; i++)
				hex[2 + i] = "0123456789abcdef"[(flags >> (4 * (digits - 1 - i))) & 0xf];
			hex[2 + digits] = 0;
			if (n)
				put("|");
			put(hex);
		}
	}
	if (len)
		buf[n < len ? n : len - 1] = 0;
	return n;
}
