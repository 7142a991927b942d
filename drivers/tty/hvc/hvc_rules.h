// The hypervisor console's arithmetic, freestanding so that the host tests
// run the routines the kernel calls: the kernel console's chunking of text
// with a CR before each LF, and the polling thread's back-off.
#pragma once

#include <cstddef>

#include <varno/errno.h>
#include <varno/types.h>

namespace hvc_rules {

// Console output goes to the back end in chunks of this many bytes.
inline constexpr int CONSOLE_CHUNK = 16;
// The polling thread's interval, in milliseconds: reset to the minimum by
// any activity, grown towards the maximum while a polled terminal is idle.
inline constexpr u32 POLL_INTERVAL_MIN = 10;
inline constexpr u32 POLL_INTERVAL_MAX = 2000;

// The next interval after an idle pass: a sixty-fourth more, plus one,
// while below the maximum.
constexpr u32 next_poll_interval(u32 timeout)
{
	return timeout < POLL_INTERVAL_MAX ? timeout + timeout / 64 + 1 : timeout;
}

// Writes count bytes of text through put (put(bytes, n) answers as a back
// end's put_chars) in chunks of CONSOLE_CHUNK bytes, a CR going before
// each LF. Accepted bytes leave the front of the chunk; -EAGAIN retries
// the same chunk (spinning: console output may not sleep); 0 or another
// error drops the chunk. Returns when the text and the chunk are both
// used up.
template <typename Put>
void console_write(const char *text, size_t count, Put &&put)
{
	char chunk[CONSOLE_CHUNK];
	int used = 0;
	// The LF at the front of the text already has its CR in the chunk.
	bool cr_done = false;
	while (count > 0 || used > 0) {
		if (count > 0 && used < CONSOLE_CHUNK) {
			if (*text == '\n' && !cr_done) {
				chunk[used++] = '\r';
				cr_done = true;
			} else {
				chunk[used++] = *text++;
				count--;
				cr_done = false;
			}
			continue;
		}
		const int sent = put(static_cast<const char *>(chunk), used);
		if (sent == -EAGAIN)
			continue;
		if (sent <= 0 || sent >= used) {
			used = 0;
			continue;
		}
		for (int i = sent; i < used; i++)
			chunk[i - sent] = chunk[i];
		used -= sent;
	}
}

} // namespace hvc_rules
