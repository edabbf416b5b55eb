// The bodies that follow the transport header of node-to-node messages.
//
// Each body is a little-endian structure built once in place (constructors
// write every field, padding as 0) and sent byte for byte; variable arrays
// follow a body directly. Received bodies are read only after
// net::validate_request / validate_response (body_check.h) accepted their
// size, and then through wire::load or the memcpy accessors of the headers
// included here, since a received body need not be aligned. Layouts are
// pinned by static_asserts and by the table test.
#pragma once

#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
