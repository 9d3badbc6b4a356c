// MsgPack.h - decoding of one MessagePack value into a value tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/BindingResult.h"

namespace Varn {

/// Decodes one value from `bytes`. On success the result holds the tree; `consumed`
/// tells where the value ended (trailing bytes are left alone). An input that ends
/// inside an array or map fails, with nothing of what was read. Containers nested deeper
/// than the project's limit are refused.
BindingResult FromMsgPack(const void* bytes, size_t count, size_t* consumed = nullptr);

/// Why MessagePack decoding stopped.
enum class MsgPackError {
  ValueTruncated,   ///< %1 the value's kind, %2 the position
  TextTruncated,    ///< %1 the size, %2 the position
  BytesTruncated,   ///< %1 the size, %2 the position
  TextHoldsNul,     ///< %1 the position
  KeyNotText,       ///< %1 the position
  NestingTooDeep,   ///< %1 the position, %2 the nesting message
  Unsupported,      ///< %1 the position
  InputEndsInContainer,  ///< %1 the position (the end of the input)
};

/// The fixed English text of a decoding error, with its %N placeholders.
const char* MsgPackErrorText(MsgPackError error);

}  // namespace Varn
