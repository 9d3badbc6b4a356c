// EventStream.h - every event the development core fans out, for live listeners: a
// bounded history and a wait for newer events.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Varn::DevCore {

/// How many events a listener can catch up on, and the most bytes of records they may
/// hold together: the oldest go first when either is passed (the newest stays, whatever
/// its size, so that listeners waiting for it get it).
inline constexpr size_t kStreamHistory = 1000;
inline constexpr size_t kStreamHistoryBytes = size_t{16} << 20;

/// One event as the core fanned it out. Every listener shares the one record.
struct StreamEvent {
  uint64_t sequence = 0;
  std::shared_ptr<const std::string> record;  ///< {"sequence","time","name","payload"}
  const std::string& Json() const { return *record; }
};

/// Safe to call from several threads.
class EventStream {
 public:
  /// Numbers the event (from 1) and keeps it, dropping the oldest beyond kStreamHistory
  /// events or kStreamHistoryBytes.
  /// `payloadJson` is one JSON value, put in as it stands; "" stands for null.
  void Publish(const std::string& name, const std::string& payloadJson);
  /// Events after `sequence`, oldest first and `most` at most, waiting up to `waitMs`
  /// when there are none yet. The records are shared, not copied: a wake-up costs a
  /// pointer per event.
  std::vector<StreamEvent> After(uint64_t sequence, int waitMs, size_t most = SIZE_MAX);
  /// Wakes every waiting listener for good (the core is stopping).
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<StreamEvent> events_;
  size_t bytes_ = 0;  // of the records in events_
  uint64_t next_ = 1;
  bool closed_ = false;
};

}  // namespace Varn::DevCore
