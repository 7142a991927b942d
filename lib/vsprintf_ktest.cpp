// Pointer extensions as the kernel image runs them.
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/sprintf.h>

extern "C" __weak int sprint_symbol(char *buffer, unsigned long address);

KTEST(vsprintf, pointer_extensions)
{
	char buf[64];
	const unsigned char ip[4] = {192, 168, 0, 1};
	snprintf(buf, sizeof(buf), "%pI4 %pi4", ip, ip);
	KT_EXPECT_STREQ(buf, "192.168.0.1 192.168.000.001");

	struct resource res = {};
	res.start = 0x3f8;
	res.end = 0x3ff;
	res.flags = RESF_IO;
	snprintf(buf, sizeof(buf), "%pR", &res);
	KT_EXPECT_STREQ(buf, "[io  0x03f8-0x03ff]");
}

// Without a symbol table every address is unknown and prints as a number.
KTEST(vsprintf, symbols_without_a_symbol_table)
{
	if (sprint_symbol)
		KT_SKIP("the kernel has a symbol table");
	char buf[64];
	snprintf(buf, sizeof(buf), "%pS|%ps|%pB", reinterpret_cast<void *>(0xffffffff81001234UL),
		 reinterpret_cast<void *>(0x10UL), reinterpret_cast<void *>(0x20UL));
	KT_EXPECT_STREQ(buf, "0xffffffff81001234|0x10|0x20");
}
