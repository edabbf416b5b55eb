/*
 * Carries block requests through three containers: held_ (one queue per minor), inflight_ (by
 * unique) and resend_ (left by a closed channel). submit checks a request and puts it in held_,
 * and release moves it to inflight_ and its record to the outbox while the device has room. Daemon
 * messages go through prepare, which either settles them on the spot or fills a copy_job; after
 * the copy, copy_done ends a read. finish takes a request out of inflight_ and calls release
 * again, so each ending lets the next held request go. detach and attach carry inflight_ over to
 * resend_ and back.
 */
#include "tools/lib/kdrv_io.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>

#include "tools/lib/kdrv_proto.h"

namespace kdrv {

namespace {
size_t iov_total(const iovec* v, int n) {
  size_t t = 0;
  for (int i = 0; i < n; ++i) t += v[i].iov_len;
  return t;
}

// Joins neighbouring iovecs whose bytes follow each other in the daemon's
// memory: a 1 MiB reply names 256 single pages, and the kernel takes each
// remote iovec in a step of its own. The bytes and their order stay the
// same.
void join_adjacent(std::vector<iovec>& v) {
  // Compacts in place: out never passes i, so an entry is read before its place can be
  // overwritten.
  size_t out = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // An empty piece must go first, or it would stand between two neighbours: {s, 4096}, {s+4096,
    // 0}, {s+4096, 12288} becomes the single piece {s, 16384}.
    if (v[i].iov_len == 0) continue;
    // Only a piece that starts where the last kept one ends is joined. Pages named back to front
    // touch the other way round and stay apart, since joining them would change the byte order.
    if (out > 0 && reinterpret_cast<uintptr_t>(v[out - 1].iov_base) + v[out - 1].iov_len ==
                       reinterpret_cast<uintptr_t>(v[i].iov_base))
      v[out - 1].iov_len += v[i].iov_len;
    else
      v[out++] = v[i];
  }
  v.resize(out);
}
}  // namespace

uint64_t io_table::next_unique() {
  // Never 0 and never all ones; 1 is the init message's.
  for (;;) {
    // The counter may wrap, so an id is also checked against the requests still in flight; a reply
    // finds its request by this id alone.
    const uint64_t u = ++unique_;
    if (u != 0 && u != ~uint64_t(0) && u != init_unique && !inflight_.contains(u)) return u;
  }
}

