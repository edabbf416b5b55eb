#include "fsstore/fs_data_store.h"

#include "fsstore/checksum_remote_request.h"
#include "fsstore/clone_remote_requests.h"

#include <fcntl.h>
#include <time.h>

#include <cstdint>
#include <cstring>

#include "fsstore/fs_device.h"
#include "fsstore/replay_data_buf.h"
#include "fsstore/write_barrier.h"
#include "fsstore/writeback.h"
#include "messaging/request_bodies.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/node_error.h"
#include "runtime/tq_assert.h"
#include "runtime/tq_rcu.h"
#include "runtime/tqunistd.h"
#include "target/classify.h"
#include "target/free_dev_storage.h"
#include "target/ts/levels.h"
#include "trace/log_wb_tp.h"
#include "trace/tq_request_tp.h"

namespace repl::target {

namespace {

sched::parameters plain_classify(const rpc&) {
  return sched::parameters(sched::net_io, sched::queue_parameters{0, 1}, 0);
}

void answer_status(DataStoreInterface& ds, const rpc& request, tq::Status st) {
  rpc reply;
  reply.make_request<net::response_header>(net::response_header{st});
  ds.respond(reply, request);
}

// The 24-byte head of a user_data or discard record.
struct data_record_head {
  dm::dev_id dev;
  uint32_t len;
  uint32_t checksum_type;
  uint64_t offset;
  static constexpr size_t size = 24;
  static data_record_head load(const void* p) {
    return {wire::load<uint64_t>(wire::at(p, 0)), wire::load<uint32_t>(wire::at(p, 8)),
            wire::load<uint32_t>(wire::at(p, 12)), wire::load<uint64_t>(wire::at(p, 16))};
  }
};

// The calling thread RCU-offline for the span, as it was afterwards.
class rcu_offline_span {
 public:
  rcu_offline_span() : was_online_(tq::rcu::is_online()) {
    if (was_online_) tq::rcu::thread_offline();
  }
  ~rcu_offline_span() {
    if (was_online_) tq::rcu::thread_online();
  }
  rcu_offline_span(const rcu_offline_span&) = delete;
  rcu_offline_span& operator=(const rcu_offline_span&) = delete;

