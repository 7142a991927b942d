// The general-purpose allocator (kmalloc) and named object caches, in the
// form the kernel needs before the page allocator exists: one fixed pool in
// the image's zeroed data, cut into power-of-two size classes.
//
// The pool is handed out page by page from its start. A page given to a
// class below one page is cut into objects of that class; a class of one
// page or more takes a run of whole pages per object. Each page records its
// class in `page_class`, so kfree and ksize find an object's class from its
// address alone. Freed objects go on their class's free list and are reused
// by the next allocation of that class; pages never change class.
//
// A named cache maps onto the smallest class that holds its objects (with
// the requested alignment) and keeps objects freed to it on a private list,
// so that they stay constructed (the constructor runs once per object, when
// the cache first takes it from its class) and, for caches whose objects
// readers may still see after a free, stay objects of that cache.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

constexpr size_t pool_size = 4 * SZ_1M;
constexpr size_t pool_page = SZ_4K;
constexpr size_t pool_pages = pool_size / pool_page;
constexpr unsigned min_class_shift = 4;  // 16 bytes
constexpr unsigned max_class_shift = 20; // 1 MiB
constexpr unsigned nr_classes = max_class_shift - min_class_shift + 1;

// page_class values besides a class index.
constexpr u8 page_unused = 0xff;
constexpr u8 page_tail = 0xfe; // a later page of a multi-page object

static_assert(nr_classes < page_tail);
static_assert(ARCH_KMALLOC_MINALIGN == (1U << min_class_shift));

constexpr size_t class_size(unsigned cls) { return size_t{1} << (cls + min_class_shift); }

// The class for `size` bytes; nr_classes when none is large enough.
constexpr unsigned size_to_class(size_t size)
{
	unsigned cls = 0;
	while (cls < nr_classes && class_size(cls) < size)
		cls++;
	return cls;
}

struct free_object {
	free_object *next;
};

alignas(pool_page) char kmalloc_pool[pool_size];

// All below guarded by kmalloc_lock, taken with interrupts saved since
// interrupt handlers allocate too.
constinit DEFINE_SPINLOCK(kmalloc_lock);
constinit size_t pool_next_page;             // first page never handed out
constinit free_object *class_free[nr_classes]; // free objects per class
constinit u8 page_class[pool_pages] = {};     // 0 until first use: see page_class_of

// page_class starts out zero in the image, which would read as class 0:
// store classes plus one so that zero means "never handed out".
u8 page_class_of(size_t page)
{
	u8 v = page_class[page];
	return v == 0 ? page_unused : static_cast<u8>(v - 1);
}

void set_page_class(size_t page, u8 cls)
{
	page_class[page] = static_cast<u8>(cls + 1);
}

// Carves fresh pages for `cls`, putting the new objects on its free list.
// False when the pool is exhausted.
bool grow_class_locked(unsigned cls)
{
	size_t size = class_size(cls);
	size_t pages = size > pool_page ? size / pool_page : 1;

	if (pool_next_page + pages > pool_pages)
		return false;
	size_t first = pool_next_page;
	pool_next_page += pages;
	set_page_class(first, static_cast<u8>(cls));
	for (size_t i = 1; i < pages; i++)
		set_page_class(first + i, page_tail);

	char *base = kmalloc_pool + first * pool_page;
	size_t span = pages * pool_page;
	// Push in reverse so that objects come out in address order.
	for (size_t off = span; off >= size; off -= size) {
		auto *obj = reinterpret_cast<free_object *>(base + off - size);
		obj->next = class_free[cls];
		class_free[cls] = obj;
	}
	return true;
}

void *class_alloc(unsigned cls)
{
	SpinLockIrqSaveGuard guard(kmalloc_lock);

	if (!class_free[cls] && !grow_class_locked(cls))
		return nullptr;
	free_object *obj = class_free[cls];
	class_free[cls] = obj->next;
	return obj;
}

void class_free_object(unsigned cls, void *p)
{
	SpinLockIrqSaveGuard guard(kmalloc_lock);
	auto *obj = static_cast<free_object *>(p);
	obj->next = class_free[cls];
	class_free[cls] = obj;
}

bool in_pool(const void *p)
{
	auto a = reinterpret_cast<uintptr_t>(p);
	auto base = reinterpret_cast<uintptr_t>(kmalloc_pool);
	return a >= base && a < base + pool_size;
}

// The class of an object the pool handed out, or nr_classes when `p` is no
// object's start.
unsigned object_class(const void *p)
{
	if (!in_pool(p))
		return nr_classes;
	size_t off = static_cast<size_t>(static_cast<const char *>(p) - kmalloc_pool);
	u8 cls = page_class_of(off / pool_page);
	if (cls >= nr_classes)
		return nr_classes;
	// A multi-page object starts its run of pages; smaller objects lie at
	// multiples of their size within their page.
	size_t size = class_size(cls);
	size_t in_page = off % pool_page;
	if (size > pool_page ? in_page != 0 : in_page % size != 0)
		return nr_classes;
	return cls;
}

} // namespace