// Builds the driver record from the client's request, checks it, then queues it behind the
// device's held requests. The range checks run on the record, not on the request, because a flush
// rewrites its range first. A refusal leaves the table as it was.
int io_table::submit(uint64_t client, const local_request& r, const device_info& dev, std::vector<uint8_t> data,
                     outside_bytes area, std::string* why) {
  auto refuse = [&](const char* reason) {
    if (why) *why = reason;
    return -EINVAL;
  };
  // Taken before area is moved into the pending request, which empties it.
  const bool outside = area.p != nullptr;
  if (outside && !data.empty()) return refuse("bytes sent with a request on the shared area");
  pending p{client, r.tag, {}, std::move(data), std::move(area)};
  p.rec.in.len = sizeof(tqd::rdwr_in);
  p.rec.rdwr.minor = dev.minor;
  p.rec.rdwr.offset = r.offset;
  p.rec.rdwr.size = r.len;
  const bool read = static_cast<local_op>(r.op) == local_op::read;
  switch (static_cast<local_op>(r.op)) {
    case local_op::read:
      p.rec.in.opcode = tqd::TQD_READ;
      break;
    case local_op::write:
      p.rec.in.opcode = tqd::TQD_WRITE;
      // Of the client's flags only the FUA bit reaches the daemon.
      p.rec.rdwr.flags = r.flags & tqd::flag_fua;
      if (!outside && p.data.size() != r.len) return refuse("a write's bytes do not match its length");
      break;
    case local_op::flush:
      if (outside) return refuse("a flush on the shared area");
      // An empty write with the flush bit, as a block layer sends it.
      p.rec.in.opcode = tqd::TQD_WRITE;
      // The client's offset is dropped as well: a flush at offset 123 goes out with offset 0 and
      // size 0, and so passes the sector check below.
      p.rec.rdwr.flags = tqd::flag_flush;
      p.rec.rdwr.offset = 0;
      p.rec.rdwr.size = 0;
      break;
    case local_op::discard:
      if (outside) return refuse("a discard on the shared area");
      p.rec.in.opcode = tqd::TQD_DISCARD;
      break;
    default:
      return refuse("an unknown operation");
  }
  const uint64_t off = p.rec.rdwr.offset, size = p.rec.rdwr.size;
  // Only a flush may be empty; the test is on the operation, as its opcode is the same as a
  // write's.
  const bool empty_ok = r.op == static_cast<uint32_t>(local_op::flush);
  if (size == 0 && !empty_ok) return refuse("no bytes");
  // A read of 1024 bytes at 1536 passes (sectors 3 and 4), while one at offset 100 does not.
  if (off % tqd::request_align || size % tqd::request_align) return refuse("not whole 512-byte sectors");
  if (static_cast<local_op>(r.op) == local_op::discard && (off % tqd::discard_align || size % tqd::discard_align))
    return refuse("a discard not of whole 4096-byte blocks");
  if (size > tqd::max_request_bytes) return refuse("longer than the largest request");
  // Written as a subtraction because off + size could wrap. On a 4 MiB device, 8192 bytes at 4 MiB
  // - 4096 leave room for 4096 only and are refused.
  if (off > dev.size || size > dev.size - off) return refuse("past the device's end");
  // Only a taken read gets its buffer: a refused one costs nothing.
  if (read && !outside) p.data.assign(size, 0);
  // Set anew by each accepted request, so the latest device_info decides. It must be in place
  // before release, which reads it.
  depth_[dev.minor] = dev.queue_depth > 0 ? dev.queue_depth : 128;
  p.since_ms = now_ms_;
  held_[dev.minor].push_back(std::move(p));
  // Sends at once when a daemon is attached and the device has room; otherwise the request stays
  // in held_.
  release(dev.minor);
  return 0;
}

// Skips held_ and the queue depth. The caller's unique is replaced, and a read longer than the
// largest request gets no buffer.
void io_table::submit_raw(uint64_t client, uint64_t tag, const tqd::rdwr_in& rec) {
  pending p{client, tag, rec, {}, {}};
  if (rec.in.opcode == tqd::TQD_READ && rec.rdwr.size <= tqd::max_request_bytes) p.data.assign(rec.rdwr.size, 0);
  p.rec.in.unique = next_unique();
  p.since_ms = now_ms_;
  // Without a daemon the record joins the end of resend_, behind what the last daemon left, and
  // attach gives it its order number.
  if (!attached_) {
    resend_.push_back(std::move(p));
    return;
  }
  p.order = ++order_;
  outbox_.push_back(p.rec);
  inflight_.emplace(p.rec.in.unique, std::move(p));
}

void io_table::release(uint32_t minor) {
  if (!attached_) return;
  auto& q = held_[minor];
  uint32_t& busy = busy_[minor];
  // The test for an empty queue comes first on purpose: depth_[minor] would otherwise create an
  // entry for a device known only from raw records, and finish and attach take such an entry to
  // mean that the depth is counted.
  while (!q.empty() && busy < static_cast<uint32_t>(depth_[minor])) {
    pending p = std::move(q.front());
    q.pop_front();
    p.rec.in.unique = next_unique();
    p.order = ++order_;
    outbox_.push_back(p.rec);
    ++busy;
    // Stored before it is published, so that the request can be found by its id from then on.
    // Moving the vector keeps its heap buffer, so the published address stays good.
    auto it = inflight_.emplace(p.rec.in.unique, std::move(p)).first;
    pending& w = it->second;
    // Published before the record goes: the daemon may copy the bytes as
    // soon as it has read it.
    publish(w);
  }
}

