/*
 * Returns the version text that TARVEL_VERSION holds at compile time.
 */
#include "src/service/version.h"

namespace tarvel::service {

const char* Version() { return TARVEL_VERSION; }

}  // namespace tarvel::service
