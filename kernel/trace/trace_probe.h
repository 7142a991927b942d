// Probe events: the arguments a kernel or user probe event records at its
// probe (registers, stack words, the return value, memory at an address,
// a symbol or a dereferenced pointer, strings and bit fields), their types,
// their place in the record and their output; the definition files' line
// splitter and the name checks. Kernel probe events (trace_kprobe.cpp)
// and user probe events share all of it.
//
// An argument is fetched by a chain of fetch functions: each takes the
// probe's registers, its parameter and the destination. A string's
// destination is its 32-bit location word: before the fetch it holds the
// room (high 16 bits) and the distance from the word to where the text
// goes (low 16 bits); the fetch writes the text there and rewrites the
// word with the length it stored (0 when it failed).
#pragma once

#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ftrace_event.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/seq_file.h>
#include <varno/trace_seq.h>
#include <varno/types.h>
#include <uapi/varno/fcntl.h>

struct file;
struct pt_regs;
struct trace_seq;

inline constexpr int MAX_TRACE_ARGS = 128;
inline constexpr int MAX_ARGSTR_LEN = 63;
inline constexpr int MAX_EVENT_NAME_LEN = 64;
inline constexpr int MAX_STRING_SIZE = 4096;
// The deepest kernel stack slot: a 16 KiB kernel stack in 8-byte words.
inline constexpr unsigned long MAX_KERNEL_STACK_SLOT = 16384 / sizeof(unsigned long);
// The line buffer of the definition files: a line is shorter.
inline constexpr int PROBE_WRITE_BUFSIZE = 4096;

// trace_probe.flags
inline constexpr unsigned int TP_FLAG_TRACE = 1;      // used by trace instances
inline constexpr unsigned int TP_FLAG_PROFILE = 2;    // used by perf events
inline constexpr unsigned int TP_FLAG_REGISTERED = 4; // the probe is armed

inline constexpr const char *DEFAULT_FETCH_TYPE_STR = "u64";

// A string's location word.
constexpr u32 make_data_rloc(u32 len, u32 roffs) { return (len << 16) | (roffs & 0xffff); }
constexpr u32 get_rloc_len(u32 dl) { return dl >> 16; }
constexpr u32 get_rloc_offs(u32 dl) { return dl & 0xffff; }

// Arguments sit at any byte of the argument area: values are moved in and
// out by bytes.
template <typename T>
inline T probe_load(const void *p)
{
	T v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}
template <typename T>
inline void probe_store(void *p, T v)
{
	__builtin_memcpy(p, &v, sizeof(v));
}

// While fetching, the text lies at the word's own address plus its offset.
inline u8 *get_rloc_data(void *dl) { return static_cast<u8 *>(dl) + get_rloc_offs(probe_load<u32>(dl)); }
// In a finished record, at the record's start plus the offset.
inline const char *get_loc_data(const void *dl, const void *ent)
{
	return static_cast<const char *>(ent) + get_rloc_offs(probe_load<u32>(dl));
}

using fetch_func_t = void (*)(struct pt_regs *regs, void *data, void *dest);
using print_type_func_t = int (*)(struct trace_seq *s, const char *name, void *data, void *ent);

enum fetch_method : int {
	FETCH_MTD_reg = 0,
	FETCH_MTD_stack = 1,
	FETCH_MTD_retval = 2,
	FETCH_MTD_memory = 3,
	FETCH_MTD_symbol = 4,
	FETCH_MTD_deref = 5,
	FETCH_MTD_bitfield = 6,
	FETCH_MTD_file_offset = 7,
	FETCH_MTD_END = 8,
};

struct fetch_param {
	fetch_func_t fn;
	void *data;
};

struct fetch_type {
	const char *name;
	size_t size;
	int is_signed;
	print_type_func_t print;
	const char *fmt;     // the value's print format, for the event's print format
	const char *fmttype; // the field's type text
	fetch_func_t fetch[FETCH_MTD_END];
};

// A symbol argument's resolution: the address of `symbol` plus `offset`,
// 0 while the symbol is unknown (a module not loaded yet).
struct symbol_cache {
	char *symbol;
	long offset;
	unsigned long addr;
};

