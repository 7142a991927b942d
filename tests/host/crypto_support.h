// Stand-ins for the crypto API's surroundings in the host tests, and what
// they record.
#pragma once

#include <string>
#include <vector>

namespace crypto_host {

// Module aliases requested since the last clear, in order.
extern std::vector<std::string> module_requests;

// Registers the built-in algorithms once per test program.
void register_builtins();

} // namespace crypto_host
