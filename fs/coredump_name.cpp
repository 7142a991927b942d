// The expansion of core_pattern (see <varno/coredump_name.h>).
#include <varno/coredump_name.h>
#include <varno/errno.h>

namespace {
// Writes into the buffer while it has room and counts every byte, so that
// one pass gives both the result and the size it needs.
class NameWriter {
public:
	NameWriter(char *buf, size_t size) : buf_(buf), size_(size) {}
	void put(char c)
	{
		if (used_ < size_)
			buf_[used_] = c;
		used_++;
	}
	// escape: a "/" becomes "!", so that a name cannot make a path.
	void put_string(const char *s, bool escape)
	{
		for (; *s; s++)
			put(escape && *s == '/' ? '!' : *s);
	}
	void put_unsigned(unsigned long v)
	{
		char digits[20];
		int n = 0;
		do {
			digits[n++] = static_cast<char>('0' + v % 10);
			v /= 10;
		} while (v);
		while (n)
			put(digits[--n]);
	}
	void put_signed(long v)
	{
		if (v < 0) {
			put('-');
			put_unsigned(0UL - static_cast<unsigned long>(v));
		} else {
			put_unsigned(static_cast<unsigned long>(v));
		}
	}
	size_t used() const { return used_; }

private:
	char *buf_;
	size_t size_;
	size_t used_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Expands the characters [p, end) of the pattern; returns whether %p was
// among them.
bool expand_word(const char *p, const char *end, const struct core_name_facts *f, NameWriter &out)
{
	bool pid_in_pattern = false;
	while (p < end) {
		if (*p != '%') {
			out.put(*p++);
			continue;
		}
		if (++p == end)
			break; // a lone % at the end is dropped
		switch (*p++) {
		case '%':
			out.put('%');
			break;
		case 'p':
			pid_in_pattern = true;
			out.put_signed(f->pid);
			break;
		case 'P':
			out.put_signed(f->global_pid);
			break;
		case 'u':
			out.put_signed(static_cast<int>(f->uid));
			break;
		case 'g':
			out.put_signed(static_cast<int>(f->gid));
			break;
		case 'd':
			out.put_signed(f->dumpable);
			break;
		case 's':
			out.put_signed(f->signr);
			break;
		case 't':
			out.put_unsigned(f->time);
			break;
		case 'h':
			out.put_string(f->hostname, true);
			break;
		case 'e':
			out.put_string(f->comm, true);
			break;
		case 'E':
			if (f->exe_path) {
				out.put_string(f->exe_path, true);
			} else {
				out.put_string(f->comm, true);
				out.put_string(" (path unknown)", true);
			}
			break;
		case 'c':
			out.put_unsigned(f->core_limit);
			break;
		default:
			break; // an unknown specifier produces nothing
		}
	}
	return pid_in_pattern;
}

const char *string_end(const char *s)
{
	while (*s)
		s++;
	return s;
}
} // namespace

extern "C" long core_pattern_expand(const char *pattern, const struct core_name_facts *facts, char *buf, size_t size,
				    size_t *needed, int *argc, bool *is_pipe)
{
	NameWriter out(buf, size);
	*is_pipe = pattern[0] == '|';
	*argc = 0;
	if (*is_pipe) {
		const char *p = pattern + 1;
		for (;;) {
			while (*p && is_space(*p))
				p++;
			if (!*p)
				break;
			const char *start = p;
			while (*p && !is_space(*p))
				p++;
			expand_word(start, p, facts, out);
			out.put('\0');
			++*argc;
		}
	} else {
		bool pid_in_pattern = expand_word(pattern, string_end(pattern), facts, out);
		if (!pid_in_pattern && facts->core_uses_pid) {
			out.put('.');
			out.put_signed(facts->pid);
		}
		out.put('\0');
		*argc = 1;
	}
	*needed = out.used();
	if (out.used() > size)
		return -ENOSPC;
	return static_cast<long>(out.used());
}