void io_table::publish(pending& p) {
  // A flush carries the write opcode but has no bytes, so it stops here.
  if (table_ == nullptr || p.size() == 0) return;
  // A read's buffer stays until its reply is handled (finish) or its
  // daemon is gone (detach, fail_all), so the daemon may write into it
  // while the entry is there.
  if (p.rec.in.opcode == tqd::TQD_WRITE || p.rec.in.opcode == tqd::TQD_READ)
    table_->publish(p.rec.in.unique, p.bytes(), p.size(), p.rec.in.opcode == tqd::TQD_READ);
}

std::vector<uint8_t> io_table::take_outbox() { return take_outbox(tqd::max_records_per_read); }

std::vector<uint8_t> io_table::take_outbox(size_t max) {
  std::vector<uint8_t> out;
  const size_t n = std::min({outbox_.size(), tqd::max_records_per_read, max});
  out.resize(n * sizeof(tqd::rdwr_in));
  for (size_t i = 0; i < n; ++i) {
    memcpy(out.data() + i * sizeof(tqd::rdwr_in), &outbox_.front(), sizeof(tqd::rdwr_in));
    outbox_.pop_front();
  }
  // Counts records handed out, so a request sent again to a later daemon counts twice.
  sent_ += n;
  return out;
}

std::vector<io_table::finished> io_table::take_finished() { return std::exchange(finished_, {}); }

// Ends one request with the daemon's status or an error of our own. The iterator is dead
// afterwards, and release may have put new requests into inflight_, so callers must not hold on to
// references into the entry.
void io_table::finish(std::map<uint64_t, pending>::iterator it, int32_t status) {
  // Out of the table before its bytes go.
  if (table_ != nullptr) table_->withdraw(it->first);
  pending p = std::move(it->second);
  inflight_.erase(it);
  const uint32_t minor = p.rec.rdwr.minor;
  // Raw records count against no queue depth.
  if (auto b = busy_.find(minor); b != busy_.end() && b->second > 0 && depth_.contains(minor)) --b->second;
  // Only a read that succeeded hands bytes back; a write's data and a failed read's buffer are
  // dropped.
  if (p.rec.in.opcode != tqd::TQD_READ || status != 0) p.data.clear();
  // Lets go of the client's area before the result is handed over; a read's bytes are already in
  // it.
  p.area = {};
  finished_.push_back({p.client, p.tag, status, std::move(p.data)});
  // Has to follow the decrement of busy_, which makes the room. While detached it does nothing.
  release(minor);
}

// While attached, each finish may move a held request into inflight_, so the loop starts from
// begin() every time and runs until none is left. What is still in held_ or resend_ was never
// published and ends without finish.
void io_table::fail_all(int32_t status) {
  while (!inflight_.empty()) finish(inflight_.begin(), status);
  for (auto& [minor, q] : held_) {
    for (pending& p : q) finished_.push_back({p.client, p.tag, status, {}});
    q.clear();
  }
  for (pending& p : resend_) finished_.push_back({p.client, p.tag, status, {}});
  resend_.clear();
  // Also drops the records release queued during the loop, whose requests have ended by now.
  outbox_.clear();
  busy_.clear();
}

void io_table::detach(uint64_t now_ms) {
  now_ms_ = now_ms;
  // A second close does not restart the waits that are already running.
  if (!attached_) return;
  attached_ = false;
  // In the order they were sent: the next daemon takes them in that order.
  std::vector<pending> sent;
  for (auto& [unique, p] : inflight_) {
    if (table_ != nullptr) table_->withdraw(unique);
    // The next daemon may ask for the data again, so a copy still out for the old one must not
    // block it.
    p.copying = false;
    p.since_ms = now_ms;
    sent.push_back(std::move(p));
  }
  // inflight_ is sorted by id, not by sending; order is renewed at each send and gives the
  // sequence.
  std::sort(sent.begin(), sent.end(), [](const pending& a, const pending& b) { return a.order < b.order; });
  for (pending& p : sent) resend_.push_back(std::move(p));
  inflight_.clear();
  for (auto& [minor, q] : held_)
    for (pending& p : q) p.since_ms = now_ms;
  // Every request behind these records is now in resend_ or ended, and attach queues a fresh
  // record for each; keeping them would send requests twice.
  outbox_.clear();
  busy_.clear();
}

