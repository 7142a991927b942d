// Link power-management decisions over plain values: the exit and
// acceptable latencies of the encodings in the capability registers,
// which low-power states a link supports and has enabled from its two
// ends, the states a policy asks for, the latency check along a path of
// links, the "pcie_aspm=" option and the policy parameter's text. The
// ASPM code calls them; the host tests check them as tables.
#pragma once

#include <varno/pci_aspm.h>
#include <varno/types.h>

namespace aspm_rules {

// Internal state bits of a link.
inline constexpr u32 ASPM_STATE_L0S_UP = 0x1; // sent by the downstream component
inline constexpr u32 ASPM_STATE_L0S_DW = 0x2; // sent by the upstream component
inline constexpr u32 ASPM_STATE_L1 = 0x4;
inline constexpr u32 ASPM_STATE_L0S = ASPM_STATE_L0S_UP | ASPM_STATE_L0S_DW;
inline constexpr u32 ASPM_STATE_ALL = ASPM_STATE_L0S | ASPM_STATE_L1;

// Link Control's ASPM field.
inline constexpr u16 ASPM_CTL_L0S = 0x1;
inline constexpr u16 ASPM_CTL_L1 = 0x2;

inline constexpr u32 ASPM_NO_LIMIT = 0xffffffffu;

// Exit latencies in nanoseconds of Link Capabilities' encodings.
constexpr u32 calc_l0s_latency(u32 encoding) { return encoding == 7 ? 5000 : 64u << encoding; }
constexpr u32 calc_l1_latency(u32 encoding) { return encoding == 7 ? 65000 : 1000u << encoding; }
// What an endpoint accepts, from Device Capabilities' encodings.
constexpr u32 calc_l0s_acceptable(u32 encoding) { return encoding == 7 ? ASPM_NO_LIMIT : 64u << encoding; }
constexpr u32 calc_l1_acceptable(u32 encoding) { return encoding == 7 ? ASPM_NO_LIMIT : 1000u << encoding; }

// One end of a link as its registers say: the ASPM support and control
// fields (bit 0 L0s, bit 1 L1).
struct aspm_end {
	u32 support;
	u32 enabled;
};

struct aspm_link_bits {
	u32 support;
	u32 enabled;
};

// The states of a link from its upstream end (the port) and its
// downstream end (the first device below): L0s needs both ends; L0s
// upstream is on when the downstream component sends it, downstream when
// the port does; L1 needs both ends to support and to have it on.
constexpr aspm_link_bits aspm_link_states(aspm_end up, aspm_end down)
{
	aspm_link_bits bits{0, 0};
	if (up.support & down.support & ASPM_CTL_L0S)
		bits.support |= ASPM_STATE_L0S;
	if (down.enabled & ASPM_CTL_L0S)
		bits.enabled |= ASPM_STATE_L0S_UP;
	if (up.enabled & ASPM_CTL_L0S)
		bits.enabled |= ASPM_STATE_L0S_DW;
	if (up.support & down.support & ASPM_CTL_L1)
		bits.support |= ASPM_STATE_L1;
	if (up.enabled & down.enabled & ASPM_CTL_L1)
		bits.enabled |= ASPM_STATE_L1;
	return bits;
}

// The Link Control ASPM fields a link's states give its two ends.
constexpr u16 aspm_upstream_control(u32 states)
{
	return u16((states & ASPM_STATE_L0S_DW ? ASPM_CTL_L0S : 0) |
		   (states & ASPM_STATE_L1 ? ASPM_CTL_L1 : 0));
}
constexpr u16 aspm_downstream_control(u32 states)
{
	return u16((states & ASPM_STATE_L0S_UP ? ASPM_CTL_L0S : 0) |
		   (states & ASPM_STATE_L1 ? ASPM_CTL_L1 : 0));
}

// Policies.
inline constexpr int POLICY_DEFAULT = 0;
inline constexpr int POLICY_PERFORMANCE = 1;
inline constexpr int POLICY_POWERSAVE = 2;
inline constexpr const char *policy_str[] = {"default", "performance", "powersave"};
inline constexpr int POLICY_COUNT = 3;

// The states a policy asks of a link whose firmware setting was `deflt`.
constexpr u32 policy_to_aspm_state(int policy, u32 deflt)
{
	switch (policy) {
	case POLICY_PERFORMANCE:
		return 0;
	case POLICY_POWERSAVE:
		return ASPM_STATE_ALL;
	default:
		return deflt;
	}
}
constexpr bool policy_to_clkpm_state(int policy, bool deflt)
{
	switch (policy) {
	case POLICY_PERFORMANCE:
		return false;
	case POLICY_POWERSAVE:
		return true;
	default:
		return deflt;
	}
}

// The policy a write names: each name matches when the text begins with
// it (so a trailing newline is accepted); -1 for none.
constexpr int policy_from_text(const char *text, unsigned long len)
{
	for (int i = 0; i < POLICY_COUNT; i++) {
		const char *name = policy_str[i];
		unsigned long n = 0;
		while (name[n] && n < len && text[n] == name[n])
			n++;
		if (!name[n])
			return i;
	}
	return -1;
}

// The parameter's text: every name followed by a blank, the current one
// in brackets. Returns the length (at most size - 1, NUL-terminated).
constexpr unsigned int policy_show(char *buf, unsigned int size, int selected)
{
	unsigned int len = 0;
	auto put = [&](const char *s) {
		for (; *s; s++)
			if (len + 1 < size)
				buf[len++] = *s;
	};
	for (int i = 0; i < POLICY_COUNT; i++) {
		if (i == selected) {
			put("[");
			put(policy_str[i]);
			put("] ");
		} else {
			put(policy_str[i]);
			put(" ");
		}
	}
	if (size)
		buf[len] = 0;
	return len;
}

// What "pcie_aspm=" asks for.
enum class AspmOption { ignored, off, force };

constexpr AspmOption pcie_aspm_option(const char *value)
{
	auto equal = [](const char *a, const char *b) {
		for (; *a && *a == *b; a++, b++) {
		}
		return *a == *b;
	};
	if (equal(value, "off"))
		return AspmOption::off;
	if (equal(value, "force"))
		return AspmOption::force;
	return AspmOption::ignored;
}

// One link on the way from an endpoint up to the root: its exit
// latencies and the states still capable.
struct aspm_path_link {
	u32 up_l0s, up_l1;
	u32 dw_l0s, dw_l1;
	u32 capable;
};

// The latency check of one endpoint at one link of its path (its own
// link first, then each parent up to the root), where
// `l1_switch_latency` is 1000 ns for every link already passed: a
// direction's L0s goes when its exit latency exceeds what the endpoint
// accepts; L1 goes when the slower end's exit latency plus the switch
// allowance exceeds it. Returns the link's capable states.
inline constexpr u32 ASPM_L1_SWITCH_LATENCY = 1000;

constexpr u32 aspm_check_link_latency(const aspm_path_link &link, u32 acceptable_l0s, u32 acceptable_l1,
				      u32 l1_switch_latency)
{
	u32 capable = link.capable;
	if ((capable & ASPM_STATE_L0S_UP) && link.up_l0s > acceptable_l0s)
		capable &= ~ASPM_STATE_L0S_UP;
	if ((capable & ASPM_STATE_L0S_DW) && link.dw_l0s > acceptable_l0s)
		capable &= ~ASPM_STATE_L0S_DW;
	if (capable & ASPM_STATE_L1) {
		const u32 latency = link.up_l1 > link.dw_l1 ? link.up_l1 : link.dw_l1;
		if (latency + l1_switch_latency > acceptable_l1)
			capable &= ~ASPM_STATE_L1;
	}
	return capable;
}

// The states `pci_disable_link_state` adds to a link's forbidden set
// (its argument: L0s, L1, clock power management).

constexpr u32 aspm_disable_bits(int state)
{
	return (state & PCIE_LINK_STATE_L0S ? ASPM_STATE_L0S : 0) | (state & PCIE_LINK_STATE_L1 ? ASPM_STATE_L1 : 0);
}

} // namespace aspm_rules
