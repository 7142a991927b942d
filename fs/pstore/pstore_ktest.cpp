// The pstore mount options: "kmsg_bytes=N" sets the dump size; other
// options, and a value that is not a number, leave it as it was.
#include <varno/ktest.h>
#include <varno/string.h>

#include "internal.h"

KTEST(pstore, mount_options_set_only_kmsg_bytes)
{
	const unsigned long saved = kmsg_bytes;
	const struct {
		const char *options;
		unsigned long want;
	} cases[] = {
		{"kmsg_bytes=20000", 20000},
		{"kmsg_bytes=4096,nosuch=1", 4096},
		{"nosuch,kmsg_bytes=5000", 5000},
		{"kmsg_bytes=abc", 1111},
		{"kmsg_bytes=", 1111},
		{"kmsg_bytes", 1111},
		{"kmsg_byte=7", 1111},
		{"", 1111},
		{",,", 1111},
	};
	for (const auto &c : cases) {
		kmsg_bytes = 1111;
		char options[64];
		strlcpy(options, c.options, sizeof(options));
		pstore_parse_options(options);
		KT_EXPECT_EQ(kmsg_bytes, c.want);
	}
	pstore_parse_options(nullptr);
	kmsg_bytes = saved;
}
