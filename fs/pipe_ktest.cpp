// Tests of the pipe buffers' generic page operations: a buffer over a tail
// of a compound page takes and drops its references in the head, and may
// be stolen only while the pipe holds the head's last reference.
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/pipe_fs_i.h>

KTEST(pipe, compound_tail_buffer_counts_in_head)
{
	struct page *head = alloc_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_COMP, 1);
	KT_ASSERT(head != nullptr);
	struct page *tail = head + 1;
	KT_ASSERT(PageTail(tail));
	KT_ASSERT_EQ(page_count(head), 1);

	struct pipe_buffer buf = {};
	buf.page = tail;
	buf.len = 100;

	// A second holder (a tee) is counted in the head.
	generic_pipe_buf_get(nullptr, &buf);
	KT_EXPECT_EQ(page_count(head), 2);
	// Two holders: the page cannot be handed over.
	KT_EXPECT_EQ(generic_pipe_buf_steal(nullptr, &buf), 1);
	KT_EXPECT(!PageLocked(tail));
	// The second holder lets go through the head as well.
	generic_pipe_buf_release(nullptr, &buf);
	KT_EXPECT_EQ(page_count(head), 1);
	// Now the pipe holds the last reference: the steal succeeds, the page
	// locked.
	KT_EXPECT_EQ(generic_pipe_buf_steal(nullptr, &buf), 0);
	KT_EXPECT(PageLocked(tail));
	unlock_page(tail);
	__free_pages(head, 1);
}
