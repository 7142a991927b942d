// Link-layer addresses from text.
#include <varno/ctype.h>
#include <varno/export.h>
#include <varno/hexdump.h>
#include <varno/net_utils.h>
#include <varno/string.h>

namespace {

constexpr int ETH_ALEN = 6;

} // namespace

// Anything after the 17 characters of "xx:xx:xx:xx:xx:xx" is ignored.
extern "C" bool mac_pton(const char *s, u8 *mac)
{
	if (strnlen(s, 3 * ETH_ALEN - 1) < 3 * ETH_ALEN - 1)
		return false;

	for (int i = 0; i < ETH_ALEN; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
			return false;
	}
	for (int i = 0; i < ETH_ALEN; i++)
		mac[i] = static_cast<u8>(hex_to_bin(s[i * 3]) << 4 | hex_to_bin(s[i * 3 + 1]));
	return true;
}
EXPORT_SYMBOL(mac_pton);
