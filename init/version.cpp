// The build's identity: the version banner and the initial UTS names.
#include <generated/compile.h>
#include <varno/start_kernel.h>
#include <varno/utsname.h>

extern "C" {
const char varno_banner[] =
	"Varno version " UTS_RELEASE " (" VARNO_COMPILE_BY ") (" VARNO_COMPILER ") " UTS_VERSION "\n";

struct uts_namespace init_uts_ns = {{
	"Varno",
	"(none)",
	UTS_RELEASE,
	UTS_VERSION,
	"x86_64",
	"(none)",
}};
}