void io_table::attach() {
  if (attached_) return;
  attached_ = true;
  while (!resend_.empty()) {
    pending p = std::move(resend_.front());
    resend_.pop_front();
    const uint32_t minor = p.rec.rdwr.minor;
    // Resent requests are counted without a check against the depth, then release fills what is
    // left. With depth 2 and two resent, a third, held one waits until one of them ends.
    if (depth_.contains(minor)) ++busy_[minor];
    p.order = ++order_;
    outbox_.push_back(p.rec);
    auto it = inflight_.emplace(p.rec.in.unique, std::move(p)).first;
    publish(it->second);
  }
  for (auto& [minor, q] : held_) release(minor);
}

size_t io_table::expire(uint64_t now_ms, uint64_t wait_ms) {
  now_ms_ = now_ms;
  if (attached_) return 0;
  size_t n = 0;
  // The min keeps the difference from wrapping when a wait began after now_ms. A wait begun at
  // 1000 with a limit of 60000 is over at exactly 61000.
  auto over = [&](const pending& p) { return now_ms - std::min(now_ms, p.since_ms) >= wait_ms; };
  auto end = [&](pending& p) {
    // No finish is needed: waiting requests are in neither inflight_ nor the write table.
    finished_.push_back({p.client, p.tag, -EIO, {}});
    ++n;
  };
  for (auto it = resend_.begin(); it != resend_.end();) {
    if (!over(*it)) {
      ++it;
      continue;
    }
    end(*it);
    it = resend_.erase(it);
  }
  for (auto& [minor, q] : held_)
    for (auto it = q.begin(); it != q.end();) {
      if (!over(*it)) {
        ++it;
        continue;
      }
      end(*it);
      it = q.erase(it);
    }
  return n;
}

size_t io_table::waiting() const {
  size_t n = resend_.size();
  for (const auto& [minor, q] : held_) n += q.size();
  return n;
}

uint64_t io_table::first_wait() const {
  if (attached_) return 0;
  uint64_t first = 0;
  auto see = [&](const pending& p) {
    // A wait that began at time 0 is reported as 1, because 0 means that none waits.
    const uint64_t t = std::max<uint64_t>(p.since_ms, 1);
    if (first == 0 || t < first) first = t;
  };
  for (const pending& p : resend_) see(p);
  for (const auto& [minor, q] : held_)
    for (const pending& p : q) see(p);
  return first;
}

bool io_table::handles(const uint8_t* msg, size_t len) const {
  tqd::fuse_out_header h;
  if (len < sizeof(h)) return false;
  memcpy(&h, msg, sizeof(h));
  // The header's error field holds the message code here. The write's id is in the body, so even a
  // request for an unknown id is taken and answered by prepare.
  if (h.error == static_cast<int32_t>(tqd::TQD_READ_DATA)) return true;
  return h.error <= 0 && inflight_.contains(h.unique);
}

