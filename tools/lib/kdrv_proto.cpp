/*
 * Parses each message from the daemon and builds the answer bytes against one in-memory device
 * list. on_message checks length first, then splits on the error field: a positive value is an
 * opcode and goes to add, remove, update_size or a fixed answer, anything else is taken as the
 * reply to the init message. Handlers return a plain number, which return_value packs into eight
 * bytes; only an ioctl-mode init answers with a block instead. The init block is built from the
 * current device list, so it reflects earlier adds, removes and resizes.
 */
#include "tools/lib/kdrv_proto.h"

#include <cerrno>
#include <cstring>

namespace kdrv {

namespace {
// Appends the object's raw bytes in host byte order, so T must be trivially copyable. memcpy is
// used because the write position in the byte vector need not be aligned for T.
template <class T>
void append(std::vector<uint8_t>& out, const T& v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  memcpy(out.data() + at, &v, sizeof(T));
}
}  // namespace

session::session(uint32_t version, std::vector<tqd_dev_id> devices, init_mode mode)
    : version_(version), mode_(mode), devices_(std::move(devices)) {
  // Keeps the first max_devices entries. init_record_room subtracts the list's size from that
  // limit, so a longer list would make its unsigned result wrap.
  if (devices_.size() > max_devices) devices_.resize(max_devices);
}

std::vector<uint8_t> session::init_block() const {
  std::vector<uint8_t> out;
  append(out, tqd_init_in{version_, static_cast<uint32_t>(devices_.size())});
  for (const auto& d : devices_) append(out, d);
  return out;
}

size_t session::init_record_room() const {
  if (mode_ != init_mode::message) return 0;
  // The room of the unused device entries, counted in whole records; the division rounds down, so
  // a partial record is not offered. A full device list leaves 0.
  return (max_devices - devices_.size()) * sizeof(tqd_dev_id) / sizeof(tqd::rdwr_in);
}

std::vector<uint8_t> session::on_connect(const std::vector<uint8_t>& records) const {
  if (mode_ != init_mode::message) return {};
  std::vector<uint8_t> body = init_block();
  fuse_in_header h{};
  // Counts the header and init block but not the records appended below. With two devices that is
  // 40 + 8 + 2 * 24 = 96, however many records follow.
  h.len = static_cast<uint32_t>(sizeof(h) + body.size());
  h.opcode = TQD_INIT;
  h.unique = init_unique;
  std::vector<uint8_t> out;
  append(out, h);
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

std::vector<uint8_t> return_value(int64_t v) {
  std::vector<uint8_t> out;
  append(out, v);
  return out;
}

// An empty result means nothing is sent back, which is the case for messages of the wrong length
// and for replies. Requests always get bytes, even when refused.
std::vector<uint8_t> session::on_message(const uint8_t* data, size_t len, std::string& note) {
  fuse_out_header h;
  if (len < sizeof(h)) {
    note = "short message of " + std::to_string(len) + " bytes dropped";
    return {};
  }
  memcpy(&h, data, sizeof(h));
  // The header's own length must match the bytes that arrived, so the body size checks further
  // down can rely on len alone.
  if (h.len != len) {
    note = "message length field " + std::to_string(h.len) + " but " + std::to_string(len) + " bytes arrived: dropped";
    return {};
  }
  // A message that is not a reply carries its opcode in the error field and
  // unique 0; a reply carries 0 or a negative errno value.
  if (h.error > 0) {
    const uint32_t op = static_cast<uint32_t>(h.error);
    if (h.unique != 0) {
      note = "message with opcode " + std::to_string(op) + " and non-zero unique: refused";
      return return_value(-EINVAL);
    }
    // Looked up before the switch, so a refused opcode changes no device and its body is not
    // checked. TQD_INIT is exempt: a refusal set for it has no effect.
    if (auto r = refusals_.find(op); r != refusals_.end() && op != TQD_INIT) {
      note = "message with opcode " + std::to_string(op) + " refused (test mode): " + std::to_string(r->second);
      return return_value(r->second);
    }
    switch (op) {
      case TQD_INIT:
        if (mode_ != init_mode::ioctl || len != sizeof(h)) {
          note = "init request not expected here: refused";
          return return_value(-ENOTTY);
        }
        // In this mode the request itself completes the init, as no status reply follows. Asking
        // again is answered again, with the devices held by then.
        init_done_ = true;
        init_status_ = 0;
        note = "init request answered: version " + std::to_string(version_) + ", " +
               std::to_string(devices_.size()) + " devices";
        return init_block();
      case TQD_GET_FEATURES:
        note = "feature request answered: no features";
        return return_value(0);
      case TQD_ADD: {
        tqd_add_out a;
        // A body of the wrong size leaves the switch and gets the shared malformed answer below
        // it.
        if (len != sizeof(h) + sizeof(a)) break;
        memcpy(&a, data + sizeof(h), sizeof(a));
        return return_value(add(a, note));
      }
      case TQD_REMOVE: {
        tqd_remove_out r;
        if (len != sizeof(h) + sizeof(r)) break;
        memcpy(&r, data + sizeof(h), sizeof(r));
        const int64_t rc = remove(r, note);
        // Success is reported as the number of bytes written, like a write call: 32 for a remove
        // with its 16-byte body. An add differs and returns the new minor.
        return return_value(rc == 0 ? static_cast<int64_t>(len) : rc);
      }
      case TQD_UPDATE_SIZE: {
        tqd_update_size u;
        if (len != sizeof(h) + sizeof(u)) break;
        memcpy(&u, data + sizeof(h), sizeof(u));
        const int64_t rc = update_size(u, note);
        return return_value(rc == 0 ? static_cast<int64_t>(len) : rc);
      }
      case TQD_READ_DATA:
        note = "device request " + std::to_string(op) + " not served yet: -95";
        return return_value(-EOPNOTSUPP);
      default:
        note = "unknown opcode " + std::to_string(op) + ": refused";
        return return_value(-EINVAL);
    }
    note = "device request " + std::to_string(op) + " of " + std::to_string(len) + " bytes malformed: refused";
    return return_value(-EINVAL);
  }
  // Accepted once, since init_done_ then blocks a repeat. A negative status also sets init_done_,
  // so success has to be read from init_status_.
  if (mode_ == init_mode::message && !init_done_ && h.unique == init_unique && len == sizeof(h)) {
    init_done_ = true;
    init_status_ = h.error;
    note = "init message answered with status " + std::to_string(h.error);
    return {};
  }
  note = "reply " + std::to_string(h.error) + " to unknown request " + std::to_string(h.unique) + " dropped";
  return {};
}

// Returns the new minor, or a negative errno value with the list unchanged. The duplicate check
// comes first, so an existing id with a bad size gets -EEXIST, not -EINVAL.
int64_t session::add(const tqd_add_out& a, std::string& note) {
  const std::string dev = "device " + std::to_string(a.dev_id);
  for (const auto& d : devices_)
    if (d.dev_id == a.dev_id) {
      note = "add of " + dev + ": exists as minor " + std::to_string(d.local_minor) + ": -17";
      return -EEXIST;
    }
  if (a.size == 0 || a.size % 4096 != 0 || a.queue_depth <= 0) {
    note = "add of " + dev + " with size " + std::to_string(a.size) + " queue depth " +
           std::to_string(a.queue_depth) + ": -22";
    return -EINVAL;
  }
  if (devices_.size() >= max_devices) {
    note = "add of " + dev + ": no room: -28";
    return -ENOSPC;
  }
  // The lowest minor not taken, 1..611.
  uint32_t minor = 1;
  // Each hit moves to the next minor and rescans the whole list, because the list is not sorted by
  // minor. With minors 2 and 1 held, 1 is taken, then 2, and the third pass finds 3 free. Running
  // out of minors ends the loop with minor equal to minor_slots.
  for (bool taken = true; taken && minor < tqd::minor_slots;) {
    taken = false;
    for (const auto& d : devices_)
      if (d.local_minor == minor) {
        taken = true;
        ++minor;
        break;
      }
  }
  if (minor >= tqd::minor_slots) {
    note = "add of " + dev + ": no minor left: -28";
    return -ENOSPC;
  }
  devices_.push_back({minor, 0, a.dev_id, a.size});
  depths_[a.dev_id] = a.queue_depth;
  note = "add of " + dev + " size " + std::to_string(a.size) + " queue depth " + std::to_string(a.queue_depth) +
         ": minor " + std::to_string(minor);
  return minor;
}

int64_t session::remove(const tqd_remove_out& r, std::string& note) {
  const std::string dev = "device " + std::to_string(r.dev_id) + (r.force ? " (forced)" : "");
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->dev_id != r.dev_id) continue;
    // The busy mark belongs to the id, not the list entry: it may be set before the add and stays
    // after a forced remove.
    if (!r.force && busy_.contains(r.dev_id)) {
      note = "remove of " + dev + ": busy: -16";
      return -EBUSY;
    }
    // Written before the erase, which invalidates the iterator.
    note = "remove of " + dev + ": minor " + std::to_string(it->local_minor) + " freed";
    devices_.erase(it);
    depths_.erase(r.dev_id);
    return 0;
  }
  note = "remove of " + dev + ": no such device: -2";
  return -ENOENT;
}

// The pointer refers into devices_, so a later add or remove can invalidate it.
const tqd_dev_id* session::find(uint64_t dev_id) const {
  for (const auto& d : devices_)
    if (d.dev_id == dev_id) return &d;
  return nullptr;
}

// The size is checked before the device is looked up, so a bad size for an unknown device gets
// -EINVAL. Shrinking is accepted as well as growing.
int64_t session::update_size(const tqd_update_size& u, std::string& note) {
  const std::string dev = "device " + std::to_string(u.dev_id);
  if (u.size == 0 || u.size % 4096 != 0) {
    note = "size of " + dev + " to " + std::to_string(u.size) + ": -22";
    return -EINVAL;
  }
  for (auto& d : devices_)
    if (d.dev_id == u.dev_id) {
      note = "size of " + dev + " to " + std::to_string(u.size);
      d.size = u.size;
      return 0;
    }
  note = "size of " + dev + ": no such device: -2";
  return -ENOENT;
}

}  // namespace kdrv
