// Extent lists: singly linked runs of blocks (or of a page's changed bytes),
// kept sorted and merged by their users. Every element is accounted on the
// volume given.
#include "vud/tw_alloc.h"

namespace {

// A run of blocks must lie inside the allocation range of its kind.
void check_run(const vol* v, uint64_t start, uint64_t count) {
  TQ_ASSERT(start != TW_INVALID_BLOCK && count != 0);
  TQ_ASSERT(tw_validExtent(v->vl_pool, start, count) && "extent beyond the allocation range");
}

// Absorbs the extents after `e` that now touch or overlap it.
void absorb_next(vol* v, extent* e) {
  // Needs a sorted list: the walk ends at the first gap. Runs that only touch count too, so
  // [10,15) followed by [15,18) becomes [10,18). The next pointer is read afresh each round
  // because the free relinks it.
  for (extent* n = e->ex_next; n != nullptr && n->ex_start <= e->ex_start + e->ex_count; n = e->ex_next) {
    const uint64_t end = n->ex_start + n->ex_count;
    if (end > e->ex_start + e->ex_count) e->ex_count = end - e->ex_start;
    tw_freeExtent(v, n, &e->ex_next);
  }
}

}  // namespace

extent* tw_setExtent(vol* v, uint64_t start, uint64_t count, extent* next, extent** link) {
  extent* e = static_cast<extent*>(tw_malloc(v, sizeof(extent), TW_MEMTYPE_EXTENT));
  e->ex_start = start;
  e->ex_count = count;
  e->ex_next = next;
  *link = e;
  return e;
}

extent* tw_newExtent(vol* v, uint64_t start, uint64_t count, extent* next, extent** link, bool sort) {
  check_run(v, start, count);
  TQ_ASSERT(!sort || next == nullptr || next->ex_start >= start + count);
  return tw_setExtent(v, start, count, next, link);
}

// The link is the address of the pointer that holds this extent, the list head or the previous
// extent's next field, so unlinking needs no search.
void tw_freeExtent(vol* v, extent* e, extent** link) {
  TQ_ASSERT(*link == e);
  TQ_ASSERT(e->ex_count != 0);
  *link = e->ex_next;
  tw_free(v, e, sizeof(extent), TW_MEMTYPE_EXTENT);
}

void tw_freeExtentList(vol* v, extent** list) {
  while (*list != nullptr) tw_freeExtent(v, *list, list);
}

// Returns the length of the whole run that now holds the range, not the count added. The holder
// receives the address of the pointer to that run, in the form tw_freeExtent takes as its link.
uint64_t tw_addRun(vol* v, extent** list, uint64_t start, uint64_t count, bool sort, bool overlap,
                   extent*** holder) {
  TQ_ASSERT(count != 0);
  const uint64_t end = start + count;
  extent** link = list;
  for (extent* e = *list; e != nullptr; link = &e->ex_next, e = e->ex_next) {
    const uint64_t eend = e->ex_start + e->ex_count;
    if (start == eend) {
      TQ_ASSERT(overlap || e->ex_next == nullptr || e->ex_next->ex_start >= end);
      e->ex_count += count;
      absorb_next(v, e);
      if (holder != nullptr) *holder = link;
      return e->ex_count;
    }
    // Nothing is absorbed here: in a sorted list, an earlier run ending at the new start would
    // already have matched above.
    if (end == e->ex_start) {
      e->ex_start = start;
      e->ex_count += count;
      if (holder != nullptr) *holder = link;
      return e->ex_count;
    }
    // Adding [8,20) to [10,15) first moves the start back, giving [8,15), then extends the count
    // to 12.
    if (overlap && start < eend && end > e->ex_start) {
      if (start < e->ex_start) {
        e->ex_count += e->ex_start - start;
        e->ex_start = start;
      }
      if (end > e->ex_start + e->ex_count) e->ex_count = end - e->ex_start;
      absorb_next(v, e);
      if (holder != nullptr) *holder = link;
      return e->ex_count;
    }
    // Unsorted lists skip this step, so only the head is tried for a merge before the new run goes
    // in front of it.
    if (sort && start > e->ex_start) {
      TQ_ASSERT(start >= eend && "extent overlaps one of the list");
      continue;
    }
    TQ_ASSERT(!sort || end <= e->ex_start);
    tw_setExtent(v, start, count, e, link);
    if (holder != nullptr) *holder = link;
    return count;
  }
  tw_setExtent(v, start, count, nullptr, link);
  if (holder != nullptr) *holder = link;
  return count;
}

uint64_t tw_addExtent(vol* v, extent** list, uint64_t start, uint64_t count, bool sort, bool overlap) {
  // tw_addRun itself checks only for a nonzero count, so the pool range is enforced here.
  check_run(v, start, count);
  return tw_addRun(v, list, start, count, sort, overlap);
}

uint64_t tw_addSpaceExtent(vol* v, extent** list, uint64_t start, uint64_t count, bool sort) {
  TQ_ASSERT(start != 0 && count != 0);
  return tw_addExtent(v, list, start, count, sort, false);
}
