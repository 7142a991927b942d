// The page-cache trace events (system "filemap"): a page inserted into a
// file's cache and a page taken out of it. Records start with the tracing
// header; their layout is seen by user space, hence the asserts.
#pragma once

#include <varno/fs.h>
#include <varno/ftrace_event.h>
#include <varno/mm_types.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_mm_filemap_add_to_page_cache;
extern struct tracepoint __tracepoint_mm_filemap_delete_from_page_cache;
}

// (page), after a successful insertion, outside tree_lock.
inline constexpr tracepoint_event<__tracepoint_mm_filemap_add_to_page_cache, struct page *>
	trace_mm_filemap_add_to_page_cache;
// (page), with its mapping still set, before it leaves the tree.
inline constexpr tracepoint_event<__tracepoint_mm_filemap_delete_from_page_cache, struct page *>
	trace_mm_filemap_delete_from_page_cache;

// Class mm_filemap_op_page_cache.
struct mm_filemap_op_page_cache_record {
	struct trace_entry ent;
	struct page *page;
	unsigned long i_ino;
	unsigned long index;
	dev_t s_dev;

	void assign(struct page *p)
	{
		const struct inode *host = p->mapping->host;
		page = p;
		i_ino = host->i_ino;
		index = p->index;
		s_dev = host->i_sb ? host->i_sb->s_dev : host->i_rdev;
	}
};
static_assert(__builtin_offsetof(mm_filemap_op_page_cache_record, page) == 8);
static_assert(__builtin_offsetof(mm_filemap_op_page_cache_record, i_ino) == 16);
static_assert(__builtin_offsetof(mm_filemap_op_page_cache_record, index) == 24);
static_assert(__builtin_offsetof(mm_filemap_op_page_cache_record, s_dev) == 32);
static_assert(sizeof(mm_filemap_op_page_cache_record) == 40);
