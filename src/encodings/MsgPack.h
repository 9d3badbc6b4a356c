// MsgPack.h - decoding of one MessagePack value into a value tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/BindingResult.h"

namespace Varn {

/// Decodes one value from `bytes`. On success the result holds the tree; `consumed`
/// tells where the value ended (trailing bytes are left alone, and an input that ends
/// inside an open container keeps what was read). Containers nested deeper than the
/// project's limit are refused.
BindingResult FromMsgPack(const void* bytes, size_t count, size_t* consumed = nullptr);

}  // namespace Varn
