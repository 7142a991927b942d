// In-kernel test helpers for the allocators' trace events: a probe that
// captures kmalloc records, and the call-site checks that go with it.
#pragma once

#include <trace/events/kmem.h>
#include <varno/compiler.h>
#include <varno/gfp.h>
#include <varno/ktest_tracepoint.h>

// A probe of trace_kmalloc whose data is a ktest_trace_capture of
// kmem_alloc_record.
inline void ktest_capture_kmalloc(void *data, unsigned long site, const void *p, size_t req, size_t alloc,
				  gfp_t flags)
{
	static_cast<ktest_trace_capture<kmem_alloc_record> *>(data)->add(
		[&](kmem_alloc_record &r) { r.assign(site, p, req, alloc, flags); });
}

// Passes v through an empty asm, which keeps the call that produced it
// from becoming a jump: its return address then lies inside the caller.
template <typename T>
T ktest_after_call(T v)
{
	asm volatile("" : "+r"(v)::"memory");
	return v;
}

// Whether a recorded call site lies within the first bytes of fn.
template <typename F>
bool ktest_site_in(unsigned long site, F *fn)
{
	const unsigned long start = reinterpret_cast<unsigned long>(fn);
	return site > start && site < start + 256;
}
