// lvm::Library: the volume-group calls the thin-pool store makes, in place
// of the LVM application library (which this project does not link). One
// turn at a time in the whole process: callers serialise every call, from
// open() to the group's destruction, with the store's ticket lock, so the
// implementations keep no lock of their own. Failures are values: null or
// a non-zero result, with the text of the last failure in errmsg().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lvm {

// One logical volume of a group as a report gives it.
struct Volume {
  std::string name;
  uint64_t size = 0;                // bytes
  std::string segtype = "unknown";  // the type of its first segment
  int32_t thin_id = -1;             // dm-thin device id; -1 when it has none
  std::string origin;               // the volume it is a snapshot of; empty when none
  // Allocated part of a thin volume or pool, 100,000,000 = 100 %; -1 when
  // the report has none.
  int64_t data_percent = -1;
  // Active in the kernel: it has a device node (an inactive volume has no
  // device and nothing to flush).
  bool active = false;

  friend bool operator==(const Volume&, const Volume&) = default;
};

// An open volume group; closing it (destruction) ends the use of its data.
class Group {
 public:
  virtual ~Group() = default;
  virtual const std::string& name() const = 0;
  // Extent size in bytes; 0 when it could not be read.
  virtual uint64_t extent_size() = 0;
  // Every volume of the group; nothing when they cannot be listed.
  virtual std::optional<std::vector<Volume>> list() = 0;
  // The volume of this name; nothing when it is not there (or the group
  // could not be listed: errmsg() tells).
  virtual std::optional<Volume> lookup(const std::string& name) = 0;
  // The same read afresh: for properties that change without a call here
  // (a thin volume's data_percent grows with every write).
  virtual std::optional<Volume> lookup_now(const std::string& name) = 0;
  // 0 when `name` may be given to a new volume of the group (valid by
  // LVM's rules, not reserved, not in use).
  virtual int validate_name(const std::string& name) = 0;
  // A thin volume of `size` bytes in the thin pool `pool`; active.
  virtual int create_thin(const std::string& pool, const std::string& name, uint64_t size) = 0;
  // A thin snapshot of `origin` with no size of its own; not activated.
  virtual int create_snapshot(const std::string& origin, const std::string& name) = 0;
  virtual int activate(const std::string& name) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // Grows the volume to `size` bytes (rounded up to extents).
  virtual int resize(const std::string& name, uint64_t size) = 0;
  virtual int remove(const std::string& name) = 0;
  virtual std::string errmsg() const = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  // The group of this name opened for reading or writing; null when it
  // cannot be opened (errmsg() tells why).
  virtual std::unique_ptr<Group> open(const std::string& vg, bool write) = 0;
  virtual std::string errmsg() const = 0;
};

// LVM's rules for names of volume groups and volumes, checked before a
// name reaches a command or a path: 1 to 127 characters of [A-Za-z0-9+_.-],
// not starting with '-', not "." or "..". Empty when valid, else the
// reason.
std::string name_problem(std::string_view name);
// The rules a volume name adds: no prefix "snapshot" or "pvmove", and none
// of the suffixes LVM keeps for the parts of its own volumes ("_tmeta",
// "_tdata", "_rimage", ...). Empty when valid, else the reason.
std::string volume_name_problem(std::string_view name);

}  // namespace lvm
