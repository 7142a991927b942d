// The machine-check record trace event (system "mce") over the tracepoint
// of mce.cpp.
#include <varno/trace_seq.h>

#include "trace_mce.h"

namespace {

constexpr struct ftrace_field_desc mce_record_fields[] = {
	{"u64", "mcgcap", 8, 8, 0},     {"u64", "mcgstatus", 16, 8, 0}, {"u64", "status", 24, 8, 0},
	{"u64", "addr", 32, 8, 0},      {"u64", "misc", 40, 8, 0},      {"u64", "ip", 48, 8, 0},
	{"u64", "tsc", 56, 8, 0},       {"u64", "walltime", 64, 8, 0},  {"u32", "cpu", 72, 4, 0},
	{"u32", "cpuid", 76, 4, 0},     {"u32", "apicid", 80, 4, 0},    {"u32", "socketid", 84, 4, 0},
	{"u8", "cs", 88, 1, 0},         {"u8", "bank", 89, 1, 0},       {"u8", "cpuvendor", 90, 1, 0},
};

constexpr char print_fmt_mce_record[] =
	"\"CPU: %d, MCGc/s: %llx/%llx, MC%d: %016Lx, ADDR/MISC: %016Lx/%016Lx, RIP: %02x:<%016Lx>, TSC: %llx, "
	"PROCESSOR: %u:%x, TIME: %llu, SOCKET: %u, APIC: %x\", REC->cpu, REC->mcgcap, REC->mcgstatus, REC->bank, "
	"REC->status, REC->addr, REC->misc, REC->cs, REC->ip, REC->tsc, REC->cpuvendor, REC->cpuid, REC->walltime, "
	"REC->socketid, REC->apicid";
constexpr const auto &mce_record_events =
	ftrace_event_kind_of<"mce", mce_record_fields, print_fmt_mce_record, mce_record_record, const struct mce *>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<mce_record_events, __tracepoint_mce_record>>
	events_defined_here{};