struct deref_fetch_param {
	struct fetch_param orig; // the base address
	long offset;
	fetch_func_t fetch;	 // memory of the final type
	fetch_func_t fetch_size; // memory length, for strings
};

struct bitfield_fetch_param {
	struct fetch_param orig; // the containing value
	unsigned char hi_shift;
	unsigned char low_shift;
};

struct probe_arg {
	struct fetch_param fetch;
	struct fetch_param fetch_size; // strings: the length first
	unsigned int offset;	       // in the argument area
	const char *name;
	const char *comm; // the argument text as written
	const struct fetch_type *type;
};

// One event file that traces a probe; walked by the probe's handlers
// without locks, freed after a scheduler grace period.
struct event_file_link {
	struct ftrace_event_file *file;
	struct list_head list;
};

// Embedded in each probe event.
struct trace_probe {
	unsigned int flags; // TP_FLAG_*; read by the handlers without locks
	struct ftrace_event_class class_;
	struct ftrace_event_call call;
	struct list_head files; // of event_file_link
	ssize_t size;		// of the fixed argument area
	unsigned int nr_args;
	struct probe_arg args[];
};

static inline void call_fetch(struct fetch_param *fprm, struct pt_regs *regs, void *dest)
{
	fprm->fn(regs, fprm->data, dest);
}

static inline bool trace_probe_is_enabled(const struct trace_probe *tp)
{
	return tp->flags & (TP_FLAG_TRACE | TP_FLAG_PROFILE);
}

static inline bool trace_probe_is_registered(const struct trace_probe *tp)
{
	return tp->flags & TP_FLAG_REGISTERED;
}

// The arguments of a record after its name and addresses, each by its
// type's print function, then the line's end.
inline enum print_line_t print_probe_args(struct trace_seq *s, struct trace_probe *tp, u8 *data, void *entry)
{
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		if (!tp->args[i].type->print(s, tp->args[i].name, data + tp->args[i].offset, entry))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	if (!trace_seq_puts(s, "\n"))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

// One field per argument, after a probe header of `head_size` bytes.
inline int define_probe_arg_fields(struct ftrace_event_call *call, struct trace_probe *tp, int head_size)
{
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		const struct probe_arg *arg = &tp->args[i];
		const int ret = trace_define_field(call, arg->type->fmttype, arg->name,
						   head_size + static_cast<int>(arg->offset),
						   static_cast<int>(arg->type->size), arg->type->is_signed, FILTER_OTHER);
		if (ret)
			return ret;
	}
	return 0;
}

// The character rule of event, group and argument names: a letter or
// "_", then letters, digits or "_".
bool is_good_name(const char *name);
// Event and group names are also field-like names, held in 64 bytes.
bool good_event_name(const char *name);

// The names and lists of a new probe event `event` of `group`, both
// checked: 0, -EINVAL or -ENOMEM. On an error cleanup_trace_probe frees
// what was set.
int init_trace_probe(struct trace_probe *tp, const char *group, const char *event);
// Frees the arguments and names of a probe event that is not registered.
void cleanup_trace_probe(struct trace_probe *tp);

// The allocation size of a probe event record `Probe` (its trace_probe
// `tp` last) with `nargs` arguments.
template <typename Probe>
constexpr size_t probe_event_size(int nargs)
{
	return __builtin_offsetof(Probe, tp) + sizeof(struct trace_probe) +
	       sizeof(struct probe_arg) * static_cast<size_t>(nargs);
}

// Frees a probe under construction by `Free` unless it was handed on.
template <typename Probe, void (*Free)(Probe *)>
struct probe_owner {
	Probe *probe;
	~probe_owner()
	{
		if (probe)
			Free(probe);
	}
	Probe *release()
	{
		Probe *p = probe;
		probe = nullptr;
		return p;
	}
};

// The probe named `event` of `group` on `list` (linked by its `list`
// member), or nullptr; the list's lock is held.
template <typename Probe>
Probe *find_probe_on_list(struct list_head *list, const char *event, const char *group)
{
	Probe *p;
	list_for_each_entry(p, list, list) {
		if (!strcmp(p->tp.call.name, event) && !strcmp(p->tp.class_.system, group))
			return p;
	}
	return nullptr;
}

