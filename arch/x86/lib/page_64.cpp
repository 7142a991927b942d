// Zeroing and copying whole pages: one repeated 8-byte store or move of
// the page's 512 words.
#include <asm/page.h>
#include <asm/string_64.h>
#include <varno/export.h>

extern "C" void clear_page(void *page)
{
	arch_zero_words(page, PAGE_SIZE / 8);
}
EXPORT_SYMBOL(clear_page);

extern "C" void copy_page(void *to, const void *from)
{
	arch_copy_words(to, from, PAGE_SIZE / 8);
}
EXPORT_SYMBOL(copy_page);
