// The lease tracepoints (system "filelock"), defined once here, and the
// trace events over them; fs/locks.cpp fires them.
#include <trace/events/filelock.h>
#include <varno/trace_seq.h>
#include <uapi/varno/fcntl.h>

extern "C" {
constinit struct tracepoint __tracepoint_generic_add_lease = tracepoint_init("generic_add_lease");
constinit struct tracepoint __tracepoint_generic_delete_lease = tracepoint_init("generic_delete_lease");
constinit struct tracepoint __tracepoint_time_out_leases = tracepoint_init("time_out_leases");
constinit struct tracepoint __tracepoint_break_lease_noblock = tracepoint_init("break_lease_noblock");
constinit struct tracepoint __tracepoint_break_lease_block = tracepoint_init("break_lease_block");
constinit struct tracepoint __tracepoint_break_lease_unblock = tracepoint_init("break_lease_unblock");
}

namespace {

constexpr struct trace_print_flags lock_flag_names[] = {
	{FL_POSIX, "FL_POSIX"},
	{FL_FLOCK, "FL_FLOCK"},
	{FL_DELEG, "FL_DELEG"},
	{FL_ACCESS, "FL_ACCESS"},
	{FL_EXISTS, "FL_EXISTS"},
	{FL_LEASE, "FL_LEASE"},
	{FL_CLOSE, "FL_CLOSE"},
	{FL_SLEEP, "FL_SLEEP"},
	{FL_DOWNGRADE_PENDING, "FL_DOWNGRADE_PENDING"},
	{FL_UNLOCK_PENDING, "FL_UNLOCK_PENDING"},
	{FL_OFDLCK, "FL_OFDLCK"},
	{~0UL, nullptr},
};
static_assert(FL_POSIX == 1 && FL_FLOCK == 2 && FL_DELEG == 4 && FL_ACCESS == 8 && FL_EXISTS == 16 &&
	      FL_LEASE == 32 && FL_CLOSE == 64 && FL_SLEEP == 128 && FL_DOWNGRADE_PENDING == 256 &&
	      FL_UNLOCK_PENDING == 512 && FL_OFDLCK == 1024);

constexpr struct trace_print_flags lock_type_names[] = {
	{F_RDLCK, "F_RDLCK"},
	{F_WRLCK, "F_WRLCK"},
	{F_UNLCK, "F_UNLCK"},
	{~0UL, nullptr},
};
static_assert(F_RDLCK == 0 && F_WRLCK == 1 && F_UNLCK == 2);

constexpr struct ftrace_field_desc filelock_lease_fields[] = {
	{"struct file_lock *", "fl", 8, 8, 0},
	{"unsigned long", "i_ino", 16, 8, 0},
	{"dev_t", "s_dev", 24, 4, 0},
	{"struct file_lock *", "fl_next", 32, 8, 0},
	{"fl_owner_t", "fl_owner", 40, 8, 0},
	{"unsigned int", "fl_flags", 48, 4, 0},
	{"unsigned char", "fl_type", 52, 1, 0},
	{"unsigned long", "fl_break_time", 56, 8, 0},
	{"unsigned long", "fl_downgrade_time", 64, 8, 0},
};

void print_filelock_lease(struct trace_seq *s, struct trace_seq *tmp, const filelock_lease_record *r)
{
	trace_seq_printf(s, "fl=0x%p dev=0x%x:0x%x ino=0x%lx fl_next=0x%p fl_owner=0x%p ", r->fl,
			 static_cast<unsigned int>(r->s_dev >> 20), static_cast<unsigned int>(r->s_dev & 0xfffff),
			 r->i_ino, r->fl_next, r->fl_owner);
	trace_seq_printf(s, "fl_flags=%s ", ftrace_print_flags_seq(tmp, "|", r->fl_flags, lock_flag_names));
	trace_seq_printf(s, "fl_type=%s fl_break_time=%lu fl_downgrade_time=%lu",
			 ftrace_print_symbols_seq(tmp, r->fl_type, lock_type_names), r->fl_break_time,
			 r->fl_downgrade_time);
}

constexpr char print_fmt_filelock_lease[] =
	"\"fl=0x%p dev=0x%x:0x%x ino=0x%lx fl_next=0x%p fl_owner=0x%p fl_flags=%s fl_type=%s "
	"fl_break_time=%lu fl_downgrade_time=%lu\", REC->fl, ((unsigned int) ((REC->s_dev) >> 20)), "
	"((unsigned int) ((REC->s_dev) & ((1U << 20) - 1))), REC->i_ino, REC->fl_next, REC->fl_owner, "
	"__print_flags(REC->fl_flags, \"|\", { 1, \"FL_POSIX\" }, { 2, \"FL_FLOCK\" }, { 4, \"FL_DELEG\" }, "
	"{ 8, \"FL_ACCESS\" }, { 16, \"FL_EXISTS\" }, { 32, \"FL_LEASE\" }, { 64, \"FL_CLOSE\" }, "
	"{ 128, \"FL_SLEEP\" }, { 256, \"FL_DOWNGRADE_PENDING\" }, { 512, \"FL_UNLOCK_PENDING\" }, "
	"{ 1024, \"FL_OFDLCK\" }), "
	"__print_symbolic(REC->fl_type, { 0, \"F_RDLCK\" }, { 1, \"F_WRLCK\" }, { 2, \"F_UNLCK\" }), "
	"REC->fl_break_time, REC->fl_downgrade_time";

constexpr ftrace_event_kind<print_filelock_lease> filelock_lease_events{
	ftrace_event_class_of<"filelock", filelock_lease_fields, filelock_lease_record, struct inode *,
			      struct file_lock *>,
	print_fmt_filelock_lease};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<filelock_lease_events, __tracepoint_generic_add_lease,
		__tracepoint_generic_delete_lease, __tracepoint_time_out_leases, __tracepoint_break_lease_noblock,
		__tracepoint_break_lease_block, __tracepoint_break_lease_unblock>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_generic_add_lease,
	&__tracepoint_generic_delete_lease,
	&__tracepoint_time_out_leases,
	&__tracepoint_break_lease_noblock,
	&__tracepoint_break_lease_block,
	&__tracepoint_break_lease_unblock,
};
