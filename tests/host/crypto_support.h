// Stand-ins for the crypto API's surroundings in the host tests, and what
// they record.
#pragma once

#include <string>
#include <vector>

namespace crypto_host {

// Module aliases requested since the last clear, in order.
extern std::vector<std::string> module_requests;

// Whole-page allocations still to be refused (as under memory pressure),
// counted down by each refusal.
extern int pages_to_refuse;

// Registers the built-in algorithms once per test program.
void register_builtins();

} // namespace crypto_host
