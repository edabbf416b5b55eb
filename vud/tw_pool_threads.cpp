// A pool's own threads: the reader, writer, updater and trash can, started
// when the pool opens and stopped, in a fixed order, when it closes. Their
// work is the read path, the write path, the block-map updater and the trash
// can; until a body is set, a thread idles until it is told to end.
#include <system_error>

#include "vud/tw_fsync.h"

tw_poolThreadBodies tw_poolThreads;

namespace {

std::thread start(pool* pl, void (*body)(pool*), std::mutex& lock, std::condition_variable& cond,
                  const std::atomic<bool>& exit, const char* name) {
  try {
    if (body != nullptr) return std::thread(body, pl);
    return std::thread([&lock, &cond, &exit] { tw_poolThreadIdle(lock, cond, exit); });
  } catch (const std::system_error& e) {
    tw_log("%ld Pool %d cannot start its %s thread: %s\n", long(pl->pl_gvol->gv_identity),
           int(pl->pl_super->sb_pid), name, e.what());
    TQ_ASSERT(!"pool thread not started");
  }
  return {};
}

void wake(std::mutex& lock, std::condition_variable& cond) {
  std::lock_guard<std::mutex> g(lock);
  cond.notify_all();
}

}  // namespace

void tw_poolThreadIdle(std::mutex& lock, std::condition_variable& cond, const std::atomic<bool>& exit) {
  std::unique_lock<std::mutex> g(lock);
  cond.wait(g, [&] { return exit.load(); });
}

void tw_startPoolThreads(pool* pl) {
  pl->pl_readerThread = start(pl, tw_poolThreads.reader, pl->pl_rlock, pl->pl_readerCond, pl->pl_threadsExit, "reader");
  pl->pl_writerThread = start(pl, tw_poolThreads.writer, pl->pl_wlock, pl->pl_writerCond, pl->pl_threadsExit, "writer");
  pl->pl_updaterThread =
      start(pl, tw_poolThreads.updater, pl->pl_ulock, pl->pl_updaterCond, pl->pl_threadsExit, "updater");
  pl->pl_trashThread =
      start(pl, tw_poolThreads.trash, pl->pl_tlock, pl->pl_trashCond, pl->pl_trashcanThreadExit, "trash can");
}

void tw_stopPoolThreads(pool* pl) {
  // The flag is set under each mutex in turn, so that no thread misses it
  // between its check and its wait.
  for (auto [lock, cond] : {std::pair{&pl->pl_rlock, &pl->pl_readerCond}, std::pair{&pl->pl_wlock, &pl->pl_writerCond},
                            std::pair{&pl->pl_ulock, &pl->pl_updaterCond}}) {
    std::lock_guard<std::mutex> g(*lock);
    pl->pl_threadsExit.store(true);
    cond->notify_all();
  }
  for (std::thread* t : {&pl->pl_updaterThread, &pl->pl_writerThread, &pl->pl_readerThread})
    if (t->joinable()) t->join();
  // With no writer or updater left, the fsync thread's last pass reports
  // every answered write durable; the trash can then frees what it covers.
  tw_stopFsyncThread(pl);
  {
    std::lock_guard<std::mutex> g(pl->pl_tlock);
    pl->pl_trashcanThreadExit.store(true);
  }
  wake(pl->pl_tlock, pl->pl_trashCond);
  if (pl->pl_trashThread.joinable()) pl->pl_trashThread.join();
}
