// AnswerLimits.h - how much of an answer either side of the boundary reads: the plug-in
// refuses a longer body unread, and a core's transport stops receiving there.
#pragma once

#include <cstdint>

namespace Varn::Client {

/// The largest answer body read, from a preference server or a streamed local API
/// answer: room for the base64 of the largest deflated document that inflates within
/// the 32 MiB document limit (about 43 MiB at worst), with its record around it.
inline constexpr uint32_t kMaxAnswerBytes = 64u << 20;

}  // namespace Varn::Client
