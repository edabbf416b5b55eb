#include "tools/lib/kdrv_proto.h"

#include <cerrno>
#include <cstring>

namespace kdrv {

namespace {
template <class T>
void append(std::vector<uint8_t>& out, const T& v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  memcpy(out.data() + at, &v, sizeof(T));
}
}  // namespace

session::session(uint32_t version, std::vector<tqd_dev_id> devices, init_mode mode)
    : version_(version), devices_(std::move(devices)), mode_(mode) {
  if (devices_.size() > max_devices) devices_.resize(max_devices);
}

std::vector<uint8_t> session::init_block() const {
  std::vector<uint8_t> out;
  append(out, tqd_init_in{version_, static_cast<uint32_t>(devices_.size())});
  for (const auto& d : devices_) append(out, d);
  return out;
}

std::vector<uint8_t> session::on_connect() const {
  if (mode_ != init_mode::message) return {};
  std::vector<uint8_t> body = init_block();
  fuse_in_header h{};
  h.len = static_cast<uint32_t>(sizeof(h) + body.size());
  h.opcode = TQD_INIT;
  h.unique = init_unique;
  std::vector<uint8_t> out;
  append(out, h);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> return_value(int64_t v) {
  std::vector<uint8_t> out;
  append(out, v);
  return out;
}

std::vector<uint8_t> session::on_message(const uint8_t* data, size_t len, std::string& note) {
  fuse_out_header h;
  if (len < sizeof(h)) {
    note = "short message of " + std::to_string(len) + " bytes dropped";
    return {};
  }
  memcpy(&h, data, sizeof(h));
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
    switch (op) {
      case TQD_INIT:
        if (mode_ != init_mode::ioctl || len != sizeof(h)) {
          note = "init request not expected here: refused";
          return return_value(-ENOTTY);
        }
        init_done_ = true;
        init_status_ = 0;
        note = "init request answered: version " + std::to_string(version_) + ", " +
               std::to_string(devices_.size()) + " devices";
        return init_block();
      case TQD_GET_FEATURES:
        note = "feature request answered: no features";
        return return_value(0);
      case TQD_ADD:
      case TQD_REMOVE:
      case TQD_READ_DATA:
      case TQD_UPDATE_SIZE:
        note = "device request " + std::to_string(op) + " not served yet: -95";
        return return_value(-EOPNOTSUPP);
      default:
        note = "unknown opcode " + std::to_string(op) + ": refused";
        return return_value(-EINVAL);
    }
  }
  if (mode_ == init_mode::message && !init_done_ && h.unique == init_unique && len == sizeof(h)) {
    init_done_ = true;
    init_status_ = h.error;
    note = "init message answered with status " + std::to_string(h.error);
    return {};
  }
  note = "reply " + std::to_string(h.error) + " to unknown request " + std::to_string(h.unique) + " dropped";
  return {};
}

}  // namespace kdrv
