// The driver stand-in's table of writes in flight: where each write's client
// bytes lie in the stand-in's memory, so that the daemon's worker copies them
// itself (process_vm_readv) inside its own system call, as the kernel driver
// copies a write's data, with no message to the stand-in and no other thread
// woken. The stand-in writes the table (a sealed memory file it hands to the
// connected daemon over "<control path>.writes"); the daemon maps it
// read-only. Plain layout only: no state, no threads, no failures.
//
// Reads in flight are in the same table, their entries' `len` marked with
// `read_entry_bit`: the entry names the read's buffer, into which the
// daemon's worker may put the read's bytes itself (process_vm_writev), as
// the kernel copies a read reply's data inside the daemon's write. The
// daemon then answers with a placed-read reply: the reply header alone, its
// `len` still counting the data (sizeof(header) + the read's length), sent
// as a status reply is (no answer awaited). A read reply of that form for a
// read the stand-in did not publish fails the read (-EIO). The stand-in
// keeps a published read's buffer until that read's reply has been handled,
// or until its daemon's connection is gone.
//
// Each slot is a sequence lock: the stand-in makes `seq` odd, rewrites the
// fields, then makes it even again (release). The daemon reads seq
// (acquire), the fields, then seq again after an acquire fence; an odd or
// changed seq, or another request's unique, means the slot is not this
// write's and the daemon asks the stand-in with a read-data message instead.
// A write's entry stays until the stand-in ends the request (the daemon's
// status reply), and its bytes stay valid while the entry does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tqd {

inline constexpr uint64_t write_table_magic = 0x7464712d77726974ULL;  // "tdq-writ"
inline constexpr uint32_t write_table_version = 2;
// Slots of the stand-in's table; a write sits at unique % slots, or is not
// in the table when another write holds that slot.
inline constexpr uint32_t write_table_slots = 4096;

struct write_table_head {
  uint64_t magic;
  uint32_t version;
  uint32_t slots;  // a power of two; slots follow the head
  uint64_t reserved[6];
};

struct write_table_slot {
  std::atomic<uint64_t> seq;     // odd while the stand-in rewrites the slot
  std::atomic<uint64_t> unique;  // the write's request id; 0: empty
  std::atomic<uint64_t> addr;    // its first byte in the stand-in's memory
  std::atomic<uint64_t> len;     // its bytes (the record's size), | read_entry_bit for a read
};

// Set in a slot's `len` when the entry names a read's buffer (the daemon
// writes there) rather than a write's bytes (the daemon reads there).
inline constexpr uint64_t read_entry_bit = uint64_t(1) << 63;

inline constexpr size_t write_table_bytes(uint32_t slots) {
  return sizeof(write_table_head) + size_t(slots) * sizeof(write_table_slot);
}

static_assert(sizeof(write_table_head) == 64);
static_assert(sizeof(write_table_slot) == 32);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

}  // namespace tqd
