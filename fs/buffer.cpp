// Buffer heads: block buffers attached to page-cache pages.
//
// Present form: no block device exists yet and no file system attaches
// buffers, so a page's private data is never buffers.
#include <varno/export.h>
#include <varno/init.h>
#include <varno/pagemap.h>

extern "C" {

void __init buffer_init(void)
{
}

// Releases the buffers of a page; non-zero when the page has none left.
int try_to_free_buffers(struct page *page)
{
	return !PagePrivate(page);
}
EXPORT_SYMBOL(try_to_free_buffers);

// Invalidates the buffers of a page range; nothing is attached yet.
void block_invalidatepage(struct page *, unsigned int, unsigned int)
{
}
EXPORT_SYMBOL(block_invalidatepage);

// Dirties a page; without buffers this is the plain page-cache form.
int __set_page_dirty_buffers(struct page *page)
{
	return __set_page_dirty_nobuffers(page);
}
EXPORT_SYMBOL(__set_page_dirty_buffers);

} // extern "C"
