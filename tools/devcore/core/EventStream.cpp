// EventStream.cpp - numbering, keeping and handing out the fanned-out events.
#include "core/EventStream.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>

#include "core/TimeOfDay.h"

namespace Varn::DevCore {

void EventStream::Publish(const std::string& name, const std::string& payloadJson) {
  {
    std::lock_guard lock(mutex_);
    uint64_t sequence = next_++;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("sequence");
    w.Uint64(sequence);
    w.Key("time");
    w.String(TimeOfDay().c_str());
    w.Key("name");
    w.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    w.Key("payload");
    if (payloadJson.empty())
      w.Null();
    else
      w.RawValue(payloadJson.data(), payloadJson.size(), rapidjson::kObjectType);
    w.EndObject();
    auto record = std::make_shared<const std::string>(buffer.GetString(), buffer.GetSize());
    bytes_ += record->size();
    events_.push_back({sequence, std::move(record)});
    while (events_.size() > 1 && (events_.size() > kStreamHistory || bytes_ > kStreamHistoryBytes)) {
      bytes_ -= events_.front().record->size();
      events_.pop_front();
    }
  }
  changed_.notify_all();
}

std::vector<StreamEvent> EventStream::After(uint64_t sequence, int waitMs, size_t most) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return closed_ || next_ - 1 > sequence; });
  std::vector<StreamEvent> newer;
  if (events_.empty()) return newer;
  // The kept events are numbered without gaps: the first newer one is found by its number.
  uint64_t first = events_.front().sequence;
  size_t start = sequence < first ? 0 : static_cast<size_t>(std::min<uint64_t>(sequence - first + 1, events_.size()));
  for (size_t i = start; i < events_.size() && newer.size() < most; ++i) newer.push_back(events_[i]);
  return newer;
}

void EventStream::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool EventStream::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace Varn::DevCore
