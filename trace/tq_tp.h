// Provider tq: the engine start-up and volume operations of the block API,
// each fired on entry with the records it was given: the cluster state at
// BlockInit (one number per node record: its state), every volume of it and
// each of the volume's replication sets, the init check, volume create,
// state change (with each set), clone (with each set), a refused proposal,
// and the end of a snapshot.
//
// The fields read the control plane's records, so the probes live in the
// probe library tq_trace_probes_control (linked whole into the daemon) and
// the tracepoints are defined in tq_trace_define_control (linked by the
// block API and by the repair library); a program without the probe
// library simply offers no tq events.
//
// Emit:  #include "trace/tq_tp.h"
//        tracepoint(tq, block_create, state);
// Any thread; a disabled event costs one load and one branch and evaluates
// no argument.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER tq

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "trace/tq_tp.h"

#ifndef TQ_TRACE_TQ_TYPES
#define TQ_TRACE_TQ_TYPES
#include <cstdint>

#include "control/engine/cluster_state.h"
#include "runtime/status.h"
#include "trace/tp_records.h"
using node_id = net::node_id;
#endif

#if defined(LTTNG_UST_TRACEPOINT_CREATE_PROBES) && !defined(TQ_TRACE_TQ_CLAIMED)
#define TQ_TRACE_TQ_CLAIMED
#include "trace/tp_claim.h"
TQ_TRACE_CLAIM_PROVIDER(tq)
#endif

#if !defined(TQ_TRACE_TQ_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define TQ_TRACE_TQ_TP_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(tq, block_check_init,
  LTTNG_UST_TP_ARGS(cdb::version, version, node_id, identity, const char *, base_dir),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, version, version)
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_string(base_dir, base_dir)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq, block_check_init, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq, block_init,
  LTTNG_UST_TP_ARGS(cdb::version, version, node_id, identity, size_t, num_nodes, const struct node_config *, nodes,
                    const char *, base_dir, unsigned int, context_id),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, version, version)
    lttng_ust_field_integer(uint32_t, identity, tq::trace::raw(identity))
    lttng_ust_field_sequence(uint32_t, nodes, tq::trace::node_states(nodes, num_nodes), uint64_t, num_nodes)
    lttng_ust_field_string(base_dir, base_dir)
    lttng_ust_field_integer(uint32_t, context_id, context_id)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq, block_init, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

// One volume: block_create on entry, block_init_n once per volume of the
// cluster state.
LTTNG_UST_TRACEPOINT_EVENT_CLASS(tq, block_class,
  LTTNG_UST_TP_ARGS(const struct cdb::block_state *, bs),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, version, bs->version)
    lttng_ust_field_integer(uint64_t, dev_id, bs->dev_id)
    lttng_ust_field_integer(uint32_t, replication_type, tq::trace::raw(bs->replication_type))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(bs->size))
    lttng_ust_field_integer(uint32_t, mounted_on, tq::trace::raw(bs->mounted_on))))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq, block_class, tq, block_create,
  LTTNG_UST_TP_ARGS(const struct cdb::block_state *, bs))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq, block_create, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq, block_class, tq, block_init_n,
  LTTNG_UST_TP_ARGS(const struct cdb::block_state *, bs))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq, block_init_n, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

