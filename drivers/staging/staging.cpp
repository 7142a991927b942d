// The staging-driver area: drivers not yet ready for their own places
// register themselves; the area itself needs nothing at start-up.
#include <varno/init.h>

extern "C" {

int staging_init(void) { return 0; }

void staging_exit(void) {}

} // extern "C"

module_init(staging_init);
module_exit(staging_exit);
