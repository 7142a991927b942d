// The flip-buffer interface drivers use to hand received characters to the
// line discipline: insert, then push.
#pragma once

#include <varno/tty_buffer.h>
#include <varno/types.h>

struct tty_port;
struct tty_struct;

// Per-character flag values.
inline constexpr char TTY_NORMAL = 0;
inline constexpr char TTY_BREAK = 1;
inline constexpr char TTY_FRAME = 2;
inline constexpr char TTY_PARITY = 3;
inline constexpr char TTY_OVERRUN = 4;

extern "C" {
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_request_room(struct tty_port *port, size_t size);
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars,
				      char flag, size_t size);
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars,
				 const char *flags, size_t size);
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size);
void tty_schedule_flip(struct tty_port *port);
void tty_flip_buffer_push(struct tty_port *port);
void tty_buffer_flush(struct tty_struct *tty);
void tty_flush_to_ldisc(struct tty_struct *tty);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
// The port's hand-over work item (queued by push).
void flush_to_ldisc(struct work_struct *work);
}

// One character with its flag; 1 when stored, 0 when out of memory.
static inline int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
	return tty_insert_flip_string_fixed_flag(port, &ch, flag, 1);
}

static inline int tty_insert_flip_string(struct tty_port *port, const unsigned char *chars,
					 size_t size)
{
	return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
