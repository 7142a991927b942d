// The decisions of terminal input auditing, kept free of kernel state so
// that they are tested on the host: which reads are collected, when the
// buffer must be written out before new data joins it, and how much of a
// read fits before the buffer is full.
#pragma once

#include <varno/types.h>

namespace tty_audit_rules {

// Bytes a buffer collects before it is written out as one record.
inline constexpr size_t buf_size = 4096;

// What a read offers for collection.
struct Read {
	size_t size;
	bool icanon;	     // read in canonical mode
	bool echo;	     // the terminal echoes its input
	unsigned int log_passwd; // the process records reads with echo off
	bool pty_master;     // read from the master side of a pseudo-terminal
};

// Whether a read is collected: never an empty read, never a pty master
// (its input is the other side's output, recorded there), and a line read
// with echo off (a password) only when the process asked for it.
constexpr bool collects(const Read &r)
{
	if (!r.size || r.pty_master)
		return false;
	if (r.icanon && !r.echo && !r.log_passwd)
		return false;
	return true;
}

// The terminal and mode a buffer holds data for.
struct Source {
	int major;
	int minor;
	bool icanon;
};

// Whether what a buffer holds must be written out before data from
// another terminal or mode joins it.
constexpr bool switches(const Source &held, const Source &next)
{
	return held.major != next.major || held.minor != next.minor || held.icanon != next.icanon;
}

// How many of size bytes go into a buffer holding valid bytes; the
// buffer is written out whenever it is full, so this is never 0 for a
// non-empty read.
constexpr size_t fits(size_t valid, size_t size)
{
	const size_t room = buf_size - valid;
	return size < room ? size : room;
}

} // namespace tty_audit_rules
