/* The stand-in for the native network library that the release ships as libcronet.dll: it
 * exports the entry point the service checks for, so the load check runs on a real library. */
#include <stddef.h>

__attribute__((visibility("default"))) void* Cronet_Engine_Create(void) { return NULL; }
