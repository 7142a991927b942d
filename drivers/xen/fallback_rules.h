// How much of a command's argument record the single-record compat forms
// of event_channel_op and physdev_op copy back to the caller: the output
// part of the commands that have one, nothing for those without, and
// "unknown" for a command these forms do not know.
#pragma once

namespace xen_fallback_rules {

enum class compat_call { event_channel, physdev };

// Bytes of the argument union the compat records carry.
inline constexpr unsigned int EVTCHN_ARG_BYTES = 24;
inline constexpr unsigned int PHYSDEV_ARG_BYTES = 16;

inline constexpr int UNKNOWN_COMMAND = -1;

// A command's argument record: its size (what is copied into the compat
// record) and the bytes of output copied back.
struct command_record {
	int cmd;
	int record_bytes;
	int out_bytes;
};

inline constexpr command_record EVTCHN_COMMANDS[] = {
	{0, 12, 12}, // bind_interdomain
	{1, 12, 12}, // bind_virq
	{2, 12, 12}, // bind_pirq
	{3, 4, 0},   // close
	{4, 4, 0},   // send
	{5, 24, 24}, // status
	{6, 8, 8},   // alloc_unbound
	{7, 8, 8},   // bind_ipi
	{8, 8, 0},   // bind_vcpu
	{9, 4, 0},   // unmask
};

inline constexpr command_record PHYSDEV_COMMANDS[] = {
	{4, 0, 0},   // irq_unmask_notify
	{5, 8, 8},   // irq_status_query
	{6, 4, 0},   // set_iopl
	{7, 16, 0},  // set_iobitmap
	{8, 16, 16}, // apic_read
	{9, 16, 0},  // apic_write
	{10, 8, 8},  // alloc_irq_vector
};

template <unsigned int N>
constexpr const command_record *lookup(const command_record (&table)[N], int cmd)
{
	for (const command_record &c : table)
		if (c.cmd == cmd)
			return &c;
	return nullptr;
}

constexpr const command_record *find_command(compat_call call, int cmd)
{
	return call == compat_call::event_channel ? lookup(EVTCHN_COMMANDS, cmd) : lookup(PHYSDEV_COMMANDS, cmd);
}

// The bytes to copy back for cmd, or UNKNOWN_COMMAND.
constexpr int copy_back_bytes(compat_call call, int cmd)
{
	const command_record *c = find_command(call, cmd);
	return c ? c->out_bytes : UNKNOWN_COMMAND;
}

// The bytes of the caller's record copied into the compat record: the
// command's own record, or the whole union for a command not known here.
constexpr unsigned int copy_in_bytes(compat_call call, int cmd)
{
	const command_record *c = find_command(call, cmd);
	if (c)
		return static_cast<unsigned int>(c->record_bytes);
	return call == compat_call::event_channel ? EVTCHN_ARG_BYTES : PHYSDEV_ARG_BYTES;
}

} // namespace xen_fallback_rules