// Needs a message that handles accepted, since the header is read without a length check. When it
// returns true the request is still in inflight_ and job.local points into its bytes; when it
// returns false the message is settled, with finish already called where the request had to end.
bool io_table::prepare(const uint8_t* msg, size_t len, std::string& note, copy_job& job,
                       std::vector<uint8_t>& answer) {
  tqd::fuse_out_header h;
  memcpy(&h, msg, sizeof(h));
  if (h.error == static_cast<int32_t>(tqd::TQD_READ_DATA)) {
    // tqd_read_data_out, then iovcnt iovecs naming the daemon's buffers.
    tqd::tqd_read_data_out d;
    if (len < sizeof(h) + sizeof(d) || h.len != len) {
      note = "read-data message of " + std::to_string(len) + " bytes malformed: refused";
      answer = return_value(-EINVAL);
      return false;
    }
    memcpy(&d, msg + sizeof(h), sizeof(d));
    const size_t rest = len - sizeof(h) - sizeof(d);
    auto it = inflight_.find(d.unique);
    // The count is checked for sign and limit before the cast and before any iovec is read. Two
    // iovecs need exactly 32 bytes after the two headers.
    if (d.iovcnt <= 0 || d.iovcnt > IOV_MAX || rest != sizeof(iovec) * static_cast<size_t>(d.iovcnt)) {
      note = "read-data for " + std::to_string(d.unique) + " with " + std::to_string(d.iovcnt) + " iovecs in " +
             std::to_string(rest) + " bytes: refused";
      answer = return_value(-EINVAL);
      return false;
    }
    if (it == inflight_.end() || it->second.rec.in.opcode != tqd::TQD_WRITE) {
      note = "read-data for " + std::to_string(d.unique) + ", no write of that id: -2";
      answer = return_value(-ENOENT);
      return false;
    }
    pending& w = it->second;
    if (w.copying) {
      note = "read-data for " + std::to_string(d.unique) + " while a copy for it runs: -16";
      answer = return_value(-EBUSY);
      return false;
    }
    job.remote.resize(static_cast<size_t>(d.iovcnt));
    memcpy(job.remote.data(), msg + sizeof(h) + sizeof(d), rest);
    const size_t want = iov_total(job.remote.data(), d.iovcnt);
    // Again a subtraction against wrapping: for an 8192-byte write, 4096 bytes at offset 4096 just
    // fit, while at offset 8192 no room is left.
    if (d.offset > w.size() || want > w.size() - d.offset) {
      note = "read-data for " + std::to_string(d.unique) + ": " + std::to_string(want) + " bytes at " +
             std::to_string(d.offset) + " past the request's " + std::to_string(w.size()) + ": refused";
      answer = return_value(-EINVAL);
      return false;
    }
    join_adjacent(job.remote);
    job.unique = d.unique;
    job.to_daemon = true;
    job.local = {w.bytes() + d.offset, want};
    // Null when the table owns the bytes, which is how take_message knows that the copy cannot be
    // handed over.
    job.keep = w.area.keep;
    return true;
  }
  auto it = inflight_.find(h.unique);
  if (h.error > 0 || it == inflight_.end()) {
    note = "message " + std::to_string(h.error) + " for " + std::to_string(h.unique) + " not a request's: dropped";
    return false;
  }
  if (len == sizeof(h) && h.len == sizeof(h)) {
    if (verbose_ || h.error != 0) note = "reply " + std::to_string(h.error) + " to request " + std::to_string(h.unique);
    finish(it, h.error);
    return false;
  }
  if (len == sizeof(h)) {
    // A placed-read reply: the header alone, its length counting the data
    // the daemon put into the read's published buffer itself.
    pending& p = it->second;
    // The daemon must have had the buffer's address, so the table must still hold this read with
    // this length. For an 8192-byte read the header has to say 16 + 8192 = 8208.
    const bool placed = h.error == 0 && p.rec.in.opcode == tqd::TQD_READ && !p.copying &&
                        h.len == sizeof(h) + p.size() && table_ != nullptr &&
                        table_->holds_read(h.unique, p.size());
    if (!placed) {
      note = "placed-read reply to " + std::to_string(h.unique) + " of length " + std::to_string(h.len) +
             " for no read published with that length: refused";
      // With a copy still running the request is left alone; copy_done ends it.
      if (!p.copying) finish(it, -EIO);
      return false;
    }
    if (verbose_) note = "placed-read reply to request " + std::to_string(h.unique);
    finish(it, 0);
    return false;
  }
  if (it->second.copying) {
    note = "read reply to " + std::to_string(h.unique) + " while a copy for it runs: -16";
    answer = return_value(-EBUSY);
    return false;
  }
  // A read reply: the header (len counts the data), then the iovecs of the
  // daemon's buffers holding the data; copied out before the answer.
  const size_t rest = len - sizeof(h);
  pending& p = it->second;
  // A length below the header's own becomes all ones, which matches no request's size, instead of
  // wrapping in the subtraction.
  const uint64_t data_len = h.len >= sizeof(h) ? h.len - sizeof(h) : ~uint64_t(0);
  if (h.error != 0 || p.rec.in.opcode != tqd::TQD_READ || rest % sizeof(iovec) != 0 ||
      rest / sizeof(iovec) > IOV_MAX || data_len != p.size()) {
    note = "read reply to " + std::to_string(h.unique) + " of " + std::to_string(len) + " bytes malformed: refused";
    // The two sides learn different things: the client's read ends -EIO, the daemon gets -EINVAL
    // as its return value.
    finish(it, -EIO);
    answer = return_value(-EINVAL);
    return false;
  }
  job.remote.resize(rest / sizeof(iovec));
  if (rest) memcpy(job.remote.data(), msg + sizeof(h), rest);
  // The copy is bounded by the remote pieces as well as the local buffer, so their sum must equal
  // the read's size before any byte moves.
  if (iov_total(job.remote.data(), static_cast<int>(job.remote.size())) != data_len) {
    note = "read reply to " + std::to_string(h.unique) + ": iovecs disagree with its length: refused";
    finish(it, -EIO);
    answer = return_value(-EINVAL);
    return false;
  }
  join_adjacent(job.remote);
  job.unique = h.unique;
  job.reply = true;
  job.reply_len = h.len;
  job.local = {p.bytes(), p.size()};
  job.keep = p.area.keep;
  return true;
}

