// Volumes of a pool: the header block of each volume and the chains that
// link them on disk, the in-memory records with their families (a base
// volume, its snapshots and clones), creating, opening, changing, hiding and
// checksumming volumes, and loading and validating them at start-up.
// Private to vud/ (the entry points are declared in tw.h).
//
// On disk: sb_vroot names the newest top-level volume, top-level volumes are
// chained newest to oldest through vh_nblock; a base volume's vh_snap names
// its newest snapshot, and its snapshots are chained newest to oldest
// through vh_nblock. A snapshot of a snapshot joins the same chain directly
// older than its source.
//
// Locks: a family change takes the base's (or the source's) vl_dlock, then
// the volume lock exclusively, then pl_vlock, which guards pl_vols, the
// chains in memory and on disk, pl_nextSnapId and the removal requests.
#pragma once

#include <stdint.h>

#include "vud/tw_alloc.h"

enum volState : uint8_t { TW_VOLUME_ACTIVE = 0, TW_VOLUME_HIDDEN = 1, TW_VOLUME_DESTROY = 2 };

enum tw_attrType : uint8_t { TW_ATTR_ID = 0, TW_ATTR_RDONLY = 1, TW_ATTR_SIZE = 2, TW_START_VERSIONS = 3 };

struct tw_attr {
  uint64_t va_id;
  uint64_t va_size;
  uint64_t va_cversion;
  uint64_t va_version;
  tw_attrType va_type;
  bool va_rdonly;
};

// The bytes of a header that are written (the rest of its block is unused).
inline constexpr uint32_t TW_VHEADER_SIZE = 117;
static_assert(offsetof(vheader, vh_oldSnap) + 1 == TW_VHEADER_SIZE);

inline bool tw_volActive(const vol* v) { return v->vl_header.vh_state == TW_VOLUME_ACTIVE; }
// The record a volume handle names.
inline vol* tw_volOf(uint64_t vid) {
  TQ_ASSERT(vid != 0 && vid != TW_INVALID_VID && "not a volume handle");
  return reinterpret_cast<vol*>(uintptr_t(vid));
}

// The active volume of pool `pl` with id `id`, or null.
vol* tw_getVol(pool* pl, uint64_t id);
// Links a volume in, under pl_vlock: on pl_vols, and into its chain: after
// `last` (loading a chain in disk order), directly older than `source` when
// that is a snapshot, else at the head of the source's snapshot chain or,
// without a source, of the pool's top-level chain. An active volume goes on
// the reader list, with `writer` also on the writer and updater lists.
void tw_addVol(pool* pl, vol* v, vol* source, vol* last, bool writer);
// Creates a volume's header block, maps and links in one transaction; with
// `source` the volume is a snapshot or clone sharing its block map.
void tw_initVol(pool* pl, vol* v, vol* source, uint64_t id, uint64_t size, bool readonly);
// Writes the 117 header bytes of vl_header into the volume's header page
// inside the transaction: `p` when the caller holds that page, else the
// page is taken here.
void tw_updateVolumeHeader(tranp* t, vol* v, page* p = nullptr);
// Raises vh_lmblock (a metadata block) or vh_lblock to `block` and writes
// the header.
void tw_updateVolumeLargestBlock(tranp* t, vol* v, uint64_t block);
// The snapshot whose map governs sharing for `v`: the newest volume older
// than it in its chain that has a map (for a base volume its newest
// snapshot), skipping volumes being destroyed and stopping at `skipId`;
// returned with its volume lock held shared, or null.
vol* tw_getSnapVol(vol* v, uint64_t skipId, uint64_t block);
int tw_setattr(vol* v, const tw_attr* attr);
// Returns once every write of the volume up to `seq` is answered; with
// `terminate` the volume also leaves the reader, writer and updater lists.
void tw_completeWrites(vol* v, uint64_t seq, bool terminate);
// Sets every sequence counter but vl_tseq back to 0.
void tw_resetVolumeSequenceNumbers(vol* v);

// Start-up, as replay's hooks: loads the chains of a pool (false when a
// header or link is not sound: nothing is loaded and a line says why), and
// asks the caller whether each loaded volume is still wanted.
bool tw_readVolumes(pool* pl);
void tw_validateVolumes(gvol* gv, pool* pl);
// Installs the start-up hooks (tw_init does).
void tw_volInstallHooks();

// Frees every volume record of a pool (at its close), each with its
// "Unloaded" line.
void tw_unloadVolumes(pool* pl);
// Frees a volume record the caller holds the volume lock of (exclusively)
// and has taken off pl_vols: prints its "Unloaded" line, gives back its
// chunks, frees `data` (a block buffer) when given, and ends the process
// when the volume is still on a thread's list or has reads, writes, chunks
// or memory outstanding. `remove`: freed by its removal, not by a close.
void tw_freeVol(gvol* gv, vol* v, void* data, bool remove);