 private:
  const bool was_online_;
};

io::writeback_device::ref device_ref(Device& dev) {
  return io::writeback_device::ref(static_cast<io::writeback_device*>(&dev), tq::ref_action::clone);
}

}  // namespace

DataStore::DataStore(std::shared_ptr<ClusterInterface> cluster, std::shared_ptr<ClusterStats> stats,
                     std::shared_ptr<NodeTransport> transport, const runtime_config& conf,
                     const cdb::ClusterState& state, const config::Storage& storage, DoneBatchers batchers,
                     std::shared_ptr<ReplAddStatusStore> repl_add_store, TimestampStore timestamp_store)
    : DataStoreInterface(std::move(cluster), std::move(stats), std::move(transport), conf, state, storage,
                         std::move(batchers), std::move(repl_add_store)),
      storage_(storage),
      conf_(conf),
      device_store_(is_storage_head() ? nullptr : DeviceStore::make(storage, my_pools())),
      log_(conf, storage),
      ts_port_(log_),
      timestamps_(conf, storage.base_dir_md, ts_port_, this,
                  timestamp_store == TimestampStore::level_files
                      ? std::make_unique<ts::DiskLevels>(storage.base_dir_md, conf.timestamp_locator_mem, this)
                      : nullptr) {
  register_handlers();
  if (!is_storage_head()) log_.preinit(storage);
}

DataStore::~DataStore() = default;

// ---------------------------------------------------------------- handlers

namespace {
// Small writes and write-done batches run on the messaging thread that
// received them: a write's own work here is a few tens of microseconds and
// never waits (reservations that cannot be granted at once answer later,
// by event), while the request queue and the worker's wake-up cost it
// hundreds of microseconds at depth. Larger writes (their copies and
// checksums grow with their size) go to a worker, and so do write-done
// batches of more than about fifty records (a few microseconds each).
constexpr size_t receiver_write_bytes = 64 << 10;
constexpr size_t receiver_write_done_bytes = 4 << 10;
// A flush runs there too: none of its steps waits on the thread (the log's
// room, the barrier, the log's sync and the pool's sync all answer by
// event), and one that finds its earlier writes durable (their data synced
// as it reached the file) answers at once, with the flush-done notices
// ahead of it, instead of after a worker's wake-up.
constexpr size_t receiver_flush_bytes = SIZE_MAX;
}  // namespace

const std::vector<MsgId>& DataStore::handler_ids() {
  static const std::vector<MsgId> ids{
      MsgId::snap_move,        MsgId::snap_send,         MsgId::snap_receive,      MsgId::write_done,
      MsgId::write,            MsgId::discard,           MsgId::write_proxy,       MsgId::read_write_proxy,
      MsgId::read,             MsgId::flush,             MsgId::clone,             MsgId::clone_restore,
      MsgId::get_timestamps,   MsgId::device_scan,       MsgId::repl_add_rcv_status, MsgId::repl_add_new_transfer,
      MsgId::get_diff_extents, MsgId::read_clone,        MsgId::remove_clone,      MsgId::device_cache_status,
      MsgId::get_vol_checksum, MsgId::find_timestamps};
  return ids;
}

void DataStore::register_handlers() {
  if (is_storage_head()) {
    register_storage_down_handlers();
    return;
  }
  for (MsgId id : handler_ids()) {
    NodeTransport::Handler h;
    switch (id) {
      case MsgId::write:
      case MsgId::discard:
      case MsgId::read:
        h.classify = [this](const rpc& m) { return classify_read_write(*this, m); };
        break;
      case MsgId::write_proxy:
      case MsgId::read_write_proxy:
        h.classify = [this](const rpc& m) { return classify_write(*this, m); };
        break;
      case MsgId::flush:
        h.classify = [this](const rpc& m) { return classify_flush(*this, m); };
        break;
      default:
        h.classify = plain_classify;
    }
    switch (id) {
      case MsgId::snap_move:
        h.run = [this](rpc::uptr m) { invalid_message_handler(std::move(m)); };
        break;
      case MsgId::snap_send:
      case MsgId::snap_receive:
        h.run = [this](rpc::uptr m) { repl_add_v1_drop_messages(std::move(m)); };
        break;
      case MsgId::get_timestamps:
        h.run = [this](rpc::uptr m) { get_timestamps_handler(std::move(m)); };
        break;
      case MsgId::find_timestamps:
        h.run = [this](rpc::uptr m) { find_timestamps_handler(std::move(m)); };
        break;
      case MsgId::repl_add_rcv_status:
        h.run = [this](rpc::uptr m) { repl_add_status_handler(std::move(m)); };
        break;
      case MsgId::repl_add_new_transfer:
        h.run = [this](rpc::uptr m) { repl_add_new_txfer(std::move(m)); };
        break;
      case MsgId::device_cache_status:
        h.run = [this](rpc::uptr m) { get_device_cache_status_handler(std::move(m)); };
        break;
      case MsgId::write:
      case MsgId::discard:
        h.run = [this](rpc::uptr m) { write_handler(std::move(m)); };
        // A discard's cost follows its range, not its body: never here.
        if (id == MsgId::write) h.serve_on_receiver_up_to = receiver_write_bytes;
        break;
      case MsgId::write_proxy:
        h.run = [this](rpc::uptr m) { write_proxy_handler(std::move(m)); };
        h.serve_on_receiver_up_to = receiver_write_bytes;
        break;
      case MsgId::write_done:
        h.run = [this](rpc::uptr m) { write_done_handler(std::move(m)); };
        h.serve_on_receiver_up_to = receiver_write_done_bytes;
        break;
      case MsgId::read:
        h.run = [this](rpc::uptr m) { read_handler(std::move(m)); };
        break;
      case MsgId::read_clone:
        h.run = [this](rpc::uptr m) { read_clone_handler(std::move(m)); };
        break;
      case MsgId::read_write_proxy:
        h.run = [this](rpc::uptr m) { read_write_proxy_handler(std::move(m)); };
        break;
      case MsgId::flush:
        h.run = [this](rpc::uptr m) { flush_handler(std::move(m)); };
        h.serve_on_receiver_up_to = receiver_flush_bytes;
        break;
      case MsgId::device_scan:
        h.run = [this](rpc::uptr m) { device_scan_handler(std::move(m)); };
        break;
      case MsgId::clone:
        h.run = [this](rpc::uptr m) { clone_handler(*this, std::move(m)); };
        break;
      case MsgId::remove_clone:
        h.run = [this](rpc::uptr m) { remove_clone_handler(*this, std::move(m)); };
        break;
      case MsgId::clone_restore:
        h.run = [this](rpc::uptr m) { clone_restore_handler(*this, std::move(m)); };
        break;
      case MsgId::get_diff_extents:
        h.run = [this](rpc::uptr m) { get_diff_extents_handler(*this, std::move(m)); };
        break;
      case MsgId::get_vol_checksum:
        h.run = [this](rpc::uptr m) { get_vol_checksum_handler(*this, std::move(m)); };
        break;
      default:
        // The request classes of these ids come with later work.
        h.run = [this](rpc::uptr m) { not_supported_handler(std::move(m)); };
    }
    messenger().register_handler(id, h);
  }
  register_replay_handlers();
}

void DataStore::register_replay_handlers() {
  using RT = Log::RecordType;
  log_.register_replay_handler(RT::user_data, [this](Log::lsn_t lsn, Log::Record& r, void* p) {
    return user_data_replay_handler(lsn, r, p);
  });
  log_.register_replay_handler(RT::discard, [this](Log::lsn_t lsn, Log::Record& r, void* p) {
    return discard_replay_handler(lsn, r, p);
  });
  // A logged write whose data does not match its checksums on the log's
  // last page was torn by a power cut before any sync covered it.
  log_.register_replay_check(RT::user_data, [](const Log::Record& r, const void* p) -> int64_t {
    if (r.len_ < data_record_head::size) return -1;
    const data_record_head h = data_record_head::load(p);
    if (h.len == 0 || h.len % 4096 != 0 || r.len_ != data_record_head::size + h.len / 4096 * 4 + uint64_t(h.len))
      return -1;  // the second pass refuses the shape
    const size_t csum_off = data_record_head::size;
    const size_t data_off = csum_off + h.len / 4096 * 4;
    const auto* b = static_cast<const uint8_t*>(p);
    const int64_t bad = io::replay_data_buf::first_bad_block(
        io::len(h.len), b + data_off, reinterpret_cast<const BlockChecksum*>(b + csum_off));
    return bad < 0 ? -1 : int64_t(data_off) + (bad + 1) * 4096 - 1;
  });
  log_.register_pass_1_replay_handler(RT::fsync_done, [this](Log::lsn_t lsn, Log::Record& r, void* p) {
    return fsync_done_replay_handler(lsn, r, p);
  });
  log_.register_flush_handler([] { io::writeback_list::instance_.flush_dirty_pools(); });
}

void DataStore::not_supported_handler(rpc::uptr msg) { answer_status(*this, *msg, tq::Status::not_supported); }

void DataStore::get_timestamps_handler(rpc::uptr msg) {
  const size_t len = msg->has_body() ? msg->contig_size() : 0;
  if (len < sizeof(net::get_timestamps_req)) {
    LOG_ERROR("get timestamps: body of %zu bytes", len);
    answer_status(*this, *msg, tq::Status::invalid_value);
    return;
  }
  const uint8_t* p = msg->data();
  tracepoint(tq_request, get_timestamps, wire::load<dm::dev_id>(wire::at(p, offsetof(net::get_timestamps_req, dev_id_))),
             wire::load<dm::rset_id>(wire::at(p, offsetof(net::get_timestamps_req, repl_set_id_))),
             wire::load<cdb::version>(wire::at(p, offsetof(msg_hdr, cluster_version_))), identity(), msg->peer_id());
  rpc reply;
  timestamps_.list(reply, wire::load<cdb::version>(wire::at(p, offsetof(msg_hdr, cluster_version_))),
                   wire::load<dm::dev_id>(wire::at(p, offsetof(net::get_timestamps_req, dev_id_))),
                   wire::load<dm::rset_id>(wire::at(p, offsetof(net::get_timestamps_req, repl_set_id_))),
                   wire::load<uint64_t>(wire::at(p, offsetof(net::get_timestamps_req, offset_))),
                   wire::load<uint32_t>(wire::at(p, offsetof(net::get_timestamps_req, buf_size_))));
  respond(reply, *msg);
}

void DataStore::find_timestamps_handler(rpc::uptr msg) {
  const size_t len = msg->has_body() ? msg->contig_size() : 0;
  if (len < sizeof(net::get_timestamps_req)) {
    LOG_ERROR("find timestamps: body of %zu bytes", len);
    answer_status(*this, *msg, tq::Status::invalid_value);
    return;
  }
  const uint8_t* p = msg->data();
  const auto dev = wire::load<dm::dev_id>(wire::at(p, offsetof(net::get_timestamps_req, dev_id_)));
  const auto rset = wire::load<dm::rset_id>(wire::at(p, offsetof(net::get_timestamps_req, repl_set_id_)));
  const auto offset = wire::load<uint64_t>(wire::at(p, offsetof(net::get_timestamps_req, offset_)));
  const auto n = wire::load<uint32_t>(wire::at(p, offsetof(net::get_timestamps_req, buf_size_)));
  if (n > max_find_timestamps) {
    LOG_ERROR("find timestamps: %u blocks asked for %ld, at most %u", n, long(dev), max_find_timestamps);
    answer_status(*this, *msg, tq::Status::invalid_value);
    return;
  }
  rpc reply;
  reply.make_request_size<net::find_timestamps_resp>(net::find_timestamps_resp::size(n), tq::Status::ok);
  if (n != 0) {
    std::vector<net::Timestamp> out(n);
    timestamps_.find(ts::BlockLocator{dev, offset, rset}, n, out.data());
    std::memcpy(reply.data() + sizeof(net::find_timestamps_resp), out.data(), size_t(n) * sizeof(net::Timestamp));
  }
  respond(reply, *msg);
}

// ---------------------------------------------------------------- replay

tq::Status DataStore::fsync_done_replay_handler(Log::lsn_t lsn, Log::Record& rec, void* payload) {
  if (rec.len_ % 8 != 0) {
    LOG_ERROR("invalid length of fsync done record at %ld", long(lsn));
    if (replay_error_.is_ok()) replay_error_ = tq::Status(-90);
    return tq::Status(-90);
  }
  const auto* p = static_cast<const uint8_t*>(payload);
  for (uint32_t i = 0; i < rec.len_; i += 8) replay_fsync_done_txids_.insert(wire::load<uint64_t>(wire::at(p, i)));
  return tq::Status::ok;
}

void DataStore::reserve_replay_budget(uint64_t bytes, rm::reservation& res) {
  auto& pool = writeback_pool();
  // A request above the whole budget waits for all of it instead of for ever.
  const uint64_t want = std::min<uint64_t>(bytes, std::max<uint64_t>(pool.max_val(), 1));
  for (;;) {
    if (pool.available() >= want && pool.try_acquire(want, res)) return;
    struct timespec ts{0, 1000000};
    ::nanosleep(&ts, nullptr);
  }
}

tq::Status DataStore::user_data_replay_handler(Log::lsn_t lsn, Log::Record& rec, void* payload) {
  if (!replay_error_.is_ok()) return replay_error_;
  if (rec.len_ < data_record_head::size) {
    LOG_ERROR("user data record of %u bytes at %ld", rec.len_, long(lsn));
    return tq::Status::invalid_value;
  }
  const data_record_head h = data_record_head::load(payload);
  if (h.len == 0 || h.len % 4096 != 0 || rec.len_ != data_record_head::size + h.len / 4096 * 4 + uint64_t(h.len)) {
    LOG_ERROR("user data record at %ld: %u data bytes in a record of %u", long(lsn), h.len, rec.len_);
    return tq::Status::invalid_value;
  }
  const bool listed = replay_fsync_done_txids_.count(rec.txid_) != 0;
  tq::intrusive_ptr<Device> dev = get_fs_device(h.dev);
  if (!dev) return tq::Status::ok;
  if (!Checksum::type_is_valid(ChecksumType(h.checksum_type))) {
    LOG_ERROR("user data record at %ld: checksum type %08x", long(lsn), h.checksum_type);
    tq::report_node_error(tq::node_err_metadata, "repl_target", "user_data_replay_handler", __LINE__);
    return tq::Status::invalid_value;
  }
  if (dev->fd() < 0) return tq::Status::ok;
  if (!replay_overlap_.should_replay(h.dev, h.offset, h.offset + h.len, listed)) return tq::Status::ok;
  const auto* p = static_cast<const uint8_t*>(payload);
  const auto* csums = reinterpret_cast<const BlockChecksum*>(p + data_record_head::size);
  const uint8_t* data = p + data_record_head::size + h.len / 4096 * 4;
  if (tq::Status st = io::replay_data_buf::check_record(io::off(h.offset), io::len(h.len), data, csums); !st.is_ok())
    return st;
  tracepoint(log_wb, pwrite_replay, dm::dev_id(h.dev), identity(), io::len32(int32_t(h.len)), io::off(h.offset),
             const_cast<BlockChecksum*>(csums), size_t(h.len / 4096));
  rm::reservation res;
  reserve_replay_budget(h.len, res);
  const io::replay_data_buf::owner o{writeback_pool(), *fsync_done_accumulator_, dev->barrier};
  // The cache and the writeback list take their own references; ours goes
  // when the handler returns.
  io::writeback_buf::ref b(new io::replay_data_buf(device_ref(*dev), o, rec.txid_, io::off(h.offset), io::len(h.len),
                                                   data, csums, lsn, std::move(res)),
                           tq::ref_action::adopt);
  dev->local_cache().add(*b);
  b->done_dependency();
  return tq::Status::ok;
}

tq::Status DataStore::discard_replay_handler(Log::lsn_t lsn, Log::Record& rec, void* payload) {
  if (!replay_error_.is_ok()) return replay_error_;
  if (rec.len_ < data_record_head::size) {
    LOG_ERROR("discard record of %u bytes at %ld", rec.len_, long(lsn));
    return tq::Status::invalid_value;
  }
  const data_record_head h = data_record_head::load(payload);
  if (h.offset + h.len < h.offset) {
    LOG_ERROR("discard record at %ld wraps: %lu + %u", long(lsn), h.offset, h.len);
    return tq::Status::invalid_value;
  }
  const bool listed = replay_fsync_done_txids_.count(rec.txid_) != 0;
  tq::intrusive_ptr<Device> dev = get_fs_device(h.dev);
  if (!dev || dev->is_shutdown() || dev->fd() < 0) return tq::Status::ok;
  if (!replay_overlap_.should_replay(h.dev, h.offset, h.offset + h.len, listed)) return tq::Status::ok;
  tracepoint(log_wb, pwrite_replay_discard, dm::dev_id(h.dev), identity(), io::len32(int32_t(h.len)),
             io::off(h.offset), nullptr, 0);
  // A discard carries no data: only the buffer itself is charged.
  rm::reservation res;
  reserve_replay_budget(sizeof(io::replay_data_buf), res);
  const io::replay_data_buf::owner o{writeback_pool(), *fsync_done_accumulator_, dev->barrier};
  io::writeback_buf::ref b(new io::replay_data_buf(device_ref(*dev), o, rec.txid_,
                                                   io::range(io::off(h.offset), io::len(h.len)), lsn, std::move(res)),
                           tq::ref_action::adopt);
  dev->local_cache().add(*b);
  b->done_dependency();
  return tq::Status::ok;
}

// ---------------------------------------------------------------- start and stop

tq::Status DataStore::init(const cdb::ClusterState& state) {
  if (tq::Status st = pre_device_init(); !st.is_ok()) return st;
  if (tq::Status st = post_device_init(); !st.is_ok()) return st;
  const net::node_id me = DataStoreInterface::identity();
  if (me.val_ < state.nodes.size()) set_this_node_state(state.nodes[me.val_].state);
  if (!is_storage_head()) {
    LOG_INFO("GC deleted devices...");
    gc([this](dm::pool_id pool, dm::dev_id id, dm::dev_id parent) { return device_has_storage(pool, id, parent); });
    switch_unlogged_volumes();
  }
  return tq::Status::ok;
}

void DataStore::switch_unlogged_volumes() {
  // The log may hold data of such a replica that it logged before the stop
  // (for its flushes, or in a mode its volume has left since) and that no
  // fsync_done record lists yet: the replay put it back into the cache.
  // Its first write whose data goes straight to the file must wait until
  // that data is written back, synced and listed in the log ahead of the
  // write's commit, or a second stop would replay the older logged data
  // over the newer data in the file. The switch to the mode the replica is
  // in already is that wait: it holds the replica's writes and flushes
  // until every request before it (the replayed buffers) has ended and the
  // fsync_done records are in the log. The replay loaded every replica it
  // found a data record of; no other can have such data.
  for (const tq::intrusive_ptr<Device>& dev : devices()) {
    if (dev->is_shutdown() || dev->device_state()->state().log_data) continue;
    io::writeback_list::instance_.flush_device_bufs(*dev);
    (new SwitchLogData(tq::intrusive_ptr<DeviceInterface>(dev.get(), tq::ref_action::clone), false))
        ->send_start_event(sm::create, nullptr);
  }
}

tq::Status DataStore::pre_device_init() {
  auto self = fs_shared_from_this();
  fsync_done_accumulator_ = new SyncDoneAccumulator(log_, Log::RecordType::fsync_done);
  user_data_stable_accumulator_ = new SyncDoneAccumulator(log_, Log::RecordType::user_data_stable);
  fsync_done_accumulator_->run_start_event(sm::create, nullptr);
  user_data_stable_accumulator_->run_start_event(sm::create, nullptr);
  log_flush_ = new log_flush(log_);
  log_flush_->run_start_event(sm::create, nullptr);
  if (is_storage_head()) return tq::Status::ok;
  if (int r = device_store_->init(); r != 0) {
    LOG_WARN("%s: local_ds init failed: %d", "pre_device_init", r);
    return tq::Status(r < 0 ? r : -r);
  }
  if (tq::Status st = timestamps_.init(); !st.is_ok()) {
    LOG_ERROR("%s: timestamps init failed: %d", "pre_device_init", st.value());
    timestamps_.alert_ts_init_failed();
    return st;
  }
  if (tq::Status st = log_.init(); !st.is_ok()) {
    LOG_ERROR("%s: log init failed: %d", "pre_device_init", st.value());
    return st;
  }
  io::writeback_list::instance_.init_conf(conf_, my_pools());
  io::writeback_list::instance_.init(std::shared_ptr<io::writeback_store>(self, static_cast<io::writeback_store*>(this)));
  writeback_started_ = true;
  return tq::Status::ok;
}

tq::Status DataStore::post_device_init() {
  if (!is_storage_head()) {
    if (tq::Status st = timestamps_.merge_level(); !st.is_ok()) {
      LOG_ERROR("%s: timestamps merge_level failed: %d", "post_device_init", st.value());
      return st;
    }
    timestamps_.init_flush();
    LOG_INFO("Replaying the logs ...");
    tq::Status st = log_.replay();
    if (st.is_ok()) st = replay_error_;
    if (!st.is_ok()) {
      LOG_ERROR("%s: log replay failed: %d", "post_device_init", st.value());
      return st;
    }
    replay_fsync_done_txids_.clear();
    replay_overlap_.clear();
    log_flush_->arm(tq::timer_list::instance, log_flush_period);
    log_flush_armed_ = true;
  }
  return DataStoreInterface::post_device_init();
}

void DataStore::shutdown() {
  // Shutdown waits for workers (request machines draining, the engine's
  // scan, writeback and timestamp threads) that wait in turn for grace
  // periods: an online caller would hold them back for ever.
  rcu_offline_span offline;
  DataStoreInterface::shutdown();
  if (log_flush_ != nullptr) {
    log_flush_->disarm();
    log_flush_armed_ = false;
    log_flush_->send_event(sm::destroy, nullptr);
    log_flush_ = nullptr;
  }
  // The timestamp flush threads report stable data to an accumulator, and
  // a buffer the writeback list cleans reports its transaction to the other:
  // both stop before the accumulators go.
  timestamps_.shutdown();
  if (writeback_started_) {
    io::writeback_list::instance_.log_shutdown(log_);
    io::writeback_list::instance_.shutdown();
    writeback_started_ = false;
  }
  if (fsync_done_accumulator_ != nullptr) fsync_done_accumulator_->send_event(sm::destroy, nullptr);
  if (user_data_stable_accumulator_ != nullptr) user_data_stable_accumulator_->send_event(sm::destroy, nullptr);
  fsync_done_accumulator_ = user_data_stable_accumulator_ = nullptr;
  unload_devices();
  log_.shutdown();
  wait_requests_drained();
}

// ---------------------------------------------------------------- devices

tq::intrusive_ptr<DeviceInterface> DataStore::make_device(const cdb::block_state& state) {
  tq::intrusive_ptr<Device> d(new Device(fs_shared_from_this(), state), tq::ref_action::adopt);
  init_device(state, *d);
  return d;
}

tq::Status DataStore::check_block_state_change(cdb::version, BlockUpdateType type, const cdb::block_state& state,
                                               block_update_flags) {
  if (type != BlockUpdateType::add && type != BlockUpdateType::change) return tq::Status::ok;
  const net::node_id me = DataStoreInterface::identity();
  if (!device_store_ || is_storage_head() || !state.has_node(me)) return tq::Status::ok;
  // Replicas only grow: a size this node already holds needs no room.
  if (tq::intrusive_ptr<DeviceInterface> d = get_device(state.dev_id); d && d->size() >= state.size)
    return tq::Status::ok;
  return tq::Status(device_store_->can_hold(state.get_pool_id(me), state.dev_id, state.size));
}

void DataStore::init_device(const cdb::block_state& state, Device& dev) {
  const net::node_id me = DataStoreInterface::identity();
  if (!state.has_node(me)) return;
  if (is_storage_head()) {
    LOG_ERROR("Device cannot be created since system was started without storage");
    return;
  }
  int flags = O_CREAT | (dev.is_readonly() ? 0 : O_RDWR);
  if (dev.async_io()) flags |= O_DIRECT;
  const int fd = device_store_->new_store(dev.ds_pool_id(), state.dev_id, state.size, flags, DeviceStore::Xattr(uint32_t(state.xattr)));
  if (fd < 0) {
    // The volume's requests fail on this replica (it has no file); the node
    // and its other replicas serve on, and nothing half made stays behind.
    LOG_ERROR("cannot open the replica of %ld: %d", long(state.dev_id), fd);
    device_store_->delete_store(dev.ds_pool_id(), state.dev_id);
    return;
  }
  LOG_DEBUG("ReplicationDataStore::init_device success to set fd: %u", unsigned(fd));
  dev.set_fd(fd);
}

void DataStore::device_added(const cdb::block_state& state) {
  // The replica's file is made now, on the caller's thread and without the
  // datastore mutex: a pool that cannot hold it shows at the add, not at
  // the first request on a worker. The device is built again on first use.
  if (state.has_or_adding_node(DataStoreInterface::identity())) (void)make_device(state);
  DataStoreInterface::device_added(state);
}

void DataStore::free_dev_storage(tq::intrusive_ptr<DeviceInterface> dev) {
  (new FreeDevStorage(std::move(dev)))->run();
}

void DataStore::writeback_runtime_config_change(const runtime_config& conf) {
  io::writeback_list::instance_.runtime_config_change(conf);
}

tq::intrusive_ptr<Device> DataStore::get_fs_device(dm::dev_id id) {
  tq::intrusive_ptr<DeviceInterface> d = get_device(id);
  return tq::intrusive_ptr<Device>(static_cast<Device*>(d.get()), tq::ref_action::clone);
}

std::vector<tq::intrusive_ptr<Device>> DataStore::devices() {
  std::vector<tq::intrusive_ptr<Device>> out;
  for (auto& d : devices_int()) out.emplace_back(static_cast<Device*>(d.get()), tq::ref_action::clone);
  return out;
}

// ---------------------------------------------------------------- storage operations

tq::Status DataStore::release_storage(dm::pool_id pool, dm::dev_id id) {
  LOG_INFO("Removing backing storage for device %lu (pool: %u) on %d", (unsigned long)id, pool.val_,
           int(DataStoreInterface::identity().val_));
  if (device_store_) device_store_->delete_store(pool, id);
  return tq::Status::ok;
}

std::pair<tq::Status, device_stat> DataStore::usage(dm::pool_id pool, dm::dev_id id) {
  if (!device_store_) return {tq::Status::no_entry, {}};
  auto [r, s] = device_store_->usage(pool, id);
  device_stat out;
  out.blocks_physical = s.blocks_physical;
  return {tq::Status(r), out};
}

tq::Status DataStore::resize(dm::pool_id pool, dm::dev_id id, io::off size) {
  if (!device_store_) return tq::Status::no_entry;
  return tq::Status(device_store_->resize(pool, id, size));
}

void DataStore::gc(const gc_pred& keep) {
  if (device_store_) device_store_->gc(keep);
}

int DataStore::open_volume(dm::pool_id pool, dm::dev_id id, io::off size, int oflags, Xattr xattr) {
  if (!device_store_) return -int(ENODEV);
  return device_store_->new_store(pool, id, size, oflags, DeviceStore::Xattr(uint32_t(xattr)));
}

void DataStore::fill_node_stats(node_stat* out) {
  DataStoreInterface::fill_node_stats(out);
  out->log_stats = stats::disk_stat(log_.stats().snapshot());
}

void DataStore::fill_stats(dm::dev_id id, dm::rset_id rset, uint64_t& count, uint64_t* per_node) {
  if (is_storage_head()) {
    for (int i = 0; i < 5; ++i) per_node[i] = 0;
    return;
  }
  timestamps_.fill_stats(id, rset, &count, per_node);
}

void DataStore::fill_stats(std::shared_ptr<const std::vector<target_vol_stat>>& out) {
  if (!is_storage_head()) timestamps_.fill_stats(out);
}

int DataStore::syncfs(dm::pool_id pool) { return device_store_ ? device_store_->syncfs(pool) : -int(ENODEV); }

int DataStore::discard(int fd, io::range r) { return device_store_ ? device_store_->discard(fd, r) : -1; }

// ---------------------------------------------------------------- ts::Host

std::optional<ts::Host::Replica> DataStore::replica(dm::dev_id dev) {
  tq::intrusive_ptr<Device> d = get_fs_device(dev);
  if (!d) return std::nullopt;
  return Replica{d->cdb_state(), d->fd() >= 0};
}

int64_t DataStore::read_replica(dm::dev_id dev, uint64_t offset, void* buf, size_t len) {
  tq::intrusive_ptr<Device> d = get_fs_device(dev);
  if (!d || d->fd() < 0) return -int64_t(ENOENT);
  const ssize_t n = ::pread(d->fd(), buf, len, off_t(offset));
  return n < 0 ? -int64_t(errno) : int64_t(n);
}

void DataStore::user_data_stable(ts::lsn_t lsn) {
  if (user_data_stable_accumulator_ != nullptr) user_data_stable_accumulator_->push(lsn);
}

}  // namespace repl::target
