// The build's identity: the version banner and the initial UTS names.
#include <generated/compile.h>
#include <varno/start_kernel.h>
#include <varno/user_namespace.h>
#include <varno/utsname.h>

extern "C" {
const char varno_banner[] =
	"Varno version " UTS_RELEASE " (" VARNO_COMPILE_BY ") (" VARNO_COMPILER ") " UTS_VERSION "\n";

const char varno_release[] = UTS_RELEASE;

struct uts_namespace init_uts_ns = {
	.kref = KREF_INIT(2),
	.name = {
		"Varno",
		"(none)",
		UTS_RELEASE,
		UTS_VERSION,
		"x86_64",
		"(none)",
	},
	.user_ns = &init_user_ns,
	.proc_inum = PROC_UTS_INIT_INO,
};
}
