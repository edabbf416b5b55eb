// The offline checker's accounting of a pool's blocks, and the export of a
// volume's content.
//
// Reachability: the blocks the bitmaps mark allocated must be exactly those
// reached from the super block: volume headers, the nodes of both trees of
// every volume, the data blocks the block maps name, the trash blocks of
// the chain from sb_trashcan and the data blocks their records name. A set
// bit that nothing reaches is a leaked block; a reached block whose bit is
// clear can be handed out again while in use.
//
// Ownership: a block has one role (a header, a trash block, a trash
// record's block, a snapshot-map node, a block-map node, a data block);
// headers, trash blocks, their records' blocks and snapshot-map nodes have
// one owner; block-map nodes and data blocks may be shared by the volumes of
// one family only (a base volume and its snapshots), and only as the
// snapshot maps say: a snapshot S holds no block that its map records as
// not shared (nor, read-only, one above its largest block of that kind),
// and a block S shares with its newer neighbour in the chain (the base when
// S is the newest) is not recorded in S's map at all. A data block sits at
// one offset. A volume with neither a parent nor snapshots counts in
// vh_blocks exactly the block-map nodes and data blocks it holds.
//
// Like the other checks it shares no code with the store and trusts nothing
// it reads: a bad link or record is a problem, never a crash.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/vudck/vudck_format.h"

namespace vudck {

// Where a pool's blocks and bitmaps are, from its super block.
struct pool_geometry {
  bool two = false;            // a separate metadata device
  uint64_t tblocks = 0;        // sb_tblocks
  uint64_t cblocks = 0;        // summary blocks
  uint64_t area_end = 0;       // end of the chunk area on the device that holds the summaries
  uint64_t data_chunks = 0;    // chunks of data (all chunks on one device)
  uint64_t chunks = 0;         // data and metadata chunks
  // The end of the data blocks' allocation area.
  uint64_t data_end() const { return two ? 256 + data_chunks * 32768 : area_end; }
};

// Reads block `n` of the data (meta false) or metadata device into `buf`;
// false when the device has no such block.
using block_reader = std::function<bool(bool meta, uint64_t n, uint8_t* buf)>;

struct space_report {
  fields info;
  std::vector<std::string> problems;  // empty: every block is accounted for
};

// Reachability and ownership of the pool `read` reads (its super block and
// geometry already checked sound).
space_report check_space(const block_reader& read, const pool_geometry& g);

// The export of the active volume with id `id`: its vh_size bytes, each
// mapped block from the data device and zeros for the rest, handed to
// `write(off, data, len)` in ascending order of `off` (holes are not
// handed on: a sink that must see every byte fills them itself).
struct export_report {
  uint64_t size = 0;     // bytes
  uint64_t mapped = 0;   // blocks read from the data device
  std::vector<std::string> problems;  // a missing volume, an unreadable tree or block
};
export_report export_volume(const block_reader& read, const pool_geometry& g, uint64_t id,
                            const std::function<bool(uint64_t off, const uint8_t* data, size_t len)>& write);

// The start-up check of the trash can as a starting store runs it on the
// pool `read` reads (the replayed view of a pool stopped by a crash): from
// the newest trash record back, an offset whose mapped block fails its data
// CRC while the record's block passes its own gets the record's data
// written into its mapped block (a write whose data never reached the
// device reads as what it replaced). A voided record (bit 63 of its
// offset) bars its offset's older records. `crc` is the data checksum the
// store was configured with. The blocks the start would rewrite come back
// in `data` (by data block number); an unsound chain is a problem and
// restores nothing, as the store then does not start.
using data_crc = std::function<uint32_t(const uint8_t* block)>;
struct restore_report {
  std::map<uint64_t, std::vector<uint8_t>> data;
  std::vector<std::string> problems;
};
restore_report restore_replaced(const block_reader& read, const pool_geometry& g, const data_crc& crc);

// `read` with the data blocks of `r` in place of the device's. `r` must
// outlive the reader.
block_reader with_restored(const restore_report& r, block_reader read);

// The geometry of the pool whose super block is `sb`; "" or why it has none.
std::string geometry_of(const uint8_t* sb, uint64_t data_blocks, uint64_t meta_blocks, pool_geometry* g);

}  // namespace vudck
