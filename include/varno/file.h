// Descriptor lookups and installation for one system call.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct file;

extern "C" {
// Drops a file reference; the last one releases the file.
void fput(struct file *file);
// The file of descriptor fd of the current task with a new reference, or
// NULL; path-only files are refused by fget and accepted by fget_raw.
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
// Light lookups: the file and FDPUT_* flags packed in one word.
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);

int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
int f_dupfd(unsigned int from, struct file *file, unsigned int flags);
// Runs the delayed final releases at once (start-up, tests).
void flush_delayed_fput(void);
}

// Handle flags: a reference to drop, f_pos_lock to release.
#define FDPUT_FPUT 1
#define FDPUT_POS_UNLOCK 2

// One descriptor looked up for the duration of a call.
struct fd {
	struct file *file;
	unsigned int flags;
};

static inline struct fd __to_fd(unsigned long v)
{
	return {reinterpret_cast<struct file *>(v & ~3UL), static_cast<unsigned int>(v & 3)};
}
static inline struct fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
static inline struct fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
static inline struct fd fdget_pos(int fd) { return __to_fd(__fdget_pos(static_cast<unsigned int>(fd))); }

static inline void fdput(struct fd fd)
{
	if (fd.flags & FDPUT_FPUT)
		fput(fd.file);
}
static inline void fdput_pos(struct fd f)
{
	if (f.flags & FDPUT_POS_UNLOCK)
		__f_unlock_pos(f.file);
	fdput(f);
}

// A descriptor looked up for a scope: released on every way out, with the
// position lock when fdget_pos took it. How it is looked up is part of the
// type. Empty (false) when the descriptor is not open.
enum class FdLookup { plain, raw, pos };

template <FdLookup Lookup>
class FdRef {
public:
	[[nodiscard]] explicit FdRef(unsigned int fd) : f_(get(fd)) {}
	~FdRef()
	{
		if constexpr (Lookup == FdLookup::pos)
			fdput_pos(f_);
		else
			fdput(f_);
	}
	FdRef(const FdRef &) = delete;
	FdRef &operator=(const FdRef &) = delete;

	struct file *file() const { return f_.file; }
	explicit operator bool() const { return f_.file != nullptr; }

private:
	static struct fd get(unsigned int fd)
	{
		if constexpr (Lookup == FdLookup::pos)
			return fdget_pos(static_cast<int>(fd));
		else if constexpr (Lookup == FdLookup::raw)
			return fdget_raw(fd);
		else
			return fdget(fd);
	}

	struct fd f_;
};

using FdGuard = FdRef<FdLookup::plain>;
using FdRawGuard = FdRef<FdLookup::raw>;
using FdPosGuard = FdRef<FdLookup::pos>;
