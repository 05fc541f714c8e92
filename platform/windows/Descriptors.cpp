#include "platform/Descriptors.h"

namespace Platform
{
// Handles have no per-process limit a user sets.
int MissingDescriptors(int) { return 0; }
}
