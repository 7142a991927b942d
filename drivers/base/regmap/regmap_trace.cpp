// The register map tracepoints (system "regmap"), defined once here, and
// the trace events over them.
#include <trace/events/regmap.h>
#include <varno/export.h>
#include <varno/trace_seq.h>

#include "internal.h"

extern "C" {
constinit struct tracepoint __tracepoint_regmap_reg_write = tracepoint_init("regmap_reg_write");
constinit struct tracepoint __tracepoint_regmap_reg_read = tracepoint_init("regmap_reg_read");
constinit struct tracepoint __tracepoint_regmap_reg_read_cache = tracepoint_init("regmap_reg_read_cache");
constinit struct tracepoint __tracepoint_regmap_hw_read_start = tracepoint_init("regmap_hw_read_start");
constinit struct tracepoint __tracepoint_regmap_hw_read_done = tracepoint_init("regmap_hw_read_done");
constinit struct tracepoint __tracepoint_regmap_hw_write_start = tracepoint_init("regmap_hw_write_start");
constinit struct tracepoint __tracepoint_regmap_hw_write_done = tracepoint_init("regmap_hw_write_done");
constinit struct tracepoint __tracepoint_regmap_async_write_start = tracepoint_init("regmap_async_write_start");
constinit struct tracepoint __tracepoint_regcache_sync = tracepoint_init("regcache_sync");
constinit struct tracepoint __tracepoint_regmap_cache_only = tracepoint_init("regmap_cache_only");
constinit struct tracepoint __tracepoint_regmap_cache_bypass = tracepoint_init("regmap_cache_bypass");
constinit struct tracepoint __tracepoint_regmap_async_io_complete = tracepoint_init("regmap_async_io_complete");
constinit struct tracepoint __tracepoint_regmap_async_complete_start = tracepoint_init("regmap_async_complete_start");
constinit struct tracepoint __tracepoint_regmap_async_complete_done = tracepoint_init("regmap_async_complete_done");
constinit struct tracepoint __tracepoint_regcache_drop_region = tracepoint_init("regcache_drop_region");
}
EXPORT_SYMBOL_GPL(__tracepoint_regmap_reg_write);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_reg_read);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_reg_read_cache);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_hw_read_start);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_hw_read_done);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_hw_write_start);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_hw_write_done);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_async_write_start);
EXPORT_SYMBOL_GPL(__tracepoint_regcache_sync);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_cache_only);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_cache_bypass);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_async_io_complete);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_async_complete_start);
EXPORT_SYMBOL_GPL(__tracepoint_regmap_async_complete_done);
EXPORT_SYMBOL_GPL(__tracepoint_regcache_drop_region);

size_t regmap_reg_record::dynamic_size(const struct regmap *map, unsigned int, unsigned int)
{
	return ftrace_str_size(regmap_name(map));
}

void regmap_reg_record::assign(const struct regmap *map, unsigned int r, unsigned int v)
{
	ftrace_str_packer(this, sizeof(*this)).assign(&name, regmap_name(map));
	reg = r;
	val = v;
}

size_t regmap_block_record::dynamic_size(const struct regmap *map, unsigned int, int)
{
	return ftrace_str_size(regmap_name(map));
}

void regmap_block_record::assign(const struct regmap *map, unsigned int r, int c)
{
	ftrace_str_packer(this, sizeof(*this)).assign(&name, regmap_name(map));
	reg = r;
	count = c;
}

size_t regcache_sync_record::dynamic_size(const struct regmap *map, const char *t, const char *s)
{
	return ftrace_str_size(regmap_name(map)) + ftrace_str_size(s) + ftrace_str_size(t);
}

// The strings lie in field order: name, status, type.
void regcache_sync_record::assign(const struct regmap *map, const char *t, const char *s)
{
	ftrace_str_packer strings(this, sizeof(*this));
	strings.assign(&name, regmap_name(map));
	strings.assign(&status, s);
	strings.assign(&type, t);
}

size_t regmap_bool_record::dynamic_size(const struct regmap *map, bool) { return ftrace_str_size(regmap_name(map)); }

void regmap_bool_record::assign(const struct regmap *map, bool f)
{
	ftrace_str_packer(this, sizeof(*this)).assign(&name, regmap_name(map));
	flag = f;
}

size_t regmap_async_record::dynamic_size(const struct regmap *map) { return ftrace_str_size(regmap_name(map)); }

void regmap_async_record::assign(const struct regmap *map)
{
	ftrace_str_packer(this, sizeof(*this)).assign(&name, regmap_name(map));
}

size_t regcache_drop_region_record::dynamic_size(const struct regmap *map, unsigned int, unsigned int)
{
	return ftrace_str_size(regmap_name(map));
}

