// The warning that a replica read hit a disk I/O error: one WARN line and
// an io_error_warn alert to the control plane carrying the volume id and
// the byte offset, in that order. Called by the target side's replica read
// on any worker; like every ClusterInterface call it returns at once and
// reports nothing back.
#pragma once

#include <cstdint>

#include "control/engine/cluster_interface.h"

void alert_io_error_warning(ClusterInterface& cluster, int node_id, uint64_t dev_id, uint64_t offset);
