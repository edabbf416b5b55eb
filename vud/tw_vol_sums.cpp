// Checksums and differences of volumes, over the block-map walks of the
// B-trees.
#include <openssl/evp.h>
#include <string.h>
#include <time.h>

#include "vud/tw_btree.h"
#include "vud/tw_vol.h"

namespace {

long ident(const vol* v) { return long(v->vl_gvol->gv_identity); }

}  // namespace

// Puts a 16-byte MD5 into `result`, which the caller must size for it. With `data` false the
// digest covers the stored block CRCs, with `data` true the blocks' bytes; zero blocks are left
// out of both, so a volume of only zero blocks matches an empty one.
void tw_vchecksum(uint64_t vid, bool data, uint8_t* result) {
  vol* v = tw_volOf(vid);
  timeval start;
  tw_statsBegin(&start);
  TQ_ASSERT(tw_volActive(v) && "checksum of a volume that is not active");
  const long id = long(v->vl_header.vh_id);
  tw_log("%ld Calculating checksum%sfor volume %ld\n", ident(v), data ? " of data " : " ", id);
  const time_t began = time(nullptr);
  // The sequence is read once, so the wait below has a fixed target even if later writes raise it.
  const uint64_t seq = v->vl_rseq.load();
  tw_completeWrites(v, seq, false);
  TQ_ASSERT(v->vl_cseq.load() >= seq);
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  TQ_ASSERT(md5 != nullptr && EVP_DigestInit_ex(md5, EVP_md5(), nullptr) == 1);
  tw_volBtreeChecksum(v, data, md5);
  unsigned len = 0;
  TQ_ASSERT(EVP_DigestFinal_ex(md5, result, &len) == 1 && len == 16);
  EVP_MD_CTX_free(md5);
  tw_statsAdd(v->vl_pool->pl_rvol, TW_CHECKSUM, false, &start);
  tw_log("%ld Checksum%scalculated for volume %ld in %ld seconds\n", ident(v), data ? " of data " : " ", id,
         long(time(nullptr) - began));
}

// `off` is in bytes, but the extents come back in blocks: with blocks 3, 4 and 9 mapped and no
// previous clone, they are {3, 2} and {9, 1}.
int tw_diff(void* store, uint32_t pid, uint64_t clone, uint64_t prev_clone, uint64_t off, uint32_t count,
            pextent* extents, bool* eof) {
  gvol* gv = static_cast<gvol*>(store);
  timeval start;
  tw_statsBegin(&start);
  // Entries the comparison does not fill keep length 0.
  memset(extents, 0, sizeof(pextent) * count);
  pool* pl = tw_getPool(gv, pid, true);
  TQ_ASSERT(pl != nullptr && "difference in a pool that is not open");
  vol* v = tw_getVol(pl, clone);
  // `eof` is set on this failure too, so a loop that runs until `eof` still ends.
  if (v == nullptr || v->vl_removed.load()) {
    *eof = true;
    tw_statsAdd(pl->pl_rvol, TW_DIFF, true, &start);
    return -1;
  }
  vol* prev = prev_clone != TW_INVALID_VID ? tw_getVol(pl, prev_clone) : nullptr;
  *eof = tw_btreeCompare(v, prev, off / TW_BLOCK_SIZE, count, extents);
  tw_statsAdd(pl->pl_rvol, TW_DIFF, false, &start);
  return 0;
}