extern "C" {
// The type tables, 11 entries each, the last empty.
extern const struct fetch_type kprobes_fetch_type_table[];
extern const struct fetch_type uprobes_fetch_type_table[];

const struct fetch_type *find_fetch_type(const char *type, const struct fetch_type *ftbl);
int parse_probe_arg(char *arg, const struct fetch_type *t, struct fetch_param *f, bool is_return, bool is_kprobe);

// One argument [NAME=]FETCHARG[:TYPE] without its name: its fetch, type
// and offset (the running fixed size `size` grows by the type's size).
// On error the argument may be partly built: traceprobe_free_probe_arg
// frees it.
int traceprobe_parse_probe_arg(char *arg, ssize_t *size, struct probe_arg *parg, bool is_return, bool is_kprobe);
bool traceprobe_conflict_field_name(const char *name, struct probe_arg *args, int narg);
// The arguments of a definition line after its address, one per word,
// into tp->args (tp->nr_args counts those begun, so that freeing the probe
// frees a half-built one); each gets its NAME= or "argN", checked and
// unique. 0, or the first error with its message.
int traceprobe_parse_probe_args(struct trace_probe *tp, int argc, char **argv, bool is_return, bool is_kprobe);
int traceprobe_split_symbol_offset(char *symbol, unsigned long *offset);
void traceprobe_update_arg(struct probe_arg *arg);
void traceprobe_free_probe_arg(struct probe_arg *arg);

struct symbol_cache *alloc_symbol_cache(const char *sym, long offset);
void free_symbol_cache(struct symbol_cache *sc);
unsigned long update_symbol_cache(struct symbol_cache *sc);
void free_deref_fetch_param(struct deref_fetch_param *data);

// The event's print format; with len 0 only its length.
int __set_print_fmt(struct trace_probe *tp, char *buf, int len, bool is_return);
// Stores it as the event's print_fmt: 0 or -ENOMEM.
int set_print_fmt(struct trace_probe *tp, bool is_return);

// Gives a definition's event its print format and output type and adds it
// to the registry, `kind` ("kprobe" or "uprobe") naming it in the failure
// message; nothing stays registered on an error.
int register_probe_event_call(struct trace_probe *tp, bool is_return,
			      int (*reg)(struct ftrace_event_call *, enum trace_reg, void *), void *data,
			      const char *kind);
// Takes the event out of the registry (its error when it is in use); the
// buffers are emptied if it was ever enabled.
int unregister_probe_event_call(struct trace_probe *tp);
// The link of an enabled probe to the event file `file`, or nullptr.
struct event_file_link *find_event_file_link(struct trace_probe *tp, struct ftrace_event_file *file);

// The bytes the string arguments will take, measured now.
int __get_data_size(struct trace_probe *tp, struct pt_regs *regs);
// Fetches every argument into the argument area `data` of a record whose
// header is `ent_size` bytes, the strings after the fixed area within
// `maxlen` bytes.
void store_trace_args(int ent_size, struct trace_probe *tp, struct pt_regs *regs, u8 *data, int maxlen);

// A definition file's write: each line (comments from "#" cut) split into
// words and given to `createfn`; the bytes consumed or the first error.
ssize_t traceprobe_probes_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos,
				int (*createfn)(int, char **));
int traceprobe_command(const char *buf, int (*createfn)(int, char **));

// The first word of a definition line: 'p' (entry probe), 'r' (return
// probe) or '-' (delete), then ":GROUP/EVENT" or ":EVENT" if given.
struct probe_command {
	bool is_return;
	bool is_delete;
	const char *group; // default_group when the word names none
	const char *event; // nullptr when the word names none
};
// Splits `word` in place (the names point into it); -EINVAL, with the
// definition files' message, for a word of another form.
int traceprobe_parse_command_word(char *word, const char *default_group, struct probe_command *cmd);
}

