// Audit record text: quoting and hexadecimal of untrusted text, growth of
// a record past its first room, serial numbers and buffer reuse.
#include "audit.h"

#include <varno/fs_struct.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/string.h>

namespace {
// A buffer freed when the test leaves, whatever path it takes.
struct BufferGuard {
	struct audit_buffer *ab;
	explicit BufferGuard(struct audit_buffer *b) : ab(b) {}
	BufferGuard(const BufferGuard &) = delete;
	BufferGuard &operator=(const BufferGuard &) = delete;
	~BufferGuard() { audit_buffer_free(ab); }
};
} // namespace

KTEST(audit_record, untrusted_text_is_quoted_or_hex)
{
	const struct {
		const char *in;
		size_t len;
		const char *out;
	} cases[] = {
		{"", 0, "\"\""},
		{"sshd", 4, "\"sshd\""},
		{"a b", 3, "612062"},
		{"a\"b", 3, "612262"},
		{"x\ny", 3, "780A79"},
		{"\x7f", 1, "7F"},
		{"\xc3\xa9", 2, "C3A9"},
		{"a=b~", 4, "\"a=b~\""},
		{"n\0x", 3, "6E0078"},
	};
	for (const auto &c : cases) {
		BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1300));
		KT_ASSERT(b.ab);
		audit_log_n_untrustedstring(b.ab, c.in, c.len);
		KT_EXPECT_STREQ(b.ab->text, c.out);
		KT_EXPECT_EQ(b.ab->len, strlen(c.out));
	}
}

KTEST(audit_record, key_is_untrusted_or_null)
{
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1300));
	KT_ASSERT(b.ab);
	audit_log_key(b.ab, nullptr);
	audit_log_key(b.ab, "k 1");
	audit_log_key(b.ab, "k1");
	KT_EXPECT_STREQ(b.ab->text, " key=(null) key=6B2031 key=\"k1\"");
}

KTEST(audit_record, long_format_grows_once_and_keeps_all)
{
	static char big[5001];
	memset(big, 'x', 5000);
	big[4999] = 'y';
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1300));
	KT_ASSERT(b.ab);
	audit_log_format(b.ab, "%s", big);
	KT_EXPECT_EQ(b.ab->len, 5000U);
	KT_EXPECT_EQ(b.ab->size, 5001U);
	KT_EXPECT_STREQ(b.ab->text, big);
	// Appending after the growth goes on from the end.
	audit_log_format(b.ab, " a=%d", 7);
	KT_EXPECT_EQ(b.ab->len, 5004U);
	KT_EXPECT(memcmp(b.ab->text + 4999, "y a=7", 6) == 0);
}

KTEST(audit_record, long_hex_and_string_grow)
{
	static unsigned char bytes[700];
	for (size_t i = 0; i < sizeof(bytes); i++)
		bytes[i] = static_cast<unsigned char>(i);
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1300));
	KT_ASSERT(b.ab);
	audit_log_n_hex(b.ab, bytes, sizeof(bytes));
	KT_ASSERT_EQ(b.ab->len, 1400U);
	KT_EXPECT(memcmp(b.ab->text, "000102", 6) == 0);
	KT_EXPECT(memcmp(b.ab->text + 1394, "B9BABB", 7) == 0);
	static char text[2000];
	memset(text, 'q', sizeof(text));
	audit_log_n_string(b.ab, text, sizeof(text));
	KT_ASSERT_EQ(b.ab->len, 3402U);
	KT_EXPECT_EQ(b.ab->text[1400], '"');
	KT_EXPECT_EQ(b.ab->text[3401], '"');
	KT_EXPECT_EQ(b.ab->text[3402], '\0');
}

KTEST(audit_record, serial_never_zero_and_wraps_to_one)
{
	const struct {
		unsigned int prev, next;
	} cases[] = {{0, 1}, {1, 2}, {0xfffffffeU, 0xffffffffU}, {0xffffffffU, 1}};
	for (const auto &c : cases)
		KT_EXPECT_EQ(audit_next_serial(c.prev), c.next);
	const unsigned int a = audit_serial();
	const unsigned int b = audit_serial();
	KT_EXPECT(a != 0 && b != 0);
	KT_EXPECT(a != b);
}

KTEST(audit_record, freed_buffer_is_reused)
{
	struct audit_buffer *first = audit_buffer_alloc(nullptr, GFP_KERNEL, 1300);
	KT_ASSERT(first);
	audit_buffer_free(first);
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1305));
	KT_ASSERT(b.ab);
	KT_EXPECT(b.ab == first);
	KT_EXPECT_EQ(b.ab->type, 1305);
	KT_EXPECT_EQ(b.ab->len, 0U);
	KT_EXPECT_STREQ(b.ab->text, "");
}

KTEST(audit_record, d_path_of_root_is_quoted)
{
	struct path root;
	get_fs_root(current->fs, &root);
	PathGuard pin(root);
	BufferGuard b(audit_buffer_alloc(nullptr, GFP_KERNEL, 1302));
	KT_ASSERT(b.ab);
	audit_log_d_path(b.ab, " name=", &root);
	KT_EXPECT_STREQ(b.ab->text, " name=\"/\"");
}
