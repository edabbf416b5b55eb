// The offline checker's reader of the native volume store's metadata
// journal: the journal super block, the current run (found the way a
// starting store finds it: block 256, a binary search for the head, the
// tail segment of the newest block), every record of the run, and a
// read-only replay of one pool's committed transactions into a view of its
// devices (what the next start would write home; no device is written).
//
// Like the block decoders, written from the format's own tables and sharing
// no code with the store. Everything read is outside input: a malformed
// super block, block or record is refused with a message naming where it
// is, never trusted and never a crash. A block that is not part of the run
// (magic, cookie, checksum or sequence break) is not malformed: it ends the
// log, as it does for the store. Single-threaded; no global state.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vudck {

inline constexpr uint32_t kJournalSuperMagic = 0xde1a5720;
inline constexpr uint32_t kJournalBlockMagic = 0xbc5452af;
inline constexpr uint32_t kJournalVersion = 5;
inline constexpr uint64_t kLogStart = 256;       // first log block
inline constexpr unsigned kSegments = 64;        // segments of the log
inline constexpr size_t kBlockHeader = 23;       // journal block header
inline constexpr size_t kRecordHeader = 21;      // record header
inline constexpr unsigned kRecordTypes = 12;     // types 0..11
inline constexpr unsigned kMaxUnused = 4096 - 23;

enum record_type : uint8_t {
  extent_alloc = 0,
  extent_freed = 1,
  block_data = 2,
  block_zero_data = 3,
  btleaf_init = 4,
  btnode_init = 5,
  trash_init = 6,
  block_copy = 7,
  volume_delete = 8,
  pool_fsync = 9,
  commit_nodata = 10,
  commit = 11,
};

const char* record_name(unsigned type);

// One record, its payload decoded. Which fields mean what depends on type:
//   extent_alloc/freed: a = start, b = count
//   block_data/zero_data/btnode_init/trash_init: a = block, off, len, data
//   btleaf_init: a = leaf block, b = volume header block, leaf_type
//   block_copy: a = source block, b = target block
//   volume_delete: a = header block
//   commit: a = the pool's block count after it, usage = {header, blocks}
struct record {
  uint64_t seq = 0, tid = 0;
  uint32_t pid = 0;
  uint8_t type = 0;
  uint64_t a = 0, b = 0;
  uint16_t off = 0, len = 0;
  uint8_t leaf_type = 0;
  std::vector<uint8_t> data;
  std::vector<std::pair<uint64_t, uint64_t>> usage;
  uint64_t jblock = 0;  // device block of the journal block that holds it
  uint32_t at = 0;      // its byte offset there
};

// The size a record of `type` takes (its data or usage count included).
size_t record_size(const record& r);

// "seq S tid T pid P TYPE" and the payload's fields.
std::string describe(const record& r);

// Parses the records of one journal block (`b`: 4096 bytes). Returns "" or
// what is malformed ("record cut at 23", ...); records before the fault are
// kept.
std::string parse_block_records(const uint8_t* b, uint64_t jblock, std::vector<record>* out);

struct jsuper {
  uint32_t magic = 0, crc = 0;
  bool crc_ok = false;
  uint64_t journal_block = 0, size = 0, next_tran = 0, replay_count = 0;
  uint32_t cookie = 0, version = 0;
  uint8_t dirty = 0;
};

// One block of the run as read.
struct run_block {
  uint64_t block = 0, seq = 0;
  unsigned unused = 0, tseg = 0;
  size_t first_record = 0, records = 0;  // its records in journal_run::records
};

struct journal_run {
  enum class state { clean, empty, dirty };
  jsuper sb;
  state st = state::clean;
  uint64_t blocks = 0;       // log bound N: journal size / 4096
  uint64_t seg_blocks = 0;   // S: blocks per segment
  // A dirty run only:
  uint64_t start = 0;        // first block read (the tail segment's first)
  unsigned tail_seg = 0;
  uint64_t head = 0;         // first block after the run's newest
  uint64_t head_seq = 0;     // jb_seq of the newest block the search found
  bool found = false;         // block 256 is of the run
  std::vector<run_block> read;
  std::vector<record> records;
  std::string end;           // why reading stopped before the head, "" at it
};

// Reads block `n` (4096 bytes) of the journal device; false past its end
// or on a read error.
using journal_block_reader = std::function<bool(uint64_t n, uint8_t* buf)>;

// Reads the journal of a device of `dev_blocks` blocks. Returns "" or why
// the journal is refused. A cleanly stopped journal's last run is read only
// with `clean_too` (for the dump; its state stays clean).
std::string read_journal(const journal_block_reader& read, uint64_t dev_blocks, journal_run* out,
                         bool clean_too = false);

// ---- Read-only replay of one pool ----

// Reads block `n` of the pool's data (meta false) or metadata device.
using pool_block_reader = std::function<bool(bool meta, uint64_t n, uint8_t* buf)>;

struct pool_view {
  using block = std::array<uint8_t, 4096>;
  // The blocks replay writes home, by (metadata device, block number); with
  // one device every block is on the data device (meta false).
  std::map<std::pair<bool, uint64_t>, block> written;
  uint32_t pid = 0;
  uint64_t committed = 0, undone = 0;  // transactions of this pool
  std::vector<unsigned> other_pools;   // pool ids of records not replayed here
  std::vector<std::string> problems;   // what the store would stop on
  bool replayed = false;               // false: the journal was clean or empty
};

// Replays `run` for the pool whose devices `read` reads (`two`: a separate
// metadata device). Nothing is written: the result is the blocks that the
// next start would write home. Problems that would stop a starting store
// (a usage record naming no volume header, a block count past the pool's
// size) are listed in `problems`.
pool_view replay_pool(const journal_run& run, const pool_block_reader& read, bool two);

// `read` seen through `view`: the pool as it is after the replay.
// `view` must outlive the reader.
pool_block_reader through(const pool_view& view, pool_block_reader read);

// ---- Devices ----

// Opens a device for reading, refusing one a running store holds (the store
// keeps an exclusive flock on every device it opens): the descriptor, or -1
// (cannot be opened) or -2 (held), with the reason in `err`. `blocks` gets
// its size in 4096-byte blocks.
int open_device(const std::string& path, uint64_t* blocks, std::string* err);

// ---- The journal dump ----

// Writes the current run of a journal device to a file, record by record:
//   ARGS = JOURNAL-DEVICE [-l] [-x] OUTPUT
// -l lists every record of the run by type with its fields (without it:
// the super block, the run's bounds and a count per type); -x adds the
// bytes of block-data records in hex. OUTPUT "-" is standard output.
// Returns 0, 1 (arguments, open or read failure) or 3 (malformed journal),
// with the reason in `err`.
int journal_dump(const std::vector<std::string>& args, std::string* err);

}  // namespace vudck
