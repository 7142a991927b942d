// Host pages for packet-buffer tests: a window of host memory stands for
// physical memory, with a page descriptor for each of its frames, so that
// fragments, page references and page addresses work as in the kernel.
#pragma once

#include <vector>

#include "skbuff_kernel.h"

namespace skb_host {

constexpr unsigned int pool_pages = 256;

// Hands out the window's pages one by one; counts references returned.
struct page *take_page();
// Every page taken has been given back (its count fell to zero).
bool all_pages_returned();
int page_refs(const struct page *page);
u8 *page_bytes(struct page *page);
void reset_pages();
// Kernel warnings seen since the last reset.
extern int warnings;

} // namespace skb_host