// The part of a definition line that its first word settles, for a probe
// kind whose definitions `find` looks up under `lock`: the word is parsed
// into `cmd`; a delete ("-:[GROUP/]EVENT") is carried out by giving the
// probe to `remove`, which unlinks and frees it; a definition without a
// probe point is refused. Sets *done, the result then being the line's,
// unless a definition is left to make.
template <typename Probe>
int probe_command_start(int argc, char **argv, const char *default_group, struct probe_command *cmd, bool *done,
			struct mutex &lock, Probe *(*find)(const char *, const char *), int (*remove)(Probe *))
{
	*done = true;
	if (const int err = traceprobe_parse_command_word(argv[0], default_group, cmd))
		return err;
	if (cmd->is_delete) {
		if (!cmd->event) {
			pr_info("Delete command needs an event name.\n");
			return -EINVAL;
		}
		MutexGuard guard(lock);
		Probe *p = find(cmd->event, cmd->group);
		if (!p) {
			pr_info("Event %s/%s doesn't exist.\n", cmd->group, cmd->event);
			return -ENOENT;
		}
		return remove(p);
	}
	if (argc < 2) {
		pr_info("Probe point is not specified.\n");
		return -EINVAL;
	}
	*done = false;
	return 0;
}

extern "C" {

// The address that an offset of the probed file has in the mapping of
// the user probe being hit (trace_uprobe.cpp); only the hit path fetches
// file offsets.
unsigned long uprobe_file_offset_vaddr(unsigned long file_offset);

int print_type_u8(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_u16(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_u32(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_u64(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_s8(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_s16(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_s32(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_s64(struct trace_seq *s, const char *name, void *data, void *ent);
int print_type_string(struct trace_seq *s, const char *name, void *data, void *ent);
}

// The two files of a probe kind over its list of definitions `List`
// (guarded by `Lock`): the definitions file (read: a line a definition by
// `Show`; written: lines given to `Create`; opened for writing with
// O_TRUNC: first `ReleaseAll`, whose error fails the open) and the profile
// file (a line a definition by `ShowProfile`). A read pass holds `Lock`
// from start to stop, so the list cannot change under it.
using probe_seq_show_fn = int (*)(struct seq_file *, void *);
using probe_release_all_fn = int (*)();
using probe_create_fn = int (*)(int, char **);
template <struct mutex *Lock, struct list_head *List, probe_seq_show_fn Show, probe_seq_show_fn ShowProfile,
	  probe_release_all_fn ReleaseAll, probe_create_fn Create>
struct probe_event_files {
	static void *probes_seq_start(struct seq_file *, loff_t *pos)
	{
		// Held across the whole listing, so that no definition comes or
		// goes between two reads: the seq_file core always ends a read
		// with probes_seq_stop, which lets it go.
		mutex_lock(Lock);
		return seq_list_start(List, *pos);
	}
	static void *probes_seq_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, List, pos); }
	static void probes_seq_stop(struct seq_file *, void *) { mutex_unlock(Lock); }

	static constexpr struct seq_operations probes_seq_op = {
		.start = probes_seq_start,
		.stop = probes_seq_stop,
		.next = probes_seq_next,
		.show = Show,
	};
	static constexpr struct seq_operations profile_seq_op = {
		.start = probes_seq_start,
		.stop = probes_seq_stop,
		.next = probes_seq_next,
		.show = ShowProfile,
	};

	static int probes_open(struct inode *, struct file *file)
	{
		if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
			const int ret = ReleaseAll();
			if (ret)
				return ret;
		}
		return seq_open(file, &probes_seq_op);
	}
	static ssize_t probes_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
	{
		return traceprobe_probes_write(file, buffer, count, ppos, Create);
	}
	static int profile_open(struct inode *, struct file *file) { return seq_open(file, &profile_seq_op); }

	static constexpr struct file_operations events_ops = {
		.llseek = seq_lseek,
		.read = seq_read,
		.write = probes_write,
		.open = probes_open,
		.release = seq_release,
	};
	static constexpr struct file_operations profile_ops = {
		.llseek = seq_lseek,
		.read = seq_read,
		.open = profile_open,
		.release = seq_release,
	};
};
