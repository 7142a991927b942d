// Pure pieces of TOMOYO's audit and query records: the accounted size of a
// text, the file-type words of the record header, and the argument dump
// of an execution with its cut at a fixed length.
#pragma once

#include <stddef.h>

namespace tomoyo_rules {

// The accounted size of an allocation of `size` bytes: the next power of
// two, never below 32.
constexpr size_t tomoyo_round2(size_t size)
{
	size_t bsize = 32;
	while (bsize < size)
		bsize <<= 1;
	return bsize;
}
static_assert(tomoyo_round2(0) == 32 && tomoyo_round2(32) == 32 && tomoyo_round2(33) == 64);

// The word for a file type (mode & 0170000) in an audit header.
constexpr const char *tomoyo_filetype(unsigned int mode)
{
	switch (mode & 0170000) {
	case 0100000:
	case 0:
		return "file";
	case 0040000:
		return "directory";
	case 0120000:
		return "symlink";
	case 0140000:
		return "socket";
	case 0020000:
		return "char";
	case 0060000:
		return "block";
	case 0010000:
		return "fifo";
	default:
		return "unknown";
	}
}

// Length of the first word of `text` (up to a blank or the end), which a
// learned condition value keeps; the text is cut there.
inline size_t tomoyo_truncate(char *text)
{
	char *start = text;
	while (*text && *text != ' ')
		text++;
	*text = '\0';
	return text - start;
}

// Builds «argv[]={ "a" "b" } envp[]={ "X=1" }» byte by byte from the
// NUL-terminated strings of an execution's argument area. `buf` holds
// `size` bytes; output stops at `size` - 32 bytes, and a list whose output
// was cut ends with "... " in place of the string being written when the
// limit was reached. Every write stays below `size`: the 32 bytes kept
// back hold the longest escape, the closing texts and the NUL.
class TomoyoArgDump {
public:
	TomoyoArgDump(char *buf, size_t size, int argc, int envc)
	    : buf_(buf), limit_(size - 32), cp_(0), last_start_(0), argc_(argc), envc_(envc)
	{
		put("argv[]={ ");
		if (!argc_)
			put("} envp[]={ ");
		last_start_ = cp_;
	}

	// Whether more bytes are wanted.
	bool wants_more() const { return argc_ || envc_; }

	// One byte of the argument area.
	void feed(unsigned char c)
	{
		if (cp_ == last_start_)
			buf_[cp_++] = '"';
		if (cp_ >= limit_) {
			truncated_ = true;
		} else if (c == '\\') {
			buf_[cp_++] = '\\';
			buf_[cp_++] = '\\';
		} else if (c > ' ' && c < 127) {
			buf_[cp_++] = c;
		} else if (!c) {
			buf_[cp_++] = '"';
			buf_[cp_++] = ' ';
			last_start_ = cp_;
		} else {
			buf_[cp_++] = '\\';
			buf_[cp_++] = (c >> 6) + '0';
			buf_[cp_++] = ((c >> 3) & 7) + '0';
			buf_[cp_++] = (c & 7) + '0';
		}
		if (c)
			return;
		if (argc_) {
			if (--argc_ == 0) {
				cut_if_truncated();
				put("} envp[]={ ");
				last_start_ = cp_;
				truncated_ = false;
			}
		} else if (envc_) {
			if (--envc_ == 0)
				cut_if_truncated();
		}
	}

	// Ends the dump; returns its length (the text is NUL-terminated).
	size_t finish()
	{
		buf_[cp_++] = '}';
		buf_[cp_] = '\0';
		return cp_;
	}

private:
	void put(const char *text)
	{
		while (*text)
			buf_[cp_++] = *text++;
	}

	void cut_if_truncated()
	{
		if (!truncated_)
			return;
		cp_ = last_start_;
		put("... ");
	}

	char *buf_;
	size_t limit_;
	size_t cp_;
	size_t last_start_;
	int argc_;
	int envc_;
	bool truncated_ = false;
};

} // namespace tomoyo_rules
