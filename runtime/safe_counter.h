// tq::safe_counter lives in safeint.h (its assertions name that header).
#pragma once
#include "runtime/safeint.h"
