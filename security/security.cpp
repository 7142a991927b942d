// The security-module framework. Present form: no module is built in; the
// default (capability) checks apply.
#include <varno/init.h>

extern "C" int __init security_init(void)
{
	return 0;
}
