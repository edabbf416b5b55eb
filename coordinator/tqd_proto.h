// The kernel block driver's message layouts live with the other wire
// formats, in messaging/tqd_proto.h.
#pragma once

#include "messaging/tqd_proto.h"