// A named object cache.
struct kmem_cache {
	const char *name;
	size_t object_size; // what the user asked for
	unsigned cls;       // the pool class each object occupies
	unsigned long flags;
	void (*ctor)(void *);
	// Objects freed to this cache, linked through the word at link_offset
	// (past the object when it must keep its contents: constructed or
	// visible to readers after the free). Guarded by lock.
	size_t link_offset;
	void *free_list;
	spinlock_t lock;
};

extern "C" {

void *__kmalloc(size_t size, gfp_t flags)
{
	if (size == 0)
		return ZERO_SIZE_PTR;
	unsigned cls = size_to_class(size);
	if (cls >= nr_classes)
		return nullptr;
	void *p = class_alloc(cls);
	if (p && (flags & GFP_ZERO))
		memset(p, 0, class_size(cls));
	return p;
}
EXPORT_SYMBOL(__kmalloc);

void *__kmalloc_node(size_t size, gfp_t flags, int node)
{
	(void)node;
	return __kmalloc(size, flags);
}
EXPORT_SYMBOL(__kmalloc_node);

void kfree(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return;
	unsigned cls = object_class(objp);
	if (WARN_ON_ONCE(cls >= nr_classes))
		return;
	class_free_object(cls, const_cast<void *>(objp));
}
EXPORT_SYMBOL(kfree);

size_t ksize(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return 0;
	unsigned cls = object_class(objp);
	if (WARN_ON_ONCE(cls >= nr_classes))
		return 0;
	return class_size(cls);
}
EXPORT_SYMBOL(ksize);

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (new_size == 0) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	size_t old = ksize(p);
	if (old >= new_size)
		return const_cast<void *>(p);
	void *n = __kmalloc(new_size, flags);
	if (!n)
		return nullptr;
	if (old)
		memcpy(n, p, old);
	kfree(p);
	return n;
}
EXPORT_SYMBOL(krealloc);

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc(len, gfp);
	if (p && len)
		memcpy(p, src, len);
	return p;
}
EXPORT_SYMBOL(kmemdup);

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *))
{
	struct kmem_cache *s = nullptr;

	if (flags & SLAB_HWCACHE_ALIGN)
		align = max(align, size_t{64});
	// Objects of a class are aligned to the class size up to a page, and to
	// a page beyond it.
	bool ok = name && size != 0 && (align & (align - 1)) == 0 && align <= pool_page;
	if (ok) {
		bool keep_contents = ctor || (flags & SLAB_DESTROY_BY_RCU);
		size_t link_offset = keep_contents ? ALIGN(size, sizeof(void *)) : 0;
		size_t slot = keep_contents ? link_offset + sizeof(void *) : size;
		unsigned cls = size_to_class(max(slot, align));
		s = cls < nr_classes ? static_cast<struct kmem_cache *>(
						       kzalloc(sizeof(*s), GFP_KERNEL))
				     : nullptr;
		if (s) {
			s->name = name;
			s->object_size = size;
			s->cls = cls;
			s->flags = flags;
			s->ctor = ctor;
			s->link_offset = link_offset;
			s->free_list = nullptr;
			spin_lock_init(&s->lock);
		}
	}
	if (!s && (flags & SLAB_PANIC))
		panic("kmem_cache_create: Failed to create slab '%s'\n", name ? name : "(null)");
	return s;
}
EXPORT_SYMBOL(kmem_cache_create);

static void *&cache_link(struct kmem_cache *s, void *obj)
{
	return *reinterpret_cast<void **>(static_cast<char *>(obj) + s->link_offset);
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	void *obj = nullptr;
	{
		SpinLockIrqSaveGuard guard(s->lock);
		if (s->free_list) {
			obj = s->free_list;
			s->free_list = cache_link(s, obj);
		}
	}
	if (!obj) {
		obj = class_alloc(s->cls);
		if (obj && s->ctor)
			s->ctor(obj);
	}
	if (obj && (flags & GFP_ZERO))
		memset(obj, 0, s->object_size);
	return obj;
}
EXPORT_SYMBOL(kmem_cache_alloc);

void kmem_cache_free(struct kmem_cache *s, void *objp)
{
	if (!objp)
		return;
	if (WARN_ON_ONCE(object_class(objp) != s->cls))
		return;
	SpinLockIrqSaveGuard guard(s->lock);
	cache_link(s, objp) = s->free_list;
	s->free_list = objp;
}
EXPORT_SYMBOL(kmem_cache_free);

// The caller has freed every object; those on the private list go back to
// their class. Objects of a cache whose readers may look at freed objects
// stay objects of the cache until those readers are gone.
void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	if (s->flags & SLAB_DESTROY_BY_RCU)
		rcu_barrier();
	void *obj = s->free_list;
	while (obj) {
		void *next = cache_link(s, obj);
		class_free_object(s->cls, obj);
		obj = next;
	}
	kfree(s);
}
EXPORT_SYMBOL(kmem_cache_destroy);

} // extern "C"
