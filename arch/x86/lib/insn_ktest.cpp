// The instruction decoder on the kernel's own text: decoding a function
// from its start, instruction by instruction, lands exactly on its end as
// the symbol table gives it, with no instruction left undecoded.
#include <asm/insn.h>
#include <varno/kallsyms.h>
#include <varno/ktest.h>
#include <varno/printk.h>

namespace {

// C functions of several kinds (formatting, scheduling, patching, the
// decoder itself) and assembly routines (string and checksum helpers, the
// page-fault entry).
const char *const decoded_functions[] = {
	"vsnprintf",	    "schedule",	    "printk",	   "text_poke_bp",	 "kallsyms_lookup_size_offset",
	"insn_get_length",  "insn_get_prefixes", "inat_get_group_attribute", "strncpy_from_user",
	"memcpy",	    "memset",	    "memmove",	   "csum_partial",	 "page_fault",
};

} // namespace

KTEST(insn_decoder, kernel_functions_decode_to_their_ends)
{
	for (const char *name : decoded_functions) {
		unsigned long start = kallsyms_lookup_name(name);
		KT_ASSERT(start != 0);
		unsigned long size = 0, offset = 0;
		KT_ASSERT(kallsyms_lookup_size_offset(start, &size, &offset));
		KT_ASSERT_EQ(offset, 0UL);
		KT_ASSERT(size > 0);

		unsigned long at = start, count = 0;
		while (at < start + size) {
			struct insn insn;
			insn_init(&insn, reinterpret_cast<const void *>(at), 1);
			insn_get_length(&insn);
			if (!insn.length)
				pr_err("insn_decoder: %s+%#lx does not decode\n", name, at - start);
			KT_ASSERT(insn.length != 0);
			at += insn.length;
			count++;
		}
		if (at != start + size)
			pr_err("insn_decoder: %s decodes past its end by %lu\n", name, at - (start + size));
		KT_EXPECT_EQ(at, start + size);
		KT_EXPECT(count > 1);
	}
}
