// kdrv::write_table: the driver stand-in's side of the table of writes in
// flight (messaging/tqd_write_table.h). It owns a sealed memory file of the
// table's size, mapped here read-write; the connected daemon gets the file
// and maps it read-only, then copies a published write's bytes out of this
// process itself instead of asking with a read-data message.
// The request table publishes a write (or a read's buffer, marked
// read_entry_bit) when it sends the record and withdraws it before the
// request's bytes go away. One thread at a time
// (the request table's lock); a table that could not be made publishes
// nothing, and every write's data then goes through read-data messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messaging/tqd_write_table.h"
#include "runtime/file_descriptor.h"

namespace kdrv {

class write_table {
 public:
  // Makes the file and maps it; `slots` a power of two. Check ok().
  explicit write_table(uint32_t slots = tqd::write_table_slots);
  ~write_table();
  write_table(const write_table&) = delete;
  write_table& operator=(const write_table&) = delete;

  bool ok() const { return head_ != nullptr; }
  // The sealed memory file, to hand to the daemon (-1 when not ok).
  int fd() const { return fd_.get(); }

  // Names `len` bytes at `p` as the data of write `unique`, or with `read`
  // as the buffer of read `unique`. False when the slot holds another
  // request (the daemon then asks with a read-data message, or sends a read
  // reply with its data's addresses) or the table is not ok.
  bool publish(uint64_t unique, const uint8_t* p, uint64_t len, bool read = false);
  // Whether read `unique` is published as a read's buffer of `len` bytes.
  bool holds_read(uint64_t unique, uint64_t len) const;
  // The write's entry goes (nothing when it was not published).
  void withdraw(uint64_t unique);
  // Every entry goes (the daemon went away).
  void clear();
  // Requests published now (tests).
  size_t published() const { return published_; }

  const tqd::write_table_slot& slot_of(uint64_t unique) const { return slots_[unique & (slots_n_ - 1)]; }

 private:
  tqd::write_table_slot& slot(uint64_t unique) { return slots_[unique & (slots_n_ - 1)]; }
  static void rewrite(tqd::write_table_slot& s, uint64_t unique, uint64_t addr, uint64_t len);

  unique_fd fd_;
  void* map_ = nullptr;
  size_t bytes_ = 0;
  tqd::write_table_head* head_ = nullptr;
  tqd::write_table_slot* slots_ = nullptr;
  uint32_t slots_n_ = 0;
  size_t published_ = 0;
};

}  // namespace kdrv