std::vector<uint8_t> io_table::on_message(const uint8_t* msg, size_t len, const mover& move, std::string& note) {
  copy_job job;
  std::vector<uint8_t> answer;
  if (!prepare(msg, len, note, job, answer)) return answer;
  const long rc = move(job.to_daemon, &job.local, 1, job.remote.data(), static_cast<int>(job.remote.size()));
  // May end the request and free the bytes job.local points to; the answer below uses only the
  // job's own numbers.
  copy_done(job, rc, note);
  return return_value(job.answer(rc));
}

std::vector<uint8_t> io_table::take_message(const uint8_t* msg, size_t len, const mover& move, std::string& note,
                                            std::unique_ptr<copy_job>& job, size_t min_job) {
  auto j = std::make_unique<copy_job>();
  std::vector<uint8_t> answer;
  if (!prepare(msg, len, note, *j, answer)) return answer;
  // Bytes the table owns go away with their request: copied here, as are
  // small copies (a hand-over to another thread costs more).
  if (!j->keep || j->local.iov_len < min_job) {
    const long rc = move(j->to_daemon, &j->local, 1, j->remote.data(), static_cast<int>(j->remote.size()));
    copy_done(*j, rc, note);
    return return_value(j->answer(rc));
  }
  // Blocks further data messages for this request until copy_done clears the mark. The entry is
  // there, as prepare returned true.
  inflight_.at(j->unique).copying = true;
  job = std::move(j);
  return {};
}

void io_table::copy_done(const copy_job& job, long rc, std::string& note) {
  auto it = inflight_.find(job.unique);
  if (it != inflight_.end()) it->second.copying = false;
  // A short copy counts as failed: 100 of 4096 bytes ends a read -EIO.
  const bool whole = rc == static_cast<long>(job.local.iov_len);
  if (verbose_ || !whole)
    note = (job.reply ? "read reply to " : "read-data for ") + std::to_string(job.unique) + ": " + std::to_string(rc) +
           " bytes";
  // A write stays in flight after its data was fetched: the daemon may fetch it in parts, and its
  // status reply ends it.
  if (!job.reply) return;
  // The daemon died between its reply and the copy, and its buffers with
  // it: the read waits for the next daemon, as one it never answered does
  // (the kernel's copy is part of the reply's own system call, which a kill
  // cannot split).
  if (rc == -ESRCH && it != inflight_.end()) {
    // The read stays in inflight_, so the detach that follows moves it to resend_ with the rest.
    note += ": the daemon is gone, the read waits for the next one";
    return;
  }
  // Gone already when the daemon went away meanwhile.
  if (it != inflight_.end()) finish(it, whole ? 0 : -EIO);
}

}  // namespace kdrv
