// The /dev/kmsg line: "prefix,seq,usec,mark;" and the escaped text, then
// the dictionary entries each on a line of its own starting with a blank.
#include <varno/sprintf.h>

#include "devkmsg_format.h"
#include "internal.h"

namespace {

// Appends to a fixed buffer; once something does not fit, nothing more is
// written, so the line ends cleanly where it was cut.
class LineWriter {
public:
	LineWriter(char *buf, size_t size) : buf_(buf), size_(size) {}

	void put(char c)
	{
		if (full_ || len_ >= size_) {
			full_ = true;
			return;
		}
		buf_[len_++] = c;
	}

	// Bytes a reader could take for control characters, and the backslash
	// that introduces the escapes, are written as \xNN.
	void put_escaped(char ch)
	{
		auto c = static_cast<unsigned char>(ch);
		if (c < ' ' || c >= 127 || c == '\\') {
			static constexpr char hex[] = "0123456789abcdef";
			// Whole escapes only: a cut one would read as something else.
			if (full_ || size_ - len_ < 4) {
				full_ = true;
				return;
			}
			put('\\');
			put('x');
			put(hex[c >> 4]);
			put(hex[c & 15]);
		} else {
			put(ch);
		}
	}

	void advance(size_t n) { len_ = len_ + n > size_ ? size_ : len_ + n; }
	char *cursor() { return buf_ + len_; }
	size_t room() const { return size_ - len_; }
	size_t length() const { return len_; }

private:
	char *buf_;
	size_t size_;
	size_t len_ = 0;
	bool full_ = false;
};

} // namespace

size_t devkmsg_format(const struct devkmsg_record *rec, u8 prev, char *buf, size_t size)
{
	// The continuation mark: a record that starts a continued line, one
	// that goes on with it, or a line of its own.
	char mark = '-';
	if ((rec->flags & LOG_CONT) && !(prev & LOG_CONT))
		mark = 'c';
	else if ((rec->flags & LOG_CONT) || ((prev & LOG_CONT) && !(rec->flags & LOG_PREFIX)))
		mark = '+';

	LineWriter out(buf, size);
	int n = scnprintf(out.cursor(), out.room(), "%u,%llu,%llu,%c;", rec->prefix,
			  static_cast<unsigned long long>(rec->seq),
			  static_cast<unsigned long long>(rec->ts_nsec / 1000), mark);
	out.advance(static_cast<size_t>(n));

	for (size_t i = 0; i < rec->text_len; i++)
		out.put_escaped(rec->text[i]);
	out.put('\n');

	if (rec->dict_len) {
		bool line_start = true;
		for (size_t i = 0; i < rec->dict_len; i++) {
			char c = rec->dict[i];
			if (line_start) {
				out.put(' ');
				line_start = false;
			}
			if (c == '\0') {
				out.put('\n');
				line_start = true;
				continue;
			}
			out.put_escaped(c);
		}
		out.put('\n');
	}
	return out.length();
}

struct devkmsg_prefix devkmsg_parse_prefix(const char *text, size_t len, int default_level)
{
	struct devkmsg_prefix p = {1, default_level, 0};
	if (len == 0 || text[0] != '<')
		return p;
	// A decimal number, then ">".
	size_t i = 1;
	unsigned long value = 0;
	while (i < len && text[i] >= '0' && text[i] <= '9') {
		if (value < 1000000)
			value = value * 10 + static_cast<unsigned long>(text[i] - '0');
		i++;
	}
	if (i == 1 || i >= len || text[i] != '>')
		return p;
	p.level = static_cast<int>(value & 7);
	// The record keeps one byte of facility. Only the bits it keeps count,
	// so that no number makes a written message pass for the kernel's own
	// (facility 0).
	if ((value >> 3) & 0xff)
		p.facility = static_cast<int>((value >> 3) & 0xff);
	p.skip = i + 1;
	return p;
}
