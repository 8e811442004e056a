/* The interface header must stay plain C: this file is compiled as C into
 * the records test. */
#include "flutter_engine_api.h"

_Static_assert(sizeof(FlutterProjectArgs) == 192, "project arguments");
_Static_assert(sizeof(FlutterPlatformMessage) == 40, "platform message");

size_t RecordsCheckProjectArgsSizeFromC(void) { return sizeof(FlutterProjectArgs); }