void regcache_drop_region_record::assign(const struct regmap *map, unsigned int f, unsigned int t)
{
	ftrace_str_packer(this, sizeof(*this)).assign(&name, regmap_name(map));
	from = f;
	to = t;
}

namespace {

constexpr struct ftrace_field_desc regmap_reg_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"unsigned int", "reg", 12, 4, 0},
	{"unsigned int", "val", 16, 4, 0},
};
constexpr char print_fmt_regmap_reg[] = "\"%s reg=%x val=%x\", __get_str(name), REC->reg, REC->val";
constexpr const auto &regmap_reg_events = ftrace_event_kind_of<"regmap", regmap_reg_fields, print_fmt_regmap_reg,
	regmap_reg_record, const struct regmap *, unsigned int, unsigned int>;

constexpr struct ftrace_field_desc regmap_block_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"unsigned int", "reg", 12, 4, 0},
	{"int", "count", 16, 4, 1},
};
constexpr char print_fmt_regmap_block[] = "\"%s reg=%x count=%d\", __get_str(name), REC->reg, REC->count";
constexpr const auto &regmap_block_events = ftrace_event_kind_of<"regmap", regmap_block_fields,
	print_fmt_regmap_block, regmap_block_record, const struct regmap *, unsigned int, int>;

constexpr struct ftrace_field_desc regcache_sync_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"__data_loc char[]", "status", 12, 4, 1},
	{"__data_loc char[]", "type", 16, 4, 1},
};
constexpr char print_fmt_regcache_sync[] =
	"\"%s type=%s status=%s\", __get_str(name), __get_str(type), __get_str(status)";
constexpr const auto &regcache_sync_events = ftrace_event_kind_of<"regmap", regcache_sync_fields,
	print_fmt_regcache_sync, regcache_sync_record, const struct regmap *, const char *, const char *>;

constexpr struct ftrace_field_desc regmap_bool_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"int", "flag", 12, 4, 1},
};
constexpr char print_fmt_regmap_bool[] = "\"%s flag=%d\", __get_str(name), REC->flag";
constexpr const auto &regmap_bool_events = ftrace_event_kind_of<"regmap", regmap_bool_fields,
	print_fmt_regmap_bool, regmap_bool_record, const struct regmap *, bool>;

constexpr struct ftrace_field_desc regmap_async_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
};
constexpr char print_fmt_regmap_async[] = "\"%s\", __get_str(name)";
constexpr const auto &regmap_async_events = ftrace_event_kind_of<"regmap", regmap_async_fields,
	print_fmt_regmap_async, regmap_async_record, const struct regmap *>;

constexpr struct ftrace_field_desc regcache_drop_region_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"unsigned int", "from", 12, 4, 0},
	{"unsigned int", "to", 16, 4, 0},
};
constexpr char print_fmt_regcache_drop_region[] = "\"%s %u-%u\", __get_str(name), REC->from, REC->to";
constexpr const auto &regcache_drop_region_events = ftrace_event_kind_of<"regmap", regcache_drop_region_fields,
	print_fmt_regcache_drop_region, regcache_drop_region_record, const struct regmap *, unsigned int,
	unsigned int>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<regmap_reg_events, __tracepoint_regmap_reg_write, __tracepoint_regmap_reg_read, __tracepoint_regmap_reg_read_cache>,
	ftrace_builtin_events<regmap_block_events, __tracepoint_regmap_hw_read_start, __tracepoint_regmap_hw_read_done, __tracepoint_regmap_hw_write_start, __tracepoint_regmap_hw_write_done, __tracepoint_regmap_async_write_start>,
	ftrace_builtin_events<regcache_sync_events, __tracepoint_regcache_sync>,
	ftrace_builtin_events<regmap_bool_events, __tracepoint_regmap_cache_only, __tracepoint_regmap_cache_bypass>,
	ftrace_builtin_events<regmap_async_events, __tracepoint_regmap_async_io_complete, __tracepoint_regmap_async_complete_start, __tracepoint_regmap_async_complete_done>,
	ftrace_builtin_events<regcache_drop_region_events, __tracepoint_regcache_drop_region>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_regmap_reg_write,
	&__tracepoint_regmap_reg_read,
	&__tracepoint_regmap_reg_read_cache,
	&__tracepoint_regmap_hw_read_start,
	&__tracepoint_regmap_hw_read_done,
	&__tracepoint_regmap_hw_write_start,
	&__tracepoint_regmap_hw_write_done,
	&__tracepoint_regmap_async_write_start,
	&__tracepoint_regcache_sync,
	&__tracepoint_regmap_cache_only,
	&__tracepoint_regmap_cache_bypass,
	&__tracepoint_regmap_async_io_complete,
	&__tracepoint_regmap_async_complete_start,
	&__tracepoint_regmap_async_complete_done,
	&__tracepoint_regcache_drop_region,
};
