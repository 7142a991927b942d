// Test pieces, not part of the design: transform types, modes and a key
// manager that drive the IPsec transform framework in tests. The system
// itself registers no type, mode or key manager; these register only when
// a test (or one of the test modules in tests/modules) asks.
//
// - The test types serve protocols 50 and 51 with ESP's wire layout (SPI,
//   sequence number, payload, padding, pad length, next header), a null
//   cipher and a keyed SHA-1 integrity value truncated to 12 bytes; a bad
//   value fails with -EBADMSG. Extended sequence numbers take part in the
//   value without being sent.
// - The test modes are transport and tunnel for IPv4 and IPv6.
// - The test key manager takes one command a line (see
//   net/xfrm/xfrm_vtest_km_rules.h) and logs what it is told of.
#pragma once

#include <varno/types.h>

struct module;
struct net;

// Integrity value bytes on the wire, and the most key bytes taken.
inline constexpr unsigned int XFRM_VTEST_ICV_LEN = 12;
inline constexpr unsigned int XFRM_VTEST_KEY_MAX = 64;

// How the test types treat packets; set by tests, read on each packet.
enum class xfrm_vtest_knob : u8 {
	sync,       // complete at once
	async,      // complete later from a work item (-EINPROGRESS first)
	drop_output // refuse every packet on output (-EPERM)
};

extern "C" {
// Registers the types of protocols 50 and 51 for IPv4 and IPv6 (owner
// pinned by associations that use them): 0 or the first registration's
// error, with nothing left registered.
int xfrm_vtest_types_register(struct module *owner);
void xfrm_vtest_types_unregister(void);
void xfrm_vtest_set_knob(xfrm_vtest_knob knob);
// Registers the types' receive handlers for protocols 50 and 51 with both
// families' dispatch: 0 or the first error, with nothing left registered.
int xfrm_vtest_protocols_register(void);
void xfrm_vtest_protocols_unregister(void);

// Registers transport and tunnel modes for IPv4 and IPv6.
int xfrm_vtest_modes_register(struct module *owner);
void xfrm_vtest_modes_unregister(void);

// Registers the test key manager, and its debugfs directory
// "xfrm_vtest" with the files "control" and "log".
int xfrm_vtest_km_register(struct module *owner);
void xfrm_vtest_km_unregister(void);
// Carries out one control line in net (the whole line, without its
// newline): 0 or a negative error.
int xfrm_vtest_km_command(struct net *net, const char *line, size_t len);
// Copies the event log (NUL-terminated, lines oldest first) into buf;
// returns its length. Clearing empties it.
size_t xfrm_vtest_km_log(char *buf, size_t size);
void xfrm_vtest_km_log_clear(void);
}
