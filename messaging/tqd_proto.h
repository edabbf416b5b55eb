// Message layouts and opcodes of the kernel block driver's control device.
// Every integer is in host byte order; offsets are bytes. The daemon's
// channel (coordinator/tqd.h) and the driver stand-in (tq-kdrv) both use
// this one definition (so does the requests' trace provider, which records
// the 80-byte request). Plain data only: no state, no threads, no failures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tqd {

// Heads every message the driver writes.
struct fuse_in_header {
  uint32_t len;  // bytes of the whole message, this header included
  uint32_t opcode;
  uint64_t unique;  // the driver's id of the request, copied into the reply
  uint64_t nodeid;
  uint32_t uid;
  uint32_t gid;
  uint32_t pid;
  uint32_t padding;
};

// Heads every message the daemon writes: a reply (error = status, unique of
// the request) or a message to the driver (error = opcode, unique 0).
struct fuse_out_header {
  uint32_t len;
  int32_t error;
  uint64_t unique;
};

enum tqd_opcode : uint32_t {
  TQD_INIT = 8192,
  TQD_WRITE = 8193,
  TQD_READ = 8194,
  TQD_DISCARD = 8195,
  TQD_ADD = 8196,
  TQD_REMOVE = 8197,
  TQD_READ_DATA = 8198,
  TQD_UPDATE_SIZE = 8199,
  TQD_WRITE_SAME = 8200,
  TQD_ADD_EXT = 8201,
  TQD_UPDATE_PATH = 8202,
  TQD_SET_FASTPATH = 8203,
  TQD_GET_FEATURES = 8204,
  TQD_LAST = 8205,
};

// Request flags, numbered as the low bits of req::flag.
enum rdwr_flag : uint32_t { flag_flush = 1u << 0, flag_fua = 1u << 1, flag_meta = 1u << 2 };

struct tqd_rdwr_in {
  uint32_t minor;
  uint32_t size;
  uint32_t flags;
  uint32_t pad0;
  uint64_t chksum;
  uint32_t pad;
  uint32_t pad1;
  uint64_t offset;
};

// One block request: exactly 80 bytes, records follow each other.
struct rdwr_in {
  fuse_in_header in;
  tqd_rdwr_in rdwr;
};

struct tqd_init_in {
  uint32_t version;
  uint32_t num_devices;
};

// One kernel device that exists.
struct tqd_dev_id {
  uint32_t local_minor;
  uint32_t pad;
  uint64_t dev_id;
  uint64_t size;
};

inline constexpr uint32_t max_init_devices = 512;

struct tqd_ioctl_init_args {
  tqd_init_in hdr;
  tqd_dev_id devices[max_init_devices];
};

struct tqd_add_out {
  uint64_t dev_id;
  uint64_t size;
  int32_t queue_depth;
  int32_t discard_size;
};

struct tqd_remove_out {
  uint64_t dev_id;
  bool force;
  uint8_t pad[7];
};

struct tqd_read_data_out {
  uint64_t unique;
  int32_t iovcnt;
  uint32_t offset;
};

struct tqd_update_size {
  uint64_t dev_id;
  uint64_t size;
  int32_t context_id;
  uint32_t pad;
};

// The init ioctl's request number.
inline constexpr unsigned long TQD_IOCTL_INIT = 0x545103;
// Bytes of the init message before its device entries.
inline constexpr uint32_t init_message_head = sizeof(fuse_in_header) + sizeof(tqd_init_in);
// The most records one read of the control device takes.
inline constexpr size_t max_records_per_read = 1024;
// Largest request the block layer sends, and its alignment: reads and
// writes come in whole 512-byte sectors (a write that covers a 4096-byte
// block only in part makes the coordinator read the rest of that block);
// discards in whole 4096-byte blocks, the device's discard granularity (a
// discard of part of a block would wipe the rest of it on the replicas).
inline constexpr uint32_t max_request_bytes = 1u << 20;
inline constexpr uint64_t request_align = 512;
inline constexpr uint64_t discard_align = 4096;
// Minors 0..611 exist; 0 is the daemon's "no device".
inline constexpr uint32_t minor_slots = 612;

static_assert(sizeof(fuse_in_header) == 40);
static_assert(offsetof(fuse_in_header, len) == 0 && offsetof(fuse_in_header, opcode) == 4);
static_assert(offsetof(fuse_in_header, unique) == 8 && offsetof(fuse_in_header, nodeid) == 16);
static_assert(offsetof(fuse_in_header, uid) == 24 && offsetof(fuse_in_header, gid) == 28);
static_assert(offsetof(fuse_in_header, pid) == 32 && offsetof(fuse_in_header, padding) == 36);
static_assert(sizeof(fuse_out_header) == 16);
static_assert(offsetof(fuse_out_header, error) == 4 && offsetof(fuse_out_header, unique) == 8);
static_assert(sizeof(tqd_rdwr_in) == 40);
static_assert(offsetof(tqd_rdwr_in, minor) == 0 && offsetof(tqd_rdwr_in, size) == 4);
static_assert(offsetof(tqd_rdwr_in, flags) == 8 && offsetof(tqd_rdwr_in, chksum) == 16);
static_assert(offsetof(tqd_rdwr_in, pad) == 24 && offsetof(tqd_rdwr_in, offset) == 32);
static_assert(sizeof(rdwr_in) == 80 && offsetof(rdwr_in, rdwr) == 40);
static_assert(sizeof(tqd_init_in) == 8 && offsetof(tqd_init_in, num_devices) == 4);
static_assert(sizeof(tqd_dev_id) == 24);
static_assert(offsetof(tqd_dev_id, pad) == 4 && offsetof(tqd_dev_id, dev_id) == 8 && offsetof(tqd_dev_id, size) == 16);
static_assert(sizeof(tqd_ioctl_init_args) == 12296 && offsetof(tqd_ioctl_init_args, devices) == 8);
static_assert(sizeof(tqd_add_out) == 24);
static_assert(offsetof(tqd_add_out, size) == 8 && offsetof(tqd_add_out, queue_depth) == 16);
static_assert(offsetof(tqd_add_out, discard_size) == 20);
static_assert(sizeof(tqd_remove_out) == 16 && offsetof(tqd_remove_out, force) == 8);
static_assert(offsetof(tqd_remove_out, pad) == 9);
static_assert(sizeof(tqd_read_data_out) == 16);
static_assert(offsetof(tqd_read_data_out, iovcnt) == 8 && offsetof(tqd_read_data_out, offset) == 12);
static_assert(sizeof(tqd_update_size) == 24);
static_assert(offsetof(tqd_update_size, size) == 8 && offsetof(tqd_update_size, context_id) == 16);
static_assert(init_message_head == 48);

}  // namespace tqd