// One replication set of a volume, with the version the caller acts under.
LTTNG_UST_TRACEPOINT_EVENT_CLASS(tq, repl_sets,
  LTTNG_UST_TP_ARGS(cdb::version, version, const struct cdb::block_state *, bs, const struct cdb::repl_set *, rset),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, global_version, version)
    lttng_ust_field_integer(uint64_t, version, bs->version)
    lttng_ust_field_integer(uint64_t, dev_id, bs->dev_id)
    lttng_ust_field_sequence(uint32_t, nodes, tq::trace::slots(rset->nodes, 0), uint32_t, rset->nodes.size())
    lttng_ust_field_integer_hex(uint64_t, curr_nodes, tq::trace::raw(rset->curr_nodes))
    lttng_ust_field_sequence(uint32_t, new_rset_nodes, tq::trace::slots(rset->new_rset_nodes, 1), uint32_t,
                             rset->new_rset_nodes.size())
    lttng_ust_field_sequence(uint32_t, remove_nodes, tq::trace::slots(rset->remove_nodes, 2), uint32_t,
                             rset->remove_nodes.size())
    lttng_ust_field_sequence(uint32_t, pool_ids, tq::trace::pool_ids(rset->pool_ids), uint32_t, rset->pool_ids.size())))
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq, repl_sets, tq, block_create_rset,
  LTTNG_UST_TP_ARGS(cdb::version, version, const struct cdb::block_state *, bs, const struct cdb::repl_set *, rset))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq, block_create_rset, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq, repl_sets, tq, block_init_n_rset,
  LTTNG_UST_TP_ARGS(cdb::version, version, const struct cdb::block_state *, bs, const struct cdb::repl_set *, rset))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq, block_init_n_rset, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)
LTTNG_UST_TRACEPOINT_EVENT_INSTANCE(tq, repl_sets, tq, block_state_rset,
  LTTNG_UST_TP_ARGS(cdb::version, version, const struct cdb::block_state *, bs, const struct cdb::repl_set *, rset))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq, block_state_rset, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq, block_state_change,
  LTTNG_UST_TP_ARGS(cdb::version, version, enum BlockUpdateType, update_type, const struct cdb::block_state *, bs,
                    cdb::op_id, op_id, cdb::token, token),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, global_version, version)
    lttng_ust_field_integer(uint64_t, version, bs->version)
    lttng_ust_field_integer(uint64_t, op_id, op_id)
    lttng_ust_field_integer(uint64_t, token, token)
    lttng_ust_field_integer(uint32_t, update_type, tq::trace::raw(update_type))
    lttng_ust_field_integer(uint64_t, dev_id, bs->dev_id)
    lttng_ust_field_integer(uint32_t, replication_type, tq::trace::raw(bs->replication_type))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(bs->size))
    lttng_ust_field_integer(uint64_t, mounted_on, tq::trace::raw(bs->mounted_on))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq, block_state_change, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq, block_state_clone,
  LTTNG_UST_TP_ARGS(cdb::op_id, op_id, const char *, mount_path, const struct cdb::block_state *, bs),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, op_id, op_id)
    lttng_ust_field_integer(uint64_t, version, bs->version)
    lttng_ust_field_integer(uint64_t, dev_id, bs->dev_id)
    lttng_ust_field_string(mount_path, mount_path)
    lttng_ust_field_integer(uint32_t, replication_type, tq::trace::raw(bs->replication_type))
    lttng_ust_field_integer(uint64_t, size, tq::trace::raw(bs->size))
    lttng_ust_field_integer(uint32_t, mounted_on, tq::trace::raw(bs->mounted_on))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq, block_state_clone, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

LTTNG_UST_TRACEPOINT_EVENT(tq, block_state_notify_failed,
  LTTNG_UST_TP_ARGS(cdb::token, token),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, token, token)))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq, block_state_notify_failed, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

// A snapshot has ended: the control plane's operation id and the status
// it is told.
LTTNG_UST_TRACEPOINT_EVENT(tq, block_state_op_complete,
  LTTNG_UST_TP_ARGS(cdb::op_id, op_id, tq::Status, status),
  LTTNG_UST_TP_FIELDS(
    lttng_ust_field_integer(uint64_t, op_id, op_id)
    lttng_ust_field_integer(int32_t, status, tq::trace::raw(status))))
LTTNG_UST_TRACEPOINT_LOGLEVEL(tq, block_state_op_complete, LTTNG_UST_TRACEPOINT_LOGLEVEL_NOTICE)

#endif  // TQ_TRACE_TQ_TP_H

#include <lttng/tracepoint-event.h>
