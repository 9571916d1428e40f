// Forwards to the one definition of the error values, common/error.h. Kept only for files
// that still include it by this name; new code includes common/error.h.
#pragma once

#include "common/error.h"
