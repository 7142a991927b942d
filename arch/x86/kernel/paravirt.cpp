// Native paravirtual operation tables.
#include <asm/paravirt.h>

extern "C" {
struct pv_info pv_info = {0, 1, 0, "bare hardware"};
}
