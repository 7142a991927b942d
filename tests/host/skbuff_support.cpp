// Stand-ins for the packet-buffer and filter tests: host pages with real
// descriptors, the page allocator and page release over them, copying and
// summing in one pass, and counted warnings; the vector copies are the
// kernel's own, over the user-copy stand-ins.
#include <gtest/gtest.h>

#include "skbuff_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

extern "C" {
struct page *host_vmemmap;
extern unsigned char *host_phys_window;
extern unsigned long host_phys_window_size;
}

namespace skb_host {

namespace {
struct page descriptors[pool_pages];
unsigned int next_page;
unsigned char *window;
} // namespace

int warnings;

// The buffer caches exist before any test runs, as after the socket
// layer's start-up.
class SkbCaches : public ::testing::Environment {
	void SetUp() override
	{
		skb_init();
		reset_pages();
	}
};
[[maybe_unused]] ::testing::Environment *const caches = ::testing::AddGlobalTestEnvironment(new SkbCaches);

void reset_pages()
{
	if (!window) {
		window = static_cast<unsigned char *>(std::aligned_alloc(4096, pool_pages * 4096UL));
		host_phys_window = window;
		host_phys_window_size = pool_pages * 4096UL;
		host_vmemmap = descriptors;
	}
	std::memset(descriptors, 0, sizeof(descriptors));
	next_page = 0;
	warnings = 0;
}

struct page *take_page()
{
	if (!window)
		reset_pages();
	if (next_page == pool_pages)
		return nullptr;
	struct page *p = &descriptors[next_page++];
	atomic_set(&p->_count, 1);
	return p;
}

bool all_pages_returned()
{
	for (unsigned int i = 0; i < next_page; i++)
		if (atomic_read(&descriptors[i]._count) != 0)
			return false;
	return true;
}

int page_refs(const struct page *page)
{
	return atomic_read(&page->_count);
}

u8 *page_bytes(struct page *page)
{
	return static_cast<u8 *>(page_address(page));
}

} // namespace skb_host

extern "C" {

// The host tests attach no destination entries and no secure paths.
void dst_release(struct dst_entry *) {}
void __secpath_destroy(struct sec_path *) {}

struct page *alloc_pages_current(gfp_t, unsigned int order)
{
	return order == 0 ? skb_host::take_page() : nullptr;
}

void put_page(struct page *page)
{
	if (atomic_read(&page->_count) <= 0) {
		std::fprintf(stderr, "host test: page reference dropped below zero\n");
		std::abort();
	}
	atomic_dec(&page->_count);
}

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
	std::memcpy(dst, src, static_cast<size_t>(len));
	return csum_partial(src, len, sum);
}

u32 prandom_u32(void)
{
	return 0x12345678;
}

void warn_slowpath_null(const char *, int)
{
	skb_host::warnings++;
}

void skb_set_owner_w(struct sk_buff *, struct sock *) {}
int security_sock_rcv_skb(struct sock *, struct sk_buff *) { return 0; }
// The host tests append no data from a socket's send cache.
bool sk_page_frag_refill(struct sock *, struct page_frag *) { return false; }

// Symbols the image's linker script and the log code provide.
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};

int _cond_resched(void)
{
	return 0;
}

void *kmem_cache_alloc_node(struct kmem_cache *cache, gfp_t flags, int)
{
	return kmem_cache_alloc(cache, flags);
}

void *kmemdup(const void *src, size_t len, gfp_t)
{
	void *p = std::malloc(len ? len : 1);
	if (p)
		std::memcpy(p, src, len);
	return p;
}

void *krealloc(const void *p, size_t new_size, gfp_t)
{
	void *n = std::malloc(new_size ? new_size : 1);
	if (n && p) {
		const size_t old = malloc_usable_size(const_cast<void *>(p));
		std::memcpy(n, p, old < new_size ? old : new_size);
	}
	if (n)
		std::free(const_cast<void *>(p));
	return n;
}

// The socket layer's option-memory setting, at its start-up value.
int sysctl_optmem_max = 20480;

// Option memory as the socket core charges it.
void *sock_kmalloc(struct sock *sk, int size, gfp_t)
{
	if (static_cast<unsigned int>(size) > static_cast<unsigned int>(sysctl_optmem_max) ||
	    atomic_read(&sk->sk_omem_alloc) + size >= sysctl_optmem_max)
		return nullptr;
	atomic_add(size, &sk->sk_omem_alloc);
	return std::malloc(static_cast<size_t>(size));
}

void sock_kfree_s(struct sock *sk, void *mem, int size)
{
	std::free(mem);
	atomic_sub(size, &sk->sk_omem_alloc);
}

void call_rcu_sched(struct callback_head *head, rcu_callback_t func)
{
	func(head);
}
}
