// The graphics switcheroo's plain decisions: which clients are graphics
// and which audio, the names the switch file shows, and the commands
// written to it. Freestanding; the switcheroo calls these and the host
// tests prove them.
#pragma once

#include <varno/vga_switcheroo.h>

namespace vga_switcheroo_rules {

inline constexpr int audio_bit = switcheroo_client_id::audio_bit;
inline constexpr int unknown_id = switcheroo_client_id::unknown;
inline constexpr int IGD = VGA_SWITCHEROO_IGD;
inline constexpr int DIS = VGA_SWITCHEROO_DIS;

// A graphics client still waiting for its identifier, or one without the
// audio bit.
constexpr bool client_is_vga(int id) { return id == unknown_id || !(id & audio_bit); }
constexpr const char *client_name(int id) { return (id & ~audio_bit) == DIS ? "DIS" : "IGD"; }

enum class switch_command { none, off, on, igd, dis, delayed_igd, delayed_dis, mux_igd, mux_dis };

// What a switch request asks: the adapter, whether a refusal leaves it
// pending, and whether only the multiplexer moves.
struct switch_request {
	bool is_switch;
	int client_id;
	bool delay;
	bool just_mux;
};

// Whether the len bytes written begin with the command's letters.
constexpr bool begins_with(const char *text, size_t len, const char *command)
{
	size_t i = 0;
	for (; command[i]; i++)
		if (i >= len || text[i] != command[i])
			return false;
	return true;
}

// The command the bytes written begin with; a write shorter than a
// command matches no longer one.
constexpr switch_command parse_switch_command(const char *text, size_t len)
{
	if (begins_with(text, len, "OFF"))
		return switch_command::off;
	if (begins_with(text, len, "ON"))
		return switch_command::on;
	struct row {
		const char *name;
		switch_command cmd;
	};
	constexpr row rows[] = {
		{"DIGD", switch_command::delayed_igd}, {"DDIS", switch_command::delayed_dis},
		{"IGD", switch_command::igd},	       {"DIS", switch_command::dis},
		{"MIGD", switch_command::mux_igd},     {"MDIS", switch_command::mux_dis},
	};
	// The last match decides.
	switch_command found = switch_command::none;
	for (const row &r : rows)
		if (begins_with(text, len, r.name))
			found = r.cmd;
	return found;
}

constexpr switch_request request_of(switch_command cmd)
{
	switch (cmd) {
	case switch_command::igd:
		return {true, IGD, false, false};
	case switch_command::dis:
		return {true, DIS, false, false};
	case switch_command::delayed_igd:
		return {true, IGD, true, false};
	case switch_command::delayed_dis:
		return {true, DIS, true, false};
	case switch_command::mux_igd:
		return {true, IGD, false, true};
	case switch_command::mux_dis:
		return {true, DIS, false, true};
	default:
		return {false, unknown_id, false, false};
	}
}

} // namespace vga_switcheroo_rules
